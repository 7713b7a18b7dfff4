// Real `vosketra-backend monitor` and `check` processes on temporary roots against the fake
// live site: tool check, lock, offline room, and a live room recorded until an update freeze.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/room_state.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/config.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "desktop/shell/runtime_processes.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "review/intake_review.hpp"
#include "roles/local_api.hpp"
#include "roles/recording_rooms.hpp"
#include "roles/runtime_health.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "roles/update_protocol.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/process_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeLiveSite;
using testing::FakeMediaSpec;
using testing::ScopedEnv;

constexpr std::string_view kSecret = "sign=topsecret42";

// Start-up with real detection against the fake site: a minute's bound (never an assertion
// on speed).
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 60s) {
  return testing::eventually(std::move(condition), limit);
}

class MonitorProcess : public testing::BackendRootsTest {
 protected:
  MonitorProcess() {
    fs::create_directories(no_tools_);
    // The first run creates the configuration and stops at the missing tools.
    EXPECT_EQ(run("monitor", no_tools_.string()), 1);
    Json config = utils::read_json(data_ / "config.json");
    testing::record_fake_room(config, 2, 1);
    config["monitor"]["check_interval_seconds"] = 2;
    config["monitor"]["error_retry_seconds"] = 1;
    config["monitor"]["request_timeout_seconds"] = 5;
    // A recheck would be one more request for the room page whenever a poll falls between a
    // segment and the test's stop; the tests count detections, and the recorder's own tests
    // cover the recheck.
    config["recording"]["recheck_best_stream_after_segment"] = false;
    // The check role checks model access first: the signed-in account of the cloud stand-in.
    account_session::save_session(cloud_.sign_in("u1"));
    utils::write_json(data_ / "config.json", config);
    config_ = config::load_config(data_ / "config.json");
    paths_ = utils::get_project_paths(config_);
  }
  ~MonitorProcess() override {
    for (auto& child : children_) {
      if (child.terminate()) {
        child.wait_for(30s);
      }
    }
  }

