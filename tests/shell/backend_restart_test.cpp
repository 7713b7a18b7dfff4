/*
 * Checks how a backend restart chooses between replacing the API alone and starting the whole
 * backend again, and what each outcome leaves in the CommandState. When the API accepts the
 * request, the restart polls until a new API shows itself; a refusal ends it there. Silence leads
 * through the launcher: end the API, wait for a new one, look at the recording rooms, stop the
 * backend, start one and watch it get ready. The fixture joins a FakeLocalApi, a ScriptedLauncher
 * that asserts the order of those steps, and a ScriptedTime that counts the waits. The
 * DesktopBackendLauncher tests call the real launcher directly, without a restart around it.
 */
#include "desktop/shell/backend_restart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/shell/local_commands.hpp"
#include "desktop/shell/shell_commands.hpp"
#include "fakes/fake_local_api.hpp"
#include "shell/shell_test_support.hpp"
#include "support/eventually.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace {

using shell::Json;

constexpr const char* kToken = "tok-Restart-8Hq1-RR";
// The two nonces only have to differ: the fake API starts with the old one, and a switch to the
// new one stands for a new API process.
constexpr const char* kOldNonce = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kNewNonce = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Stands in for the real launcher: it counts calls, returns what the test has set, and fails the
// test from inside a call that comes in the wrong order. The counters are never reset by the
// class, so a test that loops over cases needs a fresh launcher for each.
class ScriptedLauncher : public shell::BackendLauncher {
 public:
  // The call is counted before the throw, so a start that breaks still shows up in starts.
  Start start_backend(shell::HttpClient&) override {
    ++starts;
    if (throw_on_start) {
      throw std::runtime_error("launcher broke");
    }
    return start;
  }
  std::optional<std::string> watch_backend_readiness(shell::HttpClient&) override {
    ++watches;
    return watch_result;
  }
  // Stopping is right only before a new backend starts and with a known room count of zero. An
  // unknown count fails too, because an empty optional does not equal 0.
  void stop_backend(platform::ProcessId pid) override {
    EXPECT_EQ(starts, 0) << "stopped before the new one starts";
    EXPECT_EQ(rooms, 0) << "stopped while rooms record";
    stopped.push_back(pid);
  }
  bool end_stalled_api() override {
    EXPECT_TRUE(stopped.empty()) << "the API alone goes first";
    ++api_ends;
    return api_found;
  }
  std::optional<int> recording_rooms() override { return rooms; }
  std::vector<platform::ProcessId> stopped;
  bool api_found = true;
  int api_ends = 0;
  // Zero lets a restart stop the backend; empty means that the room states could not be read,
  // which must protect the recording just as a positive count does.
  std::optional<int> rooms = 0;
  Start start{Start::Kind::started, 777, ""};
  std::optional<std::string> watch_result;
  bool throw_on_start = false;
  int starts = 0;
  int watches = 0;
};

// A restart client that answers from a script the test keeps.
class SharedScriptedClient : public shell::HttpClient {
 public:
  // The restart owns the client that its factory returns, so the script is held by shared_ptr: the
  // test can fill it beforehand, and it outlives the client.
  explicit SharedScriptedClient(std::shared_ptr<ScriptedHttpClient> script)
      : script_(std::move(script)) {}
  shell::HttpResponse send(const shell::HttpRequest& request) override {
    return script_->send(request);
  }
  void download(const shell::HttpRequest& request, const shell::ChunkSink& sink) override {
    script_->download(request, sink);
  }

 private:
  std::shared_ptr<ScriptedHttpClient> script_;
};

class BackendRestartTest : public ::testing::Test {
 protected:
  // The old nonce is set before api.json is written, so that the record names the API that is
  // about to be replaced. The default reply accepts the restart and repeats that nonce.
  BackendRestartTest() {
    state.data_root = temp / "com.ostrak.vosketra";
    state.api_base_url = api.base_url();
    api.require_token(kToken);
    api.set_boot_nonce(kOldNonce);
    api.write_api_json(state.data_root, kToken);
    api.set_reply("POST", "/api/backend/restart",
                  FakeApiReply::json(200, {{"message", "restarting"}, {"boot_nonce", kOldNonce}}));
  }

