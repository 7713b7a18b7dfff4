// The durable task per recorded segment file in the workspace's SQLite database `tasks.db`,
// with its start-up integrity check, quarantine, periodic backup and health report.
// Thread-safe and multi-process: every operation opens its own connection and closes it, while
// one idle connection per database keeps its journal open for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::task_store {

VOSKETRA_DECLARE_ERROR(TaskStoreError, ::vosketra::Error);

inline constexpr std::string_view kTaskDatabaseName = "tasks.db";

// Where a task stands, as the `status` column spells it.
enum class TaskStatus { queued, processing, failed, completed, no_clips };

// The step a task is at, as the `stage` column and segment_pipeline.json spell it: the store
// writes the waiting ones, the processing queue the failure and the stage chains the rest.
// A task that ends carries `failed`, `completed`, `no_clips` or `filtered_product`.
enum class TaskStage {
  waiting,
  recovery_waiting,
  retry_requested,
  reanalyze_requested,
  post_process,
  transcription,
  correction,
  analysis,
  filtered_product,
  render_waiting,
  cutting,
  rendering,
  quality_control,
  opening_review,
  publishing,
  failed,
  completed,
  no_clips,
};

// The status as rows and status files spell it.
std::string_view task_status_text(TaskStatus status);

// The status spelled exactly `text`, or nullopt: rows of another version may hold anything.
std::optional<TaskStatus> parse_task_status(std::string_view text);

// The stage as rows and status files spell it.
std::string_view task_stage_text(TaskStage stage);

// The stage spelled exactly `text`, or nullopt: rows of another version may hold anything.
std::optional<TaskStage> parse_task_stage(std::string_view text);

// The detail of a failed task (its row's details and segment_pipeline.json) that names the
// stage it stopped at; the row's own stage says `failed`.
inline constexpr std::string_view kFailedStageKey = "failed_stage";

// The automatic retry limit when the configuration names none.
inline constexpr std::int64_t kDefaultMaximumAttempts = 3;

// What `enqueue` does with a task that has finished (completed or no_clips).
enum class FinishedTask { keep, requeue };

// Whether `update` counts the write as the start of a new attempt.
enum class AttemptCount { unchanged, increment };

// How long an integrity check waits for a database another process holds before it gives
// up without judging the file.
inline constexpr std::chrono::milliseconds kQuickCheckBusyWait{5000};

// Where the database at `path` lives: absolute, its folders resolved, its own name never
// followed. A link put in the database's place is the store's file (judged, and moved aside
// when it is no database), never the file it names, which may be anyone's anywhere.
std::filesystem::path database_location(const std::filesystem::path& path);

class TaskStore {
 public:
  // Places the database (database_location), creates its folder, checks the database once per
  // process (a file that fails the integrity check is moved aside and restored from a healthy
  // backup), creates the schema and refreshes the backup when it is older than 6 hours. Every
  // integrity check of this store waits up to `quick_check_wait` for a database another
  // process holds. Throws TaskStoreError when the schema cannot be created, and the file
  // system's error when a damaged file cannot be moved aside.
  explicit TaskStore(const std::filesystem::path& database_path,
                     std::chrono::milliseconds quick_check_wait = kQuickCheckBusyWait);
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Queues the source unless its row, as it stands when this one statement runs, says another
  // run must not begin: the task is being processed, it failed with `maximum_attempts` or more
  // attempts (only a retry request, which queues the row itself, brings it back), or it is
  // completed or no_clips and `finished` keeps it. False, with nothing changed, then.
  // Attempts and created_at of an existing row stay.
  bool enqueue(const std::filesystem::path& source, const std::filesystem::path& session,
               FinishedTask finished = FinishedTask::keep,
               std::int64_t maximum_attempts = kDefaultMaximumAttempts);

  // Inserts or updates the row of `source`. `details` replaces the stored details only when
  // it is a non-empty object or value; an absent `error` stores null.
  void update(const std::filesystem::path& source, const std::filesystem::path& session,
              TaskStatus status, TaskStage stage,
              const std::optional<std::string>& error = std::nullopt, const Json& details = Json(),
              AttemptCount attempt = AttemptCount::unchanged);

  // Turns every `processing` row into `queued`/`recovery_waiting`; returns how many.
  int reset_interrupted();

  // Queued rows and failed rows below the attempt limit, oldest update first.
  std::vector<Json> recoverable(std::int64_t limit, std::int64_t maximum_attempts = 3);

  // Sources of failed rows at or above the attempt limit.
  std::set<std::string> exhausted_sources(std::int64_t maximum_attempts = 3);

  // Queues a failed or no_clips row again; any other row (or none) is refused with
  // TaskStoreError "只有失败或无合格片段任务可以重试".
  void request_retry(const std::filesystem::path& source);

  // Queued rows whose retry was requested, oldest first; limit clamped to 1..100.
  std::vector<Json> retry_requested(std::int64_t limit = 20);

  // All rows of the session by source, with `details` in place of `details_json`.
  std::vector<Json> for_session(const std::filesystem::path& session);

  // Counts per stored status (the five known ones always present, any other text under its
  // own name) and `total`.
  Json summary();

  // Newest rows first, with `details`; limit clamped to 1..1000.
  std::vector<Json> recent(std::int64_t limit = 100);

  // {healthy, detail, path, backup_path, backup_available, recovery_message}; runs a full
  // quick check. Never throws for the database's sake.
  Json health();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& backup_path() const { return backup_path_; }
  // Set when this instance moved a damaged database aside.
  const std::optional<std::string>& recovery_message() const { return recovery_message_; }

 private:
  void startup_check();
  // Moves a damaged database and its sidecars aside, restores a healthy backup when there is
  // one and sets the recovery message. Throws the file system's error.
  void quarantine_damaged(const std::string& detail);
  void ensure_schema();
  void backup_if_due();

  std::filesystem::path path_;
  std::filesystem::path backup_path_;
  std::chrono::milliseconds quick_check_wait_;
  std::optional<std::string> recovery_message_;
  std::mutex schema_mutex_;
};

}  // namespace vosketra::task_store