  platform::ChildProcess& start(const std::string& role,
                                std::optional<std::string> search_path = std::nullopt) {
    return start_program({VOSKETRA_BACKEND_PATH, role}, std::move(search_path));
  }
  platform::ChildProcess& start_program(std::vector<std::string> argv,
                                        std::optional<std::string> search_path = std::nullopt) {
    children_.push_back(testing::spawn_logged(
        std::move(argv), root_.path(), root_.path(),
        search_path ? std::optional(testing::environment_with_path(*search_path)) : std::nullopt));
    return children_.back();
  }
  int run(const std::string& role, std::optional<std::string> search_path = std::nullopt) {
    return start(role, std::move(search_path)).wait_for(120s).value_or(-1000);
  }
  // The monitor with options of its own, as a developer runs it by hand.
  int run_monitor_with(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {VOSKETRA_DEV_PATH, "main"});
    return start_program(std::move(arguments)).wait_for(120s).value_or(-1000);
  }

  Json heartbeat() const {
    return utils::read_optional_json_object(paths_.account_runtime /
                                            runtime_health::kMonitorHealthName);
  }
  std::string log() const { return testing::read_file(paths_.logs / "vosket.log"); }
  // Every session's intake review state, for a failure message.
  std::string intake_states() const {
    std::string states;
    for (const auto& record : session_records()) {
      states +=
          utils::read_optional_json_object(record.parent_path() / intake_review::kStateFileName)
              .dump() +
          "\n";
    }
    return states;
  }
  std::vector<fs::path> session_records() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(paths_.recordings)) {
      if (entry.path().filename() == "session.json") {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  fs::path no_tools_ = root_ / "no-tools";
  ScopedEnv desktop_env_{"VOSKETRA_DESKTOP", std::nullopt};
  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  std::vector<platform::ChildProcess> children_;
  Json config_;
  utils::ProjectPaths paths_;
};

TEST_F(MonitorProcess, MissingToolsExitOneAndAHeldLockExitsTwoWithoutHeartbeat) {
  EXPECT_NE(log().find("未找到FFmpeg"), std::string::npos);
  instance_lock::InstanceLock lock(paths_.runtime / "monitor.lock");
  lock.acquire();
  EXPECT_EQ(run("monitor"), 2);
  EXPECT_NE(log().find("监控程序已经在运行"), std::string::npos);
  EXPECT_FALSE(fs::exists(paths_.account_runtime / runtime_health::kMonitorHealthName));
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(MonitorProcess, OfflineRoomIsReportedUntilASignalEndsTheMonitor) {
  testing::FakeReply page;
  page.body = "<html>还没有开播</html>";
  site_.set_live_page("9001", page);
  site_.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  EXPECT_EQ(run("check"), 0) << log();
  EXPECT_NE(log().find("直播检测状态：offline"), std::string::npos);

  auto& monitor = start("monitor");
  ASSERT_TRUE(eventually([&] { return heartbeat().value("state", "") == "offline"; }))
      << testing::read_file(root_ / "err.log");
  EXPECT_EQ(heartbeat()["details"]["source_offline_confirmed"], true);
  EXPECT_EQ(heartbeat()["details"]["source_status"], "offline");
  monitor.terminate();
  EXPECT_EQ(monitor.wait_for(30s), 0);
  EXPECT_EQ(heartbeat()["state"], "stopped");
  EXPECT_FALSE(instance_lock::lock_is_held(paths_.runtime / "monitor.lock"));
}

TEST_F(MonitorProcess, LiveRoomIsRecordedUntilAnUpdateFreezeAndStaleSessionsAreClosed) {
  // A session an earlier monitor left at `recording` when it died.
  const fs::path stale = paths_.recordings / "测试主播" / "2026-12-13" / "old";
  fs::create_directories(stale / "segments");
  utils::write_json(stale / "session.json",
                    Json{{"status", "recording"}, {"anchor", {{"room_id", "9001"}}}});

  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001",
                      FakeLiveSite::live_page_with({site_.url(live) + "?" + std::string(kSecret)}));
  auto& monitor = start("monitor");
  ASSERT_TRUE(eventually([&] {
    for (const auto& record : session_records()) {
      if (fs::exists(record.parent_path() / "segments" / "segment_0002.mkv")) {
        return true;
      }
    }
    return false;
  })) << testing::read_file(root_ / "err.log");
  EXPECT_EQ(heartbeat()["state"], "recording");
  EXPECT_EQ(heartbeat()["details"]["source_status"], "live");
  EXPECT_EQ(heartbeat()["details"]["stream_width"], 320);

  update_protocol::create_update_freeze(config_);
  EXPECT_EQ(monitor.wait_for(60s), 0);

  const Json closed = utils::read_json(stale / "session.json");
  EXPECT_EQ(closed["status"], "failed");
  EXPECT_TRUE(closed["ended_at"].is_string());
  std::size_t recorded = 0;
  for (const auto& path : session_records()) {
    const Json record = utils::read_json(path);
    if (path.parent_path() == stale) {
      continue;
    }
    ++recorded;
    EXPECT_EQ(record["status"], "stopped");
    EXPECT_EQ(record["stop_reason"], "installer_update");
    EXPECT_GE(record["segments"].size(), 2u);
    EXPECT_EQ(record["anchor"]["room_id"], "9001");
  }
  EXPECT_EQ(recorded, 1u);
  const Json state = heartbeat();
  EXPECT_EQ(state["state"], "stopped");
  EXPECT_EQ(state["details"]["stop_reason"], "installer_update");
  // One detection only: the freeze ended the loop after the session.
  EXPECT_EQ(site_.requests_for("/9001").size(), 1u);
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    if (entry.is_regular_file() && entry.path().extension() != ".mkv") {
      EXPECT_EQ(testing::read_file(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
  }
}

TEST_F(MonitorProcess, TheIntakeGateHoldsRecordedSegmentsUntilTheUserAccepts) {
  // A short live of a few segments that is not seen again once it ends: the drain at the
  // freeze then has those few segments to process, however long the wait for the previews.
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 8.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));
  auto& monitor = start("monitor");
  ASSERT_TRUE(eventually([&] { return !session_records().empty(); }))
      << testing::read_file(root_ / "err.log");
  testing::FakeReply offline;
  offline.body = "<html>还没有开播</html>";
  site_.set_live_page("9001", offline);
  site_.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  fs::path session;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& record : session_records()) {
          const Json review = utils::read_optional_json_object(record.parent_path() /
                                                               intake_review::kStateFileName);
          if (review.value("status", "") == "pending") {
            session = record.parent_path();
            return true;
          }
        }
        return false;
      },
      240s))
      << testing::read_file(root_ / "err.log") << intake_states();
  for (const std::string id : {"head", "middle", "tail"}) {
    EXPECT_TRUE(fs::exists(session / intake_review::kPreviewFolderName / (id + ".mp4"))) << id;
  }
  task_store::TaskStore store(task_queue::task_database_path(config_));
  EXPECT_TRUE(store.for_session(session).empty());
  EXPECT_TRUE(
      eventually([&] { return heartbeat()["details"].value("processing_enabled", false); }));
  EXPECT_EQ(heartbeat()["details"]["pipeline"]["accepting_jobs"], true);
  EXPECT_EQ(heartbeat()["details"]["manual_import"]["running"], true);

  const Json accepted = intake_review::decide_intake_review(
      paths_.recordings, session.string(), "accepted", config_, "", "测试产品", "");
  EXPECT_EQ(accepted["status"], "accepted");
  EXPECT_TRUE(eventually([&] { return !store.for_session(session).empty(); }))
      << testing::read_file(paths_.logs / "vosket.log");

  update_protocol::create_update_freeze(config_);
  // Every segment queued at acceptance is drained before the monitor ends on the freeze; the
  // drain's length grows with the machine's load, so the bound only keeps a hung drain from
  // holding the suite.
  const std::optional<int> status = monitor.wait_for(600s);
  const std::string recent = log();
  EXPECT_EQ(status, 0) << testing::read_file(root_ / "err.log")
                       << recent.substr(recent.size() - std::min<std::size_t>(recent.size(), 6000));
  EXPECT_EQ(utils::read_optional_json_object(paths_.account_runtime /
                                             runtime_health::kPipelineHealthName)["state"],
            "stopped");
}

