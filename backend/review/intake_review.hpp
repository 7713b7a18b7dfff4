// The recording intake gate: three preview samples of a new recording, the user's decision
// (accept with product and mode, or reject) in intake_review.json, and the guarded deletion
// of rejected recordings. Thread-safe; preview generation of one session is also serialised
// across processes by a file lock in the session folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/task_store.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::intake_review {

VOSKETRA_DECLARE_ERROR(IntakeReviewError, ::vosketra::Error);
// The previews were not made because the caller asked them to stop: the stored state is as it
// was before, so whoever asks next makes them.
VOSKETRA_DECLARE_ERROR(IntakePreviewsStopped, IntakeReviewError);

inline constexpr std::string_view kStateFileName = "intake_review.json";
inline constexpr std::string_view kPreviewFolderName = "intake_review";
inline constexpr std::string_view kGenerationLockName = ".intake_review.lock";
inline constexpr std::string_view kReceiptFolderName = ".intake-delete-receipts";
// FFmpeg writes each preview into a private folder of the system temporary folder whose name
// starts so, followed by the maker's pid and start time.
inline constexpr std::string_view kSampleFolderPrefix = "vosketra-sample-";

// Where a session's review stands in intake_review.json. `waiting_completed_segment` is only
// ever answered (a session still recording without a completed segment), never stored.
enum class IntakeStatus {
  generating,
  pending,
  error,
  accepted,
  rejected,
  waiting_completed_segment
};

// The status as intake_review.json spells it.
std::string_view intake_status_text(IntakeStatus status);

// The status spelled exactly `text`, or nullopt for any other text.
std::optional<IntakeStatus> parse_intake_status(std::string_view text);

// Where a deletion with an operation id stands in its receipt.
enum class DeletionStatus { deleting, deleted };

// "deleting" or "deleted", as the receipt spells it.
std::string_view deletion_status_text(DeletionStatus status);

// The status spelled exactly `text`, or nullopt for any other text.
std::optional<DeletionStatus> parse_deletion_status(std::string_view text);

// The gate is on unless automation.require_recording_confirmation is false.
bool intake_review_enabled(const Json& config);

// The sample length: automation.recording_preview_seconds (default 60) clamped to 5..60.
double preview_seconds(const Json& config);

// One probed file and its duration, in session order.
struct ProbedSegment {
  std::filesystem::path path;
  double duration_seconds = 0.0;
};

struct SampleWindow {
  std::filesystem::path segment;
  double start_seconds = 0.0;
  double duration_seconds = 0.0;
};

// The window of sample `id` (head, middle, tail) over `segments` for samples of `length`.
// Throws IntakeReviewError "录播视频没有可预览的有效时长" when nothing is left to preview.
SampleWindow sample_window(std::string_view id, const std::vector<ProbedSegment>& segments,
                           double length);

// How ensure_intake_review treats a stored state and which segment it samples.
struct IntakeReviewOptions {
  // Make the previews again even when a state is stored.
  bool force = false;
  // The recording's completed segment to sample; else the stored one when forced.
  std::optional<std::filesystem::path> completed_segment;
  // Asked while the previews are made; once it says yes, the FFmpeg run is ended, its work
  // folder removed and the stored state put back (IntakePreviewsStopped).
  std::function<bool()> stop_requested;
};

// The stored review state when ensure_intake_review would answer it as it stands (status
// error, pending, accepted or rejected); nullopt when the previews are still to be made (or
// are being made). Only reads the state file: quick, and never waits for a generation.
std::optional<Json> settled_intake_review(const std::filesystem::path& session_dir);

// The session's review state, making the three previews when none are stored yet (or when
// forced). Preview failures come back as status `error`; an unusable session or completed
// segment raises IntakeReviewError, a stop asked for by the caller IntakePreviewsStopped.
// Segments that ffprobe rejects (a recording stopped before its first frame) are never
// sampled. Blocks while FFmpeg runs.
Json ensure_intake_review(const std::filesystem::path& session_dir, const Json& config,
                          const logging::Logger& logger, const IntakeReviewOptions& options = {});

// States waiting for the user (error, pending, generating), newest first, at most
// max(1, limit), with session, session_name and anchor_name added.
std::vector<Json> list_pending_intake_reviews(const std::filesystem::path& recordings_dir,
                                              int limit = 20);

// The entry list_pending_intake_reviews gives for the state of one session folder below
// `recordings_dir`; nullopt when it holds no state waiting for the user.
std::optional<Json> pending_intake_review(const std::filesystem::path& recordings_dir,
                                          const std::filesystem::path& session);

// The resolved session folder inside the recordings folder (never the folder itself).
// Throws IntakeReviewError "录播会话目录无效".
std::filesystem::path resolve_review_session(const std::filesystem::path& recordings_dir,
                                             const Json& session_value);

// Takes the decision (accepted or rejected) and returns the stored state. A repeat is a
// no-op, a reversal is refused. Acceptance confirms the session's product by manual override
// (`product_key` from the catalogue, or a custom product named `product_name` when the key is
// empty). `config` null means no configuration was given.
Json decide_intake_review(const std::filesystem::path& recordings_dir, const Json& session_value,
                          std::string_view decision, const Json& config,
                          const std::string& product_key, const std::string& product_name,
                          std::string_view processing_mode);

// The session folder when its previews may be made again: not yet decided (status error,
// generating or pending).
std::filesystem::path reset_intake_review(const std::filesystem::path& recordings_dir,
                                          const Json& session_value);

// Records a forced regeneration that could not even start (its IntakeReviewError had no caller
// left to hear it, as when it runs in the background) as status `error` with `detail`, so the
// user sees why and may try again. Leaves any other status alone.
void record_regeneration_failure(const std::filesystem::path& session, const std::string& detail);

// Removes the sample work folders that monitors or API processes which have ended left in
// the system temporary folder (a process killed while FFmpeg made a preview); those of running
// processes, links and anything named alike without the maker's proof stay. Never throws.
std::size_t remove_abandoned_sample_folders();

// Deletes a rejected, inactive session folder; with an operation id (canonical UUID) the
// operation leaves receipts so a repeat answers the same. Returns the session path.
std::filesystem::path delete_rejected_session(
    const std::filesystem::path& recordings_dir, const Json& session_value,
    task_store::TaskStore& store, const std::optional<std::string>& operation_id = std::nullopt);

}  // namespace vosketra::intake_review
