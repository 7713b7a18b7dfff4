/*
 * Turns a session's transcripts into keyword-scored candidate windows, and lists of candidate ids
 * into clips. build_transcript_index pairs each readable transcript with its video; coarse_recall
 * then cuts the entries into overlapping windows, scores them per role and keeps a spaced-out
 * selection. The JSON candidates link the halves: _fallback_plan picks ids from them, and
 * _make_clip looks ids up again to write source ranges. Both go through stretch_of and
 * capped_length, so a passage is used once per plan and planning follows the same length caps as
 * assembly. Only the keyword table and the compiled patterns, each built on first use, outlive a
 * call.
 */
#include "clips/quality_mode_recall.hpp"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <tuple>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/session_layout.hpp"
#include "config/source_ranges.hpp"
#include "config/utils.hpp"

namespace vosketra::quality_mode {
namespace {

namespace fs = std::filesystem;
using json_text::member;
using json_text::text_or;

// A window closes with the first line that brings it to this length, so it usually runs somewhat
// longer: from 0.0 with lines ending at 8.5, 13.9 and 18.2 it ends at 18.2.
constexpr double kWindowSeconds = 14.0;
constexpr double kMinimumWindowSeconds = 5.0;
constexpr std::size_t kMinimumWindowCharacters = 12;
constexpr int kBaseScore = 38;
// The bar only for windows without a keyword hit; one hit admits a window at any score. Without
// hits a role reaches at most 38 + 16 = 54, so only a hook with a question or exclamation mark (up
// to 59) can pass this way.
constexpr int kCandidateScore = 58;
constexpr int kCompliancePenalty = 28;
// Used twice: as the number of candidates coarse_recall keeps per role and as the number of scores
// rule_plan_score averages. Changing it moves both.
constexpr std::size_t kPerRole = 8;
constexpr double kSameStartSeconds = 5.0;
constexpr std::size_t kTranscriptCharacters = 1200;
constexpr std::size_t kHitsKept = 8;
constexpr double kHookSeconds = 5.0;
// Longest stretch a role other than hook gives to a clip. A window only exceeds it when its
// closing line is long: one of 21 s counts as 18 s.
constexpr double kRangeSeconds = 18.0;
constexpr double kRuleTargetSeconds = 60.0;
constexpr std::size_t kRuleMaximumTaken = 9;
constexpr std::array<std::string_view, 5> kVideoExtensions = {".mp4", ".mkv", ".ts", ".mov",
                                                              ".flv"};
// The order of a rule plan's first pass. It differs from ROLE_ORDER: demo comes before proof, and
// objection is absent, entering a rule plan only through kFillRoles.
constexpr std::array<std::string_view, 7> kStoryRoles = {"hook",  "problem", "benefit", "demo",
                                                         "proof", "offer",   "CTA"};
// Roles that may appear more than once in a rule plan. Hook, problem and CTA are left out, so each
// of them is taken at most once.
constexpr std::array<std::string_view, 5> kFillRoles = {"benefit", "proof", "demo", "objection",
                                                        "offer"};
constexpr std::string_view kDefaultTitle = "高质量混剪方案";
constexpr std::string_view kDefaultReason = "全局召回后按商业叙事顺序重排";

double round3(double value) { return numbers::round_decimals(value, 3); }

// nullopt covers both a missing key and a value that gives no number, so callers need one test to
// skip an untimed line.
std::optional<double> number_member(const Json& line, std::string_view key) {
  const Json* value = member(line, key);
  return value == nullptr ? std::nullopt : numbers::to_float(*value);
}

std::string line_text(const Json& line) {
  const Json* value = member(line, "text");
  return value == nullptr ? std::string() : text::trim(json_text::as_text(*value));
}

// Turns an unreadable file into an exception, which lets build_transcript_index treat read and
// parse failures in the same catch.
std::string read_bytes(const fs::path& path) {
  auto bytes = json_text::read_text_file(path);
  if (!bytes) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return std::move(*bytes);
}

// The compiled patterns, built once; ICU patterns are immutable and shareable between
// threads, each match makes its own matcher.
const std::vector<std::unique_ptr<icu::RegexPattern>>& compliance_patterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<icu::RegexPattern>> compiled;
    for (const auto pattern : COMPLIANCE_PATTERNS) {
      UErrorCode status = U_ZERO_ERROR;
      compiled.emplace_back(icu::RegexPattern::compile(
          icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())),
          UREGEX_CASE_INSENSITIVE, status));
      // Throwing here leaves the static uninitialised, so the next call compiles the list again
      // instead of using a partial one.
      if (U_FAILURE(status)) {
        throw std::logic_error("compliance pattern does not compile");
      }
    }
    return compiled;
  }();
  return patterns;
}

