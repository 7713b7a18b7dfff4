#include "roles/service.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <cctype>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "base/room_state.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "support/eventually.hpp"
#include "support/foreign_lock_holder.hpp"
#include "support/role_stand_in.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/autostart.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RoleStandIn;

// This text and the next two are compared with the message a ServiceError carries, so rewording
// one in the program has to be matched here.
constexpr std::string_view kStartFailedMessage =
    "监控启动失败，请在设置中导出诊断包后发送给技术支持";
constexpr std::string_view kPreviousStopMessage =
    "上一次监控仍在安全结束录制或处理任务，请稍候后重试";
constexpr std::string_view kStopTimeoutMessage =
    "监控正在安全结束录制，请稍候后重试；系统没有强制终止 FFmpeg";

// Room 11 comes first and is therefore the owner: it uses monitor.lock and monitor_health.json.
// Room 22 uses the numbered names, monitor_22.lock and monitor_health_22.json. The tests rely on
// this mapping throughout.
const Json kTwoAnchors = Json::array({{{"name", "甲"}, {"room_id", "11"}, {"enabled", true}},
                                      {{"name", "乙"}, {"room_id", "22"}, {"enabled", true}}});

// Accepts "user_pause:" (11 characters), 32 lower-case hex digits and a line end, 44 characters in
// total. The subtraction below cannot wrap: the prefix ends in a colon, so a text that passes both
// checks has at least 12 characters.
bool is_pause_text(std::string_view text) {
  constexpr std::string_view kPrefix = "user_pause:";
  if (!text.starts_with(kPrefix) || !text.ends_with('\n')) {
    return false;
  }
  const std::string_view digits = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
  return digits.size() == 32 &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An empty result means the action succeeded. Exceptions other than ServiceError are not caught,
// so they fail the test instead of passing for a refusal.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ServiceError& error) {
    return error.what();
  }
  return "";
}

// The supervisor's side of a handshake, scripted per test: every poll interval of the
// requester advances a fake clock and then runs `on_sleep`.
class ScriptedSupervisor : public testing::ScriptedTime {
 public:
  // The object itself serves as the first two hooks and its ready function as the third. The hooks
  // keep a plain pointer to it, so it must outlive the call they are passed to.
  HandshakeHooks hooks() {
    return {this, this, [this](const Json&) { return ready(); }};
  }

  // True by default, so a test about the file handshake needs no real monitors. Tests about slow
  // monitors replace it.
  std::function<bool()> ready = [] { return true; };
};

// The members are public because the tables' set-up functions receive a ServiceTest reference.
// Each test is a derived class, and C++ does not allow it to reach protected members through a
// reference to the base.
class ServiceTest : public ::testing::Test {
 public:
  // The environment members are set before the body runs, so the path reset happens with the new
  // data root already in place. The spaces in " 1 " are deliberate input: desktop mode must be
  // recognised despite them.
  ServiceTest()
      : data_env_(std::string(utils::kDataRootEnv), root_.path().string()),
        config_env_(std::string(utils::kConfigPathEnv), std::nullopt),
        desktop_env_(std::string(kDesktopEnv), " 1 ") {
    utils::reset_fixed_paths_for_testing();
    fs::create_directories(root_ / "runtime");
    fs::create_directories(root_ / "account");
  }
  ~ServiceTest() override { utils::reset_fixed_paths_for_testing(); }

  // Places every path below the temporary root. Locks and handshake files go to runtime,
  // heartbeats to account_runtime; the runtime and account helpers below follow the same split.
  Json config(const Json& anchors = kTwoAnchors) const {
    return Json{{"anchors", anchors},
                {"paths",
                 {{"recordings", (root_ / "rec").string()},
                  {"outputs", (root_ / "out").string()},
                  {"logs", (root_ / "logs").string()},
                  {"runtime", (root_ / "runtime").string()},
                  {"account_runtime", (root_ / "account").string()}}}};
  }
  fs::path runtime(std::string_view name) const { return root_ / "runtime" / name; }
  fs::path account(std::string_view name) const { return root_ / "account" / name; }

  // A heartbeat record as a monitor writes it.
  void write_heartbeat(std::string_view name, long long pid, std::string_view room,
                       std::string_view state = "running", bool startup_complete = true,
                       std::chrono::seconds age = 0s) const {
    // The age is taken off the real clock, because the readiness check is called without a clock
    // of its own. started_at gets the same value, so an aged record also looks as if it had
    // started then.
    const std::string updated = time_text::local_iso(std::chrono::system_clock::now() - age);
    const Json record{
        {"schema_version", 1},
        {"component", "monitor"},
        {"pid", pid},
        {"state", state},
        {"started_at", updated},
        {"updated_at", updated},
        {"monotonic_seconds", 1.0},
        {"details", {{"startup_complete", startup_complete}, {"anchor_room_id", room}}}};
    testing::write_file(account(name), record.dump());
  }

  // A monitor of this installation holding the lock of `room` (the owner's when `owner`).
  std::unique_ptr<RoleStandIn> start_monitor_stand_in(std::string_view room, bool owner,
                                                      std::string_view role = kMonitorRole,
                                                      const fs::path* folder = nullptr) const {
    const Json cfg = config();
    return std::make_unique<RoleStandIn>(
        role, folder != nullptr ? *folder : root_.path(),
        owner ? monitor_lock_path(cfg) : monitor_room_lock_path(cfg, room));
  }

  // Has to precede the environment members, since data_env_ is built from its path. Destruction
  // runs the other way round, so the variables are put back while the folder still exists.
  testing::TempDir root_;
  testing::ScopedEnv data_env_, config_env_, desktop_env_;
};

TEST(StartRequestText, OnlyLowerCaseHexWithLineEndIsARequest) {
  const std::string digits(32, 'a');
  // A valid request has 39 characters: "start:" (6), 32 digits and one line feed. The failing rows
  // each break a single part of that: upper-case digits, 31 digits, no line end, a carriage return
  // before it, a capital in the prefix, or a "g" among the digits.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"start:0123456789abcdef0123456789abcdef\n", true},
      {"start:" + std::string(32, 'A') + "\n", false},
      {"start:" + std::string(31, 'a') + "\n", false},
      {"start:" + digits, false},
      {"start:" + digits + "\r\n", false},
      {"Start:" + digits + "\n", false},
      {"start:" + std::string(31, 'a') + "g\n", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(is_start_request_text(item.text), item.valid) << item.text;
  }
}

TEST(HandshakeText, CountsOnlyARegularFileNeverALink) {
  testing::TempDir dir;
  const std::string request = "start:" + std::string(32, 'a') + "\n";
  testing::write_file(dir / "elsewhere", request);
  testing::write_file(dir / "monitor.start.request", request);
  fs::create_symlink(dir / "elsewhere", dir / "linked.request");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_text_or_empty(dir / "monitor.start.request"), request);
  // A link to a perfectly valid request, a folder and a missing file all read as the empty string,
  // so a caller sees the three as "no request" and needs no error handling of its own.
  for (const char* name : {"linked.request", "folder", "absent"}) {
    EXPECT_EQ(read_text_or_empty(dir / name), "") << name;
  }
}

