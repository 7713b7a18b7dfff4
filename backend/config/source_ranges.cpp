/*
 * Turns a raw edit plan into checked range records on one output timeline, hashes such a list, and
 * derives its subtitles. normalize_source_ranges takes the entries in order, carrying the end and
 * length of the previous range so that the next can overlap it, and checks the rules that span the
 * whole plan after its loop. The output times and provenance it writes are what
 * remap_source_range_subtitles uses to load transcript lines and shift them, so subtitles belong
 * to normalised records: a raw entry without output_start would be placed at 0. Nothing is kept
 * between calls.
 */
#include "config/source_ranges.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "base/digest.hpp"
#include "base/numbers.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::source_ranges {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdLength = 160;
constexpr std::size_t kReasonLength = 500;
constexpr std::size_t kTranscriptLength = 4000;
// Requests above the two transition maximums are lowered to them, not refused.
constexpr double kMaximumTransitionSeconds = 0.8;
constexpr std::int64_t kDefaultCrossfadeMs = 80;
constexpr std::int64_t kMaximumCrossfadeMs = 500;
constexpr double kMinimumSubtitleSeconds = 0.08;

// Builds a message that names the entry by its one-based position: nth(2, "个来源片段时间无效") gives
// "第2个来源片段时间无效".
std::string nth(std::size_t number, std::string_view rest) {
  return "第" + std::to_string(number) + std::string(rest);
}

// A key that is absent and one that holds null are the same to every caller. The pointer refers
// into `object`, which must stay alive and unchanged while it is used.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Scalars as text (numbers and booleans as written), trimmed; absent gives "".
std::string trimmed_text(const Json* value) {
  return value == nullptr ? std::string() : text::trim(json_text::as_text(*value));
}

// The fallback replaces only an absent or null value. A blank string, or a value that is not a
// string, such as the number 12, is an error even when a fallback was given; so is a blank
// fallback.
std::string required_id(const Json& entry, std::string_view key, const std::string& fallback) {
  const Json* value = member(entry, key);
  std::string id = value == nullptr ? text::trim(fallback)
                                    : (value->is_string() ? text::trim(value->get<std::string>())
                                                          : std::string());
  if (id.empty()) {
    throw SourceRangeError(std::string(key) + "不能为空");
  }
  return text::cut(id, kIdLength);
}

// Absent and unreadable values fail with the same message, since a range has no sensible default
// for its bounds.
double required_seconds(const Json& entry, std::string_view key) {
  const Json* value = member(entry, key);
  const auto seconds = value == nullptr ? std::nullopt : numbers::to_float(*value);
  if (!seconds) {
    throw SourceRangeError(std::string(key) + "必须是数字");
  }
  return *seconds;
}

// Only CTA is folded: "Cta" becomes "CTA", while "Hook" is refused. An absent role reads as an
// empty text and is reported as 空.
std::string normalized_role(const Json& entry) {
  const std::string role = trimmed_text(member(entry, "role"));
  if (text::to_lower_ascii(role) == "cta") {
    return "CTA";
  }
  if (std::find(ALLOWED_SOURCE_ROLES.begin(), ALLOWED_SOURCE_ROLES.end(), role) ==
      ALLOWED_SOURCE_ROLES.end()) {
    throw SourceRangeError("不支持的来源角色：" + (role.empty() ? std::string("空") : role));
  }
  return role;
}

// The defaults describe the first range, which has nothing before it to join.
struct Transition {
  std::string type = "none";
  double duration = 0.0;
  std::int64_t audio_crossfade_ms = 0;
};

// A later range's transition as asked; the caller limits its duration by both ranges.
Transition requested_transition(const Json& entry) {
  const Json* raw = member(entry, "transition");
  // The transition may be a plain text such as "crossfade" or an object with its own fields. The
  // plain form carries no duration, so it stays at 0 and the ranges do not overlap.
  const Json* type = raw;
  const Json* duration = nullptr;
  const Json* crossfade = nullptr;
  if (raw != nullptr && raw->is_object()) {
    type = member(*raw, "type");
    duration = member(*raw, "duration");
    crossfade = member(*raw, "audio_crossfade_ms");
  }
  Transition transition;
  transition.type = text::to_lower(trimmed_text(type));
  if (transition.type != "cut" && transition.type != "crossfade" &&
      transition.type != "dip_to_black") {
    // An absent or unknown type becomes a cut rather than an error.
    transition.type = "cut";
  }
  if (duration != nullptr) {
    const auto seconds = numbers::to_float(*duration);
    if (!seconds) {
      throw SourceRangeError("转场时长必须是数字");
    }
    transition.duration = std::clamp(*seconds, 0.0, kMaximumTransitionSeconds);
  }
  // Unlike the duration, a crossfade value that cannot be read does not throw: it falls back to 80
  // ms. Readable values are held within 0 to 500, so 900 becomes 500.
  const auto milliseconds =
      crossfade == nullptr ? std::nullopt : numbers::to_int_truncated(*crossfade);
  transition.audio_crossfade_ms =
      std::clamp(milliseconds.value_or(kDefaultCrossfadeMs), std::int64_t{0}, kMaximumCrossfadeMs);
  return transition;
}

