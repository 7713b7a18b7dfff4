// The review workbench's actions on final clips: rerender with edited subtitles and moved
// ends, reject, accept (and publish), delete, batches of them, and the subtitle rebuilding
// they use. Each action records its outcome in the clip's review state. The local API runs
// one action at a time; the functions themselves hold no lock but the render slot and the
// vocabulary lock of the modules they call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "review/review_state.hpp"

namespace vosketra::review {

inline constexpr std::string_view kLineCountChangedMessage =
    "字幕行数发生变化；当前只允许修字，不要新增或删除整行";
inline constexpr std::string_view kPublishFailedMessage =
    "成片没有写入成品目录，请检查发布条件后重试";
inline constexpr std::size_t kMaximumBatchSize = 100;

// Renders one clip again after the user moved its ends (`start_delta`, `end_delta`, seconds),
// edited its subtitle words (`subtitle_text` in editor form, one line per cue) or, for a
// multi-source clip, its `source_ranges`. Every check runs before anything is written and
// raises ReviewError; after that the state is `processing`, and any failure writes `failed`
// and is raised again (render, probe and publishing errors as they are). On success the
// state is `completed`, or `pending` in cloud mode, where publishing waits for acceptance.
// Learned corrections are recorded only after the render, check and publishing succeeded.
// Blocks for the render slot, FFmpeg and the vocabulary lock.
Json rerender_review_item(const std::filesystem::path& final_record, const Json& config,
                          const logging::Logger& logger, double start_delta = 0.0,
                          double end_delta = 0.0,
                          const std::optional<std::string>& subtitle_text = std::nullopt,
                          const std::optional<Json>& source_ranges = std::nullopt);

// Takes the clip's published copy out of the outputs tree (only a file inside the outputs
// root) and writes the `rejected` state; the internal video and every record stay.
Json reject_review_item(const std::filesystem::path& final_record, const Json& config);

// Accepts a clip: readiness first, in cloud mode a new render and its check, then the
// `accepted` state and a forced publishing run of the session. A run that leaves no
// published copy writes `publish_failed` and raises ReviewError. Failures before the state
// is written leave the earlier state. `logger` null means the logger "vosket.review".
Json accept_review_item(const std::filesystem::path& final_record, const Json& config,
                        const logging::Logger& logger = nullptr);

// Deletes the published copy, the internal final video, the quality report, the review state
// and the final record; the source material stays. Every path is checked inside the
// recordings or outputs root ("待删除文件不在项目目录中"). Returns {status "deleted",
// final_metadata, deleted_files, source_material_retained true}.
Json delete_review_item(const std::filesystem::path& final_record, const Json& config);

// What a batch does to each clip it names.
enum class BatchAction { accept, reject, remove };

// "accept", "reject" or "delete", as requests and results spell them.
std::string_view batch_action_text(BatchAction action);

// The action a request names: its text trimmed and lowered, else nullopt.
std::optional<BatchAction> parse_batch_action(std::string_view spelled);

// Runs one clip's action of a batch; the caller's way of confining it (by default it just
// runs). What it throws is that clip's failure.
using BatchItemRunner = std::function<Json(const std::function<Json()>& action)>;

// Runs `action` (accept, reject or delete) on up to 100 distinct paths in order, each through
// `run_item`; one failure is recorded and the batch goes on. Returns {action, requested,
// completed, failed, results, errors}. Throws ReviewError for a selection that is not a list,
// empty or too long, and for an unknown action.
Json batch_review_items(const Json& selection, std::optional<BatchAction> action,
                        const Json& config, const BatchItemRunner& run_item = nullptr);

// The same with the action as the request spells it.
Json batch_review_items(const Json& selection, std::string_view action, const Json& config);

// The SRT with each cue's text replaced by the matching non-blank line of the editor text,
// timings kept and cues numbered from 1. Throws ReviewError when the line count differs.
std::string rebuild_srt_from_editor(std::string_view srt, std::string_view editor_text);

// The SRT of a single-source clip rebuilt from its segment's transcript (without the tail
// padding). Throws ReviewError "原始字幕已被清理，无法自动重建字幕" when the transcript is gone.
std::string regenerate_subtitle(const std::filesystem::path& session,
                                const std::string& segment_name, const Json& clip_record,
                                const Json& config);

// The SRT of a multi-source clip rebuilt from the transcripts of its source ranges.
std::string regenerate_multi_source_subtitle(const Json& source_ranges, const Json& config);

}  // namespace vosketra::review
