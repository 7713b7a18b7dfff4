/*
 * Drives a run of the session pipeline through nine fake stages and checks what it leaves in
 * pipeline.json, what it logs and what it throws. The fixture owns a temporary session folder, a
 * clock that moves by hand and maps that tell a stage what to answer or throw; run() builds the
 * stage table afresh and the stages write back into the fixture. Later tests leave the fixture and
 * call the smaller pieces directly: the check of a stage's result, the status texts, the
 * compacting of results and the real stage table. Chinese messages are compared as whole strings,
 * so a change of wording in the pipeline shows up here.
 */
#include "roles/pipeline.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "speech/corrector.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

// The order matters as much as the names: the fixture builds its stage table from this list, and
// the tests compare it with the calls made and with the keys under "stages". Elsewhere stages[2]
// is taken to be "correction".
const std::vector<std::string> kStageNames = {"post_process",    "transcription",  "correction",
                                              "analysis",        "cutting",        "rendering",
                                              "quality_control", "opening_review", "publishing"};

// Matches the level and the whole message exactly. The right text at another level, or the text
// inside a longer message, counts as not logged.
bool logged(const std::shared_ptr<CapturedLog>& sink, spdlog::level::level_enum level,
            const std::string& text) {
  for (const auto& [record_level, message] : sink->records()) {
    if (record_level == level && message == text) {
      return true;
    }
  }
  return false;
}

// Nine stages answering from `results` (a completed status by default) and noting each call.
class PipelineRunTest : public ::testing::Test {
 protected:
  // A session without a "segments" folder is refused before the first stage, so it must exist for
  // the other tests. It is left empty, which lets one test delete it with a plain fs::remove.
  PipelineRunTest() { fs::create_directories(session / "segments"); }

  // Each stage captures the fixture by pointer and its own name by copy, so the table may outlive
  // the loop but not the fixture.
  std::vector<Stage> stages() {
    std::vector<Stage> table;
    for (const auto& name : kStageNames) {
      table.push_back(
          {name,
           [this, name](const fs::path& folder, const Json&, const logging::Logger&, bool force) {
             // A forced call is noted with a trailing "!", as in "post_process!", so one list
             // shows both the order of the calls and the force flag each stage received.
             calls.push_back(name + (force ? "!" : ""));
             EXPECT_EQ(folder, session);
             // The clock moves before the stage can throw, so a failing stage takes its two
             // seconds as well. The call has been noted by then too, which is why calls.back()
             // names the stage that failed.
             time.elapsed += std::chrono::seconds(2);
             if (auto found = thrown.find(name); found != thrown.end()) {
               throw corrector::CorrectionError(found->second);
             }
             auto found = results.find(name);
             return found != results.end() ? found->second : Json{{"status", "completed"}};
           }});
    }
    return table;
  }

  // Runs with an empty configuration. The calls list is not cleared here: a test that runs twice
  // clears it itself, or it would hold both runs.
  Json run(const PipelineOptions& options = {}) {
    return run_stages(session, Json::object(), logger, options, stages(), time);
  }
  Json stored() const { return utils::read_json(session / "pipeline.json"); }

  // Declared before session, whose initialiser uses it; members are built in the order of their
  // declaration.
  testing::TempDir root;
  // Resolved in the same way as the pipeline's own paths, so that the session text in
  // pipeline.json and in the messages can be compared as it stands.
  fs::path session = utils::resolve_path(root / "s1");
  testing::ScriptedTime time{std::chrono::hours(24 * 365 * 56)};
  std::pair<logging::Logger, std::shared_ptr<CapturedLog>> captured = CapturedLog::make();
  logging::Logger logger = captured.first;
  std::shared_ptr<CapturedLog> sink = captured.second;
  std::map<std::string, Json> results;
  std::map<std::string, std::string> thrown;
  std::vector<std::string> calls;
};