// Checks one entry's source video. A source_path that is not a string counts as missing.
void check_source_file(const Json& provenance, const NormalizeOptions& options) {
  const Json* value = member(provenance, "source_path");
  const std::string source_path =
      value != nullptr && value->is_string() ? text::trim(value->get<std::string>()) : "";
  if (source_path.empty()) {
    throw SourceRangeError("provenance.source_path不能为空");
  }
  fs::path path(source_path);
  if (options.allowed_root) {
    const auto inside = path_guard::resolve_within(path, *options.allowed_root);
    if (!inside) {
      throw SourceRangeError("来源视频不在录播目录中：" + source_path);
    }
    // The check below must look at the resolved path, the one found to be inside the root, not at
    // the text as given.
    path = *inside;
  }
  // Anything but a regular file, a folder included, gets the same message as a missing file.
  if (platform::checked_entry_kind(path) != platform::EntryKind::regular) {
    throw SourceRangeError("来源视频不存在：" + source_path);
  }
}

}  // namespace

Json normalize_source_ranges(const Json& plan, const NormalizeOptions& options) {
  if (!plan.is_array() || plan.empty()) {
    throw SourceRangeError("source_ranges必须是非空数组");
  }
  // The limit is spelled out in the message text, as are those for range length and hook end
  // below, so a changed constant needs its message changed too.
  if (plan.size() > kMaximumRanges) {
    throw SourceRangeError("单条成片最多允许12个来源片段");
  }
  Json normalized = Json::array();
  // Gathered over all entries and judged after the loop, where more than one member means the plan
  // mixes recordings or products.
  std::set<std::string> recordings;
  std::set<std::string> products;
  std::set<std::tuple<std::string, double, double>> stretches;
  // The output end of the previous range; its length is kept beside it because it limits the next
  // transition.
  double cursor = 0.0;
  double previous_length = 0.0;
  std::size_t number = 0;
  for (const Json& entry : plan) {
    ++number;
    if (!entry.is_object()) {
      throw SourceRangeError(nth(number, "个source_range必须是对象"));
    }
    const std::string recording_id =
        required_id(entry, "recording_id", options.default_recording_id);
    const std::string segment_id = required_id(entry, "segment_id", "");
    // Rounding comes before the checks, so bounds that differ only beyond the third decimal, such
    // as 1.0001 and 1.0004, become equal and are refused as an empty range.
    const double source_start = numbers::round_decimals(required_seconds(entry, "source_start"), 3);
    const double source_end = numbers::round_decimals(required_seconds(entry, "source_end"), 3);
    if (source_start < 0 || source_end <= source_start) {
      throw SourceRangeError(nth(number, "个来源片段时间无效"));
    }
    // Rounded so that a range written as 10.0 to 10.35 counts as the 0.35 s it means.
    const double length = numbers::round_decimals(source_end - source_start, 3);
    if (length < kMinimumRangeSeconds || length > kMaximumRangeSeconds) {
      throw SourceRangeError(nth(number, "个来源片段必须在0.35–45秒之间"));
    }

    // The first range keeps the "none" defaults, whatever transition its entry asks for. Later
    // overlaps are capped at a third of either neighbour, so a range overlapped at both ends still
    // keeps about a third of its length to itself.
    Transition transition;
    if (number > 1) {
      transition = requested_transition(entry);
      // A cut joins its ranges end to end, so it takes no time of its own: a duration kept
      // here would overlap the ranges on the timeline, and the subtitles placed on it would
      // drift ahead of the rendered picture.
      transition.duration =
          transition.type == "cut"
              ? 0.0
              : numbers::round_decimals(
                    std::min({transition.duration, length / 3.0, previous_length / 3.0}), 3);
    }
    // For example, a 4 s range ends at 4.0. A 3 s crossfade range after it that asks for 0.8 s
    // gets min(0.8, 1.0, 1.333) = 0.8, so it runs from 3.2 to 6.2. As a cut it would run from 4.0
    // to 7.0.
    const double output_start =
        numbers::round_decimals(std::max(cursor - transition.duration, 0.0), 3);
    const double output_end = numbers::round_decimals(output_start + length, 3);
    cursor = output_end;
    previous_length = length;

    const std::string role = normalized_role(entry);
    // A score that is absent or unreadable does not stop the plan; it is recorded as 0.
    const auto score = member(entry, "score") == nullptr
                           ? std::nullopt
                           : numbers::to_int_truncated(*member(entry, "score"));
    const std::string default_product =
        options.default_product_id.empty() ? "unknown" : options.default_product_id;
    const std::string product_id = required_id(entry, "product_id", default_product);
    const Json* provenance_value = member(entry, "provenance");
    const Json provenance = provenance_value != nullptr && provenance_value->is_object()
                                ? *provenance_value
                                : Json::object();
    if (options.require_files) {
      check_source_file(provenance, options);
    }
    // Bounds are compared at two decimals, so 10.001 and 10.004 in one segment count as the same
    // stretch. Ranges that merely overlap, such as 10 to 14 and 12 to 16, are accepted.
    const auto stretch = std::make_tuple(segment_id, numbers::round_decimals(source_start, 2),
                                         numbers::round_decimals(source_end, 2));
    if (!stretches.insert(stretch).second) {
      throw SourceRangeError("同一来源片段不能在一条成片中重复使用");
    }
    recordings.insert(recording_id);
    products.insert(product_id);

    std::string speaker = text::cut(trimmed_text(member(entry, "speaker")), kIdLength);
    Json record;
    record["recording_id"] = recording_id;
    record["segment_id"] = segment_id;
    record["source_start"] = source_start;
    record["source_end"] = source_end;
    record["output_start"] = output_start;
    record["output_end"] = output_end;
    record["role"] = role;
    record["score"] = std::clamp(score.value_or(0), std::int64_t{0}, std::int64_t{100});
    record["reason"] = text::cut(trimmed_text(member(entry, "reason")), kReasonLength);
    record["transcript"] = text::cut(trimmed_text(member(entry, "transcript")), kTranscriptLength);
    record["product_id"] = product_id;
    record["speaker"] = speaker.empty() ? "unknown" : speaker;
    record["transition"] = Json{{"type", transition.type},
                                {"duration", transition.duration},
                                {"audio_crossfade_ms", transition.audio_crossfade_ms}};
    record["provenance"] = provenance;
    normalized.push_back(std::move(record));
  }
  if (recordings.size() > 1) {
    throw SourceRangeError("一条成片不能混用不同直播场次");
  }
  if (products.size() > 1) {
    throw SourceRangeError("一条成片不能混用不同商品");
  }
  // Index 0 exists because an empty plan was refused at the start.
  if (normalized[0]["role"] != "hook") {
    throw SourceRangeError("高质量混剪的首个来源片段必须是hook");
  }
  // The first range starts at 0, so its output end equals its length: the opening hook may last 8
  // s although other ranges may last 45 s.
  if (normalized[0]["output_end"].get<double>() > kMaximumHookEndSeconds) {
    throw SourceRangeError("首个hook来源片段不能超过8秒");
  }
  return normalized;
}

