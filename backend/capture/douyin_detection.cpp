// Verification half of the douyin module: probe candidates, ffprobe verdicts, ranking and
// the detection result with its five outcomes.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/http_client.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/douyin.hpp"
#include "capture/media_probe.hpp"
#include "config/config.hpp"

namespace vosketra::douyin {
namespace {

// These names go into the result's "discovery_method". The combined one is used when neither the
// page nor the room API gave an address.
constexpr std::string_view kMethodPage = "public_live_page";
constexpr std::string_view kMethodApi = "webcast_room_web_enter";
constexpr std::string_view kMethodBoth = "public_live_page+webcast_room_web_enter";
constexpr std::string_view kOfflineReason = "直播间接口明确返回已下播状态";
constexpr std::string_view kUnavailableReason =
    "平台网页未提供可验证的直播源，暂时无法确认开播状态；系统将自动重试";
constexpr std::string_view kUnavailableMessage =
    "未发现可供FFprobe验证的FLV/HLS线路；这不代表主播未开播";
constexpr std::string_view kUnverifiedReason =
    "发现直播地址，但所有候选流都未通过FFprobe验证；暂时无法确认可录制状态";
constexpr std::string_view kUnverifiedMessage =
    "已发现直播线路，但均未通过真实音视频探测；系统将自动重试";
constexpr std::string_view kLiveReason = "已找到并验证最高画质直播流";
constexpr std::string_view kFullHdNote = "已取得公开页面中的1080P或更高清源";

// probe_candidate rebuilds the runner's time-out message from this label to recognise slow probes,
// so the label passed to the runner and the one in that comparison must stay the same.
constexpr std::string_view kProbeDescription = "直播流探测";

// Reads one whole number and throws ConfigError when the section or key is missing, the value is
// not an integer, or it is zero or negative. There is no default. Values above 1 << 30
// (1073741824) are cut to that number so that the cast to int keeps its value.
int required_positive(const Json& config, const char* section, const char* key) {
  const auto block = config.find(section);
  if (block != config.end() && block->is_object()) {
    const auto value = block->find(key);
    if (value != block->end() && json_text::is_integer(*value) && value->get<std::int64_t>() > 0) {
      return static_cast<int>(std::min<std::int64_t>(value->get<std::int64_t>(), 1 << 30));
    }
  }
  throw config::ConfigError(fmt::format("配置项 {}.{} 必须是正整数", section, key));
}

// The profile count is taken from `profiles` itself, so the two cannot disagree. Outcomes without
// a verified stream pass an empty array, which gives 0.
Json quality_diagnostic(std::string_view status, std::string_view message, std::size_t checked,
                        const Json& profiles) {
  return Json{{"status", status},
              {"message", message},
              {"checked_url_count", checked},
              {"verified_profile_count", profiles.size()},
              {"profiles", profiles}};
}

// Each outcome starts from this record, so readers find the same basic keys whatever happened.
// `live` is a Json value because it has three states: true, false, and null for "could not be
// determined". The counts and best_stream are placeholders that the outcomes with candidates
// overwrite.
Json base_result(std::string_view status, const Json& live, const std::string& room_id,
                 std::string_view reason, std::string_view method, std::string_view category) {
  return Json{{"status", status},           {"live", live},
              {"room_id", room_id},         {"reason", reason},
              {"discovery_method", method}, {"failure_category", category},
              {"candidate_count", 0},       {"verified_count", 0},
              {"best_stream", nullptr}};
}

// Takes bits per second: 2500000 becomes "2.50Mbps". Zero means that ffprobe gave no usable rate,
// so it is worded as unknown rather than shown as 0.00.
std::string format_bitrate(std::int64_t bitrate) {
  if (bitrate <= 0) {
    return "码率未知";
  }
  return fmt::format("{:.2f}Mbps", static_cast<double>(bitrate) / 1'000'000.0);
}

}  // namespace

// Keeps one address per variant key, sorts the survivors and cuts the list to `maximum`. Grouping
// comes before the cut so that the limited number of probes is spent on different variants and not
// on several addresses of the same one.
std::vector<HlsVariantUrl> prepare_probe_candidates(const std::vector<HlsVariantUrl>& urls,
                                                    std::int64_t maximum) {
  // The map iterates in key order, so the order of first appearance is kept separately. It decides
  // between candidates whose scores are equal in the stable sort below.
  std::vector<std::string> group_order;
  std::map<std::string, HlsVariantUrl> representatives;
  for (const auto& url : urls) {
    const std::string key = stream_variant_key(url);
    auto found = representatives.find(key);
    if (found == representatives.end()) {
      group_order.push_back(key);
      representatives.emplace(key, url);
      continue;
    }
    // Within a group the higher signed-URL score wins, and on a tie the longer address: with
    // scores 1 and 1 and lengths 180 and 210, the second replaces the first. When both are equal
    // the earlier address stays. A replacement inherits the group's place in group_order.
    const int score = signed_url_score(url.url);
    const int held = signed_url_score(found->second.url);
    if (score > held ||
        (score == held && text::length(url.url) > text::length(found->second.url))) {
      found->second = url;
    }
  }
  std::vector<HlsVariantUrl> candidates;
  for (const auto& key : group_order) {
    candidates.push_back(representatives.at(key));
  }
  // The hint score decides first and the signed-URL score only breaks ties, so a candidate with
  // scores (3, 0) goes ahead of one with (1, 5). Sorting must come before the cut below, which
  // drops from the end.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const int a_hint = url_hint_score(a);
    const int b_hint = url_hint_score(b);
    if (a_hint != b_hint) {
      return a_hint > b_hint;
    }
    return signed_url_score(a.url) > signed_url_score(b.url);
  });
  // A negative maximum becomes 0 and gives an empty list; converted directly to size_t it would
  // turn into a huge number and disable the cut.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, maximum));
  if (candidates.size() > keep) {
    candidates.resize(keep);
  }
  return candidates;
}

