// Start at login: at every start the shell brings the login entry in line with the user
// configuration, through the Store's startup task when packaged, else an XDG autostart entry.
// One run per start, alone; it shares no data with the rest of the shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/command_support.hpp"

namespace vosketra::shell {

inline constexpr std::string_view kAutostartEntryName = "Vosketra";
inline constexpr std::string_view kStartupTaskId = "VosketraStartup";

// True only when /service/start_at_login is the JSON value true and `disable_variable`
// (VOSKETRA_DISABLE_AUTOSTART) is not exactly "1".
bool wanted_start_at_login(const Json& config, const std::optional<std::string>& disable_variable);

enum class StartupTaskState {
  disabled,
  disabled_by_user,
  enabled,
  disabled_by_policy,
  enabled_by_policy
};

// The packaged program's startup task. Each call throws on failure.
class StartupTask {
 public:
  virtual ~StartupTask() = default;
  virtual void open(std::string_view task_id) = 0;
  virtual StartupTaskState state() = 0;
  virtual StartupTaskState request_enable() = 0;
  virtual void disable() = 0;
};

// Brings the startup task in line with `wanted`. The failure's text, or nullopt; never retried.
std::optional<std::string> sync_startup_task(bool wanted, StartupTask& task);

// Writes (wanted) or removes the autostart entry that starts `program` at login. The failure's
// text, or nullopt; removing an entry that is not there is no failure.
std::optional<std::string> sync_autostart_entry(bool wanted, const std::filesystem::path& program);

// The start-up task: the running program's own entry, unpackaged. Never throws.
std::optional<std::string> sync_start_at_login(bool wanted);

}  // namespace vosketra::shell
