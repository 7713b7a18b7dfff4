/*
 * Checks how a session's task rows are folded into the one record kept in pipeline.json. The first
 * tests hand rows straight to reconcile_session_pipeline, which combines them with the status in
 * session.json and the clips on disk, and compare the returned record with the file. The rebuild
 * tests go through a TaskStore instead, and use forked processes to check that rebuilds of one
 * session take turns on its lock file. The last test pins the texts of the pipeline statuses.
 */
#include "capture/session_state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "config/utils.hpp"
#include "support/enum_texts.hpp"
#include "support/eventually.hpp"
#include "support/open_descriptors.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::session_state {
namespace {

namespace fs = std::filesystem;

// Builds a row as the task store would give it. Character 11 of the name is the last digit of the
// segment number, so segment_0002.mkv is created at 10:00:02 and creation order follows the
// number, not the place in the vector. A name shorter than 11 characters would make substr throw.
Json row(const std::string& segment, const std::string& status, const std::string& stage,
         const std::string& updated_at, Json error = Json(), Json completed_at = Json()) {
  return Json{{"source", "/rec/a/2026-12-14/s1/segments/" + segment},
              {"status", status},
              {"stage", stage},
              {"error", std::move(error)},
              {"created_at", "2026-12-14T10:00:0" + segment.substr(11, 1) + "+08:00"},
              {"updated_at", updated_at},
              {"completed_at", std::move(completed_at)},
              {"details", Json::object()}};
}

// The cases fix the precedence: a processing row decides first, then a queued one, then failures,
// and only when the rows are finished does the session's own status choose between recording and
// completed. Thus a completed session with a queued row still reads as processing. A status nobody
// knows, such as paused, counts as unfinished and gives processing and waiting. Among equals
// updated_at decides, not position: T5 beats T4 for processing rows, while T6 beats T7 for queued
// ones.
TEST(ReconcileSessionPipeline, DecidesStatusAndStageFromTheRows) {
  struct Case {
    std::string name;
    std::vector<Json> rows;
    std::string session_status;
    std::string status;
    std::string stage;
    // Json() is null, so these cases expect the error to be null rather than an empty string. In
    // the failures case the text comes from segment_0002, although segment_0003 failed later with
    // a null error.
    Json error;
  } cases[] = {
      {"active render wins",
       {row("segment_0001.mkv", "completed", "completed", "T1"),
        row("segment_0002.mkv", "processing", "rendering", "T3"),
        row("segment_0003.mkv", "queued", "waiting", "T2")},
       "completed",
       "processing",
       "rendering",
       Json()},
      {"latest processing row",
       {row("segment_0001.mkv", "processing", "cutting", "T5"),
        row("segment_0002.mkv", "processing", "analysis", "T4")},
       "recording",
       "processing",
       "cutting",
       Json()},
      {"earliest queued row",
       {row("segment_0001.mkv", "queued", "recovery_waiting", "T7"),
        row("segment_0002.mkv", "queued", "retry_requested", "T6")},
       "completed",
       "processing",
       "retry_requested",
       Json()},
      {"failures",
       {row("segment_0001.mkv", "completed", "completed", "T1"),
        row("segment_0002.mkv", "failed", "failed", "T2", "渲染失败"),
        row("segment_0003.mkv", "failed", "failed", "T3")},
       "completed",
       "completed_with_errors",
       "failed",
       "渲染失败"},
      {"still recording",
       {row("segment_0001.mkv", "completed", "completed", "T1"),
        row("segment_0002.mkv", "no_clips", "no_clips", "T2")},
       "recording",
       "recording",
       "recording",
       Json()},
      {"finished",
       {row("segment_0001.mkv", "no_clips", "no_clips", "T2")},
       "stopped",
       "completed",
       "completed",
       Json()},
      {"unknown status",
       {row("segment_0001.mkv", "paused", "x", "T2")},
       "stopped",
       "processing",
       "waiting",
       Json()},
  };
  for (const auto& item : cases) {
    // A new directory per case, so a pipeline.json left by the case before cannot satisfy the last
    // comparison.
    testing::TempDir dir;
    utils::write_json(dir / "session.json", Json{{"status", item.session_status}});
    const auto record = reconcile_session_pipeline(dir.path(), item.rows);
    ASSERT_TRUE(record.has_value()) << item.name;
    EXPECT_EQ((*record)["status"], item.status) << item.name;
    EXPECT_EQ((*record)["current_stage"], item.stage) << item.name;
    EXPECT_EQ((*record)["error"], item.error) << item.name;
    EXPECT_EQ(utils::read_json(dir / "pipeline.json"), *record) << item.name;
  }
}

TEST(ReconcileSessionPipeline, WritesTheFullRecord) {
  testing::TempDir dir;
  utils::write_json(dir / "session.json", Json{{"status", "completed"}});
  // Two of these four count as final videos: the name must end in _final.mp4 and the folder must
  // be a segment's. They are created with segment_0002 first, so the sorted list expected below
  // does not come from creation order.
  for (const char* clip :
       {"clips/segment_0002/final/clip_002_final.mp4",
        "clips/segment_0001/final/clip_001_final.mp4", "clips/segment_0001/final/clip_001.mp4",
        "clips/other/final/clip_9_final.mp4"}) {
    fs::create_directories((dir / clip).parent_path());
    testing::write_file(dir / clip, "x");
  }
  std::vector<Json> rows = {
      row("segment_0002.mkv", "completed", "completed", "T4", Json(), "2026-12-14T11:00:00+08:00"),
      row("segment_0001.mkv", "failed", "failed", "T3",
          "切片失败 https://cdn/x.flv?sign=1 联系 13800138000"),
      Json("not a row"),
  };
  // Index 0 is segment_0002 here but becomes segments[1] in the record, which is ordered by
  // segment. The fields erased from the other row must come back as defaults: an empty object for
  // details and waiting for the stage.
  rows[0]["details"] = Json{{"clips", 1}};
  rows[1].erase("details");
  rows[1].erase("stage");
  const Json record = *reconcile_session_pipeline(dir.path(), rows);
  EXPECT_EQ(record["schema_version"], 2);
  EXPECT_EQ(record["mode"], "incremental_queue");
  EXPECT_EQ(record["session"], fs::weakly_canonical(dir.path()).string());
  // The earliest created_at among the rows, taken from segment_0001 although it stands second in
  // the vector.
  EXPECT_EQ(record["started_at"], "2026-12-14T10:00:01+08:00");
  EXPECT_EQ(record["completed_at"], "2026-12-14T11:00:00+08:00");
  // The string in the rows is dropped before counting: one failed and one completed make the total
  // of 2.
  EXPECT_EQ(record["segment_summary"], (Json{{"total", 2},
                                             {"queued", 0},
                                             {"processing", 0},
                                             {"failed", 1},
                                             {"completed", 1},
                                             {"no_clips", 0}}));
  // Stops the test on a wrong size, since indexing a const Json array past its end is undefined.
  ASSERT_EQ(record["segments"].size(), 2u);
  EXPECT_EQ(record["segments"][0]["segment"], "segment_0001.mkv");
  EXPECT_EQ(record["segments"][0]["stage"], "waiting");
  EXPECT_EQ(record["segments"][0]["details"], Json::object());
  EXPECT_EQ(record["segments"][1]["details"], (Json{{"clips", 1}}));
  // The URL keeps its path and loses what follows the question mark, and the phone number is
  // replaced whole. Both the segment's error and the session's error must be masked, as the raw
  // text would otherwise reach the file through either.
  const std::string masked = "切片失败 https://cdn/x.flv?[查询参数已隐藏] 联系 [手机号已隐藏]";
  EXPECT_EQ(record["segments"][0]["error"], masked);
  EXPECT_EQ(record["error"], masked);
  EXPECT_EQ(record["final_video_count"], 2);
  EXPECT_EQ(record["final_videos"],
            (Json{(fs::weakly_canonical(dir.path()) / "clips/segment_0001/final/clip_001_final.mp4")
                      .string(),
                  (fs::weakly_canonical(dir.path()) / "clips/segment_0002/final/clip_002_final.mp4")
                      .string()}));
}

TEST(ReconcileSessionPipeline, LeavesTheFileAloneWithoutRows) {
  testing::TempDir dir;
  testing::write_file(dir / "pipeline.json", "{\"schema_version\": 1}");
  EXPECT_FALSE(reconcile_session_pipeline(dir.path(), {}).has_value());
  // A vector holding nothing but a non-object counts as having no rows, so the older file must
  // stay byte for byte as it was.
  EXPECT_FALSE(reconcile_session_pipeline(dir.path(), {Json(3)}).has_value());
  EXPECT_EQ(testing::read_file(dir / "pipeline.json"), "{\"schema_version\": 1}");
  const Json record =
      *reconcile_session_pipeline(dir.path(), {row("segment_0001.mkv", "queued", "", "T")});
  // This session has no clips directory at all; the record then states zero and an empty array,
  // not null.
  EXPECT_EQ(record["final_video_count"], 0);
  EXPECT_EQ(record["final_videos"], Json::array());
}

// The stage a writer reaches at `step`: the last step's stage is written at no other step, so
// a rebuild that left an earlier row standing shows.
task_store::TaskStage stage_of_step(int step, int steps) {
  constexpr task_store::TaskStage kEarlier[] = {task_store::TaskStage::transcription,
                                                task_store::TaskStage::analysis,
                                                task_store::TaskStage::cutting};
  // With 25 steps, step 23 gives cutting (23 % 3 is 2) and step 24 gives publishing.
  return step == steps - 1 ? task_store::TaskStage::publishing : kEarlier[step % 3];
}

TEST(RebuildSessionPipeline, ConcurrentRebuildsLeaveTheLatestRowsStanding) {
  testing::TempDir dir;
  const fs::path session = dir / "session";
  fs::create_directories(session);
  const fs::path database = dir / "tasks.db";
  // The temporary store is destroyed at the end of this statement, before the forks, so each child
  // opens a store of its own. The row it leaves is never updated by a worker and stays queued.
  task_store::TaskStore(database).enqueue(session / "segment_0000.mkv", session);
  constexpr int kSteps = 25;
  std::vector<pid_t> children;
  for (int worker = 1; worker <= 2; ++worker) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Expectations that fail in a child would not reach the parent's test result, so the outcome
      // travels as the exit code. Exceptions are caught and the child ends with _exit, which keeps
      // it from returning into the copied test runner and running its destructors.
      bool ok = true;
      try {
        task_store::TaskStore store(database);
        const fs::path source = session / ("segment_000" + std::to_string(worker) + ".mkv");
        for (int step = 0; step < kSteps; ++step) {
          store.update(source, session, task_store::TaskStatus::processing,
                       stage_of_step(step, kSteps));
          // A rebuild follows every update, so the two workers make 50 in all on one file. Were
          // rows read before the lock was taken, a slow rebuild could overwrite a newer record
          // with its older rows.
          rebuild_session_pipeline(session, store);
        }
      } catch (...) {
        ok = false;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json record = utils::read_json(session / "pipeline.json");
  // Index 0 is the row enqueued before the forks; 1 and 2 belong to the workers.
  ASSERT_EQ(record["segments"].size(), 3u);
  const std::string last(task_store::task_stage_text(stage_of_step(kSteps - 1, kSteps)));
  EXPECT_EQ(record["segments"][1]["stage"], last);
  EXPECT_EQ(record["segments"][2]["stage"], last);
  EXPECT_EQ(record["segment_summary"]["processing"], 2);
}

TEST(RebuildSessionPipeline, WaitsWhileAnotherProcessRebuildsTheSession) {
  testing::TempDir dir;
  const fs::path session = dir / "session";
  fs::create_directories(session);
  task_store::TaskStore store(dir / "tasks.db");
  store.enqueue(session / "segment_0001.mkv", session);
  // Two pipes order the processes: the child reports on held that it has the lock, then blocks on
  // release until the parent lets it go. No step depends on a sleep.
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The lock is held for as long as the child lives. As _exit skips destructors, it is freed
    // when the kernel closes the child's descriptors.
    platform::FileLock lock(session / kPipelineLockName);
    const bool locked = lock.try_lock();
    (void)::write(held[1], locked ? "h" : "n", 1);
    char byte = 0;
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  // An 'n' means the child did not get the lock, and the rest would then prove nothing about
  // waiting.
  ASSERT_EQ(byte, 'h');
  std::thread rebuild([&] { rebuild_session_pipeline(session, store); });
  // Once the rebuild has opened the lock it only waits for it; the file written right after
  // the release below shows a write would have been seen.
  const fs::path lock_file = fs::weakly_canonical(session / kPipelineLockName);
  ASSERT_TRUE(testing::eventually([&] { return testing::descriptors_on(lock_file) > 0; }));
  EXPECT_FALSE(fs::exists(session / "pipeline.json"));  // cannot be written while held
  (void)::write(release[1], "x", 1);
  // Returns once the rebuild has taken the freed lock and written its file, so the read below
  // cannot come too early.
  rebuild.join();
  ::waitpid(child, nullptr, 0);
  // No session.json exists here; the single queued row is enough to give processing.
  EXPECT_EQ(utils::read_json(session / "pipeline.json")["status"], "processing");
  for (int fd : {held[0], held[1], release[0], release[1]}) {
    ::close(fd);
  }
}

// The rejected texts include queued and waiting, which rows use for their own status and stage,
// and near misses in case and trailing space, so parsing has to match exactly.
TEST(PipelineStatus, EachStatusHasItsPipelineJsonTextAndOtherTextsAreNone) {
  testing::expect_enum_texts<PipelineStatus>(
      {{PipelineStatus::processing, "processing"},
       {PipelineStatus::recording, "recording"},
       {PipelineStatus::completed, "completed"},
       {PipelineStatus::completed_with_errors, "completed_with_errors"},
       {PipelineStatus::failed, "failed"}},
      pipeline_status_text, parse_pipeline_status,
      {"", "queued", "waiting", "COMPLETED", "completed "});
}

}  // namespace
}  // namespace vosketra::session_state