namespace {

// What one probe of a candidate gave: its stream when verified; whether it ran out of time.
struct Probe {
  // Empty whenever the candidate did not verify, whatever the cause.
  std::optional<Json> stream;
  // Set only for the runner's time-out. verify_candidates uses it to tell lines worth a second try
  // from those that failed outright.
  bool timed_out = false;
};

// Runs ffprobe once and turns its JSON into a stream record. To verify, an address needs a video
// stream with positive width and height; audio, frame rate, bitrate and codec are recorded but may
// be absent.
Probe probe_candidate(const HlsVariantUrl& url, int timeout_seconds) {
  // ffprobe reads -rw_timeout in microseconds, so 10 seconds are passed as 10000000. The widening
  // to 64 bits comes before the multiplication because an int would overflow from 2148 seconds on.
  const std::vector<std::string> arguments = {
      "ffprobe",
      "-v",
      "error",
      "-rw_timeout",
      std::to_string(static_cast<std::int64_t>(timeout_seconds) * 1'000'000),
      "-user_agent",
      std::string(USER_AGENT),
      "-referer",
      REFERER(),
      "-show_entries",
      "stream=index,codec_type,codec_name,width,height,avg_frame_rate,r_frame_rate,bit_rate:"
      "format=bit_rate",
      "-of",
      "json",
      url.url};
  // Every failure of the shared runner (missing program, time-out, exit code, output that
  // is not a JSON object) only means this candidate did not verify.
  Json payload;
  try {
    // The limit on the whole run is 4 seconds longer than the one on a single network wait (14
    // against 10), which leaves ffprobe time to start and to give up by itself before the runner
    // steps in.
    const auto run = media_probe::run_captured_command<DouyinError>(
        arguments, kProbeDescription, std::chrono::seconds(timeout_seconds + 4));
    payload = media_probe::decode_ffprobe_json<DouyinError>(run, kProbeDescription);
  } catch (const DouyinError& error) {
    // The exception type is the same for every failure, so the time-out is recognised by its exact
    // text, "直播流探测超时". If the runner's wording changes, slow probes count as ordinary failures and
    // the second try no longer happens.
    return {std::nullopt, error.what() == std::string(kProbeDescription) + "超时"};
  }
  // An empty Probe has timed_out false, so an answer without usable streams is not tried again.
  if (!payload.contains("streams") || !payload["streams"].is_array()) {
    return {};
  }
  const Json* video = nullptr;
  bool has_audio = false;
  for (const auto& stream : payload["streams"]) {
    if (!stream.is_object()) {
      continue;
    }
    // A missing or non-text codec_type becomes an empty string, which matches neither branch
    // below.
    const std::string type = stream.value("codec_type", Json()).is_string()
                                 ? stream["codec_type"].get<std::string>()
                                 : std::string();
    // The first video stream supplies the picture data and later ones are ignored, while an audio
    // stream at any position sets has_audio.
    if (type == "video" && video == nullptr) {
      video = &stream;
    } else if (type == "audio") {
      has_audio = true;
    }
  }
  if (video == nullptr) {
    return {};
  }
  // Gives null for a missing key and also for a parent that is not an object, so the nested lookup
  // of format.bit_rate below needs no check of its own. The number readers turn null into 0.
  auto field = [&](const Json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : Json();
  };
  const std::int64_t width = parse_integer(field(*video, "width"));
  const std::int64_t height = parse_integer(field(*video, "height"));
  if (width <= 0 || height <= 0) {
    return {};
  }
  // ffprobe writes "0/0" when it has no average rate; the nominal rate then takes its place. If
  // both are unusable, fps stays 0 and the stream still verifies, but ranks behind an equally
  // large one with a known rate.
  double fps = parse_frame_rate(field(*video, "avg_frame_rate"));
  if (fps <= 0) {
    fps = parse_frame_rate(field(*video, "r_frame_rate"));
  }
  // A stream often carries no bitrate of its own. The container's figure is then used, which
  // covers all its streams, audio included.
  std::int64_t bitrate = parse_integer(field(*video, "bit_rate"));
  if (bitrate <= 0) {
    bitrate = parse_integer(field(field(payload, "format"), "bit_rate"));
  }
  const Json codec_value = field(*video, "codec_name");
  std::string codec = codec_value.is_string() ? text::to_lower(codec_value.get<std::string>()) : "";
  if (codec.empty()) {
    codec = "unknown";
  }
  // The keys written here are read by name in verify_candidates, stream_rank and live_result.
  // "url" is the full address needed for recording and is what public_result removes; "masked_url"
  // is the form that stays in public copies.
  return {Json{{"url", url.url},
               {"masked_url", mask_stream_url(url.url)},
               {"verified", true},
               {"width", width},
               {"height", height},
               {"short_side", std::min(width, height)},
               {"long_side", std::max(width, height)},
               {"fps", numbers::round_decimals(fps, 3)},
               {"bitrate", std::max<std::int64_t>(0, bitrate)},
               {"codec", codec},
               {"has_audio", has_audio},
               {"variant", stream_variant_key(url)}}};
}

}  // namespace

