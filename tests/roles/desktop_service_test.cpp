#include "roles/desktop_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "roles/service.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::desktop_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeChild : public RoleChild {
 public:
  explicit FakeChild(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  std::optional<int> poll() override { return status; }
  std::optional<int> status;

 private:
  pid_t pid_;
};

// Children, locks, the idle check and the update markers as plain values.
class FakeHost : public SupervisorHost {
 public:
  explicit FakeHost(Json config) : config_(std::move(config)) {}
  platform::Clock& clock() override { return clock_; }
  platform::Sleeper& sleeper() override { return clock_; }
  LoadedConfig load_config() override { return {config_, "/ws/config.json"}; }
  std::unique_ptr<RoleChild> spawn_monitor(const MonitorSpec& spec) override {
    auto child = std::make_unique<FakeChild>(next_pid_++);
    monitors_before_api += api == nullptr ? 1 : 0;
    monitors[spec.room_id] = child.get();
    spawned.push_back(spec.room_id + (spec.processing_owner ? ":owner" : ""));
    return child;
  }
  std::unique_ptr<RoleChild> spawn_api() override {
    auto child = std::make_unique<FakeChild>(next_pid_++);
    api = child.get();
    ++api_starts;
    return child;
  }
  void terminate(RoleChild& child) override {
    terminated.insert(child.pid());
    static_cast<FakeChild&>(child).status = -15;
  }
  bool any_monitor_lock_held(const Json&) override { return locks_held; }
  bool monitors_ready(const Json&, const ChildTable&) override { return ready; }
  std::string idle_activity(const Json&) override { return idle_activity_or_throw(); }
  std::string idle_activity_or_throw() {
    if (activity == "error") {
      throw std::runtime_error("tasks.db locked");
    }
    return activity;
  }
  // Valid for `valid_checks_left` more checks: the installer can withdraw its request.
  bool valid_update_stop(const Json&) override { return stop_valid && valid_checks_left-- > 0; }
  void create_update_freeze(const Json&) override { ++freezes; }
  void remove_update_freeze(const Json&) override { ++freeze_removals; }
  void claim_update_stop(const Json&) override { ++claims; }
  void remove_update_accept(const Json&) override {}
  void queue_diagnostic(const Json&, const std::string& key, const std::string& error) override {
    diagnostics.push_back(key.substr(0, key.find(':')) + "|" + error);
  }

  Json config_;
  testing::ScriptedTime clock_{1s};
  pid_t next_pid_ = 100;
  std::map<std::string, FakeChild*> monitors;
  FakeChild* api = nullptr;
  int api_starts = 0;
  int monitors_before_api = 0;
  std::vector<std::string> spawned;
  std::set<pid_t> terminated;
  std::vector<std::string> diagnostics;
  bool locks_held = false;
  bool ready = false;
  std::string activity = "idle";
  bool stop_valid = false;
  int valid_checks_left = 1'000'000;
  int freezes = 0;
  int freeze_removals = 0;
  int claims = 0;
};

Json config_for(const fs::path& root, const Json& anchors) {
  return Json{{"anchor", {{"name", "a"}, {"room_id", "1"}}},
              {"anchors", anchors},
              {"paths",
               {{"recordings", (root / "rec").string()},
                {"outputs", (root / "out").string()},
                {"logs", (root / "logs").string()},
                {"runtime", (root / "runtime").string()}}}};
}

const Json kTwoAnchors = Json::array({{{"name", "甲"}, {"room_id", "11"}, {"enabled", true}},
                                      {{"name", "乙"}, {"room_id", "22"}, {"enabled", true}}});

struct Fixture {
  explicit Fixture(const Json& anchors = kTwoAnchors)
      : host(config_for(root.path(), anchors)),
        captured(testing::CapturedLog::make()),
        supervisor(host, host.config_, captured.first, stop) {
    fs::create_directories(root / "runtime");
  }
  fs::path runtime(std::string_view name) const { return root / "runtime" / name; }

  testing::TempDir root;
  FakeHost host;
  std::atomic<bool> stop{false};
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testing::CapturedLog>> captured;
  Supervisor supervisor;

  // How many records hold `text`.
  std::size_t logged(std::string_view text) const {
    const auto records = captured.second->records();
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(),
                      [&](const auto& r) { return r.second.find(text) != std::string::npos; }));
  }
};