// Matches the role name exactly, including the capitals of "CTA". An unknown role throws, and
// keyword_hits and role_score pass that on to their callers.
const RoleKeywords& keywords_of(std::string_view role) {
  for (const auto& entry : ROLE_KEYWORDS()) {
    if (entry.role == role) {
      return entry;
    }
  }
  throw std::logic_error("unknown role");
}

// The stretch two candidates share when they cover the same source passage.
using Stretch = std::tuple<std::string, double, double>;

// Identifies a passage whatever its role, since one window can be recalled for several roles under
// different ids. Times are rounded to 2 decimals, so starts of 12.301 and 12.304 count as equal.
// Only equal stretches collide: windows 10-24 and 14-28 of one segment overlap but stay distinct.
Stretch stretch_of(const Json& candidate) {
  return {candidate["segment_id"].get<std::string>(),
          numbers::round_decimals(candidate["source_start"].get<double>(), 2),
          numbers::round_decimals(candidate["source_end"].get<double>(), 2)};
}

// Names a speaker only when every line of the window carries the same non-empty one; a single
// unlabelled line makes the whole window "unknown".
std::string window_speaker(const Json& lines, const std::vector<std::size_t>& indices) {
  std::string speaker;
  for (const std::size_t index : indices) {
    const std::string current = text::trim(text_or(lines[index], "speaker"));
    if (current.empty() || (!speaker.empty() && current != speaker)) {
      return "unknown";
    }
    speaker = current;
  }
  return speaker.empty() ? "unknown" : speaker;
}

// Every candidate of one entry's windows, in window then role order.
void recall_entry(const IndexEntry& entry, Json& raw) {
  const Json& lines = entry.segments;
  // Stepping by two lines while a window spans as many as it needs makes neighbouring windows
  // overlap; coarse_recall thins out the near-duplicates later.
  for (std::size_t first = 0; first < lines.size(); first += 2) {
    const auto start = number_member(lines[first], "start");
    if (!start) {
      continue;
    }
    std::vector<std::size_t> indices;
    std::string joined;
    double last_end = 0.0;
    for (std::size_t i = first; i < lines.size(); ++i) {
      const auto end = number_member(lines[i], "end");
      // A line without an end time adds neither text nor index, but the window goes on past it.
      if (!end) {
        continue;
      }
      indices.push_back(i);
      joined += line_text(lines[i]);
      last_end = *end;
      if (*end - *start >= kWindowSeconds) {
        break;
      }
    }
    if (indices.empty()) {
      continue;
    }
    const double duration = last_end - *start;
    // Mostly drops the short windows left at the end of a transcript, where no lines remain to
    // reach the full length.
    if (duration < kMinimumWindowSeconds || text::length(joined) < kMinimumWindowCharacters) {
      continue;
    }
    // Only the stored transcript is cut. Hits, score and density below are taken from the whole
    // joined text.
    const std::string transcript = text::cut(joined, kTranscriptCharacters);
    const std::string speaker = window_speaker(lines, indices);
    for (const auto role : ROLE_ORDER) {
      auto hits = keyword_hits(joined, role);
      // Scored from all hits, before the list is shortened for storage, so kHitsKept has no effect
      // on the score.
      const int score = role_score(joined, role, duration);
      if (hits.empty() && score < kCandidateScore) {
        continue;
      }
      if (hits.size() > kHitsKept) {
        hits.resize(kHitsKept);
      }
      // The id joins segment, first line and role, for example "segment_003:4:hook", and is unique
      // within one index. The line number and transcript_segment_indices count positions in
      // entry.segments, from which blank lines were removed, not positions in the transcript file.
      raw.push_back(Json{{"candidate_id", fmt::format("{}:{}:{}", entry.segment_id, first, role)},
                         {"segment_id", entry.segment_id},
                         {"source_start", round3(*start)},
                         {"source_end", round3(last_end)},
                         {"duration", round3(duration)},
                         {"role", role},
                         {"score", score},
                         {"keyword_hits", hits},
                         {"transcript", transcript},
                         {"speaker", speaker},
                         {"source_path", entry.source_path.string()},
                         {"transcript_path", entry.transcript_path.string()},
                         {"transcript_segment_indices", indices}});
    }
  }
}

