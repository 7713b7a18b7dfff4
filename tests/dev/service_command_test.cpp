// `vosketra-dev service` outside desktop mode: the login start-up entry and a monitor started
// directly from the data root, watching an offline room of the fake live site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json_text.hpp"
#include "config/instance_lock.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installs, inspects and removes the background monitor through the service action, with a fake
// live site whose room is offline. Each run() is a short process, while the monitor it starts
// lives on by itself and is found through the pid in its lock file. Both the lock file and the
// login entry lie under the temporary root. The test goes from status to install to uninstall, and
// the destructor ends a monitor that is still running.
class ServiceCommandTest : public ::testing::Test {
 protected:
  ServiceCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["anchor"] = Json{{"name", "测试主播"}, {"room_id", "9001"}};
    write_file(root / "config.json", json_text::dump_pretty(config));
    FakeReply page;
    page.body = "<html>还没有开播</html>";
    site.set_live_page("9001", page);
    site.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  }
  // Runs before the members are destroyed, so root and the fake site still exist while the monitor
  // is being ended.
  ~ServiceCommandTest() override {
    // A monitor left behind by a failed expectation must not outlive the test.
    if (const auto pid = instance_lock::owner_pid(lock_path())) {
      if (const auto stat = platform::read_process_stat(static_cast<pid_t>(*pid))) {
        // A pid can be reused, so the start time read just before goes with it to identify the
        // process.
        if (auto handle =
                platform::ProcessHandle::open(static_cast<pid_t>(*pid), stat->start_time_ticks)) {
          handle->kill();
          // Waits up to 10 seconds, so that the process does not keep writing into root while the
          // folder is removed.
          handle->wait_for(10s);
        }
      }
    }
  }

  platform::CaptureResult run(const std::string& action) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "service", action};
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }
  fs::path lock_path() const { return root / "runtime" / "monitor.lock"; }
  fs::path entry_path() const { return root / "xdg" / "autostart" / "Vosket-AI.desktop"; }

  TempDir root;
  FakeLiveSite site;
  LocalSiteEnv site_env{site};
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  // Keeps the login entry below root, where entry_path() looks for it, and out of the user's real
  // autostart folder.
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv service{"VOSKET_SERVICE", std::nullopt};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
  ScopedEnv supervisor{"VOSKETRA_SUPERVISOR_PID", std::nullopt};
};

TEST_F(ServiceCommandTest, InstallStartsTheBackendMonitorAndUninstallEndsIt) {
  // The starting state: nothing is installed and no monitor runs, so the pid is printed as None.
  auto result = run("status");
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_NE(result.standard_output.find(
                "后台服务：installed=False | loaded=False | running=False | pid=None"),
            std::string::npos)
      << result.standard_output;

  result = run("install");
  ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  // Read from the lock file independently of the output, then compared with the pid that the
  // command printed.
  const auto pid = instance_lock::owner_pid(lock_path());
  ASSERT_TRUE(pid.has_value());
  EXPECT_NE(result.standard_output.find("后台服务：installed=True | loaded=True | running=True | "
                                        "pid=" +
                                        std::to_string(*pid)),
            std::string::npos)
      << result.standard_output;
  // The monitor is the backend program in its role, started in the data root.
  const auto info = platform::read_process_info(static_cast<pid_t>(*pid));
  ASSERT_TRUE(info.has_value());
  // The two elements are indexed below, so a different size has to stop the test here.
  ASSERT_EQ(info->command_line.size(), 2u);
  EXPECT_EQ(fs::path(info->command_line[0]).filename(), "vosketra-backend");
  EXPECT_EQ(info->command_line[1], "monitor");
  // The working directory of a process is reported with symbolic links resolved, so the expected
  // path is made canonical too.
  EXPECT_EQ(info->working_directory, fs::canonical(root.path()));
  // A session leader's session id equals its own pid, so the monitor is detached from the session
  // of the command that started it.
  EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid)) << "a session of its own";
  const std::string entry = read_file(entry_path());
  // The searched text spans the closing quote of the program and the opening quote of its
  // argument, so both must be quoted separately.
  EXPECT_NE(entry.find("vosketra-backend\" \"monitor\""), std::string::npos) << entry;

  result = run("uninstall");
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_FALSE(fs::exists(entry_path()));
  // The lock may be released a little after the command returns, so it is polled every 100 ms for
  // up to 60 seconds. The expectation that follows gives the verdict.
  testing::eventually([&] { return !instance_lock::lock_is_held(lock_path()); }, 60s, 100ms);
  EXPECT_FALSE(instance_lock::lock_is_held(lock_path()));
}

}  // namespace
}  // namespace vosketra::testing
