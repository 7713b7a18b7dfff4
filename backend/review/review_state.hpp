// The review state of a final clip: <stem>.review.json beside its final record, holding the
// last review decision or rerender outcome, and the session folder a final record belongs to.
// Stateless; every write replaces the whole file atomically, so it is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::review {

// Every review failure, with the Chinese message shown to the user; the local API answers it
// with HTTP 400 (its own "another review action runs" refusal is this type too).
VOSKETRA_DECLARE_ERROR(ReviewError, ::vosketra::Error);

// The states of a review state file. `invalid` is only ever read (a broken file), never
// written.
enum class ReviewStatus {
  pending,
  processing,
  completed,
  failed,
  rejected,
  accepted,
  publish_failed,
  invalid,
};

inline constexpr int kReviewStateSchemaVersion = 1;
inline constexpr std::string_view kReviewStateSuffix = ".review.json";
inline constexpr std::string_view kCorruptReviewStateMessage = "审核状态文件损坏";
inline constexpr std::string_view kNoSessionMessage = "无法从成片元数据定位直播会话";
// The `error` of a rerender found still `processing` when the API starts.
inline constexpr std::string_view kInterruptedRerenderMessage =
    "重新生成在完成前被中断，请重新提交";

// "pending", "processing", ... as the file stores them.
std::string_view review_status_text(ReviewStatus status);

// The state named by `text` (trimmed, lower case), else nullopt. Never gives `invalid`.
std::optional<ReviewStatus> parse_review_status(std::string_view text);

// <stem>.review.json beside a final record (clip_001_final.json -> clip_001_final.review.json).
std::filesystem::path review_state_path(const std::filesystem::path& final_record);

// The review state of a final record as stored. No file: {status "pending", updated_at null,
// error null}. A file that cannot be read or parsed: {status "invalid", updated_at null,
// error "审核状态文件损坏"}. A value that is not an object: {status "invalid"}. Otherwise the
// stored object as it is. Never throws.
Json read_review_state(const std::filesystem::path& final_record);
// What read_review_state gives for a record without a state file.
Json missing_review_state();

// The status of a state as read_review_state returns it: a missing, null or blank `status`
// is `pending`; text that names no state (and any non-text value) is `invalid`.
ReviewStatus review_status_of(const Json& state);

// Replaces the review state of `final_record` with {schema_version 1, status, then `fields`
// in their order} (any schema_version or status inside `fields` is ignored), atomically, and
// returns what was written. `status` must not be `invalid` (std::invalid_argument). File
// errors reach the caller.
Json write_review_state(const std::filesystem::path& final_record, ReviewStatus status,
                        const Json& fields = Json::object());

// The session folder of a final record <session>/clips/segment_NNNN/final/<file>: the link-
// and ".."-resolved path is checked by the names of its three parent folders ("final", a
// "segment_" folder, "clips"), so an anchor or root folder that happens to be named "clips"
// never misleads it. Throws ReviewError "无法从成片元数据定位直播会话" for any other shape.
std::filesystem::path session_for_metadata(const std::filesystem::path& final_record);
// session_for_metadata for a path already resolved (no file-system access).
std::filesystem::path session_for_resolved_metadata(const std::filesystem::path& resolved);

// The session folders */*/*/ below the recordings root, in path order; none when it is missing.
std::vector<std::filesystem::path> session_folders_of(const std::filesystem::path& recordings_root);

// Every final record */*/*/clips/segment_*/final/clip_*_final.json (regular files) under
// the recordings root whose resolved path stays inside it, sorted by path. A missing root
// gives none; unreadable folders are skipped.
std::vector<std::filesystem::path> final_records_under(
    const std::filesystem::path& recordings_root);

// Whether any review state under the recordings root is `processing`: a rerender of this
// API process is under way (stale ones are failed at API start), so the workspace is busy.
bool rerender_in_progress(const std::filesystem::path& recordings_root);

// Marks every review state under the recordings root still `processing` as `failed` (with
// `error` "重新生成在完成前被中断，请重新提交" and the completion times), keeping its other
// fields. A rerender runs inside the API process, so at API start any `processing` state is
// the remains of one that was killed. Returns the final records whose state was changed;
// a state that cannot be rewritten is logged and skipped. Never throws for a single file.
std::vector<std::filesystem::path> fail_interrupted_rerenders(
    const std::filesystem::path& recordings_root, const logging::Logger& logger);

// The same marking for states already read: each final record (as listed) with its
// `processing` state, in the order given.
std::vector<std::filesystem::path> fail_rerenders(
    std::vector<std::pair<std::filesystem::path, Json>> interrupted, const logging::Logger& logger);

}  // namespace vosketra::review