std::int64_t score_of(const Json& candidate) { return candidate["score"].get<std::int64_t>(); }

// The candidates of one role, best first (a stable sort keeps recall order among equals).
std::vector<const Json*> by_score(const Json& candidates, std::string_view role) {
  std::vector<const Json*> found;
  for (const auto& candidate : candidates) {
    if (candidate["role"] == role) {
      found.push_back(&candidate);
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Json* left, const Json* right) {
    return score_of(*left) > score_of(*right);
  });
  return found;
}

// The length a candidate adds to a plan: its duration, capped by its role.
double capped_length(const Json& candidate) {
  const double cap = candidate["role"] == "hook" ? kHookSeconds : kRangeSeconds;
  return std::min(candidate["duration"].get<double>(), cap);
}

}  // namespace

// Keywords are matched as plain substrings, so a short one also hits inside longer words: "更" is
// found in "更新". The same keyword may serve two roles, as "不会" does for problem and objection, and
// then one window becomes a candidate for both.
const std::vector<RoleKeywords>& ROLE_KEYWORDS() {
  static const std::vector<RoleKeywords> keywords = {
      {"hook",
       {"别再", "一定要", "你敢信", "看这里", "注意", "姐妹", "家人们", "立刻", "只要", "居然",
        "最容易", "为什么"}},
      {"problem",
       {"困扰", "问题", "不好", "不会", "担心", "难看", "显胖", "浪费", "麻烦", "痛", "卡"}},
      {"benefit",
       {"可以", "能够", "更", "省", "方便", "舒服", "显白", "轻松", "持久", "快速", "好看"}},
      {"proof", {"看效果", "对比", "实测", "已经", "证明", "检测", "成分", "材质", "数据", "细节"}},
      {"demo", {"现在", "这样", "操作", "打开", "涂", "穿", "试", "给你们看", "直接看", "使用"}},
      {"objection", {"不用担心", "不会", "如果", "但是", "退", "售后", "适合", "能不能", "会不会"}},
      {"offer", {"价格", "到手", "优惠", "券", "赠", "包邮", "福利", "活动", "拍一发", "库存"}},
      {"CTA",
       {"点击", "下单", "去拍", "拍下", "购物车", "链接", "马上", "现在拍", "别错过", "最后"}},
  };
  return keywords;
}

std::optional<fs::path> find_source_video(const fs::path& session_dir,
                                          std::string_view segment_id) {
  const fs::path folder = session_layout::segments_folder(session_dir);
  std::error_code error;
  for (const auto extension : kVideoExtensions) {
    const fs::path candidate = folder / (std::string(segment_id) + std::string(extension));
    if (fs::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  if (!fs::is_directory(folder, error)) {
    return std::nullopt;
  }
  // The dot belongs to the prefix: without it "segment_1" would also match "segment_10.mp4".
  const std::string prefix = std::string(segment_id) + ".";
  std::vector<fs::path> matches;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.size() > prefix.size() && !name.ends_with(".part") &&
        !name.ends_with(".tmp") && it->is_regular_file(error)) {
      matches.push_back(it->path());
    }
  }
  if (matches.empty()) {
    return std::nullopt;
  }
  // Directory order is unspecified, so taking the smallest name makes the choice repeatable.
  return *std::min_element(matches.begin(), matches.end(),
                           [](const fs::path& a, const fs::path& b) {
                             return a.filename().string() < b.filename().string();
                           });
}

