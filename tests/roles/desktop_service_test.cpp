#include "roles/desktop_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "base/room_state.hpp"
#include "roles/service.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::desktop_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the test knows and sets of a child, kept apart from the child object itself, which
// the supervisor drops when it is done with it.
struct ChildState {
  pid_t pid = 0;
  std::string room_id;
  bool owner = false;
  std::optional<int> status;
  // A monitor holds its room lock while it watches and records; an owner also holds
  // processing.lock, and goes on holding it alone while it drains.
  bool holds_room_lock = true;
  bool holds_processing = false;
  // Its heartbeat reports a finished start-up.
  bool started_up = true;
  // Asked to end, it ends only after this long (never: only a kill ends it).
  std::optional<std::chrono::nanoseconds> ends_after = 0ns;
  std::optional<std::chrono::nanoseconds> asked_at;
  std::optional<std::chrono::nanoseconds> killed_at;
};

class FakeChild : public RoleChild {
 public:
  FakeChild(std::shared_ptr<ChildState> state, testing::ScriptedTime& time)
      : state(std::move(state)), time_(time) {}
  pid_t pid() const override { return state->pid; }
  std::optional<int> poll() override {
    if (!state->status && state->asked_at && state->ends_after &&
        time_.elapsed >= *state->asked_at + *state->ends_after) {
      state->status = -15;
    }
    return state->status;
  }
  void terminate() override {
    if (!state->asked_at) {
      state->asked_at = time_.elapsed;
    }
  }
  void kill() override {
    state->killed_at = time_.elapsed;
    state->status = -9;
  }
  std::shared_ptr<ChildState> state;

 private:
  testing::ScriptedTime& time_;
};

// Children, locks, the idle check and the update markers as plain values.
class FakeHost : public SupervisorHost {
 public:
  explicit FakeHost(Json config) : config_(std::move(config)) {}
  platform::Clock& clock() override { return clock_; }
  platform::Sleeper& sleeper() override { return clock_; }
  LoadedConfig load_config() override { return {config_, "/ws/config.json"}; }
  std::unique_ptr<RoleChild> spawn_monitor(const MonitorSpec& spec) override {
    auto state = std::make_shared<ChildState>();
    state->pid = next_pid_++;
    state->room_id = spec.room_id;
    state->owner = spec.processing_owner;
    state->holds_processing = spec.processing_owner;
    monitors_before_api += api == nullptr ? 1 : 0;
    monitors[spec.room_id] = state;
    children.push_back(state);
    spawned.push_back(spec.room_id + (spec.processing_owner ? ":owner" : ""));
    spawned_at[spec.room_id].push_back(clock_.elapsed);
    state->started_up = start_up_complete;
    if (failing_rooms.contains(spec.room_id)) {
      state->status = 1;  // fails its start-up checks before the next pass
    }
    return std::make_unique<FakeChild>(state, clock_);
  }
  std::unique_ptr<RoleChild> spawn_api() override {
    api = std::make_shared<ChildState>();
    api->pid = next_pid_++;
    ++api_starts;
    return std::make_unique<FakeChild>(api, clock_);
  }
  void terminate(const std::vector<RoleChild*>& ending) override {
    ++terminate_calls;
    for (RoleChild* child : ending) {
      terminated.insert(child->pid());
    }
    end_children(ending, clock_, clock_);
  }
  // The live children's locks, and those of processes that are no child of this supervisor.
  LockSnapshot locks(const Json& config, const std::set<long long>& own_children) override {
    vouched.push_back(own_children);
    LockSnapshot snapshot;
    snapshot.monitor_locks = others_locks;
    snapshot.foreign_locks = foreign_locks;
    snapshot.owner_room = others_owner_room;
    snapshot.processing_held = others_processing;
    for (const auto& child : children) {
      if (child->status) {
        continue;
      }
      if (child->holds_room_lock) {
        snapshot
            .monitor_locks[child->owner ? service::monitor_lock_path(config)
                                        : service::monitor_room_lock_path(config, child->room_id)] =
            child->pid;
      }
      if (child->holds_processing) {
        snapshot.processing_held = true;
        snapshot.processing_holder = child->pid;
      }
    }
    return snapshot;
  }
  // A lock held by a monitor of an earlier generation (pid 900 and up).
  // The children the supervisor vouched for at each look at the locks.
  std::vector<std::set<long long>> vouched;
  void hold_elsewhere(const fs::path& lock, std::optional<long long> pid = 900) {
    others_locks[lock] = pid;
  }
  bool monitors_ready(const Json&, const ChildTable&, const LockSnapshot&,
                      const std::set<std::string>&) override {
    return ready;
  }
  bool take_back_unowned_work(const Json&) override {
    ++queue_looks;
    return unowned_work;
  }
  bool monitor_started(const Json&, const std::string& room, bool, long long pid) override {
    const auto child = monitors.find(room);
    return child != monitors.end() && child->second->pid == pid && child->second->started_up;
  }
  void close_stale_sessions(const Json&, const std::string& room) override {
    closed_sessions.push_back(room);
  }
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
  // The latest monitor started for each room.
  std::map<std::string, std::shared_ptr<ChildState>> monitors;
  std::vector<std::shared_ptr<ChildState>> children;
  std::shared_ptr<ChildState> api;
  int api_starts = 0;
  int monitors_before_api = 0;
  std::vector<std::string> spawned;
  std::map<std::string, std::vector<std::chrono::nanoseconds>> spawned_at;
  // Every monitor started for these rooms fails at once.
  std::set<std::string> failing_rooms;
  // What the heartbeat of every new monitor reports.
  bool start_up_complete = true;
  std::vector<std::string> closed_sessions;
  std::set<pid_t> terminated;
  int terminate_calls = 0;
  std::vector<std::string> diagnostics;
  std::map<fs::path, std::optional<long long>> others_locks;
  // Locks held by programs that are no monitor of ours.
  std::map<fs::path, long long> foreign_locks;
  std::optional<std::string> others_owner_room;
  bool others_processing = false;
  // Tasks wait in the queue with no owner; how often the supervisor looked.
  bool unowned_work = false;
  int queue_looks = 0;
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
  EXPECT_EQ(f.host.closed_sessions, (std::vector<std::string>{"11", "22"}))
      << "no monitor starts: the supervisor closes what a killed tree left";
  f.supervisor.run_pass();
  EXPECT_EQ(testing::read_file(f.runtime("monitor.paused.ack")), "first_launch");
}

