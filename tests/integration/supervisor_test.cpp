// Real supervisors with real control-only monitors on temporary roots.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "base/room_state.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/config.hpp"
#include "config/instance_lock.hpp"
#include "config/platform_profile.hpp"
#include "config/utils.hpp"
#include "roles/local_api.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/foreign_lock_holder.hpp"
#include "support/role_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

// The environment a running process was started with.
std::map<std::string, std::string> environment_of(long long pid) {
  const std::string content = testing::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::map<std::string, std::string> environment;
  for (std::size_t begin = 0; begin < content.size();) {
    const std::size_t end = std::min(content.find('\0', begin), content.size());
    const std::string entry = content.substr(begin, end - begin);
    if (const auto equals = entry.find('='); equals != std::string::npos) {
      environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    begin = end + 1;
  }
  return environment;
}

// What each open descriptor of a process refers to, by descriptor number.
std::map<int, fs::path> descriptors_of(long long pid) {
  std::map<int, fs::path> descriptors;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) {
      descriptors[std::stoi(entry.path().filename().string())] = target;
    }
  }
  return descriptors;
}

class SupervisorScenario : public ::testing::Test {
 protected:
  SupervisorScenario()
      : data_(root_ / "data"),
        data_env_(std::string(utils::kDataRootEnv), data_.string()),
        media_env_("VOSKETRA_MEDIA_ROOT", (root_ / "media").string()),
        config_env_(std::string(utils::kConfigPathEnv), std::nullopt),
        desktop_env_("VOSKETRA_DESKTOP", "1"),
        smoke_env_("VOSKETRA_WINDOWS_MONITOR_SMOKE", "1"),
        xdg_env_("XDG_CONFIG_HOME", (root_ / "xdg").string()),
        supervisor_pid_env_("VOSKETRA_SUPERVISOR_PID", std::nullopt) {
    fs::create_directories(data_);
    utils::reset_fixed_paths_for_testing();
  }
  ~SupervisorScenario() override {
    for (auto& child : supervisors_) {
      if (child.terminate()) {
        child.wait_for(30s);
      }
    }
    utils::reset_fixed_paths_for_testing();
  }

  platform::ChildProcess& start_supervisor() {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_BACKEND_PATH, "supervise"};
    options.working_directory = root_.path();
    options.standard_output = platform::StreamSpec::append_to(root_ / "out.log");
    options.standard_error = platform::StreamSpec::append_to(root_ / "err.log");
    supervisors_.push_back(platform::ChildProcess::spawn(options));
    return supervisors_.back();
  }

  fs::path runtime(std::string_view name) const { return data_ / "runtime" / name; }

  // The API record a supervisor that is gone left behind, naming `pid`.
  void write_api_record(platform::ProcessId pid) const {
    testing::write_file(runtime("api.json"), Json{{"pid", pid},
                                                  {"host", "127.0.0.1"},
                                                  {"port", 1},
                                                  {"token", "old"},
                                                  {"boot_nonce", std::string(32, 'c')},
                                                  {"started_at", "2026-12-14T10:00:00+08:00"}}
                                                 .dump());
  }
  fs::path workspace_config() const { return data_ / "workspaces" / "anonymous" / "config.json"; }
  // The workspace's settings with rooms 11 (the owner's) and 22 enabled, written and read back.
  Json two_room_config() const {
    Json config = utils::read_json(workspace_config());
    config["anchors"] = Json::array({{{"name", "甲"}, {"room_id", "11"}, {"enabled", true}},
                                     {{"name", "乙"}, {"room_id", "22"}, {"enabled", true}}});
    utils::write_json(workspace_config(), config);
    return config::load_config(workspace_config());
  }
  std::string supervisor_log() const {
    return testing::read_file(data_ / "workspaces" / "anonymous" / "logs" / "vosket.log");
  }

  testing::TempDir root_;
  fs::path data_;
  testing::ScopedEnv data_env_, media_env_, config_env_, desktop_env_, smoke_env_, xdg_env_,
      supervisor_pid_env_;
  std::vector<platform::ChildProcess> supervisors_;
};

