/*
 * Drives a SQLite-backed task table through its row rules, its start-up check with quarantine and
 * backup, and use by several processes at once. Row checks go through row_of, which finds a row in
 * the store's own listing, while raw_exec writes rows and broken values past the store's
 * interface. The process tests fork children, use pipes to fix the order of steps and read the
 * outcome from exit statuses. A process checks a database file when it first opens it, so tests
 * that need that check create the file through another folder or another process.
 */
#include "config/task_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "roles/task_queue.hpp"
#include "support/enum_texts.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::task_store {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child; the child's exit status is 0 only when it returned true.
pid_t fork_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit below, so it does not return into the test runner, run exit
    // handlers or flush stdio buffers copied from the parent. An exception must not escape body
    // either, or it would unwind into the runner's copy.
    bool ok = false;
    try {
      ok = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child %d failed: %s\n", static_cast<int>(::getpid()), error.what());
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  return pid;
}

// Gives the exit code, or the negated signal number when a signal ended the child, so a killed
// child cannot be mistaken for one that returned false.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Runs SQL on a plain connection of the test's own.
void raw_exec(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion returns from this helper only; the calling test carries on.
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // Waits up to 15 s for a lock that another connection holds, where SQLite would otherwise fail
  // with busy at once.
  sqlite3_busy_timeout(db, 15000);
  char* message = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(result, SQLITE_OK) << (message ? message : "");
  // The message was allocated by sqlite3_exec and is the caller's to free; freeing null does
  // nothing.
  sqlite3_free(message);
  sqlite3_close(db);
}

// Turns a refusal into its text. An exception of another type passes through and fails the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const TaskStoreError& error) {
    return error.what();
  }
  return "no error";
}

// Searches the 1000 most recently updated rows, which is also the listing's ceiling; a source that
// is not among them gives a null Json.
Json row_of(TaskStore& store, const fs::path& source) {
  for (const Json& row : store.recent(1000)) {
    if (row["source"] == source.string()) {
      return row;
    }
  }
  return Json();
}

class TaskStoreTest : public ::testing::Test {
 protected:
  // Adding 1000 keeps the number at four digits, so sources sort by index and source(1) is
  // segment_1001.mkv, a name one test matches in SQL.
  fs::path source(int index) const {
    return dir_.path() / "rec" / "s1" / ("segment_" + std::to_string(1000 + index) + ".mkv");
  }
  fs::path session() const { return dir_.path() / "rec" / "s1"; }

  // Declared before store_, whose path it supplies, and destroyed after it, so the store is closed
  // while the folder object still exists.
  testing::TempDir dir_;
  TaskStore store_{dir_.path() / "runtime" / "tasks.db"};
};

// Rows and status files written by every earlier run hold these texts.
TEST(TaskStoreTexts, StatusesAndStagesKeepTheirStoredTexts) {
  // The refused list includes waiting, which is a stage and not a status, and near misses in case
  // and trailing space.
  testing::expect_enum_texts<TaskStatus>({{TaskStatus::queued, "queued"},
                                          {TaskStatus::processing, "processing"},
                                          {TaskStatus::failed, "failed"},
                                          {TaskStatus::completed, "completed"},
                                          {TaskStatus::no_clips, "no_clips"}},
                                         task_status_text, parse_task_status,
                                         {"", "paused", "waiting", "Completed", "failed "});
  // queued and processing are statuses and are refused as stages.
  testing::expect_enum_texts<TaskStage>({{TaskStage::waiting, "waiting"},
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
                                         {TaskStage::no_clips, "no_clips"}},
                                        task_stage_text, parse_task_stage,
                                        {"", "queued", "processing", "recording", "Analysis"});
}