TEST(SupervisorPass, TheApiStartsBeforeTheMonitors) {
  Fixture f;
  f.supervisor.start();
  EXPECT_EQ(f.host.api_starts, 1);
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22"}));
  EXPECT_EQ(f.host.monitors_before_api, 0) << "the desktop would wait for the monitors' start";
  // Each room reads as starting, with no alert, until its monitor tells its own state.
  for (const std::string room : {"11", "22"}) {
    const auto read = room_state::read_room_state(f.runtime(""), room);
    EXPECT_EQ(read.state, room_state::State::monitor_starting) << room;
    EXPECT_EQ(read.reason, "监控正在启动") << room;
  }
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
  EXPECT_EQ(f.host.closed_sessions.back(), "22") << "its recording may have been left open";
  EXPECT_EQ(f.host.spawned.size(), 2u) << "started again only after the first wait";
  f.host.clock_.sleep_for(monitor_backoff::kFirstDelay);
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.spawned.back(), "22");

  Json disabled = kTwoAnchors;
  disabled[1]["enabled"] = false;
  f.host.config_ = config_for(f.root.path(), disabled);
  const pid_t running = f.host.monitors["22"]->pid;
  f.host.clock_.sleep_for(5s);
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.terminated.contains(running));
  EXPECT_EQ(f.host.diagnostics.size(), 1u);
  EXPECT_FALSE(f.supervisor.monitors().contains("22"));
}

// Only a monitor that has not ended is vouched for as its own: once reaped, its pid may name
// any program.
TEST(SupervisorPass, LocksAreJudgedWithOnlyTheMonitorsThatStillRunAsItsOwn) {
  Fixture f;
  f.supervisor.start();
  const long long owner = f.host.monitors["11"]->pid;
  const long long other = f.host.monitors["22"]->pid;
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.vouched.back(), (std::set<long long>{owner, other}));
  f.host.monitors["22"]->status = -9;
  f.host.vouched.clear();
  f.supervisor.run_pass();
  ASSERT_FALSE(f.host.vouched.empty());
  for (const auto& children : f.host.vouched) {
    EXPECT_EQ(children, std::set<long long>{owner});
  }
}

TEST(SupervisorPass, MonitorThatEndedInOrderBeforeTheSupervisorSawThePauseIsNoFailure) {
  Fixture f;
  f.supervisor.start();
  // The pause came and went (a start removed it) between two passes; the monitors saw it.
  f.host.monitors["11"]->status = 0;
  f.host.monitors["22"]->status = 0;
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.diagnostics.empty());
  EXPECT_EQ(f.logged("主播监控进程已退出"), 0u);
  EXPECT_EQ(f.logged("主播监控已安全退出：11（code=0）"), 1u);
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "11:owner", "22"}));
}

TEST(SupervisorStop, EveryChildIsAskedAtOnceAndTheBoundsHoldForTheWholeStop) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> ends_after;  // nullopt: only a kill ends it
    std::chrono::nanoseconds longest;
    bool killed;
  };
  const Case cases[] = {
      {"children that end at once", 0ns, 100ms, false},
      {"children that each take 10 s", 10s, 10s + 100ms, false},
      {"children that ignore the request", std::nullopt, 17s + 100ms, true},
  };
  for (const Case& item : cases) {
    Fixture f;
    f.supervisor.start();
    // An owner draining beside the two monitors makes four children with the API.
    f.host.monitors.at("11")->holds_room_lock = false;
    f.supervisor.run_pass();
    ASSERT_EQ(f.supervisor.draining().size(), 1u) << item.name;
    std::vector<std::shared_ptr<ChildState>> children = f.host.children;
    children.push_back(f.host.api);
    std::erase_if(children, [](const auto& child) { return child->status.has_value(); });
    ASSERT_EQ(children.size(), 4u) << item.name;
    for (const auto& child : children) {
      child->ends_after = item.ends_after;
    }
    const auto began = f.host.clock_.elapsed;
    f.supervisor.stop_children();
    EXPECT_EQ(f.host.terminate_calls, 1) << item.name;
    EXPECT_LE(f.host.clock_.elapsed - began, item.longest) << item.name;
    for (const auto& child : children) {
      ASSERT_TRUE(child->asked_at) << item.name;
      EXPECT_EQ(*child->asked_at, began) << item.name << ": asked after another child's wait";
      EXPECT_TRUE(child->status) << item.name;
      EXPECT_EQ(child->killed_at.has_value(), item.killed) << item.name;
      if (child->killed_at) {
        EXPECT_EQ(*child->killed_at - began, 12s) << item.name;
      }
    }
    EXPECT_TRUE(f.supervisor.monitors().empty()) << item.name;
    EXPECT_TRUE(f.supervisor.draining().empty()) << item.name;
    EXPECT_EQ(f.supervisor.api(), nullptr) << item.name;
  }
}