TEST(CommandLineRole, MatchesTheBackendProgramInThatRoleOnly) {
  // The program is recognised by the last part of its path, ignoring case and accepting ".EXE";
  // the role is compared after trimming and ignoring case, so " API " matches "api". A folder
  // called vosketra-backend does not make the sleep program inside it a match, and an empty
  // command line matches nothing.
  const struct {
    std::vector<std::string> arguments;
    std::string role;
    bool matches;
  } cases[] = {
      {{"/opt/vosketra/vosketra-backend", "monitor"}, "monitor", true},
      {{"C:\\Program Files\\Vosketra\\backend\\Vosketra-Backend.EXE", " API "}, "api", true},
      {{"vosketra-backend", "api", "--no-open"}, "api", true},
      {{"/opt/vosketra/vosketra-backend", "api"}, "monitor", false},
      {{"/opt/vosketra/vosketra-backend"}, "monitor", false},
      {{"/usr/bin/python3", "monitor"}, "monitor", false},
      {{"/opt/vosketra-backend/sleep", "monitor"}, "monitor", false},
      {{}, "monitor", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(command_line_matches_desktop_role(item.arguments, item.role), item.matches)
        << (item.arguments.empty() ? "" : item.arguments[0]) << " " << item.role;
  }
}

TEST_F(ServiceTest, RoleProcessIsProvenFromWorkingFolderAndCommandLine) {
  const Json cfg = config();
  // The processes separate the two halves of the proof: one has the right folder and command, one
  // the right command in another folder, and one the right folder with an unrelated command. Only
  // the first may be accepted.
  RoleStandIn monitor(kMonitorRole, root_.path());
  testing::TempDir elsewhere;
  RoleStandIn other_folder(kMonitorRole, elsewhere.path());
  platform::SpawnOptions sleep_options;
  sleep_options.argv = {"sleep", "30"};
  sleep_options.working_directory = root_.path();
  auto unrelated = platform::ChildProcess::spawn(sleep_options);

  const auto proven = windows_desktop_role_process(monitor.pid(), cfg, kMonitorRole);
  ASSERT_TRUE(proven.has_value());
  EXPECT_EQ(proven->pid, monitor.pid());
  // A pid can be reused after its process ends, so the proof also carries the start time; zero
  // would mean it was not read.
  EXPECT_GT(proven->start_time_ticks, 0u);
  EXPECT_FALSE(windows_desktop_role_process(monitor.pid(), cfg, kApiRole));
  EXPECT_FALSE(windows_desktop_role_process(other_folder.pid(), cfg, kMonitorRole));
  EXPECT_FALSE(windows_desktop_role_process(unrelated.pid(), cfg, kMonitorRole));
  EXPECT_FALSE(windows_desktop_role_process(0, cfg, kMonitorRole));
  unrelated.kill();
  unrelated.wait();

  // An ended process not yet collected runs nothing any more: it is no process of ours.
  platform::SpawnOptions exit_options;
  exit_options.argv = {"true"};
  auto ended = platform::ChildProcess::spawn(exit_options);
  // The program ends at once but is not collected until the last line, so it stays a zombie: its
  // pid still exists in the process table while nothing runs under it.
  testing::eventually(
      [&] {
        const auto stat = platform::read_process_stat(ended.pid());
        return stat && stat->zombie();
      },
      30s, 10ms);
  EXPECT_FALSE(windows_desktop_role_process(ended.pid(), cfg, kMonitorRole));
  EXPECT_FALSE(process_matches_desktop_role(ended.pid(), cfg, kMonitorRole));
  ended.wait();
}

// Each case changes one thing of two ready monitors (anchors 11, the owner, and 22).
TEST_F(ServiceTest, ReadinessNeedsExactlyTheExpectedLocksProvenMonitorsAndFreshHeartbeats) {
  using Setup = std::function<void(ServiceTest&, Json&, long long owner, long long other)>;
  const auto nothing = [](ServiceTest&, Json&, long long, long long) {};
  testing::TempDir elsewhere;
  // The two defaulted fields describe the process holding room 22's lock; most rows leave them as
  // a proven monitor of this installation. The remaining difference of a row is made by its setup
  // function.
  const struct {
    const char* name;
    Setup setup;
    bool ready;
    std::string other_role = std::string(kMonitorRole);
    bool other_elsewhere = false;
  } cases[] = {
      {"both up", nothing, true},
      {"no enabled anchor",
       [](ServiceTest&, Json& cfg, long long, long long) {
         // Both monitors go on running with good heartbeats, yet with no enabled anchor there is
         // nothing to be ready for, so the answer is false.
         for (auto& anchor : cfg["anchors"]) {
           anchor["enabled"] = false;
         }
       },
       false},
      {"only the owner's heartbeat",
       [](ServiceTest& t, Json&, long long, long long) {
         fs::remove(t.account("monitor_health_22.json"));
       },
       false},
      {"owner stopping",
       [](ServiceTest& t, Json&, long long owner, long long) {
         t.write_heartbeat("monitor_health.json", owner, "11", "stopping");
       },
       false},
      {"owner start-up not complete",
       [](ServiceTest& t, Json&, long long owner, long long) {
         t.write_heartbeat("monitor_health.json", owner, "11", "running", false);
       },
       false},
      {"stale heartbeat",
       [](ServiceTest& t, Json&, long long, long long other) {
         t.write_heartbeat("monitor_health_22.json", other, "22", "running", true, 3600s);
       },
       false},
      {"heartbeat of another pid",
       [](ServiceTest& t, Json&, long long owner, long long) {
         // The record is fresh, running and names the right room, but carries the owner's pid. It
         // must not count, because the pid has to be that of the process holding room 22's lock.
         t.write_heartbeat("monitor_health_22.json", owner, "22");
       },
       false},
      {"heartbeat of another room",
       [](ServiceTest& t, Json&, long long, long long other) {
         t.write_heartbeat("monitor_health_22.json", other, "33");
       },
       false},
      {"third anchor not running",
       [](ServiceTest&, Json& cfg, long long, long long) {
         // Room 33 is enabled without a lock or a heartbeat, so readiness fails although the first
         // two rooms are fully up. The disabled variant below adds the same room and changes
         // nothing.
         cfg["anchors"].push_back({{"name", "丙"}, {"room_id", "33"}, {"enabled", true}});
       },
       false},
      {"disabled third anchor",
       [](ServiceTest&, Json& cfg, long long, long long) {
         cfg["anchors"].push_back({{"name", "丙"}, {"room_id", "33"}, {"enabled", false}});
       },
       true},
      // Room 22 waits for a program that is no monitor of ours, which the supervisor never
      // waits on: the owner is all there is to be ready.
      {"lock held by the api role", nothing, true, std::string(kApiRole)},
      {"monitor of another installation", nothing, true, std::string(kMonitorRole), true},
      {"lock held by the api role, the owner stopping",
       [](ServiceTest& t, Json&, long long owner, long long) {
         t.write_heartbeat("monitor_health.json", owner, "11", "stopping");
       },
       false, std::string(kApiRole)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Json cfg = config();
    RoleStandIn owner(kMonitorRole, root_.path(), monitor_lock_path(cfg));
    RoleStandIn other(item.other_role, item.other_elsewhere ? elsewhere.path() : root_.path(),
                      monitor_room_lock_path(cfg, "22"));
    write_heartbeat("monitor_health.json", owner.pid(), "11");
    write_heartbeat("monitor_health_22.json", other.pid(), "22");
    item.setup(*this, cfg, owner.pid(), other.pid());
    EXPECT_EQ(desktop_monitors_are_ready(cfg), item.ready);
  }
}

TEST_F(ServiceTest, AStaleLockOfARemovedAnchorKeepsMonitorsFromBeingReady) {
  const Json cfg = config(Json::array({kTwoAnchors[0]}));
  RoleStandIn owner(kMonitorRole, root_.path(), monitor_lock_path(cfg));
  write_heartbeat("monitor_health.json", owner.pid(), "11");
  ASSERT_TRUE(desktop_monitors_are_ready(cfg));
  // Room 99 is not in the configuration, yet a proven monitor still holds its lock. Readiness asks
  // for exactly the expected set of locks, so one too many is as bad as one too few.
  RoleStandIn removed(kMonitorRole, root_.path(), monitor_room_lock_path(cfg, "99"));
  EXPECT_FALSE(desktop_monitors_are_ready(cfg));
  const auto held = active_desktop_monitor_locks(cfg);
  const std::map<fs::path, std::optional<long long>> expected{
      {monitor_lock_path(cfg), owner.pid()}, {monitor_room_lock_path(cfg, "99"), removed.pid()}};
  EXPECT_TRUE(held == expected);
  // Ending the process releases its lock, and readiness returns without any other clean-up.
  removed.kill();
  EXPECT_TRUE(desktop_monitors_are_ready(cfg));
}

TEST_F(ServiceTest, StatusReportsThePausedMonitorStillFinishingAndTheSupervisor) {
  Json cfg = config();
  cfg["service"] = {{"start_at_login", true}, {"label", "x.y"}};
  EXPECT_EQ(supervisor_status(cfg), (Json{{"running", false}, {"pid", nullptr}}));
  const Json idle = service_status(cfg);
  EXPECT_FALSE(idle["monitor_running"].get<bool>());
  EXPECT_FALSE(idle["monitor_process_running"].get<bool>());
  EXPECT_TRUE(idle["pid"].is_null());

  RoleStandIn monitor(kMonitorRole, root_.path(), monitor_lock_path(cfg));
  room_state::RoomState watching;
  watching.room_id = "11";
  watching.state = room_state::State::offline;
  watching.pid = monitor.pid();
  room_state::write_room_state(root_ / "runtime", watching);
  RoleStandIn supervisor("supervise", root_.path(), supervisor_lock_path(cfg));
  EXPECT_EQ(supervisor_status(cfg), (Json{{"running", true}, {"pid", supervisor.pid()}}));
  EXPECT_EQ(service_status(cfg)["pid"], monitor.pid());
  EXPECT_EQ(service_status(cfg)["monitor_running"], true);

  // Pausing splits the answer. monitor_running turns false and pid null, which is what the user
  // asked for, while monitor_process_running and process_pid still show the process that is
  // finishing its work.
  testing::write_file(desktop_pause_path(cfg), "user_pause:1\n");
  // The comparison covers the complete set of keys, so an added or dropped key fails here. The
  // rooms entry is copied from a second status call and therefore proves nothing by itself; its
  // content is checked right after.
  EXPECT_EQ(service_status(cfg), (Json{{"label", "x.y"},
                                       {"installed", true},
                                       {"loaded", true},
                                       {"monitor_running", false},
                                       {"pid", nullptr},
                                       {"monitor_process_running", true},
                                       {"process_pid", monitor.pid()},
                                       {"startup_script", nullptr},
                                       {"mode", "desktop"},
                                       {"autostart", true},
                                       {"paused", true},
                                       {"unavailable_rooms", Json::array()},
                                       {"rooms", service_status(cfg)["rooms"]}}));
  EXPECT_EQ(service_status(cfg)["rooms"][0]["state"], "offline");
  // Room 22 has no state record, which is reported as "unknown" instead of being guessed from room
  // 11.
  EXPECT_EQ(service_status(cfg)["rooms"][1]["state"], "unknown");

  // The text "true" is not a boolean and must not switch autostart on. Replacing the whole section
  // also removes the label, so the default one appears.
  cfg["service"] = {{"start_at_login", "true"}};
  supervisor.kill();
  EXPECT_EQ(service_status(cfg)["autostart"], false);
  EXPECT_EQ(service_status(cfg)["label"], "com.vosket.ai");
  EXPECT_EQ(supervisor_status(cfg), (Json{{"running", false}, {"pid", nullptr}}));
}

// The file names nobody yet, or still the previous supervisor, whose pid another program has
// taken since: the supervisor is the process that holds the lock.
TEST_F(ServiceTest, ASupervisorIsTheHolderOfItsLockNotTheProcessTheFileNames) {
  const Json cfg = config();
  platform::SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto unrelated = platform::ChildProcess::spawn(options);
  fs::create_directories(supervisor_lock_path(cfg).parent_path());
  // Two misleading contents are tried: no text, and the pid of a live but unrelated program. While
  // this test holds the lock the answer is its own pid, and after unlocking it is "not running"
  // even though the named program still lives.
  for (const std::string& text : {std::string(), "pid=" + std::to_string(unrelated.pid())}) {
    SCOPED_TRACE(text);
    testing::write_file(supervisor_lock_path(cfg), text);
    platform::FileLock raw(supervisor_lock_path(cfg));
    ASSERT_TRUE(raw.try_lock());
    EXPECT_EQ(supervisor_status(cfg), (Json{{"running", true}, {"pid", ::getpid()}}));
    raw.unlock();
    EXPECT_EQ(supervisor_status(cfg), (Json{{"running", false}, {"pid", nullptr}}));
  }
  unrelated.kill();
  unrelated.wait();
}

TEST_F(ServiceTest, StatusFindsAMonitorStartedWithoutALockOnlyWhenSearchIsAllowed) {
  const Json cfg = config();
  testing::TempDir elsewhere;
  // Neither an api of this installation nor a monitor of another one is a monitor of ours.
  RoleStandIn api(kApiRole, root_.path());
  RoleStandIn foreign(kMonitorRole, elsewhere.path());
  EXPECT_TRUE(service_status(cfg)["process_pid"].is_null());

  RoleStandIn by_hand(kMonitorRole, root_.path());
  // Of the four combinations, a search finds the process in just one: outside desktop mode with
  // searching allowed. In desktop mode the search flag makes no difference.
  struct Case {
    bool desktop;
    bool search;
    bool found;
  } cases[] = {
      {true, true, false}, {true, false, false}, {false, true, true}, {false, false, false}};
  for (const auto& item : cases) {
    testing::ScopedEnv desktop(std::string(kDesktopEnv), item.desktop ? "1" : "0");
    const Json status = service_status(cfg, item.search);
    const Json expected = item.found ? Json(by_hand.pid()) : Json(nullptr);
    if (item.desktop) {
      // On the desktop only the rooms' state records name a monitor: one that has written none
      // watches no room yet.
      EXPECT_EQ(status["process_pid"], expected) << item.search;
      EXPECT_EQ(status["monitor_running"], false) << item.search;
      EXPECT_TRUE(status["pid"].is_null()) << item.search;
    } else {
      EXPECT_EQ(status["pid"], expected) << item.search;
      EXPECT_EQ(status["monitor_running"], item.found) << item.search;
    }
  }
}

// A page polls the status: the monitors that the locks and heartbeats name are proven at
// every poll, while the search of every process for one that nothing names runs once per
// reuse period; whenever that search is fresh the answer is the fresh status's.
TEST_F(ServiceTest, PolledStatusSearchesEveryProcessOncePerReuseAndProvesNamedMonitorsAlways) {
  testing::ScopedEnv developer(std::string(kDesktopEnv), "0");
  const Json cfg = config();
  // The clock stands still unless the test moves it, which decides exactly when a kept search
  // result becomes too old.
  testing::ScriptedTime time;
  const auto polled_pid = [&] { return polled_service_status(cfg, time)["pid"]; };
  // The first poll has nothing kept and searches. Its empty result is what the polls below reuse
  // until the period is over.
  EXPECT_EQ(polled_service_status(cfg, time), service_status(cfg));
  EXPECT_TRUE(polled_pid().is_null());

  // Started by hand, without a lock or a heartbeat: only a search finds it, and the kept one
  // is still recent.
  RoleStandIn by_hand(kMonitorRole, root_.path());
  // One second short of the period, the poll still returns the old empty result, while the direct
  // status finds the new process. The further second reaches the period exactly, and that is
  // already enough for a new search.
  time.sleep_for(kMonitorSearchReuse - 1s);
  EXPECT_TRUE(polled_pid().is_null());
  EXPECT_EQ(service_status(cfg)["pid"], by_hand.pid());
  time.sleep_for(1s);
  EXPECT_EQ(polled_service_status(cfg, time), service_status(cfg));
  EXPECT_EQ(polled_pid(), by_hand.pid());

  // A monitor a heartbeat names counts at once, and the first in pid order is the answer.
  RoleStandIn named(kMonitorRole, root_.path());
  // A heartbeat makes this monitor visible without moving the clock, so named processes are not
  // subject to the reuse period.
  write_heartbeat("monitor_health_22.json", named.pid(), "22");
  EXPECT_EQ(polled_service_status(cfg, time), service_status(cfg));
  // Which of the two pids is smaller depends on the system, so the expected value is computed
  // instead of assumed.
  EXPECT_EQ(polled_pid(), std::min(by_hand.pid(), named.pid()));

  // The kept finding ended: it is not reported, and the search runs again.
  by_hand.kill();
  // No time has passed since the last search. The kept process is checked again before it is
  // reported, fails that check, and the poll falls back to the remaining monitor.
  EXPECT_EQ(polled_pid(), named.pid());
  EXPECT_EQ(polled_service_status(cfg, time), service_status(cfg));
}

// An owner that has ended its recording drains the work it accepted under the processing lock
// alone: whether a page polls, a heartbeat names it or a search finds it, monitoring has stopped.
TEST_F(ServiceTest, AnOwnerThatOnlyDrainsIsNoRunningMonitor) {
  const Json cfg = config();
  testing::ScriptedTime time;
  // This is a proven monitor with a heartbeat, so role and record alone would make it look active.
  // What sets it apart is that it holds processing.lock and no monitor lock, and that its state is
  // "stopped".
  RoleStandIn draining(kMonitorRole, root_.path(), runtime("processing.lock"));
  write_heartbeat("monitor_health.json", draining.pid(), "9001", "stopped");
  for (const bool desktop : {true, false}) {
    testing::ScopedEnv mode(std::string(kDesktopEnv), desktop ? "1" : "0");
    for (const Json& status : {service_status(cfg), polled_service_status(cfg, time)}) {
      EXPECT_EQ(status["monitor_running"], false) << desktop << status.dump();
      EXPECT_TRUE(status["pid"].is_null()) << desktop << status.dump();
    }
  }
  // A monitor beside it without a lock is still found by the developer's status.
  testing::ScopedEnv developer(std::string(kDesktopEnv), "0");
  RoleStandIn by_hand(kMonitorRole, root_.path());
  // Moves a full reuse period ahead; otherwise the poll could answer from a search made before the
  // second monitor existed.
  time.sleep_for(kMonitorSearchReuse);
  EXPECT_EQ(polled_service_status(cfg, time)["pid"], by_hand.pid());
}

TEST_F(ServiceTest, StartAfterFirstLaunchWritesTheRequestThenDropsThePauseAndWaitsForTheEcho) {
  const Json cfg = config();
  // Sets up leftovers of an earlier handshake: a pause with its echo, an old start echo and
  // heartbeats of both rooms. Had the old heartbeats stayed, they could be mistaken for those of
  // the monitors about to start. pipeline_health.json belongs to another component and checks that
  // the clean-up stops there.
  testing::write_file(runtime("monitor.paused"), "first_launch");
  testing::write_file(runtime("monitor.paused.ack"), "first_launch");
  testing::write_file(runtime("monitor.start.ack"), "start:old\n");
  testing::write_file(account("monitor_health.json"), "{}");
  testing::write_file(account("monitor_health_22.json"), "{}");
  testing::write_file(account("pipeline_health.json"), "{}");

  ScriptedSupervisor supervisor;
  std::string request;
  bool pause_gone_at_first_poll = false;
  supervisor.on_sleep = [&](int sleeps) {
    // The first sleep is the earliest point at which a supervisor could react, so everything
    // checked here has to be done before the requester begins to wait. The echo is written last,
    // after the old one is known to be gone.
    if (sleeps == 1) {
      request = testing::read_file(runtime("monitor.start.request"));
      pause_gone_at_first_poll = !fs::exists(runtime("monitor.paused"));
      EXPECT_FALSE(fs::exists(runtime("monitor.start.ack")));
      EXPECT_FALSE(fs::exists(runtime("monitor.paused.ack")));
      EXPECT_FALSE(fs::exists(account("monitor_health.json")));
      EXPECT_FALSE(fs::exists(account("monitor_health_22.json")));
      testing::write_file(runtime("monitor.start.ack"), request);
    }
  };
  const Json status = start_monitor(cfg, supervisor.hooks());
  EXPECT_TRUE(is_start_request_text(request)) << request;
  EXPECT_TRUE(pause_gone_at_first_poll);
  EXPECT_TRUE(fs::exists(account("pipeline_health.json")));
  // The first look after the echo is not trusted alone: a second one must agree, which makes two
  // sleeps in total.
  EXPECT_EQ(supervisor.sleeps, 2);  // the echo is confirmed on a second look 0.25 s later
  EXPECT_EQ(status["mode"], "desktop");
  EXPECT_FALSE(status["paused"].get<bool>());

  // Every start carries a new token, so an older echo never satisfies it.
  ScriptedSupervisor next;
  next.on_sleep = [&](int) {
    testing::write_file(runtime("monitor.start.ack"),
                        testing::read_file(runtime("monitor.start.request")));
  };
  start_monitor(cfg, next.hooks());
  EXPECT_NE(testing::read_file(runtime("monitor.start.request")), request);
}

TEST_F(ServiceTest, StartIsRefusedWhileTheLastStopHasNotFinished) {
  const std::string pause = "user_pause:" + std::string(32, 'b') + "\n";
  // A user pause has to be acknowledged with exactly its own text; an echo of another pause does
  // not count. A held monitor lock refuses the start under any of these pauses, even an
  // acknowledged one, but does not matter when there is no pause. The first_launch and
  // start_failed texts need no acknowledgement.
  const struct {
    const char* name;
    std::optional<std::string> pause_text;
    std::optional<std::string> pause_ack;
    bool lock_held;
    bool refused;
  } cases[] = {
      {"user pause not acknowledged", pause, std::nullopt, false, true},
      {"user pause acknowledged for another request", pause, "user_pause:x\n", false, true},
      {"paused while a monitor still holds its lock", "first_launch", "first_launch", true, true},
      {"user pause acknowledged", pause, pause, false, false},
      {"failed start needs no acknowledgement", "start_failed\n", std::nullopt, false, false},
      {"first launch", "first_launch", std::nullopt, false, false},
      {"running monitors, no pause", std::nullopt, std::nullopt, true, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const Json cfg = config();
    // The rows share one runtime folder, so files left by the previous row are removed before this
    // row's are written.
    for (const auto name : {"monitor.paused", "monitor.paused.ack", "monitor.start.request"}) {
      fs::remove(runtime(name));
    }
    if (item.pause_text) {
      testing::write_file(runtime("monitor.paused"), *item.pause_text);
    }
    if (item.pause_ack) {
      testing::write_file(runtime("monitor.paused.ack"), *item.pause_ack);
    }
    std::unique_ptr<RoleStandIn> monitor;
    if (item.lock_held) {
      monitor = start_monitor_stand_in("11", true);
    }
    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int) {
      testing::write_file(runtime("monitor.start.ack"),
                          testing::read_file(runtime("monitor.start.request")));
    };
    const std::string message = message_of([&] { start_monitor(cfg, supervisor.hooks()); });
    EXPECT_EQ(message, item.refused ? kPreviousStopMessage : "");
    // A refusal must not disturb the stop that is still under way: no request appears and the
    // pause keeps its exact text.
    if (item.refused) {
      EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
      EXPECT_EQ(testing::read_file(runtime("monitor.paused")), *item.pause_text);
    }
  }
}

TEST_F(ServiceTest, MonitorsSlowToBeReadyAreNoFailureTheStartSaysTheyAreStarting) {
  const auto echo = [this](std::string_view text) {
    testing::write_file(runtime("monitor.start.ack"), text);
  };
  const auto request = [this] { return testing::read_file(runtime("monitor.start.request")); };
  // In each row the start runs out of time without an error. The failure report in the last row
  // carries a token of 32 "c" characters, which is not the current request's, so it must be
  // ignored as stale.
  const struct {
    const char* name;
    std::function<void(ScriptedSupervisor&)> script;
  } cases[] = {
      {"no echo yet", [](ScriptedSupervisor&) {}},
      {"echo but monitors not yet ready",
       [&](ScriptedSupervisor& s) {
         s.on_sleep = [&](int) { echo(request()); };
         s.ready = [] { return false; };
       }},
      {"ready on only one of two looks",
       [&](ScriptedSupervisor& s) {
         s.on_sleep = [&](int) { echo(request()); };
         // Ready on odd looks and not on even ones, so two consecutive looks never agree and the
         // start stays unconfirmed.
         s.ready = [&s] { return s.sleeps % 2 == 1; };
       }},
      {"a failure reported for an earlier request",
       [&](ScriptedSupervisor& s) {
         s.on_sleep = [&](int) {
           testing::write_file(
               runtime("monitor.start.failed"),
               start_failure_text("start:" + std::string(32, 'c') + "\n", {"11", "22"}));
         };
       }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const Json cfg = config();
    testing::write_file(runtime("monitor.paused"), "first_launch");
    ScriptedSupervisor supervisor;
    item.script(supervisor);
    Json status;
    EXPECT_EQ(message_of([&] { status = start_monitor(cfg, supervisor.hooks()); }), "");
    EXPECT_EQ(status["starting"], true);
    EXPECT_EQ(status["paused"], false);
    // The elapsed time is the scripted clock's. The upper bound allows two more polls after the 20
    // s limit, enough for the loop to notice the time and finish.
    EXPECT_GE(supervisor.elapsed, 20s);
    EXPECT_LE(supervisor.elapsed, 20s + 2 * kHandshakePoll);
    EXPECT_FALSE(fs::exists(runtime("monitor.paused"))) << "nothing is paused";
    EXPECT_TRUE(is_start_request_text(request())) << "the supervisor still answers it";
  }
}

// The record the supervisor writes for a room whose monitor it holds back after a failure.
void write_monitor_failing(const fs::path& runtime, const std::string& room, const char* reason,
                           long long supervisor_pid) {
  room_state::RoomState failing;
  failing.room_id = room;
  failing.state = room_state::State::monitor_failing;
  failing.writer = room_state::Writer::supervisor;
  failing.pid = supervisor_pid;
  failing.reason = reason;
  failing.failures = 1;
  room_state::write_room_state(runtime, failing);
}

// A monitor that ends costs its room alone: the start fails only on the supervisor's report that
// none of its rooms could be started, names them from the back-off, and pauses nothing.
TEST_F(ServiceTest, AStartWithNoRoomStartedFailsAtOnceNamingTheRoomsAndPausesNothing) {
  const Json cfg = config();
  // Holds the supervisor lock for the whole test, so the back-off records below name a supervisor
  // that is really running.
  RoleStandIn supervising("supervise", root_.path(), supervisor_lock_path(cfg));
  // With back-off records the message can name the rooms and their reason; without them it falls
  // back to the general start failure. The middle row adds an owner still draining its processing,
  // which must not change the answer.
  const struct {
    const char* name;
    bool backoff_recorded;
    bool owner_draining;
    std::string message_start;
  } cases[] = {
      {"rooms named from the back-off", true, false,
       "没有可以监控的直播间：甲（11）：未找到FFmpeg"},
      {"while an earlier owner drains its processing", true, true,
       "没有可以监控的直播间：甲（11）：未找到FFmpeg"},
      {"no record to name them from", false, false, std::string(kStartFailedMessage)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    testing::write_file(runtime("monitor.paused"), "first_launch");
    for (const std::string room : {"11", "22"}) {
      // Removed for every row, so the one without records does not inherit those of the rows
      // before it.
      room_state::remove_room_state(root_ / "runtime", room);
      if (item.backoff_recorded) {
        write_monitor_failing(root_ / "runtime", room, "未找到FFmpeg", supervising.pid());
      }
    }
    std::unique_ptr<RoleStandIn> draining;
    if (item.owner_draining) {
      draining =
          std::make_unique<RoleStandIn>(kMonitorRole, root_.path(), processing_lock_path(cfg));
    }
    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int sleeps) {
      // The report carries the token of the request now on disk, which makes it count. It arrives
      // at the third sleep, and the count of 3 below shows that the start ended there and did not
      // use up its time.
      if (sleeps == 3) {
        testing::write_file(
            runtime("monitor.start.failed"),
            start_failure_text(testing::read_file(runtime("monitor.start.request")), {"11", "22"}));
      }
    };
    const std::string message = message_of([&] { start_monitor(cfg, supervisor.hooks()); });
    EXPECT_TRUE(message.starts_with(item.message_start)) << message;
    if (item.backoff_recorded) {
      EXPECT_NE(message.find("乙（22）：未找到FFmpeg"), std::string::npos) << message;
    }
    EXPECT_EQ(supervisor.sleeps, 3) << "answered at the report, not after 20 s";
    // The request and the report are both cleared, so neither can be taken for part of the next
    // start.
    EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
    EXPECT_FALSE(fs::exists(runtime("monitor.start.failed")));
    EXPECT_FALSE(fs::exists(runtime("monitor.paused"))) << "the supervisor keeps trying the rooms";
  }
}

// A room waiting out its monitor's back-off is named, not waited for: the start is confirmed
// once the other room's monitor is up.
TEST_F(ServiceTest, ARoomInBackOffIsNotWaitedForByTheStartsReadiness) {
  const Json cfg = config();
  RoleStandIn supervising("supervise", root_.path(), supervisor_lock_path(cfg));
  RoleStandIn owner(kMonitorRole, root_.path(), monitor_lock_path(cfg));
  write_heartbeat("monitor_health.json", owner.pid(), "11");
  // Room 11 is up and room 22 has nothing, so the answer is false. The back-off record is the
  // single change before the next check, which therefore shows that this record alone releases the
  // start from waiting for room 22.
  EXPECT_FALSE(desktop_monitors_are_ready(cfg)) << "room 22 is neither up nor named";
  write_monitor_failing(root_ / "runtime", "22", "监控进程被强制结束", supervising.pid());
  EXPECT_TRUE(desktop_monitors_are_ready(cfg));
  room_state::remove_room_state(root_ / "runtime", "22");
}

TEST_F(ServiceTest, OneRoomWithAnUnusableLockIsNamedAndTheOthersStartWithoutIt) {
  const Json cfg = config();
  testing::TempDir elsewhere;
  // Lies outside the runtime folder and stands for a file of the user that a link leads to.
  // Opening the lock path carelessly would write a pid over its content.
  const fs::path target = elsewhere / "precious.txt";
  // Damages room 22's lock in four ways: a folder, a link to an existing file, a link to nothing,
  // and a link in place of the owner side file. The last column is a word the reason must contain,
  // "folder" or "link" in the program's language.
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string reason_part;
  } cases[] = {
      {"room lock made a folder", [&] { fs::create_directories(runtime("monitor_22.lock")); },
       "文件夹"},
      {"room lock made a link to a file",
       [&] { fs::create_symlink(target, runtime("monitor_22.lock")); }, "链接"},
      {"room lock made a dangling link",
       [&] { fs::create_symlink(elsewhere / "missing", runtime("monitor_22.lock")); }, "链接"},
      {"its owner side file made a link",
       [&] { fs::create_symlink(target, runtime("monitor_22.lock.owner")); }, "链接"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // remove_all is needed because the first row leaves a folder. It removes a link itself and not
    // what the link points to, so the target survives between rows.
    for (const auto name : {"monitor_22.lock", "monitor_22.lock.owner"}) {
      fs::remove_all(runtime(name));
    }
    testing::write_file(target, "keep");
    item.spoil();
    RoleStandIn owner(kMonitorRole, root_.path(), monitor_lock_path(cfg));
    write_heartbeat("monitor_health.json", owner.pid(), "11");
    // Room 22 has no monitor here, yet readiness is true: a room that cannot be monitored is taken
    // out of the expected set instead of blocking the others.
    EXPECT_TRUE(desktop_monitors_are_ready(cfg)) << "the other room is all there is to wait for";

    const Json status = service_status(cfg, false);
    ASSERT_EQ(unavailable_rooms_json(rooms_not_monitored(cfg)).size(), 1u);
    EXPECT_EQ(unavailable_rooms_json(rooms_not_monitored(cfg))[0]["room_id"], "22");
    EXPECT_EQ(unavailable_rooms_json(rooms_not_monitored(cfg))[0]["anchor_name"], "乙");
    EXPECT_NE(unavailable_rooms_json(rooms_not_monitored(cfg))[0]["reason"].get<std::string>().find(
                  item.reason_part),
              std::string::npos);

    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int) {
      testing::write_file(runtime("monitor.start.ack"),
                          testing::read_file(runtime("monitor.start.request")));
    };
    const Json started = start_monitor(cfg, supervisor.hooks());
    // A start that ran out of time carries a "starting" key, so its absence means the start was
    // fully confirmed.
    EXPECT_FALSE(started.contains("starting"));
    EXPECT_EQ(testing::read_file(target), "keep") << "the link is never followed";
    // The damaged entry is still what the row made it. The start works around it and neither
    // deletes nor replaces something it did not create.
    EXPECT_TRUE(fs::is_symlink(runtime("monitor_22.lock")) ||
                fs::is_directory(runtime("monitor_22.lock")) ||
                fs::is_symlink(runtime("monitor_22.lock.owner")));
  }
  fs::remove_all(runtime("monitor_22.lock"));
  fs::remove_all(runtime("monitor_22.lock.owner"));
  // The list depends on the state of the lock files and not on whether a monitor runs: once the
  // obstacles are gone it is empty, although room 22 still has no monitor.
  EXPECT_EQ(unavailable_rooms_json(rooms_not_monitored(cfg)), Json::array());
}

// The owner's lock being unusable costs its room, not the status of the room that records: the
// answers of a start and of a status query say that monitoring runs, and name the owner's room.
TEST_F(ServiceTest, TheOwnersUnusableLockLeavesTheRecordingRoomReportedAsMonitored) {
  const Json cfg = config();
  testing::TempDir elsewhere;
  testing::write_file(elsewhere / "precious.txt", "keep");
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"owner lock made a link",
       [&] { fs::create_symlink(elsewhere / "precious.txt", runtime("monitor.lock")); }},
      {"owner lock made a folder", [&] { fs::create_directories(runtime("monitor.lock")); }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    fs::remove_all(runtime("monitor.lock"));
    item.spoil();
    // Only room 22 has a monitor. The owner's place stays empty because monitor.lock cannot be
    // used, so nothing here may depend on an owner being present.
    RoleStandIn room(kMonitorRole, root_.path(), monitor_room_lock_path(cfg, "22"));
    write_heartbeat("monitor_health_22.json", room.pid(), "22");
    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int) {
      testing::write_file(runtime("monitor.start.ack"),
                          testing::read_file(runtime("monitor.start.request")));
    };
    testing::ScriptedTime time;
    // The elements of a braced list are evaluated in order, so the start is complete before the
    // three status queries run.
    for (const Json& status : {start_monitor(cfg, supervisor.hooks()), service_status(cfg, false),
                               service_status(cfg), polled_service_status(cfg, time)}) {
      ASSERT_EQ(unavailable_rooms_json(rooms_not_monitored(cfg)).size(), 1u) << status.dump();
      EXPECT_EQ(unavailable_rooms_json(rooms_not_monitored(cfg))[0]["room_id"], "11");
    }
  }
  fs::remove_all(runtime("monitor.lock"));
  EXPECT_EQ(testing::read_file(elsewhere / "precious.txt"), "keep");
}

