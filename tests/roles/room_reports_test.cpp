/*
 * Checks what a seller is shown for each room, from the state record on disk up to the service
 * status, the alerts and the recording counts. The tests write records as a monitor or the
 * supervisor would, move a scripted clock to age them, optionally take the room's lock or place a
 * pause file, and then poll the status. That status is fed into the alert collection, so both are
 * judged on the same reading. Records must be written before the clock moves, because their age
 * decides whether a room is still believed.
 */
#include "roles/room_reports.hpp"

#include <gtest/gtest.h>

#include "base/time_text.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "roles/alerts.hpp"
#include "roles/recording_rooms.hpp"
#include "roles/service.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::room_reports {
namespace {

namespace fs = std::filesystem;
using room_state::State;
using room_state::Writer;
using std::chrono::seconds;

class RoomReports : public ::testing::Test {
 protected:
  // The environment overrides are set before the body runs, and root_ is declared ahead of
  // data_env_ because its path is the value used.
  RoomReports()
      : data_env_(std::string(utils::kDataRootEnv), root_.path().string()),
        desktop_env_(std::string(service::kDesktopEnv), "1") {
    utils::reset_fixed_paths_for_testing();
    fs::create_directories(runtime());
  }
  ~RoomReports() override { utils::reset_fixed_paths_for_testing(); }

  fs::path runtime() const { return root_ / "runtime"; }
  // Built anew on each call from the same folders. The order of the anchors matters: the tests
  // expect room 111 at index 0 of the rows and 222 at index 1.
  Json config() const {
    return Json{{"anchors", Json::array({{{"name", "甲"}, {"room_id", "111"}},
                                         {{"name", "乙"}, {"room_id", "222"}}})},
                {"paths",
                 {{"recordings", (root_ / "rec").string()},
                  {"outputs", (root_ / "out").string()},
                  {"logs", (root_ / "logs").string()},
                  {"runtime", runtime().string()},
                  {"account_runtime", (root_ / "account").string()}}}};
  }
  // Writes room 111 at the present scripted time under this process's own pid, so the record names
  // a process that is running. An empty retry_at means no next try is known.
  void tell(State state, Writer writer, std::string reason = {}, int failures = 0,
            std::string retry_at = {}) {
    room_state::RoomState record;
    record.room_id = "111";
    record.state = state;
    record.writer = writer;
    record.pid = platform::current_process_id();
    record.reason = std::move(reason);
    record.failures = failures;
    record.retry_at = std::move(retry_at);
    room_state::write_room_state(runtime(), record, time_);
  }
  // Counts from the scripted time at the moment of the call, so it has to be called before a step
  // moves the clock.
  std::string in(seconds wait) const { return time_text::local_iso(time_.now() + wait); }