TEST(SupervisorPass, PauseNeverEndsMonitorsAndIsAcknowledgedAfterTheyLeave) {
  Fixture f;
  f.supervisor.start();
  testing::write_file(f.runtime("monitor.paused"), "user_pause:1\n");
  f.supervisor.run_pass();
  EXPECT_TRUE(f.host.terminated.empty());
  EXPECT_FALSE(fs::exists(f.runtime("monitor.paused.ack")));
  f.host.monitors["11"]->status = 0;
  f.host.monitors["22"]->status = 0;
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
  f.supervisor.run_pass();
  EXPECT_FALSE(fs::exists(f.runtime("monitor.restart")));
  EXPECT_EQ(f.logged("主播监控已为配置重载安全退出："), 2u);
  EXPECT_TRUE(f.host.diagnostics.empty());
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "22:owner", "11"}));
}

// What the supervisor writes of a room no monitor of its own watches, each case from a fresh
// start, and what follows once a monitor of it is started: that monitor writes its own from then.
TEST(SupervisorPass, EachRoomItDoesNotWatchGetsTheStateOnlyTheSupervisorKnows) {
  using room_state::State;
  const struct {
    const char* name;
    std::function<void(Fixture&)> arrange;
    State state;
    std::optional<long long> holder;
    bool names_failures;
  } rows[] = {
      {"its monitor failed", [](Fixture& f) { f.host.failing_rooms.insert("22"); },
       State::monitor_failing, std::nullopt, true},
      {"another program holds its lock",
       [](Fixture& f) { f.host.foreign_locks[f.runtime("monitor_22.lock")] = 4321; },
       State::lock_held, 4321, false},
      {"a holder that cannot be named",
       [](Fixture& f) { f.host.hold_elsewhere(f.runtime("monitor_22.lock"), std::nullopt); },
       State::lock_unusable, std::nullopt, false},
      {"its lock file is a folder",
       [](Fixture& f) { fs::create_directories(f.runtime("monitor_22.lock")); },
       State::lock_unusable, std::nullopt, false},
      {"paused",
       [](Fixture& f) { testing::write_file(f.runtime("monitor.paused"), "user_pause:1\n"); },
       State::paused, std::nullopt, false},
      {"disabled", [](Fixture& f) { f.host.config_["anchors"][1]["enabled"] = false; },
       State::not_monitored, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.arrange(f);
    f.supervisor.start();
    f.supervisor.run_pass();
    const auto read = room_state::read_room_state(f.root / "runtime", "22", f.host.clock_);
    EXPECT_EQ(room_state::state_name(read.state), room_state::state_name(row.state));
    EXPECT_EQ(read.writer, room_state::Writer::supervisor);
    EXPECT_EQ(read.holder_pid, row.holder);
    EXPECT_EQ(read.failures, row.names_failures ? 1 : 0);
    EXPECT_EQ(read.retry_at.empty(), !row.names_failures);
    EXPECT_EQ(read.reason.empty(), row.state == State::not_monitored);
  }

  // A failing room is started again after its wait: it is starting, whatever it was before.
  Fixture f;
  f.host.failing_rooms.insert("22");
  f.supervisor.start();
  f.supervisor.run_pass();
  f.host.failing_rooms.clear();
  f.host.clock_.sleep_for(monitor_backoff::kFirstDelay);
  f.supervisor.run_pass();
  const auto read = room_state::read_room_state(f.root / "runtime", "22", f.host.clock_);
  EXPECT_EQ(read.state, State::monitor_starting);
  EXPECT_EQ(read.failures, 0);
}

}  // namespace
}  // namespace vosketra::desktop_service