TEST_F(TaskStoreTest, EnqueueInsertsRequeuesAndKeepsFinishedTasks) {
  EXPECT_TRUE(store_.enqueue(source(1), session()));
  Json row = row_of(store_, source(1));
  EXPECT_EQ(row["status"], "queued");
  EXPECT_EQ(row["stage"], "waiting");
  EXPECT_EQ(row["attempts"], 0);
  EXPECT_EQ(row["session"], session().string());
  EXPECT_EQ(row["created_at"], row["updated_at"]);

  // The row as it stands when the one statement runs decides; attempts and created_at stay.
  struct Case {
    std::string status;
    int attempts;
    FinishedTask finished;
    bool queued;
  } cases[] = {
      {"completed", 1, FinishedTask::keep, false},
      {"no_clips", 1, FinishedTask::keep, false},
      {"completed", 1, FinishedTask::requeue, true},
      {"no_clips", 1, FinishedTask::requeue, true},
      {"failed", 2, FinishedTask::keep, true},   // below the limit of 3: the automatic retry
      {"failed", 3, FinishedTask::keep, false},  // used up: only a retry request brings it back
      {"failed", 3, FinishedTask::requeue, false},
      {"processing", 1, FinishedTask::requeue, false},  // another run is under way
      {"queued", 5, FinishedTask::keep, true},          // a retry request queued it past the limit
  };
  int index = 2;
  for (const auto& item : cases) {
    const fs::path task = source(index++);
    // The first update creates the row and each one adds an attempt, so item.attempts updates
    // leave exactly that count.
    for (int attempt = 0; attempt < item.attempts; ++attempt) {
      store_.update(task, session(), *parse_task_status(item.status), TaskStage::analysis,
                    "old error", Json{{"k", 1}}, AttemptCount::increment);
    }
    const std::string name = item.status + " " + std::to_string(item.attempts);
    // With a limit of 3, a failed task with 2 attempts is queued again and one with 3 is not, even
    // under requeue, which brings back completed and no_clips rows.
    EXPECT_EQ(store_.enqueue(task, session(), item.finished, 3), item.queued) << name;
    row = row_of(store_, task);
    // A refused enqueue leaves the row as update wrote it, with stage analysis and its old error.
    EXPECT_EQ(row["status"], item.queued ? "queued" : item.status) << name;
    EXPECT_EQ(row["stage"], item.queued ? "waiting" : "analysis") << name;
    EXPECT_EQ(row["error"].is_null(), item.queued) << name;
    EXPECT_EQ(row["attempts"], item.attempts) << name;
  }
}

TEST_F(TaskStoreTest, UpdateKeepsDetailsUnlessNewOnesAreGiven) {
  // No row exists yet, so update inserts one; a null Json gives empty details.
  store_.update(source(1), session(), TaskStatus::processing, TaskStage::transcription,
                std::nullopt, Json(), AttemptCount::increment);
  Json row = row_of(store_, source(1));
  EXPECT_EQ(row["attempts"], 1);
  EXPECT_EQ(row["details"], Json::object());

  store_.update(source(1), session(), TaskStatus::processing, TaskStage::analysis, std::nullopt,
                Json{{"产品", "口红"}});
  store_.update(source(1), session(), TaskStatus::processing, TaskStage::cutting);
  // An empty object counts as no details, the same as leaving them out, so 产品 survives both
  // updates.
  store_.update(source(1), session(), TaskStatus::processing, TaskStage::rendering, std::nullopt,
                Json::object());
  row = row_of(store_, source(1));
  EXPECT_EQ(row["details"], (Json{{"产品", "口红"}}));
  EXPECT_EQ(row["stage"], "rendering");
  EXPECT_EQ(row["attempts"], 1);
  EXPECT_TRUE(row["completed_at"].is_null());

  // New details replace the old object whole and are not merged into it.
  store_.update(source(1), session(), TaskStatus::completed, TaskStage::completed, std::nullopt,
                Json{{"clips", 2}});
  row = row_of(store_, source(1));
  EXPECT_EQ(row["details"], (Json{{"clips", 2}}));
  EXPECT_FALSE(row["completed_at"].is_null());
  // completed_at follows the current status: going from completed to failed clears it.
  store_.update(source(1), session(), TaskStatus::failed, TaskStage::failed, "渲染失败");
  row = row_of(store_, source(1));
  EXPECT_EQ(row["error"], "渲染失败");
  EXPECT_TRUE(row["completed_at"].is_null());
  // A segment that yielded no clip is finished too.
  store_.update(source(1), session(), TaskStatus::no_clips, TaskStage::no_clips);
  EXPECT_FALSE(row_of(store_, source(1))["completed_at"].is_null());
  // The stored text keeps non-ASCII characters as they are.
  EXPECT_TRUE(store_.for_session(session())[0].contains("details"));
}

// A failure's text may carry a model's or the cloud's words of any length; every status poll
// reads the row back, so it is stored cut as a log line is, never rewritten first.
TEST_F(TaskStoreTest, ALongFailureTextIsStoredCut) {
  std::string long_error = "分析失败：";
  while (text::length(long_error) < 8192) {
    long_error += "云端模型服务暂时不可用请稍后再试";
  }
  store_.update(source(1), session(), TaskStatus::failed, TaskStage::failed, long_error);
  const std::string stored = row_of(store_, source(1))["error"].get<std::string>();
  EXPECT_EQ(stored, logging::loggable_text(long_error));
  // The stored length is exactly the limit, so whatever the cut may add is counted within it.
  EXPECT_EQ(text::length(stored), logging::kMaxLoggedTextLength);
  EXPECT_TRUE(stored.starts_with("分析失败：云端模型服务"));
}