  testing::TempDir root_;
  testing::ScopedEnv data_env_;
  testing::ScopedEnv desktop_env_;
  testing::ScriptedTime time_{std::chrono::system_clock::now().time_since_epoch()};
};

// Room 111 goes through what its monitor and the supervisor write (room 222 stays watched by
// its monitor): each state gives its row, its alert and the recording count, and nothing of
// the state before it survives.
TEST_F(RoomReports, EachStateGivesItsRowAlertAndRecordingCount) {
  // `state` is what gets written and `read` what must come back. They differ where the record has
  // aged 36 seconds: recording is written, unknown is read.
  struct Step {
    const char* name;
    State state;
    Writer writer;
    std::string reason;
    int failures;
    std::optional<seconds> retry_in;  // after the write
    seconds later;                    // read this long after the write
    State read;
    const char* alert;  // the room's alert key; nullptr: none
    // The seller's sentence; "{retry}" stands for the time of day of the next try.
    std::string row_reason;
    int recording;
    bool watched;
    // What the guards that must not stop a recording count; -1: as `recording`.
    int guarded = -1;
    // This process holds room 111's lock, as its monitor does, and names in its heartbeat why
    // it cannot write the record (nullptr: it names nothing).
    bool holds_room = false;
    const char* write_failure = nullptr;
  };
  const std::string unknown = "暂时无法确认该直播间的监控状态，后台可能没有在运行";
  const Step steps[] = {
      {"starting",
       State::monitor_starting,
       Writer::supervisor,
       "",
       0,
       {},
       {},
       State::monitor_starting,
       nullptr,
       "",
       0,
       false},
      {"watching",
       State::watching,
       Writer::monitor,
       "",
       0,
       {},
       {},
       State::watching,
       nullptr,
       "",
       0,
       true},
      {"live, not verified",
       State::source_failing,
       Writer::monitor,
       "线路未验证",
       2,
       seconds(40),
       {},
       State::source_failing,
       "monitor_room_unavailable",
       "线路未验证。已连续失败2次，系统将于{retry}自动重试，在此之前不会录制",
       0,
       true},
      {"recording",
       State::recording,
       Writer::monitor,
       "",
       0,
       {},
       {},
       State::recording,
       nullptr,
       "",
       1,
       true},
      {"recordings failing",
       State::recording_failing,
       Writer::monitor,
       "录制失败：FFmpeg异常退出",
       7,
       seconds(40),
       {},
       State::recording_failing,
       "monitor_failing",
       "录制失败：FFmpeg异常退出。已连续失败7次，系统将于{retry}自动重试，在此之前不会录制",
       0,
       true},
      {"its retry time has passed", State::recording_failing, Writer::monitor,
       "录制失败：FFmpeg异常退出", 7, seconds(10), seconds(11), State::recording_failing,
       "monitor_failing", "录制失败：FFmpeg异常退出。已连续失败7次，正在重试", 0, true},
      {"recording again",
       State::recording,
       Writer::monitor,
       "",
       0,
       {},
       {},
       State::recording,
       nullptr,
       "",
       1,
       true},
      {"recording, its monitor silent",
       State::recording,
       Writer::monitor,
       "",
       0,
       {},
       seconds(36),
       State::unknown,
       "monitor_room_unavailable",
       unknown,
       0,
       false},
      {"the live found, its recorder starting",
       State::recording_starting,
       Writer::monitor,
       "已发现直播，正在启动录制",
       0,
       {},
       {},
       State::recording_starting,
       nullptr,
       "已发现直播，正在启动录制",
       0,
       true,
       1},
      {"the recording broke off: failing at once, with its next try",
       State::recording_failing,
       Writer::monitor,
       "录制意外中断：FFmpeg异常退出",
       1,
       seconds(30),
       {},
       State::recording_failing,
       "monitor_failing",
       "录制意外中断：FFmpeg异常退出。已连续失败1次，系统将于{retry}自动重试，在此之前不会录制",
       0,
       true},
      {"recording, its monitor frozen while it holds the room",
       State::recording,
       Writer::monitor,
       "",
       0,
       {},
       seconds(36),
       State::unknown,
       "monitor_room_unavailable",
       "该直播间的监控进程仍在运行，但超过35秒没有报告状态，暂时无法确认是否在录制",
       0,
       false,
       1,
       true},
      {"recording, its monitor unable to write its record",
       State::recording,
       Writer::monitor,
       "",
       0,
       {},
       seconds(36),
       State::unknown,
       "monitor_room_unavailable",
       "无法写入运行状态：磁盘空间不足",
       0,
       false,
       1,
       true,
       "无法写入运行状态：磁盘空间不足"},
      {"monitor failing",
       State::monitor_failing,
       Writer::supervisor,
       "监控进程异常退出",
       1,
       seconds(40),
       {},
       State::monitor_failing,
       "monitor_failing",
       "监控进程异常退出。已连续失败1次，系统将于{retry}自动重试，在此之前不会录制",
       0,
       false},
      {"held by another program",
       State::lock_held,
       Writer::supervisor,
       "锁文件被占用",
       0,
       {},
       {},
       State::lock_held,
       "monitor_room_unavailable",
       "锁文件被占用",
       0,
       false},
      {"holder cannot be read",
       State::lock_unusable,
       Writer::supervisor,
       "无法确认锁文件的占用者",
       0,
       {},
       {},
       State::lock_unusable,
       "monitor_room_unavailable",
       "无法确认锁文件的占用者",
       0,
       false},
      {"low disk",
       State::low_disk,
       Writer::monitor,
       "磁盘空间不足",
       0,
       {},
       {},
       State::low_disk,
       "monitor_room_unavailable",
       "磁盘空间不足",
       0,
       true},
  };
  // The steps run in order on one folder and one clock, so each also proves that the reason,
  // failures and retry time of the step before are gone.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string retry = step.retry_in ? in(*step.retry_in) : "";
    std::string row_reason = step.row_reason;
    // The placeholder is 7 characters long. In local ISO text the time of day starts at index 11
    // and takes 8 characters, so 2030-01-02T03:04:05 gives 03:04:05. A step that uses the
    // placeholder must set retry_in, as substr throws on an empty text.
    if (const auto at = row_reason.find("{retry}"); at != std::string::npos) {
      row_reason.replace(at, 7, retry.substr(11, 8));
    }
    tell(step.state, step.writer, step.reason, step.failures, retry);
    // Declared inside the loop, so the lock object is destroyed at the end of the step and the
    // next one starts without it.
    std::optional<instance_lock::InstanceLock> room_lock;
    if (step.holds_room) {
      room_lock.emplace(runtime() / "monitor_111.lock");
      room_lock->acquire();
    }
    // A heartbeat left by an earlier step would lend its reason to this one. Removing a file that
    // does not exist is no error.
    fs::remove(root_ / "account" / "monitor_health_111.json");
    // The heartbeat is stamped before the clock moves, so it is as old as the record when read.
    // Its error must still replace the general sentence about a monitor that has not reported for
    // 35 seconds.
    if (step.write_failure != nullptr) {
      fs::create_directories(root_ / "account");
      testing::write_file(root_ / "account" / "monitor_health_111.json",
                          Json{{"pid", platform::current_process_id()},
                               {"updated_at", time_text::local_iso(time_.now())},
                               {"details", {{"room_state_error", step.write_failure}}}}
                              .dump());
    }
    // Room 111 ages here, while 222 is written afterwards and is therefore fresh in each step.
    // With retry_in 10 and later 11, the next try lies one second in the past at reading, and the
    // row says it is retrying now.
    time_.elapsed += step.later;
    room_state::RoomState other;
    other.room_id = "222";
    other.state = State::offline;
    other.pid = platform::current_process_id();
    room_state::write_room_state(runtime(), other, time_);

    const Json status = service::polled_service_status(config(), time_);
    ASSERT_EQ(status["rooms"].size(), 2u);
    const Json& row = status["rooms"][0];
    EXPECT_EQ(row["room_id"], "111");
    EXPECT_EQ(row["anchor_name"], "甲");
    EXPECT_EQ(row["state"], room_state::state_name(step.read));
    EXPECT_EQ(row["reason"], row_reason);
    EXPECT_EQ(status["rooms"][1]["state"], "offline");
    // The offline room is watched whatever room 111 does.
    EXPECT_EQ(status["monitor_running"], true);
    const auto reports = read_room_reports(config(), time_);
    // Room 111 is passed alone, since the fresh record of 222 would make the answer true for the
    // whole list.
    EXPECT_EQ(monitor_running({reports[0]}), step.watched);

    const Json& unavailable = status["unavailable_rooms"];
    // The branch is picked by the state that was read, not the one written: a recording room that
    // went silent is judged as unknown.
    if (!room_state::unavailable_state(step.read)) {
      EXPECT_EQ(unavailable, Json::array());
    } else {
      // Exactly one entry, because 222 is offline and must not be listed.
      ASSERT_EQ(unavailable.size(), 1u);
      EXPECT_EQ(unavailable[0]["kind"], room_state::state_name(step.read));
      EXPECT_EQ(unavailable[0]["reason"], row_reason);
      // A retry time already past is never shown.
      EXPECT_EQ(unavailable[0].value("retry_at", ""),
                row_reason.find("系统将于") != std::string::npos ? retry : "");
    }
    std::vector<std::string> room_alerts;
    for (const auto& alert : alerts::collect_alerts(config(), status, Json{{"level", "ok"}}, {},
                                                    Json::array(), time_)) {
      room_alerts.push_back(alert["key"]);
    }
    // The whole list is compared, so an additional alert of another kind, or one raised for room
    // 222, fails the step too.
    EXPECT_EQ(room_alerts, step.alert == nullptr ? std::vector<std::string>{}
                                                 : std::vector<std::string>{step.alert});
    // The unqualified name is the function of this namespace, which counts rooms confirmed as
    // recording. The qualified one below belongs to the guards and may count more: a frozen
    // monitor that holds its lock gives 0 here and 1 there, while a silent one without the lock
    // gives 0 in both.
    EXPECT_EQ(recording_rooms(reports).size(), static_cast<std::size_t>(step.recording));
    EXPECT_EQ(recording_rooms::recording_rooms(config(), time_).rooms.size(),
              static_cast<std::size_t>(step.guarded < 0 ? step.recording : step.guarded));
  }
}