TEST_F(PipelineRunTest, RunsTheNineStagesInOrderAndRecordsCompactResultsAndFinalVideos) {
  // Given out of order and with a "segments" key that is not kept, so the dump compared below
  // shows both the reordering and the dropping of unknown keys.
  results["analysis"] = {{"total_clips", 4},     {"status", "completed"},   {"segments", "ignored"},
                         {"failed_segments", 0}, {"completed_segments", 2}, {"total_segments", 2}};
  const fs::path final_dir = session / "clips" / "segment_0001" / "final";
  // Clip 002 is written before 001 so that the sorted list expected below cannot come from the
  // order of creation. Of the four files here two count: the empty one is left out, and so is the
  // one under "other", which is not a segment folder.
  testing::write_file(final_dir / "clip_002_final.mp4", "video");
  testing::write_file(final_dir / "clip_001_final.mp4", "video");
  testing::write_file(final_dir / "clip_003_final.mp4", "");  // an interrupted render
  testing::write_file(session / "clips" / "other" / "final" / "clip_001_final.mp4", "video");

  const Json state = run();
  EXPECT_EQ(calls, kStageNames);
  EXPECT_EQ(state, stored());
  EXPECT_EQ(state["schema_version"], 1);
  EXPECT_EQ(state["status"], "completed");
  EXPECT_EQ(state["session"], session.string());
  EXPECT_TRUE(state["current_stage"].is_null());
  EXPECT_TRUE(state["error"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) {
    keys.push_back(key);
  }
  // The whole list is compared in order, so adding, removing or moving a top-level key of
  // pipeline.json fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "status", "session", "current_stage",
                                            "started_at", "started_at_utc", "completed_at",
                                            "completed_at_utc", "stages", "final_video_count",
                                            "final_videos", "error"}));
  std::vector<std::string> names;
  for (const auto& [name, stage] : state["stages"].items()) {
    names.push_back(name);
    EXPECT_EQ(stage["status"], "completed") << name;
    EXPECT_TRUE(stage["error"].is_null()) << name;
  }
  EXPECT_EQ(names, kStageNames);
  // Stage times come from the run's clock: each stage took two seconds.
  const auto start = time_text::parse_iso(state["started_at"].get<std::string>());
  const auto analysis_start =
      time_text::parse_iso(state["stages"]["analysis"]["started_at"].get<std::string>());
  const auto analysis_end =
      time_text::parse_iso(state["stages"]["analysis"]["completed_at"].get<std::string>());
  // The optionals are dereferenced below, so a time that cannot be parsed has to end the test at
  // this point.
  ASSERT_TRUE(start && analysis_start && analysis_end);
  // Three stages of two seconds each run before analysis, hence 3 x 2 = 6.
  EXPECT_EQ(*analysis_start - *start, std::chrono::seconds(6));
  EXPECT_EQ(*analysis_end - *analysis_start, std::chrono::seconds(2));
  EXPECT_EQ(state["stages"]["analysis"]["result"].dump(),
            R"({"status":"completed","total_segments":2,"completed_segments":2,)"
            R"("failed_segments":0,"total_clips":4})");
  EXPECT_EQ(state["final_video_count"], 2);
  EXPECT_EQ(state["final_videos"], (Json{(final_dir / "clip_001_final.mp4").string(),
                                         (final_dir / "clip_002_final.mp4").string()}));
  EXPECT_TRUE(logged(sink, spdlog::level::info, "开始自动后处理：" + session.string()));
  EXPECT_TRUE(logged(sink, spdlog::level::info, "流水线阶段：quality_control"));
  EXPECT_TRUE(logged(sink, spdlog::level::info, "自动后处理完成：生成2条成片"));
  EXPECT_TRUE(
      logged(sink, spdlog::level::info, "流水线状态：" + (session / "pipeline.json").string()));
}

TEST_F(PipelineRunTest, ACompletedSessionOfEitherSchemaIsSkippedUnlessForced) {
  for (const int schema : {1, 2}) {
    calls.clear();
    // The extra key "x" shows that the finished file is handed back and left on disk as it was,
    // not rebuilt from the known fields.
    const Json finished = {{"schema_version", schema}, {"status", "completed"}, {"x", 1}};
    utils::write_json(session / "pipeline.json", finished);
    EXPECT_EQ(run(), finished);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(stored(), finished);
    EXPECT_TRUE(logged(sink, spdlog::level::info,
                       "跳过已完成流水线：" + (session / "pipeline.json").string()));
  }
  results["rendering"] = {{"status", "completed"}, {"total_clips", 3}};
  // The loop left a completed file of schema 2. Force ignores it, runs the nine stages and writes
  // schema 1 in its place.
  const Json forced = run({.force = true});
  EXPECT_EQ(calls.size(), kStageNames.size());
  EXPECT_EQ(calls.front(), "post_process!");
  EXPECT_EQ(forced["schema_version"], 1);
  EXPECT_EQ(forced["stages"]["rendering"]["result"]["total_clips"], 3);

  // A run that is not finished is taken up again.
  utils::write_json(session / "pipeline.json", Json{{"status", "failed"}});
  calls.clear();
  run();
  EXPECT_EQ(calls.size(), kStageNames.size());
}