TEST_F(TaskStoreTest, ResetInterruptedFillsOnlyMissingErrors) {
  store_.update(source(1), session(), TaskStatus::processing, TaskStage::analysis, "模型超时");
  store_.update(source(2), session(), TaskStatus::processing, TaskStage::cutting);
  // An empty error counts as missing, like the absent one of source(2), and gets the default text;
  // source(1) keeps its own.
  store_.update(source(3), session(), TaskStatus::processing, TaskStage::cutting, "");
  store_.update(source(4), session(), TaskStatus::completed, TaskStage::completed);
  // The count covers the three processing rows; the completed one is left alone.
  EXPECT_EQ(store_.reset_interrupted(), 3);
  const std::pair<int, std::string> expected[] = {
      {1, "模型超时"}, {2, "上次运行中断，等待自动恢复"}, {3, "上次运行中断，等待自动恢复"}};
  for (const auto& [index, error] : expected) {
    const Json row = row_of(store_, source(index));
    EXPECT_EQ(row["status"], "queued");
    EXPECT_EQ(row["stage"], "recovery_waiting");
    EXPECT_EQ(row["error"], error);
  }
  EXPECT_EQ(row_of(store_, source(4))["status"], "completed");
}

TEST_F(TaskStoreTest, RecoverableAndExhaustedFollowTheAttemptLimit) {
  // The setup leaves four kinds of row: failed with 2 attempts, failed with 3, queued with 0, and
  // completed.
  store_.update(source(1), session(), TaskStatus::failed, TaskStage::failed, "e", Json(),
                AttemptCount::increment);
  store_.update(source(1), session(), TaskStatus::failed, TaskStage::failed, "e", Json(),
                AttemptCount::increment);  // 2 attempts
  for (int attempt = 0; attempt < 3; ++attempt) {
    store_.update(source(2), session(), TaskStatus::failed, TaskStage::failed, "e", Json(),
                  AttemptCount::increment);
  }
  store_.enqueue(source(3), session());
  store_.update(source(4), session(), TaskStatus::completed, TaskStage::completed);

  std::set<std::string> recoverable;
  // The default limit is 3 attempts: a failed row with 2 is still recoverable, one with 3 is not,
  // and a queued row is included. These rows carry the raw details_json, which for_session
  // replaces with parsed details.
  for (const Json& row : store_.recoverable(10)) {
    recoverable.insert(row["source"].get<std::string>());
    EXPECT_TRUE(row.contains("details_json"));
  }
  EXPECT_EQ(recoverable, (std::set<std::string>{source(1).string(), source(3).string()}));
  // A row limit of 0 is raised to 1.
  EXPECT_EQ(store_.recoverable(0).size(), 1u);
  // With 4 attempts allowed the row with 3 is recoverable again, so the queued row and both failed
  // ones come back.
  EXPECT_EQ(store_.recoverable(10, 4).size(), 3u);
  EXPECT_EQ(store_.exhausted_sources(), (std::set<std::string>{source(2).string()}));
  // With a limit of 2 both failed rows, at 2 and 3 attempts, count as exhausted.
  EXPECT_EQ(store_.exhausted_sources(2).size(), 2u);
}

TEST_F(TaskStoreTest, RequestRetryOnlyRequeuesFailedOrClipLessTasks) {
  store_.update(source(1), session(), TaskStatus::failed, TaskStage::failed, "boom", Json(),
                AttemptCount::increment);
  store_.update(source(2), session(), TaskStatus::no_clips, TaskStage::no_clips);
  store_.update(source(3), session(), TaskStatus::completed, TaskStage::completed);
  store_.enqueue(source(4), session());

  // A failed task and one without clips get different stages, so the two kinds of request stay
  // apart in the table.
  store_.request_retry(source(1));
  store_.request_retry(source(2));
  const Json failed = row_of(store_, source(1));
  EXPECT_EQ(failed["status"], "queued");
  EXPECT_EQ(failed["stage"], "retry_requested");
  EXPECT_TRUE(failed["error"].is_null());
  // Attempts are not reset, so a task can be queued with its limit already reached; enqueue has to
  // accept such a row.
  EXPECT_EQ(failed["attempts"], 1);
  const Json clip_less = row_of(store_, source(2));
  EXPECT_EQ(clip_less["stage"], "reanalyze_requested");
  EXPECT_TRUE(clip_less["completed_at"].is_null());
  // The listing covers both stages, retry_requested and reanalyze_requested.
  EXPECT_EQ(store_.retry_requested().size(), 2u);

  // Completed, queued and unknown sources get the same answer.
  for (const fs::path& refused : {source(3), source(4), source(9)}) {
    EXPECT_EQ(error_of([&] { store_.request_retry(refused); }), "只有失败或无合格片段任务可以重试");
  }
}