TEST_F(SupervisorScenario, FreshStartPausedThenStartHandshakeCrashRestartAndPause) {
  auto& supervisor = start_supervisor();
  ASSERT_TRUE(eventually([&] {
    return fs::exists(runtime("monitor.paused.ack")) &&
           testing::read_file(runtime("monitor.paused.ack")) == "first_launch";
  })) << testing::read_file(root_ / "err.log");
  EXPECT_TRUE(instance_lock::lock_is_held(runtime("supervisor.lock")));

  // A second supervisor sees the lock and leaves in order.
  platform::SpawnOptions second;
  second.argv = {VOSKETRA_BACKEND_PATH, "supervise"};
  second.standard_output = platform::StreamSpec::null();
  second.standard_error = platform::StreamSpec::null();
  auto other = platform::ChildProcess::spawn(second);
  EXPECT_EQ(other.wait_for(30s), 0);

  Json config = two_room_config();

  const Json status = service::start_monitor(config);
  EXPECT_TRUE(status["monitor_running"].get<bool>());
  const std::string request = testing::read_file(runtime("monitor.start.request"));
  EXPECT_TRUE(service::is_start_request_text(request));
  EXPECT_EQ(testing::read_file(runtime("monitor.start.ack")), request);
  EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
  const auto owner = instance_lock::owner_pid(runtime("monitor.lock"));
  const auto other_monitor = instance_lock::owner_pid(runtime("monitor_22.lock"));
  ASSERT_TRUE(owner && other_monitor);

  // Every child runs in the data root with its role's environment, standard input from the
  // null device, output appended to the supervisor's two logs and none of its descriptors.
  // The API child publishes api.json on its own schedule; the monitors being ready says
  // nothing about it.
  ASSERT_TRUE(eventually(
      [&] { return utils::read_optional_json_object(runtime("api.json")).contains("pid"); }));
  const auto api_pid = utils::read_json(runtime("api.json"))["pid"].get<long long>();
  struct Child {
    long long pid;
    std::map<std::string, std::optional<std::string>> expected;
  } children[] = {
      {*owner,
       {{"VOSKETRA_ANCHOR_NAME", "甲"},
        {"VOSKETRA_ANCHOR_ROOM_ID", "11"},
        {"VOSKETRA_PROCESSOR_OWNER", "1"},
        {"VOSKETRA_ACCOUNT_ISOLATION", "1"},
        {"VOSKETRA_ACTIVE_WORKSPACE", workspace_config().string()}}},
      {*other_monitor,
       {{"VOSKETRA_ANCHOR_NAME", "乙"},
        {"VOSKETRA_ANCHOR_ROOM_ID", "22"},
        {"VOSKETRA_PROCESSOR_OWNER", "0"},
        {"VOSKETRA_ACCOUNT_ISOLATION", "1"},
        {"VOSKETRA_ACTIVE_WORKSPACE", workspace_config().string()}}},
      {api_pid,
       {{"VOSKETRA_ANCHOR_NAME", std::nullopt},
        {"VOSKETRA_ANCHOR_ROOM_ID", std::nullopt},
        {"VOSKETRA_PROCESSOR_OWNER", std::nullopt}}},
  };
  // The monitors encode with the encoder list the supervisor found once for them.
  const std::string encoders = platform_profile::ffmpeg_encoders_handover();
  children[0].expected["VOSKETRA_FFMPEG_ENCODERS"] = encoders;
  children[1].expected["VOSKETRA_FFMPEG_ENCODERS"] = encoders;
  for (auto& child : children) {
    child.expected["VOSKET_SERVICE"] = "1";
    child.expected["VOSKETRA_SUPERVISOR_PID"] = std::to_string(supervisor.pid());
    child.expected["VOSKET_BACKEND_EXECUTABLE"] = std::nullopt;
    const auto environment = environment_of(child.pid);
    for (const auto& [name, value] : child.expected) {
      const auto found = environment.find(name);
      EXPECT_EQ(found == environment.end() ? std::nullopt : std::optional(found->second), value)
          << child.pid << " " << name;
    }
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid) + "/cwd"),
              fs::canonical(data_));
    const auto descriptors = descriptors_of(child.pid);
    EXPECT_EQ(descriptors.at(0), "/dev/null") << child.pid;
    EXPECT_EQ(descriptors.at(1).filename(), "supervisor.out.log") << child.pid;
    EXPECT_EQ(descriptors.at(2).filename(), "supervisor.err.log") << child.pid;
    for (const auto& [number, target] : descriptors) {
      EXPECT_NE(target.filename(), "supervisor.lock") << child.pid << " fd " << number;
    }
  }

  // A killed monitor is logged, gets a diagnostic and comes back with a new process.
  ::kill(static_cast<pid_t>(*other_monitor), SIGKILL);
  EXPECT_TRUE(eventually([&] {
    const auto pid = instance_lock::owner_pid(runtime("monitor_22.lock"));
    return pid && *pid != *other_monitor && service::desktop_monitors_are_ready(config);
  }));
  EXPECT_NE(supervisor_log().find("主播监控进程已退出：22（code=-9）"), std::string::npos);
  EXPECT_FALSE(
      fs::is_empty(data_ / "workspaces" / "anonymous" / "runtime" / "automatic_diagnostics"));

  // A pause makes the monitors leave by themselves; the supervisor acknowledges it.
  service::stop_service(config);
  EXPECT_TRUE(service::active_desktop_monitor_locks(config).empty());
  EXPECT_EQ(supervisor_log().find("主播监控已安全暂停：11（code=-"), std::string::npos);

  supervisor.terminate();
  EXPECT_EQ(supervisor.wait_for(60s), 0);
  EXPECT_FALSE(instance_lock::lock_is_held(runtime("supervisor.lock")));
}