TEST_F(ServiceTest, AStartWithNoRoomThatCanBeMonitoredIsRefusedAndWritesNothing) {
  const Json cfg = config();
  // Both rooms are blocked, one by a dangling link and one by a folder. With nothing left to
  // start, the refusal must come before the request is written and before the first sleep.
  fs::create_symlink(root_ / "nowhere", runtime("monitor.lock"));
  fs::create_directories(runtime("monitor_22.lock"));
  testing::write_file(runtime("monitor.paused"), "first_launch");
  ScriptedSupervisor supervisor;
  const std::string message = message_of([&] { start_monitor(cfg, supervisor.hooks()); });
  EXPECT_TRUE(message.starts_with("没有可以监控的直播间：甲（11）：")) << message;
  EXPECT_NE(message.find("乙（22）："), std::string::npos) << message;
  EXPECT_EQ(supervisor.sleeps, 0);
  EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
  EXPECT_EQ(testing::read_file(runtime("monitor.paused")), "first_launch");
  // Opening a dangling link with permission to create would make its target, so the missing file
  // shows that the link was not followed.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(ServiceTest, ASecondStartOrStopWhileOneRunsIsRefusedAndWritesNothing) {
  const Json cfg = config();
  ScriptedSupervisor supervisor;
  std::string stop_message;
  std::string start_message;
  supervisor.on_sleep = [&](int sleeps) {
    // The second attempt is made from inside the first start's own wait, which guarantees that the
    // two overlap. Joining the thread before going on lets the test read both messages without a
    // lock.
    if (sleeps == 1) {
      // Another request thread of the same process.
      std::thread other([&] {
        ScriptedSupervisor unused;
        stop_message = message_of([&] { stop_service(cfg, unused.hooks()); });
        start_message = message_of([&] { start_monitor(cfg, unused.hooks()); });
      });
      other.join();
      // Checked while the first start still runs: the refused stop must not have written a pause,
      // which the supervisor would obey. The echo that lets the outer start finish follows after
      // that.
      EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
      testing::write_file(runtime("monitor.start.ack"),
                          testing::read_file(runtime("monitor.start.request")));
    }
  };
  start_monitor(cfg, supervisor.hooks());
  EXPECT_EQ(stop_message, "另一项监控启动或停止操作仍在进行，请稍候重试");
  EXPECT_EQ(start_message, stop_message);
}