TEST_F(TaskStoreTest, ListingsAreOrderedAndClamped) {
  // One transaction around the inserts spares SQLite a commit per row.
  std::string sql = "BEGIN;";
  for (int index = 0; index < 1005; ++index) {
    // Minutes run from 10 to 59, so they need no padding and the times compare correctly as text;
    // the 1005 rows share 50 distinct times.
    const std::string time = "2026-12-14T10:" + std::to_string(10 + index % 50) + ":00+08:00";
    sql +=
        "INSERT INTO tasks (source, session, status, stage, attempts, created_at, updated_at)"
        " VALUES ('/r/s/" +
        std::to_string(index) +
        ".mkv', '/r/s', 'queued', 'retry_requested',"
        " 0, '" +
        time + "', '" + time + "');";
  }
  raw_exec(store_.path(), sql + "COMMIT;");
  // retry_requested is held to 1–100 rows and recent to 1–1000: asking for 0 gives one row, asking
  // for too many gives the ceiling.
  EXPECT_EQ(store_.retry_requested(500).size(), 100u);
  EXPECT_EQ(store_.retry_requested(0).size(), 1u);
  EXPECT_EQ(store_.recent(0).size(), 1u);
  const auto recent = store_.recent(5000);
  EXPECT_EQ(recent.size(), 1000u);
  EXPECT_GE(recent.front()["updated_at"].get<std::string>(),
            recent.back()["updated_at"].get<std::string>());
  // Retry requests come oldest first, the reverse of recent, so a short limit picks the longest
  // waiting.
  const auto oldest = store_.retry_requested(100);
  EXPECT_LE(oldest.front()["updated_at"].get<std::string>(),
            oldest.back()["updated_at"].get<std::string>());
}

TEST_F(TaskStoreTest, SessionRowsAndSummary) {
  // Known statuses are present with 0 even in an empty table, so a reader need not test for the
  // keys.
  const Json empty = store_.summary();
  EXPECT_EQ(empty, (Json{{"queued", 0},
                         {"processing", 0},
                         {"failed", 0},
                         {"completed", 0},
                         {"no_clips", 0},
                         {"total", 0}}));
  store_.update(source(2), session(), TaskStatus::completed, TaskStage::completed, std::nullopt,
                Json{{"n", 1}});
  store_.update(source(1), session(), TaskStatus::no_clips, TaskStage::no_clips);
  // A status this version never writes, as a row of another version may hold it.
  raw_exec(store_.path(),
           "INSERT INTO tasks (source, session, status, stage, attempts, created_at, updated_at)"
           " VALUES ('" +
               (dir_.path() / "other.mkv").string() + "', '" + (dir_.path() / "other").string() +
               "', 'paused', 'waiting', 0, '2026-12-14T10:00:00+08:00',"
               " '2026-12-14T10:00:00+08:00')");
  // Matches source(1), whose details can then no longer be parsed.
  raw_exec(store_.path(),
           "UPDATE tasks SET details_json = '{broken' WHERE source LIKE '%1001.mkv'");

  const auto rows = store_.for_session(session());
  ASSERT_EQ(rows.size(), 2u);
  // Rows come by source, not by time of writing: source(2) was written first.
  EXPECT_EQ(rows[0]["source"], source(1).string());
  // Details that do not parse read as an empty object, so one broken row does not spoil the
  // listing.
  EXPECT_EQ(rows[0]["details"], Json::object());
  EXPECT_EQ(rows[1]["details"], (Json{{"n", 1}}));
  EXPECT_FALSE(rows[0].contains("details_json"));

  const Json summary = store_.summary();
  EXPECT_EQ(summary["completed"], 1);
  EXPECT_EQ(summary["no_clips"], 1);
  // An unknown status gets its own key and counts in the total: 1 + 1 + 1 = 3.
  EXPECT_EQ(summary["paused"], 1);
  EXPECT_EQ(summary["total"], 3);
}

TEST(TaskStoreHealth, MakesAHealthyBackupAndKeepsAYoungOne) {
  testing::TempDir dir;
  const fs::path database = dir / "tasks.db";
  TaskStore store(database);
  store.update(dir / "a.mkv", dir.path(), TaskStatus::queued, TaskStage::waiting);
  const Json health = store.health();
  EXPECT_EQ(health["healthy"], true);
  EXPECT_EQ(health["detail"], "ok");
  EXPECT_EQ(health["backup_available"], true);
  EXPECT_TRUE(health["recovery_message"].is_null());
  // The copy's temporary file must not stay behind once the backup is in place.
  EXPECT_FALSE(fs::exists(dir / "tasks.db.backup.tmp"));

  // Young backup: a new store leaves it alone.
  const auto first_backup_time = fs::last_write_time(store.backup_path());
  TaskStore again(database);
  EXPECT_EQ(fs::last_write_time(store.backup_path()), first_backup_time);
  EXPECT_EQ(again.summary()["total"], 1);
}