TEST_F(SupervisorScenario, InvalidUpdateStopIsLoggedOnceValidOneEndsTheSupervisor) {
  auto& supervisor = start_supervisor();
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }));
  testing::write_file(runtime("update.stop"), "installer-update-v1\n\n");
  const std::string warning = "忽略格式无效的安装器停止请求";
  ASSERT_TRUE(eventually([&] { return supervisor_log().find(warning) != std::string::npos; }));
  // Every pass answers the pause before it ends. Two answers taken away one after the other
  // come from two passes, so at least one whole pass has looked at the same request since
  // the warning: a repeated warning would be in the log by now.
  for (int answer = 0; answer < 2; ++answer) {
    fs::remove(runtime("monitor.paused.ack"));
    ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }));
  }
  const std::string log = supervisor_log();
  EXPECT_EQ(log.find(warning), log.rfind(warning));
  EXPECT_FALSE(supervisor.poll().has_value());

  testing::write_file(runtime("update.stop"), "installer-update-v1\n");
  EXPECT_EQ(supervisor.wait_for(60s), 0);
  EXPECT_FALSE(fs::exists(runtime("update.accepted")));
  EXPECT_FALSE(fs::exists(runtime("update.stop")));
  EXPECT_FALSE(instance_lock::lock_is_held(runtime("supervisor.lock")));
}

TEST_F(SupervisorScenario, ApiLeftByADeadSupervisorIsRetiredBeforeANewOneStarts) {
  testing::RoleStandIn orphan("api", data_);
  write_api_record(orphan.pid());
  auto& supervisor = start_supervisor();
  EXPECT_EQ(orphan.process().wait_for(30s), -SIGTERM) << testing::read_file(root_ / "err.log");
  EXPECT_TRUE(eventually([&] {
    return supervisor_log().find("已回收失去 supervisor 的旧本地 API：pid=" +
                                 std::to_string(orphan.pid())) != std::string::npos;
  }));
  EXPECT_FALSE(supervisor.poll().has_value());
}

TEST_F(SupervisorScenario, RestartWhileTheCrashedSupervisorsApiIsStillUncollectedComesUp) {
  // A supervisor killed outright under a parent that does not reap leaves its API ended but
  // never collected: no command line, no working folder, nothing running.
  platform::SpawnOptions options;
  options.argv = {"true"};
  auto zombie = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(eventually([&] {
    const auto stat = platform::read_process_stat(zombie.pid());
    return stat && stat->zombie();
  }));
  write_api_record(zombie.pid());

  auto& supervisor = start_supervisor();
  EXPECT_TRUE(eventually(
      [&] {
        const Json api = utils::read_optional_json_object(runtime("api.json"));
        const auto pid = api.find("pid");
        return pid != api.end() && pid->is_number_integer() &&
               pid->get<long long>() != zombie.pid();
      },
      60s))
      << testing::read_file(root_ / "err.log");
  EXPECT_FALSE(supervisor.poll().has_value());
  EXPECT_EQ(supervisor_log().find("无法安全核验旧本地 API 身份"), std::string::npos);
  zombie.wait();
}

