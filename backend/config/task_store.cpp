#include "config/task_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "base/enum_text.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::task_store {
namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kWalSwitchMaximumPauseMs = 50;
constexpr int kPathResolveAttempts = 5;
constexpr auto kBackupMaximumAge = std::chrono::seconds(21600);
// One lock for the start-up check and the backup, the two jobs that replace files beside the
// database. The check may wait for a quick check, a backup copy and a restore.
constexpr std::string_view kMaintenanceLockSuffix = ".backup.lock";
constexpr auto kMaintenanceLockWait = std::chrono::seconds(60);
constexpr std::string_view kRestoreSuffix = ".restore.tmp";
constexpr std::string_view kInterruptedError = "上次运行中断，等待自动恢复";
constexpr std::string_view kRetryRefused = "只有失败或无合格片段任务可以重试";

constexpr enum_text::Table<TaskStatus, 5> kTaskStatusTexts = {{
    {TaskStatus::queued, "queued"},
    {TaskStatus::processing, "processing"},
    {TaskStatus::failed, "failed"},
    {TaskStatus::completed, "completed"},
    {TaskStatus::no_clips, "no_clips"},
}};

constexpr enum_text::Table<TaskStage, 18> kTaskStageTexts = {{
    {TaskStage::waiting, "waiting"},
    {TaskStage::recovery_waiting, "recovery_waiting"},
    {TaskStage::retry_requested, "retry_requested"},
    {TaskStage::reanalyze_requested, "reanalyze_requested"},
    {TaskStage::post_process, "post_process"},
    {TaskStage::transcription, "transcription"},
    {TaskStage::correction, "correction"},
    {TaskStage::analysis, "analysis"},
    {TaskStage::filtered_product, "filtered_product"},
    {TaskStage::render_waiting, "render_waiting"},
    {TaskStage::cutting, "cutting"},
    {TaskStage::rendering, "rendering"},
    {TaskStage::quality_control, "quality_control"},
    {TaskStage::opening_review, "opening_review"},
    {TaskStage::publishing, "publishing"},
    {TaskStage::failed, "failed"},
    {TaskStage::completed, "completed"},
    {TaskStage::no_clips, "no_clips"},
}};

constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS tasks ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " source TEXT NOT NULL UNIQUE,"
    " session TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " stage TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " error TEXT,"
    " details_json TEXT,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " completed_at TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_status_updated ON tasks(status, updated_at);"
    "CREATE INDEX IF NOT EXISTS idx_tasks_session ON tasks(session);";