// A live that drops for a few seconds: the ended session's only segment is handed over at its
// end, and the room is recorded again while that segment's intake previews are still being made.
TEST_F(MonitorProcess, ARoomBackAfterAShortDropIsRecordedWhileTheEndedSessionsPreviewsAreMade) {
  Json config = utils::read_json(data_ / "config.json");
  config["recording"]["segment_seconds"] = 60;  // one segment per session, handed over at its end
  utils::write_json(data_ / "config.json", config);
  // FFmpeg as the monitor finds it: a preview run waits for the gate (at most five minutes, so
  // a failing test ends); every other run is the real one.
  const auto ffmpeg = platform::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  const fs::path asked = root_ / "previews-asked";
  const fs::path gate = root_ / "previews-may-run";
  const fs::path stand_ins = root_ / "stand-ins";
  testing::write_file(
      stand_ins / "ffmpeg",
      "#!/bin/sh\ncase \"$*\" in *vosketra-sample-*)\n  : > '" + asked.string() +
          "'\n  waited=0\n  while [ ! -e '" + gate.string() +
          "' ] && [ $waited -lt 3000 ]; do sleep 0.1; waited=$((waited + 1)); done\n"
          ";;\nesac\nexec '" +
          ffmpeg->string() + "' \"$@\"\n");
  fs::permissions(stand_ins / "ffmpeg", fs::perms::owner_all);
  const auto open_gate = [&] { testing::write_file(gate, ""); };

  const std::string first = site_.add_live_flv("first", FakeMediaSpec{.seconds = 6.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(first)}));
  auto& monitor =
      start("monitor", stand_ins.string() + ":" + platform::get_env("PATH").value_or(""));
  ASSERT_TRUE(eventually([&] { return session_records().size() == 1; }))
      << testing::read_file(root_ / "err.log");
  const fs::path ended = session_records()[0].parent_path();
  testing::FakeReply offline;
  offline.body = "<html>还没有开播</html>";
  site_.set_live_page("9001", offline);
  // The live ends 6 s after the recorder joined it and the ended session is handed over: its
  // previews are asked for (and held). The room has shown offline since the recording began.
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); }))
      << testing::read_file(paths_.logs / "vosket.log");

  const std::string second = site_.add_live_flv("second", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(second)}));
  const bool recorded_again = eventually(
      [&] {
        for (const auto& record : session_records()) {
          if (record.parent_path() != ended &&
              fs::exists(record.parent_path() / "segments" / "segment_0001.mkv")) {
            return true;
          }
        }
        return false;
      },
      120s);
  const Json review_then = utils::read_optional_json_object(ended / intake_review::kStateFileName);
  open_gate();
  ASSERT_TRUE(recorded_again) << "the next session waited for the ended one's previews\n"
                              << testing::read_file(paths_.logs / "vosket.log");
  EXPECT_NE(review_then.value("status", ""), "pending") << review_then.dump();

  // The previews are still made, and the ended session waits for the user's decision.
  ASSERT_TRUE(eventually(
      [&] {
        return utils::read_optional_json_object(ended / intake_review::kStateFileName)
                   .value("status", "") == "pending";
      },
      240s))
      << intake_states();
  for (const std::string id : {"head", "middle", "tail"}) {
    EXPECT_TRUE(fs::exists(ended / intake_review::kPreviewFolderName / (id + ".mp4"))) << id;
  }
  task_store::TaskStore store(task_queue::task_database_path(config_));
  EXPECT_TRUE(store.for_session(ended).empty());
  monitor.terminate();
  EXPECT_EQ(monitor.wait_for(120s), 0);
}

// The `pid` of each new record a heartbeat file shows, in order, read by a thread of its own.
class HeartbeatWriters {
 public:
  explicit HeartbeatWriters(fs::path path)
      : path_(std::move(path)), reader_([this] { read_until_stopped(); }) {}
  ~HeartbeatWriters() { stop(); }
  HeartbeatWriters(const HeartbeatWriters&) = delete;
  HeartbeatWriters& operator=(const HeartbeatWriters&) = delete;

  // The pids in the order they first wrote; a pid that comes back appears again.
  std::vector<long long> stop() {
    done_ = true;
    if (reader_.joinable()) {
      reader_.join();
    }
    return writers_;
  }

 private:
  void read_until_stopped() {
    while (!done_) {
      const Json record = utils::read_optional_json_object(path_);
      const long long pid = record.value("pid", 0LL);
      if (pid != 0 && (writers_.empty() || writers_.back() != pid)) {
        writers_.push_back(pid);
      }
      std::this_thread::sleep_for(20ms);  // the pause of a loop that waits for its end
    }
  }

  fs::path path_;
  std::atomic<bool> done_{false};
  std::vector<long long> writers_;
  std::thread reader_;
};