namespace vosketra::desktop_service {
namespace {

// What becomes of rooms whose earlier monitors are still ending, and of an owner that has let its
// room go and drains its accepted processing: one scripted supervisor per row.
TEST(SupervisorPass, RoomsRecordAgainWhileEarlierMonitorsEndAndOwnersDrain) {
  const std::string recovery(kRecoveryRestartText);
  const struct {
    const char* name;
    std::function<void(Fixture&)> script;
  } rows[] = {
      {"a draining owner leaves its place and its room gets a new owner at once",
       [](Fixture& f) {
         f.supervisor.start();
         const auto old_owner = f.host.monitors.at("11");
         old_owner->holds_room_lock = false;
         f.supervisor.run_pass();
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "11:owner"}));
         ASSERT_EQ(f.supervisor.draining().size(), 1u);
         EXPECT_EQ(f.supervisor.draining()[0].child->pid(), old_owner->pid);
         EXPECT_NE(f.supervisor.monitors().at("11")->pid(), old_owner->pid);
         EXPECT_TRUE(f.host.terminated.empty());
         // The new owner records and waits for processing.lock; the old one ends in order.
         f.host.monitors.at("11")->holds_processing = false;
         f.supervisor.run_pass();
         EXPECT_EQ(f.supervisor.draining().size(), 1u);
         old_owner->status = 0;
         f.host.monitors.at("11")->holds_processing = true;
         f.supervisor.run_pass();
         EXPECT_TRUE(f.supervisor.draining().empty());
         EXPECT_EQ(f.host.spawned.size(), 3u);
         EXPECT_TRUE(f.host.diagnostics.empty());
         EXPECT_EQ(f.logged("主播监控进程已退出"), 0u);
       }},
      {"a room whose lock an earlier monitor holds waits for it without a diagnostic, the "
       "recovery marker going once only own children record",
       [&](Fixture& f) {
         f.host.hold_elsewhere(f.runtime("monitor_22.lock"));
         f.supervisor.start();
         EXPECT_EQ(testing::read_file(f.runtime("monitor.restart")), recovery);
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner"}));
         for (int pass = 0; pass < 3; ++pass) {
           f.host.clock_.sleep_for(5s);
           f.supervisor.run_pass();
         }
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner"}));
         EXPECT_TRUE(fs::exists(f.runtime("monitor.restart")));
         f.host.others_locks.clear();
         f.supervisor.run_pass();  // the very next pass, not the next 5 s synchronisation
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22"}));
         EXPECT_FALSE(fs::exists(f.runtime("monitor.restart")));
         EXPECT_TRUE(f.host.diagnostics.empty());
       }},
      {"the recovery marker holds up neither the start handshake nor a crashed child's restart",
       [&](Fixture& f) {
         f.host.hold_elsewhere(f.runtime("monitor_22.lock"));
         f.supervisor.start();
         f.host.ready = true;
         const std::string request = "start:" + std::string(32, 'a') + "\n";
         testing::write_file(f.runtime("monitor.start.request"), request);
         f.host.monitors.at("11")->status = -9;
         f.supervisor.run_pass();
         f.host.clock_.sleep_for(monitor_backoff::kFirstDelay);
         f.supervisor.run_pass();
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "11:owner"}));
         EXPECT_EQ(testing::read_file(f.runtime("monitor.start.ack")), request);
       }},
      {"a child that found its lock taken meanwhile is no failure",
       [](Fixture& f) {
         f.supervisor.start();
         f.host.monitors.at("22")->status = 2;
         f.host.hold_elsewhere(f.runtime("monitor_22.lock"));
         f.supervisor.run_pass();
         EXPECT_TRUE(f.host.diagnostics.empty());
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22"}));
         f.host.others_locks.clear();
         f.supervisor.run_pass();
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "22"}));
       }},
      {"a pause is acknowledged while an owner drains",
       [](Fixture& f) {
         f.supervisor.start();
         testing::write_file(f.runtime("monitor.paused"), "user_pause:1\n");
         f.host.monitors.at("22")->status = 0;
         f.host.monitors.at("11")->holds_room_lock = false;
         f.supervisor.run_pass();
         EXPECT_EQ(testing::read_file(f.runtime("monitor.paused.ack")), "user_pause:1\n");
         EXPECT_EQ(f.supervisor.draining().size(), 1u);
         EXPECT_TRUE(f.host.terminated.empty());
         EXPECT_EQ(f.host.spawned.size(), 2u);
       }},
      {"a configuration restart completes while an owner drains",
       [](Fixture& f) {
         f.supervisor.start();
         testing::write_file(f.runtime("monitor.restart"), "");
         f.host.monitors.at("22")->status = 0;
         f.host.monitors.at("11")->holds_room_lock = false;
         f.supervisor.run_pass();
         EXPECT_FALSE(fs::exists(f.runtime("monitor.restart")));
         EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "11:owner", "22"}));
       }},
      {"the supervisor's stop ends a draining owner too",
       [](Fixture& f) {
         f.supervisor.start();
         const auto old_owner = f.host.monitors.at("11");
         old_owner->holds_room_lock = false;
         f.supervisor.run_pass();
         f.supervisor.stop_children();
         EXPECT_TRUE(f.host.terminated.contains(old_owner->pid));
         EXPECT_TRUE(f.supervisor.draining().empty());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.script(f);
  }
}