// A single try: the time-out flag is dropped, and the quality and protocol keys that
// verify_candidates adds are not present.
std::optional<Json> probe_stream(const HlsVariantUrl& url, int timeout_seconds) {
  return probe_candidate(url, timeout_seconds).stream;
}

// The short side decides, so portrait 1080x1920 and landscape 1920x1080 are both "1080P".
std::string quality_label(std::int64_t width, std::int64_t height) {
  const std::int64_t short_side = std::min(width, height);
  // The steps must stay in descending order because the first one reached is returned: a short
  // side of 1600 gives "1440P". Below 480 the number itself is used, so 360 gives "360P".
  for (std::int64_t step : {2160, 1440, 1080, 720, 540, 480}) {
    if (short_side >= step) {
      return std::to_string(step) + "P";
    }
  }
  return std::to_string(short_side) + "P";
}

// Tuples compare from left to right, so a later value counts only when all earlier ones are equal:
// 1920x1080 at 30 fps beats 1280x720 at 60 fps because 1080 > 720 settles it. Missing fields count
// as 0.
StreamRank stream_rank(const Json& stream) {
  auto number = [&](const char* key) {
    return stream.contains(key) ? parse_integer(stream[key]) : std::int64_t{0};
  };
  const std::int64_t width = number("width");
  const std::int64_t height = number("height");
  // Records from probe_candidate hold a number here; a text rate such as "30000/1001" is accepted
  // as well.
  const double fps = stream.contains("fps") && stream["fps"].is_number()
                         ? stream["fps"].get<double>()
                         : (stream.contains("fps") ? parse_frame_rate(stream["fps"]) : 0.0);
  const std::string codec = stream.contains("codec") && stream["codec"].is_string()
                                ? text::to_lower(stream["codec"].get<std::string>())
                                : std::string();
  const int codec_score = (codec == "hevc" || codec == "h265") ? 2 : codec == "h264" ? 1 : 0;
  return {std::min(width, height), std::max(width, height),
          width * height,          fps,
          number("bitrate"),       codec_score};
}