std::vector<IndexEntry> build_transcript_index(const fs::path& session_dir) {
  const fs::path session = utils::resolve_path(session_dir);
  const fs::path processed = session_layout::processed_folder(session);
  std::vector<fs::path> transcripts;
  std::error_code error;
  // A missing or unreadable folder sets `error` and ends the loop at once, giving an empty index
  // rather than an exception.
  for (fs::directory_iterator it(processed, error), end; !error && it != end; it.increment(error)) {
    const fs::path candidate = it->path() / session_layout::kTranscriptFileName;
    if (session_layout::is_segment_name(it->path().filename().string()) &&
        fs::is_regular_file(candidate, error)) {
      transcripts.push_back(candidate);
    }
  }
  // Sorting fixes the order of the entries, which both index_signature and the order of equally
  // good candidates in coarse_recall depend on.
  std::sort(transcripts.begin(), transcripts.end());

  std::vector<IndexEntry> index;
  for (const auto& path : transcripts) {
    IndexEntry entry;
    Json document;
    try {
      // The bytes are kept next to the parsed document so that the signature covers exactly what
      // was indexed, even if the file is rewritten meanwhile.
      entry.transcript_bytes = read_bytes(path);
      document = json_text::parse(entry.transcript_bytes);
    } catch (const std::exception&) {
      continue;  // a transcript being rewritten or broken is simply not indexed this time
    }
    const Json* lines = member(document, "segments");
    if (!document.is_object() || lines == nullptr || !lines->is_array()) {
      continue;
    }
    entry.segment_id = path.parent_path().filename().string();
    const auto video = find_source_video(session, entry.segment_id);
    if (!video) {
      continue;
    }
    // Lines are filtered here once, so every later index into entry.segments refers to a line with
    // text.
    for (const auto& line : *lines) {
      if (line.is_object() && !line_text(line).empty()) {
        entry.segments.push_back(line);
      }
    }
    if (entry.segments.empty()) {
      continue;
    }
    entry.source_path = *video;
    entry.transcript_path = utils::resolve_path(path);
    const Json* task = member(document, "cloud_ai_task_id");
    entry.cloud_ai_task_id = task == nullptr ? std::string() : json_text::as_text(*task);
    index.push_back(std::move(entry));
  }
  return index;
}

// Depends on the order of the entries as well as their content. The video counts by path, size and
// modification time, so its bytes are never read.
std::string index_signature(const std::vector<IndexEntry>& index) {
  digest::Sha256 hash;
  for (const auto& entry : index) {
    std::error_code error;
    const auto size = fs::file_size(entry.source_path, error);
    std::int64_t modified_ns = 0;
    if (const auto modified = fs::last_write_time(entry.source_path, error); !error) {
      modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::file_clock::to_sys(modified).time_since_epoch())
                        .count();
    }
    // file_size reports failure as the largest value of its type, which is mapped to 0 here.
    const std::uintmax_t bytes = size == static_cast<std::uintmax_t>(-1) ? 0 : size;
    hash.update(entry.transcript_path.string());
    hash.update(entry.transcript_bytes);
    hash.update(entry.source_path.string());
    hash.update(std::to_string(bytes));
    hash.update(std::to_string(modified_ns));
  }
  return hash.hex_digest();
}

bool matches_compliance_pattern(std::string_view text) {
  // ICU matchers work on a reference to the subject, not a copy, so it is a named local that
  // outlives each matcher. Matching on ICU text also makes `.{0,5}` count characters rather than
  // UTF-8 bytes: "保证七天有效" matches with two characters in between.
  const auto subject = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  for (const auto& pattern : compliance_patterns()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
    // A matcher that cannot be made or fails while searching counts as no match, and the next
    // pattern is tried.
    if (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
      return true;
    }
  }
  return false;
}

// Each keyword counts once however often it occurs, but overlapping keywords each count: for
// objection, "会不会" also contains "不会" and gives two hits.
std::vector<std::string> keyword_hits(std::string_view text, std::string_view role) {
  std::vector<std::string> hits;
  for (const auto keyword : keywords_of(role).keywords) {
    if (text.find(keyword) != std::string_view::npos) {
      hits.emplace_back(keyword);
    }
  }
  return hits;
}