TEST(TaskStoreHealth, ABackupIsReplacedOnlyOnceOlderThanSixHours) {
  // Six hours are 21600 s; ten seconds either side leave room for the time the test itself takes.
  const struct {
    int age_seconds;
    bool replaced;
  } cases[] = {{21'590, false}, {21'610, true}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path database = dir / "tasks.db";
    {
      // The temporary store closes at the end of this statement and leaves a fresh backup, whose
      // time is then set back.
      TaskStore(database).update(dir / "a.mkv", dir.path(), TaskStatus::queued, TaskStage::waiting);
    }
    const fs::path backup = dir / "tasks.db.backup";
    const auto stamped = fs::file_time_type::clock::now() - std::chrono::seconds(c.age_seconds);
    fs::last_write_time(backup, stamped);
    TaskStore later(database);
    EXPECT_EQ(fs::last_write_time(backup) != stamped, c.replaced) << c.age_seconds;
  }
}

TEST(TaskStoreHealth, ADamagedCopyNeverReplacesTheBackup) {
  testing::TempDir dir;
  const fs::path database = dir / "tasks.db";
  {
    TaskStore store(database);
    // 60 rows with 200-character errors push the file past 8192 bytes, which the damage below
    // needs.
    for (int index = 0; index < 60; ++index) {
      store.update(dir / ("s" + std::to_string(index) + ".mkv"), dir.path(), TaskStatus::queued,
                   TaskStage::waiting, std::string(200, 'x'));
    }
  }
  const std::string good_backup = testing::read_file(dir / "tasks.db.backup");
  // At seven hours old the backup is due for replacement, so it survives only because the new copy
  // is rejected.
  fs::last_write_time(dir / "tasks.db.backup",
                      fs::file_time_type::clock::now() - std::chrono::hours(7));
  // Damage a data page; this process has checked the file already, so no quarantine runs.
  {
    std::string bytes = testing::read_file(database);
    ASSERT_GT(bytes.size(), 8192u);
    // Bytes 4096–8191 lie past the file header, so the file still looks like a database and the
    // damage has to be found by checking its content.
    std::fill(bytes.begin() + 4096, bytes.begin() + 8192, '\xff');
    testing::write_file(database, bytes);
  }
  TaskStore later(database);
  EXPECT_EQ(testing::read_file(dir / "tasks.db.backup"), good_backup);
  EXPECT_FALSE(fs::exists(dir / "tasks.db.backup.tmp"));
  EXPECT_EQ(later.health()["healthy"], false);
}

std::vector<fs::path> quarantined(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("tasks.db.corrupt-")) {
      found.push_back(entry.path().filename());
    }
  }
  // Sorting puts a database's bare name before the same name with a journal suffix; a test relies
  // on those positions.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(TaskStoreRecovery, QuarantinesACorruptFileAndRestoresTheBackup) {
  testing::TempDir dir;
  {
    testing::TempDir source_dir;
    // Built in another folder, so this process has not yet opened the tasks.db in dir and its
    // start-up check will still run there.
    TaskStore healthy(source_dir / "tasks.db");
    healthy.update(dir / "kept.mkv", dir.path(), TaskStatus::completed, TaskStage::completed);
    fs::copy_file(healthy.path(), dir / "tasks.db.backup");
  }
  testing::write_file(dir / "tasks.db", "this is not a database at all, just junk bytes....");
  // The journal belongs to the damaged file and has to move with it; left in place, it would sit
  // beside the restored database.
  testing::write_file(dir / "tasks.db-wal", "junk wal");

  TaskStore store(dir / "tasks.db");
  const auto moved = quarantined(dir.path());
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[2].string(), moved[0].string() + "-wal");
  EXPECT_EQ(testing::read_file(dir.path() / moved[2]), "junk wal");
  // The text in brackets is SQLite's own reason.
  EXPECT_EQ(*store.recovery_message(), "任务数据库损坏，已保留为" + moved[0].string() +
                                           "；已从健康备份恢复（file is not a database）");
  EXPECT_EQ(store.summary()["completed"], 1);
  EXPECT_EQ(store.health()["recovery_message"], *store.recovery_message());

  // The message belongs to the store that did the recovery; a later one finds a healthy file and
  // has none.
  TaskStore second(dir / "tasks.db");
  EXPECT_FALSE(second.recovery_message().has_value());
}

