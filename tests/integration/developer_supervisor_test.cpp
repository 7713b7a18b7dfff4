// A real supervisor outside desktop mode, its real API asked to start monitoring, and a real
// monitor watching the fake live site's offline room.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>

#include "config/account_session.hpp"
#include "config/config.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeveloperSupervisor : public testing::BackendRootsTest {
 protected:
  DeveloperSupervisor() {
    fs::create_directories(data_);
    fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json", data_ / "config.json");
    Json config = utils::read_json(data_ / "config.json");
    testing::record_fake_room(config, 2, 1);
    config["monitor"]["check_interval_seconds"] = 1;
    config["anchors"][0]["enabled"] = false;
    utils::write_json(data_ / "config.json", config);
    testing::FakeReply page;
    page.body = "<html>还没有开播</html>";
    site_.set_live_page("9001", page);
    site_.set_room_api("9001", testing::FakeLiveSite::room_api_reply(4, Json()));
    account_session::save_session(cloud_.sign_in("u1"));
  }
  ~DeveloperSupervisor() override {
    if (supervisor_ && supervisor_->terminate()) {
      supervisor_->wait_for(60s);
    }
    // A monitor that outlived its supervisor would keep the roots busy.
    if (const auto pid = monitor_pid(); pid && *pid > 0) {
      const std::string command = testing::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
      if (command.find("vosketra-backend") != std::string::npos) {
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    }
  }

  Json config() const { return config::load_config(data_ / "config.json"); }
  fs::path runtime(std::string_view name) const { return data_ / "runtime" / name; }
  std::optional<long long> monitor_pid() const {
    const fs::path lock = runtime("monitor.lock");
    return instance_lock::lock_is_held(lock) ? instance_lock::owner_pid(lock) : std::nullopt;
  }
  // The parent pid of a running process, from the fields after its name in /proc.
  static std::optional<long long> parent_of(long long pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
      return std::nullopt;
    }
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    long long parent = 0;
    return fields >> state >> parent ? std::optional(parent) : std::nullopt;
  }
  std::string log() const {
    return testing::read_file(utils::get_project_paths(config()).logs / "vosket.log");
  }
  std::size_t room_polls() const { return site_.requests().size(); }

  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  testing::FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  testing::ScopedEnv port_env_{"VOSKETRA_API_PORT", "0"};
  std::optional<platform::ChildProcess> supervisor_;
};

TEST_F(DeveloperSupervisor, StartAndStopThroughTheApiLeaveTheMonitorToTheSupervisor) {
  supervisor_.emplace(
      testing::spawn_logged({VOSKETRA_BACKEND_PATH, "supervise"}, data_, root_.path()));
  const Json api = testing::wait_for_api_json(data_ / "runtime", *supervisor_);
  ASSERT_TRUE(api.contains("port")) << testing::read_file(root_ / "err.log");

  // The anchor is enabled and monitoring started at once, as the first setup does: the
  // supervisor's next synchronisation is still to come.
  Json config = utils::read_json(data_ / "config.json");
  config["anchors"][0]["enabled"] = true;
  utils::write_json(data_ / "config.json", config);
  const auto reply = testing::http_post(api.at("port").get<int>(), "/api/service/start", "",
                                        {"X-Vosket-Token: " + api.at("token").get<std::string>()});
  ASSERT_EQ(reply.status, 200) << reply.body;

  // The one monitor is the supervisor's child, and it keeps the room watched.
  const std::string ended = "主播监控进程已退出";
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto pid = monitor_pid();
        return (pid && parent_of(*pid) == supervisor_->pid()) ||
               log().find(ended) != std::string::npos;
      },
      120s))
      << log();
  const auto pid = monitor_pid();
  ASSERT_TRUE(pid);
  // Past several of the supervisor's five-second synchronisations, counted by the room
  // polls of a monitor that checks every second.
  const std::size_t polls = room_polls();
  ASSERT_TRUE(testing::eventually([&] { return room_polls() >= polls + 15; }, 120s));
  EXPECT_EQ(monitor_pid(), pid);
  EXPECT_EQ(parent_of(*pid), supervisor_->pid());
  EXPECT_EQ(log().find(ended), std::string::npos) << log();
  const fs::path diagnostics =
      utils::get_project_paths(this->config()).account_runtime / "automatic_diagnostics";
  EXPECT_TRUE(!fs::exists(diagnostics) || fs::is_empty(diagnostics));

  // A stop ends the monitor for good, without a failure; a start brings a new one.
  const auto post = [&](std::string_view target) {
    return testing::http_post(api.at("port").get<int>(), target, "",
                              {"X-Vosket-Token: " + api.at("token").get<std::string>()});
  };
  const auto stopped = post("/api/service/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // The supervisor acknowledges the pause once it has reaped the monitor.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string ack = testing::read_file(runtime("monitor.paused.ack"));
        return (!ack.empty() && ack == testing::read_file(runtime("monitor.paused"))) ||
               log().find(ended) != std::string::npos;
      },
      120s))
      << log();
  EXPECT_FALSE(monitor_pid().has_value());
  EXPECT_FALSE(instance_lock::process_is_running(pid));
  EXPECT_EQ(log().find(ended), std::string::npos) << log();
  EXPECT_TRUE(!fs::exists(diagnostics) || fs::is_empty(diagnostics));

  const auto restarted = post("/api/service/start");
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto next = monitor_pid();
        return next && *next != *pid && parent_of(*next) == supervisor_->pid();
      },
      120s))
      << log();
  const auto next = monitor_pid();

  // The supervisor ends what it started.
  supervisor_->terminate();
  EXPECT_EQ(supervisor_->wait_for(60s), 0);
  EXPECT_FALSE(monitor_pid().has_value());
  EXPECT_FALSE(instance_lock::process_is_running(next));
}

}  // namespace
}  // namespace vosketra