// Adds to the base 9 points per hit up to 36, up to 16 for density and 5 for a hook's mark. For
// example, 2 hits and 42 visible characters in 14 s have a density of 3.0, 3.0 * 1.4 = 4.2 rounds
// to 4, and the score is 38 + 18 + 4 = 60. A compliance match would lower that to 32.
int role_score(std::string_view text, std::string_view role, double duration_seconds) {
  const auto hits = static_cast<int>(keyword_hits(text, role).size());
  std::size_t visible = 0;
  for (const char32_t code_point : text::to_code_points(text)) {
    visible += text::is_space(code_point) ? 0 : 1;
  }
  // The floor of 0.5 s keeps a zero or tiny duration from dividing by zero or inflating the
  // density.
  const double density = static_cast<double>(visible) / std::max(duration_seconds, 0.5);
  int score = kBaseScore + std::min(9 * hits, 36) +
              static_cast<int>(std::min(numbers::round_half_even(density * 1.4), 16.0));
  if (role == "hook") {
    for (const std::string_view mark : {"?", "？", "!", "！"}) {
      if (text.find(mark) != std::string_view::npos) {
        score += 5;
        // One mark is enough; several do not add up.
        break;
      }
    }
  }
  if (matches_compliance_pattern(text)) {
    score -= kCompliancePenalty;
  }
  // With the present constants the sum lies between 10 and 95, so the clamp only matters once they
  // change.
  return std::clamp(score, 0, 100);
}

Recall coarse_recall(const std::vector<IndexEntry>& index) {
  Json raw = Json::array();
  for (const auto& entry : index) {
    recall_entry(entry, raw);
  }
  Json selected = Json::array();
  for (const auto role : ROLE_ORDER) {
    std::vector<const Json*> role_candidates;
    for (const auto& candidate : raw) {
      if (candidate["role"] == role) {
        role_candidates.push_back(&candidate);
      }
    }
    // Among equal scores the longer transcript wins; if that is equal too, the stable sort keeps
    // index and window order, so the same index always gives the same selection.
    std::stable_sort(role_candidates.begin(), role_candidates.end(),
                     [](const Json* left, const Json* right) {
                       if (score_of(*left) != score_of(*right)) {
                         return score_of(*left) > score_of(*right);
                       }
                       return text::length((*left)["transcript"].get<std::string>()) >
                              text::length((*right)["transcript"].get<std::string>());
                     });
    std::vector<const Json*> taken;
    for (const Json* candidate : role_candidates) {
      if (taken.size() >= kPerRole) {
        break;
      }
      // Compares only with candidates already taken for this role, which score at least as high.
      // If 10.0 is taken, a start at 14.9 in the same segment is dropped and one at 15.0 stays.
      // The same window may still be selected for another role.
      const bool too_close = std::any_of(taken.begin(), taken.end(), [&](const Json* other) {
        return (*other)["segment_id"] == (*candidate)["segment_id"] &&
               std::abs((*other)["source_start"].get<double>() -
                        (*candidate)["source_start"].get<double>()) < kSameStartSeconds;
      });
      if (!too_close) {
        taken.push_back(candidate);
      }
    }
    // Taken in score order already, so role order then score is this order.
    for (const Json* candidate : taken) {
      selected.push_back(*candidate);
    }
  }
  Recall recall;
  // A copy on purpose: `selected` is moved into the record just below, so the order of these two
  // steps matters.
  recall.candidates = selected;
  recall.record = Json{{"strategy", RECALL_STRATEGY},
                       {"indexed_segments", index.size()},
                       {"raw_windows", raw.size()},
                       {"top_candidates", std::move(selected)}};
  return recall;
}

Recall coarse_recall(const fs::path& session_dir) {
  return coarse_recall(build_transcript_index(session_dir));
}