TEST_F(PipelineRunTest, OnlyAStatusSpelledCompletedIsSkipped) {
  // The comparison is exact and minds case. "completed_with_errors" belongs in the list because
  // such a session still has failed segments to take up.
  for (const char* status : {"completed_with_errors", "recording", "processing", "Completed", ""}) {
    calls.clear();
    utils::write_json(session / "pipeline.json", Json{{"schema_version", 2}, {"status", status}});
    EXPECT_EQ(run()["status"], "completed") << status;
    EXPECT_EQ(calls, kStageNames) << status;
  }
}

TEST_F(PipelineRunTest, AFailingResultStopsTheRunAndIsRecordedBeforeItIsThrown) {
  // Two kinds of failure in one run: analysis lost one segment but has four clips, so it only
  // warns, while rendering reports "completed" with two failed clips and no successes, so its
  // count stops the run.
  results["analysis"] = {{"status", "completed_with_errors"},
                         {"completed_segments", 3},
                         {"failed_segments", 1},
                         {"total_clips", 4}};
  results["rendering"] = {{"status", "completed"}, {"failed_clips", 2}};
  try {
    run();
    FAIL() << "no error";
  } catch (const PipelineError& error) {
    EXPECT_STREQ(error.what(), "rendering存在2个失败任务");
  }
  EXPECT_TRUE(logged(sink, spdlog::level::warn,
                     "大模型分析部分成功：成功3段，失败1段，已有4个候选继续生成成片；"
                     "失败分段保留，稍后可单独补跑"));
  // The run threw and returned nothing, so the state has to come from disk. That also proves it
  // was written before the exception left.
  const Json state = stored();
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["error"], "rendering存在2个失败任务");
  // A stopped run keeps the name of the stage that stopped it; a run that reaches the end sets
  // this to null.
  EXPECT_EQ(state["current_stage"], "rendering");
  EXPECT_TRUE(state["completed_at"].is_string());
  EXPECT_TRUE(state["completed_at_utc"].is_string());
  const Json& rendering = state["stages"]["rendering"];
  EXPECT_EQ(rendering["status"], "failed");
  EXPECT_EQ(rendering["error"], "rendering存在2个失败任务");
  EXPECT_TRUE(rendering["result"].is_null());
  EXPECT_TRUE(rendering["completed_at"].is_string());
  EXPECT_EQ(state["stages"]["analysis"]["status"], "completed");
  for (const char* later : {"quality_control", "opening_review", "publishing"}) {
    EXPECT_EQ(state["stages"][later]["status"], "pending") << later;
    EXPECT_TRUE(state["stages"][later]["started_at"].is_null()) << later;
  }
  EXPECT_EQ(calls.back(), "rendering");
}

TEST_F(PipelineRunTest, AFailedSegmentIsRecordedWhileTheOthersGoThroughEveryStage) {
  // Built from the stage, the number of failures, and the failed entry's segment with its error in
  // full-width brackets. The same text is expected as the run's error, as the stage's error and at
  // the head of the warning.
  const std::string failure =
      "post_process存在1个失败任务：segment_0002.mkv（录制分段没有音频轨道，无法进入Whisper转写）";
  results["post_process"] = {{"status", "completed_with_errors"},
                             {"total_segments", 3},
                             {"completed_segments", 2},
                             {"failed_segments", 1},
                             {"results",
                              {{{"segment", "segment_0002.mkv"},
                                {"status", "failed"},
                                {"error", "录制分段没有音频轨道，无法进入Whisper转写"}}}}};
  const fs::path final_dir = session / "clips" / "segment_0001" / "final";
  testing::write_file(final_dir / "clip_001_final.mp4", "video");

  const Json state = run();
  EXPECT_EQ(calls, kStageNames);
  EXPECT_EQ(state, stored());
  EXPECT_EQ(state["status"], "completed_with_errors");
  EXPECT_EQ(state["error"], failure);
  EXPECT_TRUE(state["current_stage"].is_null());
  EXPECT_TRUE(state["completed_at"].is_string());
  const Json& prepared = state["stages"]["post_process"];
  // The stage itself is "completed" although its error is filled in; the partial failure shows in
  // the status of the whole run.
  EXPECT_EQ(prepared["status"], "completed");
  EXPECT_EQ(prepared["error"], failure);
  EXPECT_EQ(prepared["result"]["failed_segments"], 1);
  EXPECT_TRUE(state["stages"]["transcription"]["error"].is_null());
  EXPECT_EQ(state["stages"]["publishing"]["status"], "completed");
  EXPECT_EQ(state["final_video_count"], 1);
  EXPECT_TRUE(logged(sink, spdlog::level::warn, failure + "；其余任务继续处理"));

  // Not finished: the next run takes the failed segment up again.
  calls.clear();
  run();
  EXPECT_EQ(calls, kStageNames);
}