// A supervisor started again while a monitor of the one before still holds room 22's lock:
// room 11 is started at once, room 22 waits for that monitor without being reported as a
// failure, and starts the moment its lock is free.
TEST_F(SupervisorScenario, ARoomStillRecordedByAnEarlierGenerationStartsOnceItIsFree) {
  fs::create_directories(data_ / "runtime");
  testing::RoleStandIn earlier("monitor", data_, runtime("monitor_22.lock"));
  auto& supervisor = start_supervisor();
  // Installed just now, so paused: the anchors are set up before monitoring starts.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(workspace_config()) && fs::exists(runtime("monitor.restart"));
  })) << testing::read_file(root_ / "err.log");
  Json config = utils::read_json(workspace_config());
  config["anchors"] = Json::array({{{"name", "甲"}, {"room_id", "11"}, {"enabled", true}},
                                   {{"name", "乙"}, {"room_id", "22"}, {"enabled", true}}});
  utils::write_json(workspace_config(), config);
  fs::remove(runtime("monitor.paused"));
  const std::string waiting = "直播间仍由上一代监控录制，结束后自动启动：乙（22）";
  ASSERT_TRUE(eventually([&] {
    const std::string log = supervisor_log();
    return log.find(waiting) != std::string::npos &&
           log.find("主播监控已启动：甲（11）") != std::string::npos;
  })) << supervisor_log();
  EXPECT_EQ(testing::read_file(runtime("monitor.restart")), "supervisor_recovery\n");
  // A pass deletes an acknowledgement of a start request the monitors are not ready for: two
  // taken away one after the other are two passes that looked at room 22 again.
  testing::write_file(runtime("monitor.start.request"), "start:" + std::string(32, 'e') + "\n");
  for (int pass = 0; pass < 2; ++pass) {
    testing::write_file(runtime("monitor.start.ack"), "stale");
    ASSERT_TRUE(eventually([&] { return !fs::exists(runtime("monitor.start.ack")); }));
  }
  std::string log = supervisor_log();
  EXPECT_EQ(log.find("主播监控已启动：乙（22）"), std::string::npos) << log;
  EXPECT_EQ(log.find("主播监控进程已退出：22"), std::string::npos) << log;

  earlier.kill();
  EXPECT_TRUE(eventually([&] {
    const auto holder = instance_lock::lock_holder(runtime("monitor_22.lock"));
    if (!holder || !holder->pid) {
      return false;
    }
    const auto stat = platform::read_process_stat(static_cast<platform::ProcessId>(*holder->pid));
    return stat && stat->parent_pid == supervisor.pid();
  })) << supervisor_log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(runtime("monitor.restart")); }));
  log = supervisor_log();
  EXPECT_EQ(log.find("主播监控进程已退出：22"), std::string::npos) << log;
}

// Whether `condition` holds at every look over `span` (looks 0.25 s apart).
template <typename Condition>
bool holds_throughout(Condition condition, std::chrono::seconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!condition()) {
      return false;
    }
    std::this_thread::sleep_for(250ms);
  }
  return condition();
}

TEST_F(SupervisorScenario, ARoomWhoseLockIsUnusableCostsOnlyThatRoom) {
  auto& supervisor = start_supervisor();
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }))
      << testing::read_file(root_ / "err.log");
  Json config = two_room_config();
  const fs::path precious = root_ / "precious.txt";
  testing::write_file(precious, "keep");

  const struct {
    const char* name;
    const char* spoiled;
    bool folder;
    const char* unavailable_room;
    const char* healthy_lock;
  } rows[] = {
      {"a room lock made a folder", "monitor_22.lock", true, "22", "monitor.lock"},
      {"the owner's lock made a link", "monitor.lock", false, "11", "monitor_22.lock"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(runtime(row.spoiled));  // a lock file an earlier monitor left behind
    if (row.folder) {
      fs::create_directories(runtime(row.spoiled) / "inside");
    } else {
      fs::create_symlink(precious, runtime(row.spoiled));
    }
    const Json status = service::start_monitor(config);
    ASSERT_EQ(status["unavailable_rooms"].size(), 1u) << status.dump();
    EXPECT_EQ(status["unavailable_rooms"][0]["room_id"], row.unavailable_room);
    EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
    ASSERT_TRUE(eventually([&] { return service::desktop_monitors_are_ready(config); }))
        << supervisor_log();
    const auto healthy = instance_lock::lock_holder(runtime(row.healthy_lock));
    ASSERT_TRUE(healthy && healthy->held && healthy->pid);
    // Through more than one synchronisation the other room keeps its one monitor.
    EXPECT_TRUE(holds_throughout(
        [&] {
          const auto now = instance_lock::lock_holder(runtime(row.healthy_lock));
          return now && now->held && now->pid == healthy->pid &&
                 !fs::exists(runtime("monitor.paused"));
        },
        6s))
        << supervisor_log();
    // The room that records is monitored, whichever room's lock is spoiled.
    for (const Json& now :
         {service::service_status(config, false), service::service_status(config)}) {
      EXPECT_EQ(now["monitor_running"], true) << now.dump();
      EXPECT_EQ(now["unavailable_rooms"].size(), 1u) << now.dump();
    }
    EXPECT_EQ(testing::read_file(precious), "keep");
    EXPECT_FALSE(fs::exists(runtime("monitor.start.failed")));
    EXPECT_EQ(supervisor_log().find(std::string("主播监控进程已退出：") + row.unavailable_room),
              std::string::npos);

    service::stop_service(config);
    fs::remove_all(runtime(row.spoiled));
  }
  EXPECT_EQ(testing::read_file(precious), "keep");
  supervisor.terminate();
  EXPECT_EQ(supervisor.wait_for(60s), 0);
}