// A stopped owner gives its room up as soon as its recording has ended and finishes the
// processing it accepted beside the next owner, which records at once and takes over the
// processing only after the first has let it go: one writer of each heartbeat at a time.
TEST_F(MonitorProcess, AStoppedOwnerFreesTheRoomAtOnceAndHandsTheProcessingOverAfterItsDrain) {
  Json config = utils::read_json(data_ / "config.json");
  config["automation"]["require_recording_confirmation"] = false;
  utils::write_json(data_ / "config.json", config);
  cloud_.set_reply("POST", "/v1/ai/transcribe", testing::CloudReply::error(500, "识别服务故障"));
  // FFmpeg as the monitors find it: a segment's audio extraction, the first step of its
  // processing, waits for the gate (five minutes at most, so a failing test ends) and then
  // fails, so each segment's processing ends there and the drains stay short.
  const auto ffmpeg = platform::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  const fs::path waiting = root_ / "processing-waits";
  const fs::path gate = root_ / "processing-may-go-on";
  const fs::path stand_ins = root_ / "stand-ins";
  testing::write_file(stand_ins / "ffmpeg",
                      "#!/bin/sh\ncase \"$*\" in *pcm_s16le*)\n  : > '" + waiting.string() +
                          "'\n  waited=0\n  while [ ! -e '" + gate.string() +
                          "' ] && [ $waited -lt 3000 ]; do sleep 0.1; waited=$((waited + 1)); "
                          "done\n  exit 1\n;;\nesac\nexec '" +
                          ffmpeg->string() + "' \"$@\"\n");
  fs::permissions(stand_ins / "ffmpeg", fs::perms::owner_all);
  const std::string search_path = stand_ins.string() + ":" + platform::get_env("PATH").value_or("");
  const fs::path room_lock = paths_.runtime / "monitor.lock";
  const fs::path processing_lock = paths_.runtime / "processing.lock";
  const auto recent_log = [&] {
    const std::string text = log();
    return text.substr(text.size() - std::min<std::size_t>(text.size(), 8000));
  };
  HeartbeatWriters monitor_writers(paths_.account_runtime / runtime_health::kMonitorHealthName);
  HeartbeatWriters queue_writers(paths_.account_runtime / runtime_health::kPipelineHealthName);

  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));
  children_.reserve(children_.size() + 2);  // both monitors are used side by side
  auto& first = start("monitor", search_path);
  const long long first_pid = first.pid();
  ASSERT_TRUE(eventually([&] { return fs::exists(waiting); }))
      << testing::read_file(paths_.logs / "vosket.log");
  const std::size_t first_sessions = session_records().size();

  first.terminate();
  ASSERT_TRUE(eventually([&] { return !instance_lock::lock_is_held(room_lock); }))
      << testing::read_file(paths_.logs / "vosket.log");
  EXPECT_FALSE(first.poll().has_value()) << "the first owner did not wait for its processing";
  EXPECT_TRUE(instance_lock::lock_is_held(processing_lock));
  EXPECT_EQ(heartbeat()["state"], "stopped");
  EXPECT_EQ(heartbeat()["details"]["stop_reason"], "signal_sigterm");

  auto& second = start("monitor", search_path);
  const long long second_pid = second.pid();
  ASSERT_TRUE(eventually([&] {
    return instance_lock::lock_is_held(room_lock) &&
           instance_lock::owner_pid(room_lock) == second_pid;
  }));
  ASSERT_TRUE(eventually([&] {
    std::size_t recorded = 0;
    for (const auto& record : session_records()) {
      recorded += fs::exists(record.parent_path() / "segments" / "segment_0001.mkv") ? 1 : 0;
    }
    return session_records().size() > first_sessions && recorded > first_sessions;
  })) << testing::read_file(paths_.logs / "vosket.log");
  EXPECT_FALSE(first.poll().has_value());
  EXPECT_EQ(instance_lock::owner_pid(processing_lock), first_pid);
  EXPECT_EQ(heartbeat()["pid"], second_pid);
  EXPECT_EQ(heartbeat()["details"]["processing_enabled"], false);

  testing::write_file(gate, "");
  EXPECT_EQ(first.wait_for(120s), 0) << testing::read_file(root_ / "err.log");
  EXPECT_TRUE(eventually([&] {
    return instance_lock::lock_is_held(processing_lock) &&
           instance_lock::owner_pid(processing_lock) == second_pid &&
           utils::read_optional_json_object(paths_.account_runtime /
                                            runtime_health::kPipelineHealthName)
                   .value("pid", 0LL) == second_pid;
  })) << testing::read_file(paths_.logs / "vosket.log");
  EXPECT_TRUE(eventually([&] { return heartbeat()["details"].value("processing_enabled", false); }))
      << recent_log();
  second.terminate();
  EXPECT_EQ(second.wait_for(120s), 0) << recent_log();
  EXPECT_EQ(monitor_writers.stop(), (std::vector<long long>{first_pid, second_pid}));
  EXPECT_EQ(queue_writers.stop(), (std::vector<long long>{first_pid, second_pid}));
}

// `--once` with the room offline records nothing, so the owner finishes its one recovery scan's
// jobs before it exits: a session recorded earlier is processed (here as far as the failing
// speech service lets it).
TEST_F(MonitorProcess, OnceWithTheRoomOfflineProcessesTheSessionWaitingOnDisk) {
  Json config = utils::read_json(data_ / "config.json");
  config["automation"]["require_recording_confirmation"] = false;
  utils::write_json(data_ / "config.json", config);
  cloud_.set_reply("POST", "/v1/ai/transcribe", testing::CloudReply::error(500, "识别服务故障"));
  testing::FakeReply page;
  page.body = "<html>还没有开播</html>";
  site_.set_live_page("9001", page);
  site_.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  const fs::path session = paths_.recordings / "主播" / "2026-12-14" / "20261214_100000_000000";
  const fs::path segment = session / "segments" / "segment_0001.mkv";
  testing::make_test_video(segment, 3);
  utils::write_json(session / "session.json", Json{{"status", "completed"}});

  EXPECT_EQ(run_monitor_with({"--once"}), 0) << testing::read_file(root_ / "err.log");
  EXPECT_NE(log().find("已恢复1个未完成录播分段"), std::string::npos) << log();
  task_store::TaskStore store(task_queue::task_database_path(config_));
  const auto rows = store.for_session(session);
  ASSERT_EQ(rows.size(), 1u) << log();
  EXPECT_EQ(rows[0]["status"], "failed") << rows[0].dump();
  EXPECT_EQ(rows[0]["attempts"], 1) << rows[0].dump();
  EXPECT_EQ(heartbeat()["state"], "stopped");
}

TEST_F(MonitorProcess, SigtermDuringARecordingStopsTheSessionAndTheMonitor) {
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));
  auto& monitor = start("monitor");
  ASSERT_TRUE(eventually([&] {
    const auto records = session_records();
    return records.size() == 1 &&
           fs::exists(records[0].parent_path() / "segments" / "segment_0001.mkv");
  })) << testing::read_file(root_ / "err.log");
  monitor.terminate();
  EXPECT_EQ(monitor.wait_for(60s), 0);
  const Json record = utils::read_json(session_records()[0]);
  EXPECT_EQ(record["status"], "stopped");
  EXPECT_EQ(record["stop_reason"], "signal_sigterm");
  EXPECT_EQ(heartbeat()["details"]["stop_reason"], "signal_sigterm");
  EXPECT_EQ(site_.requests_for("/9001").size(), 1u);
}