TEST_F(PipelineRunTest, AStagesOwnErrorReachesTheCallerAsItIs) {
  // The stage throws a type of its own. It must arrive as CorrectionError, not wrapped in a
  // PipelineError, while its text is still recorded for both the stage and the run.
  thrown["transcription"] = "会话中没有音频";
  EXPECT_THROW(run(), corrector::CorrectionError);
  const Json state = stored();
  EXPECT_EQ(state["stages"]["transcription"]["error"], "会话中没有音频");
  EXPECT_EQ(state["error"], "会话中没有音频");
  EXPECT_EQ(state["stages"]["correction"]["status"], "pending");
}

TEST_F(PipelineRunTest, MissingSessionOrSegmentsFolderIsRefusedWithoutWriting) {
  try {
    // Called directly because run() is tied to the fixture's session. The expected message holds
    // the resolved path, not the one passed in.
    run_stages(root / "none", Json::object(), logger, {}, stages(), time);
    FAIL() << "no error";
  } catch (const PipelineError& error) {
    EXPECT_EQ(std::string(error.what()),
              "会话目录不存在：" + utils::resolve_path(root / "none").string());
  }
  fs::remove(session / "segments");
  try {
    run();
    FAIL() << "no error";
  } catch (const PipelineError& error) {
    EXPECT_STREQ(error.what(), "会话中缺少segments目录");
  }
  // Checked after both refusals: a refused session gets no state file, and no stage was called.
  EXPECT_FALSE(fs::exists(session / "pipeline.json"));
  EXPECT_TRUE(calls.empty());
}

// Failures are carried along when something of the same kind succeeded: 3 segments done and 1
// failed goes on, 0 done and 3 failed throws. Analysis also needs clips, so the same 3 and 1 with
// total_clips 0 throws. Failed segments are counted ahead of failed clips: 2 and 5 report 2, not
// 7.
TEST(CheckStageResult, FailuresStopTheRunOnlyWhenNothingOfTheirKindWentOn) {
  const Json silent_segment = {{"segment", "segment_0002.mkv"},
                               {"status", "failed"},
                               {"error", "录制分段没有音频轨道，无法进入Whisper转写"}};
  // A row fills in at most one of the two texts; with both empty the result passes and nothing is
  // recorded.
  struct Case {
    std::string stage;
    Json result;
    std::string error;    // thrown; empty: the run goes on
    std::string carried;  // recorded while the run goes on; empty: nothing failed
  } cases[] = {
      {"analysis",
       {{"status", "completed_with_errors"},
        {"completed_segments", 3},
        {"failed_segments", 1},
        {"total_clips", 4}},
       "",
       "analysis存在1个失败任务"},
      {"analysis",
       {{"completed_segments", 3}, {"failed_segments", 1}, {"total_clips", 0}},
       "analysis存在1个失败任务",
       ""},
      {"post_process",
       {{"status", "completed_with_errors"},
        {"total_segments", 3},
        {"completed_segments", 2},
        {"failed_segments", 1},
        {"results", {{{"segment", "segment_0001.mkv"}, {"status", "completed"}}, silent_segment}}},
       "",
       "post_process存在1个失败任务：segment_0002."
       "mkv（录制分段没有音频轨道，无法进入Whisper转写）"},
      {"cutting",
       {{"completed_segments", 1},
        {"failed_segments", 2},
        {"results",
         {{{"segment", "segment_0001"}, {"status", "failed"}, {"error", "甲"}},
          {{"segment", "segment_0003"}, {"status", "failed"}, {"error", "乙"}}}}},
       "",
       "cutting存在2个失败任务：segment_0001（甲）；segment_0003（乙）"},
      {"rendering",
       {{"completed_segment_directories", 2}, {"failed_segment_directories", 1}},
       "",
       "rendering存在1个失败任务"},
      {"post_process",
       {{"status", "completed_with_errors"}, {"completed_segments", 0}, {"failed_segments", 3}},
       "post_process存在3个失败任务",
       ""},
      {"rendering", {{"status", "completed"}, {"failed_clips", 2}}, "rendering存在2个失败任务", ""},
      {"cutting", {{"failed_segment_directories", 1}}, "cutting存在1个失败任务", ""},
      {"transcription",
       {{"failed_segments", 2}, {"failed_clips", 5}},
       "transcription存在2个失败任务",
       ""},
      // A stage that failed as a whole stops the run whatever went on before.
      {"transcription",
       {{"status", "failed"}, {"completed_segments", 2}, {"failed_segments", 1}},
       "transcription返回状态：failed",
       ""},
      {"quality_control",
       {{"status", "completed_with_errors"}, {"failed_videos", 1}, {"passed_videos", 2}},
       "quality_control返回状态：completed_with_errors",
       ""},
      {"publishing", {{"status", "failed"}}, "publishing返回状态：failed", ""},
      // Only whole numbers count as failed tasks.
      {"cutting", {{"failed_segments", true}, {"failed_clips", 1.5}}, "", ""},
      {"cutting", {{"failed_segments", 0}, {"status", "completed"}}, "", ""},
      {"correction", {{"status", "skipped"}}, "", ""},
  };
  for (const auto& item : cases) {
    if (!item.error.empty()) {
      try {
        check_stage_result(item.stage, item.result);
        // Adds a failure without leaving the test, so the remaining rows are still checked.
        ADD_FAILURE() << "passed: " << item.result.dump();
      } catch (const PipelineError& error) {
        EXPECT_EQ(error.what(), item.error);
      }
      continue;
    }
    const auto carried = check_stage_result(item.stage, item.result);
    // An empty optional and an expected empty text both mean that nothing failed, and value_or
    // brings them together.
    EXPECT_EQ(carried.value_or(""), item.carried) << item.result.dump();
  }
}