// A program that is no monitor of ours holding one room's lock (or only its side file) costs
// only that room: the start goes on for the other, a pause succeeds naming the program, nobody
// signals it, and the room is recorded by itself once the program lets go.
TEST_F(SupervisorScenario, ARoomWhoseLockAnotherProgramHoldsCostsOnlyThatRoom) {
  auto& supervisor = start_supervisor();
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }))
      << testing::read_file(root_ / "err.log");
  Json config = two_room_config();
  const struct {
    const char* name;
    const char* held_file;
    const char* held_room;
    const char* held_lock;
    const char* healthy_lock;
  } rows[] = {
      {"a room's lock", "monitor_22.lock", "22", "monitor_22.lock", "monitor.lock"},
      {"the owner's side file", "monitor.lock.owner", "11", "monitor.lock", "monitor_22.lock"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ForeignLockHolder holder(runtime(row.held_file));
    const std::string named = std::string(row.held_file) +
                              "被不属于本程序监控的进程占用（pid=" + std::to_string(holder.pid()) +
                              "）";

    Json status = service::start_monitor(config);
    EXPECT_FALSE(status.contains("starting")) << status.dump();
    ASSERT_EQ(status["unavailable_rooms"].size(), 1u) << status.dump();
    EXPECT_EQ(status["unavailable_rooms"][0]["room_id"], row.held_room);
    EXPECT_EQ(status["unavailable_rooms"][0]["kind"], "lock_held");
    EXPECT_NE(status["unavailable_rooms"][0]["reason"].get<std::string>().find(named),
              std::string::npos)
        << status.dump();
    EXPECT_EQ(status["monitor_running"], true) << status.dump();
    const auto healthy = instance_lock::lock_holder(runtime(row.healthy_lock));
    ASSERT_TRUE(healthy && healthy->held && healthy->pid);

    status = service::stop_service(config);
    EXPECT_NE(status.value("notice", "").find(row.held_file), std::string::npos) << status.dump();
    EXPECT_FALSE(instance_lock::lock_is_held(runtime(row.healthy_lock)));
    EXPECT_TRUE(holder.running()) << "the program was signalled";

    service::start_monitor(config);
    holder.end();
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      const auto now = instance_lock::lock_holder(runtime(row.held_lock));
      if (!now || !now->held || !now->pid) {
        return false;
      }
      const auto stat = platform::read_process_stat(static_cast<platform::ProcessId>(*now->pid));
      return stat && stat->parent_pid == supervisor.pid();
    })) << supervisor_log();
    std::cout << row.name << ": the room's monitor held its lock "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count()
              << " s after the program let go\n";
    EXPECT_TRUE(eventually([&] { return service::desktop_monitors_are_ready(config); }));
    EXPECT_EQ(service::service_status(config, false)["unavailable_rooms"], Json::array());
    EXPECT_FALSE(fs::exists(runtime("monitor.start.failed")));
    EXPECT_EQ(supervisor_log().find(std::string("主播监控进程已退出：") + row.held_room),
              std::string::npos)
        << supervisor_log();
    service::stop_service(config);
  }
  supervisor.terminate();
  EXPECT_EQ(supervisor.wait_for(60s), 0);
}

