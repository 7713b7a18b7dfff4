// The review workbench's reading side: the listing of every final clip of the workspace with
// its recommendation (paged by review_list), the details of one clip for the editor,
// acceptance readiness, and the operations the review actions share (path checks, record
// reading, published-copy lookup, editor text). Writes no file; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/path_guard.hpp"
#include "config/session_tree.hpp"
#include "review/review_list.hpp"
#include "review/review_state.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::review {

inline constexpr std::string_view kFinalRecordLabel = "最终成片元数据";
inline constexpr std::string_view kClipRecordLabel = "切片元数据";
inline constexpr std::string_view kPublishManifestLabel = "发布清单";
inline constexpr std::string_view kOutsideProjectMessage = "审核文件不在项目目录中";
inline constexpr std::string_view kDefaultCategory = "未分类";
inline constexpr std::size_t kDefaultListingLimit = 100;

// Whether validated_path also asks that the file exist.
enum class Existence { required, optional };

// The path a record or request names, resolved (links and ".." included), when it lies
// inside the resolved `root`; containment is checked before existence, so the answer says
// nothing about files elsewhere. Throws ReviewError "审核文件不在项目目录中" (also for a value
// that is not non-blank text) or, when existence is required, "审核文件不存在：<path>".
std::filesystem::path validated_path(const Json& value, const std::filesystem::path& root,
                                     Existence existence = Existence::required);

// The JSON object in a record file. Throws ReviewError "<label>读取失败：<path> | <reason>"
// or "<label>必须是JSON对象：<path>".
Json read_review_record(const std::filesystem::path& path, std::string_view label);

// The published copy of `internal_video` recorded in the session's publish.json: the
// resolved `video` of the first `published` result whose resolved `source` is the resolved
// video. Nothing without publish.json. Throws ReviewError ("发布清单…") when it is unreadable.
std::optional<std::filesystem::path> published_video_for_source(
    const std::filesystem::path& session, const std::filesystem::path& internal_video);

// One cue of an SRT as the editor sees it: its timing line and its non-blank text lines.
struct SrtCue {
  std::string timing;
  std::vector<std::string> text_lines;
};

// The cues of an SRT: line ends normalised, blocks split at blank lines, and of each block
// its non-blank trimmed lines when there are at least 3 and the second holds "-->".
std::vector<SrtCue> parse_srt_cues(std::string_view srt);

// The whole text of an SRT file (invalid UTF-8 replaced). Throws ReviewError `prefix` +
// reason when it cannot be read.
std::string read_subtitle_file(const std::filesystem::path& path, std::string_view prefix);

// The editor text of an SRT: one line per cue, the cue's text lines joined with one space;
// blocks that are not cues are dropped.
std::string editable_subtitle_text(std::string_view srt);

// Acceptance readiness {ready, reason, product_manual_confirmed}. Outside cloud mode always
// ready; in cloud mode only when the session product was confirmed by hand. Throws the
// ReviewError of the path check.
Json review_acceptance_status(const std::filesystem::path& final_record, const Json& config);

// review_acceptance_status, raising ReviewError with the reason when not ready.
Json ensure_review_acceptance_ready(const std::filesystem::path& final_record, const Json& config);

// The score rule of the recommendation: a value that is no boolean and converts to a whole
// number (a fraction cut off; text must be a whole number) within 0..100, else nullopt.
std::optional<int> guidance_score(const Json& value);

// The recommendation (schema 2) of a final clip from the stored scores of the analysis, the
// independent review, the quality report and the opening review. Calls no model; an
// unreadable quality report counts as absent. Never throws for the clip's own values.
Json candidate_guidance(const std::filesystem::path& final_record, const Json& clip_record,
                        const Json& config);
// The same with the final clip's quality report already read (an empty object for none).
Json candidate_guidance_from(const Json& quality_report, const Json& clip_record,
                             const Json& config);
// The quality report beside a final record; a missing or unreadable one reads as an empty
// object.
Json read_quality_report(const std::filesystem::path& final_record);

