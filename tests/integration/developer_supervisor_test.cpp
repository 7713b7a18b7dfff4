// A real supervisor outside desktop mode, its real API asked to start monitoring, and a real
// monitor watching the fake live site's offline room.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "capture/recorder.hpp"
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
#include "support/process_tree.hpp"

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
    if (supervisor_ && !supervisor_->poll()) {
      const auto children = testing::descendants_of(supervisor_->pid());
      watched_.insert(watched_.end(), children.begin(), children.end());
      if (supervisor_->terminate()) {
        supervisor_->wait_for(60s);
      }
    }
    testing::kill_still_running(watched_);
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
  // The holder of the room's monitor lock (the processing owner's by default).
  std::optional<long long> monitor_pid(std::string_view lock_name = "monitor.lock") const {
    const fs::path lock = runtime(lock_name);
    return instance_lock::lock_is_held(lock) ? instance_lock::owner_pid(lock) : std::nullopt;
  }
  static std::optional<long long> parent_of(long long pid) {
    return testing::parent_of(static_cast<platform::ProcessId>(pid));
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
  // Processes of the test's supervisors, killed at the end when they outlived them.
  std::vector<testing::ProcessIdentity> watched_;
};

// Both monitors of two enabled anchors, children of the supervisor: the processing owner's
// holds monitor.lock, the other monitor_9002.lock.
class TwoAnchorSupervisor : public DeveloperSupervisor {
 protected:
  // The second room shows what the first shows; both anchors are enabled.
  void enable_both_anchors(const testing::FakeReply& page, const testing::FakeReply& room_api) {
    for (const std::string room : {"9001", "9002"}) {
      site_.set_live_page(room, page);
      site_.set_room_api(room, room_api);
    }
    Json config = utils::read_json(data_ / "config.json");
    config["anchors"][0]["enabled"] = true;
    config["anchors"].push_back(
        {{"id", "2"}, {"name", "第二主播"}, {"room_id", "9002"}, {"enabled", true}});
    utils::write_json(data_ / "config.json", config);
  }

  // Starts the supervisor and, through its API, monitoring; false with the reason logged
  // when the two monitors do not both come up as its children.
  ::testing::AssertionResult start_both_monitors() {
    supervisor_.emplace(
        testing::spawn_logged({VOSKETRA_BACKEND_PATH, "supervise"}, data_, root_.path()));
    // Its own API's record, never one a killed supervisor's API left behind.
    testing::eventually(
        [&] {
          const Json pid = testing::read_api_json(data_ / "runtime").value("pid", Json());
          return supervisor_->poll().has_value() ||
                 (pid.is_number_integer() && parent_of(pid.get<long long>()) == supervisor_->pid());
        },
        120s);
    api_ = testing::read_api_json(data_ / "runtime");
    if (!api_.contains("port")) {
      return ::testing::AssertionFailure() << testing::read_file(root_ / "err.log");
    }
    const auto reply = post("/api/service/start");
    if (reply.status != 200) {
      return ::testing::AssertionFailure() << reply.body;
    }
    const bool up = testing::eventually(
        [&] {
          for (const std::string_view lock : {"monitor.lock", "monitor_9002.lock"}) {
            const auto pid = monitor_pid(lock);
            if (!pid || parent_of(*pid) != supervisor_->pid()) {
              return false;
            }
          }
          return true;
        },
        120s);
    return up ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << log();
  }

  testing::RawReply post(std::string_view target) const {
    return testing::http_post(api_.at("port").get<int>(), target, "",
                              {"X-Vosket-Token: " + api_.at("token").get<std::string>()});
  }

  Json api_;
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
  // The supervisor acknowledges the pause once no monitor watches the room. The monitor,
  // which owned the processing, may still be finishing the jobs it accepted (none here) and
  // ends a moment later.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string ack = testing::read_file(runtime("monitor.paused.ack"));
        return (!ack.empty() && ack == testing::read_file(runtime("monitor.paused"))) ||
               log().find(ended) != std::string::npos;
      },
      120s))
      << log();
  EXPECT_FALSE(monitor_pid().has_value());
  EXPECT_TRUE(testing::eventually([&] { return !instance_lock::process_is_running(pid); }));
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