TEST_F(MonitorProcess, WithoutTheSegmentQueueTheOwnerRunsTheWholeSessionPipeline) {
  Json config = utils::read_json(data_ / "config.json");
  config["automation"]["process_completed_segments_immediately"] = false;
  utils::write_json(data_ / "config.json", config);
  cloud_.set_reply("POST", "/v1/ai/transcribe", testing::CloudReply::error(500, "识别服务故障"));
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));

  EXPECT_EQ(run_monitor_with({"--once", "--record-seconds", "3"}), 1)
      << testing::read_file(root_ / "err.log");
  const auto records = session_records();
  ASSERT_EQ(records.size(), 1u);
  const fs::path session = records[0].parent_path();
  const Json state = utils::read_json(session / "pipeline.json");
  EXPECT_EQ(state["schema_version"], 1);
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["stages"]["post_process"]["status"], "completed");
  EXPECT_EQ(state["stages"]["transcription"]["status"], "failed");
  EXPECT_NE(log().find("自动后处理失败：" + state["error"].get<std::string>()), std::string::npos);
  EXPECT_NE(log().find("--process-session \"" + session.string() + "\""), std::string::npos);
  // The pipeline keeps its progress in pipeline.json alone.
  task_store::TaskStore store(task_queue::task_database_path(config_));
  EXPECT_TRUE(store.for_session(session).empty());

  // --process-session skips a finished session and reports a failure with status 1.
  utils::write_json(session / "pipeline.json",
                    Json{{"schema_version", 2}, {"status", "completed"}});
  EXPECT_EQ(run_monitor_with({"--process-session", session.string()}), 0);
  EXPECT_NE(log().find("跳过已完成流水线：" + (session / "pipeline.json").string()),
            std::string::npos);
  EXPECT_EQ(run_monitor_with({"--process-session", (root_ / "none").string()}), 1);
  EXPECT_NE(log().find("会话处理失败：会话目录不存在："), std::string::npos);
}

// Processes whose command line mentions `fragment`.
std::vector<pid_t> processes_mentioning(const std::string& fragment) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string command_line;
    try {
      command_line = testing::read_file(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    if (command_line.find(fragment) != std::string::npos &&
        platform::pid_running(std::stoi(name))) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

TEST_F(MonitorProcess, FfmpegEndsWithAKilledMonitorAndTheNextMonitorClosesTheSession) {
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));
  auto& monitor = start("monitor");
  const std::string pattern = (paths_.recordings / "").string();
  ASSERT_TRUE(eventually([&] {
    return session_records().size() == 1 && !processes_mentioning(pattern).empty();
  })) << testing::read_file(root_ / "err.log");
  ASSERT_TRUE(eventually([&] {
    return fs::exists(session_records()[0].parent_path() / "segments" / "segment_0002.mkv");
  }));
  monitor.kill();
  monitor.wait_for(30s);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(pattern).empty(); }, 30s));
  EXPECT_EQ(utils::read_json(session_records()[0])["status"], "recording");

  testing::FakeReply page;
  page.body = "<html>还没有开播</html>";
  site_.set_live_page("9001", page);
  site_.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  auto& next = start("monitor");
  ASSERT_TRUE(eventually([&] { return heartbeat().value("state", "") == "offline"; }));
  const Json record = utils::read_json(session_records()[0]);
  EXPECT_EQ(record["status"], "interrupted");
  EXPECT_TRUE(record["ended_at"].is_string());
  EXPECT_GE(record["segments"].size(), 2u);
  next.terminate();
  EXPECT_EQ(next.wait_for(30s), 0);
}

// The roots and environment of a desktop supervisor on temporary folders, beside the fake
// live site.
// Recordings that fail (FFmpeg ends with 1 when asked to record) and are then mended: the room's
// state goes from failing, with its count and next try, to recording once FFmpeg writes, and the
// status names no failing room while it records. Prints the record's transitions.
TEST_F(MonitorProcess, ARoomWhoseRecordingsFailedIsShownRecordingOnceItRecordsAgain) {
  const auto ffmpeg = platform::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  const fs::path broken = root_ / "ffmpeg-broken";
  const fs::path stand_ins = root_ / "stand-ins";
  testing::write_file(broken, "");
  testing::write_file(stand_ins / "ffmpeg", "#!/bin/sh\ncase \"$*\" in *segment_*) [ -e '" +
                                                broken.string() + "' ] && exit 1;; esac\nexec '" +
                                                ffmpeg->string() + "' \"$@\"\n");
  fs::permissions(stand_ins / "ffmpeg", fs::perms::owner_all);
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> transitions;
  const auto state = [&] {
    const auto read = room_state::read_room_state(paths_.runtime, "9001");
    const std::string seen = std::string(room_state::state_name(read.state)) +
                             " failures=" + std::to_string(read.failures);
    if (transitions.empty() || !transitions.back().ends_with(seen)) {
      const auto at = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
      transitions.push_back(fmt::format("{:.1f}s {}", at.count(), seen));
    }
    return read;
  };
  auto& monitor =
      start("monitor", stand_ins.string() + ":" + platform::get_env("PATH").value_or(""));
  ASSERT_TRUE(eventually(
      [&] {
        const auto read = state();
        return read.state == room_state::State::recording_failing && read.failures >= 2;
      },
      120s))
      << testing::read_file(root_ / "err.log");
  const Json failing = service::service_status(config_, false);
  ASSERT_EQ(failing["unavailable_rooms"].size(), 1u) << failing.dump();
  EXPECT_EQ(failing["unavailable_rooms"][0]["kind"], "recording_failing");
  EXPECT_EQ(failing["rooms"][0]["state"], "recording_failing");

  fs::remove(broken);
  ASSERT_TRUE(eventually([&] { return state().state == room_state::State::recording; }, 120s))
      << testing::read_file(paths_.logs / "vosket.log");
  const auto recorded_since = std::chrono::steady_clock::now();
  // It stays recording with no failing room named, while FFmpeg writes.
  while (std::chrono::steady_clock::now() - recorded_since < 5s) {
    const Json status = service::service_status(config_, false);
    ASSERT_EQ(status["rooms"][0]["state"], "recording") << status.dump();
    ASSERT_EQ(status["unavailable_rooms"], Json::array()) << status.dump();
    EXPECT_EQ(state().failures, 0);
    std::this_thread::sleep_for(250ms);
  }
  for (const auto& line : transitions) {
    std::printf("[room state] %s\n", line.c_str());
  }
  monitor.terminate();
  EXPECT_EQ(monitor.wait_for(120s), 0);
  EXPECT_EQ(room_state::read_room_state(paths_.runtime, "9001").state, room_state::State::unknown)
      << "a monitor that has ended says nothing of its room";
}