TEST_F(ServiceTest, StopReturnsOnceEveryMonitorLeftAndThePauseIsEchoed) {
  const Json cfg = config();
  auto monitor = start_monitor_stand_in("11", true);
  // Old start files and an old pause echo are in place before the stop. The start files must be
  // gone at the first sleep, so the supervisor does not find a start and a pause side by side, and
  // the old echo must not satisfy the new pause.
  testing::write_file(runtime("monitor.start.request"), "start:1\n");
  testing::write_file(runtime("monitor.start.ack"), "start:1\n");
  testing::write_file(runtime("monitor.paused.ack"), "user_pause:old\n");

  ScriptedSupervisor supervisor;
  std::string pause;
  supervisor.on_sleep = [&](int sleeps) {
    if (sleeps == 1) {  // echoed at once, but the monitor still finishes its recording
      pause = testing::read_file(runtime("monitor.paused"));
      EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
      EXPECT_FALSE(fs::exists(runtime("monitor.start.ack")));
      testing::write_file(runtime("monitor.paused.ack"), pause);
    }
    // The echo has been there since the first sleep, so the two further polls are spent on the
    // lock alone. A result of 3 sleeps shows that both conditions are needed.
    if (sleeps == 3) {
      monitor->kill();
    }
  };
  const Json status = stop_service(cfg, supervisor.hooks());
  EXPECT_TRUE(is_pause_text(pause)) << pause;
  EXPECT_EQ(supervisor.sleeps, 3);
  EXPECT_TRUE(status["paused"].get<bool>());
  EXPECT_FALSE(status["monitor_process_running"].get<bool>());
  // The pause stays on disk after a successful stop with its text unchanged; it is the lasting
  // sign that monitoring is off.
  EXPECT_EQ(testing::read_file(runtime("monitor.paused")), pause);
}

