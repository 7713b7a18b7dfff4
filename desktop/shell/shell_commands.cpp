/*
 * Turns the page's JSON calls into calls on the shell's own modules. A handler reads its arguments
 * through the small checkers at the top, which throw ShellError on a wrong type, then forwards to
 * the bridge, liveness, update or local functions. State that lasts between calls sits in shared
 * objects the handlers capture; the rest is reached through a reference to the caller's
 * dependencies. The launcher class at the end implements the restart's interface over the launch
 * module: its start stores the process that its readiness watch then uses and hands on.
 */
#include "desktop/shell/shell_commands.hpp"

#include "desktop/shell/bridge_commands.hpp"
#include "desktop/shell/runtime_processes.hpp"
#include "desktop/shell/status_delta.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process_tree.hpp"

namespace vosketra::shell {
namespace {

[[noreturn]] void invalid_arguments() { throw ShellError(std::string(kArgumentErrorText)); }

// A missing name, or `args` that is no object, gives a shared null value, so callers can't tell an
// absent argument from an explicit null. The result refers into `args` and is valid only as long
// as that is.
const Json& argument(const Json& args, const char* name) {
  static const Json kAbsent;
  if (!args.is_object() || !args.contains(name)) {
    return kAbsent;
  }
  return args.at(name);
}

// For required text: an absent argument arrives here as null, which is no string, and so fails
// like a wrong type.
std::string text_argument(const Json& args, const char* name) {
  const Json& value = argument(args, name);
  if (!value.is_string()) {
    invalid_arguments();
  }
  return value.get<std::string>();
}

// Absent or null gives nullopt, while {} gives an empty map. Values are not converted: {"limit":
// "5"} passes, {"limit": 5} throws.
std::optional<std::map<std::string, std::string>> params_argument(const Json& args) {
  const Json& value = argument(args, "params");
  if (value.is_null()) {
    return std::nullopt;
  }
  if (!value.is_object()) {
    invalid_arguments();
  }
  std::map<std::string, std::string> params;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) {
      invalid_arguments();
    }
    params[key] = item.get<std::string>();
  }
  return params;
}

}  // namespace

std::vector<CommandSpec> shell_command_specs(ShellCommandDependencies& deps,
                                             std::shared_ptr<BackendLiveness>* liveness_out) {
  auto bridge = std::make_shared<BridgeCommands>(deps.state, deps.http_client);
  const ArgSpec path{"path", ArgType::string, false};
  std::vector<CommandSpec> specs;
  // Made once per set of specs and captured by pointer, so its contents carry over from one
  // backend_status call to the next, also when the handler is copied.
  auto delivered = std::make_shared<StatusDelta>();
  specs.push_back({"backend_status",
                   {{"known", ArgType::string, true}},
                   Execution::on_worker,
                   [bridge, delivered](const Json& args) {
                     // Unlike the required arguments, a `known` of another type is no error here:
                     // it counts as not given.
                     const Json& known = argument(args, "known");
                     return bridge->backend_status(
                         *delivered, known.is_string() ? std::optional(known.get<std::string>())
                                                       : std::nullopt);
                   }});
  specs.push_back({"backend_get",
                   {path, {"params", ArgType::object, true}},
                   Execution::on_worker,
                   [bridge](const Json& args) {
                     const std::string target = text_argument(args, "path");
                     return bridge->backend_get(target, params_argument(args));
                   }});
  specs.push_back({"backend_post",
                   {path, {"payload", ArgType::any, true}},
                   Execution::on_worker,
                   [bridge](const Json& args) {
                     const std::string target = text_argument(args, "path");
                     // An absent payload is passed on as JSON null.
                     return bridge->backend_post(target, argument(args, "payload"));
                   }});
  // The launcher is a temporary that lives until restart_backend returns, so a process it still
  // owned would go with it. Holds `deps` by reference and runs long after this function has
  // returned.
  const auto restart = [&deps] {
    return restart_backend(
        deps.state, [] { return std::unique_ptr<HttpClient>(std::make_unique<CurlHttpClient>()); },
        *deps.make_launcher(), deps.clock, deps.sleeper);
  };
  // The page's restart and the shell's revivals go through one object, so they never overlap.
  auto liveness = std::make_shared<BackendLiveness>(deps.state, deps.http_client, restart);
  // The caller gets a share in the very object the two handlers below capture, not a second one
  // with its own state.
  if (liveness_out) {
    *liveness_out = liveness;
  }
  specs.push_back({"restart_backend", {}, Execution::on_worker, [liveness](const Json&) {
                     return liveness->restart_now();
                   }});
  specs.push_back({"backend_alive", {}, Execution::on_worker, [liveness](const Json&) {
                     return liveness->answer();
                   }});
  specs.push_back({"check_client_update", {}, Execution::on_worker, [&deps](const Json&) {
                     // This client belongs to the one call; the shared one stays with the bridge
                     // commands.
                     CurlHttpClient update_client;
                     return check_client_update(deps.store, deps.updater_settings, update_client);
                   }});
  specs.push_back({"install_client_update", {}, Execution::on_worker, [&deps](const Json&) {
                     CurlHttpClient update_client;
                     InstallDependencies install{deps.http_client,        update_client,
                                                 deps.installer_launcher, deps.shell_arguments,
                                                 deps.emit_progress,      deps.exit_shell};
                     return install_client_update(deps.state, deps.updater_settings, install);
                   }});
  specs.push_back({"set_media_root", {path}, Execution::on_ui_thread, [&deps](const Json& args) {
                     return set_media_root(deps.state, text_argument(args, "path"));
                   }});
  // Reads the runtime folder and the system's lock table: a busy disk must not hold the window.
  specs.push_back({"backend_runtime", {}, Execution::on_worker, [&deps](const Json&) {
                     return backend_runtime(deps.state);
                   }});
  specs.push_back({"backend_media_url", {path}, Execution::on_ui_thread, [&deps](const Json& args) {
                     return Json(
                         backend_media_url(deps.state, text_argument(args, "path"), deps.clock));
                   }});
  specs.push_back({"export_startup_diagnostics", {}, Execution::on_ui_thread, [&deps](const Json&) {
                     return export_startup_diagnostics(deps.state, deps.clock);
                   }});
  // Waits for xdg-open (at most its limit): never on the window's thread.
  specs.push_back({"open_client_update", {}, Execution::on_worker, [&deps](const Json&) {
                     return open_client_update(deps.store.is_packaged(), deps.opener);
                   }});
  return specs;
}