TEST(StageStatus, EachStatusHasItsPipelineJsonText) {
  const std::vector<std::pair<StageStatus, std::string>> table = {
      {StageStatus::pending, "pending"},
      {StageStatus::running, "running"},
      {StageStatus::completed, "completed"},
      {StageStatus::failed, "failed"}};
  for (const auto& [status, text] : table) {
    EXPECT_EQ(stage_status_text(status), text);
  }
}

TEST(CompactResult, KeepsTheKnownKeysInTheirOrder) {
  const Json result = {
      {"passed_videos", 1}, {"extra", 2}, {"status", "completed"}, {"total_videos", 1}};
  // Comparing the dumped text pins the order of the keys as well as their values: "status" comes
  // first although it was given third.
  EXPECT_EQ(compact_result(result).dump(),
            R"({"status":"completed","total_videos":1,"passed_videos":1})");
  // A result that is not an object becomes an empty object and does not throw.
  EXPECT_EQ(compact_result(Json::array()), Json::object());
}

TEST(SessionStages, CorrectionSwitchedOffIsSkippedAndTheRestAreTheSessionOperations) {
  const auto stages = session_stages();
  std::vector<std::string> names;
  for (const auto& stage : stages) {
    names.push_back(stage.name);
  }
  EXPECT_EQ(names, kStageNames);

  testing::TempDir root;
  fs::create_directories(root / "processed" / "segment_0001");
  testing::write_file(root / "processed" / "segment_0001" / "transcript.json",
                      R"({"segments": [{"start": 0, "end": 1, "text": "原文"}]})");
  const auto [logger, sink] = CapturedLog::make();
  const Json off = {{"correction", {{"enabled", false}}}};
  // Index 2 is the correction stage, as the comparison of names above has just shown. Skipping
  // must leave the transcript byte for byte as it was and write no manifest.
  EXPECT_EQ(stages[2].run(root.path(), off, logger, false), (Json{{"status", "skipped"}}));
  EXPECT_TRUE(logged(sink, spdlog::level::info, "字幕校对已在配置中关闭，沿用未校对字幕继续处理"));
  EXPECT_EQ(testing::read_file(root / "processed" / "segment_0001" / "transcript.json"),
            R"({"segments": [{"start": 0, "end": 1, "text": "原文"}]})");
  EXPECT_FALSE(fs::exists(root / "processed" / "correction_manifest.json"));
  // A direct correction still refuses.
  EXPECT_THROW(corrector::correct_transcript(
                   root / "processed" / "segment_0001" / "transcript.json", off, logger),
               corrector::CorrectionError);
}

}  // namespace
}  // namespace vosketra::pipeline
