// The monitor module's pure pieces and its loop in this process, against the fake live site,
// with every wait going through a recording sleeper.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>

#include "config/instance_lock.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "fakes/fake_live_site.hpp"
#include "review/intake_review.hpp"
#include "roles/diagnostic_upload.hpp"
#include "roles/main.hpp"
#include "roles/runtime_health.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "roles/update_protocol.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_reply.hpp"
#include "support/file_size_limit.hpp"
#include "support/folder_swapper.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::main {
namespace {

namespace fs = std::filesystem;
using testing::FakeLiveSite;
using testing::FakeReply;
using testing::ScopedEnv;
using testing::TempDir;

// A plain-text answer with the given status.
testing::FakeReply plain_reply(int status, std::string body) {
  return testing::status_reply(status, std::move(body), "text/plain");
}

TEST(RetrySchedule, ThreeFastRetriesThenTheNormalInterval) {
  struct Case {
    int streak;
    double retry, check;
    int limit;
    double seconds;
    bool fast;
  } cases[] = {
      {1, 10, 120, 3, 10, true},   {2, 10, 120, 3, 20, true},   {3, 10, 120, 3, 40, true},
      {4, 10, 120, 3, 120, false}, {9, 10, 120, 3, 120, false}, {0, 10, 120, 3, 10, true},
      {3, 10, 30, 3, 30, true},    {1, 0, 5, 3, 1, true},       {1, 10, 120, 0, 120, false},
      {1, 50, 20, 3, 50, true},
  };
  for (const auto& item : cases) {
    const RetryWait wait = source_retry_schedule(item.streak, item.retry, item.check, item.limit);
    EXPECT_DOUBLE_EQ(wait.seconds, item.seconds) << item.streak << "/" << item.retry;
    EXPECT_EQ(wait.fast_retry, item.fast) << item.streak << "/" << item.retry;
  }
}

TEST(OfflineEvidence, OnlyAReliableObservedSourceCounts) {
  const Json good = {{"reliable", true}, {"source", "room_api"}, {"observed_at", "t"}};
  auto with = [&](const char* key, const Json& value) {
    Json evidence = good;
    evidence[key] = value;
    return Json{{"offline_evidence", evidence}};
  };
  EXPECT_TRUE(reliable_offline_evidence(Json{{"offline_evidence", good}}));
  for (const Json& bad :
       {with("reliable", "true"), with("reliable", 1), with("source", "  "),
        with("observed_at", nullptr), Json{{"offline_evidence", "yes"}}, Json::object(), Json()}) {
    EXPECT_FALSE(reliable_offline_evidence(bad)) << bad.dump();
  }
}

TEST(SourceMessages, CategoriesAndFallbacks) {
  EXPECT_EQ(source_failure_message("auth_required"),
            "平台要求用户授权后才能检测直播源；当前未确认主播是否开播");
  EXPECT_EQ(source_failure_message("restricted", "x"),
            "平台暂未返回可验证直播线路；当前未确认主播是否开播");
  EXPECT_EQ(source_failure_message("network"), "直播源网络检测暂时失败；当前未确认主播是否开播");
  EXPECT_EQ(source_failure_message("probe_failed"),
            "已发现直播线路，但均未通过FFprobe验证，线路未验证");
  EXPECT_EQ(source_failure_message("other", "原因"), "原因");
  EXPECT_EQ(source_failure_message(""), "直播源检测受限；当前未确认主播是否开播");
}

TEST(SourceDetails, FailureClearsEveryStreamValue) {
  const Json detection = {{"status", "live"},
                          {"reason", "已发现"},
                          {"candidate_count", 3},
                          {"verified_count", 2},
                          {"failure_category", ""}};
  const Json best = {{"width", 1080},
                     {"height", 1920},
                     {"fps", 29.97},
                     {"bitrate", 4000},
                     {"codec", "hevc"},
                     {"protocol", "flv"},
                     {"selection_reason", "最高"}};
  const Json live = source_heartbeat_details(detection, best, "已验证直播源");
  EXPECT_EQ(live["source_status"], "live");
  EXPECT_EQ(live["source_message"], "已验证直播源");
  EXPECT_EQ(live["source_verified_count"], 2);
  EXPECT_EQ(live["source_width"], 1080);
  EXPECT_EQ(live["source_fps"], 29.97);
  EXPECT_EQ(live["source_codec"], "hevc");

  const Json failed =
      source_heartbeat_details(Json{{"status", "source_unavailable"}}, Json(), "网络", "network");
  Json expected = {{"source_status", "source_unavailable"},
                   {"source_message", "网络"},
                   {"source_failure_category", "network"},
                   {"source_offline_confirmed", false},
                   {"source_candidate_count", 0},
                   {"source_verified_count", 0},
                   {"source_width", 0},
                   {"source_height", 0},
                   {"source_fps", 0.0},
                   {"source_bitrate", 0},
                   {"source_codec", ""},
                   {"source_protocol", ""},
                   {"source_selection_reason", ""},
                   {"source_checked_at", failed["source_checked_at"]}};
  EXPECT_EQ(failed, expected);
  EXPECT_TRUE(failed["source_checked_at"].get<std::string>().size() == 25);
  // Keys match exactly, so a later failure overwrites every value of an earlier success.
  for (const auto& [key, value] : live.items()) {
    EXPECT_TRUE(failed.contains(key)) << key;
  }

  Json odd = best;
  odd["fps"] = -3.0;
  odd["width"] = -1;
  const Json clamped = source_heartbeat_details(Json{{"candidate_count", -4}}, odd);
  EXPECT_EQ(clamped["source_status"], "live");
  EXPECT_EQ(clamped["source_message"], "直播源检测受限");
  EXPECT_EQ(clamped["source_fps"], 0.0);
  EXPECT_EQ(clamped["source_width"], 0);
  EXPECT_EQ(clamped["source_candidate_count"], 0);
}

TEST(ExitAfterRecording, SignalsAndInstallerUpdateEndTheLoop) {
  struct Case {
    std::optional<std::string> reason;
    bool exits;
  } cases[] = {{"signal_sigterm", true},   {"signal_15", true},
               {"installer_update", true}, {"higher_quality_stream_available", false},
               {"disk_critical", false},   {std::nullopt, false}};
  for (const auto& item : cases) {
    recorder::RecordResult result;
    result.stop_reason = item.reason;
    EXPECT_EQ(should_exit_after_recording(result), item.exits) << item.reason.value_or("none");
  }
}

// ---- The loop ---------------------------------------------------------------------------

// The loop's clock and sleeper: after each wait the script may change the world before the
// loop goes on.
class LoopTime : public testing::ScriptedTime {
 public:
  explicit LoopTime(std::function<void(int)> script) { on_sleep = std::move(script); }
  LoopHooks hooks() { return LoopHooks{this, this}; }
  std::vector<double> waits() const {
    std::vector<double> seconds;
    for (const auto duration : slept) {
      seconds.push_back(std::chrono::duration<double>(duration).count());
    }
    return seconds;
  }
};

volatile std::sig_atomic_t g_earlier_terminations = 0;
extern "C" void count_termination(int) { g_earlier_terminations = g_earlier_terminations + 1; }

// The handling the program had before the loop: a counter, so a termination request that
// reaches it is seen.
class EarlierTerminationHandler {
 public:
  EarlierTerminationHandler() {
    g_earlier_terminations = 0;
    struct sigaction action {};
    action.sa_handler = count_termination;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &saved_);
  }
  ~EarlierTerminationHandler() { ::sigaction(SIGTERM, &saved_, nullptr); }
  EarlierTerminationHandler(const EarlierTerminationHandler&) = delete;
  EarlierTerminationHandler& operator=(const EarlierTerminationHandler&) = delete;