TEST(TaskStoreRecovery, StartsEmptyWithoutAUsableBackup) {
  testing::TempDir dir;
  testing::write_file(dir / "tasks.db", std::string(4096, '\x07'));
  TaskStore store(dir / "tasks.db");
  ASSERT_TRUE(store.recovery_message().has_value());
  // The message announces that tasks will be rebuilt from the recordings; the store itself starts
  // with no rows.
  EXPECT_NE(store.recovery_message()->find("；将从录播文件重建任务（"), std::string::npos);
  EXPECT_EQ(store.summary()["total"], 0);
  EXPECT_EQ(quarantined(dir.path()).size(), 1u);
}

TEST(TaskStoreRecovery, ProcessesStartingTogetherMoveTheDamagedFileOnceAndLoseNoRows) {
  for (const bool with_backup : {true, false}) {
    testing::TempDir dir;
    const fs::path database = dir / "tasks.db";
    if (with_backup) {
      // This store is closed before the forks below, because an SQLite connection must not be
      // carried into a child process.
      testing::TempDir source_dir;
      TaskStore healthy(source_dir / "tasks.db");
      healthy.update(dir / "kept.mkv", dir.path(), TaskStatus::completed, TaskStage::completed);
      fs::copy_file(healthy.path(), dir / "tasks.db.backup");
    }
    testing::write_file(database, std::string(8192, '\x07'));
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    for (int worker = 0; worker < kProcesses; ++worker) {
      children.push_back(fork_child([&, worker] {
        char go = 0;
        // Blocks until the parent writes, so the four children open the damaged file at nearly the
        // same moment.
        if (::read(start[0], &go, 1) != 1) {
          return false;
        }
        TaskStore store(database);
        return store.enqueue(dir / ("w" + std::to_string(worker) + ".mkv"), dir.path());
      }));
    }
    // One byte for each child, since each reads exactly one.
    const std::string go(kProcesses, 'g');
    ASSERT_EQ(::write(start[1], go.data(), go.size()), kProcesses);
    for (const pid_t child : children) {
      EXPECT_EQ(wait_child(child), 0) << with_backup;
    }
    ::close(start[0]);
    ::close(start[1]);
    // One damaged file, moved aside once: no process moved a database another had restored
    // or started afresh, so every row written after start-up is still there.
    EXPECT_EQ(quarantined(dir.path()).size(), 1u) << with_backup;
    TaskStore store(database);
    // Each child added one row: 4 in total without a backup, 5 with the restored kept.mkv.
    EXPECT_EQ(store.summary()["total"], kProcesses + (with_backup ? 1 : 0)) << with_backup;
    EXPECT_FALSE(fs::exists(dir / "tasks.db.restore.tmp"));
  }
}

TEST(TaskStoreProcesses, TwoWritingProcessesLoseNoRows) {
  testing::TempDir dir;
  const fs::path database = dir / "tasks.db";
  // The temporary store is closed before the forks. shared.mkv starts with 0 attempts.
  TaskStore(database).enqueue(dir / "shared.mkv", dir.path());
  auto writer = [&](int worker) {
    return fork_child([&, worker] {
      TaskStore store(database);
      for (int index = 0; index < 50; ++index) {
        const fs::path own =
            dir / ("w" + std::to_string(worker) + "_" + std::to_string(index) + ".mkv");
        store.enqueue(own, dir.path());
        store.update(own, dir.path(), TaskStatus::completed, TaskStage::completed, std::nullopt,
                     Json{{"w", worker}});
        // Both writers raise the same counter, 50 times each. Reading the count and writing it
        // back in separate, unguarded steps could lose some, and the sum would fall below 100.
        store.update(dir / "shared.mkv", dir.path(), TaskStatus::processing, TaskStage::analysis,
                     std::nullopt, Json(), AttemptCount::increment);
      }
      return true;
    });
  };
  const pid_t first = writer(1);
  const pid_t second = writer(2);
  EXPECT_EQ(wait_child(first), 0);
  EXPECT_EQ(wait_child(second), 0);

  TaskStore store(database);
  // These are the 50 own rows of each writer; shared.mkv stays processing and is not counted.
  EXPECT_EQ(store.summary()["completed"], 100);
  EXPECT_EQ(row_of(store, dir / "shared.mkv")["attempts"], 100);
}