TEST_F(ServiceTest, StopThatTimesOutKeepsThePauseAndEndsNothing) {
  const Json cfg = config();
  auto monitor = start_monitor_stand_in("11", true);
  ScriptedSupervisor supervisor;
  // The pause is acknowledged at every poll, so the monitor that keeps its lock is the one thing
  // that makes this stop run out of time.
  supervisor.on_sleep = [&](int) {
    testing::write_file(runtime("monitor.paused.ack"),
                        testing::read_file(runtime("monitor.paused")));
  };
  EXPECT_EQ(message_of([&] { stop_service(cfg, supervisor.hooks()); }), kStopTimeoutMessage);
  EXPECT_GE(supervisor.elapsed, 20s);
  EXPECT_TRUE(is_pause_text(testing::read_file(runtime("monitor.paused"))));
  // An empty poll result means the process is still running: a timeout must not turn into a forced
  // end.
  EXPECT_FALSE(monitor->process().poll().has_value());

  // Without any monitor the stop ends as soon as the supervisor echoes the pause.
  monitor->kill();
  ScriptedSupervisor quick;
  // Copying the function is fine after the first supervisor is done with it, as it refers to the
  // test's folders and not to that supervisor.
  quick.on_sleep = supervisor.on_sleep;
  stop_service(cfg, quick.hooks());
  EXPECT_EQ(quick.sleeps, 1);
}