  // Returns the error text, or an empty string when the restart succeeds. A restart that throws
  // never reaches the assignment, so answer then still holds the value of an earlier call; check
  // the error first.
  std::string restart() {
    return shell_error_of([&] {
      answer = shell::restart_backend(
          state, [] { return std::make_unique<shell::CurlHttpClient>(); }, launcher, time, time);
    });
  }

  TempDir temp;
  // APPDATA is the parent of data_root, which is why the timeout message can show the log paths
  // starting with %APPDATA% instead of the temporary directory.
  ScopedEnv appdata{"APPDATA", temp.path().string()};
  FakeLocalApi api;
  shell::CommandState state;
  ScriptedLauncher launcher;
  ScriptedTime time;
  Json answer;
};

// The page offers the restart once the API of the shell's own backend has stopped answering. Its
// API alone is ended first; when no new one comes and no room records, the backend is stopped
// (a new supervise would only find the old one running and leave) and started again.
TEST_F(BackendRestartTest, AStalledBackendOfTheShellsOwnIsStoppedAndStartedAgain) {
  struct Case {
    std::string name;
    ScriptedHttpClient::Outcome restart_request;
    std::optional<platform::ProcessId> pid;
    std::optional<shell::BackendEnd> end;
    std::vector<platform::ProcessId> stopped;
  };
  // A stop needs both a pid of the shell's own and no recorded end for it. With pid 4242 and no
  // end, 4242 is stopped; with the end {4242, -9}, or without a pid, nothing is stopped, yet a new
  // backend is started in each case.
  const std::vector<Case> cases = {
      {"API accepts but never answers", ScriptedHttpClient::timeout(), 4242, std::nullopt, {4242}},
      {"API gone, supervisor still runs",
       ScriptedHttpClient::refused(),
       4242,
       std::nullopt,
       {4242}},
      {"the backend has already ended",
       ScriptedHttpClient::timeout(),
       4242,
       shell::BackendEnd{4242, -9},
       {}},
      {"found running, not started here",
       ScriptedHttpClient::timeout(),
       std::nullopt,
       std::nullopt,
       {}},
  };
  for (const auto& item : cases) {
    // A count left from the previous case would trip stop_backend, which insists that starts is
    // still 0.
    launcher = ScriptedLauncher();
    launcher.start = {ScriptedLauncher::Start::Kind::started, 5151, ""};
    state.backend_pid->set(item.pid);
    state.backend_end->set(item.end);
    const auto client = std::make_shared<ScriptedHttpClient>();
    // Only the fallback is set, so the /health polls get the same silence as the restart request
    // and no new API ever appears.
    client->fallback = item.restart_request;
    const std::string error = shell_error_of([&] {
      answer = shell::restart_backend(
          state, [&] { return std::make_unique<SharedScriptedClient>(client); }, launcher, time,
          time);
    });
    // The API is ended once even where no backend may be stopped, and the new pid 5151 replaces
    // whatever was recorded before.
    EXPECT_EQ(error, "") << item.name;
    EXPECT_EQ(launcher.api_ends, 1) << item.name;
    EXPECT_EQ(launcher.stopped, item.stopped) << item.name;
    EXPECT_EQ(launcher.starts, 1) << item.name;
    EXPECT_EQ(state.backend_pid->get(), 5151) << item.name;
    EXPECT_EQ(answer, Json({{"message", "生产后台已重新启动并连接"}})) << item.name;
  }
}

// A 409 is an answer, so the API counts as alive: even a backend that the shell started itself is
// neither stopped nor replaced.
TEST_F(BackendRestartTest, AnAPIThatRefusesTheRestartIsNeverStopped) {
  api.set_reply(
      "POST", "/api/backend/restart",
      FakeApiReply::json(409, {{"error", "后台仍在录制或处理任务，为保护用户数据已拒绝重启"}}));
  state.backend_pid->set(4242);
  EXPECT_EQ(restart(), "后台仍在录制或处理任务，为保护用户数据已拒绝重启");
  EXPECT_TRUE(launcher.stopped.empty());
  EXPECT_EQ(launcher.starts, 0);
}