 private:
  struct sigaction saved_ {};
};

class MonitorLoopTest : public ::testing::Test {
 protected:
  MonitorLoopTest() { utils::reset_fixed_paths_for_testing(); }
  ~MonitorLoopTest() override { utils::reset_fixed_paths_for_testing(); }

  Json loop_config() const {
    Json paths = Json::object();
    for (const char* key :
         {"recordings", "outputs", "logs", "runtime", "account_runtime", "exports", "cache"}) {
      paths[key] = (root / key).string();
    }
    return Json{
        {"anchor", {{"name", "测试主播"}, {"room_id", "9001"}}},
        {"paths", paths},
        {"monitor",
         {{"check_interval_seconds", 120},
          {"error_retry_seconds", 10},
          {"request_timeout_seconds", 5}}},
        {"stream",
         {{"max_probe_candidates", 8}, {"probe_timeout_seconds", 15}, {"minimum_short_side", 100}}},
        {"recording", {{"segment_seconds", 2}, {"container", "mkv"}}},
        {"automation", {{"segment_poll_seconds", 1}}},
        {"storage", {{"critical_free_gb", 0.01}}},
        {"diagnostics", {{"auto_upload_failures", true}}}};
  }

  // The room as the site shows it between lives: confirmed off the air.
  static void confirmed_offline(FakeLiveSite& site) {
    FakeReply page;
    page.body = "<html>还没有开播</html>";
    site.set_live_page("9001", page);
    site.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  }

