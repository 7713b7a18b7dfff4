// The model-free half of the quality-mode planner: the index of a session's usable segment
// transcripts, the keyword recall of short windows for eight story roles, the two rule plans
// and the assembly of one plan (candidate ids) into a multi-source clip. Model output enters
// only as ids looked up among the local candidates, so spoken words never set times or paths.
// Stateless (reads files only); safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::quality_mode {

// The planner's failures that end a segment's analysis; the Chinese message is shown as is.
VOSKETRA_DECLARE_ERROR(QualityModeError, ::vosketra::Error);

// The story roles, in the order recall, selection and prompts list them.
inline constexpr std::array<std::string_view, 8> ROLE_ORDER = {
    "hook", "problem", "benefit", "proof", "demo", "objection", "offer", "CTA"};

struct RoleKeywords {
  std::string_view role;
  std::vector<std::string_view> keywords;
};

// The keywords of each role, in ROLE_ORDER.
const std::vector<RoleKeywords>& ROLE_KEYWORDS();

// Claims a clip should not make; tested case-insensitively on code points.
inline constexpr std::array<std::string_view, 8> COMPLIANCE_PATTERNS = {
    "百分之百", "100%", "绝对", "保证.{0,5}(治|瘦|白|有效|最低)",
    "全网最低", "治愈", "根治", "药到病除"};

inline constexpr std::string_view RECALL_STRATEGY = "local_rule_recall_v1";

// One usable segment transcript of the session with its video.
struct IndexEntry {
  std::string segment_id;                 // the segment folder's name
  std::filesystem::path source_path;      // the segment's video
  std::filesystem::path transcript_path;  // resolved
  Json segments = Json::array();          // the line objects whose trimmed text is not empty
  std::string cloud_ai_task_id;           // "" when missing
  std::string transcript_bytes;           // the file as read, for the index signature
};

// The segment's video in <session>/segments: <id>.mp4, .mkv, .ts, .mov, .flv in that order,
// else the first file by name of the form <id>.<anything> not ending in .part or .tmp.
// nullopt when there is none. Never throws.
std::optional<std::filesystem::path> find_source_video(const std::filesystem::path& session_dir,
                                                       std::string_view segment_id);

// Every processed/segment_*/transcript.json of the session, sorted by path, that parses to an
// object with a `segments` list, has a source video and keeps at least one non-blank line.
// Unusable transcripts are left out; never throws for them.
std::vector<IndexEntry> build_transcript_index(const std::filesystem::path& session_dir);

// SHA-256 (lower-case hex) over each entry's transcript path, transcript bytes, video path,
// video size and video modification time in nanoseconds. A video that cannot be examined
// counts with size and time 0.
std::string index_signature(const std::vector<IndexEntry>& index);

// True when any compliance pattern matches the text.
bool matches_compliance_pattern(std::string_view text);

// The role's keywords found in the text, in keyword order.
std::vector<std::string> keyword_hits(std::string_view text, std::string_view role);

// The recall score 0..100 of a text for a role over `duration_seconds`: keyword hits,
// speaking density, a hook's question or exclamation mark, the compliance penalty.
int role_score(std::string_view text, std::string_view role, double duration_seconds);

struct Recall {
  Json candidates = Json::array();  // selected, by role order then score
  Json record;                      // {strategy, indexed_segments, raw_windows, top_candidates}
};

// Windows of about 14 s starting at every second line, scored for every role, then the best
// (at most 8 per role, starts of one segment at least 5 s apart) selected.
Recall coarse_recall(const std::vector<IndexEntry>& index);
Recall coarse_recall(const std::filesystem::path& session_dir);

// The rule plan of `variant` (0 or 1): candidate ids in story order, filled towards 60 s.
std::vector<std::string> _fallback_plan(const Json& candidates, int variant);

// The mean score of the first 8 candidates, rounded half to even; 0 without candidates.
int rule_plan_score(const Json& candidates);

// A plan as the planner assembles it.
struct PlanRow {
  std::vector<std::string> candidate_ids;
  std::string title;
  std::string reason;
  std::int64_t score = 0;
  std::string ranker;  // pro_global_ranker, fallback_global_ranker or local_fallback
};

// The multi-source clip of a plan numbered `clip_number`, or nullopt when the plan gives no
// valid clip (fewer than 2 ranges, or shorter than `final_minimum`). Unknown ids are ignored.
// Throws source_ranges::SourceRangeError when the ranges cannot be normalised.
std::optional<Json> _make_clip(const PlanRow& plan,
                               const std::map<std::string, Json>& candidates_by_id, int clip_number,
                               const std::string& session_name, const Json& product,
                               double final_minimum, double final_maximum);

}  // namespace vosketra::quality_mode
