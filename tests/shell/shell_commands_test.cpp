/*
 * Drives the page's shell commands through the command table, from JSON arguments to a JSON value
 * or an error text. The fixture connects them through a real HTTP client to a fake local API that
 * demands a token, and writes that token to the API's record under the data root. The launchers
 * are fakes that refuse or fail the test, and opened addresses are collected in a list. Requests
 * logged by the API add up over a test, so the tests can check what was sent and how often.
 */
#include "desktop/shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_local_api.hpp"
#include "shell/shell_test_support.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace {

using shell::Json;

constexpr const char* kToken = "tok-Table-4Mn6-TT";

// Starting a backend fails and no room counts as recording. A request to stop a backend is itself
// a test failure.
class NoLauncher : public shell::BackendLauncher {
 public:
  Start start_backend(shell::HttpClient&) override { return {Start::Kind::failed, {}, "no"}; }
  std::optional<std::string> watch_backend_readiness(shell::HttpClient&) override { return {}; }
  void stop_backend(platform::ProcessId) override { ADD_FAILURE() << "nothing may be stopped"; }
  bool end_stalled_api() override { return false; }
  std::optional<int> recording_rooms() override { return 0; }
};
class NoInstaller : public shell::InstallerLauncher {
 public:
  void launch(const std::vector<std::string>&) override { FAIL() << "nothing may be launched"; }
};

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() {
    state.data_root = temp / "data";
    state.api_base_url = api.base_url();
    api.require_token(kToken);
    // Needs the data root assigned above, since the record is written beneath it. The token is the
    // one the API was just told to require.
    api.write_api_json(state.data_root, kToken);
  }

  TempDir temp;
  FakeLocalApi api;
  shell::CommandState state;
  shell::CurlHttpClient client;
  shell::UnpackagedStore store;
  NoInstaller installer;
  ScriptedTime time;
  std::vector<std::string> opened;
  // Members are initialised in the order of their declaration, so everything handed over here has
  // to be declared above.
  shell::ShellCommandDependencies deps{state,
                                       client,
                                       [] { return std::make_unique<NoLauncher>(); },
                                       store,
                                       shell::shipped_updater_settings(),
                                       installer,
                                       {},
                                       nullptr,
                                       nullptr,
                                       [this](const std::string& uri) {
                                         // Records the address and reports success, so a test can
                                         // check what would have been opened.
                                         opened.push_back(uri);
                                         return true;
                                       },
                                       time,
                                       time};
  shell::CommandTable table{[](std::string_view) { return true; }};

  void SetUp() override { shell::register_shell_commands(table, deps); }

  // The handler's value, or a ShellError with the table's text.
  Json call(const std::string& name, const Json& args) {
    // The table reports a refusal as an outcome and not by throwing. Turning it into a ShellError
    // lets the tests read its text with shell_error_of.
    const auto outcome = table.dispatch(name, args);
    if (!outcome.ok) {
      throw shell::ShellError(outcome.error);
    }
    return outcome.value;
  }
};

TEST_F(ShellCommandsTest, ExactlyThePagesTwelveCommands) {
  std::vector<std::string> names;
  for (const auto& spec : shell::shell_command_specs(deps)) {
    names.push_back(spec.name);
  }
  // Sorting makes the comparison independent of the order of registration; an added, missing or
  // renamed command still breaks it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backend_alive", "backend_get", "backend_media_url",
                                             "backend_post", "backend_runtime", "backend_status",
                                             "check_client_update", "export_startup_diagnostics",
                                             "install_client_update", "open_client_update",
                                             "restart_backend", "set_media_root"}));
}