std::unique_ptr<BackendWatchdog> register_shell_commands(CommandTable& table,
                                                         ShellCommandDependencies& deps) {
  std::shared_ptr<BackendLiveness> liveness;
  // The specs are built once, before the first pass, so `liveness` is set by the time the loop
  // ends. The reference is not const, which lets each spec be moved into the table.
  for (auto& spec : shell_command_specs(deps, &liveness)) {
    table.add(std::move(spec));
  }
  return std::make_unique<BackendWatchdog>(
      [liveness, announce = deps.announce_revival] {
        // The announcement follows only a true result. The callback is empty by default, and
        // calling an empty std::function would throw, hence the second test.
        if (liveness->revive_if_ended() && announce) {
          announce();
        }
      },
      deps.clock, deps.sleeper);
}

namespace {

// The launch module probes through a ProbeClient; the restart hands it its own 4 s client.
class RestartProbe final : public ProbeClient {
 public:
  explicit RestartProbe(HttpClient& client) : client_(client) {}
  HttpReply get(const std::string& url, const HttpHeaders& headers) override {
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    // Without this the request would run with HttpRequest's default of 30 s.
    request.timeout = kRestartClientTimeout;
    // Callers of a ProbeClient are given its own error type, so the HTTP client's error is
    // translated. Only the text survives, not whether it was a time-out. An answer with an error
    // status is no exception and is returned as a reply.
    try {
      const HttpResponse response = client_.send(request);
      return HttpReply{response.status, response.body};
    } catch (const HttpRequestError& error) {
      throw HttpTransportError(error.what());
    }
  }

 private:
  HttpClient& client_;
};

}  // namespace

BackendLauncher::Start DesktopBackendLauncher::start_backend(HttpClient& probe) {
  RestartProbe adapter(probe);
  // The `shell::` is needed: inside the class the plain name finds this member instead of the
  // launch module's function. The environment is read afresh for each start.
  StartOutcome outcome = shell::start_backend(adapter, state_, platform::environment_snapshot());
  Start start;
  switch (outcome.kind) {
    case StartOutcome::Kind::already_ready:
      start.kind = Start::Kind::already_ready;
      break;
    case StartOutcome::Kind::started:
      start.kind = Start::Kind::started;
      // The pid has to be read before the move, which leaves outcome.process empty. In the other
      // two cases process_ is not touched and start.pid is not set.
      start.pid = outcome.process->pid();
      process_ = std::move(outcome.process);
      break;
    case StartOutcome::Kind::failed:
      start.kind = Start::Kind::failed;
      start.error = outcome.error;
      break;
  }
  return start;
}

std::optional<std::string> DesktopBackendLauncher::watch_backend_readiness(HttpClient& probe) {
  RestartProbe adapter(probe);
  // The watch only borrows the process, and gets null when this launcher started none, as with a
  // backend that was already running. Ownership is handed to the recorder after the watch has
  // returned, so the pointer stays valid throughout it.
  auto result = shell::watch_backend_readiness(state_, adapter, process_.get(), clock_, sleeper_);
  if (process_) {
    record_backend_end_in_background(std::move(process_), state_.backend_end);
  }
  return result;
}

void DesktopBackendLauncher::stop_backend(platform::ProcessId pid) {
  // Works from the pid alone and on the whole process tree; process_ plays no part.
  platform::stop_process_tree(pid, kStalledBackendGrace, kStalledBackendKillWait);
}

bool DesktopBackendLauncher::end_stalled_api() { return shell::end_stalled_api(state_.data_root); }

std::optional<int> DesktopBackendLauncher::recording_rooms() {
  return shell::recording_rooms(state_.data_root);
}

}  // namespace vosketra::shell