TEST_F(BackendRestartTest, ASafeRestartWaitsForANewBootNonce) {
  // The nonce changes during the third sleep, so the poll after it is the first to see a new API,
  // and the count stays at 3.
  time.on_sleep = [&](int sleeps) {
    if (sleeps == 3) {
      api.set_boot_nonce(kNewNonce);
    }
  };
  state.backend_start_error->set("earlier failure");
  state.backend_pid->set(42);
  EXPECT_EQ(restart(), "");
  // This message belongs to a restart of the API alone; a relaunch of the whole backend answers
  // with a different one. The supervisor stays the same process, so pid 42 is kept, while the
  // earlier start failure is cleared.
  EXPECT_EQ(answer, Json({{"message", "接口服务已重新启动并重新连接，直播监控与录制未受影响"}}));
  EXPECT_EQ(time.sleeps, 3);
  EXPECT_EQ(time.slept.front(), std::chrono::milliseconds(500));
  EXPECT_EQ(state.backend_start_error->get(), std::nullopt);
  EXPECT_EQ(state.backend_pid->get(), 42u);
  EXPECT_EQ(launcher.starts, 0);
  const auto sent = api.requests_for("/api/backend/restart");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].header("X-Vosket-Token"), kToken);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The token goes with the restart request only; the health polls must not carry it.
  for (const auto& poll : api.requests_for("/health")) {
    EXPECT_EQ(poll.header("X-Vosket-Token"), "");
  }
}

TEST_F(BackendRestartTest, AReplyWithoutANonceStillWaitsForANewApi) {
  // The old API goes on answering /health for a moment; its nonce comes from api.json.
  api.set_reply("POST", "/api/backend/restart", FakeApiReply::json(200, {{"message", "ok"}}));
  time.on_sleep = [&](int sleeps) {
    if (sleeps == 4) {
      api.set_boot_nonce(kNewNonce);
    }
  };
  EXPECT_EQ(restart(), "");
  EXPECT_EQ(time.sleeps, 4);

  // Neither the reply nor api.json names a nonce: only an api.json of another process counts.
  const auto api_json = state.data_root / "runtime" / "api.json";
  // The temporary stream is closed at the end of the statement, so the whole record is on disk
  // before the next poll can read it.
  const auto write_record = [&](int pid) {
    std::ofstream(api_json, std::ios::trunc) << Json({{"pid", pid}, {"token", kToken}}).dump();
  };
  write_record(4242);
  api.set_boot_nonce(kOldNonce);
  // A new ScriptedTime also drops the earlier hook, which would otherwise set the new nonce at
  // sleep 4. Here /health keeps the old nonce throughout, and only the pid change from 4242 to
  // 5151 ends the wait.
  time = ScriptedTime();
  time.on_sleep = [&](int sleeps) {
    if (sleeps == 3) {
      write_record(5151);
    }
  };
  EXPECT_EQ(restart(), "");
  EXPECT_EQ(time.sleeps, 3);
}

TEST_F(BackendRestartTest, HealthThatNeverShowsANewReadyApiTimesOutAfter35Seconds) {
  const std::string timed_out =
      "后台接口已退出，但新接口在35秒内未就绪。输出日志：%APPDATA%/com.ostrak.vosketra/logs/"
      "desktop-backend.out.log；错误日志：%APPDATA%/com.ostrak.vosketra/logs/"
      "desktop-backend.err.log";
  // Each reply misses one condition: the nonce is still the old one, the supervisor is not
  // running, the version is not 1.1.1, supervisor_running is a string instead of a boolean, or the
  // body is not JSON. A new nonce alone is therefore not enough.
  const std::vector<FakeApiReply> replies = {
      FakeApiReply::json(
          200, {{"version", "1.1.1"}, {"supervisor_running", true}, {"boot_nonce", kOldNonce}}),
      FakeApiReply::json(
          200, {{"version", "1.1.1"}, {"supervisor_running", false}, {"boot_nonce", kNewNonce}}),
      FakeApiReply::json(
          200, {{"version", "1.1.0"}, {"supervisor_running", true}, {"boot_nonce", kNewNonce}}),
      FakeApiReply::json(
          200, {{"version", "1.1.1"}, {"supervisor_running", "true"}, {"boot_nonce", kNewNonce}}),
      FakeApiReply::text(200, "<html>"),
  };
  for (const auto& reply : replies) {
    api.set_reply("GET", "/health", reply);
    time = ScriptedTime();
    EXPECT_EQ(restart(), timed_out) << reply.body;
    // The clock starts from zero for each reply, so this checks the full limit each time. Unlike a
    // refusal, the timeout is also recorded as the start failure.
    EXPECT_EQ(time.elapsed, std::chrono::seconds(35));
    EXPECT_EQ(state.backend_start_error->get(), timed_out);
  }
  EXPECT_EQ(launcher.starts, 0);
}

