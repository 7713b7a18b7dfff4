/*
 * Sends messages through BridgeCalls and checks how they are answered. A command on the UI thread
 * is answered in the reply of receive(); one on a worker gets a ticket there, and its answer comes
 * later as a script for the page. PageScripts passes that script from the worker to the test under
 * a lock, and answer_in reads the JSON back out of it. The last two tests check the script's
 * encoding and the page's time limits on their own.
 */
#include "desktop/shell/bridge_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "desktop/shell/shell_error.hpp"

namespace vosketra::shell {
namespace {

// What the window would run in the page, kept for the test to read.
struct PageScripts {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> scripts;
  void run(std::string script) {
    std::lock_guard guard(mutex);
    scripts.push_back(std::move(script));
    arrived.notify_all();
  }
  std::string wait_for_one() {
    std::unique_lock guard(mutex);
    // The predicate also covers a script that came before the wait began. There is no time limit,
    // so a worker call that never settles blocks the test here.
    arrived.wait(guard, [&] { return !scripts.empty(); });
    return scripts.front();
  }
};

// The ticket's answer, as the page's bridge reads it back from the script's string literal.
Json answer_in(const std::string& script, std::uint64_t ticket) {
  const std::string call = "window.__vosketraBridgeAnswer(" + std::to_string(ticket) + ", ";
  const auto at = script.find(call);
  EXPECT_NE(at, std::string::npos) << script;
  // The literal runs from the end of the prefix to two characters before the script's end, so
  // exactly two closing characters must follow it.
  const auto literal = script.substr(at + call.size(), script.size() - at - call.size() - 2);
  // The inner parse undoes the string literal, the outer one reads the JSON text that was inside
  // it.
  return Json::parse(Json::parse(literal).get<std::string>());
}

class BridgeCallsTest : public ::testing::Test {
 protected:
  // calls is already built when this body adds the commands, so it must look them up in this same
  // table and not in an earlier copy.
  BridgeCallsTest() : table([](std::string_view) { return true; }) {
    table.add({"quick", {}, Execution::on_ui_thread, [](const Json&) { return Json("now"); }});
    table.add({"long", {}, Execution::on_worker, [](const Json&) { return Json("later"); }});
    table.add({"throws_shell_error", {}, Execution::on_worker, [](const Json&) -> Json {
                 throw ShellError("生产后台尚未就绪");
               }});
    table.add({"throws_std", {}, Execution::on_worker, [](const Json&) -> Json {
                 throw std::out_of_range("index 7");
               }});
    // An int is no std::exception, so only a catch-all can turn it into an answer.
    table.add({"throws_other", {}, Execution::on_worker, [](const Json&) -> Json { throw 42; }});
  }

  // The immediate reply to `command`, and the ticket's later answer when it has one.
  std::pair<Json, Json> call(const std::string& command) {
    const Json reply =
        Json::parse(calls.receive(R"({"command":")" + command + R"(","args":null})"));
    if (!reply.contains("pending")) {
      return {reply, Json()};
    }
    const auto ticket = reply["pending"].get<std::uint64_t>();
    const Json answer = answer_in(page.wait_for_one(), ticket);
    // scripts is cleared without the lock, so the workers must be done first. The clearing keeps
    // the next call from reading this answer.
    workers.wait();
    page.scripts.clear();
    return {reply, answer};
  }

  CommandTable table;
  CommandWorkers workers;
  PageScripts page;
  BridgeCalls calls{table, workers, [this](std::string script) { page.run(std::move(script)); }};
};

TEST_F(BridgeCallsTest, AQuickCommandIsAnsweredInTheReplyItself) {
  const auto [reply, later] = call("quick");
  EXPECT_EQ(reply, Json({{"ok", true}, {"value", "now"}}));
  EXPECT_TRUE(later.is_null());
  EXPECT_TRUE(page.scripts.empty());
}

TEST_F(BridgeCallsTest, ALongCommandGetsATicketAndItsAnswerSettlesIt) {
  const auto [reply, answer] = call("long");
  EXPECT_EQ(reply["within_ms"], 300000);
  EXPECT_EQ(answer, Json({{"ok", true}, {"value", "later"}}));
  // Tickets are never reused, so a late answer cannot settle another call.
  const auto [second, ignored] = call("long");
  EXPECT_GT(second["pending"].get<std::uint64_t>(), reply["pending"].get<std::uint64_t>());
}

TEST_F(BridgeCallsTest, EveryWorkerCallSettlesWhateverItsHandlerThrows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"throws_shell_error", "生产后台尚未就绪"},
      {"throws_std", "命令执行失败：index 7"},
      {"throws_other", "命令执行失败：未知错误"},
  };
  for (const auto& [command, text] : cases) {
    const auto [reply, answer] = call(command);
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", text}})) << command;
  }
}

TEST_F(BridgeCallsTest, AMalformedMessageIsRefusedAtOnce) {
  EXPECT_EQ(Json::parse(calls.receive("not json")),
            Json({{"ok", false}, {"error", std::string(kArgumentErrorText)}}));
}

TEST(BridgeAnswerScript, TheAnswerStaysOneStringLiteralWhateverItHolds) {
  // The text tries to close the literal and the script tag, and holds U+2028 and U+2029 (bytes E2
  // 80 A9), which count as line separators.
  const std::string answer =
      bridge_reply({false, Json(), "\");alert(1);//</script>\u2028\xe2\x80\xa9引号\"'"});
  const std::string script = bridge_answer_script(9, answer);
  // Plain ASCII: no line separator or quote of the answer's can end the literal early.
  EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) {
    // char may be signed: without the cast a byte such as 0xE2 would be negative and pass as below
    // 0x80.
    return static_cast<unsigned char>(c) < 0x80;
  })) << script;
  EXPECT_EQ(answer_in(script, 9), Json::parse(answer));
}

TEST(BridgeAnswerLimit, ThePageWaitsLongerThanTheShellsOwnTimeOut) {
  struct Case {
    BridgeCall call;
    std::optional<std::chrono::seconds> limit;
  };
  using std::chrono::seconds;
  // accept has a request timeout of 43200 s, so the page waits 43260 s; a short timeout or an
  // unlisted route gives 300 s. nullopt means no limit at all.
  const std::vector<Case> cases = {
      {{"backend_status", nullptr}, seconds(300)},
      {{"backend_alive", nullptr}, seconds(300)},
      {{"restart_backend", nullptr}, seconds(300)},
      {{"backend_post", {{"path", "/api/review/accept"}}}, seconds(43200 + 60)},
      {{"backend_post", {{"path", "/api/session/intake-review"}}}, seconds(300)},
      {{"backend_post", {{"path", "/api/review/delete"}}}, seconds(300)},
      {{"plugin:dialog|open", nullptr}, std::nullopt},
      {{"install_client_update", nullptr}, std::nullopt},
  };
  for (const auto& [call, limit] : cases) {
    EXPECT_EQ(bridge_answer_limit(call), limit) << call.command << " " << call.args.dump();
  }
}

}  // namespace
}  // namespace vosketra::shell