TEST_F(ShellCommandsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeAnyRequest) {
  // The cases cover missing, null and wrongly typed members. Query values must be strings: the
  // number 2 for "page" is refused here, while "2" is accepted in the next test.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"backend_get", Json::object()},
      {"backend_get", {{"path", 1}}},
      {"backend_get", {{"path", "/api/review/list"}, {"params", {{"page", 2}}}}},
      {"backend_get", {{"path", "/api/review/list"}, {"params", Json::array()}}},
      {"backend_post", {{"payload", Json::object()}}},
      {"set_media_root", Json::object()},
      {"backend_media_url", {{"path", nullptr}}},
  };
  for (const auto& [name, args] : cases) {
    // The bindings are captured under new names because a lambda cannot capture structured
    // bindings directly before C++20.
    EXPECT_EQ(shell_error_of([&, &name = name, &args = args] { call(name, args); }), "命令参数无效")
        << args.dump();
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(ShellCommandsTest, CommandsReachTheApiAndAnswerItsValue) {
  api.set_reply("GET", "/api/review/list", FakeApiReply::json(200, {{"items", {1, 2}}}));
  EXPECT_EQ(call("backend_get", {{"path", "/api/review/list"}, {"params", {{"page", "2"}}}}),
            Json({{"items", {1, 2}}}));
  EXPECT_EQ(api.requests_for("/api/review/list").at(0).raw_target, "/api/review/list?page=2");
  // The null "params" passes the argument check, otherwise the text would be the one for invalid
  // arguments; it is the path that is refused.
  EXPECT_EQ(shell_error_of([&] {
              call("backend_get", {{"path", "/api/legal"}, {"params", nullptr}});
            }),
            "接口不存在");
  api.set_reply("POST", "/api/review/accept", FakeApiReply::json(200, {{"accepted", 1}}));
  EXPECT_EQ(call("backend_post", {{"path", "/api/review/accept"}}), Json({{"accepted", 1}}));
  // Without a payload the request still carries an empty JSON object as its body.
  EXPECT_EQ(api.requests_for("/api/review/accept").at(0).body, "{}");
}

TEST_F(ShellCommandsTest, TheStatusSnapshotComesWholeThenAsItsChanges) {
  const Json first = call("backend_status", nullptr);
  ASSERT_TRUE(first["snapshot_tag"].is_string()) << first.dump();
  EXPECT_EQ(first["app"]["version"], "1.1.1");
  // Sending back the first tag tells what the caller already holds, so the reply lists unchanged
  // members instead of repeating them, and "app" is absent. The new tag differs from the first.
  const Json next = call("backend_status", {{"known", first["snapshot_tag"]}});
  ASSERT_TRUE(next["unchanged_members"].is_array()) << next.dump();
  EXPECT_FALSE(next.contains("app"));
  EXPECT_NE(next["snapshot_tag"], first["snapshot_tag"]);
  EXPECT_EQ(shell_error_of([&] { call("backend_status", {{"known", 5}}); }), "命令参数无效");
  // Two requests for three calls: the numeric "known" was refused before anything was sent.
  EXPECT_EQ(api.requests_for("/api/status").size(), 2u);
}

TEST_F(ShellCommandsTest, LocalCommandsAnswerThroughTheTable) {
  EXPECT_EQ(call("backend_status", nullptr)["app"]["version"], "1.1.1");
  EXPECT_EQ(call("backend_runtime", nullptr)["api_base_url"], api.base_url());
  // The address opens the media route of an API that checks it like the real one.
  api.set_reply("GET", "/api/media", FakeApiReply::text(200, "video", "video/mp4"));
  // The address carries an expiry, so the scripted clock is set to the present before the address
  // is made.
  time.elapsed = std::chrono::system_clock::now().time_since_epoch();
  const std::string media = call("backend_media_url", {{"path", "/m.mp4"}}).get<std::string>();
  // A match at position 0 means that the address begins with this text. The slash of the path has
  // to arrive encoded as %2F.
  EXPECT_EQ(media.rfind(api.base_url() + "/api/media?path=%2Fm.mp4&expires=", 0), 0u) << media;
  EXPECT_EQ(media.find(kToken), std::string::npos);
  shell::HttpRequest fetch;
  fetch.url = media;
  // The request sets nothing but the address, so the address alone must satisfy the API, although
  // it does not contain the token.
  EXPECT_EQ(client.send(fetch).body, "video");
  EXPECT_EQ(call("open_client_update", nullptr), nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{shell::client_download_url()});
  // Both update commands stop at the shipped settings, each with its own text. Had the
  // installation gone on to launch anything, NoInstaller would have failed the test.
  EXPECT_EQ(shell_error_of([&] { call("check_client_update", nullptr); }),
            "当前正式客户端缺少签名更新配置");
  EXPECT_EQ(shell_error_of([&] { call("install_client_update", nullptr); }),
            "当前客户端没有可用的签名 OTA 配置");
}

}  // namespace
}  // namespace vosketra::testing
