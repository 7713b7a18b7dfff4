#include "desktop/shell/backend_liveness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/shell_test_support.hpp"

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
            if (restart_error) {
              state.backend_start_error->set(restart_error);
              throw shell::ShellError(*restart_error);
            }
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
  int restarts = 0;
  std::vector<std::function<void()>> held;
  std::optional<shell::BackendLiveness> liveness_;
};

TEST_F(BackendLivenessTest, AnAnsweringHealthIsAliveWithoutAToken) {
  state.api_base_url = "http://127.0.0.1:18765";
  client.fallback = ScriptedHttpClient::answer(200, kHealth);
  EXPECT_EQ(liveness().answer(),
            Json({{"alive", true}, {"restarting", false}, {"error", nullptr}}));
  ASSERT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(client.requests[0].url, "http://127.0.0.1:18765/health");
  EXPECT_TRUE(client.requests[0].headers.empty());
  EXPECT_EQ(client.requests[0].timeout, shell::kLivenessTimeout);
}

TEST_F(BackendLivenessTest, AnAPIThatDoesNotAnswerIsDeadWithTheReason) {
  struct Case {
    ScriptedHttpClient::Outcome outcome;
    std::optional<std::string> start_error;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {ScriptedHttpClient::refused(), std::nullopt, std::string(shell::kBackendUnreachableText)},
      {ScriptedHttpClient::timeout(), std::nullopt, std::string(shell::kBackendUnreachableText)},
      {ScriptedHttpClient::answer(503, "{}"), std::nullopt,
       std::string(shell::kBackendUnreachableText)},
      {ScriptedHttpClient::answer(200, "<html>"), std::nullopt,
       std::string(shell::kBackendUnreachableText)},
      {ScriptedHttpClient::refused(), "无法启动内置生产后台：No such file",
       "无法启动内置生产后台：No such file"},
  };
  for (const auto& item : cases) {
    client.fallback = item.outcome;
    state.backend_start_error->set(item.start_error);
    EXPECT_EQ(liveness().answer(),
              Json({{"alive", false}, {"restarting", false}, {"error", item.shown}}))
        << item.shown;
  }
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(held.empty());
}

TEST_F(BackendLivenessTest, HowTheShellsBackendEndedDecidesWhetherItIsStartedAgain) {
  const Json restarting = {{"alive", false}, {"restarting", true}, {"error", nullptr}};
  const auto dead = [](std::string_view error) {
    return Json({{"alive", false}, {"restarting", false}, {"error", std::string(error)}});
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
       dead(shell::kBackendStoppedText), false},
      {"zero, then a restart by hand that failed", shell::BackendEnd{4242, 0},
       "安装包缺少内置生产后台", dead("安装包缺少内置生产后台"), false},
      {"still running", std::nullopt, std::nullopt, dead(shell::kBackendUnreachableText), false},
      {"only an earlier backend ended", shell::BackendEnd{4141, 0}, std::nullopt,
       dead(shell::kBackendUnreachableText), false},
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
  const Json restarting = {{"alive", false}, {"restarting", true}, {"error", nullptr}};
  EXPECT_EQ(liveness().answer(), restarting);
  // While the restart runs the page hears so, and no second restart begins.
  EXPECT_EQ(liveness().answer(), restarting);
  EXPECT_EQ(held.size(), 1u);
  finish_restarts();
  EXPECT_EQ(restarts, 1);
  // The restart started a new backend that answers.
  state.backend_pid->set(5151);
  client.fallback = ScriptedHttpClient::answer(200, kHealth);
  EXPECT_EQ(liveness().answer()["alive"], true);
}

TEST_F(BackendLivenessTest, ARestartInProgressAnswersRestartingEvenWhenHealthAnswers) {
  state.backend_pid->set(4242);
  state.backend_end->set(shell::BackendEnd{4242, -9});
  client.fallback = ScriptedHttpClient::refused();
  liveness().answer();
  // The old API, or one the restart has not yet confirmed, answers meanwhile.
  client.fallback = ScriptedHttpClient::answer(200, kHealth);
  EXPECT_EQ(liveness().answer(),
            Json({{"alive", false}, {"restarting", true}, {"error", nullptr}}));
  finish_restarts();
  EXPECT_EQ(liveness().answer()["alive"], true);
}

TEST_F(BackendLivenessTest, AFailedRestartIsReportedAndNotRepeatedForTheSameProcess) {
  state.backend_pid->set(4242);
  state.backend_end->set(shell::BackendEnd{4242, 1});
  client.fallback = ScriptedHttpClient::refused();
  restart_error = "后台启动进程已提前退出（exit code: 1）";
  liveness().answer();
  finish_restarts();
  EXPECT_EQ(liveness().answer(),
            Json({{"alive", false}, {"restarting", false}, {"error", *restart_error}}));
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(restarts, 1);
}

TEST_F(BackendLivenessTest, NoRestartWhileTheSupervisorRunsOrWhenTheShellStartedNothing) {
  client.fallback = ScriptedHttpClient::refused();
  state.backend_end->set(shell::BackendEnd{4242, -9});
  liveness().answer();           // the backend was found running: no pid of the shell's own
  state.backend_pid->set(5151);  // no end recorded: the supervisor brings its API back itself
  liveness().answer();
  EXPECT_TRUE(held.empty());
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