namespace {

// Where the page (or, without addresses there, the room API) led.
struct Discovery {
  std::vector<std::string> addresses;
  bool from_api = false;
  // Both errors are kept instead of thrown, because a failed page request does not end the search
  // and the category is chosen later.
  std::optional<DouyinError> page_error;
  std::optional<DouyinError> api_error;
  // Empty when the page already gave addresses, since the API is then not called, and also when
  // the API call failed.
  std::optional<RoomWebEnterResult> api_result;
};

// Asks the page first and the room API only when the page gave no address. DouyinError from either
// is stored; other exceptions pass through to the caller.
Discovery discover_addresses(const std::string& room_id, int request_timeout) {
  Discovery found;
  {
    // One session for page and API, so the page's cookies reach the API; its cookies die here.
    http_client::Session session;
    std::string page;
    try {
      page = fetch_live_page(room_id, request_timeout, &session);
    } catch (const DouyinError& error) {
      found.page_error = error;
    }
    // After a failed request the page text is still empty, so this finds nothing and the API gets
    // its turn.
    found.addresses = extract_stream_urls(page);
    if (found.addresses.empty()) {
      try {
        found.api_result = fetch_room_web_enter(room_id, request_timeout, session);
      } catch (const DouyinError& error) {
        found.api_error = error;
      }
    }
  }
  found.from_api = found.addresses.empty() && found.api_result && !found.api_result->urls.empty();
  if (found.from_api) {
    found.addresses = found.api_result->urls;
  }
  return found;
}

// The outcome when no address was found: offline when the room API confirms it, otherwise
// unavailable with the most specific failure category known.
Json result_without_addresses(const std::string& room_id, const Discovery& found) {
  // A confirmed offline status is the one path that reports live as false. The other outcomes
  // without a verified stream report null, because a missing address does not prove that the room
  // is closed.
  if (found.api_result && found.api_result->offline_confirmed) {
    Json result = base_result("offline", false, room_id, kOfflineReason, kMethodApi, "");
    result["offline_evidence"] = Json{{"reliable", true},
                                      {"source", "webcast_room_web_enter_room_status"},
                                      {"room_status", found.api_result->room_status.value_or(4)},
                                      {"observed_at", time_text::local_iso_now()}};
    result["quality_diagnostic"] =
        quality_diagnostic("offline_confirmed", kOfflineReason, 0, Json::array());
    result["backup_streams"] = Json::array();
    return result;
  }
  // The API's answer outranks the page's error: if the page failed with "network" and the API
  // replied with "auth_required", the result says "auth_required". An API reply that names no
  // category counts as "restricted".
  std::string category(kCategoryRestricted);
  if (found.api_result) {
    category = found.api_result->failure_category.empty() ? std::string(kCategoryRestricted)
                                                          : found.api_result->failure_category;
  } else if (found.api_error) {
    category = found.api_error->category();
  } else if (found.page_error) {
    category = found.page_error->category();
  }
  Json result = base_result("source_unavailable", nullptr, room_id, kUnavailableReason, kMethodBoth,
                            category);
  result["quality_diagnostic"] =
      quality_diagnostic("source_detection_limited", kUnavailableMessage, 0, Json::array());
  result["backup_streams"] = Json::array();
  return result;
}

// The candidates that ffprobe verified, in candidate order, each with its quality label and
// protocol.
std::vector<Json> verify_candidates(const std::vector<HlsVariantUrl>& candidates, int probe_timeout,
                                    const logging::Logger& logger, bool retry_slow = true) {
  std::vector<Json> verified;
  std::vector<std::size_t> timed_out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    logger->info("探测候选{}/{}：{}", i + 1, candidates.size(),
                 logging::loggable_text(mask_stream_url(candidates[i].url)));
    auto [stream, slow] = probe_candidate(candidates[i], probe_timeout);
    if (!stream) {
      logger->warn(slow ? "候选流探测超时" : "候选流探测失败");
      if (slow) {
        timed_out.push_back(i);
      }
      continue;
    }
    const auto width = (*stream)["width"].get<std::int64_t>();
    const auto height = (*stream)["height"].get<std::int64_t>();
    (*stream)["quality"] = quality_label(width, height);
    (*stream)["protocol"] = stream_protocol(candidates[i].url);
    logger->info("探测成功：{}x{} | {} | {:.3f}fps | {} | {}", width, height,
                 (*stream)["quality"].get<std::string>(), (*stream)["fps"].get<double>(),
                 (*stream)["codec"].get<std::string>(),
                 format_bitrate((*stream)["bitrate"].get<std::int64_t>()));
    verified.push_back(std::move(*stream));
  }
  // A probe that ran out of time on a busy machine says nothing of the line: before the room is
  // called failing, those lines are tried once more with twice the time.
  if (retry_slow && verified.empty() && !timed_out.empty()) {
    logger->warn("{}条候选流探测超时，正在放宽时限重新探测", timed_out.size());
    std::vector<HlsVariantUrl> again;
    for (std::size_t index : timed_out) {
      again.push_back(candidates[index]);
    }
    return verify_candidates(again, probe_timeout * 2, logger, false);
  }
  return verified;
}