// The recording FFmpeg killed mid-recording: the room leaves `recording` for
// `recording_failing` at once, with its count and next try, never for `watching` meanwhile,
// and records again by itself at that try. Its start reads `recording_starting` until FFmpeg
// writes. Prints the record's transitions.
TEST_F(MonitorProcess, ARecordingThatBreaksOffIsFailingAtOnceWithItsNextTry) {
  Json config = utils::read_json(data_ / "config.json");
  config["monitor"]["error_retry_seconds"] = 6;
  utils::write_json(data_ / "config.json", config);
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> seen;
  const auto state = [&] {
    const auto read = room_state::read_room_state(paths_.runtime, "9001");
    const std::string name(room_state::state_name(read.state));
    if (seen.empty() || seen.back() != name) {
      seen.push_back(name);
      std::printf("[room state] %.1fs %s %s\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                  name.c_str(), read.reason.c_str());
    }
    return read;
  };
  auto& monitor = start("monitor");
  ASSERT_TRUE(eventually([&] { return state().state == room_state::State::recording; }, 120s))
      << testing::read_file(root_ / "err.log");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "recording_starting"), seen.end());
  const std::size_t before_kill = seen.size();
  std::vector<platform::ProcessId> recorders;
  for (const auto& process : testing::descendants_of(monitor.pid())) {
    if (process.command.find("segment_%") != std::string::npos) {
      recorders.push_back(process.pid);
    }
  }
  ASSERT_EQ(recorders.size(), 1u);
  ASSERT_EQ(::kill(recorders[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return state().state != room_state::State::recording; }, 60s));
  const auto failing = state();
  EXPECT_EQ(seen[before_kill], "recording_failing") << "nothing between recording and failing";
  EXPECT_EQ(failing.state, room_state::State::recording_failing);
  EXPECT_EQ(failing.failures, 1);
  EXPECT_EQ(failing.reason, "录制意外中断：FFmpeg异常退出");
  const auto retry = time_text::parse_iso(failing.retry_at);
  ASSERT_TRUE(retry.has_value()) << failing.retry_at;
  EXPECT_GT(*retry, std::chrono::system_clock::now());
  const Json status = service::service_status(config_, false);
  EXPECT_EQ(status["rooms"][0]["state"], "recording_failing");
  EXPECT_NE(status["rooms"][0]["reason"].get<std::string>().find("已连续失败1次"),
            std::string::npos)
      << status.dump();
  ASSERT_TRUE(eventually([&] { return state().state == room_state::State::recording; }, 120s))
      << log();
  EXPECT_EQ(
      std::find(seen.begin() + static_cast<std::ptrdiff_t>(before_kill), seen.end(), "watching"),
      seen.end())
      << "a live it knows is not waited for as if unknown";
  monitor.terminate();
  EXPECT_EQ(monitor.wait_for(120s), 0);
}

// A monitor frozen (SIGSTOP) while its FFmpeg records: once its record is stale the room reads
// as not known, yet every guard that must not stop a recording counts it, until the monitor
// goes on and tells its state again.
TEST_F(MonitorProcess, AFrozenMonitorsRoomKeepsEveryGuardClosed) {
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = 300.0});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));
  auto& monitor = start("monitor");
  const auto recording = [&] {
    return room_state::read_room_state(paths_.runtime, "9001").state ==
           room_state::State::recording;
  };
  ASSERT_TRUE(eventually(recording, 120s)) << testing::read_file(root_ / "err.log");
  ASSERT_EQ(::kill(monitor.pid(), SIGSTOP), 0);
  const auto frozen_at = std::chrono::steady_clock::now();
  // The record goes stale 35 s after its last refresh, at most 45 s after the freeze.
  ASSERT_TRUE(eventually(
      [&] {
        return room_state::read_room_state(paths_.runtime, "9001").state ==
               room_state::State::unknown;
      },
      120s));
  const auto read = room_state::read_room_state(paths_.runtime, "9001");
  EXPECT_TRUE(read.monitor_holds_room);
  EXPECT_EQ(read.pid, monitor.pid());
  EXPECT_FALSE(testing::descendants_of(monitor.pid()).empty())
      << "FFmpeg records on beside its frozen monitor";
  const Json status = service::service_status(config_, false);
  EXPECT_EQ(status["rooms"][0]["state"], "unknown");
  EXPECT_EQ(status["rooms"][0]["reason"],
            "该直播间的监控进程仍在运行，但超过35秒没有报告状态，暂时无法确认是否在录制");
  EXPECT_TRUE(recording_rooms::recording_rooms(config_).may_record("9001"));
  EXPECT_EQ(local_api::local_update_status(config_)["activity"], "busy");
  EXPECT_TRUE(local_api::backend_restart_block_reason(config_).has_value());
  EXPECT_EQ(shell::recording_rooms(data_), 1);
  std::printf("[frozen] unknown %.1fs after the freeze\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen_at).count());

  ASSERT_EQ(::kill(monitor.pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually(recording, 60s)) << log();
  monitor.terminate();
  EXPECT_EQ(monitor.wait_for(120s), 0);
}

struct DesktopRoots {
  DesktopRoots() {
    fs::create_directories(data);
    utils::reset_fixed_paths_for_testing();
  }
  ~DesktopRoots() { utils::reset_fixed_paths_for_testing(); }
  DesktopRoots(const DesktopRoots&) = delete;
  DesktopRoots& operator=(const DesktopRoots&) = delete;

  testing::TempDir root;
  const fs::path data = root / "data";
  ScopedEnv data_env{std::string(utils::kDataRootEnv), data.string()};
  ScopedEnv media_env{"VOSKETRA_MEDIA_ROOT", (root / "media").string()};
  ScopedEnv config_env{std::string(utils::kConfigPathEnv), std::nullopt};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv desktop_env{"VOSKETRA_DESKTOP", "1"};
  ScopedEnv smoke_env{"VOSKETRA_WINDOWS_MONITOR_SMOKE", std::nullopt};
  ScopedEnv pid_env{"VOSKETRA_SUPERVISOR_PID", std::nullopt};
  FakeLiveSite site;
  testing::LocalSiteEnv site_env{site};
};

// The whole product path: a desktop supervisor starts the monitor of an enabled anchor, which
// records the live room until the user pauses monitoring.
TEST(SupervisedRecording, EnabledAnchorIsRecordedAndAPauseStopsItCleanly) {
  DesktopRoots roots;
  testing::TempDir& root = roots.root;
  const fs::path& data = roots.data;
  FakeLiveSite& site = roots.site;

  auto supervisor =
      testing::spawn_logged({VOSKETRA_BACKEND_PATH, "supervise"}, root.path(), root.path());
  const fs::path workspace_config = data / "workspaces" / "anonymous" / "config.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "runtime" / "monitor.paused.ack"); }))
      << testing::read_file(root / "err.log");

  const std::string live = site.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
  site.set_live_page("9001", FakeLiveSite::live_page_with({site.url(live)}));
  Json config = utils::read_json(workspace_config);
  testing::record_fake_room(config, 2, 1);
  utils::write_json(workspace_config, config);
  config = config::load_config(workspace_config);
  const fs::path recordings = utils::get_project_paths(config).recordings;

  service::start_monitor(config);
  fs::path session;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::recursive_directory_iterator(recordings)) {
      if (entry.path().filename() == "segment_0002.mkv") {
        session = entry.path().parent_path().parent_path();
        return true;
      }
    }
    return false;
  })) << testing::read_file(root / "err.log");
  service::stop_service(config);

  const Json record = utils::read_json(session / "session.json");
  EXPECT_EQ(record["status"], "stopped");
  EXPECT_EQ(record["stop_reason"], "installer_update");
  EXPECT_GE(record["segments"].size(), 2u);
  EXPECT_FALSE(instance_lock::lock_is_held(data / "runtime" / "monitor.lock"));

  supervisor.terminate();
  EXPECT_TRUE(supervisor.wait_for(30s));
}

