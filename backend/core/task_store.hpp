// The durable task per recorded segment file in the workspace's SQLite database `tasks.db`,
// with its start-up integrity check, quarantine, periodic backup and health report.
// Thread-safe and multi-process: every operation opens its own connection and closes it.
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

#include "core/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::task_store {

VOSKETRA_DECLARE_ERROR(TaskStoreError, ::vosketra::Error);

inline constexpr std::string_view kTaskDatabaseName = "tasks.db";

// Task statuses as stored.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusNoClips = "no_clips";

// Stages the store writes itself; the processing queue writes the others.
inline constexpr std::string_view kStageWaiting = "waiting";
inline constexpr std::string_view kStageRecoveryWaiting = "recovery_waiting";
inline constexpr std::string_view kStageRetryRequested = "retry_requested";
inline constexpr std::string_view kStageReanalyzeRequested = "reanalyze_requested";

// How long an integrity check waits for a database another process holds before it gives
// up without judging the file.
inline constexpr std::chrono::milliseconds kQuickCheckBusyWait{5000};

class TaskStore {
 public:
  // Resolves the path, creates its folder, checks the database once per process (a file
  // that fails the integrity check is moved aside and restored from a healthy backup),
  // creates the schema and refreshes the backup when it is older than 6 hours. Every
  // integrity check of this store waits up to `quick_check_wait` for a database another
  // process holds. Throws TaskStoreError when the schema cannot be created, and the file
  // system's error when a damaged file cannot be moved aside.
  explicit TaskStore(const std::filesystem::path& database_path,
                     std::chrono::milliseconds quick_check_wait = kQuickCheckBusyWait);
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Queues the source; false (and no change) when it is already completed or no_clips and
  // `force_requeue` is false. Attempts and created_at of an existing row stay.
  bool enqueue(const std::filesystem::path& source, const std::filesystem::path& session,
               bool force_requeue = false);

  // Inserts or updates the row of `source`. `details` replaces the stored details only when
  // it is a non-empty object or value; an absent `error` stores null.
  void update(const std::filesystem::path& source, const std::filesystem::path& session,
              std::string_view status, std::string_view stage,
              const std::optional<std::string>& error = std::nullopt, const Json& details = Json(),
              bool increment_attempt = false);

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

  // Counts per status (the five known ones always present) and `total`.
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
