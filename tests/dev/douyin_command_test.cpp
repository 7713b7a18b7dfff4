/*
 * Spawns the built `vosketra-dev douyin` command against a scripted fake site and judges it by its
 * exit status and the JSON check result it leaves under the temporary root. The child learns of
 * the root and configuration through environment variables that the fixture sets before it starts.
 * One root and one site serve the whole sequence of outcomes, so each step overrides what the
 * previous one scripted, and their order matters. A last sweep covers the files of all the runs
 * together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_text.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/fake_reply.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

class DouyinCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { write_config(100); }

  // Rebuilds the whole file from the build's default configuration, so a second call within a test
  // replaces the first threshold and keeps no other change.
  void write_config(int minimum_short_side) {
    Json config =
        json_text::read_file(std::filesystem::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["anchor"] = Json{{"name", "测试主播"}, {"room_id", "9001"}};
    config["stream"]["minimum_short_side"] = minimum_short_side;
    write_file(root / "config.json", json_text::dump_pretty(config));
  }

  // Runs `vosketra-dev douyin` and returns its exit status.
  int run_command() {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "douyin"};
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2)).exit_status;
  }

  Json last_check() { return json_text::read_file(root / "logs" / "last_stream_check.json"); }

  // Declared first because later members build their values from its path; it is also destroyed
  // last.
  TempDir root;
  FakeLiveSite site;
  LocalSiteEnv site_env{site};
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv service{"VOSKET_SERVICE", "1"};
};

TEST_F(DouyinCommandTest, WritesThePublicResultOfEachOutcomeWithoutSignedQueries) {
  // The picture is 320x180, so its short side of 180 passes the minimum of 100 and later misses
  // 720.
  const auto stream = site.add_hls_stream("room", {320, 180, 25, "h264", 1.0});
  const std::string signed_query = "sign=secret0123456789&expire=42";
  site.set_live_page("9001", FakeLiveSite::live_page_with({site.url(stream + "?" + signed_query)}));
  ASSERT_EQ(run_command(), 0);
  Json result = last_check();
  EXPECT_EQ(result["status"], "live");
  EXPECT_FALSE(result["best_stream"].contains("url"));
  EXPECT_EQ(result["best_stream"]["masked_url"], site.url(stream));

  write_config(720);
  ASSERT_EQ(run_command(), 0);
  result = last_check();
  EXPECT_EQ(result["status"], "live_low_quality");
  EXPECT_FALSE(result["best_stream"].contains("url"));

  // Answers 200 with plain text, so the failure has to come from probing the content and not from
  // the HTTP status.
  site.set_reply("/junk/a.flv", status_reply(200, "不是视频"));
  site.set_live_page("9001",
                     FakeLiveSite::live_page_with({site.url("/junk/a.flv?" + signed_query)}));
  ASSERT_EQ(run_command(), 0);
  result = last_check();
  EXPECT_EQ(result["status"], "unverified");
  EXPECT_EQ(result["failure_category"], "probe_failed");

  // With the page refused, the room API's reply decides the outcome: offline here, then an
  // authentication failure once the API answers 401.
  site.set_live_page("9001", status_reply(429, "busy"));
  site.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  ASSERT_EQ(run_command(), 0);
  EXPECT_EQ(last_check()["status"], "offline");

  site.set_room_api("9001", status_reply(401, "no"));
  ASSERT_EQ(run_command(), 0);
  result = last_check();
  EXPECT_EQ(result["status"], "source_unavailable");
  EXPECT_EQ(result["failure_category"], "auth_required");

  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("secret0123456789"), std::string::npos)
          << entry.path();
    }
  }
}

}  // namespace
}  // namespace vosketra::testing
