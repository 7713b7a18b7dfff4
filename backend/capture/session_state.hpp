// A live session's `pipeline.json` (schema 2, mode incremental_queue), rebuilt from the task
// rows of its segments. Safe from any thread and process: rebuilds of one session take turns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "config/task_store.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::session_state {

VOSKETRA_DECLARE_ERROR(SessionStateError, ::vosketra::Error);

inline constexpr std::string_view kPipelineFileName = "pipeline.json";
// Beside pipeline.json; held while one rebuild reads the rows and writes the file.
inline constexpr std::string_view kPipelineLockName = "pipeline.json.lock";

// The status of a session's pipeline.json: the whole-session run writes processing, completed
// or failed (schema 1), the rebuild from the task rows processing, recording, completed or
// completed_with_errors (schema 2).
enum class PipelineStatus { processing, recording, completed, completed_with_errors, failed };

// The status as pipeline.json spells it ("completed_with_errors" for completed_with_errors).
std::string_view pipeline_status_text(PipelineStatus status);

// The status spelled exactly `text`, or nullopt for any other text.
std::optional<PipelineStatus> parse_pipeline_status(std::string_view text);

// Builds the record from `rows` (the session's task rows with `details`) and writes it
// atomically into the session folder; returns it. Without rows nothing is written and
// nullopt is returned. Write errors reach the caller.
std::optional<Json> reconcile_session_pipeline(const std::filesystem::path& session_dir,
                                               const std::vector<Json>& rows);

// Reads the session's rows from `store` and reconciles them while holding the session's
// rebuild lock, so the file written last always reflects the rows read last. Blocks while
// another rebuild of the session runs; throws SessionStateError when that takes too long,
// TaskStoreError when the rows cannot be read.
std::optional<Json> rebuild_session_pipeline(const std::filesystem::path& session_dir,
                                             task_store::TaskStore& store);

// Whether final_videos counts files of size 0.
enum class EmptyFiles { included, left_out };

// The absolute paths of the session's clips/segment_*/final/clip_*_final.mp4 files, sorted,
// files of size 0 as `empty` says. Unreadable folders count as empty.
std::vector<std::string> final_videos(const std::filesystem::path& session_dir,
                                      EmptyFiles empty = EmptyFiles::included);

}  // namespace vosketra::session_state