// First takes one candidate for each story role, whatever the total, then appends further ones
// behind them while the target is not reached. A role without an unused candidate is skipped, so
// the plan can be short or empty.
std::vector<std::string> _fallback_plan(const Json& candidates, int variant) {
  std::vector<std::string> plan;
  std::set<std::string> taken_ids;
  std::set<Stretch> taken_stretches;
  double total = 0.0;
  // Testing the stretch as well as the id stops one passage from entering twice under two roles.
  const auto available = [&](const Json& candidate) {
    return !taken_ids.contains(candidate["candidate_id"].get<std::string>()) &&
           !taken_stretches.contains(stretch_of(candidate));
  };
  const auto take = [&](const Json& candidate) {
    plan.push_back(candidate["candidate_id"].get<std::string>());
    taken_ids.insert(plan.back());
    taken_stretches.insert(stretch_of(candidate));
    total += capped_length(candidate);
  };

  for (const auto role : kStoryRoles) {
    auto ranked = by_score(candidates, role);
    if (ranked.empty()) {
      continue;
    }
    const std::size_t wanted = static_cast<std::size_t>(std::max(variant, 0));
    // The variant selects a different starting candidate. Hooks wrap round, other roles stop at
    // their last one: variant 1 takes the second of three hooks, but the only one if there is just
    // one. A negative variant counts as 0.
    const std::size_t offset =
        role == "hook" ? wanted % ranked.size() : std::min(wanted, ranked.size() - 1);
    // Rotating keeps the others as alternatives: with three candidates and offset 1 they are tried
    // as second, third, first, in case the preferred one is already used.
    std::rotate(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(offset), ranked.end());
    for (const Json* candidate : ranked) {
      if (available(*candidate)) {
        take(*candidate);
        break;
      }
    }
  }
  // Each pass adds at most one candidate per fill role, spreading the extra time over the roles.
  // The time is checked before each role, the number of ids only before each pass.
  while (total < kRuleTargetSeconds && plan.size() < kRuleMaximumTaken) {
    bool added = false;
    for (const auto role : kFillRoles) {
      if (total >= kRuleTargetSeconds) {
        break;
      }
      for (const Json* candidate : by_score(candidates, role)) {
        if (available(*candidate)) {
          take(*candidate);
          added = true;
          break;
        }
      }
    }
    // A pass that adds nothing means the fill roles are used up; without this exit the loop would
    // never end.
    if (!added) {
      break;
    }
  }
  return plan;
}

// Averages the candidates in the order given, without sorting. With coarse_recall's output the
// hooks therefore come first, and other roles count only when there are fewer than 8 hooks. Scores
// of 60 and 65 give 62.5, rounded to 62.
int rule_plan_score(const Json& candidates) {
  const std::size_t count = std::min<std::size_t>(candidates.size(), kPerRole);
  if (count == 0) {
    return 0;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += static_cast<double>(score_of(candidates[i]));
  }
  return static_cast<int>(numbers::round_half_even(sum / static_cast<double>(count)));
}