// The owner's lock held by an earlier owner at start: which rooms start depends on the room
// that owner's heartbeat names for it.
TEST(SupervisorPass, AnEarlierOwnerBlocksItsOwnRoomAndEveryRoomWhenItsRoomCannotBeTold) {
  const struct {
    const char* name;
    std::optional<long long> holder;
    std::optional<std::string> holder_room;
    std::vector<std::string> started;
  } rows[] = {
      {"owner of room 11", 900, "11", {"22"}},
      {"owner of room 22", 900, "22", {}},
      {"room not told", 900, std::nullopt, {}},
      {"holder not named", std::nullopt, "11", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.host.hold_elsewhere(f.runtime("monitor.lock"), row.holder);
    f.host.others_owner_room = row.holder_room;
    f.supervisor.start();
    EXPECT_EQ(f.host.spawned, row.started);
    f.host.others_locks.clear();
    f.supervisor.run_pass();
    EXPECT_EQ(f.supervisor.monitors().size(), 2u);
    EXPECT_TRUE(f.host.monitors.at("11")->owner);
    EXPECT_TRUE(f.host.diagnostics.empty());
  }
}

// An installer update replaces the program an owner processes with: the freeze is held until no
// owner drains and processing.lock is free, whoever holds it.
TEST(SupervisorPass, UpdateWaitsForDrainingOwnersAndProcessing) {
  const struct {
    const char* name;
    int drain_ends_at_poll;  // 0: never within the freeze
    bool processing_elsewhere;
    bool accepted;
  } rows[] = {
      {"drain ends within the freeze", 8, false, true},
      {"drain outlasts the freeze", 0, false, false},
      {"an earlier owner still processes", 1, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.supervisor.start();
    testing::write_file(f.runtime("update.stop"), "installer-update-v1\n");
    f.host.stop_valid = true;
    f.host.others_processing = row.processing_elsewhere;
    f.host.monitors.at("22")->status = 0;
    const auto owner = f.host.monitors.at("11");
    owner->holds_room_lock = false;
    const auto started = f.host.clock_.monotonic();
    f.host.clock_.on_sleep = [&](int sleeps) {
      if (sleeps == row.drain_ends_at_poll) {
        owner->status = 0;
      }
    };
    f.supervisor.run_pass();
    EXPECT_EQ(f.supervisor.update_accepted(), row.accepted);
    EXPECT_EQ(f.host.freezes, 1);
    if (row.accepted) {
      EXPECT_GE(f.host.clock_.monotonic() - started, row.drain_ends_at_poll * kFreezePoll);
    } else {
      EXPECT_EQ(f.host.freeze_removals, 1);
    }
    EXPECT_TRUE(f.host.terminated.empty());
  }
}

TEST(SupervisorPass, ARoomWithAnUnusableLockIsNotStartedWhileTheOtherRoomsAre) {
  const struct {
    const char* name;
    const char* file;
    bool folder;
    std::vector<std::string> spawned;
  } rows[] = {
      {"room lock made a folder", "monitor_22.lock", true, {"11:owner"}},
      {"room lock made a link", "monitor_22.lock", false, {"11:owner"}},
      {"owner side file made a link", "monitor_22.lock.owner", false, {"11:owner"}},
      {"the owner's monitor.lock made a link", "monitor.lock", false, {"22"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const fs::path spoiled = f.runtime(row.file);
    if (row.folder) {
      fs::create_directories(spoiled);
    } else {
      fs::create_symlink(f.root / "elsewhere", spoiled);
    }
    f.supervisor.start();
    for (int pass = 0; pass < 3; ++pass) {
      f.host.clock_.sleep_for(5s);
      f.supervisor.run_pass();
    }
    EXPECT_EQ(f.host.spawned, row.spawned);
    EXPECT_EQ(f.logged("直播间无法监控"), 1u);
    EXPECT_TRUE(f.host.diagnostics.empty());
    EXPECT_FALSE(fs::exists(f.root / "elsewhere")) << "the link is never followed";

    // Mended, the room is started at the next synchronisation.
    fs::remove_all(spoiled);
    f.host.clock_.sleep_for(5s);
    f.supervisor.run_pass();
    EXPECT_EQ(f.host.spawned.size(), 2u);
  }
}

// A monitor that ends costs its room alone: the pending start hears of a failure only when none
// of its rooms runs or waits to be started.
TEST(SupervisorPass, AStartIsReportedFailedOnlyWhenNoRoomOfItRuns) {
  const std::string request = "start:" + std::string(32, 'd') + "\n";
  const struct {
    const char* name;
    std::string request;
    std::vector<std::string> ended;
    bool earlier_monitor_holds_22;
    bool reported;
  } rows[] = {
      {"one of two rooms ended", request, {"22"}, false, false},
      {"every room ended", request, {"11", "22"}, false, true},
      {"every room ended with no start waiting", "", {"11", "22"}, false, false},
      {"a malformed request", "start:x\n", {"11", "22"}, false, false},
      {"the other room waits for an earlier monitor", request, {"11", "22"}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.supervisor.start();
    if (!row.request.empty()) {
      testing::write_file(f.runtime("monitor.start.request"), row.request);
    }
    if (row.earlier_monitor_holds_22) {
      f.host.hold_elsewhere(f.runtime("monitor_22.lock"));
    }
    for (const auto& room : row.ended) {
      f.host.monitors.at(room)->status = room == "22" && row.earlier_monitor_holds_22 ? 2 : 1;
    }
    f.supervisor.run_pass();
    const fs::path report = f.runtime("monitor.start.failed");
    EXPECT_EQ(fs::exists(report), row.reported);
    if (row.reported) {
      EXPECT_EQ(testing::read_file(report), service::start_failure_text(request, {"11", "22"}));
    }
    EXPECT_FALSE(fs::exists(f.runtime("monitor.paused"))) << "no room is paused";
  }
}

// When the queue's owner is gone (killed during a pause's drain, or ended in order), the
// supervisor looks at the queue once; tasks left waiting get a drain while paused, and a drain
// that is killed in turn is started again after a growing wait.
TEST(SupervisorPass, TasksAnOwnerLeftAreDrainedWhilePaused) {
  const struct {
    const char* name;
    int owner_status;
    bool work_left;
    bool drained;
  } rows[] = {
      {"owner killed during the drain", -9, true, true},
      {"owner ended in order with nothing left", 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.supervisor.start();
    f.supervisor.run_pass();
    EXPECT_EQ(f.host.queue_looks, 0) << "an owner holds the queue";
    testing::write_file(f.runtime("monitor.paused"), "user_pause:" + std::string(32, 'b') + "\n");
    const auto owner = f.host.monitors.at("11");
    owner->holds_room_lock = false;
    f.host.monitors.at("22")->status = 0;
    f.supervisor.run_pass();
    ASSERT_EQ(f.supervisor.draining().size(), 1u);

    f.host.unowned_work = row.work_left;
    owner->status = row.owner_status;
    f.supervisor.run_pass();
    EXPECT_EQ(f.host.queue_looks, 1);
    const std::vector<std::string> drain = {"11:owner"};
    EXPECT_EQ(std::vector(f.host.spawned.begin() + 2, f.host.spawned.end()),
              row.drained ? drain : std::vector<std::string>{});
    f.supervisor.run_pass();
    EXPECT_EQ(f.host.queue_looks, 1) << "looked at once per owner gone";
    if (!row.drained) {
      continue;
    }
    // The drain lets its room go at once and is killed in turn: the next waits 5 s.
    const auto first_drain = f.host.monitors.at("11");
    first_drain->holds_room_lock = false;
    f.supervisor.run_pass();
    first_drain->status = -9;
    f.supervisor.run_pass();
    EXPECT_EQ(f.host.queue_looks, 2);
    EXPECT_EQ(f.host.spawned.size(), 3u);
    f.host.clock_.sleep_for(monitor_backoff::kFirstDelay);
    f.supervisor.run_pass();
    EXPECT_EQ(f.host.spawned.size(), 4u);
  }
}

// A drain that dies before it takes processing.lock never frees the lock: its end alone brings
// the queue looked at again, and a drain is started again after the wait.
TEST(SupervisorPass, ADrainThatDiesBeforeItTakesTheQueueIsStartedAgain) {
  Fixture f;
  f.supervisor.start();
  testing::write_file(f.runtime("monitor.paused"), "user_pause:" + std::string(32, 'b') + "\n");
  f.host.monitors.at("22")->status = 0;
  const auto owner = f.host.monitors.at("11");
  owner->holds_room_lock = false;
  f.supervisor.run_pass();
  f.host.unowned_work = true;
  owner->status = -9;
  f.supervisor.run_pass();
  ASSERT_EQ(f.host.spawned.size(), 3u);
  const auto drain = f.host.monitors.at("11");
  drain->holds_room_lock = false;
  drain->holds_processing = false;  // it never got as far as the lock
  drain->status = 1;
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.queue_looks, 2) << "the drain's end says that the work still waits";
  f.host.clock_.sleep_for(monitor_backoff::kFirstDelay);
  f.supervisor.run_pass();
  ASSERT_EQ(f.host.spawned.size(), 4u);
  EXPECT_EQ(f.host.spawned.back(), "11:owner");
}

// Saving the rooms restarts only what changed: a room whose settings changed is asked alone, by
// its own marker, to end in order and is started again with the new settings; a room left as it
// was keeps its monitor (and its recording); a new room is started and a removed one ended.
TEST(SupervisorPass, AChangeOfOneRoomRestartsThatRoomAlone) {
  Fixture f;
  f.supervisor.start();
  const auto first = f.host.monitors.at("11");
  const auto second = f.host.monitors.at("22");
  Json changed = kTwoAnchors;
  changed[1]["name"] = "乙二";
  changed.push_back({{"name", "丙"}, {"room_id", "33"}, {"enabled", true}});
  f.host.config_ = config_for(f.root.path(), changed);
  f.host.clock_.sleep_for(5s);
  f.supervisor.run_pass();
  EXPECT_EQ(testing::read_file(f.runtime("monitor_22.restart")), service::kRoomRestartText);
  EXPECT_FALSE(fs::exists(f.runtime("monitor_11.restart")));
  EXPECT_FALSE(fs::exists(f.runtime("monitor.restart")));
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "33"}));
  EXPECT_TRUE(f.host.terminated.empty());

  // The monitor has told the room's state since the supervisor wrote `monitor_starting`.
  room_state::RoomState watching;
  watching.room_id = "22";
  watching.state = room_state::State::watching;
  watching.pid = platform::current_process_id();
  room_state::write_room_state(f.root / "runtime", watching, f.host.clock_);
  // Its monitor ends in order; the room is started again at once, its marker gone first.
  second->status = 0;
  f.supervisor.run_pass();
  EXPECT_FALSE(fs::exists(f.runtime("monitor_22.restart")));
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22", "33", "22"}));
  EXPECT_EQ(f.logged("主播监控已为配置重载安全退出：22（code=0）"), 1u);
  EXPECT_EQ(room_state::read_room_state(f.root / "runtime", "22", f.host.clock_).state,
            room_state::State::monitor_starting);
  EXPECT_FALSE(first->status.has_value());
  EXPECT_FALSE(first->asked_at.has_value());

  // Nothing changed since, or only what a room wants, which the processing reads as saved: no
  // room is asked again.
  changed[0]["desired_products"] = Json::array({"口红"});
  f.host.config_ = config_for(f.root.path(), changed);
  f.host.clock_.sleep_for(5s);
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.spawned.size(), 4u);
  EXPECT_FALSE(fs::exists(f.runtime("monitor_11.restart")));
  EXPECT_FALSE(fs::exists(f.runtime("monitor_22.restart")));
  EXPECT_FALSE(fs::exists(f.runtime("monitor_33.restart")));

  // Another room before the first takes the processing over: the owner's room and the new
  // first room are both restarted, the others record on.
  Json reordered = changed;
  std::swap(reordered[0], reordered[2]);
  f.host.config_ = config_for(f.root.path(), reordered);
  f.host.clock_.sleep_for(5s);
  f.supervisor.run_pass();
  EXPECT_TRUE(fs::exists(f.runtime("monitor_11.restart")));
  EXPECT_TRUE(fs::exists(f.runtime("monitor_33.restart")));
  EXPECT_FALSE(fs::exists(f.runtime("monitor_22.restart")));
}

// A room's marker that a supervisor which died left would end that room's next monitor at once.
TEST(SupervisorPass, ARoomRestartMarkerLeftByAnEarlierSupervisorIsRemovedAtStart) {
  Fixture f;
  testing::write_file(f.runtime("monitor_22.restart"), service::kRoomRestartText);
  testing::write_file(f.runtime("monitor_22.lock"), "");
  f.supervisor.start();
  EXPECT_FALSE(fs::exists(f.runtime("monitor_22.restart")));
  EXPECT_TRUE(fs::exists(f.runtime("monitor_22.lock")));
  EXPECT_EQ(f.host.spawned, (std::vector<std::string>{"11:owner", "22"}));
}

// A program that is no monitor of ours holding one room's lock costs only that room: nothing
// waits for it to end (no recovery marker, the pause is acknowledged), the log names it once per
// change, and the room is started at the first pass after the lock is let go.
TEST(SupervisorPass, ARoomWhoseLockAnotherProgramHoldsWaitsAloneAndStartsOnceItIsFree) {
  const struct {
    const char* name;
    const char* lock;
    std::vector<std::string> first;
    std::string later;
    const char* named;
  } rows[] = {
      {"a room's lock", "monitor_22.lock", {"11:owner"}, "22", "乙（22，pid=4321）"},
      {"the owner's lock", "monitor.lock", {"22"}, "11:owner", "甲（11，pid=4321）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const fs::path lock = f.runtime(row.lock);
    f.host.foreign_locks[lock] = 4321;
    f.supervisor.start();
    EXPECT_FALSE(fs::exists(f.runtime("monitor.restart"))) << "no generation of ours to wait for";
    for (int pass = 0; pass < 3; ++pass) {
      f.host.clock_.sleep_for(1s);
      f.supervisor.run_pass();
    }
    EXPECT_EQ(f.host.spawned, row.first);
    EXPECT_EQ(f.logged(row.named), 1u);
    // Another program now: said again.
    f.host.foreign_locks[lock] = 4322;
    f.host.clock_.sleep_for(1s);
    f.supervisor.run_pass();
    EXPECT_EQ(f.logged("pid=4322"), 1u);

    // A pause is acknowledged once our monitors have ended, whatever the program does.
    const std::string pause = "user_pause:" + std::string(32, 'b') + "\n";
    testing::write_file(f.runtime("monitor.paused"), pause);
    f.host.monitors.begin()->second->status = 0;
    f.supervisor.run_pass();
    EXPECT_EQ(testing::read_file(f.runtime("monitor.paused.ack")), pause);
    fs::remove(f.runtime("monitor.paused"));
    f.host.clock_.sleep_for(1s);
    f.supervisor.run_pass();
    ASSERT_EQ(f.host.spawned.size(), 2u);
    EXPECT_EQ(f.host.spawned.back(), row.first.front());

    f.host.foreign_locks.clear();
    f.host.clock_.sleep_for(1s);
    f.supervisor.run_pass();
    ASSERT_EQ(f.host.spawned.size(), 3u);
    EXPECT_EQ(f.host.spawned.back(), row.later);
    EXPECT_TRUE(f.host.diagnostics.empty());
    EXPECT_FALSE(fs::exists(f.runtime("monitor.start.failed")));
  }
}

}  // namespace
}  // namespace vosketra::desktop_service

