#include "capture/segment_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_programs.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::segment_check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// What ffprobe says of the container's own duration ("N/A" when it states none).
std::string container_duration(const fs::path& path) {
  platform::SpawnOptions options;
  options.argv = {"ffprobe",         "-v",  "error",   "-show_entries",
                  "format=duration", "-of", "csv=p=0", path.string()};
  return platform::run_capture(std::move(options), std::chrono::minutes(1)).standard_output;
}

// FFmpeg killed mid-segment leaves no duration in the container; the file is measured from its
// packets at the length a full decode finds, and is ready for processing.
TEST(SegmentCheck, AKilledRecordingIsMeasuredAtItsDecodedLength) {
  TempDir dir;
  const fs::path killed = dir / "segment_0001.mkv";
  testing::make_killed_recording(killed, 160 * 1024);
  ASSERT_EQ(container_duration(killed).substr(0, 3), "N/A");
  const double decoded = testing::decoded_video_seconds(killed);
  ASSERT_GT(decoded, 1.0);

  const SegmentCheck check = check_segment(killed, 1.0);
  EXPECT_EQ(check.verdict, Verdict::ready);
  EXPECT_NEAR(check.duration_seconds, decoded, 0.2);
  // Below the line it is kept out all the same, at its measured length.
  EXPECT_EQ(check_segment(killed, decoded + 1).verdict, Verdict::too_short);
}

// A tool that gives no answer is never a file without content; a file ffprobe reads and finds
// nothing in is.
TEST(SegmentCheck, OnlyAFileFfprobeReadsWithoutMediaIsJudgedEmpty) {
  struct Case {
    const char* name;
    int seconds;                         // the file: a test video of this length; -1 random bytes
    std::optional<std::string> ffprobe;  // a stand-in's body, else the real one
    Verdict verdict;
    double duration;
  };
  const Case cases[] = {
      {"a whole segment", 3, std::nullopt, Verdict::ready, 3.0},
      {"a segment below the line", 1, std::nullopt, Verdict::too_short, 1.0},
      {"the headers of a recording stopped at once", 0, std::nullopt, Verdict::no_media, 0},
      {"bytes that are no media", -1, std::nullopt, Verdict::no_media, 0},
      {"ffprobe failing", 3, "echo 'ffprobe: broken' >&2\nexit 1\n", Verdict::not_checked, 0},
      {"ffprobe killed", 3, "kill -9 $$\n", Verdict::not_checked, 0},
      {"ffprobe answering nonsense", 3, "echo not-json\n", Verdict::not_checked, 0},
  };
  TempDir dir;
  int index = 0;
  for (const Case& item : cases) {
    // A file of its own per case: the probe cache answers for an unchanged file.
    const fs::path file = dir / ("segment_" + std::to_string(++index) + ".mkv");
    if (item.seconds < 0) {
      testing::write_file(file, std::string(4096, '\x5a'));
    } else {
      testing::make_test_video(file, item.seconds);
    }
    std::optional<testing::FakePrograms> programs;
    if (item.ffprobe) {
      programs.emplace();
      programs->add("ffprobe", "#!/bin/sh\n" + *item.ffprobe);
    }
    const SegmentCheck check = check_segment(file, 2.0);
    EXPECT_EQ(check.verdict, item.verdict) << item.name;
    EXPECT_NEAR(check.duration_seconds, item.duration, 0.05) << item.name;
    EXPECT_EQ(check.reason.empty(), item.verdict != Verdict::not_checked) << item.name;
    EXPECT_EQ(verdict_text(file, check, 2.0).empty(), item.verdict == Verdict::ready) << item.name;
  }
}

TEST(SegmentCheck, AStopEndsTheLookWithoutAVerdict) {
  TempDir dir;
  const fs::path file = dir / "segment_0001.mkv";
  testing::make_test_video(file, 2);
  testing::FakePrograms programs;
  programs.add("ffprobe", "#!/bin/sh\nexec sleep 30\n");
  EXPECT_EQ(check_segment(file, 1.0, [] { return true; }).verdict, Verdict::stopped);
}

TEST(CheckRetries, WaitsGrowToHalfAMinuteAndAnAnswerForgetsTheSegment) {
  testing::ScriptedTime time;
  CheckRetries retries(time);
  const fs::path segment = "/recordings/a/segment_0001.mkv";
  EXPECT_TRUE(retries.due(segment));
  for (const auto expected : {5s, 10s, 20s, 30s, 30s}) {
    EXPECT_EQ(retries.failed(segment), expected);
    EXPECT_FALSE(retries.due(segment));
    EXPECT_TRUE(retries.due("/recordings/a/segment_0002.mkv"));
    time.sleep_for(expected - 1s);
    EXPECT_FALSE(retries.due(segment));
    time.sleep_for(1s);
    EXPECT_TRUE(retries.due(segment));
  }
  retries.failed(segment);
  retries.answered(segment);
  EXPECT_TRUE(retries.due(segment));
  EXPECT_EQ(retries.failed(segment), 5s);
}

TEST(MinimumProcessSeconds, ReadsTheSettingAtLeastOneSecond) {
  EXPECT_EQ(minimum_process_seconds(Json::object()), 15.0);
  EXPECT_EQ(minimum_process_seconds(Json{{"recording", {{"minimum_process_segment_seconds", 20}}}}),
            20.0);
  EXPECT_EQ(minimum_process_seconds(Json{{"recording", {{"minimum_process_segment_seconds", 0}}}}),
            1.0);
  EXPECT_EQ(
      minimum_process_seconds(Json{{"recording", {{"minimum_process_segment_seconds", true}}}}),
      15.0);
}

}  // namespace
}  // namespace vosketra::segment_check
