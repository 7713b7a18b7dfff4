#include "desktop/shell/backend_liveness.hpp"

#include <gtest/gtest.h>

#include <functional>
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
          state, client, [this](platform::ProcessId pid) { return pid == running_pid; },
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
  platform::ProcessId running_pid = -1;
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

TEST_F(BackendLivenessTest, ABackendThisShellStartedAndLostIsRestartedOnce) {
  state.backend_pid->set(4242);  // no longer running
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
  running_pid = 5151;
  client.fallback = ScriptedHttpClient::answer(200, kHealth);
  EXPECT_EQ(liveness().answer()["alive"], true);
}

TEST_F(BackendLivenessTest, AFailedRestartIsReportedAndNotRepeatedForTheSameProcess) {
  state.backend_pid->set(4242);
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
  liveness().answer();  // the backend was found running: no pid of the shell's own
  state.backend_pid->set(4242);
  running_pid = 4242;  // the supervisor brings its API back itself
  liveness().answer();
  EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace vosketra::testing
