// `vosketra-dev publisher` as a process: the required session, a published session (also with
// --force), and the error of a missing session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

// Lays out a recorded session with a chosen product and one finished clip, then runs the publisher
// action on it as a child process. The constructor writes the JSON records and a small media file
// that the command reads. The tests then follow the exit status, the publish.json left in the
// session, the published copy and the log file under the root. Repeated runs within one test act
// on the results of the runs before them, so their order decides which storage mode is expected.
class PublisherCommandTest : public ::testing::Test {
 protected:
  PublisherCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["commercial"]["mode"] = "direct_dev";
    // With hard links turned off, the first publication has to report the storage mode "copy",
    // which the publishing test expects.
    config["publishing"]["prefer_hard_links"] = false;
    write_file(root / "config.json", json_text::dump_pretty(config));

    session = root / "Recordings" / "主播" / "2026-05-01" / "s1";
    // The anchor name, date and session id here match the folder names above, and the published
    // path is expected to contain them. The doubled braces around the name make a JSON object; a
    // single pair of braces would give an array of two strings.
    write_file(session / "session.json",
               json_text::dump_pretty(Json{{"session_id", "s1"},
                                           {"created_at", "2026-05-01T20:00:00+08:00"},
                                           {"anchor", {{"name", "主播"}}}}));
    write_file(session / "session_product.json",
               json_text::dump_pretty(Json{{"schema_version", 2},
                                           {"locked", true},
                                           {"key", "face_cream"},
                                           {"name", "面霜"},
                                           {"source", "manual_override"},
                                           {"approval_safe", true}}));
    const fs::path final_dir = session / "clips" / "segment_0001" / "final";
    fs::create_directories(final_dir);
    // One second of real media, written before the record below that names it as its output video.
    write_fake_media_file(FakeMediaSpec{.seconds = 1.0}, final_dir / "clip_001_final.mp4");
    write_file(
        final_dir / "clip_001_final.json",
        json_text::dump_pretty(Json{{"status", "completed"},
                                    {"output_video", (final_dir / "clip_001_final.mp4").string()},
                                    {"product_key", "face_cream"},
                                    {"product_name", "面霜"},
                                    {"product_label", nullptr},
                                    {"subtitle_count", 3}}));
    // The passed quality report sits beside the clip and shares its stem: clip_001_final.mp4 goes
    // with clip_001_final.qc.json.
    write_file(final_dir / "clip_001_final.qc.json",
               json_text::dump_pretty(Json{{"status", "passed"}}));
  }

  platform::CaptureResult run(std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "publisher"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }

  // Reads the file again at each call, so a call made after run() returns sees what that process
  // logged.
  std::string log_text() { return read_file(root / "logs" / "vosket.log"); }

  TempDir root;
  // Filled in by the constructor body. The environment entries below need only root, which is
  // declared before them.
  fs::path session;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  // Set here, where the expectations read log lines from the file; the post_process fixture leaves
  // it without a value and finds its log lines on standard output.
  ScopedEnv service{"VOSKET_SERVICE", "1"};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
};

TEST_F(PublisherCommandTest, TheSessionIsRequired) {
  const auto result = run({});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.standard_error.find("--session"), std::string::npos) << result.standard_error;
}

TEST_F(PublisherCommandTest, PublishesTheSessionAndReplacesWithForce) {
  // The path joins the product name, the date, the anchor with the session id, and the segment
  // with the clip's file name: segment_0001 and clip_001_final.mp4 become
  // segment_0001_clip_001_final.mp4.
  const fs::path copy =
      root / "成品" / "面霜" / "2026-05-01" / "主播_s1" / "segment_0001_clip_001_final.mp4";
  const auto first = run({"--session", session.string()});
  // The later steps read the manifest this run writes, so a failure here ends the test.
  ASSERT_EQ(first.exit_status, 0) << first.standard_error;
  const Json manifest = json_text::read_file(session / "publish.json");
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["results"][0]["storage_mode"], "copy");
  EXPECT_EQ(manifest["results"][0]["video"], copy.string());
  EXPECT_TRUE(fs::is_regular_file(copy));
  EXPECT_NE(log_text().find("成品分类完成：发布1条，跳过0条"), std::string::npos) << log_text();

  // Nothing changed since the first run, so the published file is kept and the mode turns from
  // "copy" to "existing".
  ASSERT_EQ(run({"--session", session.string()}).exit_status, 0);
  EXPECT_EQ(json_text::read_file(session / "publish.json")["results"][0]["storage_mode"],
            "existing");
  // Replacing keeps a copy of the same render and copies a render that changed since.
  ASSERT_EQ(run({"--session", session.string(), "--force"}).exit_status, 0);
  EXPECT_EQ(json_text::read_file(session / "publish.json")["results"][0]["storage_mode"],
            "existing");
  const fs::path render = session / "clips" / "segment_0001" / "final" / "clip_001_final.mp4";
  // Only the modification time moves, by 5 seconds; the bytes stay the same. That alone makes the
  // render count as changed, so the forced run copies it again.
  fs::last_write_time(render, fs::last_write_time(render) + std::chrono::seconds(5));
  ASSERT_EQ(run({"--session", session.string(), "--force"}).exit_status, 0);
  EXPECT_EQ(json_text::read_file(session / "publish.json")["results"][0]["storage_mode"], "copy");
}

TEST_F(PublisherCommandTest, APublisherErrorIsLoggedAndEndsWithOne) {
  // The option is present but its folder does not exist, so this ends with 1 and a log line, while
  // leaving the option out ends with 2.
  const auto result = run({"--session", (root / "missing").string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(log_text().find("| ERROR | 会话目录不存在：" + (root / "missing").string()),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace vosketra::testing
