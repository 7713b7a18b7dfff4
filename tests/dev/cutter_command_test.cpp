// `vosketra-dev cutter` as a process: usage errors, a whole analysed session, a dry run and
// the error line of a CutterError.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_text.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

class CutterCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    write_fake_media_file(FakeMediaSpec{.width = 96, .height = 160, .fps = 10, .seconds = 66.0},
                          media_->path() / "segment_0001.mkv");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  CutterCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["output"] = Json{{"width", 96}, {"height", 160}, {"fps", 10}};
    config["cutting"]["tail_padding_seconds"] = 0;
    write_file(root / "config.json", json_text::dump_pretty(config));

    session = root / "session";
    fs::create_directories(session / "segments");
    fs::copy_file(media_->path() / "segment_0001.mkv", session / "segments" / "segment_0001.mkv");
    const fs::path processed = session / "processed" / "segment_0001";
    write_file(
        processed / "transcript.json",
        json_text::dump_pretty(
            Json{{"segments", {{{"start", 1.0}, {"end", 3.0}, {"text", "大家好，今天讲面霜"}}}}}));
    write_file(
        processed / "analysis.json",
        json_text::dump_pretty(Json{{"status", "completed"},
                                    {"source_transcript", (processed / "transcript.json").string()},
                                    {"clips", {{{"start", 1.0}, {"end", 61.0}}}}}));
  }

  platform::CaptureResult run(std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "cutter"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }

  static TempDir* media_;
  TempDir root;
  fs::path session;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv service{"VOSKET_SERVICE", "1"};
};

TempDir* CutterCommandTest::media_ = nullptr;

TEST_F(CutterCommandTest, UsageErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "usage: "},
      {{"--session", "s", "--analysis", "a"}, "usage: "},
      {{"--session", "s", "--source", "v"}, "--source和--output-dir只能用于--analysis模式"},
      {{"--session", "s", "--output-dir", "o"}, "--source和--output-dir只能用于--analysis模式"},
      {{"--analysis", "a"}, "--analysis模式必须提供--source"},
      {{"--session", "s", "--encoder", "h264_vaapi"}, ""},
      {{"--session", "s", "--unknown"}, ""},
  };
  for (const auto& item : cases) {
    const auto result = run(item.arguments);
    EXPECT_EQ(result.exit_status, 2) << item.message;
    EXPECT_NE(result.standard_error.find(item.message), std::string::npos) << result.standard_error;
  }
  EXPECT_FALSE(fs::exists(session / "clips"));
}

TEST_F(CutterCommandTest, SessionRunWritesRecordsAndDryRunNothing) {
  const auto dry = run({"--session", session.string(), "--dry-run"});
  EXPECT_EQ(dry.exit_status, 0) << dry.standard_output << dry.standard_error;
  EXPECT_FALSE(fs::exists(session / "clips"));

  const auto result = run({"--session", session.string()});
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  const fs::path clips = session / "clips" / "segment_0001";
  EXPECT_EQ(read_file(clips / "clip_001.srt"),
            "1\n00:00:00,000 --> 00:00:02,000\n大家好 今天讲面霜\n");
  EXPECT_EQ(json_text::read_file(clips / "clip_001.json")["status"], "completed");
  EXPECT_EQ(json_text::read_file(session / "clips" / "manifest.json")["status"], "completed");

  const auto analysis =
      run({"--analysis", (session / "processed" / "segment_0001" / "analysis.json").string(),
           "--source", (session / "segments" / "segment_0001.mkv").string(), "--output-dir",
           (root / "single").string(), "--encoder", "libx264"});
  EXPECT_EQ(analysis.exit_status, 0) << analysis.standard_output << analysis.standard_error;
  EXPECT_EQ(json_text::read_file(root / "single" / "clip_001.json")["requested_encoder"],
            "libx264");
}

TEST_F(CutterCommandTest, CutterErrorPrintsItsLineAndEndsWithOne) {
  const auto result = run({"--session", (root / "missing").string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_output.find("裁剪错误：会话目录不存在：" + (root / "missing").string()),
            std::string::npos)
      << result.standard_output << result.standard_error;
}

}  // namespace
}  // namespace vosketra::testing
