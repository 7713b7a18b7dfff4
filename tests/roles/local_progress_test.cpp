#include "roles/local_progress.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/time_text.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::local_progress {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock standing at `now`.
testing::ScriptedTime clock_at(std::chrono::system_clock::time_point now) {
  return testing::ScriptedTime(now.time_since_epoch());
}

TEST(HumanDuration, RoundsFirstAndPadsAfterALargerUnit) {
  const std::pair<double, std::string> cases[] = {
      {5, "5秒"},
      {-3, "0秒"},
      {59.5, "1分00秒"},
      {60.5, "1分00秒"},
      {61.5, "1分02秒"},
      {3725, "1小时02分05秒"},
      {36000, "10小时00分00秒"},
      {0.4, "0秒"},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(human_duration(seconds), expected) << seconds;
  }
}

TEST(StageInfo, TableAndUnknownStages) {
  EXPECT_EQ(stage_info("rendering").label, "成片渲染");
  EXPECT_EQ(stage_info("opening_review").baseline_percent, 94);
  EXPECT_EQ(stage_info("foo").label, "foo");
  EXPECT_EQ(stage_info("foo").baseline_percent, 2);
  EXPECT_EQ(stage_info("foo").detail, "正在处理");
}

class ClipProgress : public ::testing::Test {
 protected:
  fs::path session() const { return dir_ / "session"; }
  Json row(std::string_view stage) const {
    return Json{{"source", (session() / "segments" / "segment_0001.mp4").string()},
                {"session", session().string()},
                {"status", "processing"},
                {"stage", stage},
                {"attempts", 1},
                {"updated_at", time_text::local_iso(now_ - 120s)}};
  }
  void plan(int clip_count, int records) const {
    testing::write_file(session() / "processed/segment_0001/analysis.json",
                        Json{{"clip_count", clip_count}}.dump());
    for (int index = 1; index <= records; ++index) {
      testing::write_file(
          session() / "clips/segment_0001" / ("clip_00" + std::to_string(index) + ".json"), "{}");
    }
  }
  testing::TempDir dir_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(ClipProgress, RenderingCountsFinishedAndInProgressClips) {
  plan(4, 0);
  testing::write_file(session() / "clips/segment_0001/final/clip_001_final.mp4", "x");
  // The folder a render writes its output into before moving it into place.
  fs::create_directories(session() / "clips/segment_0001/final/clip_002_final.1a2b.tmp");
  auto clock = clock_at(now_);
  const Json progress = universal_progress(row("rendering"), "rendering", dir_ / "none.log", clock);
  EXPECT_EQ(progress, (Json{{"percent", 71},
                            {"stage_percent", 38},
                            {"mode", "measured"},
                            {"detail", "已完成 1/4 条成片 · 下一条生成中"},
                            {"eta", "3分20秒"},
                            {"eta_seconds", 200},
                            {"elapsed", "2分00秒"},
                            {"elapsed_seconds", 120}}));
}

TEST_F(ClipProgress, CuttingHasNoStagePercentAndRoundsHalfToEven) {
  plan(6, 3);
  auto clock = clock_at(now_);
  const Json progress = universal_progress(row("cutting"), "cutting", dir_ / "none.log", clock);
  EXPECT_EQ(progress, (Json{{"percent", 57},
                            {"mode", "measured"},
                            {"detail", "已准备 3/6 条切片"},
                            {"eta", nullptr},
                            {"elapsed", "2分00秒"},
                            {"elapsed_seconds", 120},
                            {"eta_seconds", nullptr}}));
  // More records than planned raise the total.
  plan(2, 3);
  EXPECT_EQ(clip_artifact_progress(row("cutting"), "cutting", 0)->at("detail"),
            "已准备 3/3 条切片");
}

TEST_F(ClipProgress, WithoutPlannedClipsTheStageIsEstimated) {
  auto clock = clock_at(now_);
  EXPECT_FALSE(clip_artifact_progress(row("rendering"), "rendering", 10).has_value());
  EXPECT_EQ(universal_progress(row("foo"), "foo", dir_ / "none.log", clock),
            (Json{{"percent", 2},
                  {"stage_percent", nullptr},
                  {"mode", "estimated"},
                  {"detail", "正在处理"},
                  {"elapsed", "2分00秒"},
                  {"eta", nullptr},
                  {"elapsed_seconds", 120},
                  {"eta_seconds", nullptr}}));
}

TEST_F(ClipProgress, SpeechProgressBarFromTheErrorLog) {
  const fs::path log = dir_ / kSpeechProgressLogName;
  auto clock = clock_at(now_);
  const struct {
    std::string bar;
    int percent;
  } cases[] = {
      {" 50%|█████     | 500/1000 [00:10<00:10, 49.50frames/s]", 19},
      {"100%|██████████| 1000/1000 [00:20<00:00, 50.00frames/s]", 28},
  };
  for (const auto& item : cases) {
    testing::write_file(log, "starting\n  0%|          | 0/1000 [00:00<?, ?frames/s]\r" + item.bar +
                                 "\nother text\n");
    Json task = row("transcription");
    task["updated_at"] = time_text::local_iso(std::chrono::system_clock::now() - 1s);
    const Json progress = universal_progress(task, "transcription", log, clock);
    EXPECT_EQ(progress["percent"], item.percent) << item.bar;
    EXPECT_EQ(progress["mode"], "measured");
    EXPECT_EQ(progress["total_frames"], 1000);
  }
  const Json bar = *whisper_progress(log, Json());
  EXPECT_EQ(bar, (Json{{"percent", 100},
                       {"current_frames", 1000},
                       {"total_frames", 1000},
                       {"elapsed", "00:20"},
                       {"eta", "00:00"},
                       {"rate", 50.0}}));
  // A log last written well before the stage began belongs to an earlier stage.
  const auto modified = fs::last_write_time(log);
  const auto written = std::chrono::file_clock::to_sys(modified);
  const auto stamp = [](auto when) {
    return Json(time_text::local_iso(std::chrono::time_point_cast<std::chrono::seconds>(when)));
  };
  EXPECT_FALSE(whisper_progress(log, stamp(written + 4s)).has_value());
  EXPECT_TRUE(whisper_progress(log, stamp(written)).has_value());
  EXPECT_FALSE(whisper_progress(log, Json("not a time")).has_value());
  EXPECT_FALSE(whisper_progress(dir_ / "missing.log", Json()).has_value());
}

// Whatever a child prints during a transcription lands in this log: a long piece that starts
// like a bar, or a bar whose counts overflow, is read without ending the process.
TEST_F(ClipProgress, LongOrOverflowingPiecesOfTheErrorLog) {
  const fs::path log = dir_ / "supervisor.err.log";
  const std::string earlier = " 10%|█         | 100/1000 [00:02<00:18, 50.00frames/s]\r";
  const std::string good_tail = "| 7/9 [00:01<00:01, 3.5frames/s]";
  const struct {
    std::string piece;
    std::optional<int> percent;  // nullopt: the earlier bar is the answer
  } cases[] = {
      {"50%|" + std::string(40 * 1024, '#') + good_tail, 50},
      {"50%|" + std::string(48 * 1024, '#') + good_tail, 50},
      {"60%|" + std::string(64 * 1024, '#') + good_tail, 60},
      // Only the log's tail is read: the bar sits in its last half megabyte.
      {std::string(4 * 1024 * 1024, '#') + "70%|" + std::string(64 * 1024, '#') + good_tail, 70},
      {"80%|" + std::string(64 * 1024, '7') + "| frames/s]", std::nullopt},
      {std::string(64 * 1024, ' ') + "frames/s]", std::nullopt},
      {"90%|#| 99999999999999999999999/9 [00:01<00:01, 3.5frames/s]", std::nullopt},
  };
  for (const auto& item : cases) {
    testing::write_file(log, earlier + item.piece + "\n");
    const auto bar = whisper_progress(log, Json());
    ASSERT_TRUE(bar.has_value()) << item.piece.size();
    EXPECT_EQ((*bar)["percent"], item.percent.value_or(10)) << item.piece.size();
    EXPECT_EQ((*bar)["total_frames"], item.percent ? 9 : 1000) << item.piece.size();
  }
}

TEST(ProcessingSnapshot, IdleAndActive) {
  testing::TempDir dir;
  auto clock = clock_at(std::chrono::system_clock::now());
  EXPECT_EQ(
      processing_snapshot({Json{{"status", "queued"}}}, Json{{"queued", 3}}, dir / "x.log", clock),
      (Json{{"active", false},
            {"queued", 3},
            {"stage", "idle"},
            {"stage_label", "等待新任务"},
            {"source_name", nullptr},
            {"progress", nullptr}}));
  const Json active = processing_snapshot(
      {Json{{"status", "completed"}},
       Json{{"status", "processing"}, {"source", "/r/a/segment_0002.mp4"}, {"attempts", 2}}},
      Json{{"queued", 0}}, dir / "x.log", clock);
  EXPECT_EQ(active["stage"], "processing");
  EXPECT_EQ(active["stage_label"], "处理中");
  EXPECT_EQ(active["source_name"], "segment_0002.mp4");
  EXPECT_EQ(active["attempts"], 2);
  EXPECT_EQ(active["progress"]["elapsed"], "0秒");
}

}  // namespace
}  // namespace vosketra::local_progress
