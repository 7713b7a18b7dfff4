/*
 * Exercises the desktop's start: reading the port, choosing the data and media roots, finding
 * resources, and setup_desktop as a whole. Environments are passed in as maps and files live in
 * temporary folders, while ScopedEnv overrides the process variables that the fallbacks read. The
 * setup_desktop tests use a probe that finds no listener and a watcher callback that merely
 * records its call, so they end without waiting for a backend. A separate test runs the real
 * watcher thread against a probe that answers at once.
 */
#include "desktop/shell/setup.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/shell_error.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::shell {
namespace {

namespace fs = std::filesystem;

// A probe that finds nothing listening.
class NoBackend : public ProbeClient {
 public:
  HttpReply get(const std::string&, const HttpHeaders&) override {
    throw HttpTransportError("Couldn't connect to server");
  }
};

// A backend of this release that answers both readiness probes.
class ReadyBackend : public ProbeClient {
 public:
  HttpReply get(const std::string& url, const HttpHeaders&) override {
    // The two probes expect different shapes: the health reply has the version at its top level,
    // the other one nests it under "app".
    if (url.ends_with("/health")) {
      return {200, R"({"version": "1.1.1", "supervisor_running": true})"};
    }
    return {200, R"({"app": {"version": "1.1.1"}})"};
  }
};

TEST(PortFromText, AcceptsAnOptionalPlusAndDigitsUpTo65535) {
  // An empty optional marks a refusal. Leading zeros stay decimal, so "0019" is 19. 65536 must be
  // refused rather than wrap to 0 in sixteen bits, and the long run of nines must be refused
  // although it overflows a signed 64-bit integer.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"19000", 19000},
      {"+19000", 19000},
      {"0", 0},
      {"65535", 65535},
      {"0019", 19},
      {" 19000", {}},
      {"19000 ", {}},
      {"-1", {}},
      {"65536", {}},
      {"", {}},
      {"+", {}},
      {"1e3", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(port_from_text(text), port) << text;
  }
}

TEST(ApiPort, ConfiguredPortUnlessTheEnvironmentGivesAnAcceptedOne) {
  const auto config = nlohmann::json::parse(R"({"ui": {"port": 18800}})");
  EXPECT_EQ(api_port(config, {}), 18800);
  EXPECT_EQ(api_port(config, {{"VOSKETRA_API_PORT", "+19000"}}), 19000);
  // Zero is an accepted port and replaces the configured one; it does not count as unset.
  EXPECT_EQ(api_port(config, {{"VOSKETRA_API_PORT", "0"}}), 0);
  // A refused value is no error: the configured port stays in force, also when the variable is set
  // but empty.
  for (const char* ignored : {" 19000", "-1", "65536", ""}) {
    EXPECT_EQ(api_port(config, {{"VOSKETRA_API_PORT", ignored}}), 18800) << ignored;
  }
  // A configured port must be an integer in range. Nothing is rounded or converted, so the string
  // "1" gives the default 18765 and not port 1.
  for (const char* odd : {R"({"ui": {"port": 70000}})", R"({"ui": {"port": -1}})",
                          R"({"ui": {"port": 1.5}})", R"({"ui": {"port": "1"}})", "{}"}) {
    EXPECT_EQ(api_port(nlohmann::json::parse(odd), {}), 18765) << odd;
  }
}

TEST(DataRoot, EnvironmentThenAppdataThenTheUsersDataFolder) {
  EXPECT_EQ(resolve_data_root({{"VOSKETRA_DATA_ROOT", "/d"}, {"APPDATA", "/a"}}), "/d");
  // An empty variable is passed over like a missing one. VOSKETRA_DATA_ROOT is taken as it stands,
  // whereas APPDATA and the user's data folder get the application's folder name appended.
  EXPECT_EQ(resolve_data_root({{"VOSKETRA_DATA_ROOT", ""}, {"APPDATA", "/a"}}),
            "/a/com.ostrak.vosketra");
  testing::ScopedEnv data("XDG_DATA_HOME", "/x/share");
  EXPECT_EQ(resolve_data_root({{"APPDATA", ""}}), "/x/share/com.ostrak.vosketra");
}

class MediaRootTest : public ::testing::Test {
 protected:
  fs::path resolve(const platform::Environment& env = {}) {
    return resolve_media_root(env, dir_.path(), dir_ / "config.json");
  }
  void config_recordings(std::string_view recordings) {
    testing::write_file(dir_ / "config.json",
                        nlohmann::json{{"paths", {{"recordings", recordings}}}}.dump());
  }
  testing::TempDir dir_;
  // Pins the home folder, so the expected default path does not depend on the account that runs
  // the tests.
  testing::ScopedEnv home_{"HOME", "/home/seller"};
};

TEST_F(MediaRootTest, RulesInOrder) {
  // All three sources exist at first and are taken away one by one: the variable beats the
  // settings file, which beats the folder derived from the configuration.
  testing::write_file(dir_ / "desktop-settings.json",
                      R"({"schema_version": 1, "media_root": "/s"})");
  config_recordings("/c/Recordings");
  EXPECT_EQ(resolve({{"VOSKETRA_MEDIA_ROOT", "/e"}}), "/e");
  EXPECT_EQ(resolve({{"VOSKETRA_MEDIA_ROOT", ""}}), "/s");
  fs::remove(dir_ / "desktop-settings.json");
  EXPECT_EQ(resolve(), "/c");
}

TEST_F(MediaRootTest, DerivedFromTheConfiguredRecordingsFolder) {
  // The root is what lies above the recordings folder, and a workspaces/u_ab12 level is dropped as
  // well. The last component must be exactly "Recordings", so the lower-case spelling gives the
  // default. So do a value made of an ideographic and a plain space, and a relative path with no
  // folder above it.
  const std::pair<const char*, const char*> cases[] = {
      {"/media/workspaces/u_ab12/Recordings", "/media"},
      {"/live/Recordings", "/live"},
      {"/live/recordings", "/home/seller/Videos/Vosketra"},
      {"/live/录像", "/home/seller/Videos/Vosketra"},
      {"\u3000 ", "/home/seller/Videos/Vosketra"},
      {"Recordings", "/home/seller/Videos/Vosketra"},
  };
  for (const auto& [recordings, root] : cases) {
    config_recordings(recordings);
    EXPECT_EQ(resolve(), root) << recordings;
  }
}

TEST_F(MediaRootTest, TheDefaultIsTheUsersVideosFolderWhereverTheProgramIs) {
  // No folder beside the program: an installed program's folder is not the seller's to fill.
  EXPECT_EQ(resolve(), "/home/seller/Videos/Vosketra");
  EXPECT_EQ(resolve({{"VOSKETRA_MEDIA_ROOT", ""}, {"LOCALAPPDATA", "/l"}}),
            "/home/seller/Videos/Vosketra");
}

TEST(FindResource, TriesTheFolderThenItsResourcesSubfolder) {
  testing::TempDir dir;
  testing::write_file(dir / "resources" / "config.default.json", "{}");
  EXPECT_EQ(find_resource(dir.path(), "config.default.json"),
            dir / "resources" / "config.default.json");
  // The copy in the subfolder still exists, so the changed answer shows that the folder itself
  // takes precedence.
  testing::write_file(dir / "config.default.json", "{}");
  EXPECT_EQ(find_resource(dir.path(), "config.default.json"), dir / "config.default.json");
  EXPECT_FALSE(find_resource(dir.path(), "backend/vosketra-backend").has_value());
}

class SetupDesktopTest : public ::testing::Test {
 protected:
  SetupInputs inputs() {
    SetupInputs in;
    in.env = {{"VOSKETRA_DATA_ROOT", (dir_ / "data").string()},
              {"VOSKETRA_MEDIA_ROOT", (dir_ / "media").string()}};
    in.resource_folder = dir_ / "install";
    in.cloud_base_url = "https://cloud.example";
    in.make_probe = [] { return std::make_unique<NoBackend>(); };
    // The callback captures the fixture, so the inputs must not be used after the test object is
    // gone. It owns the process and drops it on return, which is why the pid is copied out here.
    in.start_watcher = [this](std::shared_ptr<DesktopState>, std::unique_ptr<ProbeClient>,
                              std::unique_ptr<StartedProcess> process) {
      ++watchers_;
      watched_pid_ = process ? std::optional<platform::ProcessId>(process->pid()) : std::nullopt;
    };
    return in;
  }
  testing::TempDir dir_;
  int watchers_ = 0;
  std::optional<platform::ProcessId> watched_pid_;
};

TEST_F(SetupDesktopTest, WithoutABackendProgramSetupSucceedsAndRecordsTheText) {
  testing::write_file(dir_ / "install" / "config.default.json",
                      R"({"service": {"start_at_login": true}})");
  auto in = inputs();
  in.env["VOSKETRA_API_PORT"] = "+19000";
  const SetupResult result = setup_desktop(in);
  EXPECT_EQ(result.state->config_path, dir_ / "data" / "config.json");
  EXPECT_EQ(result.state->api_base_url, "http://127.0.0.1:19000");
  EXPECT_EQ(result.backend, StartOutcome::Kind::failed);
  EXPECT_EQ(result.state->backend_start_error->get(), "安装包缺少内置生产后台");
  EXPECT_FALSE(result.state->backend_pid->get().has_value());
  EXPECT_EQ(watchers_, 0);
  // Creation turns start-at-login off, so the task is told to disable.
  EXPECT_FALSE(result.state->start_at_login);
  EXPECT_FALSE(result.enable_start_at_login);
}

TEST_F(SetupDesktopTest, StartAtLoginFlagFollowsTheConfigurationAndTheSwitch) {
  testing::write_file(dir_ / "install" / "config.default.json", "{}");
  // An existing configuration is kept, so its true survives; the start-at-login setting is turned
  // off only when the file is created from the template.
  testing::write_file(dir_ / "data" / "config.json", R"({"service": {"start_at_login": true}})");
  EXPECT_TRUE(setup_desktop(inputs()).enable_start_at_login);
  auto in = inputs();
  in.env["VOSKETRA_DISABLE_AUTOSTART"] = "1";
  const auto result = setup_desktop(in);
  // The switch holds back the flag for the login task but leaves the configured setting as it is.
  EXPECT_TRUE(result.state->start_at_login);
  EXPECT_FALSE(result.enable_start_at_login);
}

TEST_F(SetupDesktopTest, AStartedBackendGetsAWatcherAndItsPidIsKept) {
  testing::write_file(dir_ / "install" / "config.default.json", "{}");
  // A script that exits at once is enough, because "started" is reported without any probe having
  // been answered.
  testing::write_file(dir_ / "install" / "backend" / "vosketra-backend", "#!/bin/sh\nexit 0\n");
  // Without execute permission the script could not be spawned.
  fs::permissions(dir_ / "install" / "backend" / "vosketra-backend", fs::perms::owner_all);
  const auto result = setup_desktop(inputs());
  EXPECT_EQ(result.backend, StartOutcome::Kind::started);
  EXPECT_EQ(watchers_, 1);
  ASSERT_TRUE(result.state->backend_pid->get().has_value());
  EXPECT_EQ(result.state->backend_pid->get(), watched_pid_);
  EXPECT_FALSE(result.state->backend_start_error->get().has_value());
}

TEST(ReadinessWatcherThread, RecordsHowTheStartedBackendEnded) {
  testing::TempDir dir;
  auto state = std::make_shared<DesktopState>();
  state->data_root = dir.path();
  state->api_base_url = "http://127.0.0.1:9";
  testing::write_file(dir / "runtime" / "api.json", R"({"token": "t"})");
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 0"};
  auto process = wrap_child(platform::ChildProcess::spawn(options));
  // The pid is read before the move; afterwards the pointer is null.
  const platform::ProcessId pid = process->pid();
  start_readiness_watcher_thread(state, std::make_unique<ReadyBackend>(), std::move(process));
  // The watcher works on its own thread, so its result is polled for. The expected value pairs the
  // child's pid with exit code 0.
  EXPECT_TRUE(testing::eventually([&] { return state->backend_end->get() == BackendEnd{pid, 0}; }));
  EXPECT_EQ(state->backend_start_error->get(), std::nullopt);
}

TEST_F(SetupDesktopTest, FatalFailures) {
  // Reaching ADD_FAILURE means that nothing was thrown. An exception of another type is not caught
  // here and fails the test as well.
  try {
    setup_desktop(inputs());
    ADD_FAILURE() << "a missing template must stop the start";
  } catch (const SetupError& error) {
    EXPECT_STREQ(error.what(), "安装包缺少 config.default.json");
  }
  // With the template in place the first failure is out of the way, so the second attempt gets as
  // far as reading the configuration.
  testing::write_file(dir_ / "install" / "config.default.json", "{}");
  testing::write_file(dir_ / "data" / "config.json", "[]");
  try {
    setup_desktop(inputs());
    ADD_FAILURE() << "an array configuration must stop the start";
  } catch (const SetupError& error) {
    EXPECT_STREQ(error.what(), "用户配置根节点必须是对象");
  }
}

}  // namespace
}  // namespace vosketra::shell
