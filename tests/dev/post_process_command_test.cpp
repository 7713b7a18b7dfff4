// `vosketra-dev post_process` run as a process on a small generated session.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_text.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

// Builds a session folder with one real segment, made by ffmpeg, and runs the post_process action
// on it in child processes. The constructor writes the config and the recording, run() puts the
// command words in front of the arguments, and run_program() starts the process in the temporary
// root. The expectations look at exit statuses, printed log lines and the manifest under the
// processed folder. The steps of the longer test share one session and depend on their order,
// since a segment can be skipped as finished only after an earlier run has finished it.
class PostProcessCommandTest : public ::testing::Test {
 protected:
  PostProcessCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["anchor"] = Json{{"name", "测试主播"}, {"room_id", "9001"}};
    write_file(root / "config.json", json_text::dump_pretty(config));
    fs::create_directories(session / "segments");
    // Both lavfi generators are endless, so the output option -t 1 is what ends this recording: at
    // 10 frames a second it holds about 10 video frames and one second of sound.
    const auto made = run_program({"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=160x120:rate=10",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine",
                                   "-t",
                                   "1",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-c:a",
                                   "aac",
                                   (session / "segments" / "segment_0001.mkv").string()});
    // An ASSERT macro returns from its function and cannot be used in a constructor. With EXPECT a
    // failed ffmpeg marks the test as failed, yet the test body still runs.
    EXPECT_EQ(made.exit_status, 0) << made.standard_error;
  }

  platform::CaptureResult run_program(std::vector<std::string> argv) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }

  platform::CaptureResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {VOSKETRA_DEV_PATH, "post_process"});
    return run_program(std::move(arguments));
  }

  // Must stay the first member: the defaults below run in declaration order and take their paths
  // from it.
  TempDir root;
  fs::path session = root / "recordings" / "主播" / "2026-12-14" / "session_1";
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv service{"VOSKET_SERVICE", std::nullopt};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
};

TEST_F(PostProcessCommandTest, UsageNeedsExactlyOneTarget) {
  // No target, an option without a target, and two targets at once. The size printed on failure
  // (0, 1 or 4) tells which list it was.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"--force"}, {"--session", session.string(), "--segment", "x.mkv"}}) {
    EXPECT_EQ(run(arguments).exit_status, 2) << arguments.size();
  }
}

TEST_F(PostProcessCommandTest, SessionSegmentAndFailureExits) {
  const auto whole = run({"--session", session.string()});
  EXPECT_EQ(whole.exit_status, 0) << whole.standard_output << whole.standard_error;
  const Json manifest = json_text::read_file(session / "processed" / "manifest.json");
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_TRUE(fs::exists(session / "processed" / "segment_0001" / "audio.wav"));

  // The whole-session run above already finished this segment, so naming it alone reports a skip
  // and still ends with 0.
  const auto again = run({"--segment", (session / "segments" / "segment_0001.mkv").string()});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_NE(again.standard_output.find("跳过已完成分段：segment_0001.mkv"), std::string::npos)
      << again.standard_output;
  const auto forced =
      run({"--segment", (session / "segments" / "segment_0001.mkv").string(), "--force"});
  EXPECT_EQ(forced.exit_status, 0);
  EXPECT_NE(forced.standard_output.find("开始后处理：segment_0001.mkv"), std::string::npos);

  // The file exists but lies beside the segments folder, so the failure is about its place. It
  // ends with 1, unlike the usage errors, which end with 2.
  write_file(session / "loose.mkv", "x");
  const auto loose = run({"--segment", (session / "loose.mkv").string()});
  EXPECT_EQ(loose.exit_status, 1);
  EXPECT_NE(
      loose.standard_output.find(
          " | ERROR | 后处理失败：分段不在标准 segments 目录中，请使用 --session 指定会话目录"),
      std::string::npos)
      << loose.standard_output;

  // Segment 1 is already processed and only this one cannot be read, so the manifest reports a
  // partial result while the exit status is 1.
  write_file(session / "segments" / "segment_0002.mkv", "not a recording");
  EXPECT_EQ(run({"--session", session.string()}).exit_status, 1);
  EXPECT_EQ(json_text::read_file(session / "processed" / "manifest.json")["status"],
            "completed_with_errors");
}

}  // namespace
}  // namespace vosketra::testing