TEST(SupervisorPass, FirstLaunchStartsOnlyTheApiAndAcknowledgesThePause) {
  Fixture f;
  testing::write_file(f.runtime("monitor.paused"), "first_launch");
  testing::write_file(f.runtime("monitor.start.ack"), "stale");
  f.supervisor.start();
  EXPECT_TRUE(f.host.spawned.empty());
  EXPECT_EQ(f.host.api_starts, 1);
  EXPECT_FALSE(fs::exists(f.runtime("monitor.start.ack")));
  f.supervisor.run_pass();
  EXPECT_EQ(testing::read_file(f.runtime("monitor.paused.ack")), "first_launch");
}

TEST(SupervisorPass, TheApiStartsBeforeTheMonitors) {
  Fixture f;
  f.supervisor.start();
  EXPECT_EQ(f.host.api_starts, 1);
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22"}));
  EXPECT_EQ(f.host.monitors_before_api, 0) << "the desktop would wait for the monitors' start";
}

TEST(SupervisorPass, RecoveryRestartWaitsForOldGenerationThenStartsOwnerFirst) {
  Fixture f;
  f.host.locks_held = true;
  f.supervisor.start();
  EXPECT_EQ(testing::read_file(f.runtime("monitor.restart")), "supervisor_recovery\n");
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.spawned.empty());
  f.host.locks_held = false;
  f.supervisor.run_pass();
  EXPECT_FALSE(fs::exists(f.runtime("monitor.restart")));
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22"}));
}

TEST(SupervisorPass, StartRequestIsAcknowledgedOnlyWhenWellFormedReadyAndNotPaused) {
  const std::string good = "start:" + std::string(32, 'a') + "\n";
  struct Case {
    std::string request;
    bool ready;
    bool paused;
    bool acknowledged;
  } cases[] = {
      {good, true, false, true},
      {good, false, false, false},
      {good, true, true, false},
      {"start:" + std::string(32, 'A') + "\n", true, false, false},
      {"start:" + std::string(32, 'a'), true, false, false},
      {good + "x", true, false, false},
  };
  for (const auto& item : cases) {
    Fixture f;
    f.supervisor.start();
    f.host.ready = item.ready;
    testing::write_file(f.runtime("monitor.start.ack"), "old");
    testing::write_file(f.runtime("monitor.start.request"), item.request);
    if (item.paused) {
      testing::write_file(f.runtime("monitor.paused"), "user_pause:x\n");
    }
    f.supervisor.run_pass();
    const fs::path ack = f.runtime("monitor.start.ack");
    EXPECT_EQ(fs::exists(ack), item.acknowledged) << item.request;
    if (item.acknowledged) {
      EXPECT_EQ(testing::read_file(ack), item.request);
    }
  }
}

TEST(SupervisorPass, CrashedMonitorIsRestartedWithDiagnosticDisabledOneEndedWithout) {
  Fixture f;
  f.supervisor.start();
  f.host.monitors["22"]->status = -9;
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.diagnostics,
            (std::vector<std::string>{"monitor|主播监控进程异常退出，返回码-9"}));
  EXPECT_EQ(f.host.spawned.back(), "22");

  Json disabled = kTwoAnchors;
  disabled[1]["enabled"] = false;
  f.host.config_ = config_for(f.root.path(), disabled);
  const pid_t running = f.host.monitors["22"]->pid();
  f.host.clock_.sleep_for(5s);
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.terminated.contains(running));
  EXPECT_EQ(f.host.diagnostics.size(), 1u);
  EXPECT_FALSE(f.supervisor.monitors().contains("22"));
}

TEST(SupervisorPass, PauseNeverEndsMonitorsAndIsAcknowledgedAfterTheyLeave) {
  Fixture f;
  f.supervisor.start();
  f.host.locks_held = true;
  testing::write_file(f.runtime("monitor.paused"), "user_pause:1\n");
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.terminated.empty());
  EXPECT_FALSE(fs::exists(f.runtime("monitor.paused.ack")));
  f.host.monitors["11"]->status = 0;
  f.host.monitors["22"]->status = 0;
  f.host.locks_held = false;
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.diagnostics.empty());
  EXPECT_EQ(testing::read_file(f.runtime("monitor.paused.ack")), "user_pause:1\n");
}

TEST(SupervisorPass, ApiRestartsAfterExitWithDiagnosticOnlyForFailure) {
  Fixture f;
  f.supervisor.start();
  f.host.api->status = 0;
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.api_starts, 2);
  EXPECT_TRUE(f.host.diagnostics.empty());
  f.host.api->status = 1;
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.api_starts, 3);
  EXPECT_EQ(f.host.diagnostics,
            (std::vector<std::string>{"local_api|本地接口进程异常退出，返回码1"}));
}