// The ReviewItem entries of one session folder's final records (clips/segment_*/final/
// clip_*_final.json), in path order, with the checks recent_review_items makes. Reads only
// that session's files, so a listing can keep the sessions nobody changed.
std::vector<ListedReviewItem> session_review_items(const std::filesystem::path& session,
                                                   const Json& config,
                                                   const logging::Logger& logger = nullptr);
// The same from the session's final records as session_tree::final_records lists them (with
// their modification times), for a caller that lists them anyway.
std::vector<ListedReviewItem> session_review_items(
    const std::vector<session_tree::StampedFile>& finals, const Json& config,
    const logging::Logger& logger = nullptr);

// What listing the final records of many sessions in one go shares: the recordings and
// outputs roots resolved once, and every folder resolved so far (a season's sessions share
// the folders above them). One object belongs to one thread and one pass over the tree.
class ListingPass {
 public:
  explicit ListingPass(const Json& config);
  ListingPass(const ListingPass&) = delete;
  ListingPass& operator=(const ListingPass&) = delete;

  const Json& config() const { return config_; }
  bool cloud_mode() const { return cloud_mode_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outputs() const { return outputs_; }
  path_guard::ResolvedPaths& paths() { return paths_; }
  // Lets go of what was resolved in and below `session` once its items are listed, so that
  // a pass over a season holds the folders its sessions share, not every clip's.
  void session_done(const std::filesystem::path& session);

  // Takes what the listing of `folder` told: its entries that are no links need no look of
  // their own, and a name it did not show is missing.
  void note_listing(const std::filesystem::path& folder, const platform::FolderListing& listing);
  // Whether `file` (as listed) lies in a folder this pass listed that did not show it.
  bool listed_missing(const std::filesystem::path& file) const;
  // listed_missing for the file beside `file` named by its stem and `suffix`, as a final
  // record's review state and quality report are named.
  bool listed_missing_beside(const std::filesystem::path& file, std::string_view suffix) const;

  // Keeps `state` when it is `processing`: the listing reads every record's review state, so
  // the rerenders an ended process left unfinished are found on the way.
  void note_review_state(const std::filesystem::path& final_record, const Json& state);
  // The final records (as listed) found in rerender since the last call, with their states.
  std::vector<std::pair<std::filesystem::path, Json>> take_rerendering();

 private:
  const Json& config_;
  bool cloud_mode_;
  std::filesystem::path root_;
  std::filesystem::path outputs_;
  path_guard::ResolvedPaths paths_;
  // Folder (as listed) -> the names its listing showed.
  std::unordered_map<std::string, std::unordered_set<std::string>> listed_;
  std::vector<std::pair<std::filesystem::path, Json>> rerendering_;
};

// session_review_items(finals, config) inside a pass: the same items.
std::vector<ListedReviewItem> session_review_items(
    const std::vector<session_tree::StampedFile>& finals, ListingPass& pass,
    const logging::Logger& logger = nullptr);

// The items of several sessions in the listing's order: newest final record first, records of
// the same moment in path order; at most `limit` (0: all).
Json merge_review_items(const std::vector<const std::vector<ListedReviewItem>*>& sessions,
                        std::size_t limit);

// The ReviewItem entries of the workspace, newest final record first, at most `limit` (0:
// all). A record whose clip record or videos are missing or outside the recordings root is
// left out; an unreadable publish.json is logged and counts as no published copy. Besides the
// stored fields each item names the clip as the seller knows it: `clip_label` ("12月14日
// 20:15 场 · 第3段 · 片段1"), `live_started_at`, `segment_number` and `clip_number` (null
// when unknown). Each session's product, manifest and record are read once per listing.
Json recent_review_items(const Json& config, std::size_t limit = kDefaultListingLimit,
                         const logging::Logger& logger = nullptr);

// The details of one final clip for the editor, the SRT as editor text. Throws the
// ReviewError of the failed check ("字幕读取失败：…" for an unreadable SRT).
Json review_item_details(const std::filesystem::path& final_record, const Json& config);

}  // namespace vosketra::review