namespace vosketra::desktop_service {
namespace {

using monitor_backoff::kFirstDelay;
using monitor_backoff::kGoodRun;

std::vector<monitor_backoff::PublishedRoom> published(const Fixture& f) {
  return monitor_backoff::read_backoff_record(f.runtime(monitor_backoff::kBackoffFileName),
                                              platform::current_process_id());
}

// Passes every second of fake time for `duration`.
void run_for(Fixture& f, std::chrono::seconds duration) {
  for (auto end = f.host.clock_.elapsed + duration; f.host.clock_.elapsed < end;) {
    f.supervisor.run_pass();
    f.host.clock_.sleep_for(1s);
  }
}

TEST(MonitorBackoff, TheWaitDoublesFromFiveSecondsUpToFiveMinutes) {
  const struct {
    int failures;
    std::chrono::seconds delay;
  } rows[] = {{0, 0s},  {1, 5s},   {2, 10s},  {3, 20s},  {4, 40s},
              {5, 80s}, {6, 160s}, {7, 300s}, {8, 300s}, {1000, 300s}};
  for (const auto& row : rows) {
    EXPECT_EQ(monitor_backoff::retry_delay(row.failures), row.delay) << row.failures;
  }
}

// A monitor's own reason reaches its supervisor only for that very process, and only from a
// regular file: anyone may put a link in the runtime folder.
TEST(MonitorBackoff, AnExitReportNamesItsOwnProcessOnly) {
  testing::TempDir root;
  monitor_backoff::write_exit_report(root.path(), "22", 4242,
                                     "启动检查未通过：\n未找到FFmpeg" + std::string(300, 'x'));
  const auto reason = monitor_backoff::read_exit_reason(root.path(), "22", 4242);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("启动检查未通过： 未找到FFmpeg")) << *reason;
  EXPECT_EQ(reason->find('\n'), std::string::npos);
  EXPECT_LT(reason->size(), 200u) << "cut to one line of the status";
  EXPECT_FALSE(monitor_backoff::read_exit_reason(root.path(), "22", 4243));
  EXPECT_FALSE(monitor_backoff::read_exit_reason(root.path(), "11", 4242));