// A pause while a live is recorded: it is answered once recording has ended, and the owner then
// hands the finished segments over and makes what they need next before it exits, instead of
// leaving them for the next start: their processing (ended here at its first step, the audio
// extraction, by a stand-in that waits for the test), or with the confirmation gate on the
// waiting session's confirmation samples.
TEST(SupervisedRecording, APauseLeavesNoFinishedSegmentWaitingForTheNextStart) {
  const auto ffmpeg = platform::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  const struct Case {
    std::string name;
    bool gate;
    std::string paused_in;  // the segment whose writing the pause interrupts
  } cases[] = {
      {"gate off", false, "segment_0003.mkv"},
      {"gate on", true, "segment_0001.mkv"},
  };
  for (const Case& item : cases) {
    DesktopRoots roots;
    testing::TempDir& root = roots.root;
    const fs::path& data = roots.data;
    FakeLiveSite& site = roots.site;
    const fs::path gate = root / "processing-may-go-on";
    const fs::path stand_ins = root / "stand-ins";
    testing::write_file(stand_ins / "ffmpeg",
                        "#!/bin/sh\ncase \"$*\" in *pcm_s16le*)\n  waited=0\n  while [ ! -e '" +
                            gate.string() +
                            "' ] && [ $waited -lt 3000 ]; do sleep 0.1; waited=$((waited + 1)); "
                            "done\n  exit 1\n;;\nesac\nexec '" +
                            ffmpeg->string() + "' \"$@\"\n");
    fs::permissions(stand_ins / "ffmpeg", fs::perms::owner_all);

    auto supervisor = testing::spawn_logged(
        {VOSKETRA_BACKEND_PATH, "supervise"}, root.path(), root.path(),
        testing::environment_with_path(stand_ins.string() + ":" +
                                       platform::get_env("PATH").value_or("")));
    const fs::path workspace_config = data / "workspaces" / "anonymous" / "config.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "runtime" / "monitor.paused.ack"); }))
        << item.name << testing::read_file(root / "err.log");
    const std::string live = site.add_live_flv("room", FakeMediaSpec{.seconds = 120.0});
    site.set_live_page("9001", FakeLiveSite::live_page_with({site.url(live)}));
    Json config = utils::read_json(workspace_config);
    testing::record_fake_room(config, 2, 1);
    config["automation"]["require_recording_confirmation"] = item.gate;
    utils::write_json(workspace_config, config);
    config = config::load_config(workspace_config);
    const utils::ProjectPaths paths = utils::get_project_paths(config);
    const fs::path processing_lock = data / "runtime" / "processing.lock";

    service::start_monitor(config);
    fs::path session;
    ASSERT_TRUE(eventually([&] {
      for (const auto& entry : fs::recursive_directory_iterator(paths.recordings)) {
        if (entry.path().filename() == item.paused_in) {
          session = entry.path().parent_path().parent_path();
          return true;
        }
      }
      return false;
    })) << item.name
        << testing::read_file(root / "err.log");
    service::stop_service(config);
    // Recording has ended and the pause is answered while the owner still has work to finish.
    EXPECT_EQ(utils::read_json(session / "session.json")["status"], "stopped") << item.name;
    EXPECT_FALSE(instance_lock::lock_is_held(data / "runtime" / "monitor.lock")) << item.name;
    if (!item.gate) {
      EXPECT_TRUE(instance_lock::lock_is_held(processing_lock)) << item.name;
    }
    testing::write_file(gate, "");
    ASSERT_TRUE(eventually([&] { return !instance_lock::lock_is_held(processing_lock); }, 240s))
        << item.name << testing::read_file(paths.logs / "vosket.log");

    task_store::TaskStore store(task_queue::task_database_path(config));
    const auto rows = store.for_session(session);
    const Json review = utils::read_optional_json_object(session / intake_review::kStateFileName);
    if (item.gate) {
      EXPECT_EQ(review.value("status", ""), "pending") << item.name << review.dump();
      EXPECT_TRUE(rows.empty()) << item.name;
    } else {
      // Every segment with media was handed over and its processing ran before the owner ended.
      std::set<std::string> processed;
      for (const Json& row : rows) {
        EXPECT_EQ(row["attempts"], 1) << item.name << row.dump();
        processed.insert(fs::path(row.value("source", "")).filename().string());
      }
      for (const auto& entry : fs::directory_iterator(session / "segments")) {
        const std::string name = entry.path().filename().string();
        const bool kept_aside =
            testing::read_file(paths.logs / "vosket.log").find("保留文件但不生成切片：" + name) !=
            std::string::npos;
        EXPECT_TRUE(processed.count(name) == 1 || kept_aside) << item.name << ": " << name;
      }
      EXPECT_TRUE(processed.count("segment_0003.mkv") == 1 ||
                  processed.count("segment_0002.mkv") == 1)
          << item.name;
    }
    supervisor.terminate();
    EXPECT_TRUE(supervisor.wait_for(30s)) << item.name;
  }
}

