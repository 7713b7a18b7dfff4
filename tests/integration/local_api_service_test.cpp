// The monitor start and stop routes of a real desktop `vosketra-backend api` over HTTP, with
// this test playing the supervisor's side of the handshakes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/json_text.hpp"
#include "base/room_state.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "support/api_process.hpp"
#include "support/eventually.hpp"
#include "support/foreign_lock_holder.hpp"
#include "support/local_api_client.hpp"
#include "support/role_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_post;
using testing::RawReply;
using testing::RoleStandIn;

using testing::eventually;

// Falls back to the raw text as a JSON string when the body does not parse, so comparing it with
// an expected object fails and prints what the server sent, instead of ending the test with a
// parse error.
Json body_of(const RawReply& reply) {
  try {
    return json_text::parse(reply.body);
  } catch (const std::exception&) {
    return Json(reply.body);
  }
}

class ServiceRoutes : public ::testing::Test {
 protected:
  ServiceRoutes() {
    fs::create_directories(runtime());
    supervisor_.emplace("supervise", data_, runtime() / "supervisor.lock");
  }
  ~ServiceRoutes() override {
    // Waits only if the kill went through, and for 30 s at most, so the process is gone before the
    // members it uses are destroyed.
    if (api_ && api_->kill()) {
      api_->wait_for(30s);
    }
  }

  // Starts an API (a desktop one unless told) watching the stand-in supervisor and waits for
  // its api.json.
  void start_api(bool desktop = true) {
    // A test may call this more than once: the running API is ended first, so two never work on
    // the same data root.
    if (api_ && api_->kill()) {
      api_->wait_for(30s);
    }
    platform::Environment env = testing::backend_environment(root_.path(), data_);
    env["VOSKETRA_DESKTOP"] = desktop ? "1" : "0";
    env["VOSKETRA_SUPERVISOR_PID"] = std::to_string(supervisor_->pid());
    api_.emplace(testing::spawn_api(root_.path(), data_, env));
    api_json_ = testing::wait_for_api_json(runtime(), *api_);
    // A missing pid reads as -1 and fails here, as does an api.json left by the API before this
    // one.
    ASSERT_EQ(api_json_.value("pid", -1LL), api_->pid());
    ASSERT_FALSE(api_->poll().has_value()) << testing::read_file(root_ / "err.log");
  }

  // Port and token come from the latest api.json, so they change with each start_api(). It only
  // reads the fixture, which lets tests call it from another thread while they play the
  // supervisor.
  RawReply post(std::string_view target) const {
    return http_post(api_json_.at("port").get<int>(), target, "",
                     {"X-Vosket-Token: " + api_json_.at("token").get<std::string>()});
  }

  // Saves the session from this process, with the environment pointed at the test's folders for
  // the length of the call. The tests call it before start_api(), so the API finds the account
  // when it starts.
  void sign_in(const std::string& user_id) const {
    testing::ScopedEnv root_env("VOSKETRA_DATA_ROOT", data_.string());
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (root_ / "xdg").string());
    account_session::save_session(Json{
        {"account", {{"user", {{"id", user_id}}}}}, {"access_token", "a"}, {"refresh_token", "r"}});
  }

  fs::path runtime() const { return data_ / "runtime"; }
  fs::path runtime(std::string_view name) const { return runtime() / name; }

  testing::TempDir root_;
  fs::path data_ = root_ / "data";
  std::optional<RoleStandIn> supervisor_;
  std::optional<platform::ChildProcess> api_;
  Json api_json_;
};

TEST_F(ServiceRoutes, SignedOutStartIsRefusedUntouchedAndStopPausesOnTheEcho) {
  start_api();
  // Kept for comparison, so the test needs no assumption about what the API's own start left in
  // the file.
  const std::string pause_before = testing::read_file(runtime("monitor.paused"));
  auto reply = post("/api/service/start");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply), (Json{{"error", "请先登录Vosketra账号"}}));
  EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
  EXPECT_EQ(testing::read_file(runtime("monitor.paused")), pause_before);

  // Sent from another thread because the reply waits for an echo that this thread has to write. If
  // an assertion below fails, the future's destructor still waits for the request to end.
  auto stopping = std::async(std::launch::async, [&] { return post("/api/service/stop"); });
  std::string pause;
  ASSERT_TRUE(eventually([&] {
    pause = testing::read_file(runtime("monitor.paused"));
    // The prefix tells the stop's own pause from any content that was there before; the lambda
    // leaves the matching text in `pause`.
    return pause.starts_with("user_pause:");
  }));
  // The echo repeats the pause text unchanged, including whatever follows the prefix.
  testing::write_file(runtime("monitor.paused.ack"), pause);
  reply = stopping.get();
  EXPECT_EQ(reply.status, 200) << reply.body;
  const Json body = body_of(reply);
  EXPECT_EQ(body["message"], "监控已安全停止");
  EXPECT_EQ(body["service"]["mode"], "desktop");
  EXPECT_EQ(body["service"]["paused"], true);
  EXPECT_EQ(body["service"]["monitor_running"], false);
}