// A failed SQLite call: the library's message and its primary result code.
class SqliteError : public Error {
 public:
  SqliteError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One open connection; closed on every path out of its scope.
class Connection {
 public:
  Connection(const fs::path& path, int flags, int busy_timeout_ms) {
    // Never through a link: the database's folders are resolved already, and a link at its
    // name would have SQLite read, journal and rewrite whatever file it names.
    const int result = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (result != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(result);
      sqlite3_close(db_);
      db_ = nullptr;
      throw SqliteError(message, result & 0xff);
    }
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  [[noreturn]] void fail(int code) const { throw SqliteError(sqlite3_errmsg(db_), code & 0xff); }

  void exec(const char* sql) const {
    const int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      fail(result);
    }
  }

  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
};

using Binding = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Statuses and stages reach SQL as bound texts, spelled only by their tables.
Binding bound(TaskStatus status) { return std::string(task_status_text(status)); }
Binding bound(TaskStage stage) { return std::string(task_stage_text(stage)); }

bool is_finished(std::optional<TaskStatus> status) {
  return status == TaskStatus::completed || status == TaskStatus::no_clips;
}

// Runs one statement with its bound values; returns every row as a JSON object whose keys
// are the column names in column order.
std::vector<Json> query(const Connection& connection, const char* sql,
                        const std::vector<Binding>& bindings = {}) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(connection.handle(), sql, -1, &raw, nullptr);
  if (prepared != SQLITE_OK) {
    connection.fail(prepared);
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  for (std::size_t index = 0; index < bindings.size(); ++index) {
    const int position = static_cast<int>(index + 1);
    const Binding& value = bindings[index];
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(raw, position, *number);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      sqlite3_bind_text(raw, position, text->data(), static_cast<int>(text->size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(raw, position);
    }
  }
  std::vector<Json> rows;
  while (true) {
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) {
      break;
    }
    if (step != SQLITE_ROW) {
      connection.fail(step);
    }
    Json row = Json::object();
    for (int column = 0; column < sqlite3_column_count(raw); ++column) {
      const std::string name = sqlite3_column_name(raw, column);
      switch (sqlite3_column_type(raw, column)) {
        case SQLITE_INTEGER:
          row[name] = static_cast<std::int64_t>(sqlite3_column_int64(raw, column));
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(raw, column);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default: {
          const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
          row[name] =
              std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Turning a new database to WAL upgrades the read lock the statement already holds, and
// SQLite answers a conflict there with SQLITE_BUSY at once rather than call the busy handler,
// which could deadlock. Processes that open a fresh database together (a first start, or a
// damaged file moved aside without a backup) would then fail outright and lose the row they
// came to write, so the switch is tried again for as long as any other statement would wait.
void switch_to_wal(const Connection& connection) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  int pause_ms = 1;
  while (true) {
    const int result =
        sqlite3_exec(connection.handle(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) {
      return;
    }
    if ((result & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      connection.fail(result);
    }
    sqlite3_sleep(pause_ms);
    pause_ms = std::min(pause_ms * 2, kWalSwitchMaximumPauseMs);
  }
}

// A connection as every store operation uses it: WAL journal, 15 s busy wait.
std::unique_ptr<Connection> open_store_connection(const fs::path& path) {
  auto connection = std::make_unique<Connection>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                 kBusyTimeoutMs);
  connection->exec("PRAGMA busy_timeout=15000");
  switch_to_wal(*connection);
  connection->exec("PRAGMA synchronous=NORMAL");
  return connection;
}

enum class Access { read, write };

// Runs `body` as one transaction on a fresh connection and closes it before returning.
// Writers take the write lock up front: a transaction that reads first and upgrades later
// gets SQLITE_BUSY at once in WAL mode instead of waiting, which would drop the write.
template <class Body>
auto in_transaction(const fs::path& path, std::string_view error_prefix, Access access,
                    Body&& body) {
  try {
    auto connection = open_store_connection(path);
    connection->exec(access == Access::write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
      auto result = body(*connection);
      connection->exec("COMMIT");
      if (access == Access::write) {
        // The journal is kept open, so no close folds it back into the database: the writer
        // does, so that the database file alone holds every finished write. A reader busy
        // elsewhere only postpones what it still reads.
        sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
      }
      return result;
    } catch (...) {
      sqlite3_exec(connection->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const SqliteError& error) {
    throw TaskStoreError(std::string(error_prefix) + error.what());
  }
}

std::string now_text() { return time_text::local_iso_now(); }

// Paths are stored as absolute, resolved texts so every process finds the same key.
// weakly_canonical looks for the file and then resolves what it found, so a file renamed in
// between (a damaged database another process is moving aside or restoring) fails the
// resolution; looking again finds the file gone or back.
std::string path_key(const fs::path& path) {
  const fs::path absolute = fs::absolute(platform::expand_user(path.string()));
  for (int attempt = 1;; ++attempt) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    if (!error) {
      return resolved.string();
    }
    if (attempt == kPathResolveAttempts) {
      throw fs::filesystem_error("cannot make canonical path", absolute, error);
    }
  }
}

std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
  return std::min(std::max(value, low), high);
}

// Rows for display: `details` (the parsed object, else {}) in place of `details_json`.
std::vector<Json> with_details(std::vector<Json> rows) {
  for (Json& row : rows) {
    Json details = Json::object();
    const Json stored = row.value("details_json", Json());
    if (stored.is_string()) {
      try {
        Json parsed = json_text::parse(stored.get<std::string>());
        if (parsed.is_object()) {
          details = std::move(parsed);
        }
      } catch (const std::exception&) {
        // A damaged column shows as no details rather than hiding the row.
      }
    }
    row.erase("details_json");
    row["details"] = std::move(details);
  }
  return rows;
}

// The result of the integrity check.
struct QuickCheck {
  enum class Outcome { passed, damaged, unavailable };
  Outcome outcome = Outcome::unavailable;
  std::string detail;
  bool healthy() const { return outcome == Outcome::passed; }
};

// `open_flags` read-only keeps SQLite from folding or deleting the -wal and -shm files when
// it closes, so a damaged database is moved aside exactly as it was found.
QuickCheck quick_check(const fs::path& path, std::chrono::milliseconds busy_wait,
                       int open_flags = SQLITE_OPEN_READWRITE) {
  std::error_code error;
  const fs::file_status entry = fs::symlink_status(path, error);
  if (!fs::exists(entry)) {
    return {QuickCheck::Outcome::damaged, "数据库文件不存在"};
  }
  if (!fs::is_regular_file(entry)) {
    return {QuickCheck::Outcome::damaged, "数据库位置不是普通文件"};
  }
  try {
    Connection connection(path, open_flags, static_cast<int>(busy_wait.count()));
    const auto rows = query(connection, "PRAGMA quick_check");
    if (rows.empty() || rows.front().empty()) {
      return {QuickCheck::Outcome::damaged, "没有返回检查结果"};
    }
    const Json& first = rows.front().begin().value();
    const std::string detail =
        first.is_string() ? first.get<std::string>() : json_text::dump_spaced(first);
    const std::string trimmed = text::trim(detail);
    const std::string lowered = text::to_lower_ascii(trimmed);
    return {lowered == "ok" ? QuickCheck::Outcome::passed : QuickCheck::Outcome::damaged, trimmed};
  } catch (const SqliteError& failure) {
    // Only a file SQLite recognises as damaged counts as damaged. A busy or locked database
    // belongs to another process at work and must never be moved aside.
    const bool damaged = failure.code() == SQLITE_CORRUPT || failure.code() == SQLITE_NOTADB;
    return {damaged ? QuickCheck::Outcome::damaged : QuickCheck::Outcome::unavailable,
            failure.what()};
  }
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.string() + std::string(suffix));
}

// One idle connection per database, open for the life of the process. SQLite folds the
// journal back and deletes the -wal and -shm files when the last connection to a database
// closes, and creates them again at the next open: with this connection holding the journal
// open, the connections the operations open and close never do, so reading the store writes
// nothing. A few databases at most (one per workspace used); the oldest is let go first.
class KeptJournals {
 public:
  void keep(const fs::path& path) {
    std::lock_guard guard(mutex_);
    const std::string key = path.string();
    if (std::any_of(kept_.begin(), kept_.end(),
                    [&](const auto& kept) { return kept.first == key; })) {
      return;
    }
    try {
      auto connection = open_store_connection(path);
      // Let go of, it leaves the journal as it is: a damaged database it was kept for is
      // moved aside exactly as it was found.
      sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      // A first read opens the journal; the connection then keeps it open while idle.
      query(*connection, "SELECT COUNT(*) FROM sqlite_master");
      if (kept_.size() == kMaximumKept) {
        kept_.erase(kept_.begin());
      }
      kept_.emplace_back(key, std::move(connection));
    } catch (const SqliteError&) {
      // Only the journal's lifetime is at stake; every operation opens its own connection.
    }
  }

  // A database moved aside: the next store keeps the journal of the file now at `path`.
  void release(const fs::path& path) {
    std::lock_guard guard(mutex_);
    std::erase_if(kept_, [&](const auto& kept) { return kept.first == path.string(); });
  }

 private:
  static constexpr std::size_t kMaximumKept = 4;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<Connection>>> kept_;
};

KeptJournals& kept_journals() {
  static KeptJournals journals;
  return journals;
}

// Paths this process has checked already, and the lock that serialises the checks.
std::mutex& checked_paths_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& checked_paths() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

std::string_view task_status_text(TaskStatus status) {
  return enum_text::text_of(kTaskStatusTexts, status);
}

std::optional<TaskStatus> parse_task_status(std::string_view text) {
  return enum_text::parse(kTaskStatusTexts, text);
}

std::string_view task_stage_text(TaskStage stage) {
  return enum_text::text_of(kTaskStageTexts, stage);
}

std::optional<TaskStage> parse_task_stage(std::string_view text) {
  return enum_text::parse(kTaskStageTexts, text);
}

fs::path database_location(const fs::path& path) {
  const fs::path absolute = fs::absolute(platform::expand_user(path.string()));
  return fs::path(path_key(absolute.parent_path())) / absolute.filename();
}

TaskStore::TaskStore(const fs::path& database_path, std::chrono::milliseconds quick_check_wait)
    : path_(database_location(database_path)),
      backup_path_(with_suffix(path_, ".backup")),
      quick_check_wait_(quick_check_wait) {
  fs::create_directories(path_.parent_path());
  startup_check();
  ensure_schema();
  kept_journals().keep(path_);
  backup_if_due();
}

void TaskStore::startup_check() {
  std::lock_guard<std::mutex> guard(checked_paths_mutex());
  if (checked_paths().count(path_.string()) != 0) {
    return;
  }
  // Processes start together (the owner monitor and the API): each judges and moves the file
  // only under this lock, or a second one would move aside the database the first has just
  // restored or started afresh, rows and all.
  platform::FileLock maintenance(with_suffix(path_, kMaintenanceLockSuffix));
  if (!maintenance.lock_for(kMaintenanceLockWait)) {
    return;  // not judged; the next store of this process checks again
  }
  std::error_code exists_error;
  if (fs::exists(fs::symlink_status(path_, exists_error))) {
    const QuickCheck check = quick_check(path_, quick_check_wait_, SQLITE_OPEN_READONLY);
    if (check.outcome == QuickCheck::Outcome::unavailable) {
      // Not judged: the next store of this process checks again.
      return;
    }
    if (check.outcome == QuickCheck::Outcome::damaged) {
      quarantine_damaged(check.detail);
    }
  }
  checked_paths().insert(path_.string());
}

void TaskStore::quarantine_damaged(const std::string& detail) {
  const std::string stamp =
      time_text::format_local(std::chrono::system_clock::now(), "%Y%m%dT%H%M%S");
  const fs::path quarantine = with_suffix(path_, ".corrupt-" + stamp);
  // The healthy copy is made complete before the damaged file goes, and then renamed into
  // place, so no process ever opens a half-copied database.
  const fs::path restored = with_suffix(path_, kRestoreSuffix);
  std::error_code ignored;
  fs::remove(restored, ignored);
  bool restoring = false;
  if (quick_check(backup_path_, quick_check_wait_).healthy()) {
    fs::copy_file(backup_path_, restored);
    fs::last_write_time(restored, fs::last_write_time(backup_path_));
    restoring = true;
  }
  try {
    fs::rename(path_, quarantine);
    for (const char* sidecar : {"-wal", "-shm"}) {
      if (fs::exists(with_suffix(path_, sidecar))) {
        fs::rename(with_suffix(path_, sidecar), with_suffix(quarantine, sidecar));
      }
    }
    kept_journals().release(path_);
    if (restoring) {
      fs::rename(restored, path_);
    }
  } catch (...) {
    fs::remove(restored, ignored);
    throw;
  }
  recovery_message_ = "任务数据库损坏，已保留为" + quarantine.filename().string() + "；" +
                      (restoring ? "已从健康备份恢复" : "将从录播文件重建任务") + "（" + detail +
                      "）";
}

void TaskStore::ensure_schema() {
  std::lock_guard<std::mutex> guard(schema_mutex_);
  // Looked for first: a store opened to read takes no write lock and writes nothing.
  const bool complete =
      in_transaction(path_, "无法初始化任务数据库：", Access::read, [](const Connection& db) {
        return query(db,
                     "SELECT name FROM sqlite_master WHERE (type = 'table' AND name = ?)"
                     " OR (type = 'index' AND name IN (?, ?))",
                     {std::string("tasks"), std::string("idx_tasks_status_updated"),
                      std::string("idx_tasks_session")})
                   .size() == 3;
      });
  if (complete) {
    return;
  }
  in_transaction(path_, "无法初始化任务数据库：", Access::write, [](const Connection& db) {
    db.exec(kSchemaSql);
    return true;
  });
}

void TaskStore::backup_if_due() {
  const fs::path temporary = with_suffix(backup_path_, ".tmp");
  try {
    std::error_code error;
    const auto backup_age = [&]() -> std::optional<fs::file_time_type::duration> {
      const auto modified = fs::last_write_time(backup_path_, error);
      if (error) {
        return std::nullopt;
      }
      return fs::file_time_type::clock::now() - modified;
    };
    if (const auto age = backup_age(); age && *age < kBackupMaximumAge) {
      return;
    }
    // Two processes may both find the backup due; the one holding this lock writes the one
    // temporary file and the other leaves the backup to it.
    platform::FileLock writer(with_suffix(path_, kMaintenanceLockSuffix));
    if (!writer.try_lock()) {
      return;
    }
    if (const auto age = backup_age(); age && *age < kBackupMaximumAge) {
      return;
    }
    fs::remove(temporary, error);
    {
      auto source = open_store_connection(path_);
      Connection destination(temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeoutMs);
      sqlite3_backup* backup =
          sqlite3_backup_init(destination.handle(), "main", source->handle(), "main");
      if (backup == nullptr) {
        destination.fail(sqlite3_errcode(destination.handle()));
      }
      const int stepped = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      if (stepped != SQLITE_DONE) {
        destination.fail(stepped);
      }
    }
    if (quick_check(temporary, quick_check_wait_).healthy()) {
      fs::rename(temporary, backup_path_);
    }
  } catch (const std::exception&) {
    // A failed backup never stops the store; the previous backup stays as it was.
  }
  std::error_code ignored;
  fs::remove(temporary, ignored);
}

bool TaskStore::enqueue(const fs::path& source, const fs::path& session, FinishedTask finished,
                        std::int64_t maximum_attempts) {
  const std::string source_key = path_key(source);
  const std::string session_key = path_key(session);
  return in_transaction(path_, "任务入队失败：", Access::write, [&](const Connection& db) {
    const std::string now = now_text();
    // One statement decides against the row as it is at this moment: a task another worker runs,
    // one that used up its automatic retries or one that finished is never queued on the word of
    // a list read earlier.
    query(db,
          "INSERT INTO tasks (source, session, status, stage, attempts, error, details_json,"
          " created_at, updated_at, completed_at) VALUES (?, ?, ?, ?, 0, NULL, NULL, ?, ?, NULL)"
          " ON CONFLICT(source) DO UPDATE SET session = excluded.session,"
          " status = excluded.status, stage = excluded.stage, error = NULL,"
          " updated_at = excluded.updated_at, completed_at = NULL"
          " WHERE tasks.status IS NOT ? AND (? OR tasks.status NOT IN (?, ?))"
          " AND NOT (tasks.status IS ? AND tasks.attempts >= ?)",
          {source_key, session_key, bound(TaskStatus::queued), bound(TaskStage::waiting), now, now,
           bound(TaskStatus::processing),
           static_cast<std::int64_t>(finished == FinishedTask::requeue ? 1 : 0),
           bound(TaskStatus::completed), bound(TaskStatus::no_clips), bound(TaskStatus::failed),
           std::max<std::int64_t>(maximum_attempts, 1)});
    return db.changes() > 0;
  });
}

void TaskStore::update(const fs::path& source, const fs::path& session, TaskStatus status,
                       TaskStage stage, const std::optional<std::string>& error,
                       const Json& details, AttemptCount attempt) {
  const std::string source_key = path_key(source);
  const std::string session_key = path_key(session);
  const bool has_details = !details.is_null() && !details.empty();
  const Binding details_text =
      has_details ? Binding(json_text::dump_spaced(details)) : Binding(nullptr);
  // A failure's text may carry a model's or the cloud's words of any length; every status poll
  // reads it back.
  const Binding error_text = error ? Binding(logging::loggable_text(*error)) : Binding(nullptr);
  const bool finished = is_finished(status);
  in_transaction(path_, "任务状态写入失败：", Access::write, [&](const Connection& db) {
    const std::string now = now_text();
    const Binding completed_at = finished ? Binding(now) : Binding(nullptr);
    const std::int64_t increment = attempt == AttemptCount::increment ? 1 : 0;
    query(db,
          "INSERT INTO tasks (source, session, status, stage, attempts, error, details_json,"
          " created_at, updated_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
          " ON CONFLICT(source) DO UPDATE SET session = excluded.session,"
          " status = excluded.status, stage = excluded.stage,"
          " attempts = tasks.attempts + excluded.attempts, error = excluded.error,"
          " details_json = COALESCE(excluded.details_json, tasks.details_json),"
          " updated_at = excluded.updated_at, completed_at = excluded.completed_at",
          {source_key, session_key, bound(status), bound(stage), increment, error_text,
           details_text, now, now, completed_at});
    return true;
  });
}

int TaskStore::reset_interrupted() {
  return in_transaction(path_, "恢复中断任务失败：", Access::write, [](const Connection& db) {
    query(db,
          "UPDATE tasks SET status = ?, stage = ?,"
          " error = CASE WHEN error IS NULL OR error = '' THEN ? ELSE error END,"
          " updated_at = ?, completed_at = NULL WHERE status = ?",
          {bound(TaskStatus::queued), bound(TaskStage::recovery_waiting),
           std::string(kInterruptedError), now_text(), bound(TaskStatus::processing)});
    return db.changes();
  });
}

std::vector<Json> TaskStore::recoverable(std::int64_t limit, std::int64_t maximum_attempts) {
  return in_transaction(path_, "读取待恢复任务失败：", Access::read, [&](const Connection& db) {
    return query(db,
                 "SELECT * FROM tasks WHERE status = ?"
                 " OR (status = ? AND attempts < ?) ORDER BY updated_at ASC, id ASC LIMIT ?",
                 {bound(TaskStatus::queued), bound(TaskStatus::failed),
                  std::max<std::int64_t>(maximum_attempts, 1), std::max<std::int64_t>(limit, 1)});
  });
}

std::set<std::string> TaskStore::exhausted_sources(std::int64_t maximum_attempts) {
  return in_transaction(path_, "读取重试耗尽任务失败：", Access::read, [&](const Connection& db) {
    std::set<std::string> sources;
    for (const Json& row :
         query(db, "SELECT source FROM tasks WHERE status = ? AND attempts >= ?",
               {bound(TaskStatus::failed), std::max<std::int64_t>(maximum_attempts, 1)})) {
      if (row["source"].is_string() && !row["source"].get<std::string>().empty()) {
        sources.insert(row["source"].get<std::string>());
      }
    }
    return sources;
  });
}

void TaskStore::request_retry(const fs::path& source) {
  const std::string source_key = path_key(source);
  const int changed =
      in_transaction(path_, "请求任务重试失败：", Access::write, [&](const Connection& db) {
        query(db,
              "UPDATE tasks SET status = ?, stage = CASE WHEN status = ? THEN ? ELSE ? END,"
              " error = NULL, updated_at = ?, completed_at = NULL"
              " WHERE source = ? AND status IN (?, ?)",
              {bound(TaskStatus::queued), bound(TaskStatus::no_clips),
               bound(TaskStage::reanalyze_requested), bound(TaskStage::retry_requested), now_text(),
               source_key, bound(TaskStatus::failed), bound(TaskStatus::no_clips)});
        return db.changes();
      });
  if (changed == 0) {
    throw TaskStoreError(std::string(kRetryRefused));
  }
}

std::vector<Json> TaskStore::retry_requested(std::int64_t limit) {
  return in_transaction(path_, "读取重试任务失败：", Access::read, [&](const Connection& db) {
    return query(db,
                 "SELECT * FROM tasks WHERE status = ? AND stage IN (?, ?)"
                 " ORDER BY updated_at ASC, id ASC LIMIT ?",
                 {bound(TaskStatus::queued), bound(TaskStage::retry_requested),
                  bound(TaskStage::reanalyze_requested), clamp(limit, 1, 100)});
  });
}

std::vector<Json> TaskStore::for_session(const fs::path& session) {
  const std::string session_key = path_key(session);
  return with_details(
      in_transaction(path_, "读取会话任务失败：", Access::read, [&](const Connection& db) {
        return query(db, "SELECT * FROM tasks WHERE session = ? ORDER BY source ASC",
                     {session_key});
      }));
}

Json TaskStore::summary() {
  return in_transaction(path_, "读取任务摘要失败：", Access::read, [](const Connection& db) {
    Json counts = Json::object();
    for (const auto& [status, text] : kTaskStatusTexts) {
      counts[std::string(text)] = 0;
    }
    std::int64_t total = 0;
    for (const Json& row :
         query(db, "SELECT status, COUNT(*) AS count FROM tasks GROUP BY status ORDER BY status")) {
      const std::int64_t count = row["count"].get<std::int64_t>();
      const std::string status = row["status"].is_string() ? row["status"].get<std::string>()
                                                           : json_text::dump_spaced(row["status"]);
      counts[status] = count;
      total += count;
    }
    counts["total"] = total;
    return counts;
  });
}

std::vector<Json> TaskStore::recent(std::int64_t limit) {
  return with_details(
      in_transaction(path_, "读取任务列表失败：", Access::read, [&](const Connection& db) {
        return query(db, "SELECT * FROM tasks ORDER BY updated_at DESC, id DESC LIMIT ?",
                     {clamp(limit, 1, 1000)});
      }));
}

Json TaskStore::health() {
  const QuickCheck check = quick_check(path_, quick_check_wait_);
  std::error_code error;
  Json report = Json::object();
  report["healthy"] = check.healthy();
  report["detail"] = check.detail;
  report["path"] = path_.string();
  report["backup_path"] = backup_path_.string();
  report["backup_available"] = fs::exists(backup_path_, error);
  report["recovery_message"] = recovery_message_ ? Json(*recovery_message_) : Json();
  return report;
}

}  // namespace vosketra::task_store