// The seller's pause shows as soon as the recordings have ended, while an owner goes on with
// the processing it accepted: the processing lock, held through a render, is never waited for.
TEST_F(ServiceTest, StopAnswersOnceTheRecordingsEndedWhileTheOwnerStillDrains) {
  const Json cfg = config();
  RoleStandIn owner(kMonitorRole, root_.path(), monitor_lock_path(cfg),
                    RoleStandIn::OnTerminate::release_lock);
  // The processing of the same owner, which a termination request does not end.
  RoleStandIn rendering(kMonitorRole, root_.path(), processing_lock_path(cfg),
                        RoleStandIn::OnTerminate::ignore);
  ScriptedSupervisor supervisor;
  supervisor.on_sleep = [&](int sleeps) {
    if (sleeps == 1) {
      // The owner sees the pause, ends its recording and lets its room go; the supervisor,
      // which no longer counts it, acknowledges.
      ::kill(owner.pid(), SIGTERM);
      // The lock must be free before the echo is written. Otherwise the next look could find the
      // pause acknowledged and the lock still held, and the count of one sleep below would depend
      // on timing.
      testing::eventually([&] { return !instance_lock::lock_is_held(monitor_lock_path(cfg)); },
                          10s);
      testing::write_file(runtime("monitor.paused.ack"),
                          testing::read_file(runtime("monitor.paused")));
    }
  };
  const Json status = stop_service(cfg, supervisor.hooks());
  EXPECT_EQ(supervisor.sleeps, 1);
  // Both the owner and the processing lock are still there after the stop has answered, so neither
  // was waited for.
  EXPECT_FALSE(owner.process().poll().has_value());
  EXPECT_TRUE(instance_lock::lock_is_held(processing_lock_path(cfg)));
  EXPECT_TRUE(status["paused"].get<bool>());
  EXPECT_FALSE(status["monitor_running"].get<bool>());
}

// A process that holds a monitor lock without being a monitor of this installation is never
// signalled, whether the stop pauses a supervisor or asks the monitors itself. Holding a room's
// lock or processing.lock it records nothing of ours: the stop succeeds once our recordings have
// ended, and its answer names the holder, which still keeps its room from being recorded or every
// clip from being made.
TEST_F(ServiceTest, AHolderThatIsNoMonitorIsReportedAndNeverSignalled) {
  testing::TempDir elsewhere;
  // In desktop mode one sleep is expected, for the supervisor's echo of the pause. In developer
  // mode there is no echo to wait for and no monitor of ours to end, so the default of 0 applies.
  const struct {
    const char* name;
    bool desktop;
    std::string role;
    bool elsewhere;
    std::string lock = "monitor_1.lock";
    bool stops = false;
    int sleeps = 0;
  } rows[] = {
      {"an api, desktop", true, "api", false, "monitor_1.lock", true, 1},
      {"an api, developer mode", false, "api", false, "monitor_1.lock", true},
      {"a monitor of another installation, desktop", true, "monitor", true, "monitor_1.lock", true,
       1},
      {"an api holding processing.lock, desktop", true, "api", false, "processing.lock", true, 1},
      {"processing.lock, developer mode", false, "monitor", true, "processing.lock", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv desktop(std::string(kDesktopEnv), row.desktop ? "1" : "0");
    const Json cfg = config();
    RoleStandIn holder(row.role, row.elsewhere ? elsewhere.path() : root_.path(),
                       runtime(row.lock));
    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int) {
      testing::write_file(runtime("monitor.paused.ack"),
                          testing::read_file(runtime("monitor.paused")));
    };
    const std::string pid = std::to_string(holder.pid());
    // The notice has two wordings, one for processing.lock and one for monitor locks. Both give
    // the file name and the holder's pid, so a person can find the process and decide what to do
    // about it.
    const std::string named =
        row.lock == "processing.lock"
            ? "处理锁文件 processing.lock 被不属于本程序监控的进程占用（pid=" + pid +
                  "），系统没有结束该进程，请确认后手动处理"
            : "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：" +
                  row.lock + "（pid=" + pid + "）";
    Json status;
    EXPECT_EQ(message_of([&] { status = stop_service(cfg, supervisor.hooks()); }),
              row.stops ? "" : named);
    if (row.stops) {
      // The stop counts as a success, so the holder is reported in the answer's notice field and
      // not as an error.
      EXPECT_EQ(status["notice"], named) << status.dump();
      EXPECT_EQ(status["monitor_running"], false) << status.dump();
    }
    EXPECT_EQ(supervisor.sleeps, row.sleeps);
    EXPECT_FALSE(holder.process().poll().has_value());
    // The next row must wait for an echo of its own pause and not meet one left over from this
    // row.
    fs::remove(runtime("monitor.paused.ack"));
  }
}

// On the desktop a program that is no monitor of ours holding one room's lock, or only its side
// file, costs only that room: the start goes on for the others, its answer names the room and
// the holder, and the holder is never signalled.
TEST_F(ServiceTest, OnTheDesktopALockHeldByNoMonitorCostsOnlyThatRoom) {
  const struct {
    const char* name;
    std::string_view held_file;
    bool flock_program;  // else an api of this installation
    std::string room;    // the room named; the other one records
  } rows[] = {
      {"a room's lock held by an api", "monitor_22.lock", false, "22"},
      {"a room's lock held by flock", "monitor_22.lock", true, "22"},
      {"a room's side file held by flock", "monitor_22.lock.owner", true, "22"},
      {"the owner's lock held by flock", "monitor.lock", true, "11"},
      {"the owner's side file held by flock", "monitor.lock.owner", true, "11"},
  };
  const Json cfg = config();
  // The test process itself holds the supervisor lock. Monitors it starts are then children of the
  // current supervisor and are not taken for survivors of an earlier one.
  instance_lock::InstanceLock supervising_here(supervisor_lock_path(cfg));
  supervising_here.acquire();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto name :
         {"monitor.paused", "monitor.start.request", "monitor.start.ack", "monitor.lock",
          "monitor_22.lock", "monitor.lock.owner", "monitor_22.lock.owner"}) {
      fs::remove(runtime(name));
    }
    // Exactly one of the two is filled in per row. As optionals inside the loop they end with the
    // row, which frees the file for the next.
    std::optional<RoleStandIn> api;
    std::optional<testing::ForeignLockHolder> flock;
    if (row.flock_program) {
      flock.emplace(runtime(row.held_file));
    } else {
      api.emplace(kApiRole, root_.path(), runtime(row.held_file));
    }
    const long long holder = flock ? flock->pid() : api->pid();
    // The blocked room decides the rest of the row: if it is the owner's room 11, the recording
    // monitor takes room 22, and the other way round. Lock and heartbeat names follow from that.
    const bool owner_held = row.room == "11";
    // The other room's monitor, a child of this process as of the supervisor it stands for.
    auto recording = start_monitor_stand_in(owner_held ? "22" : "11", !owner_held);
    write_heartbeat(owner_held ? "monitor_health_22.json" : "monitor_health.json", recording->pid(),
                    owner_held ? "22" : "11");
    EXPECT_TRUE(desktop_monitors_are_ready(cfg)) << "the other room is all there is to wait for";

    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int) {
      testing::write_file(runtime("monitor.start.ack"),
                          testing::read_file(runtime("monitor.start.request")));
    };
    Json status;
    EXPECT_EQ(message_of([&] { status = start_monitor(cfg, supervisor.hooks()); }), "");
    EXPECT_FALSE(status.contains("starting")) << status.dump();
    EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
    const Json& rooms = unavailable_rooms_json(rooms_not_monitored(cfg));
    ASSERT_EQ(rooms.size(), 1u) << status.dump();
    // The whole list is this one room, so a side file held by another program is charged to the
    // room it belongs to, just like the lock itself.
    EXPECT_EQ(rooms[0]["room_id"], row.room);
    EXPECT_EQ(rooms[0]["kind"], "lock_held");
    const std::string reason = rooms[0]["reason"];
    EXPECT_NE(reason.find(std::string(row.held_file) +
                          "被不属于本程序监控的进程占用（pid=" + std::to_string(holder) +
                          "），系统没有结束该进程；它释放锁文件后会自动开始录制"),
              std::string::npos)
        << reason;
    // The extra sentence says that this room handles the shared processing. It must appear for the
    // owner's room and be missing for the other, hence the comparison of two booleans.
    EXPECT_EQ(reason.find("该直播间负责统一处理") != std::string::npos, owner_held) << reason;
    EXPECT_EQ(reason.find(root_.path().string()), std::string::npos) << "no folder of the machine";
    if (flock) {
      EXPECT_TRUE(flock->running());
      flock->end();
    } else {
      EXPECT_FALSE(api->process().poll().has_value());
      api->kill();
    }
    // Once the holder is gone the room is no longer listed, with no restart or clean-up in
    // between.
    EXPECT_EQ(unavailable_rooms_json(rooms_not_monitored(cfg)), Json::array());
  }
}

// Every room that is not broken waits for a program holding its lock: the start is done, as the
// supervisor starts the rooms by itself once the locks are let go.
TEST_F(ServiceTest, WithEveryRoomWaitingForAnotherProgramTheMonitorsAreReady) {
  const Json cfg = config();
  // Both rooms wait for another program and no monitor runs. Readiness is true because no room is
  // left that could be expected to come up.
  testing::ForeignLockHolder owner_room(runtime("monitor.lock"));
  testing::ForeignLockHolder other_room(runtime("monitor_22.lock"));
  EXPECT_TRUE(desktop_monitors_are_ready(cfg));
  other_room.end();
  EXPECT_FALSE(desktop_monitors_are_ready(cfg)) << "room 22 is free and has no monitor yet";
  // Replaces the free lock file with a folder, which moves room 22 from "free but not monitored"
  // to "cannot be monitored". The owner's room still waits, so readiness returns.
  fs::remove(runtime("monitor_22.lock"));
  fs::create_directories(runtime("monitor_22.lock"));
  EXPECT_TRUE(desktop_monitors_are_ready(cfg)) << "room 22 cannot be monitored at all";
  // Room 11's lock is now free and has no monitor, so that room is expected again and readiness
  // fails, whatever the state of room 22.
  owner_room.end();
  EXPECT_FALSE(desktop_monitors_are_ready(cfg));
}