// Gives a hash for malformed input too: a missing key is written as null, an entry that is not an
// object as four nulls, and a value that is not an array hashes like an empty plan.
std::string source_range_fingerprint(const Json& ranges) {
  Json identity = Json::array();
  if (ranges.is_array()) {
    for (const Json& range : ranges) {
      Json stretch = Json::object();
      for (const char* key : {"segment_id", "source_start", "source_end", "role"}) {
        stretch[key] = range.is_object() && range.contains(key) ? range[key] : Json();
      }
      identity.push_back(std::move(stretch));
    }
  }
  return digest::sha256_hex(json_text::dump_fingerprint(identity));
}

Json remap_source_range_subtitles(const Json& ranges) {
  std::vector<Json> lines;
  if (!ranges.is_array()) {
    return Json::array();
  }
  std::size_t range_index = 0;
  for (const Json& range : ranges) {
    // Counted before the object check, so source_range_index stays the position in `ranges` even
    // when an entry is skipped.
    const std::size_t index = range_index++;
    if (!range.is_object()) {
      continue;
    }
    const double range_start = numbers::to_float(range.value("source_start", Json())).value_or(0.0);
    const double range_end = numbers::to_float(range.value("source_end", Json())).value_or(0.0);
    const double output_start =
        numbers::to_float(range.value("output_start", Json())).value_or(0.0);
    const double output_end = numbers::to_float(range.value("output_end", Json())).value_or(0.0);
    const Json segment_id = range.value("segment_id", Json());
    Json source_lines = Json::array();
    const Json provenance = range.value("provenance", Json::object());
    if (provenance.is_object() && provenance.contains("transcript_path") &&
        provenance["transcript_path"].is_string() &&
        !provenance["transcript_path"].get<std::string>().empty()) {
      const Json transcript =
          utils::read_optional_json_object(provenance["transcript_path"].get<std::string>());
      if (transcript.contains("segments") && transcript["segments"].is_array()) {
        source_lines = transcript["segments"];
      }
    }
    bool any_line = false;
    std::size_t line_index = 0;
    for (const Json& line : source_lines) {
      if (!line.is_object()) {
        continue;
      }
      // Counts every object line, including those dropped below, so the index does not depend on
      // which lines overlap the range.
      const std::size_t position = line_index++;
      const auto start = numbers::to_float(line.value("start", Json()));
      const auto end = numbers::to_float(line.value("end", Json()));
      // A line that only touches a bound is left out: for a range from 10 to 14, one that ends at
      // 10 or starts at 14 does not belong to it.
      if (!start || !end || *end <= range_start || *start >= range_end) {
        continue;
      }
      const std::string line_text = trimmed_text(member(line, "text"));
      if (line_text.empty()) {
        continue;
      }
      // The line is clipped to the range, then shifted. With a range from 10 to 14 placed at 3.2,
      // a line from 9.5 to 11 maps to 3.2 to 4.2, while its recorded source_start stays 9.5.
      const double mapped_start = output_start + std::max(*start, range_start) - range_start;
      const double mapped_end = output_start + std::min(*end, range_end) - range_start;
      // Clipping can leave a sliver: in that range a line from 9.5 to 10.05 keeps only 0.05 s and
      // is dropped. A line whose end precedes its start goes the same way.
      if (mapped_end - mapped_start < kMinimumSubtitleSeconds) {
        continue;
      }
      any_line = true;
      lines.push_back(Json{{"start", numbers::round_decimals(mapped_start, 3)},
                           {"end", numbers::round_decimals(mapped_end, 3)},
                           {"text", line_text},
                           {"source_range_index", index},
                           {"source_segment_index", position},
                           {"segment_id", segment_id},
                           {"source_start", numbers::round_decimals(*start, 3)},
                           {"source_end", numbers::round_decimals(*end, 3)}});
    }
    const std::string own_text = trimmed_text(member(range, "transcript"));
    // Also reached when the file had lines but none survived the filters. The text then spans the
    // whole range, and a null source_segment_index marks it as not taken from a transcript line.
    if (!any_line && !own_text.empty()) {
      lines.push_back(Json{{"start", numbers::round_decimals(output_start, 3)},
                           {"end", numbers::round_decimals(output_end, 3)},
                           {"text", own_text},
                           {"source_range_index", index},
                           {"source_segment_index", nullptr},
                           {"segment_id", segment_id},
                           {"source_start", numbers::round_decimals(range_start, 3)},
                           {"source_end", numbers::round_decimals(range_end, 3)}});
    }
  }
  // Transitions overlap ranges, so plan order is not time order: a line of the second range at 3.2
  // precedes one of the first at 3.5. Lines equal in both times keep plan order.
  std::stable_sort(lines.begin(), lines.end(), [](const Json& left, const Json& right) {
    const double left_start = left["start"].get<double>();
    const double right_start = right["start"].get<double>();
    if (left_start != right_start) {
      return left_start < right_start;
    }
    return left["end"].get<double>() < right["end"].get<double>();
  });
  Json result = Json::array();
  for (auto& line : lines) {
    result.push_back(std::move(line));
  }
  return result;
}

}  // namespace vosketra::source_ranges