// "直播监控已停止" only when it is true: not while a monitor is being started or runs without
// telling, but while paused, and when no monitor of any room runs.
TEST_F(RoomReports, MonitoringStoppedOnlyWhenNoMonitorStartsOrRuns) {
  const auto room = [&](std::string_view id, State state, Writer writer) {
    room_state::RoomState record;
    record.room_id = std::string(id);
    record.state = state;
    record.writer = writer;
    record.pid = platform::current_process_id();
    room_state::write_room_state(runtime(), record, time_);
  };
  // Room 222 is left to nobody: its monitor's record has gone stale.
  const struct {
    const char* name;
    State room_111;
    Writer writer_111;
    bool holds_room;
    bool paused;
    bool stopped;
  } rows[] = {
      {"being started", State::monitor_starting, Writer::supervisor, false, false, false},
      {"a frozen monitor holds its room", State::recording, Writer::monitor, true, false, false},
      {"the seller paused", State::paused, Writer::supervisor, false, true, true},
      {"nothing runs", State::stopped, Writer::monitor, false, false, true},
  };
  // Both records are 36 seconds old when read. For room 222 that means unknown, whereas a
  // supervisor's record that 111 is being started must still hold back the alert at that age.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    room("222", State::stopped, Writer::monitor);
    room("111", row.room_111, row.writer_111);
    time_.elapsed += seconds(36);
    // The pause file outlives a row, so it is removed again for the rows that are not paused.
    if (row.paused) {
      testing::write_file(runtime() / "monitor.paused", "user_pause:1");
    } else {
      fs::remove(runtime() / "monitor.paused");
    }
    std::optional<instance_lock::InstanceLock> room_lock;
    if (row.holds_room) {
      room_lock.emplace(runtime() / "monitor_111.lock");
      room_lock->acquire();
    }
    const Json status = service::polled_service_status(config(), time_);
    // This is false in all four rows though the alert is expected in just two, so the alert cannot
    // rest on this flag alone.
    EXPECT_EQ(status["monitor_running"], false);
    EXPECT_EQ(status["rooms"][1]["state"], "unknown");
    bool stopped = false;
    for (const auto& alert : alerts::collect_alerts(config(), status, Json{{"level", "ok"}}, {},
                                                    Json::array(), time_)) {
      stopped = stopped || alert["key"] == "monitor_stopped";
    }
    EXPECT_EQ(stopped, row.stopped);
  }
}

// While paused no room is named as failing, and nothing is watched.
TEST_F(RoomReports, APauseNamesNoRoomAndWatchesNothing) {
  // Room 222 gets no record at all and reads as unknown. Without a pause an unknown room raises an
  // alert, as the steps above show, but here the list of unavailable rooms must stay empty.
  tell(State::paused, Writer::supervisor, "监控已暂停");
  testing::write_file(runtime() / "monitor.paused", "user_pause:1");
  const Json status = service::polled_service_status(config(), time_);
  EXPECT_EQ(status["rooms"][0]["state"], "paused");
  EXPECT_EQ(status["rooms"][1]["state"], "unknown");
  EXPECT_EQ(status["unavailable_rooms"], Json::array());
  EXPECT_EQ(status["monitor_running"], false);
  EXPECT_EQ(status["paused"], true);
}

}  // namespace
}  // namespace vosketra::room_reports
