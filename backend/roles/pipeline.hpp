// The whole-session pipeline: nine stages run one after another over every segment of a
// recorded session, its progress kept in the session's pipeline.json (schema 1). A failed run
// is simply started again; each stage reuses what it already finished unless forced.
// One run per session at a time; it runs on the calling thread and blocks until done.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::pipeline {

VOSKETRA_DECLARE_ERROR(PipelineError, ::vosketra::Error);

inline constexpr std::string_view kLoggerName = "vosket.pipeline";
inline constexpr int kSchemaVersion = 1;

// The result keys the pipeline reads from a stage, in the order of its compact result.
inline constexpr std::string_view kResultKeys[] = {
    "status",
    "total_segments",
    "completed_segments",
    "failed_segments",
    "total_clips",
    "completed_clips",
    "failed_clips",
    "total_segment_directories",
    "completed_segment_directories",
    "failed_segment_directories",
    "total_videos",
    "published_videos",
    "skipped_videos",
    "passed_videos",
    "failed_videos",
};

// Where a stage of the run stands in pipeline.json.
enum class StageStatus { pending, running, completed, failed };

// "pending", "running", "completed" or "failed".
std::string_view stage_status_text(StageStatus status);

// One stage: its name in pipeline.json and the session operation it calls with the session
// folder, the configuration, the logger and the run's force flag.
struct Stage {
  std::string name;
  std::function<Json(const std::filesystem::path& session, const Json& config,
                     const logging::Logger& logger, bool force)>
      run;
};

// post_process, transcription, correction, analysis, cutting, rendering, quality_control,
// opening_review, publishing: each calling its module's session operation. With
// correction.enabled false the correction stage leaves the transcripts as recognised and
// answers {"status": "skipped"}.
std::vector<Stage> session_stages();

// The result keys of `result` that are present, in kResultKeys order ({} for a non-object).
Json compact_result(const Json& result);

// Judges a stage's result. Throws PipelineError when the run must stop: a failed_segments,
// failed_clips or failed_segment_directories above 0 while nothing of the same kind completed
// (for analysis: no completed segment found clips), a status failed, or a status
// completed_with_errors with no failure that the others outlive. When some items failed and
// the others go on, returns the failure to record: "{stage}存在{n}个失败任务：" and each failed
// item with its error from the result's `results`. Returns nullopt when nothing failed.
std::optional<std::string> check_stage_result(std::string_view stage_name, const Json& result);

// How a pipeline run treats a session already done.
struct PipelineOptions {
  // Run every stage again (each stage redoing its own finished work), even when
  // pipeline.json says completed.
  bool force = false;
};

// Runs the session's stages and returns the final pipeline.json state. Unless forced, a
// session whose pipeline.json says completed (either schema) is returned unchanged. Throws
// PipelineError for a missing session or segments folder and for a failing stage result, or
// the stage's own error; the failure is recorded in pipeline.json before it is thrown. Items
// that failed while others went on are recorded as the stage's error, and the run then ends
// `completed_with_errors` with those errors as its own, so a later run tries them again.
Json run_pipeline(const std::filesystem::path& session_dir, const Json& config,
                  const logging::Logger& logger, const PipelineOptions& options = {});

// run_pipeline over the given stages, with stage times read from `clock`.
Json run_stages(const std::filesystem::path& session_dir, const Json& config,
                const logging::Logger& logger, const PipelineOptions& options,
                const std::vector<Stage>& stages,
                const platform::Clock& clock = platform::real_clock());

}  // namespace vosketra::pipeline
