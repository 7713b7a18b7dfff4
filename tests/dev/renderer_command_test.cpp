// `vosketra-dev renderer` as a process: usage errors, a cut session rendered into finals
// with no layer folder left behind, and the error line of a RendererError.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_text.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

// Prepares a session with one source video, a transcript and an analysis that names one clip, then
// drives it through the command as child processes. The cutter action turns the analysis into a
// cut clip, and the renderer action turns that clip into a final video with its records. Rendering
// therefore needs a successful cut first. The child's temporary folder lies under the test root,
// which lets the test see whether anything was left in it.
class RendererCommandTest : public ::testing::Test {
 protected:
  RendererCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    // A small frame, a low frame rate and the fastest preset keep the encoding of a one-minute
    // clip short.
    config["output"] = Json{{"width", 360}, {"height", 640}, {"fps", 10}};
    config["cutting"]["tail_padding_seconds"] = 0;
    config["rendering"]["libx264_preset"] = "ultrafast";
    config["rendering"]["subtitle_font_size"] = 32;
    // Narrower than the 360 pixel frame. The nine characters of the transcript at size 32 need
    // about 288 pixels if each is as wide as the font size, so they fit within 320.
    config["rendering"]["subtitle_max_width"] = 320;
    config["rendering"]["subtitle_margin_bottom"] = 20;
    write_file(root / "config.json", json_text::dump_pretty(config));
    // TMPDIR names this folder, and fs::is_empty throws for a path that does not exist, so it is
    // created up front.
    fs::create_directories(root / "tmp");

    session = root / "session";
    fs::create_directories(session / "segments");
    // The 66 seconds cover the clip, which runs from 1.0 to 61.0 and so lasts 60 seconds.
    write_fake_media_file(FakeMediaSpec{.width = 96, .height = 160, .fps = 10, .seconds = 66.0},
                          session / "segments" / "segment_0001.mkv");
    const fs::path processed = session / "processed" / "segment_0001";
    // One spoken line from second 1 to second 3, which is why the final record is expected to have
    // a single subtitle page.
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

  // The action is a parameter because the cutter has to run before the renderer. The limit is
  // three minutes, as one call may encode a whole minute of video.
  platform::CaptureResult run(const std::string& module, std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, module};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(3));
  }

  TempDir root;
  fs::path session;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv service{"VOSKET_SERVICE", "1"};
  ScopedEnv temporary{"TMPDIR", (root / "tmp").string()};
};

TEST_F(RendererCommandTest, UsageErrorsEndWithStatusTwo) {
  // The --output-dir cases name a valid target but not --clip, so they get their own message in
  // place of the usage text. The encoder case has an empty message, which is found in any text, so
  // only its status counts.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "usage: "},
      {{"--clip", "c", "--session", "s"}, "usage: "},
      {{"--session", "s", "--output-dir", "o"}, "--output-dir只能用于--clip模式"},
      {{"--clips-dir", "c", "--output-dir", "o"}, "--output-dir只能用于--clip模式"},
      {{"--session", "s", "--encoder", "h264_vaapi"}, ""},
  };
  for (const auto& item : cases) {
    const auto result = run("renderer", item.arguments);
    EXPECT_EQ(result.exit_status, 2) << item.message;
    // Usage errors are looked for on standard error alone, unlike the renderer error in the last
    // test, which is printed on standard output.
    EXPECT_NE(result.standard_error.find(item.message), std::string::npos) << result.standard_error;
  }
}

TEST_F(RendererCommandTest, CutSessionBecomesFinalsWithNoLayerFolderLeft) {
  const auto cut = run("cutter", {"--session", session.string()});
  // Without cut clips there is nothing to render, so the test stops here if the cutter fails.
  ASSERT_EQ(cut.exit_status, 0) << cut.standard_output << cut.standard_error;

  const auto dry = run("renderer", {"--session", session.string(), "--dry-run"});
  EXPECT_EQ(dry.exit_status, 0) << dry.standard_output << dry.standard_error;
  // Checked before the real run, which writes this very file.
  EXPECT_FALSE(fs::exists(session / "clips" / "render_manifest.json"));

  const auto result = run("renderer", {"--session", session.string()});
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  const fs::path final_dir = session / "clips" / "segment_0001" / "final";
  const Json record = json_text::read_file(final_dir / "clip_001_final.json");
  EXPECT_EQ(record["status"], "completed");
  // One transcript segment gives one page.
  EXPECT_EQ(record["subtitle_page_count"], 1);
  EXPECT_TRUE(fs::exists(final_dir / "clip_001_final.mp4"));
  const Json manifest = json_text::read_file(session / "clips" / "render_manifest.json");
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["total_videos"], 1);
  // The manifest beside the clip and the clip's own record must name the same video path.
  EXPECT_EQ(json_text::read_file(final_dir / "manifest.json")["results"][0]["video"],
            record["output_video"]);
  // The cutter, the dry run and the real run all used this folder, so it must be empty after the
  // three of them.
  EXPECT_TRUE(fs::is_empty(root / "tmp")) << "a layer folder was left behind";
}

TEST_F(RendererCommandTest, RendererErrorPrintsItsLineAndEndsWithOne) {
  // The arguments are well formed and only the folder is missing, so the status is 1 and not the 2
  // of a usage error.
  const auto result = run("renderer", {"--session", (root / "missing").string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_output.find("渲染错误：会话目录不存在：" + (root / "missing").string()),
            std::string::npos)
      << result.standard_output << result.standard_error;
}

}  // namespace
}  // namespace vosketra::testing