TEST(TaskStoreProcesses, AWriterKilledMidTransactionLeavesNoTraceAndNoLock) {
  testing::TempDir dir;
  const fs::path database = dir / "tasks.db";
  // Created in another process, so this one still runs its start-up check on the file the
  // killed writer leaves behind.
  ASSERT_EQ(wait_child(fork_child(
                [&] { return TaskStore(database).enqueue(dir / "before.mkv", dir.path()); })),
            0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = fork_child([&] {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    // BEGIN IMMEDIATE takes the write lock at once, so the child dies holding it, with a row not
    // yet committed.
    sqlite3_exec(db,
                 "BEGIN IMMEDIATE; INSERT INTO tasks (source, session, status, stage, created_at,"
                 " updated_at) VALUES ('/half.mkv', '/', 'queued', 'waiting', 'a', 'a');",
                 nullptr, nullptr, nullptr);
    (void)::write(ready[1], "x", 1);
    ::pause();
    return true;
  });
  // The byte arrives after the insert has run, so the kill cannot come too early.
  char signal_byte = 0;
  ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1);
  ::kill(child, SIGKILL);
  EXPECT_EQ(wait_child(child), -SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);

  // The killed child did not close its connection, so the journal stays behind and the store has
  // to open over it.
  ASSERT_TRUE(fs::exists(dir / "tasks.db-wal"));
  TaskStore store(database);
  EXPECT_FALSE(store.recovery_message().has_value());
  EXPECT_EQ(store.health()["healthy"], true);
  EXPECT_TRUE(store.enqueue(dir / "after.mkv", dir.path()));
  // The two rows are before.mkv and after.mkv; the uncommitted /half.mkv is gone.
  EXPECT_EQ(store.summary()["total"], 2);
  EXPECT_TRUE(quarantined(dir.path()).empty());
}

TEST(TaskStoreProcesses, ALockedDatabaseIsWaitedForAndNeverQuarantined) {
  testing::TempDir dir;
  const fs::path database = dir / "tasks.db";
  {
    testing::TempDir other;
    TaskStore creator(other / "tasks.db");  // this process has not checked `database` yet
    creator.enqueue(dir / "kept.mkv", dir.path());
    fs::copy_file(creator.path(), database);
  }
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child holds the database exclusively until this process has given up its integrity
  // check, then commits while the store waits for the lock.
  const pid_t child = fork_child([&] {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    // In WAL mode a plain BEGIN EXCLUSIVE still lets other connections read; the exclusive locking
    // mode keeps readers out too, so the store's check cannot get at the file.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                 " UPDATE tasks SET stage = 'held';",
                 nullptr, nullptr, nullptr);
    (void)::write(ready[1], "x", 1);
    char go = 0;
    (void)::read(release[0], &go, 1);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
  });
  char signal_byte = 0;
  ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1);

  // The check runs under the maintenance lock: once this process has held it and let it go,
  // the check is over and the child may commit.
  const fs::path maintenance = dir / "tasks.db.backup.lock";
  bool check_seen = false;
  // Started after the fork, so the child is not forked while this thread runs, and before the
  // store, whose constructor blocks the main thread.
  std::thread releaser([&] {
    const auto held = [&] { return platform::process_holds_file_lock(::getpid(), maintenance); };
    // Waits to see the lock held first, because "not held" is also true before the check begins.
    // The byte is sent even if a wait times out, so the child is not left hanging; check_seen
    // reports that case.
    check_seen = testing::eventually(held) && testing::eventually([&] { return !held(); });
    (void)::write(release[1], "x", 1);
  });
  std::optional<TaskStore> store;
  EXPECT_NO_THROW(store.emplace(database, std::chrono::milliseconds(500)));
  // The thread writes check_seen, so it is joined before the value is read.
  releaser.join();
  EXPECT_TRUE(check_seen);
  EXPECT_EQ(wait_child(child), 0);
  for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
    ::close(fd);
  }
  ASSERT_TRUE(store.has_value());
  EXPECT_FALSE(store->recovery_message().has_value());
  EXPECT_TRUE(quarantined(dir.path()).empty());
  // The child's committed stage is there, so this is the original database and not a restored or
  // empty one.
  EXPECT_EQ(row_of(*store, dir / "kept.mkv")["stage"], "held");
  EXPECT_EQ(store->health()["healthy"], true);
}

TEST(TaskStoreProcesses, ANewDatabaseAnotherWriterHoldsIsWaitedFor) {
  testing::TempDir dir;
  const fs::path database = dir / "tasks.db";
  // Another process has just created the file and holds its write lock, as when the monitor
  // and the API start together on a new workspace or after a damaged file went without a
  // backup. Turning the file to WAL needs that lock, and SQLite refuses it at once rather
  // than wait.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The writer holds on for a second, which the store meets while it opens the file; the
  // store must outwait the hold, however late the writer lets go within its 15 s wait.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  bool queued = false;
  EXPECT_NO_THROW(queued = TaskStore(database).enqueue(dir / "a.mkv", dir.path()));
  // The thread uses holder, so it has to finish before the connection is closed.
  releaser.join();
  sqlite3_close(holder);
  EXPECT_TRUE(queued);
  EXPECT_EQ(TaskStore(database).summary()["total"], 1);
}