namespace vosketra {
namespace {

TEST_F(TwoAnchorSupervisor, APauseEndsTheMonitorsOfBothAnchors) {
  testing::FakeReply page;
  page.body = "<html>还没有开播</html>";
  enable_both_anchors(page, testing::FakeLiveSite::room_api_reply(4, Json()));
  ASSERT_TRUE(start_both_monitors());
  const auto owner = monitor_pid("monitor.lock");
  const auto other = monitor_pid("monitor_9002.lock");

  // The answer comes once neither room is watched any more; both monitors then end (an owner
  // may first finish the processing it accepted, none here).
  const auto stopped = post("/api/service/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Json::parse(stopped.body)["service"]["monitor_running"], false) << stopped.body;
  EXPECT_FALSE(monitor_pid("monitor.lock").has_value());
  EXPECT_FALSE(monitor_pid("monitor_9002.lock").has_value());
  EXPECT_TRUE(testing::eventually([&] {
    return !instance_lock::process_is_running(owner) && !instance_lock::process_is_running(other);
  }));

  // The supervisor takes the ends for the pause: it acknowledges it and starts neither again.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string ack = testing::read_file(runtime("monitor.paused.ack"));
        return !ack.empty() && ack == testing::read_file(runtime("monitor.paused"));
      },
      120s))
      << log();
  EXPECT_FALSE(monitor_pid("monitor.lock").has_value());
  EXPECT_FALSE(monitor_pid("monitor_9002.lock").has_value());
}

TEST_F(TwoAnchorSupervisor, AKilledSupervisorLeavesNoChildAndItsRecordingsEndInOrder) {
  const std::string live = site_.add_live_flv("room", testing::FakeMediaSpec{.seconds = 300.0});
  // The room API knows nothing of the rooms: the live pages name the stream.
  testing::FakeReply no_room_api;
  no_room_api.status = 404;
  enable_both_anchors(testing::FakeLiveSite::live_page_with({site_.url(live)}), no_room_api);
  Json config = utils::read_json(data_ / "config.json");
  // The recordings are what is watched here; processing them would only slow the stop.
  config["automation"]["process_after_recording"] = false;
  utils::write_json(data_ / "config.json", config);
  ASSERT_TRUE(start_both_monitors());

  // Both rooms record: each monitor runs FFmpeg.
  const fs::path recordings = utils::get_project_paths(this->config()).recordings;
  auto sessions = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(recordings)) {
      if (entry.path().filename() == "session.json") {
        found.push_back(entry.path().parent_path());
      }
    }
    return found;
  };
  auto recording_ffmpeg = [&] {
    std::size_t count = 0;
    for (const auto& process : testing::descendants_of(supervisor_->pid())) {
      count += process.command.find("ffmpeg") != std::string::npos &&
               process.command.find("segment") != std::string::npos;
    }
    return count;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::size_t segments = 0;
        for (const auto& session : sessions()) {
          segments += fs::exists(session / "segments" / "segment_0001.mkv");
        }
        return segments == 2 && recording_ffmpeg() == 2;
      },
      180s))
      << log();

  const auto children = testing::descendants_of(supervisor_->pid());
  watched_ = children;
  ASSERT_EQ(::kill(supervisor_->pid(), SIGKILL), 0);
  supervisor_->wait();
  // API, both monitors and both FFmpeg end: none is left behind with its work half done.
  EXPECT_TRUE(testing::eventually([&] { return testing::still_running(children).empty(); }, 120s))
      << testing::still_running(children).size() << " of " << children.size()
      << " processes left:\n"
      << testing::describe(testing::still_running(children));

  // Each recording ended as a termination request ends it: stopped, its segments finished.
  const auto ended = sessions();
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& session : ended) {
    const Json record = utils::read_json(session / "session.json");
    EXPECT_EQ(record["status"], "stopped") << record.dump();
    EXPECT_EQ(record["stop_reason"], "signal_sigterm") << record.dump();
    EXPECT_TRUE(record["ended_at"].is_string()) << record.dump();
    ASSERT_FALSE(record["segments"].empty()) << record.dump();
    for (const auto& segment : record["segments"]) {
      const fs::path file = session / segment["relative_path"].get<std::string>();
      EXPECT_EQ(fs::file_size(file), segment["size_bytes"].get<std::uintmax_t>()) << file;
      EXPECT_GT(recorder::segment_duration_seconds(file), 0.0) << file;
    }
  }

  // Nothing of the killed generation holds a lock: a new supervisor starts both monitors.
  supervisor_.reset();
  ASSERT_TRUE(start_both_monitors());
}

}  // namespace
}  // namespace vosketra
