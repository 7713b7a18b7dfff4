// The twelve commands the page may invoke, as handlers over JSON arguments, for the host's
// command table. Each handler checks its argument types first; blocking handlers (HTTP,
// restart, update) must run off the UI thread. Handlers may run concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/backend_liveness.hpp"
#include "desktop/shell/backend_restart.hpp"
#include "desktop/shell/backend_watchdog.hpp"
#include "desktop/shell/client_update.hpp"
#include "desktop/shell/command_support.hpp"
#include "desktop/shell/local_commands.hpp"
#include "desktop/shell/shell_http.hpp"

namespace vosketra::shell {

// Everything the commands reach; each member must outlive the handlers.
struct ShellCommandDependencies {
  const CommandState& state;
  HttpClient& http_client;  // the shared client of the bridge commands and the idle check
  // A launcher per restart: each keeps the process it started until its watch ends.
  std::function<std::unique_ptr<BackendLauncher>()> make_launcher;
  PackageStore& store;
  UpdaterSettings updater_settings;
  InstallerLauncher& installer_launcher;
  std::vector<std::string> shell_arguments;        // the shell's own, after the program path
  std::function<void(const Json&)> emit_progress;  // client-update-progress to every window
  std::function<void()> exit_shell;                // ends the process with status 0
  UriOpener opener;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  // Tells the page that the shell's own watch began reviving the backend: a quick revival can
  // fall between two of the page's questions, and its snapshot is the lost backend's.
  std::function<void()> announce_revival = {};
};

// The twelve commands of the page with their argument types and where they run; the liveness
// object that backend_alive and restart_backend share goes to `liveness_out` when given.
std::vector<CommandSpec> shell_command_specs(
    ShellCommandDependencies& deps, std::shared_ptr<BackendLiveness>* liveness_out = nullptr);

// Adds them to the host's table and starts the shell's own watch on its backend, which revives
// it by the liveness check's path whatever the page does. The watch lasts as long as the
// returned object, which must go before the table and `deps`.
std::unique_ptr<BackendWatchdog> register_shell_commands(CommandTable& table,
                                                         ShellCommandDependencies& deps);

// The backend start and readiness watch of the launch module, behind the restart's seam; the
// shell's environment is the one the backend inherits. After the watch, the started process's
// end is recorded in the state's backend_end.
class DesktopBackendLauncher final : public BackendLauncher {
 public:
  DesktopBackendLauncher(const DesktopState& state, const platform::Clock& clock,
                         platform::Sleeper& sleeper)
      : state_(state), clock_(clock), sleeper_(sleeper) {}
  Start start_backend(HttpClient& probe) override;
  std::optional<std::string> watch_backend_readiness(HttpClient& probe) override;
  void stop_backend(platform::ProcessId pid) override;
  bool end_stalled_api() override;
  std::optional<int> recording_rooms() override;

 private:
  const DesktopState& state_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  std::unique_ptr<StartedProcess> process_;
};

}  // namespace vosketra::shell