// The body decides, not the status: a 503 with the right version, a running supervisor and a new
// nonce ends the wait. The new nonce is there from the beginning, so the single sleep shows that
// the wait comes before the first poll.
TEST_F(BackendRestartTest, ANewNonceUnderAnErrorStatusStillCounts) {
  api.set_reply(
      "GET", "/health",
      FakeApiReply::json(
          503, {{"version", "1.1.1"}, {"supervisor_running", true}, {"boot_nonce", kNewNonce}}));
  EXPECT_EQ(restart(), "");
  EXPECT_EQ(time.sleeps, 1);
}

// A refusal answers that press only: kept as the start failure, it was shown minutes later as
// the reason of an unrelated loss of connection.
TEST_F(BackendRestartTest, ARefusalIsAnsweredButNeverRecorded) {
  const std::string busy = "后台仍在录制或处理任务，为保护用户数据已拒绝重启";
  api.set_reply("POST", "/api/backend/restart", FakeApiReply::json(409, {{"error", busy}}));
  EXPECT_EQ(restart(), busy);
  EXPECT_EQ(state.backend_start_error->get(), std::nullopt);
  EXPECT_EQ(shell::backend_runtime(state)["backend_start_error"], nullptr);
  state.backend_start_error->set("earlier failure");
  // Without a readable error in the body, the answer falls back to the status itself. The refusal
  // neither overwrites nor clears the failure recorded earlier.
  api.set_reply("POST", "/api/backend/restart", FakeApiReply::text(409, "<html>"));
  EXPECT_EQ(restart(), "现有后台拒绝重启（409 Conflict）");
  EXPECT_EQ(state.backend_start_error->get(), "earlier failure");
  EXPECT_EQ(launcher.starts, 0);
  EXPECT_EQ(launcher.api_ends, 0);
  EXPECT_TRUE(api.requests_for("/health").empty());
}