  Json heartbeat() const {
    return utils::read_json(root / "account_runtime" / runtime_health::kMonitorHealthName);
  }

  // The loop on a thread of its own with the real sleeper; whatever the test finds, an update
  // freeze ends the loop before the test does.
  class LoopInBackground {
   public:
    LoopInBackground(const Json& config, const logging::Logger& logger)
        : config_(config), result_(std::async(std::launch::async, [&config, logger] {
            return monitor_loop(config, logger, {});
          })) {}
    ~LoopInBackground() {
      if (result_.valid()) {
        update_protocol::create_update_freeze(config_);
        result_.wait();
      }
    }
    LoopInBackground(const LoopInBackground&) = delete;
    LoopInBackground& operator=(const LoopInBackground&) = delete;
    // The exit code once the loop has ended within `limit`; nullopt when it runs on.
    std::optional<int> ended_within(std::chrono::seconds limit) {
      if (result_.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
      }
      return result_.get();
    }

   private:
    const Json& config_;
    std::future<int> result_;
  };
  // The queued diagnostics: their state files. An upload under way keeps its bundle in a
  // folder named like the event beside its state file, which is no second diagnostic.
  std::size_t diagnostics() const {
    const fs::path folder = root / "account_runtime" / diagnostic_upload::kStateFolderName;
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      count += it->path().extension() == ".json" && it->is_regular_file() ? 1 : 0;
    }
    return count;
  }

  TempDir root;
  ScopedEnv data_root{std::string(utils::kDataRootEnv), root.path().string()};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
  ScopedEnv owner{std::string(utils::kProcessorOwnerEnv), std::nullopt};
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testing::CapturedLog>> log =
      testing::CapturedLog::make();
};

TEST_F(MonitorLoopTest, FailingSiteBacksOffAndConfirmedOfflineResetsTheStreak) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  auto failing = [&] {
    site.set_live_page("9001", plain_reply(503, "down"));
    site.set_room_api("9001", plain_reply(503, "down"));
  };
  failing();
  LoopTime sleeper([&](int count) {
    if (count == 4) {
      confirmed_offline(site);
    } else if (count == 5) {
      failing();
    } else if (count == 6) {
      // The processing starts beside the loop; the heartbeat shows it once it runs.
      EXPECT_TRUE(testing::eventually(
          [&] { return heartbeat()["details"].value("processing_enabled", false); }));
      std::raise(SIGTERM);
    }
  });
  EXPECT_EQ(monitor_loop(loop_config(), log.first, LoopOptions{}, sleeper.hooks()), 0);

  EXPECT_EQ(sleeper.waits(), (std::vector<double>{10, 20, 40, 120, 120, 10}));
  EXPECT_EQ(diagnostics(), 1u);
  const Json state = heartbeat();
  EXPECT_EQ(state["state"], "stopped");
  EXPECT_EQ(state["details"]["anchor_room_id"], "9001");
  EXPECT_EQ(state["details"]["startup_complete"], true);
  EXPECT_EQ(state["details"]["processing_enabled"], true);
  EXPECT_EQ(state["details"]["source_status"], "source_unavailable");
  EXPECT_EQ(state["details"]["source_failure_category"], "network");
  EXPECT_EQ(state["details"]["source_message"], "直播源网络检测暂时失败；当前未确认主播是否开播");
  EXPECT_EQ(state["details"]["source_offline_confirmed"], false);
  const auto records = log.second->records();
  auto count = [&](std::string_view text) {
    return std::count_if(records.begin(), records.end(),
                         [&](const auto& record) { return record.second == text; });
  };
  EXPECT_EQ(count("直播源检测受限：直播源网络检测暂时失败；当前未确认主播是否开播；40秒后进行第3/"
                  "3次有限重试"),
            1);
  EXPECT_EQ(count("直播源检测受限：直播源网络检测暂时失败；当前未确认主播是否开播；120秒后恢复常规"
                  "监控检查"),
            1);
  EXPECT_EQ(count("当前未开播"), 1);
  EXPECT_EQ(count("收到停止信号：SIGTERM"), 1);
  // The disk is looked at on the loop's clock: at the start and again once 300 s have passed.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& record) { return record.second.starts_with("磁盘："); }),
            2);
}

