/*
 * Runs a command table through a fixture of four stub commands, then feeds the same table raw JSON
 * text the way the bridge does. Dispatch is expected to hand back an outcome with an ok flag and
 * an error text, so even an exception thrown by a handler arrives as text. The last test needs no
 * table and checks which addresses count as the application's own origin.
 */
#include "desktop/shell/command_table.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/bridge_dispatch.hpp"
#include "desktop/shell/shell_error.hpp"

namespace vosketra::shell {
namespace {

class CommandTableTest : public ::testing::Test {
 protected:
  // The predicate denies "refused" although it is registered below, so a denied command can be
  // told from an unknown one.
  CommandTableTest() : table_([](std::string_view name) { return name != "refused"; }) {
    table_.add({"echo",
                {{"text", ArgType::string}, {"count", ArgType::integer, true}},
                Execution::on_worker,
                [this](const Json& args) {
                  ++calls_;
                  return args;
                }});
    table_.add({"refused", {}, Execution::on_ui_thread, [this](const Json&) {
                  ++calls_;
                  return Json();
                }});
    table_.add({"fails", {}, Execution::on_ui_thread, [](const Json&) -> Json {
                  // A ShellError message reaches the caller unchanged, while the
                  // std::runtime_error of "breaks" comes back behind the prefix "命令执行失败：".
                  throw ShellError("生产后台正在启动，请稍候");
                }});
    table_.add({"breaks", {}, Execution::on_ui_thread, [](const Json&) -> Json {
                  throw std::runtime_error("boom");
                }});
  }
  CommandTable table_;
  int calls_ = 0;
};

TEST_F(CommandTableTest, ChecksComeBeforeAnyHandler) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* error;
  };
  // The true after the type of "count" makes it optional: absent and null both pass, but 1.5 fails
  // because an integer is required.
  const Case cases[] = {
      {"echo", R"({"text": "a"})", true, ""},
      {"echo", R"({"text": "a", "count": null})", true, ""},
      {"echo", R"({"text": "a", "count": 2})", true, ""},
      {"echo", R"({"text": 1})", false, "命令参数无效"},
      {"echo", R"({"text": "a", "count": 1.5})", false, "命令参数无效"},
      {"echo", R"({})", false, "命令参数无效"},
      {"echo", R"([])", false, "命令参数无效"},
      {"echo", "null", false, "命令参数无效"},
      {"refused", "{}", false, "命令未获允许：refused"},
      {"missing", "{}", false, "未知命令：missing"},
      {"fails", "{}", false, "生产后台正在启动，请稍候"},
      {"breaks", "{}", false, "命令执行失败：boom"},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    const auto outcome = table_.dispatch(c.name, Json::parse(c.args));
    EXPECT_EQ(outcome.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(outcome.error, c.error) << c.name << " " << c.args;
    if (!c.ok) {
      // Zero shows that a rejected "echo" or "refused" never reached its handler. "fails" and
      // "breaks" do run, but their handlers leave the counter alone.
      EXPECT_EQ(calls_, 0) << c.name << " " << c.args;
    }
  }
  EXPECT_EQ(table_.execution("echo"), Execution::on_worker);
  // An unknown name has no registered execution, so it falls back to the UI thread.
  EXPECT_EQ(table_.execution("missing"), Execution::on_ui_thread);
}

TEST_F(CommandTableTest, BridgeMessagesAndReplies) {
  EXPECT_EQ(
      bridge_reply(dispatch_bridge_message(table_, R"({"command":"echo","args":{"text":"值"}})")),
      R"({"ok":true,"value":{"text":"值"}})");
  EXPECT_EQ(bridge_reply(dispatch_bridge_message(table_, R"({"command":"refused","args":null})")),
            R"({"ok":false,"error":"命令未获允许：refused"})");
  // Empty text, a wrong shape, a missing or non-string command and cut-off JSON must all become an
  // error outcome, not an exception.
  for (const char* malformed : {"", "[]", R"({"args":{}})", R"({"command":1})", "{"}) {
    EXPECT_EQ(dispatch_bridge_message(table_, malformed).error, "命令参数无效") << malformed;
  }
}

TEST(AppAddress, OnlyTheApplicationsOwnOrigin) {
  for (const char* own :
       {"vosketra://localhost", "vosketra://localhost/", "vosketra://localhost/a/b",
        "vosketra://localhost?x", "vosketra://localhost#y"}) {
    EXPECT_TRUE(is_app_address(own)) << own;
  }
  // The first entry begins with the full own origin, so a bare prefix comparison would accept it;
  // a port also makes a different origin.
  for (const char* other :
       {"vosketra://localhost.evil/", "vosketra://localhost:8/", "vosketra://other/",
        "http://localhost/", "https://127.0.0.1/", "about:blank", ""}) {
    EXPECT_FALSE(is_app_address(other)) << other;
  }
}

}  // namespace
}  // namespace vosketra::shell