// Outside the desktop a lock held by a program that is no monitor of ours does not end by
// waiting: a start says which program holds which lock, at once and writing nothing, and no
// status counts that program as a running monitor.
TEST_F(ServiceTest, AStartBesideALockHeldByNoMonitorNamesTheHolderAndWritesNothing) {
  const struct {
    const char* name;
    bool desktop;
    std::string_view lock;
    bool flock_program;  // else an api of this installation
  } rows[] = {
      {"developer mode, the owner's lock held by an api", false, "monitor.lock", false},
      {"developer mode, the owner's lock held by flock", false, "monitor.lock", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv desktop(std::string(kDesktopEnv), row.desktop ? "1" : "0");
    const Json cfg = config();
    // The lock files are removed as well, so the new holder creates its own and no text of the
    // previous holder is left to be read.
    for (const auto name : {"monitor.paused", "monitor.start.request", "monitor.restart",
                            "monitor.lock", "monitor_22.lock"}) {
      fs::remove(runtime(name));
    }
    std::optional<instance_lock::InstanceLock> supervising_here;
    if (row.desktop) {
      supervising_here.emplace(supervisor_lock_path(cfg));
      supervising_here->acquire();
    }
    std::optional<RoleStandIn> api;
    std::optional<testing::ForeignLockHolder> flock;
    if (row.flock_program) {
      flock.emplace(runtime(row.lock));
    } else {
      api.emplace(kApiRole, root_.path(), runtime(row.lock));
    }
    const long long holder = flock ? flock->pid() : api->pid();
    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int) {
      testing::write_file(runtime("monitor.start.ack"),
                          testing::read_file(runtime("monitor.start.request")));
    };
    EXPECT_EQ(message_of([&] { start_monitor(cfg, supervisor.hooks()); }),
              "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：" +
                  std::string(row.lock) + "（pid=" + std::to_string(holder) + "）");
    // No sleep at all: waiting could not help while the other program keeps the lock, so the
    // refusal has to come before the handshake begins.
    EXPECT_EQ(supervisor.sleeps, 0);
    EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
    EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
    const Json status = service_status(cfg, false);
    // The room goes unrecorded while the holder runs: the status says which room and why.
    const Json& rooms = unavailable_rooms_json(rooms_not_monitored(cfg));
    // The foreign holder costs one room and no more; room 22 has no monitor either, but its lock
    // is free, so it is not listed.
    ASSERT_EQ(rooms.size(), 1u) << status.dump();
    EXPECT_EQ(rooms[0]["room_id"], row.lock == "monitor.lock" ? "11" : "22");
    EXPECT_NE(rooms[0]["reason"].get<std::string>().find(
                  std::string(row.lock) +
                  "被不属于本程序监控的进程占用（pid=" + std::to_string(holder) + "）"),
              std::string::npos)
        << status.dump();
    if (flock) {
      EXPECT_TRUE(flock->running());
      flock->end();
    } else {
      EXPECT_FALSE(api->process().poll().has_value());
    }
  }
}

// While monitors of an earlier generation end, a start is refused at once and writes nothing;
// the supervisor starts the monitors itself once they have ended.
TEST_F(ServiceTest, StartIsRefusedAtOnceWhileAnEarlierGenerationEnds) {
  enum class Supervisor { none, this_program, another_process };
  // The last two rows use the same monitor in the same state and differ only in who holds the
  // supervisor lock, which is enough to turn a refusal into an accepted start.
  const struct {
    const char* name;
    bool recovery_marker;
    std::string monitor_state;  // "" for no monitor
    Supervisor supervisor;
    bool refused;
  } rows[] = {
      {"recovery marker", true, "", Supervisor::none, true},
      {"a stopping monitor", false, "stopping", Supervisor::none, true},
      {"a monitor of an earlier supervisor", false, "monitoring", Supervisor::another_process,
       true},
      {"a monitor of the running supervisor", false, "monitoring", Supervisor::this_program, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json cfg = config();
    for (const auto name : {"monitor.restart", "monitor.start.request", "monitor.start.ack"}) {
      fs::remove(runtime(name));
    }
    if (row.recovery_marker) {
      testing::write_file(runtime("monitor.restart"), std::string(kRecoveryRestartText));
    }
    std::optional<instance_lock::InstanceLock> supervising_here;
    std::optional<RoleStandIn> other_supervisor;
    if (row.supervisor == Supervisor::this_program) {
      supervising_here.emplace(supervisor_lock_path(cfg));
      supervising_here->acquire();
    } else if (row.supervisor == Supervisor::another_process) {
      other_supervisor.emplace("supervise", root_.path(), supervisor_lock_path(cfg));
    }
    std::unique_ptr<RoleStandIn> monitor;
    if (!row.monitor_state.empty()) {
      monitor = start_monitor_stand_in("22", false);
      write_heartbeat("monitor_health_22.json", monitor->pid(), "22", row.monitor_state);
    }
    ScriptedSupervisor supervisor;
    supervisor.on_sleep = [&](int) {
      testing::write_file(runtime("monitor.start.ack"),
                          testing::read_file(runtime("monitor.start.request")));
    };
    const std::string message = message_of([&] { start_monitor(cfg, supervisor.hooks()); });
    EXPECT_EQ(message, row.refused ? kPreviousStopMessage : "");
    if (row.refused) {
      // The refusal comes before the first sleep and leaves neither a request nor a pause, so the
      // caller can simply try again later.
      EXPECT_EQ(supervisor.sleeps, 0);
      EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
      EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
    }
  }
}

// A start that ran out of time is refused only when a restart or an ending monitor still holds
// the rooms up at that moment; one that came and went, or an earlier owner finishing its
// processing beside the new monitors, leaves a start the supervisor carries out. Neither pauses.
TEST_F(ServiceTest, AStartThatRanOutOfTimeIsRefusedOnlyWhileAnEarlierGenerationStillEnds) {
  enum class Came { configuration_restart, monitor_stopping, owner_draining };
  // The first two rows keep the obstacle until the time is up and are refused. The next two remove
  // it halfway. The last one keeps it, but a draining owner is no obstacle to a start.
  const struct {
    const char* name;
    Came came;
    bool gone_before_the_end;
    bool refused;
  } rows[] = {
      {"a configuration restart stands", Came::configuration_restart, false, true},
      {"the running monitor is stopping", Came::monitor_stopping, false, true},
      {"a configuration restart came and went", Came::configuration_restart, true, false},
      {"a monitor stopped and its room is up again", Came::monitor_stopping, true, false},
      {"an earlier owner still drains its processing", Came::owner_draining, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json cfg = config();
    for (const auto name : {"monitor.restart", "monitor.paused", "monitor.start.request"}) {
      fs::remove(runtime(name));
    }
    instance_lock::InstanceLock supervising_here(supervisor_lock_path(cfg));
    supervising_here.acquire();
    auto monitor = start_monitor_stand_in("22", false);
    write_heartbeat("monitor_health_22.json", monitor->pid(), "22", "monitoring");
    std::unique_ptr<RoleStandIn> draining;
    ScriptedSupervisor supervisor;
    // No echo is ever written, so every row runs out of time. The obstacle appears at the first
    // sleep, after the start has passed its opening checks, which is what separates this test from
    // the one before.
    supervisor.on_sleep = [&](int sleeps) {
      if (sleeps == 1) {
        switch (row.came) {
          case Came::configuration_restart:
            testing::write_file(runtime("monitor.restart"), "");
            break;
          case Came::monitor_stopping:
            write_heartbeat("monitor_health_22.json", monitor->pid(), "22", "stopping");
            break;
          case Came::owner_draining:
            draining = std::make_unique<RoleStandIn>(kMonitorRole, root_.path(),
                                                     processing_lock_path(cfg));
            break;
        }
      } else if (sleeps == 40 && row.gone_before_the_end) {
        // Both obstacles are undone without asking which one the row made: removing a missing file
        // does nothing, and the heartbeat is simply written again as monitoring. At 0.25 s a poll,
        // sleep 40 is 10 s into the 20 s wait.
        fs::remove(runtime("monitor.restart"));
        write_heartbeat("monitor_health_22.json", monitor->pid(), "22", "monitoring");
      }
    };
    Json status;
    const std::string message =
        message_of([&] { status = start_monitor(cfg, supervisor.hooks()); });
    EXPECT_EQ(message, row.refused ? kPreviousStopMessage : "");
    EXPECT_GE(supervisor.elapsed, 20s);
    EXPECT_FALSE(fs::exists(runtime("monitor.paused")));
    // A refused start withdraws its request, so the supervisor does not carry out later what the
    // user was told had failed. An accepted one leaves it for the supervisor to answer.
    EXPECT_EQ(fs::exists(runtime("monitor.start.request")), !row.refused);
    if (!row.refused) {
      EXPECT_EQ(status["starting"], true);
    }
  }
}

}  // namespace
}  // namespace vosketra::service