// Walks the ids in plan order and appends each usable candidate at `cursor`, the output time
// filled so far. Ids that do not fit are skipped rather than failing the plan; only the finished
// list is tested against the minimum.
std::optional<Json> _make_clip(const PlanRow& plan,
                               const std::map<std::string, Json>& candidates_by_id, int clip_number,
                               const std::string& session_name, const Json& product,
                               double final_minimum, double final_maximum) {
  const std::string product_key = text_or(product, "key", "unknown");
  std::set<std::string> used_ids;
  std::set<Stretch> used_stretches;
  Json ranges = Json::array();
  double cursor = 0.0;
  for (const auto& id : plan.candidate_ids) {
    const auto found = candidates_by_id.find(id);
    if (found == candidates_by_id.end() || used_ids.contains(id)) {
      continue;
    }
    const Json& candidate = found->second;
    const Stretch stretch = stretch_of(candidate);
    // The clip must open with a hook, so ids before the first usable hook are passed over. They
    // are not marked as used: in the order benefit A, hook B, benefit A, the second A is accepted.
    if (used_stretches.contains(stretch) || (ranges.empty() && candidate["role"] != "hook")) {
      continue;
    }
    const double start = candidate["source_start"].get<double>();
    const double length = round3(capped_length(candidate));
    // A candidate that would exceed the maximum is skipped and the walk goes on, since a shorter
    // one may fit: at 50 s of 60 s, 14 s is refused but a later 8 s is taken.
    if (length < source_ranges::kMinimumRangeSeconds || cursor + length > final_maximum) {
      continue;
    }
    const Json& hits = candidate["keyword_hits"];
    std::vector<std::string> hit_texts;
    for (const auto& hit : hits) {
      hit_texts.push_back(hit.get<std::string>());
    }
    const std::string role = candidate["role"].get<std::string>();
    const bool first = ranges.empty();
    // The range keeps the beginning of the window: a hook window 12.0-26.5 becomes 12.0-17.0.
    // Transcript and line indices still describe the whole window.
    ranges.push_back(Json{
        {"recording_id", session_name},
        {"segment_id", candidate["segment_id"]},
        {"source_start", start},
        {"source_end", round3(start + length)},
        {"output_start", round3(cursor)},
        {"output_end", round3(cursor + length)},
        {"role", role},
        {"score", candidate["score"]},
        {"reason", role + "规则召回；" +
                       (hit_texts.empty() ? std::string("信息密度")
                                          : fmt::format("{}", fmt::join(hit_texts, ",")))},
        {"transcript", candidate["transcript"]},
        {"product_id", product_key},
        {"speaker", candidate["speaker"]},
        {"transition", first ? Json{{"type", "none"}, {"duration", 0}, {"audio_crossfade_ms", 0}}
                             : Json{{"type", "cut"}, {"duration", 0}, {"audio_crossfade_ms", 80}}},
        {"provenance",
         {{"source_path", candidate["source_path"]},
          {"transcript_path", candidate["transcript_path"]},
          {"candidate_id", id},
          {"transcript_segment_indices", candidate["transcript_segment_indices"]},
          {"recall_strategy", RECALL_STRATEGY},
          {"ranker", plan.ranker}}}});
    // Marked only on acceptance, together with the stretch, so a repeated id or the same passage
    // under another role cannot be added again.
    used_ids.insert(id);
    used_stretches.insert(stretch);
    cursor += length;
  }
  if (ranges.size() < 2 || cursor < final_minimum) {
    return std::nullopt;
  }
  source_ranges::NormalizeOptions options;
  options.default_recording_id = session_name;
  options.default_product_id = product_key;
  options.require_files = true;
  Json normalized = source_ranges::normalize_source_ranges(ranges, options);

  // Read from the normalized ranges rather than from `cursor`, so the clip's length agrees with
  // the ranges stored in it.
  const double total = normalized.back()["output_end"].get<double>();
  // Distinct roles in order of first appearance: hook, benefit, benefit, CTA gives hook, benefit,
  // CTA.
  Json types = Json::array();
  for (const auto& range : normalized) {
    if (std::find(types.begin(), types.end(), range["role"]) == types.end()) {
      types.push_back(range["role"]);
    }
  }
  const std::string title = text::cut(text::trim(plan.title), 120);
  const std::string reason = text::cut(text::trim(plan.reason), 500);
  const std::string fingerprint = source_ranges::source_range_fingerprint(normalized);
  // Blank titles and reasons fall back to defaults, the title with the clip number appended, as in
  // "高质量混剪方案2". `fallback` is true for every ranker name except "pro_global_ranker", so a new
  // ranker counts as a fallback until this test is extended.
  return Json{
      {"id", clip_number},
      {"start", 0.0},
      {"end", total},
      {"duration", total},
      {"core_duration", total},
      {"score", std::clamp<std::int64_t>(plan.score, 0, 100)},
      {"title", title.empty() ? std::string(kDefaultTitle) + std::to_string(clip_number) : title},
      {"summary", "跨分段非连续混剪"},
      {"reason", reason.empty() ? std::string(kDefaultReason) : reason},
      {"types", std::move(types)},
      {"recommended_use", "high_quality_non_contiguous"},
      {"risk_flags", Json::array()},
      {"source_ranges", std::move(normalized)},
      {"source_ranges_fingerprint", fingerprint},
      {"opening_variant", clip_number},
      {"selection_provenance",
       {{"ranker", plan.ranker}, {"fallback", plan.ranker != "pro_global_ranker"}}}};
}

}  // namespace vosketra::quality_mode