// From the moment a monitor is told to stop, its heartbeat says so while the loop is still
// busy: a start that comes during the ending knows at once that this monitor is going.
TEST_F(MonitorLoopTest, TheHeartbeatSaysStoppingAsSoonAsTheMonitorIsToldToStop) {
  const Json config = loop_config();
  const struct Case {
    std::string name;
    std::function<void()> tell;
  } cases[] = {
      {"termination request", [] { std::raise(SIGTERM); }},
      {"update freeze", [&] { update_protocol::create_update_freeze(config); }},
  };
  for (const Case& item : cases) {
    fs::remove_all(root / "runtime");
    FakeLiveSite site;
    testing::LocalSiteEnv env(site);
    confirmed_offline(site);
    std::string seen;
    // The loop is held inside its first wait: only the watch beside it can notice the stop.
    LoopTime sleeper([&](int count) {
      if (count == 1) {
        item.tell();
        testing::eventually([&] { return heartbeat().value("state", "") == "stopping"; });
        seen = heartbeat().value("state", "");
      }
    });
    EXPECT_EQ(monitor_loop(config, log.first, LoopOptions{}, sleeper.hooks()), 0) << item.name;
    EXPECT_EQ(seen, "stopping") << item.name;
    EXPECT_EQ(heartbeat()["state"], "stopped") << item.name;
  }
}

TEST_F(MonitorLoopTest, OnceModeEndsAfterOneDetectionOfAnUnreachableSite) {
  // Nothing listens on port 1 of the loopback address: every request is refused.
  ScopedEnv dev("VOSKETRA_LOCAL_DEV", "1");
  ScopedEnv origin("VOSKETRA_DOUYIN_BASE_URL", "http://127.0.0.1:1");
  LoopTime sleeper([](int) {});
  LoopOptions options;
  options.once = true;
  EXPECT_EQ(monitor_loop(loop_config(), log.first, options, sleeper.hooks()), 0);
  EXPECT_TRUE(sleeper.waits().empty());
  const Json state = heartbeat();
  EXPECT_EQ(state["state"], "stopped");
  EXPECT_EQ(state["details"]["source_status"], "source_unavailable");
  EXPECT_EQ(state["details"]["source_failure_category"], "network");
}

TEST_F(MonitorLoopTest, UpdateFreezeAtStartStopsBeforeAnyDetection) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  const Json config = loop_config();
  fs::create_directories(root / "runtime");
  testing::write_file(root / "runtime" / "update.freeze", "supervisor-freeze-v1\n");
  LoopTime sleeper([](int) {});
  EXPECT_EQ(monitor_loop(config, log.first, LoopOptions{}, sleeper.hooks()), 0);
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(heartbeat()["state"], "stopped");
}

TEST_F(MonitorLoopTest, TheBannerNamesTheConfiguredSegmentLength) {
  const struct Case {
    int segment_seconds;
    std::string_view line;
  } cases[] = {
      {1800, "处理方式：30分钟分段完成即入后台队列，录制持续进行"},
      {80, "处理方式：80秒分段完成即入后台队列，录制持续进行"},
      {60, "处理方式：1分钟分段完成即入后台队列，录制持续进行"},
      {90, "处理方式：90秒分段完成即入后台队列，录制持续进行"},
      {7200, "处理方式：120分钟分段完成即入后台队列，录制持续进行"},
  };
  fs::create_directories(root / "runtime");
  testing::write_file(root / "runtime" / "update.freeze", "supervisor-freeze-v1\n");
  for (const Case& item : cases) {
    Json config = loop_config();
    config["recording"]["segment_seconds"] = item.segment_seconds;
    auto [logger, captured] = testing::CapturedLog::make();
    LoopTime sleeper([](int) {});
    EXPECT_EQ(monitor_loop(config, logger, LoopOptions{}, sleeper.hooks()), 0);
    std::vector<std::string> lines;
    for (const auto& record : captured->records()) {
      if (record.second.starts_with("处理方式：")) {
        lines.push_back(record.second);
      }
    }
    EXPECT_EQ(lines, std::vector<std::string>{std::string(item.line)}) << item.segment_seconds;
  }
}

TEST_F(MonitorLoopTest, CooperativeStopIsAFreezeAlwaysAndAPauseOrRestartOnlyOnTheDesktop) {
  const Json config = loop_config();
  struct Case {
    std::string name;
    std::optional<std::string> desktop;
    std::function<void()> marker;
    bool stops;
  } cases[] = {
      {"nothing", "1", [] {}, false},
      {"freeze", std::nullopt, [&] { update_protocol::create_update_freeze(config); }, true},
      {"pause on the desktop", " 1 ",
       [&] { testing::write_file(service::desktop_pause_path(config), ""); }, true},
      {"restart on the desktop", "1",
       [&] { testing::write_file(service::desktop_restart_path(config), ""); }, true},
      {"pause outside the desktop", std::nullopt,
       [&] { testing::write_file(service::desktop_pause_path(config), ""); }, false},
      {"restart outside the desktop", "0",
       [&] { testing::write_file(service::desktop_restart_path(config), ""); }, false},
  };
  for (const auto& item : cases) {
    fs::remove_all(root / "runtime");
    fs::create_directories(root / "runtime");
    ScopedEnv desktop_env("VOSKETRA_DESKTOP", item.desktop);
    item.marker();
    EXPECT_EQ(cooperative_stop_requested(config), item.stops) << item.name;
  }
}