TEST(SupervisorPass, UpdateStopIsClaimedOnlyWhenValidAndIdle) {
  struct Case {
    bool valid;
    std::string activity;
    bool accepted;
  } cases[] = {{false, "idle", false}, {true, "busy", false}, {true, "idle", true}};
  for (const auto& item : cases) {
    Fixture f;
    f.supervisor.start();
    testing::write_file(f.runtime("update.stop"), "installer-update-v1\n");
    f.host.stop_valid = item.valid;
    f.host.activity = item.activity;
    f.host.monitors["11"]->status = 0;  // monitors leave by themselves under the freeze
    f.host.monitors["22"]->status = 0;
    f.supervisor.run_pass();
    EXPECT_EQ(f.supervisor.update_accepted(), item.accepted) << item.activity;
    EXPECT_EQ(f.stop.load(), item.accepted);
    EXPECT_EQ(f.host.claims, item.accepted ? 1 : 0);
    EXPECT_EQ(f.host.freezes, item.valid && item.activity == "idle" ? 1 : 0);
  }
}

TEST(SupervisorPass, UpdateStopThatCannotBeAcceptedNeverEndsMonitorsAndLogsOnce) {
  constexpr std::string_view kWaiting = "安装器停止请求等待当前录制和任务完成";
  constexpr std::string_view kDeferred = "安装器停止请求暂缓，无法确认任务空闲：";
  struct Case {
    std::string name;
    std::string activity;
    int valid_checks;
    int passes;
    int freezes;
    std::size_t waiting_logs;
    std::size_t deferred_logs;
  } cases[] = {
      // A recording runs: no freeze at all.
      {"busy", "busy", 1'000'000, 2, 0, 1, 0},
      // Idle, but the monitors outlast the 18 s freeze on every pass.
      {"monitors stay", "idle", 1'000'000, 2, 2, 1, 0},
      // The installer withdraws its request during the freeze.
      {"withdrawn", "idle", 2, 1, 1, 1, 0},
      // The idle check fails: the request waits without claiming anything.
      {"unknown", "error", 1'000'000, 2, 0, 0, 1},
  };
  for (const auto& item : cases) {
    Fixture f;
    f.supervisor.start();
    testing::write_file(f.runtime("update.stop"), "installer-update-v1\n");
    f.host.stop_valid = true;
    f.host.valid_checks_left = item.valid_checks;
    f.host.activity = item.activity;
    const auto started = f.host.clock_.monotonic();
    for (int pass = 0; pass < item.passes; ++pass) {
      f.supervisor.run_pass();
    }
    EXPECT_EQ(f.host.freezes, item.freezes) << item.name;
    EXPECT_EQ(f.host.freeze_removals, item.freezes) << item.name;
    EXPECT_EQ(f.logged(kWaiting), item.waiting_logs) << item.name;
    EXPECT_EQ(f.logged(kDeferred), item.deferred_logs) << item.name;
    EXPECT_TRUE(f.host.terminated.empty()) << item.name;
    EXPECT_EQ(f.host.claims, 0) << item.name;
    EXPECT_FALSE(f.supervisor.update_accepted()) << item.name;
    EXPECT_FALSE(f.stop.load()) << item.name;
    EXPECT_EQ(f.supervisor.monitors().size(), 2u) << item.name;
    if (item.name == "monitors stay") {
      EXPECT_GE(f.host.clock_.monotonic() - started, 2 * kFreezeLimit);
    }
    if (item.name == "withdrawn") {
      EXPECT_LT(f.host.clock_.monotonic() - started, kFreezeLimit);
    }
  }
}

TEST(SupervisorPass, RestartRequestDrainsMonitorsThenStartsThemWithFreshFlags) {
  Fixture f;
  f.supervisor.start();
  f.host.locks_held = true;
  testing::write_file(f.runtime("monitor.restart"), "");
  f.supervisor.run_pass();
  f.host.clock_.sleep_for(10s);
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.terminated.empty());
  EXPECT_EQ(f.logged("主播配置已更新，正在安全重建监控任务"), 1u);
  EXPECT_EQ(f.host.spawned.size(), 2u);

  // The anchors were saved in a new order; the old monitors leave by themselves.
  f.host.config_ = config_for(f.root.path(), Json::array({kTwoAnchors[1], kTwoAnchors[0]}));
  f.host.monitors["11"]->status = 0;
  f.host.monitors["22"]->status = 0;
  f.host.locks_held = false;
  f.supervisor.run_pass();
  EXPECT_FALSE(fs::exists(f.runtime("monitor.restart")));
  EXPECT_EQ(f.logged("主播监控已为配置重载安全退出："), 2u);
  EXPECT_TRUE(f.host.diagnostics.empty());
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "22:owner", "11"}));
}

}  // namespace
}  // namespace vosketra::desktop_service