// The live outcome: the verified streams ranked, the best one described, up to two backups.
Json live_result(const std::string& room_id, std::vector<Json> verified,
                 std::size_t candidate_count, std::string_view method, int minimum_short_side) {
  // Equal ranks keep their candidate order, so the address with the better hints stays in front.
  std::stable_sort(verified.begin(), verified.end(),
                   [](const Json& a, const Json& b) { return stream_rank(a) > stream_rank(b); });
  // This refers to the first element of `verified`, so the notes written through it land in the
  // list. It must be taken after the sort, and the vector must not grow while it is in use.
  Json& best = verified.front();
  const auto width = best["width"].get<std::int64_t>();
  const auto height = best["height"].get<std::int64_t>();
  const auto short_side = best["short_side"].get<std::int64_t>();
  // Measured on the short side, so 1080x1920 qualifies and 1920x1072 does not.
  const bool full_hd = short_side >= 1080;
  const std::string source_quality = full_hd ? "full_hd_or_better" : "public_source_limited";
  const std::string note = full_hd ? std::string(kFullHdNote)
                                   : fmt::format(
                                         "已同时检查FLV/HLS候选；当前公开网页提供的最高源为{}x{}，"
                                         "成片放大不会增加真实细节",
                                         width, height);
  best["source_quality"] = source_quality;
  best["source_quality_note"] = note;
  best["selection_reason"] = fmt::format(
      "{}条线路通过FFprobe验证；按真实短边、长边、总像素、帧率、码率和编码排序后，{}x{}、"
      "{:.3f}fps排名最高",
      verified.size(), width, height, best["fps"].get<double>());

  Json profiles = Json::array();
  // The profiles list the verified streams in rank order and carry no address, so public_result
  // has nothing to remove from them.
  for (std::size_t i = 0; i < verified.size(); ++i) {
    const Json& stream = verified[i];
    profiles.push_back(Json{{"selected", i == 0},
                            {"width", stream["width"]},
                            {"height", stream["height"]},
                            {"fps", stream["fps"]},
                            {"bitrate", stream["bitrate"]},
                            {"codec", stream["codec"]},
                            {"quality", stream["quality"]},
                            {"protocol", stream["protocol"]}});
  }
  // A stream below the configured minimum is still reported as live, with its best stream and
  // backups. For 720 against a minimum of 1080, just the status and the reason change.
  const bool low_quality = short_side < minimum_short_side;
  const std::string reason = low_quality
                                 ? fmt::format("最高可用流短边只有{}像素，低于配置要求{}像素",
                                               short_side, minimum_short_side)
                                 : std::string(kLiveReason);
  Json result =
      base_result(low_quality ? "live_low_quality" : "live", true, room_id, reason, method, "");
  result["candidate_count"] = candidate_count;
  result["verified_count"] = verified.size();
  result["best_stream"] = best;
  result["quality_diagnostic"] =
      quality_diagnostic(source_quality, note, candidate_count, profiles);
  Json backups = Json::array();
  // Ranks two and three become backups. With a single verified stream the array is present but
  // empty.
  for (std::size_t i = 1; i < verified.size() && i <= 2; ++i) {
    backups.push_back(verified[i]);
  }
  result["backup_streams"] = std::move(backups);
  return result;
}

}  // namespace