// The marker a new supervisor writes for the monitors of its dead predecessor leaves the
// monitors of a running supervisor alone; every other restart marker, and the recovery marker
// for a monitor whose supervisor is gone, still ends a monitor.
TEST_F(MonitorLoopTest, TheRecoveryMarkerStopsOnlyMonitorsWhoseSupervisorIsGone) {
  const Json config = loop_config();
  ScopedEnv desktop_env("VOSKETRA_DESKTOP", "1");
  const std::string parent = std::to_string(::getppid());
  // This process runs, but is not its own parent.
  const std::string stranger = std::to_string(::getpid());
  const std::string recovery = "supervisor_recovery\n";
  struct Case {
    std::string name;
    std::optional<std::string> supervisor;
    std::optional<std::string> marker;  // nullopt: a link to a file holding the recovery text
    bool stops;
  } cases[] = {
      {"recovery, own supervisor runs", parent, recovery, false},
      {"recovery, supervisor gone", stranger, recovery, true},
      {"recovery, no supervisor", std::nullopt, recovery, true},
      {"recovery, unusable pid", "0x1", recovery, true},
      {"without its line end", parent, "supervisor_recovery", true},
      {"with a byte more", parent, recovery + " ", true},
      {"account refresh", parent, "account_refresh\n", true},
      {"empty", parent, "", true},
      {"a link to the recovery text", parent, std::nullopt, true},
  };
  for (const auto& item : cases) {
    fs::remove_all(root / "runtime");
    fs::create_directories(root / "runtime");
    ScopedEnv supervisor_env("VOSKETRA_SUPERVISOR_PID", item.supervisor);
    const fs::path marker = service::desktop_restart_path(config);
    if (item.marker) {
      testing::write_file(marker, *item.marker);
    } else {
      testing::write_file(root / "recovery.txt", recovery);
      fs::create_symlink(root / "recovery.txt", marker);
    }
    EXPECT_EQ(cooperative_stop_requested(config), item.stops) << item.name;
  }
  // A pause concerns every monitor.
  ScopedEnv supervisor_env("VOSKETRA_SUPERVISOR_PID", parent);
  testing::write_file(service::desktop_pause_path(config), "");
  EXPECT_TRUE(cooperative_stop_requested(config));
}

// A termination request reaches a loop that waits out a long interval: it ends within about a
// second instead of at the end of the wait.
TEST_F(MonitorLoopTest, ATerminationRequestEndsALongWaitAtOnce) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  confirmed_offline(site);
  ScopedEnv not_owner(std::string(utils::kProcessorOwnerEnv), "0");
  Json config = loop_config();
  config["monitor"]["check_interval_seconds"] = 3600;
  const fs::path health =
      root / "account_runtime" / runtime_health::monitor_room_health_name("9001");
  LoopInBackground loop(config, log.first);
  ASSERT_TRUE(testing::eventually(
      [&] { return utils::read_optional_json_object(health).value("state", "") == "offline"; }));
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(loop.ended_within(std::chrono::seconds(10)), 0)
      << "the loop waited on after the termination request";
  EXPECT_EQ(utils::read_json(health)["state"], "stopped");
}

// An owner whose predecessor still finishes its processing records at once and takes the
// processing over when the processing lock comes free; until then it writes no queue heartbeat.
TEST_F(MonitorLoopTest, AnOwnerWaitsForTheProcessingLockBesideTheLoop) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  confirmed_offline(site);
  Json config = loop_config();
  config["monitor"]["check_interval_seconds"] = 3600;
  instance_lock::InstanceLock predecessor(service::processing_lock_path(config));
  predecessor.acquire();
  const fs::path pipeline = root / "account_runtime" / runtime_health::kPipelineHealthName;
  const fs::path health = root / "account_runtime" / runtime_health::kMonitorHealthName;
  LoopInBackground loop(config, log.first);
  ASSERT_TRUE(testing::eventually(
      [&] { return utils::read_optional_json_object(health).value("state", "") == "offline"; }));
  EXPECT_EQ(heartbeat()["details"]["startup_complete"], true);
  // Only a negative can show that the queue waits: it has not started a few tries later.
  EXPECT_FALSE(testing::eventually([&] { return fs::exists(pipeline); }, std::chrono::seconds(3)));
  EXPECT_EQ(heartbeat()["details"]["processing_enabled"], false);
  predecessor.release();
  EXPECT_TRUE(testing::eventually(
      [&] { return utils::read_optional_json_object(pipeline).value("state", "") == "running"; }));
  update_protocol::create_update_freeze(config);
  EXPECT_EQ(loop.ended_within(std::chrono::seconds(60)), 0);
  EXPECT_EQ(utils::read_json(pipeline)["state"], "stopped");
  EXPECT_FALSE(instance_lock::lock_is_held(service::processing_lock_path(config)));
}