// A link in the database's place had the store judge the file it names, move that file aside
// in its own folder and write a database (and its journals and backup) there instead: a link to
// a seller's document, or to a device, lost it to the task store.
TEST(TaskStoreRecovery, ALinkInTheDatabasesPlaceIsMovedAsideAndWhatItNamesIsLeftAlone) {
  const struct {
    const char* name;
    std::function<fs::path(const fs::path& elsewhere)> make;  // what the link names
  } kinds[] = {
      {"a document of another program",
       [](const fs::path& elsewhere) {
         testing::write_file(elsewhere / "账本.xlsx", "the seller's own bytes");
         return elsewhere / "账本.xlsx";
       }},
      {"a pipe",
       [](const fs::path& elsewhere) {
         EXPECT_EQ(::mkfifo((elsewhere / "pipe").c_str(), 0600), 0);
         return elsewhere / "pipe";
       }},
      {"nothing yet (the store would make it there)",
       [](const fs::path& elsewhere) { return elsewhere / "made-here.db"; }},
      {"a healthy database of another store",
       [](const fs::path& elsewhere) {
         // Local to the lambda, so this store is closed before the folder is listed.
         TaskStore other(elsewhere / "other.db");
         other.update(elsewhere / "theirs.mkv", elsewhere, TaskStatus::completed,
                      TaskStage::completed);
         return other.path();
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    testing::TempDir elsewhere;
    const fs::path target = kind.make(elsewhere.path());
    std::vector<fs::path> before;
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) {
      before.push_back(entry.path());
    }
    // For the target that does not exist this is not_found, and it must still be so afterwards.
    const auto status_before = fs::status(target).type();
    fs::create_symlink(target, dir / "tasks.db");

    TaskStore store(dir / "tasks.db");
    // The store keeps the name it was given and does not report the link's target.
    EXPECT_EQ(store.path(), dir / "tasks.db");
    store.update(dir / "ours.mkv", dir.path(), TaskStatus::completed, TaskStage::completed);
    // The one row is ours.mkv: the row in the linked healthy database must not show up here.
    EXPECT_EQ(store.summary()["total"], 1);
    // symlink_status does not follow links, so a link still in place would fail here.
    EXPECT_EQ(fs::symlink_status(dir / "tasks.db").type(), fs::file_type::regular);
    const auto moved = quarantined(dir.path());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(dir.path() / moved[0])) << "the link itself is kept aside";
    EXPECT_NE(store.recovery_message()->find("数据库位置不是普通文件"), std::string::npos);

    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) {
      after.push_back(entry.path());
    }
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "nothing made, moved or removed where the link pointed";
    EXPECT_EQ(fs::status(target).type(), status_before);
    // Opening the pipe for reading would block without a writer, so contents are compared for the
    // document alone.
    if (status_before == fs::file_type::regular && target.extension() == ".xlsx") {
      EXPECT_EQ(testing::read_file(target), "the seller's own bytes");
    }
  }
}

TEST(TaskDatabasePath, UsesTheSettingOrTheAccountRuntimeFolder) {
  testing::TempDir dir;
  utils::ProjectPaths paths;
  paths.runtime = dir / "runtime";
  // With an account runtime set, a relative setting is resolved there and a blank one gives its
  // tasks.db; without one, the default falls back to runtime.
  paths.account_runtime = dir / "ws/runtime";
  utils::ProjectPaths without_account;
  without_account.runtime = dir / "runtime";
  struct Case {
    Json setting;
    utils::ProjectPaths paths;
    fs::path expected;
  } cases[] = {
      {Json(), paths, dir / "ws/runtime/tasks.db"},
      {"  ", paths, dir / "ws/runtime/tasks.db"},
      {"db/custom.db", paths, dir / "ws/runtime/db/custom.db"},
      {(dir / "abs/x.db").string(), paths, dir / "abs/x.db"},
      {Json(), without_account, dir / "runtime/tasks.db"},
      // A link at the database's name is where the database is, not what the link names.
      {"linked.db", paths, dir / "ws/runtime/linked.db"},
  };
  fs::create_directories(dir / "ws/runtime");
  fs::create_symlink(dir / "abs/x.db", dir / "ws/runtime/linked.db");
  for (const auto& item : cases) {
    Json config = {{"paths", Json::object()}};
    // A null setting leaves the key out, so those rows test a missing setting and not a JSON null.
    if (!item.setting.is_null()) {
      config["paths"]["task_database"] = item.setting;
    }
    EXPECT_EQ(task_queue::task_database_path(config, item.paths), item.expected)
        << item.setting.dump();
  }
}

}  // namespace
}  // namespace vosketra::task_store
