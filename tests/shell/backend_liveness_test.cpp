#include "desktop/shell/backend_liveness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/shell/backend_watchdog.hpp"
#include "shell/shell_test_support.hpp"
#include "support/eventually.hpp"
#include "support/scripted_time.hpp"

namespace vosketra::testing {
namespace {

using shell::Json;

constexpr const char* kHealth = R"({"status":"ok","version":"1.1.1","supervisor_running":true})";

class BackendLivenessTest : public ::testing::Test {
 protected:
  shell::BackendLiveness& liveness() {
    if (!liveness_) {
      liveness_.emplace(
          state, client,
          [this] {
            ++restarts;
            if (during_restart) {
              during_restart();
            }
            if (restart_error) {
              state.backend_start_error->set(restart_error);
              throw shell::ShellError(*restart_error);
            }
            if (started_pid) {
              state.backend_pid->set(started_pid);
            }
            return Json{{"message", "生产后台已重新启动并连接"}};
          },
          [this](std::function<void()> work) { held.push_back(std::move(work)); });
    }
    return *liveness_;
  }
  // Runs the restarts the liveness check handed over, as their own thread would.
  void finish_restarts() {
    for (auto& work : std::exchange(held, {})) {
      work();
    }
  }

  shell::CommandState state;
  ScriptedHttpClient client;
  std::optional<std::string> restart_error;
  std::optional<platform::ProcessId> started_pid;
  std::function<void()> during_restart;
  int restarts = 0;
  std::vector<std::function<void()>> held;
  std::optional<shell::BackendLiveness> liveness_;
};

TEST_F(BackendLivenessTest, AnAnsweringHealthIsAliveWithoutAToken) {
  state.api_base_url = "http://127.0.0.1:18765";
  client.fallback = ScriptedHttpClient::answer(200, kHealth);
  EXPECT_EQ(liveness().answer(), Json({{"alive", true},
                                       {"restarting", false},
                                       {"revives", false},
                                       {"revivals", 0},
                                       {"error", nullptr}}));
  ASSERT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(client.requests[0].url, "http://127.0.0.1:18765/health");
  EXPECT_TRUE(client.requests[0].headers.empty());
  EXPECT_EQ(client.requests[0].timeout, shell::kLivenessTimeout);
}

TEST_F(BackendLivenessTest, AnAPIThatDoesNotAnswerIsDeadWithTheReason) {
  struct Case {
    ScriptedHttpClient::Outcome outcome;
    std::optional<platform::ProcessId> started_pid;
    std::optional<std::string> start_error;
    std::string shown;
    bool revives;
  };
  // A backend this shell started and that still runs brings its API back itself: the seller
  // waits. One the shell found running is started again by nobody: the seller is told so.
  const std::vector<Case> cases = {
      {ScriptedHttpClient::refused(), 4242, std::nullopt,
       std::string(shell::kBackendUnreachableText), true},
      {ScriptedHttpClient::timeout(), 4242, std::nullopt,
       std::string(shell::kBackendUnreachableText), true},
      {ScriptedHttpClient::answer(503, "{}"), 4242, std::nullopt,
       std::string(shell::kBackendUnreachableText), true},
      {ScriptedHttpClient::answer(200, "<html>"), 4242, std::nullopt,
       std::string(shell::kBackendUnreachableText), true},
      {ScriptedHttpClient::refused(), std::nullopt, std::nullopt,
       std::string(shell::kBackendNotRevivedText), false},
      {ScriptedHttpClient::answer(503, "{}"), std::nullopt, std::nullopt,
       std::string(shell::kBackendNotRevivedText), false},
      {ScriptedHttpClient::refused(), std::nullopt, "无法启动内置生产后台：No such file",
       "无法启动内置生产后台：No such file", false},
  };
  for (const auto& item : cases) {
    client.fallback = item.outcome;
    state.backend_pid->set(item.started_pid);
    state.backend_start_error->set(item.start_error);
    EXPECT_EQ(liveness().answer(), Json({{"alive", false},
                                         {"restarting", false},
                                         {"revives", item.revives},
                                         {"revivals", 0},
                                         {"error", item.shown}}))
        << item.shown;
  }
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(held.empty());
}

TEST_F(BackendLivenessTest, HowTheShellsBackendEndedDecidesWhetherItIsStartedAgain) {
  const Json restarting = {{"alive", false},
                           {"restarting", true},
                           {"revives", true},
                           {"revivals", 1},
                           {"error", nullptr}};
  const auto dead = [](std::string_view error, bool revives) {
    return Json({{"alive", false},
                 {"restarting", false},
                 {"revives", revives},
                 {"revivals", 0},
                 {"error", std::string(error)}});
  };
  struct Case {
    std::string name;
    std::optional<shell::BackendEnd> end;
    std::optional<std::string> start_error;
    Json answer;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"killed by a signal", shell::BackendEnd{4242, -9}, std::nullopt, restarting, true},
      {"a non-zero exit", shell::BackendEnd{4242, 1}, std::nullopt, restarting, true},
      {"zero after an accepted installer stop", shell::BackendEnd{4242, 0}, std::nullopt,
       dead(shell::kBackendStoppedText, false), false},
      {"zero, then a restart by hand that failed", shell::BackendEnd{4242, 0},
       "安装包缺少内置生产后台", dead("安装包缺少内置生产后台", false), false},
      {"still running", std::nullopt, std::nullopt, dead(shell::kBackendUnreachableText, true),
       false},
      {"only an earlier backend ended", shell::BackendEnd{4141, 0}, std::nullopt,
       dead(shell::kBackendUnreachableText, true), false},
  };
  client.fallback = ScriptedHttpClient::refused();
  for (const auto& item : cases) {
    liveness_.reset();
    held.clear();
    state.backend_pid->set(4242);
    state.backend_end->set(item.end);
    state.backend_start_error->set(item.start_error);
    EXPECT_EQ(liveness().answer(), item.answer) << item.name;
    EXPECT_EQ(held.size(), item.restarted ? 1u : 0u) << item.name;
  }
}

TEST_F(BackendLivenessTest, ABackendThisShellStartedAndLostIsRestartedOnce) {
  state.backend_pid->set(4242);
  state.backend_end->set(shell::BackendEnd{4242, -9});
  client.fallback = ScriptedHttpClient::refused();
  const Json restarting = {{"alive", false},
                           {"restarting", true},
                           {"revives", true},
                           {"revivals", 1},
                           {"error", nullptr}};
  EXPECT_EQ(liveness().answer(), restarting);
  // While the restart runs the page hears so, and no second restart begins.
  EXPECT_EQ(liveness().answer(), restarting);
  EXPECT_EQ(held.size(), 1u);
  finish_restarts();
  EXPECT_EQ(restarts, 1);
  // The restart started a new backend that answers; a page that never saw the silence still
  // learns from the count that it now reads a new backend.
  state.backend_pid->set(5151);
  client.fallback = ScriptedHttpClient::answer(200, kHealth);
  const Json back = liveness().answer();
  EXPECT_EQ(back["alive"], true);
  EXPECT_EQ(back["revivals"], 1);
}

TEST_F(BackendLivenessTest, ARestartInProgressAnswersRestartingEvenWhenHealthAnswers) {
  state.backend_pid->set(4242);
  state.backend_end->set(shell::BackendEnd{4242, -9});
  client.fallback = ScriptedHttpClient::refused();
  liveness().answer();
  // The old API, or one the restart has not yet confirmed, answers meanwhile.
  client.fallback = ScriptedHttpClient::answer(200, kHealth);
  EXPECT_EQ(liveness().answer()["restarting"], true);
  finish_restarts();
  EXPECT_EQ(liveness().answer()["alive"], true);
}

TEST_F(BackendLivenessTest, AFailedRestartIsReportedAndNotRepeatedForTheSameProcess) {
  // The process the failed restart started may end too (killed again while it got ready): its end
  // then replaces the lost backend's in the records, while the pid still names the lost one.
  for (const std::optional<shell::BackendEnd> relaunched_end :
       {std::optional<shell::BackendEnd>(), std::optional(shell::BackendEnd{4343, -9})}) {
    SCOPED_TRACE(relaunched_end ? "relaunched process ended" : "nothing else ended");
    liveness_.reset();
    restarts = 0;
    state.backend_pid->set(4242);
    state.backend_end->set(shell::BackendEnd{4242, 1});
    client.fallback = ScriptedHttpClient::refused();
    restart_error = "后台启动进程已提前退出（exit code: 1）";
    during_restart = [&] {
      if (relaunched_end) {
        state.backend_end->set(relaunched_end);
      }
    };
    liveness().answer();
    finish_restarts();
    // Not tried again: the seller is offered the restart.
    EXPECT_EQ(liveness().answer(), Json({{"alive", false},
                                         {"restarting", false},
                                         {"revives", false},
                                         {"revivals", 1},
                                         {"error", *restart_error}}));
    liveness().revive_if_ended();
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(restarts, 1);
  }
}

TEST_F(BackendLivenessTest, NoRestartWhileTheSupervisorRunsOrWhenTheShellStartedNothing) {
  client.fallback = ScriptedHttpClient::refused();
  state.backend_end->set(shell::BackendEnd{4242, -9});
  liveness().answer();           // the backend was found running: no pid of the shell's own
  state.backend_pid->set(5151);  // no end recorded: the supervisor brings its API back itself
  liveness().answer();
  EXPECT_TRUE(held.empty());
}

TEST_F(BackendLivenessTest, TheShellsOwnWatchRevivesABackendNobodyAsksAbout) {
  client.fallback = ScriptedHttpClient::refused();
  state.backend_pid->set(4242);
  ScriptedTime time;
  // The backend is killed 7 s into the watch; the page asks nothing all along.
  time.on_sleep = [&](int) {
    if (time.elapsed >= std::chrono::seconds(7)) {
      state.backend_end->set(shell::BackendEnd{4242, -9});
    }
  };
  shell::watch_backend([&] { liveness().revive_if_ended(); },
                       [&] { return time.elapsed >= std::chrono::seconds(20); }, time, time);
  ASSERT_EQ(held.size(), 1u);
  // The watch reads the shell's own records only; it sends nothing to the API.
  EXPECT_TRUE(client.requests.empty());
  finish_restarts();
  EXPECT_EQ(restarts, 1);
}

TEST(BackendWatch, ChecksAtOnceThenEveryIntervalAndOutlivesAFailedCheck) {
  ScriptedTime time;
  std::vector<std::chrono::nanoseconds> checked_at;
  shell::watch_backend(
      [&] {
        checked_at.push_back(time.elapsed);
        throw 7;  // not even a std::exception ends the watch
      },
      [&] { return time.elapsed >= std::chrono::seconds(7); }, time, time);
  using std::chrono::seconds;
  EXPECT_EQ(checked_at, (std::vector<std::chrono::nanoseconds>{seconds(0), seconds(2), seconds(4),
                                                               seconds(6)}));
  // Short slices, so that the window's close never waits a whole interval for the watch.
  for (const auto slept : time.slept) {
    EXPECT_LE(slept, shell::kBackendWatchSlice);
  }
}

TEST_F(BackendLivenessTest, ThePagesRestartAndARevivalNeverBothStartABackend) {
  client.fallback = ScriptedHttpClient::refused();
  state.backend_pid->set(4242);
  state.backend_end->set(shell::BackendEnd{4242, -9});
  liveness().revive_if_ended();  // begun, its thread not yet running
  ASSERT_EQ(held.size(), 1u);
  started_pid = 5151;
  Json heard;
  during_restart = [&] { heard = liveness().answer(); };
  EXPECT_EQ(liveness().restart_now()["message"], "生产后台已重新启动并连接");
  EXPECT_EQ(heard["restarting"], true);
  // The revival finds the ended backend replaced and starts none of its own.
  during_restart = nullptr;
  finish_restarts();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(state.backend_pid->get(), 5151);
}

TEST_F(BackendLivenessTest, ARevivalIsNotBegunWhileThePagesRestartRuns) {
  client.fallback = ScriptedHttpClient::refused();
  state.backend_pid->set(4242);
  during_restart = [&] {
    // The backend the page's restart is replacing ends meanwhile.
    state.backend_end->set(shell::BackendEnd{4242, -15});
    liveness().revive_if_ended();
  };
  started_pid = 5151;
  liveness().restart_now();
  EXPECT_TRUE(held.empty());
  liveness().revive_if_ended();
  EXPECT_TRUE(held.empty()) << "the new backend runs; nothing to revive";
}

// The restart runs on the object's own thread, as in the window: a second backend that ends
// after the first was started again is started again too, on a thread that follows the first
// one's (replacing an unjoined thread would end the whole window).
TEST(BackendLivenessOwnThread, TwoBackendsEndingOneAfterTheOtherAreBothStartedAgain) {
  shell::CommandState state;
  ScriptedHttpClient client;
  client.fallback = ScriptedHttpClient::refused();
  std::atomic<int> restarts{0};
  shell::BackendLiveness liveness(state, client, [&restarts] {
    ++restarts;
    return Json();
  });
  const auto restart_over = [&] { return liveness.answer()["restarting"] == false; };

  for (const platform::ProcessId pid : {4242, 5151}) {
    state.backend_pid->set(pid);
    state.backend_end->set(shell::BackendEnd{pid, -9});
    liveness.answer();
    ASSERT_TRUE(testing::eventually(restart_over)) << pid;
  }
  EXPECT_EQ(restarts.load(), 2);
}

TEST(BackendLivenessLifetime, DestroyingItDuringARestartWaitsForTheRestart) {
  shell::CommandState state;
  state.backend_pid->set(4242);
  state.backend_end->set(shell::BackendEnd{4242, -9});
  ScriptedHttpClient client;
  // Shared with the restart, which must not outlive what it reaches even when the test fails.
  struct Restart {
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    std::atomic<bool> returned{false};
  };
  const auto restart = std::make_shared<Restart>();
  auto liveness = std::make_unique<shell::BackendLiveness>(state, client, [restart] {
    // Still running when the object goes, unless its destruction waits.
    std::unique_lock lock(restart->mutex);
    restart->changed.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return restart->destroyed; });
    restart->returned = true;
    return Json();
  });
  EXPECT_EQ(liveness->answer()["restarting"], true);
  liveness.reset();
  EXPECT_TRUE(restart->returned);
  {
    std::lock_guard lock(restart->mutex);
    restart->destroyed = true;
  }
  restart->changed.notify_all();
}

}  // namespace
}  // namespace vosketra::testing