// The heartbeat says processing runs only while the owner holds processing.lock, and what keeps
// the owner from it is logged once per change, not at every try: a side file made a folder,
// then a program holding it, then nothing.
TEST_F(MonitorLoopTest, ProcessingIsEnabledOnlyWithTheLockAndEachObstacleIsLoggedOnce) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  confirmed_offline(site);
  Json config = loop_config();
  config["monitor"]["check_interval_seconds"] = 3600;
  const fs::path side = service::processing_lock_path(config).string() + ".owner";
  fs::create_directories(side);
  const fs::path pipeline = root / "account_runtime" / runtime_health::kPipelineHealthName;
  const fs::path health = root / "account_runtime" / runtime_health::kMonitorHealthName;
  auto count = [&](std::string_view part) {
    const auto records = log.second->records();
    return std::count_if(records.begin(), records.end(), [&](const auto& record) {
      return record.second.find(part) != std::string::npos;
    });
  };
  const std::string folder =
      "录播处理暂时无法进行：处理锁文件 processing.lock.owner 是文件夹而不是普通文件";
  LoopInBackground loop(config, log.first);
  ASSERT_TRUE(testing::eventually([&] { return count(folder) > 0; }));
  // Tried every second: a few tries later it is still said once.
  EXPECT_FALSE(testing::eventually([&] { return count(folder) > 1; }, std::chrono::seconds(3)));
  EXPECT_EQ(utils::read_optional_json_object(health)["details"]["processing_enabled"], false);
  EXPECT_FALSE(fs::exists(pipeline));
  EXPECT_EQ(count(root.path().string()), 0) << "the log names no folder of the machine";

  // The held file takes the folder's place in one step: between a removal and a new file the
  // loop, trying every second, could take the free side file itself.
  const fs::path held_side = side.string() + ".held";
  testing::write_file(held_side, "");
  std::optional<platform::FileLock> held(std::in_place, held_side,
                                         platform::FileAccess::owner_only);
  ASSERT_TRUE(held->try_lock());
  ASSERT_TRUE(testing::exchange_entries(side, held_side));
  fs::remove(held_side);
  const std::string program =
      "处理锁文件 processing.lock.owner 被不属于本程序监控的进程占用（pid=" +
      std::to_string(::getpid()) + "）";
  ASSERT_TRUE(testing::eventually([&] { return count(program) > 0; }));
  EXPECT_FALSE(testing::eventually([&] { return count(program) > 1; }, std::chrono::seconds(3)));
  EXPECT_EQ(utils::read_optional_json_object(health)["details"]["processing_enabled"], false);

  held.reset();
  EXPECT_TRUE(testing::eventually([&] {
    return utils::read_optional_json_object(health)["details"].value("processing_enabled", false);
  }));
  EXPECT_TRUE(testing::eventually(
      [&] { return utils::read_optional_json_object(pipeline).value("state", "") == "running"; }));
  EXPECT_EQ(count("已接管统一处理队列"), 1);
  EXPECT_EQ(count(folder), 1);
  update_protocol::create_update_freeze(config);
  EXPECT_EQ(loop.ended_within(std::chrono::seconds(60)), 0);
}

// Storage below the safety line blocks recording before any detection; a monitor that is not
// the owner reports under its room's heartbeat file and processes nothing.
TEST_F(MonitorLoopTest, LowDiskBlocksRecordingWithoutDetectingAndARoomMonitorReportsAlone) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  ScopedEnv not_owner(std::string(utils::kProcessorOwnerEnv), "0");
  Json config = loop_config();
  config["storage"]["critical_free_gb"] = 1e9;
  LoopTime sleeper([](int) { std::raise(SIGTERM); });
  EXPECT_EQ(monitor_loop(config, log.first, LoopOptions{}, sleeper.hooks()), 0);

  EXPECT_EQ(sleeper.waits(), (std::vector<double>{10}));
  EXPECT_TRUE(site.requests().empty());
  EXPECT_FALSE(fs::exists(root / "account_runtime" / runtime_health::kMonitorHealthName));
  const Json state =
      utils::read_json(root / "account_runtime" / runtime_health::monitor_room_health_name("9001"));
  EXPECT_EQ(state["state"], "stopped");
  EXPECT_TRUE(state["details"]["free_gb"].is_number());
  EXPECT_EQ(state["details"]["processing_enabled"], false);
  const auto records = log.second->records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) {
    return record.second == "磁盘空间不足，暂不启动新录制";
  }));
}

