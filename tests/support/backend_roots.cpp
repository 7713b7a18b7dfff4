/*
 * Gives a test its own data root, media root and configuration folder through environment
 * variables, and starts programs with their output kept in log files. The fixture sets the
 * variables while its members are built, and only then creates the data folder and resets the
 * fixed paths. The free functions change a configuration or an environment the caller holds and
 * share no state with the fixture.
 */
#include "support/backend_roots.hpp"

#include "config/utils.hpp"

namespace vosketra::testing {

BackendRootsTest::BackendRootsTest()
    : data_env_(std::string(utils::kDataRootEnv), data_.string()),
      media_env_("VOSKETRA_MEDIA_ROOT", (root_ / "media").string()),
      config_env_(std::string(utils::kConfigPathEnv), std::nullopt),
      xdg_env_("XDG_CONFIG_HOME", (root_ / "xdg").string()),
      smoke_env_("VOSKETRA_WINDOWS_MONITOR_SMOKE", std::nullopt),
      owner_env_(std::string(utils::kProcessorOwnerEnv), std::nullopt),
      anchor_env_("VOSKETRA_ANCHOR_NAME", std::nullopt),
      room_env_(std::string(utils::kAnchorRoomIdEnv), std::nullopt) {
  std::filesystem::create_directories(data_);
  utils::reset_fixed_paths_for_testing();
}

// This body runs before the ScopedEnv members are destroyed, so the variables still hold the
// test's values here.
BackendRootsTest::~BackendRootsTest() { utils::reset_fixed_paths_for_testing(); }

void record_fake_room(Json& config, int segment_seconds, int minimum_process_segment_seconds) {
  config["anchor"] = Json{{"name", "测试主播"}, {"room_id", "9001"}};
  config["anchors"] =
      Json::array({{{"id", "1"}, {"name", "测试主播"}, {"room_id", "9001"}, {"enabled", true}}});
  config["stream"]["minimum_short_side"] = 100;
  config["recording"]["segment_seconds"] = segment_seconds;
  config["recording"]["minimum_process_segment_seconds"] = minimum_process_segment_seconds;
  config["automation"]["segment_poll_seconds"] = 1;
  // The thresholds keep their order: critical 0.01 below cleanup 0.015 below warning 0.02.
  config["storage"]["critical_free_gb"] = 0.01;
  config["storage"]["warning_free_gb"] = 0.02;
  config["storage"]["cleanup_trigger_free_gb"] = 0.015;
}

void keep_failure_diagnostics_local(Json& config) {
  config["diagnostics"]["auto_upload_failures"] = false;
}

platform::Environment environment_with_path(const std::string& search_path) {
  platform::Environment environment = platform::environment_snapshot();
  // Replaces PATH whole in the copy; this process's own PATH stays as it was.
  environment["PATH"] = search_path;
  return environment;
}

platform::ChildProcess spawn_logged(std::vector<std::string> argv,
                                    const std::filesystem::path& working_directory,
                                    const std::filesystem::path& log_folder,
                                    std::optional<platform::Environment> environment) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.working_directory = working_directory;
  if (environment) {
    options.environment = std::move(*environment);
  }
  // The folder is not created here; start_backend, for one, makes it before calling.
  options.standard_output = platform::StreamSpec::append_to(log_folder / "out.log");
  options.standard_error = platform::StreamSpec::append_to(log_folder / "err.log");
  return platform::ChildProcess::spawn(options);
}

}  // namespace vosketra::testing