// With rooms recording and the API silent, a press restarts the API alone, or says why it
// restarted nothing; the backend that records is never stopped.
TEST_F(BackendRestartTest, ASilentApiBesideRecordingRoomsNeverTakesTheBackendDown) {
  const std::string new_health =
      Json({{"version", "1.1.1"}, {"supervisor_running", true}, {"boot_nonce", kNewNonce}}).dump();
  struct Case {
    std::string name;
    std::optional<int> rooms;
    std::vector<ScriptedHttpClient::Outcome> answers;  // restart request, then /health polls
    std::string error;
    std::optional<std::string> message;
  };
  // In the first case the request times out, one poll is refused and the next shows the new nonce,
  // so the restart succeeds although two rooms record. The others get no new API and must refuse,
  // with the room count in the text, or a separate text when the count is unknown.
  const std::vector<Case> cases = {
      {"the supervisor brings a new API",
       2,
       {ScriptedHttpClient::timeout(), ScriptedHttpClient::refused(),
        ScriptedHttpClient::answer(200, new_health)},
       "",
       "接口服务已重新启动并重新连接，直播监控与录制未受影响"},
      {"no new API, two rooms record",
       2,
       {},
       "后台仍在录制2个直播间，为保护录制内容没有重新启动；录制结束或暂停监控后再试",
       std::nullopt},
      {"no new API, one room records",
       1,
       {},
       "后台仍在录制1个直播间，为保护录制内容没有重新启动；录制结束或暂停监控后再试",
       std::nullopt},
      {"no new API, the room states cannot be read",
       std::nullopt,
       {},
       "无法确认后台是否仍在录制直播，为保护录制内容没有重新启动；请稍后再试",
       std::nullopt},
  };
  for (const auto& item : cases) {
    launcher = ScriptedLauncher();
    launcher.rooms = item.rooms;
    time = ScriptedTime();
    state.backend_pid->set(4242);
    state.backend_end->set(std::nullopt);
    state.backend_start_error->set(std::nullopt);
    const auto client = std::make_shared<ScriptedHttpClient>();
    // Answers are used up in order, then every request times out; an empty list makes even the
    // restart request time out.
    client->script.assign(item.answers.begin(), item.answers.end());
    client->fallback = ScriptedHttpClient::timeout();
    const std::string error = shell_error_of([&] {
      answer = shell::restart_backend(
          state, [&] { return std::make_unique<SharedScriptedClient>(client); }, launcher, time,
          time);
    });
    EXPECT_EQ(error, item.error) << item.name;
    if (item.message) {
      EXPECT_EQ(answer, Json({{"message", *item.message}})) << item.name;
    }
    EXPECT_EQ(launcher.api_ends, 1) << item.name;
    EXPECT_TRUE(launcher.stopped.empty()) << item.name;
    EXPECT_EQ(launcher.starts, 0) << item.name;
    EXPECT_EQ(state.backend_pid->get(), 4242) << item.name;
    // Like a refusal by the API, this one is told to the caller but not kept as a start failure.
    EXPECT_EQ(state.backend_start_error->get(), std::nullopt) << item.name;
  }
}

TEST_F(BackendRestartTest, WithoutAnApiToAskTheShellStartsTheBackend) {
  state.api_base_url = "http://127.0.0.1:1";
  state.backend_start_error->set("earlier failure");
  EXPECT_EQ(restart(), "");
  EXPECT_EQ(answer, Json({{"message", "生产后台已重新启动并连接"}}));
  EXPECT_EQ(state.backend_pid->get(), 777u);
  EXPECT_EQ(launcher.starts, 1);
  EXPECT_EQ(launcher.watches, 1);
  EXPECT_EQ(shell::backend_runtime(state)["backend_start_error"], nullptr);

  // No api.json: the restart request is never sent.
  state.api_base_url = api.base_url();
  std::filesystem::remove(state.data_root / "runtime" / "api.json");
  // already_ready brings no pid, so the recorded 5 has to survive. The launcher still counts the
  // start from above, so a call to stop_backend here would fail the test through its own check.
  launcher.start = {shell::BackendLauncher::Start::Kind::already_ready, std::nullopt, ""};
  state.backend_pid->set(5);
  EXPECT_EQ(restart(), "");
  EXPECT_EQ(state.backend_pid->get(), 5u);
  EXPECT_TRUE(api.requests_for("/api/backend/restart").empty());
}

// Removing api.json leaves no API to ask, which takes each restart straight to the launcher. A
// failed start is not watched for readiness.
TEST_F(BackendRestartTest, RelaunchFailuresAreAnsweredAndRecorded) {
  std::filesystem::remove(state.data_root / "runtime" / "api.json");
  launcher.start = {shell::BackendLauncher::Start::Kind::failed, std::nullopt,
                    "安装包缺少内置生产后台"};
  EXPECT_EQ(restart(), "安装包缺少内置生产后台");
  EXPECT_EQ(launcher.watches, 0);
  launcher.start = {shell::BackendLauncher::Start::Kind::started, 9, ""};
  launcher.watch_result = "生产后台在35秒内未就绪，已停止自动重试";
  EXPECT_EQ(restart(), "生产后台在35秒内未就绪，已停止自动重试");
  EXPECT_EQ(state.backend_start_error->get(), "生产后台在35秒内未就绪，已停止自动重试");
  // The start reported pid 9, but a backend that never became ready must not be recorded as the
  // shell's own.
  EXPECT_EQ(state.backend_pid->get(), std::nullopt);

  // An exception from the launcher is answered with a prefix, but leaves the recorded failure as
  // it was; this also shows that the record is not cleared before the start is attempted.
  state.backend_start_error->set("kept");
  launcher.throw_on_start = true;
  EXPECT_EQ(restart(), "后台重启任务异常结束：launcher broke");
  EXPECT_EQ(state.backend_start_error->get(), "kept");
}