// FFmpeg broken after the monitor's start, the room live: every recording fails. The waits
// grow, one diagnostic tells of the whole run, and the heartbeat counts the failures with the
// next try, so the status can name the room; a live that has ended clears them.
TEST_F(MonitorLoopTest, ARecorderFailingEveryTimeWaitsLongerAndIsNamedInTheHeartbeat) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  ScopedEnv not_owner(std::string(utils::kProcessorOwnerEnv), "0");
  const std::string stream = site.add_flv_file("live", testing::FakeMediaSpec{.seconds = 2.0});
  site.set_live_page("9001", FakeLiveSite::live_page_with({site.url(stream)}));
  testing::FakePrograms programs;
  programs.add("ffmpeg", "#!/bin/sh\nexit 1\n");
  const auto state = [&] {
    return utils::read_json(root / "account_runtime" /
                            runtime_health::monitor_room_health_name("9001"))["details"];
  };
  LoopTime sleeper([&](int count) {
    if (count == 3) {
      EXPECT_EQ(state()["recording_failures"], 3);
      EXPECT_EQ(state()["recording_failure"], "FFmpeg异常退出，返回码：1");
      EXPECT_TRUE(state()["recording_retry_at"].is_string());
      confirmed_offline(site);
    } else if (count == 4) {
      EXPECT_EQ(state()["recording_failures"], 0);
      std::raise(SIGTERM);
    }
  });
  EXPECT_EQ(monitor_loop(loop_config(), log.first, LoopOptions{}, sleeper.hooks()), 0);

  EXPECT_EQ(sleeper.waits(), (std::vector<double>{10, 20, 40, 120}));
  EXPECT_EQ(diagnostics(), 1u);
}

TEST(RecordingRetry, DoublesFromTheIntervalUpToFiveMinutes) {
  EXPECT_EQ(recording_retry_seconds(30, 1), 30);
  EXPECT_EQ(recording_retry_seconds(30, 2), 60);
  EXPECT_EQ(recording_retry_seconds(30, 4), 240);
  EXPECT_EQ(recording_retry_seconds(30, 5), 300);
  EXPECT_EQ(recording_retry_seconds(30, 1000), 300);
  EXPECT_EQ(recording_retry_seconds(600, 3), 600);
  EXPECT_EQ(recording_retry_seconds(0, 1), 1);
}

// A session a dead monitor left at `recording` that the full disk keeps from being closed at
// the start is closed by the loop once the disk allows, so it never keeps the workspace busy.
TEST_F(MonitorLoopTest, AStaleSessionTheDiskKeptOpenIsClosedByALaterPass) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  confirmed_offline(site);
  ScopedEnv not_owner(std::string(utils::kProcessorOwnerEnv), "0");
  Json config = loop_config();
  config["storage"]["critical_free_gb"] = 1e9;
  const fs::path session = root / "recordings" / "测试主播" / "2026-12-14" / "s1";
  fs::create_directories(session / "segments");
  const fs::path record_path = session / "session.json";
  // Larger than the limit below, while the heartbeat stays under it.
  utils::write_json(record_path, Json{{"status", "recording"},
                                      {"anchor", {{"room_id", "9001"}}},
                                      {"note", std::string(8192, 'x')}});
  std::optional<testing::ScopedFileSizeLimit> full_disk(std::in_place, 4096);
  std::string status_while_full;
  LoopTime sleeper([&](int count) {
    if (count == 1) {
      status_while_full = utils::read_json(record_path)["status"];
      full_disk.reset();
    } else {
      std::raise(SIGTERM);
    }
  });
  EXPECT_EQ(monitor_loop(config, log.first, LoopOptions{}, sleeper.hooks()), 0);
  full_disk.reset();
  EXPECT_EQ(status_while_full, "recording");
  const Json closed = utils::read_json(record_path);
  EXPECT_EQ(closed["status"], "failed");
  EXPECT_TRUE(closed["ended_at"].is_string());
}