// Three rooms were recorded when the whole tree was killed; while the backend was down one room
// was removed and one disabled. The new supervisor closes every session left open, also of the
// rooms it will not monitor, so nothing counts them as recording: no update waits for them and a
// restart is not refused. Both rooms read as not monitored. The seller is signed in: a
// signed-out start rebuilds its placeholder settings and would remove every room.
TEST_F(SupervisorScenario, SessionsOfRoomsRemovedOrDisabledWhileDownAreClosedAtStart) {
  account_session::save_session(Json{
      {"account", {{"user", {{"id", "10086"}}}}}, {"access_token", "a"}, {"refresh_token", "r"}});
  const fs::path settings =
      data_ / "workspaces" / account_workspace::workspace_key("10086") / "config.json";
  auto& first = start_supervisor();
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }))
      << testing::read_file(root_ / "err.log");
  first.terminate();
  ASSERT_TRUE(first.wait_for(60s));
  Json config = utils::read_json(settings);
  config["anchors"] = Json::array({{{"name", "甲"}, {"room_id", "11"}, {"enabled", true}},
                                   {{"name", "丙"}, {"room_id", "33"}, {"enabled", false}}});
  utils::write_json(settings, config);
  config = config::load_config(settings);
  // The removed room's monitor died recording.
  room_state::RoomState left;
  left.room_id = "22";
  left.state = room_state::State::recording;
  left.pid = first.pid();
  room_state::write_room_state(runtime(""), left);
  const fs::path recordings = utils::get_project_paths(config).recordings;
  std::map<std::string, fs::path> sessions;
  for (const auto& [name, room] :
       {std::pair{"甲", "11"}, std::pair{"乙", "22"}, std::pair{"丙", "33"}}) {
    const fs::path session =
        recordings / name / "2026-12-14" / ("2026-12-14_10-00-00_" + std::string(room));
    testing::write_file(session / "segments" / "segment_0001.mkv", "media");
    testing::write_file(
        session / "session.json",
        Json{{"status", "recording"}, {"anchor", {{"name", name}, {"room_id", room}}}}.dump());
    sessions[room] = session;
  }

  auto& supervisor = start_supervisor();
  for (const auto& [room, session] : sessions) {
    SCOPED_TRACE(room);
    ASSERT_TRUE(eventually([&] {
      return utils::read_optional_json_object(session / "session.json").value("status", "") ==
             "interrupted";
    })) << supervisor_log();
    EXPECT_EQ(utils::read_json(session / "session.json")["segments"].size(), 1u);
  }
  EXPECT_EQ(local_api::local_update_status(config)["activity"], "idle");
  EXPECT_EQ(local_api::backend_restart_block_reason(config), std::nullopt);
  for (const char* room : {"22", "33"}) {
    SCOPED_TRACE(room);
    EXPECT_TRUE(eventually([&] {
      return room_state::read_room_state(runtime(""), room).state ==
             room_state::State::not_monitored;
    })) << supervisor_log();
  }
  EXPECT_EQ(utils::read_json(settings)["anchors"].size(), 2u) << "the seller's rooms are kept";
  supervisor.terminate();
  EXPECT_EQ(supervisor.wait_for(60s), 0);
}

// The busy machine: FFmpeg and FFprobe each take 9 s to say their version.
TEST_F(SupervisorScenario, SlowVersionChecksMakeAStartSlowNeverAFailure) {
  std::map<std::string, fs::path> real;
  for (const std::string tool : {"ffmpeg", "ffprobe"}) {
    const auto found = platform::find_program(tool);
    ASSERT_TRUE(found) << tool;
    real[tool] = *found;
  }
  testing::FakePrograms slow;
  for (const auto& [tool, program] : real) {
    slow.add(tool, "#!/bin/sh\n[ \"$1\" = -version ] && sleep 9\nexec '" + program.string() +
                       "' \"$@\"\n");
  }
  auto& supervisor = start_supervisor();
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }))
      << testing::read_file(root_ / "err.log");
  Json config = two_room_config();

  Json status;
  try {
    status = service::start_monitor(config);
  } catch (const service::ServiceError& error) {
    FAIL() << error.what() << "\n" << supervisor_log();
  }
  EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
  EXPECT_TRUE(eventually(
      [&] {
        return testing::read_file(runtime("monitor.start.ack")) ==
                   testing::read_file(runtime("monitor.start.request")) &&
               service::desktop_monitors_are_ready(config);
      },
      90s))
      << supervisor_log();
  EXPECT_EQ(supervisor_log().find("未找到FF"), std::string::npos) << supervisor_log();
  EXPECT_EQ(supervisor_log().find("主播监控进程已退出"), std::string::npos) << supervisor_log();
  supervisor.terminate();
  EXPECT_EQ(supervisor.wait_for(60s), 0);
}