// Runs discovery, HLS expansion, candidate selection and probing in that order, and returns early
// when a stage leaves nothing to work on. The required settings are read first, so a bad
// configuration throws ConfigError before any request is made.
Json detect_live_stream(const std::string& room_id, const Json& config, logging::Logger logger) {
  if (!logger) {
    logger = logging::get_logger(std::string(kLoggerName));
  }
  const int request_timeout = required_positive(config, "monitor", "request_timeout_seconds");
  const int max_candidates = required_positive(config, "stream", "max_probe_candidates");
  const int probe_timeout = required_positive(config, "stream", "probe_timeout_seconds");
  const int minimum_short_side = required_positive(config, "stream", "minimum_short_side");

  const Discovery found = discover_addresses(room_id, request_timeout);
  if (found.addresses.empty()) {
    return result_without_addresses(room_id, found);
  }
  logger->info("{}中发现{}条去重后的直播流地址", found.from_api ? "直播间接口" : "网页",
               found.addresses.size());
  const std::string_view method = found.from_api ? kMethodApi : kMethodPage;

  // The plain addresses are converted to HlsVariantUrl without a variant key; keys come with the
  // renditions found during expansion.
  const std::vector<HlsVariantUrl> listed(found.addresses.begin(), found.addresses.end());
  const auto expanded =
      expand_hls_playlists(listed, request_timeout, hls_limits_from_config(config), logger);
  if (expanded.size() != listed.size()) {
    logger->info("HLS master展开后共有{}条候选地址", expanded.size());
  }
  // Grouping and the limit apply after expansion. If 12 addresses fall into 4 variants and the
  // limit is 3, then 3 are probed, while the result's candidate_count is still 12.
  const auto candidates = prepare_probe_candidates(expanded, max_candidates);
  logger->info("准备探测{}个不同画质档位", candidates.size());

  std::vector<Json> verified = verify_candidates(candidates, probe_timeout, logger);
  if (verified.empty()) {
    // Addresses were found but none verified, which proves neither live nor offline, so live is
    // null.
    Json result = base_result("unverified", nullptr, room_id, kUnverifiedReason, method,
                              kCategoryProbeFailed);
    result["candidate_count"] = expanded.size();
    result["quality_diagnostic"] = quality_diagnostic("source_probe_failed", kUnverifiedMessage,
                                                      expanded.size(), Json::array());
    result["backup_streams"] = Json::array();
    return result;
  }
  return live_result(room_id, std::move(verified), expanded.size(), method, minimum_short_side);
}

// Works on a copy, so the caller keeps the full addresses for recording. It removes "url" from
// best_stream and from each backup; a new field that holds a full address must be removed here
// too. A null best_stream is left as it is.
Json public_result(const Json& result) {
  Json copy = result;
  if (copy.contains("best_stream") && copy["best_stream"].is_object()) {
    copy["best_stream"].erase("url");
  }
  if (copy.contains("backup_streams") && copy["backup_streams"].is_array()) {
    for (auto& backup : copy["backup_streams"]) {
      if (backup.is_object()) {
        backup.erase("url");
      }
    }
  }
  return copy;
}

}  // namespace vosketra::douyin