// The loop owns the stop signals only while it runs: a request it acted on is not raised
// again, and the earlier handling is back afterwards, also when the start-up fails.
TEST_F(MonitorLoopTest, TheEarlierSignalHandlingIsBackAfterTheLoopAndAfterAFailedStart) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  EarlierTerminationHandler earlier;
  Json config = loop_config();
  config["storage"]["critical_free_gb"] = 1e9;
  LoopTime time([](int) { std::raise(SIGTERM); });
  EXPECT_EQ(monitor_loop(config, log.first, LoopOptions{}, time.hooks()), 0);
  EXPECT_EQ(g_earlier_terminations, 0);
  std::raise(SIGTERM);
  EXPECT_EQ(g_earlier_terminations, 1);

  // A file where the runtime folder belongs: the loop cannot create its folders.
  testing::write_file(root / "blocked", "");
  config["paths"]["account_runtime"] = (root / "blocked" / "runtime").string();
  EXPECT_ANY_THROW(monitor_loop(config, log.first, LoopOptions{}, time.hooks()));
  std::raise(SIGTERM);
  EXPECT_EQ(g_earlier_terminations, 2);
}

// A `--once` run that a pause or restart marker stops at its start records nothing, and its
// owner finishes the jobs of its one recovery scan before the loop returns: a session waiting
// on disk is processed (here as far as the missing speech engine lets it), or, with the
// confirmation gate on as the product ships, gets its confirmation samples. So does the owner
// the supervisor starts during a pause to drain what a killed owner left under way.
TEST_F(MonitorLoopTest, AOnceRunStoppedAtItsStartFinishesItsScansJobs) {
  FakeLiveSite site;
  testing::LocalSiteEnv env(site);
  ScopedEnv desktop_env("VOSKETRA_DESKTOP", "1");
  const struct Case {
    std::string name;
    std::string marker;
    bool gate;
    bool once = true;
    // A killed owner left the segment's task under way.
    bool left_under_way = false;
  } cases[] = {
      {"pause", "monitor.paused", false},
      {"restart", "monitor.restart", false},
      {"pause with the gate", "monitor.paused", true},
      {"drain during a pause", "monitor.paused", false, false, true},
  };
  const TempDir media;
  testing::make_test_video(media / "segment.mkv", 3);
  for (const Case& item : cases) {
    Json config = loop_config();
    config["automation"]["require_recording_confirmation"] = item.gate;
    // The 3 s segment reaches the processing line, which every scan keeps.
    config["recording"]["minimum_process_segment_seconds"] = 1;
    // Its processing fails (no speech engine): on a loaded machine the drain can outlast a
    // retry scan's wait, and one configured retry is no second run of the drain's own.
    config["automation"]["automatic_retry_max_attempts"] = 1;
    fs::remove_all(root / "runtime");
    fs::remove_all(root / "recordings");
    testing::write_file(root / "runtime" / item.marker,
                        "user_pause:" + std::string(32, 'a') + "\n");
    const fs::path session = root / "recordings" / "测试主播" / "2026-12-14" / item.name;
    fs::create_directories(session / "segments");
    fs::copy_file(media / "segment.mkv", session / "segments" / "segment_0001.mkv");
    utils::write_json(session / "session.json", Json{{"status", "completed"}});
    if (item.left_under_way) {
      task_store::TaskStore(task_queue::task_database_path(config))
          .update(session / "segments" / "segment_0001.mkv", session,
                  task_store::TaskStatus::processing, task_store::TaskStage::post_process);
    }
    LoopTime sleeper([](int) {});
    LoopOptions options;
    options.once = item.once;
    EXPECT_EQ(monitor_loop(config, log.first, options, sleeper.hooks()), 0) << item.name;
    EXPECT_TRUE(site.requests().empty()) << item.name;
    const Json review = utils::read_optional_json_object(session / intake_review::kStateFileName);
    const auto rows =
        task_store::TaskStore(task_queue::task_database_path(config)).for_session(session);
    if (item.gate) {
      EXPECT_EQ(review.value("status", ""), "pending") << item.name << review.dump();
      EXPECT_TRUE(rows.empty()) << item.name;
    } else {
      ASSERT_EQ(rows.size(), 1u) << item.name;
      EXPECT_EQ(rows[0]["attempts"], 1) << item.name << rows[0].dump();
      EXPECT_NE(rows[0]["status"], "queued") << item.name << rows[0].dump();
      EXPECT_NE(rows[0]["status"], "processing") << item.name << rows[0].dump();
    }
    EXPECT_EQ(heartbeat()["state"], "stopped") << item.name;
  }
}

}  // namespace
}  // namespace vosketra::main
