/*
 * Turns the configured wish into one pass over a login entry and reports a failure as text for the
 * user. wanted_start_at_login yields the wish; sync_start_at_login looks up the running program
 * and passes it to sync_autostart_entry, while sync_startup_task works on the StartupTask its
 * caller supplies. Each platform call is caught where it is made, so the text names the step that
 * failed.
 */
#include "desktop/shell/start_at_login.hpp"

#include "vosketra/platform/autostart.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::shell {

bool wanted_start_at_login(const Json& config, const std::optional<std::string>& disable_variable) {
  const auto pointer = Json::json_pointer("/service/start_at_login");
  // The order matters: at() throws for a missing member and get<bool>() for another type. The
  // string "true" or the number 1 therefore counts as off.
  const bool configured = config.is_object() && config.contains(pointer) &&
                          config.at(pointer).is_boolean() && config.at(pointer).get<bool>();
  return configured && disable_variable != "1";
}

std::optional<std::string> sync_startup_task(bool wanted, StartupTask& task) {
  try {
    task.open(kStartupTaskId);
  } catch (const std::exception&) {
    return "无法读取 Microsoft Store 开机启动任务";
  }
  StartupTaskState state;
  try {
    state = task.state();
  } catch (const std::exception&) {
    return "无法读取 Microsoft Store 开机启动状态";
  }
  if (wanted) {
    switch (state) {
      case StartupTaskState::enabled:
      case StartupTaskState::enabled_by_policy:
        return std::nullopt;
      case StartupTaskState::disabled_by_user:
        return "开机启动已被用户在 Windows 设置中关闭";
      case StartupTaskState::disabled_by_policy:
        return "开机启动已被 Windows 策略关闭";
      // The one state that leads to a request; a refusal by the user or by policy is reported
      // without asking again.
      case StartupTaskState::disabled:
        break;
    }
    StartupTaskState after;
    try {
      after = task.request_enable();
    } catch (const std::exception&) {
      return "无法请求启用 Microsoft Store 开机启动";
    }
    // A request that returns normally may still have been turned down, so the state it reports
    // decides.
    if (after != StartupTaskState::enabled && after != StartupTaskState::enabled_by_policy) {
      return "Microsoft Store 开机启动未获系统允许";
    }
    return std::nullopt;
  }
  if (state != StartupTaskState::enabled) {
    return std::nullopt;  // a task enabled by policy is not ours to turn off
  }
  try {
    task.disable();
  } catch (const std::exception&) {
    return "无法关闭 Microsoft Store 开机启动";
  }
  return std::nullopt;
}

std::optional<std::string> sync_autostart_entry(bool wanted, const std::filesystem::path& program) {
  try {
    if (wanted) {
      platform::write_autostart_entry(kAutostartEntryName, {program.string()},
                                      program.parent_path(), {});
    } else {
      platform::remove_autostart_entry(kAutostartEntryName);
    }
  } catch (const std::exception& error) {
    return std::string("无法更新开机自启动：") + error.what();
  }
  return std::nullopt;
}

std::optional<std::string> sync_start_at_login(bool wanted) {
  std::filesystem::path program;
  // Removal needs no path, so a failed lookup cannot stop it; `program` then stays empty and
  // unused.
  if (wanted) {
    try {
      program = platform::executable_path();
    } catch (const std::exception& error) {
      return std::string("无法确定客户端路径：") + error.what();
    }
  }
  return sync_autostart_entry(wanted, program);
}

}  // namespace vosketra::shell
