// `vosketra-dev recorder` and `vosketra-dev main` run as processes against the fake live site.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_text.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/fake_reply.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

// A plain-text answer with the given status.
testing::FakeReply plain_reply(int status, std::string body) {
  return testing::status_reply(status, std::move(body), "text/plain");
}

// Serves both the recorder and main actions, so run() takes the action as its first argument. The
// live site and the chat service are fakes that run beside the test, and the child process reaches
// them through the config file and the environment set up here.
class DevCommandTest : public ::testing::Test {
 protected:
  DevCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["anchor"] = Json{{"name", "测试主播"}, {"room_id", "9001"}};
    // The fake stream is 320x180, so its short side of 180 passes a minimum of 100.
    config["stream"]["minimum_short_side"] = 100;
    // Shows up in the dry run's command line as -segment_time 2.
    config["recording"]["segment_seconds"] = 2;
    // `main --check` checks model access first: the direct service stand-in lists the model.
    config["commercial"]["mode"] = "direct_dev";
    config["analysis"]["provider"] = "deepseek";
    config["analysis"]["model"] = "deepseek-check";
    // The member chat is constructed before this body runs, so its address is known when the
    // config is written.
    config["analysis"]["base_url"] = chat.base_url();
    chat.set_models({"deepseek-check"});
    write_file(root / "config.json", json_text::dump_pretty(config));
  }

  platform::CaptureResult run(std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }

  TempDir root;
  FakeChatService chat;
  ScopedEnv key{"DEEPSEEK_API_KEY", "sk-test-0123456789abcdefXYZ"};
  // Points the child's user configuration folder below root, away from the real one of whoever
  // runs the test.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "xdg").string()};
  FakeLiveSite site;
  // Takes the site declared just above, so the two must keep this order; it is also destroyed
  // before the site.
  LocalSiteEnv site_env{site};
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv service{"VOSKET_SERVICE", std::nullopt};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
};

TEST_F(DevCommandTest, ArgumentErrors) {
  // Each case has at least two arguments, which the failure message relies on when it prints the
  // second. An empty message is found in any text, so that case checks the status alone.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } cases[] = {
      {{"recorder", "--seconds", "0"}, 2, "--seconds 必须大于 0"},
      {{"recorder", "--seconds", "-3"}, 2, "--seconds 必须大于 0"},
      {{"recorder", "--seconds", "abc"}, 2, ""},
      {{"main", "--record-seconds", "0"}, 1, "--record-seconds必须大于0"},
      {{"main", "--record-seconds", "x"}, 2, "usage: "},
      {{"main", "--unknown"}, 2, "usage: "},
  };
  for (const auto& item : cases) {
    const auto result = run(item.arguments);
    EXPECT_EQ(result.exit_status, item.status) << item.arguments[1];
    // The two streams are joined, so a case does not depend on which of them carries the message.
    EXPECT_NE((result.standard_output + result.standard_error).find(item.message),
              std::string::npos)
        << result.standard_output << result.standard_error;
  }
  // Bad arguments must be refused before the live site is contacted.
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(DevCommandTest, DryRunShowsTheMaskedCommandAndRecordsNothing) {
  const auto stream = site.add_flv_file("room", FakeMediaSpec{.seconds = 2.0});
  // The stream address carries a signature in its query, so the output can be searched for the
  // secret value.
  site.set_live_page("9001", FakeLiveSite::live_page_with({site.url(stream + "?sign=secret77")}));
  const auto result = run({"recorder", "--dry-run", "--seconds", "30"});
  const std::string output = result.standard_output + result.standard_error;
  EXPECT_EQ(result.exit_status, 0) << output;
  EXPECT_NE(output.find("干运行通过，不会创建录制文件"), std::string::npos);
  EXPECT_NE(output.find("320x180 | 180P | 25.000fps | h264"), std::string::npos) << output;
  EXPECT_NE(output.find("FFmpeg命令：ffmpeg -hide_banner"), std::string::npos);
  // The blank and -map follow directly after the path, which shows that the query is gone from the
  // printed command.
  EXPECT_NE(output.find("-i " + site.url(stream) + " -map"), std::string::npos) << output;
  // The 30 comes from --seconds and the 2 from the config.
  EXPECT_NE(output.find("-t 30 -f segment -segment_time 2"), std::string::npos) << output;
  EXPECT_NE(output.find("唯一会话编号"), std::string::npos);
  EXPECT_EQ(output.find("secret77"), std::string::npos);
  // Walks everything below root, so a session record in whatever folder would be noticed.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    EXPECT_NE(entry.path().filename(), "session.json");
  }

  // The site now gives the answers that the monitor test below sees reported as offline. Even a
  // dry run then ends with 2.
  site.set_live_page("9001", plain_reply(200, "<html>还没有开播</html>"));
  site.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  const auto offline = run({"recorder", "--dry-run"});
  EXPECT_EQ(offline.exit_status, 2);
  EXPECT_NE((offline.standard_output + offline.standard_error).find("当前不能录制："),
            std::string::npos);
}

// The supervisor names a monitor's anchor through the environment; a room id that is not all
// digits, or an empty name, leaves the configured anchor in place.
TEST_F(DevCommandTest, MonitorTakesItsAnchorFromTheEnvironmentOnlyWithADigitRoom) {
  // Both rooms answer as offline, so the cases differ only in which anchor is chosen.
  for (const char* room : {"9001", "77"}) {
    site.set_live_page(room, plain_reply(200, "<html>还没有开播</html>"));
    site.set_room_api(room, FakeLiveSite::room_api_reply(4, Json()));
  }
  // Blanks around both values are trimmed: " 77 " becomes room 77. In the second case the name is
  // usable but 77a is not all digits, so name and room both fall back together, never one without
  // the other.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> room;
    std::string expected_anchor;
    std::string expected_room;
  } cases[] = {
      {" 乙主播 ", " 77 ", "乙主播", "77"},
      {"乙主播", "77a", "测试主播", "9001"},
      {"  ", "77", "测试主播", "9001"},
      {std::nullopt, std::nullopt, "测试主播", "9001"},
  };
  for (const auto& item : cases) {
    // These live for one pass of the loop, so a case does not inherit the values of the case
    // before it.
    ScopedEnv name("VOSKETRA_ANCHOR_NAME", item.name);
    ScopedEnv room("VOSKETRA_ANCHOR_ROOM_ID", item.room);
    const auto result = run({"main", "--check"});
    const std::string output = result.standard_output + result.standard_error;
    EXPECT_EQ(result.exit_status, 0) << output;
    EXPECT_NE(output.find("主播：" + item.expected_anchor + "\n"), std::string::npos) << output;
    // The line break closes the match, so an expected 77 would not be satisfied by a longer room
    // id that starts with 77.
    EXPECT_NE(output.find("直播间：" + item.expected_room + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("直播检测状态：offline"), std::string::npos) << output;
  }
  // Four runs, but only the first may ask for room 77. The third case names that room too, and its
  // blank name must keep it from being used.
  EXPECT_EQ(site.requests_for("/77").size(), 1u);
}

}  // namespace
}  // namespace vosketra::testing