// A program that is no monitor of ours holding processing.lock records nothing: the pause
// succeeds once the recordings have ended, and its answer names the program, never signalled.
TEST_F(ServiceRoutes, StopBesideAForeignProcessingLockHolderSucceedsAndNamesIt) {
  start_api();
  // In place before the stop is sent, so the API meets the lock already taken.
  testing::ForeignLockHolder holder(runtime("processing.lock"));
  auto stopping = std::async(std::launch::async, [&] { return post("/api/service/stop"); });
  std::string pause;
  ASSERT_TRUE(eventually([&] {
    pause = testing::read_file(runtime("monitor.paused"));
    return pause.starts_with("user_pause:");
  }));
  testing::write_file(runtime("monitor.paused.ack"), pause);
  const auto reply = stopping.get();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["message"],
            "监控已安全停止；处理锁文件 processing.lock 被不属于本程序监控的进程占用（pid=" +
                std::to_string(holder.pid()) + "），系统没有结束该进程，请确认后手动处理");
  EXPECT_TRUE(holder.running());
}

TEST_F(ServiceRoutes, SignedInStartAnswersTheMonitorStatusOnceTheMonitorIsReady) {
  sign_in("10086");
  start_api();  // creates the account's workspace
  const fs::path workspace = data_ / "workspaces" / account_workspace::workspace_key("10086");
  Json config = json_text::read_file(workspace / "config.json");
  // Room 11 must match the health file and the room state written further down.
  config["anchors"] = Json::array({{{"name", "甲"}, {"room_id", "11"}, {"enabled", true}}});
  // The autostart flag and the words about running after login are checked against this at the
  // end.
  config["service"]["start_at_login"] = true;
  utils::write_json(workspace / "config.json", config);
  start_api();

  // A stop still waiting for its echo blocks the next start with the service's message.
  const std::string unfinished = "user_pause:" + std::string(32, 'd') + "\n";
  testing::write_file(runtime("monitor.paused"), unfinished);
  auto reply = post("/api/service/start");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply),
            (Json{{"error", "上一次监控仍在安全结束录制或处理任务，请稍候后重试"}}));
  // The same text as the pause completes that stop, so the next start can go through.
  testing::write_file(runtime("monitor.paused.ack"), unfinished);

  auto starting = std::async(std::launch::async, [&] { return post("/api/service/start"); });
  std::string request;
  // Waits for both signs, the request written and the pause withdrawn; an empty read counts as no
  // request yet.
  ASSERT_TRUE(eventually([&] {
    request = testing::read_file(runtime("monitor.start.request"));
    return !request.empty() && !fs::exists(runtime("monitor.paused"));
  }));
  // The supervisor's part: a monitor comes up, reports in, and the request is echoed.
  RoleStandIn monitor("monitor", data_, runtime("monitor.lock"));
  const std::string now = time_text::local_iso_now();
  testing::write_file(workspace / "runtime" / "monitor_health.json",
                      Json{{"schema_version", 1},
                           {"component", "monitor"},
                           {"pid", monitor.pid()},
                           {"state", "running"},
                           {"started_at", now},
                           {"updated_at", now},
                           {"monotonic_seconds", 1.0},
                           {"details", {{"startup_complete", true}, {"anchor_room_id", "11"}}}}
                          .dump());
  room_state::RoomState watching;
  watching.room_id = "11";
  watching.state = room_state::State::watching;
  watching.pid = monitor.pid();
  room_state::write_room_state(runtime(), watching);
  testing::write_file(runtime("monitor.start.ack"), request);
  reply = starting.get();
  EXPECT_EQ(reply.status, 200) << reply.body;
  const Json body = body_of(reply);
  EXPECT_EQ(body["message"], "监控已启动，并将在登录后自动运行");
  EXPECT_EQ(body["service"]["monitor_running"], true);
  EXPECT_EQ(body["service"]["pid"], monitor.pid());
  EXPECT_EQ(body["service"]["autostart"], true);
}

// A supervisor started again after a crash lets the monitors of the one before end: a start
// meanwhile is refused at once, through the desktop's handshake and the developer's start alike,
// and writes nothing.
TEST_F(ServiceRoutes, StartWhileAnEarlierGenerationEndsIsRefusedAtOnce) {
  sign_in("10086");
  // Each pass replaces the API and writes both files again after it has started, so the second
  // pass does not rest on the first.
  for (const bool desktop : {true, false}) {
    SCOPED_TRACE(desktop ? "desktop" : "developer");
    start_api(desktop);
    testing::write_file(runtime("monitor.restart"), "supervisor_recovery\n");
    testing::write_file(runtime("monitor.paused"), "first_launch");
    // Called directly, without a second thread: nobody here writes an echo, so the refusal has to
    // come without one.
    const auto reply = post("/api/service/start");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(body_of(reply),
              (Json{{"error", "上一次监控仍在安全结束录制或处理任务，请稍候后重试"}}));
    EXPECT_FALSE(fs::exists(runtime("monitor.start.request")));
    EXPECT_EQ(testing::read_file(runtime("monitor.paused")), "first_launch");
  }
}

}  // namespace
}  // namespace vosketra