// A monitor killed as it appears during a start (as an out-of-memory kill would) costs its room
// alone: the start is answered as started, the other room is monitored at once, nothing is
// paused, and the killed room is named, backed off and monitored again by itself.
TEST_F(SupervisorScenario, AMonitorKilledDuringAStartCostsOnlyItsRoom) {
  auto& supervisor = start_supervisor();
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }))
      << testing::read_file(root_ / "err.log");
  Json config = two_room_config();
  const auto supervised_holder = [&](const char* lock) -> std::optional<long long> {
    const auto holder = instance_lock::lock_holder(runtime(lock));
    if (!holder || !holder->held || !holder->pid) {
      return std::nullopt;
    }
    const auto stat = platform::read_process_stat(static_cast<platform::ProcessId>(*holder->pid));
    if (!stat || stat->parent_pid != supervisor.pid()) {
      return std::nullopt;
    }
    return holder->pid;
  };
  std::optional<long long> killed;
  std::thread killer([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!killed && std::chrono::steady_clock::now() < give_up) {
      if (const auto pid = supervised_holder("monitor_22.lock")) {
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
        killed = pid;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto pressed = std::chrono::steady_clock::now();
  Json status;
  std::string refusal;
  try {
    status = service::start_monitor(config);
  } catch (const service::ServiceError& error) {
    refusal = error.what();
  }
  const double answered =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  killer.join();
  ASSERT_TRUE(killed) << supervisor_log();
  EXPECT_EQ(refusal, "") << supervisor_log();
  EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
  EXPECT_TRUE(supervised_holder("monitor.lock")) << "the healthy room is monitored";
  const double healthy =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  EXPECT_NE(supervisor_log().find("主播监控未能正常运行：乙（22）：主播监控进程被强制结束"),
            std::string::npos)
      << supervisor_log();
  // Backed off and started again by itself, with no second press.
  ASSERT_TRUE(eventually([&] {
    const auto pid = supervised_holder("monitor_22.lock");
    return pid && pid != killed && service::desktop_monitors_are_ready(config);
  })) << supervisor_log();
  const double again =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
  std::cout << "start answered " << (status.contains("starting") ? "starting" : "started")
            << " after " << answered << " s; healthy room monitored by " << healthy
            << " s; the killed room monitored again after " << again << " s\n";
  supervisor.terminate();
  EXPECT_EQ(supervisor.wait_for(60s), 0);
}

// A supervisor killed at a pause left a task under way and nobody to run it: the next supervisor
// sets it back to waiting at its first pass, so the status shows no work under way, and starts
// a drain for it although monitoring stays paused.
TEST_F(SupervisorScenario, ATaskADeadOwnerLeftUnderWayIsTakenBackAndDrainedWhilePaused) {
  auto& first = start_supervisor();
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime("monitor.paused.ack")); }))
      << testing::read_file(root_ / "err.log");
  const Json config = two_room_config();
  ASSERT_TRUE(first.kill());
  first.wait_for(30s);
  const fs::path session = root_ / "media" / "session";
  task_queue::TaskStore store(task_queue::task_database_path(config));
  store.update(session / "segments" / "segment_0001.mkv", session,
               task_store::TaskStatus::processing, task_store::TaskStage::post_process);

  auto& second = start_supervisor();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return store.summary().value("processing", 0) == 0; }))
      << supervisor_log();
  std::cout << "the task was waiting again "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s after the new supervisor started\n";
  EXPECT_EQ(store.summary().value("queued", 0), 1);
  // The drain is the first room's owner; the rooms are set up again after the new start-up.
  two_room_config();
  EXPECT_TRUE(eventually([&] {
    return supervisor_log().find("正在启动处理进程完成它们：甲（11）") != std::string::npos;
  })) << supervisor_log();
  EXPECT_TRUE(fs::exists(runtime("monitor.paused"))) << "monitoring stays paused";
  second.terminate();
  EXPECT_EQ(second.wait_for(60s), 0);
}

}  // namespace
}  // namespace vosketra