namespace vosketra::service {
namespace {

// Runs the base fixture outside desktop mode. The members are set after the base has switched the
// mode on and restored before it, so the overrides nest. Pointing XDG_CONFIG_HOME into the
// temporary root keeps autostart entries out of the real user's settings.
class DeveloperStopTest : public ServiceTest {
 protected:
  testing::ScopedEnv developer_env_{std::string(kDesktopEnv), std::nullopt};
  testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
};

TEST_F(DeveloperStopTest, StopEndsTheMonitorOfEveryAnchorBeforeItAnswers) {
  const Json cfg = config();
  auto owner = start_monitor_stand_in("11", true);
  auto other = start_monitor_stand_in("22", false);
  ScriptedSupervisor time;
  // Between two looks the monitors asked to end do so, as fast as the machine lets them.
  time.on_sleep = [&](int) {
    // The clock of the stop is scripted but the processes are real. Waiting here until both have
    // ended keeps the fake time from running out before the signals have taken effect.
    testing::eventually([&] { return owner->process().poll() && other->process().poll(); });
  };
  const Json status = stop_service(cfg, time.hooks());
  EXPECT_EQ(status["monitor_running"], false);
  // A negative result is the number of the signal that ended the process, so this proves a
  // termination request and rules out both a normal exit and a kill.
  EXPECT_EQ(owner->process().wait_for(30s), -SIGTERM);
  EXPECT_EQ(other->process().wait_for(30s), -SIGTERM);
}

// A lock file's text names whoever took the lock last, and for a moment after an acquire still
// the previous holder, whose pid another process may have by then: the stop signals only the
// holder the system names, and only when that is a monitor of this installation.
TEST_F(DeveloperStopTest, NeverSignalsAProcessALockFileNamesOnlyAProvenMonitorHolder) {
  enum class Holder { monitor, this_program };
  enum class Named { unrelated_program, monitor_without_lock };
  // Each row has two parties: the one that holds the lock and the one the file's text names. The
  // text is wrong in every row. monitor_555.lock belongs to no configured room, so locks outside
  // the configuration are examined too.
  const struct {
    const char* name;
    std::string lock_name;
    Holder holder;
    Named named;
  } rows[] = {
      {"monitor.lock held by a monitor, naming an unrelated program", "monitor.lock",
       Holder::monitor, Named::unrelated_program},
      {"monitor.lock held by a monitor, naming another monitor", "monitor.lock", Holder::monitor,
       Named::monitor_without_lock},
      {"monitor_555.lock held by this program, naming an unrelated program", "monitor_555.lock",
       Holder::this_program, Named::unrelated_program},
      {"monitor_555.lock held by this program, naming a monitor", "monitor_555.lock",
       Holder::this_program, Named::monitor_without_lock},
  };
  testing::TempDir elsewhere;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json cfg = config();
    const fs::path lock = runtime(row.lock_name);
    std::unique_ptr<RoleStandIn> holder;
    std::optional<platform::FileLock> held_here;
    if (row.holder == Holder::monitor) {
      holder = std::make_unique<RoleStandIn>(kMonitorRole, root_.path(), lock);
    } else {
      // The test process takes the lock itself. Being no monitor, it must be reported in the
      // notice and not signalled; a signal sent here would end the test program.
      held_here.emplace(lock);
      ASSERT_TRUE(held_here->try_lock());
    }
    // It keeps any termination request pending, so one sent shows however soon we look.
    const bool unrelated = row.named == Named::unrelated_program;
    RoleStandIn named(unrelated ? "player" : kMonitorRole,
                      unrelated ? elsewhere.path() : root_.path(), std::nullopt,
                      RoleStandIn::OnTerminate::hold);
    // Written after the lock is taken, replacing whatever the holder put there. This changes whom
    // the file names and not who holds the lock.
    testing::write_file(lock, "pid=" + std::to_string(named.pid()) + " started_at=earlier");

    ScriptedSupervisor time;
    time.on_sleep = [&](int sleeps) {
      if (sleeps == 1) {
        // Waits for the real release of the lock, so the next look of the stop finds it free and
        // the scripted time does not run out first.
        testing::eventually([&] { return !instance_lock::lock_is_held(lock); }, 10s);
      }
    };
    Json status;
    EXPECT_EQ(message_of([&] { status = stop_service(cfg, time.hooks()); }), "");
    if (row.holder == Holder::monitor) {
      EXPECT_EQ(holder->process().wait_for(30s), -SIGTERM);
    } else {
      EXPECT_EQ(status["notice"],
                "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：" +
                    row.lock_name + "（pid=" + std::to_string(::getpid()) + "）")
          << status.dump();
      EXPECT_EQ(time.sleeps, 0) << "nothing of ours to wait for";
    }
    EXPECT_FALSE(named.termination_pending()) << "the process the file named was signalled";
  }
}

// The moment right after monitors took their locks, before their texts name them: every holder
// is asked at the first look, none waits for a later one.
TEST_F(DeveloperStopTest, AsksEveryMonitorHoldingALockBeforeItsFirstSleep) {
  const Json cfg = config();
  auto owner = start_monitor_stand_in("11", true);
  auto other = start_monitor_stand_in("22", false);
  // Blanks one text and makes the other name pid 1, which is no monitor. A stop that relied on the
  // texts would miss both holders or address the wrong process.
  testing::write_file(monitor_lock_path(cfg), "");
  testing::write_file(monitor_room_lock_path(cfg, "22"), "pid=1 started_at=earlier");
  ScriptedSupervisor time;
  bool both_asked = false;
  time.on_sleep = [&](int sleeps) {
    if (sleeps == 1) {
      // Both processes have to end during the first sleep. Had one been asked only at a later
      // look, this wait would reach its 10 s limit and return false.
      both_asked = testing::eventually(
          [&] { return owner->process().poll() && other->process().poll(); }, 10s);
    }
  };
  stop_service(cfg, time.hooks());
  EXPECT_TRUE(both_asked);
  EXPECT_EQ(owner->process().wait_for(30s), -SIGTERM);
  EXPECT_EQ(other->process().wait_for(30s), -SIGTERM);
}

// An owner asked to end lets its room go once its recording has ended and may then finish its
// accepted processing: the stop answers at that moment, not when the process ends.
TEST_F(DeveloperStopTest, AnswersOnceTheAskedMonitorHasLetItsLockGoNotWhenItEnds) {
  const Json cfg = config();
  RoleStandIn owner(kMonitorRole, root_.path(), monitor_lock_path(cfg),
                    RoleStandIn::OnTerminate::release_lock);
  ScriptedSupervisor time;
  time.on_sleep = [&](int sleeps) {
    if (sleeps == 1) {
      testing::eventually([&] { return !instance_lock::lock_is_held(monitor_lock_path(cfg)); },
                          10s);
    }
  };
  const Json status = stop_service(cfg, time.hooks());
  EXPECT_FALSE(instance_lock::lock_is_held(monitor_lock_path(cfg)));
  // The lock is free but the process is still alive, so the release of the lock is what ended the
  // wait.
  EXPECT_FALSE(owner.process().poll().has_value()) << "it drains on";
  EXPECT_EQ(status["monitor_running"], false);
}

TEST_F(DeveloperStopTest, UninstallRemovesTheStartUpEntryWhileAMonitorStillEnds) {
  const Json cfg = config();
  platform::write_autostart_entry("Vosket-AI", {"vosketra-backend", "monitor"}, root_.path(), {});
  ASSERT_TRUE(fs::exists(platform::autostart_entry_path("Vosket-AI")));
  // Ignores the termination request, so the stop inside the uninstall is bound to run out of time.
  RoleStandIn recording(kMonitorRole, root_.path(), monitor_lock_path(cfg),
                        RoleStandIn::OnTerminate::ignore);
  ScriptedSupervisor time;
  // The message joins both results: the entry has been removed, and the monitor is still ending.
  // Removing the entry must therefore not depend on the stop succeeding, or a long recording would
  // keep the program starting at login.
  EXPECT_EQ(message_of([&] { uninstall_service(cfg, time.hooks()); }),
            "登录自启动项已移除；" + std::string(kStopTimeoutMessage));
  EXPECT_FALSE(fs::exists(platform::autostart_entry_path("Vosket-AI")));
  EXPECT_FALSE(recording.process().poll().has_value());
}

// Outside desktop mode a start follows the desktop's rule while an earlier generation ends: it
// neither reports an ending monitor as running nor leaves the supervisor's pause behind.
TEST_F(DeveloperStopTest, StartIsRefusedWhileAnEarlierGenerationEnds) {
  // In the second row another process holds the supervisor lock while the monitor is a child of
  // this test, so the monitor counts as left over from an earlier supervisor. The last row has the
  // same monitor state without a supervisor and is accepted.
  const struct {
    const char* name;
    bool supervised;
    bool recovery_marker;
    std::optional<std::string> monitor_state;
    bool refused;
  } rows[] = {
      {"stopping monitor, no supervisor", false, false, "stopping", true},
      {"monitor of an earlier supervisor", true, false, "monitoring", true},
      {"supervisor in recovery", true, true, std::nullopt, true},
      {"running monitor, no supervisor", false, false, "monitoring", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json cfg = config();
    // The recovery marker is the one file a row may leave that would make the next row refuse, so
    // it is cleared before each.
    fs::remove(runtime("monitor.restart"));
    testing::write_file(runtime("monitor.paused"), "first_launch");
    std::optional<RoleStandIn> supervisor;
    if (row.supervised) {
      supervisor.emplace("supervise", root_.path(), supervisor_lock_path(cfg));
    }
    if (row.recovery_marker) {
      testing::write_file(runtime("monitor.restart"), std::string(kRecoveryRestartText));
    }
    std::unique_ptr<RoleStandIn> monitor;
    if (row.monitor_state) {
      monitor = start_monitor_stand_in("11", true);
      write_heartbeat("monitor_health.json", monitor->pid(), "11", *row.monitor_state);
    }
    Json status;
    const std::string message = message_of([&] { status = start_monitor(cfg); });
    EXPECT_EQ(message, row.refused ? kPreviousStopMessage : "");
    // The pause is expected unchanged in every row, including the accepted one. On the desktop an
    // accepted start removes it.
    EXPECT_EQ(testing::read_file(runtime("monitor.paused")), "first_launch");
    if (!row.refused) {
      // The monitor already running is the answer: its pid is reported, and no second one takes
      // its place.
      EXPECT_EQ(status["pid"], monitor->pid());
    }
  }
}

}  // namespace
}  // namespace vosketra::service