  const fs::path report = monitor_backoff::exit_report_path(root.path(), "22");
  fs::rename(report, root / "elsewhere.json");
  fs::create_symlink(root / "elsewhere.json", report);
  EXPECT_FALSE(monitor_backoff::read_exit_reason(root.path(), "22", 4242));
  EXPECT_EQ(monitor_backoff::exit_status_reason(-9), "主播监控进程被强制结束（信号9）");
  EXPECT_EQ(monitor_backoff::exit_status_reason(1), "主播监控进程异常退出（返回码1）");
}

// The broken FFmpeg: every monitor of room 22 fails its start-up checks at once. The
// room is started again after the table's waits (each seen one pass later), named in the
// back-off record, logged once per failure and diagnosed once per change of the wait; room 11
// records on untouched.
TEST(SupervisorBackoff, AFailingRoomWaitsLongerEachTimeAndIsNamedWithItsReason) {
  Fixture f;
  f.host.failing_rooms = {"22"};
  f.supervisor.start();
  const auto began = f.host.clock_.elapsed;
  run_for(f, 15min);
  std::vector<std::chrono::nanoseconds> gaps;
  const auto& starts = f.host.spawned_at.at("22");
  for (std::size_t at = 1; at < starts.size(); ++at) {
    gaps.push_back(starts[at] - starts[at - 1]);
  }
  EXPECT_EQ(starts.front(), began);
  EXPECT_EQ(gaps, (std::vector<std::chrono::nanoseconds>{5s, 11s, 21s, 41s, 81s, 161s, 301s}));
  const std::size_t failures = starts.size();
  EXPECT_EQ(f.logged("主播监控未能正常运行：乙（22）"), failures);
  EXPECT_EQ(f.host.diagnostics.size(), 7u) << "one per change of the wait, none once it stays";
  EXPECT_EQ(f.host.spawned_at.at("11").size(), 1u);

  const auto rooms = published(f);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].room_id, "22");
  EXPECT_EQ(rooms[0].failures, static_cast<int>(failures));
  EXPECT_NE(rooms[0].reason.find("主播监控进程异常退出（返回码1）。已连续失败"), std::string::npos)
      << rooms[0].reason;
  EXPECT_NE(rooms[0].reason.find("自动重试，在此之前不会录制"), std::string::npos);
  EXPECT_FALSE(rooms[0].retry_at.empty());
}