TEST_F(BackendRestartTest, AClientThatCannotBeBuiltFails) {
  const std::string error = shell_error_of([&] {
    shell::restart_backend(
        state, []() -> std::unique_ptr<shell::HttpClient> { throw std::runtime_error("no curl"); },
        launcher, time, time);
  });
  EXPECT_EQ(error, "无法创建后台重启探测器：no curl");
  EXPECT_EQ(state.backend_start_error->get(), error);
}

TEST(DesktopBackendLauncher, TheLaunchModuleProbesThroughTheRestartClient) {
  TempDir temp;
  shell::CommandState state;
  state.data_root = temp / "data";
  state.api_base_url = "http://127.0.0.1:9";
  ScriptedTime time;
  ScriptedHttpClient probe;
  shell::DesktopBackendLauncher launcher(state, time, time);

  // Nothing answers and the installation has no backend program.
  auto start = launcher.start_backend(probe);
  EXPECT_EQ(start.kind, shell::BackendLauncher::Start::Kind::failed);
  EXPECT_EQ(start.error, "安装包缺少内置生产后台");

  // A ready backend of this release answers both probes.
  FakeLocalApi writer;
  // The writer only supplies api.json with its token; the answers come from the probe, since
  // api_base_url points elsewhere.
  writer.write_api_json(state.data_root, kToken);
  // One body serves both probes: the top-level version and supervisor_running for /health, and
  // app.version for /api/status.
  probe.fallback = ScriptedHttpClient::answer(
      200, R"({"version":"1.1.1","supervisor_running":true,"app":{"version":"1.1.1"}})");
  // Dropping the requests of the failed start makes indexes 0 and 1 below the first two of this
  // one.
  probe.requests.clear();
  start = launcher.start_backend(probe);
  EXPECT_EQ(start.kind, shell::BackendLauncher::Start::Kind::already_ready);
  EXPECT_EQ(launcher.watch_backend_readiness(probe), std::nullopt);
  ASSERT_GE(probe.requests.size(), 2u);
  EXPECT_EQ(probe.requests[0].url, "http://127.0.0.1:9/health");
  EXPECT_EQ(probe.requests[1].url, "http://127.0.0.1:9/api/status");
  for (const auto& request : probe.requests) {
    EXPECT_EQ(request.timeout, std::chrono::seconds(4));
  }
}

TEST(DesktopBackendLauncher, HowTheStartedBackendEndedIsRecordedAfterItsWatch) {
  TempDir temp;
  shell::CommandState state;
  state.data_root = temp / "data";
  state.api_base_url = "http://127.0.0.1:9";
  state.backend_executable = temp / "bin" / "vosketra-backend";
  write_file(*state.backend_executable, "#!/bin/sh\nexit 0\n");
  // The script needs the execute permission, or the start would fail before there is a process
  // whose end could be recorded.
  std::filesystem::permissions(*state.backend_executable, std::filesystem::perms::owner_all);
  ScriptedTime time;
  ScriptedHttpClient probe;
  shell::DesktopBackendLauncher launcher(state, time, time);
  const auto start = launcher.start_backend(probe);
  // A failed start carries no pid, so the test has to stop here before start.pid is dereferenced
  // below.
  ASSERT_EQ(start.kind, shell::BackendLauncher::Start::Kind::started) << start.error;
  launcher.watch_backend_readiness(probe);
  // The end may be recorded only after the watch has returned, hence the polling. The record must
  // pair the started pid with exit code 0, because the liveness check compares that pid with its
  // own and treats zero differently from a crash.
  EXPECT_TRUE(eventually([&] {
    return state.backend_end->get() == shell::BackendEnd{*start.pid, 0};
  }));
}

}  // namespace
}  // namespace vosketra::testing
