/*
 * Pins down how the start-at-login setting is read and how it reaches the two places that can hold
 * it. The first test maps a config and an optional override to a wanted state. The second drives
 * that state into an XDG autostart file under a temporary config home, and the third drives it
 * into a startup task through a fake that records calls and can fail at each step. Both sync paths
 * report through an optional string, where nullopt means success and a text is the failure.
 */
#include "desktop/shell/start_at_login.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace {

using shell::Json;
using shell::StartupTaskState;

TEST(StartAtLogin, WantedStateTable) {
  const Json on = {{"service", {{"start_at_login", true}}}};
  // Only the boolean true under service.start_at_login counts as wanted; the string "true", the
  // number 1, null and a config of the wrong shape all give false without throwing. The override
  // switches it off only when it is exactly "1", so "01", "1 " and the empty string leave the
  // config's answer standing.
  const std::vector<std::tuple<Json, std::optional<std::string>, bool>> cases = {
      {on, std::nullopt, true},
      {on, "1", false},
      {on, "true", true},
      {on, "01", true},
      {on, "1 ", true},
      {on, "", true},
      {Json{{"service", {{"start_at_login", false}}}}, std::nullopt, false},
      {Json{{"service", {{"start_at_login", "true"}}}}, std::nullopt, false},
      {Json{{"service", {{"start_at_login", nullptr}}}}, std::nullopt, false},
      {Json{{"service", {{"start_at_login", 1}}}}, std::nullopt, false},
      {Json{{"service", Json::object()}}, std::nullopt, false},
      {Json{{"service", true}}, std::nullopt, false},
      {Json::object(), std::nullopt, false},
      {Json::array(), std::nullopt, false},
  };
  for (const auto& [config, variable, wanted] : cases) {
    EXPECT_EQ(shell::wanted_start_at_login(config, variable), wanted)
        << config.dump() << " " << variable.value_or("<unset>");
  }
}

TEST(StartAtLogin, TheAutostartEntryFollowsTheWantedState) {
  TempDir temp;
  // Points the entry at the temporary folder, so the test does not touch the autostart folder of
  // whoever runs it.
  ScopedEnv config_home("XDG_CONFIG_HOME", (temp / "config").string());
  const auto entry = temp / "config" / "autostart" / "Vosketra.desktop";
  // The space, the quotes and the percent sign each need their own treatment in an Exec line.
  const auto program = temp / "My Apps" / "vosketra \"desktop\" 100%u";

  EXPECT_EQ(shell::sync_autostart_entry(false, program), std::nullopt);  // nothing to remove
  EXPECT_FALSE(std::filesystem::exists(entry));

  EXPECT_EQ(shell::sync_autostart_entry(true, program), std::nullopt);
  const auto lines = read_lines(entry);
  // Two layers of escaping meet here: quoting the argument turns " into \", then the desktop
  // file's string rules double that backslash, so the file holds \\" before and after the word
  // desktop. The percent sign is doubled because %u alone would be a field code.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Exec=\"" + (temp / "My Apps").string() + "/vosketra \\\\\"desktop\\\\\" 100%%u\""),
      lines.end())
      << read_file(entry);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Name=Vosketra"), lines.end());

  EXPECT_EQ(shell::sync_autostart_entry(false, program), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // The running program's own path when wanted.
  EXPECT_EQ(shell::sync_start_at_login(true), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(read_file(entry).find(std::filesystem::read_symlink("/proc/self/exe").string()),
            std::string::npos);
  EXPECT_EQ(shell::sync_start_at_login(false), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A folder where the entry would go cannot be replaced: the failure is reported, not thrown.
  std::filesystem::create_directories(entry);
  EXPECT_TRUE(shell::sync_autostart_entry(true, program).has_value());
}

class FakeStartupTask : public shell::StartupTask {
 public:
  void open(std::string_view id) override {
    opened = std::string(id);
    // The id is recorded before the throw, so a failed open still shows what was asked for.
    if (fail_open) throw std::runtime_error("x");
  }
  StartupTaskState state() override {
    if (fail_state) throw std::runtime_error("x");
    return current;
  }
  StartupTaskState request_enable() override {
    // Counted before the possible failure: the counters hold attempts, not successes.
    ++requests;
    if (fail_request) throw std::runtime_error("x");
    return after_request;
  }
  void disable() override {
    ++disables;
    if (fail_disable) throw std::runtime_error("x");
  }
  std::string opened;
  StartupTaskState current = StartupTaskState::disabled;
  StartupTaskState after_request = StartupTaskState::enabled;
  bool fail_open = false, fail_state = false, fail_request = false, fail_disable = false;
  int requests = 0, disables = 0;
};

TEST(StartAtLogin, StartupTaskTable) {
  struct Case {
    bool wanted;
    StartupTaskState current;
    StartupTaskState after_request;
    std::optional<std::string> failure;
    int requests;
    int disables;
  };
  using S = StartupTaskState;
  // A request is made only from plain disabled, and its outcome is judged by the state it returns.
  // States set by the user or by policy are never fought: wanting the task on then reports a text,
  // and wanting it off leaves enabled_by_policy alone with no disable call.
  const std::vector<Case> cases = {
      {true, S::disabled, S::enabled, std::nullopt, 1, 0},
      {true, S::disabled, S::enabled_by_policy, std::nullopt, 1, 0},
      {true, S::disabled, S::disabled_by_user, "Microsoft Store 开机启动未获系统允许", 1, 0},
      {true, S::disabled_by_user, S::enabled, "开机启动已被用户在 Windows 设置中关闭", 0, 0},
      {true, S::disabled_by_policy, S::enabled, "开机启动已被 Windows 策略关闭", 0, 0},
      {true, S::enabled, S::enabled, std::nullopt, 0, 0},
      {true, S::enabled_by_policy, S::enabled, std::nullopt, 0, 0},
      {false, S::enabled, S::enabled, std::nullopt, 0, 1},
      {false, S::enabled_by_policy, S::enabled, std::nullopt, 0, 0},
      {false, S::disabled, S::enabled, std::nullopt, 0, 0},
      {false, S::disabled_by_user, S::enabled, std::nullopt, 0, 0},
  };
  for (const auto& item : cases) {
    FakeStartupTask task;
    task.current = item.current;
    task.after_request = item.after_request;
    EXPECT_EQ(shell::sync_startup_task(item.wanted, task), item.failure);
    EXPECT_EQ(task.opened, "VosketraStartup");
    EXPECT_EQ(task.requests, item.requests);
    EXPECT_EQ(task.disables, item.disables);
  }
  FakeStartupTask broken;
  broken.fail_open = true;
  EXPECT_EQ(shell::sync_startup_task(true, broken), "无法读取 Microsoft Store 开机启动任务");
  // A fresh fake clears the previous flag, so each failure text comes from one failing step.
  broken = FakeStartupTask();
  broken.fail_state = true;
  EXPECT_EQ(shell::sync_startup_task(true, broken), "无法读取 Microsoft Store 开机启动状态");
  broken = FakeStartupTask();
  broken.fail_request = true;
  EXPECT_EQ(shell::sync_startup_task(true, broken), "无法请求启用 Microsoft Store 开机启动");
  broken = FakeStartupTask();
  // The task must be enabled first: from the default disabled state no disable call is made and
  // the failure would not be reached.
  broken.current = StartupTaskState::enabled;
  broken.fail_disable = true;
  EXPECT_EQ(shell::sync_startup_task(false, broken), "无法关闭 Microsoft Store 开机启动");
}

}  // namespace
}  // namespace vosketra::testing