// Two rooms recorded, paused while the owner's processing waits (the audio extraction held by a
// stand-in until the test lets it go), started again during that drain and paused again: the
// second room's segments and those of the owner started during the drain, which never took
// the processing over, are processed before the last owner exits, each once.
TEST(SupervisedRecording, APauseDuringAnEarlierPausesDrainLeavesNoRoomsSegmentsWaiting) {
  const auto ffmpeg = platform::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  DesktopRoots roots;
  const fs::path& data = roots.data;
  FakeLiveSite& site = roots.site;
  const fs::path gate = roots.root / "processing-may-go-on";
  const fs::path stand_ins = roots.root / "stand-ins";
  testing::write_file(stand_ins / "ffmpeg",
                      "#!/bin/sh\ncase \"$*\" in *pcm_s16le*)\n  waited=0\n  while [ ! -e '" +
                          gate.string() +
                          "' ] && [ $waited -lt 3000 ]; do sleep 0.1; waited=$((waited + 1)); "
                          "done\n  exit 1\n;;\nesac\nexec '" +
                          ffmpeg->string() + "' \"$@\"\n");
  fs::permissions(stand_ins / "ffmpeg", fs::perms::owner_all);
  auto supervisor = testing::spawn_logged(
      {VOSKETRA_BACKEND_PATH, "supervise"}, roots.root.path(), roots.root.path(),
      testing::environment_with_path(stand_ins.string() + ":" +
                                     platform::get_env("PATH").value_or("")));
  const fs::path workspace_config = data / "workspaces" / "anonymous" / "config.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "runtime" / "monitor.paused.ack"); }))
      << testing::read_file(roots.root / "err.log");
  for (const std::string room : {"9001", "9002"}) {
    const std::string live = site.add_live_flv("room" + room, FakeMediaSpec{.seconds = 300.0});
    site.set_live_page(room, FakeLiveSite::live_page_with({site.url(live)}));
  }
  Json config = utils::read_json(workspace_config);
  testing::record_fake_room(config, 2, 1);
  config["anchors"].push_back(
      Json{{"id", "2"}, {"name", "第二主播"}, {"room_id", "9002"}, {"enabled", true}});
  config["automation"]["require_recording_confirmation"] = false;
  utils::write_json(workspace_config, config);
  config = config::load_config(workspace_config);
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  const auto sessions_with = [&](const std::string& segment) {
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(paths.recordings)) {
      if (entry.path().filename() == segment) {
        found.insert(entry.path().parent_path().parent_path());
      }
    }
    return found;
  };

  service::start_monitor(config);
  ASSERT_TRUE(eventually([&] { return sessions_with("segment_0003.mkv").size() == 2; }))
      << testing::read_file(paths.logs / "vosket.log");
  service::stop_service(config);
  service::start_monitor(config);
  ASSERT_TRUE(eventually([&] { return sessions_with("segment_0002.mkv").size() == 4; }))
      << testing::read_file(paths.logs / "vosket.log");
  service::stop_service(config);
  testing::write_file(gate, "");

  // Every segment with media is processed once, or was kept aside as too short.
  task_store::TaskStore store(task_queue::task_database_path(config));
  std::string missing;
  const bool all_processed = eventually(
      [&] {
        missing.clear();
        const std::string log = testing::read_file(paths.logs / "vosket.log");
        for (const fs::path& session : sessions_with("segment_0001.mkv")) {
          std::map<std::string, Json> rows;
          for (const Json& row : store.for_session(session)) {
            rows[fs::path(row.value("source", "")).filename().string()] = row;
          }
          for (const auto& entry : fs::directory_iterator(session / "segments")) {
            const std::string name = entry.path().filename().string();
            const auto row = rows.find(name);
            const bool processed = row != rows.end() && row->second["status"] == "failed" &&
                                   row->second["attempts"] == 1;
            if (!processed && log.find("保留文件但不生成切片：" + name) == std::string::npos) {
              missing += session.filename().string() + "/" + name + " ";
            }
          }
        }
        return missing.empty();
      },
      300s);
  EXPECT_TRUE(all_processed) << missing << testing::read_file(paths.logs / "vosket.log");
  supervisor.terminate();
  EXPECT_TRUE(supervisor.wait_for(60s));
}

}  // namespace
}  // namespace vosketra
