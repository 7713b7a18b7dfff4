// The eleven commands the page may invoke, as handlers over JSON arguments, for the host's
// command table. Each handler checks its argument types first; blocking handlers (HTTP,
// restart, update) must run off the UI thread. Handlers may run concurrently.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/shell/backend_restart.hpp"
#include "desktop/shell/client_update.hpp"
#include "desktop/shell/command_support.hpp"
#include "desktop/shell/local_commands.hpp"
#include "desktop/shell/shell_http.hpp"

namespace vosketra::shell {

// A handler answers the command's JSON value or throws ShellError with its one text.
using CommandHandler = std::function<Json(const Json& args)>;

// The answer to arguments of the wrong type, before the command runs.
inline constexpr std::string_view kInvalidArgumentsText = "命令参数无效";

// Everything the commands reach; each member must outlive the handlers.
struct ShellCommandDependencies {
  const CommandState& state;
  HttpClient& http_client;  // the shared client of the bridge commands and the idle check
  BackendLauncher& launcher;
  PackageStore& store;
  UpdaterSettings updater_settings;
  InstallerLauncher& installer_launcher;
  std::vector<std::string> shell_arguments;        // the shell's own, after the program path
  std::function<void(const Json&)> emit_progress;  // client-update-progress to every window
  std::function<void()> exit_shell;                // ends the process with status 0
  UriOpener opener;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
};

// Command name → handler, for exactly the eleven commands of the page.
std::map<std::string, CommandHandler> shell_command_handlers(ShellCommandDependencies& deps);

}  // namespace vosketra::shell