TEST(SupervisorBackoff, AMonitorThatComesUpIsNoLongerNamedAndALastingOneResetsTheCount) {
  Fixture f;
  f.host.failing_rooms = {"22"};
  f.supervisor.start();
  run_for(f, 20s);  // failures 1 and 2, the third start is waiting
  ASSERT_EQ(f.host.spawned_at.at("22").size(), 3u);
  f.host.failing_rooms.clear();
  f.host.start_up_complete = false;

  // Started again and still inside its start-up checks: named, being tried now.
  run_for(f, 50s);
  ASSERT_EQ(f.host.spawned_at.at("22").size(), 4u);
  auto retry = f.host.monitors.at("22");
  auto rooms = published(f);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_TRUE(rooms[0].retry_at.empty());
  EXPECT_NE(rooms[0].reason.find("正在重新启动监控，启动完成前不会录制"), std::string::npos);

  // Its start-up done, it records: not named, and once it has lasted the count starts again.
  retry->started_up = true;
  run_for(f, 2s);
  EXPECT_TRUE(published(f).empty());
  run_for(f, kGoodRun);
  EXPECT_EQ(f.logged("主播监控已恢复正常运行：乙（22）"), 1u);
  retry->status = 1;
  const auto failed_at = f.host.clock_.elapsed;
  run_for(f, 10s);
  ASSERT_EQ(f.host.spawned_at.at("22").size(), 5u);
  EXPECT_EQ(f.host.spawned_at.at("22").back() - failed_at, kFirstDelay);
}

TEST(SupervisorBackoff, TheMonitorsOwnReasonIsNamedAndAPauseOrANewStartTriesAtOnce) {
  Fixture f;
  f.supervisor.start();
  const auto monitor = f.host.monitors.at("22");
  monitor_backoff::write_exit_report(f.root / "runtime", "22", monitor->pid,
                                     "启动检查未通过：未找到FFmpeg");
  monitor->status = 1;
  f.supervisor.run_pass();
  auto rooms = published(f);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_TRUE(rooms[0].reason.starts_with("启动检查未通过：未找到FFmpeg。已连续失败1次"))
      << rooms[0].reason;

  // The seller's new start: every room is tried now.
  testing::write_file(f.runtime("monitor.start.request"), "start:" + std::string(32, 'e') + "\n");
  f.supervisor.run_pass();
  EXPECT_EQ(f.host.spawned_at.at("22").size(), 2u);

  // A pause forgets the failures: nothing is named while paused.
  f.host.monitors.at("22")->status = 1;
  f.supervisor.run_pass();
  ASSERT_EQ(published(f).size(), 1u);
  testing::write_file(f.runtime("monitor.paused"), "user_pause:1\n");
  f.supervisor.run_pass();
  EXPECT_TRUE(published(f).empty());
}

// Item 5's pause: a monitor killed (or failing) on its way out is logged as what it was, and
// its room's left sessions are closed unless another monitor holds the room; a pause starts no
// monitor that would close them.
TEST(SupervisorBackoff, AMonitorThatDiesDuringAPauseIsNamedAndItsRoomsSessionsClosed) {
  const struct {
    const char* name;
    int status;
    bool room_held_elsewhere;
    const char* logged;
    std::vector<std::string> closed;
  } rows[] = {
      {"killed", -9, false, "主播监控进程被强制结束：22（信号9）", {"22"}},
      {"failed", 1, false, "主播监控进程异常退出：22（code=1）", {"22"}},
      {"killed while an earlier monitor holds the room",
       -9,
       true,
       "主播监控进程被强制结束：22（信号9）",
       {}},
      {"ended in order", 0, false, "主播监控已安全暂停：22（code=0）", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.supervisor.start();
    EXPECT_EQ(f.host.closed_sessions, std::vector<std::string>{})
        << "a room whose monitor a new supervisor starts is closed by that monitor";
    EXPECT_EQ(f.host.spawned.size(), 2u);
    testing::write_file(f.runtime("monitor.paused"), "user_pause:1\n");
    f.supervisor.run_pass();
    f.host.monitors.at("11")->status = 0;
    f.host.monitors.at("22")->status = row.status;
    if (row.room_held_elsewhere) {
      f.host.hold_elsewhere(f.runtime("monitor_22.lock"));
    }
    f.supervisor.run_pass();
    EXPECT_EQ(f.logged(row.logged), 1u);
    EXPECT_EQ(f.logged("主播监控已安全暂停：22"), row.status == 0 ? 1u : 0u);
    EXPECT_EQ(f.host.closed_sessions, row.closed);
    EXPECT_EQ(f.host.spawned.size(), 2u);
    EXPECT_TRUE(f.host.diagnostics.empty());
  }
}

}  // namespace
}  // namespace vosketra::desktop_service
