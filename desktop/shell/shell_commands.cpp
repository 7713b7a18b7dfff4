#include "desktop/shell/shell_commands.hpp"

#include "desktop/shell/bridge_commands.hpp"

namespace vosketra::shell {
namespace {

[[noreturn]] void invalid_arguments() { throw ShellError(std::string(kInvalidArgumentsText)); }

const Json& argument(const Json& args, const char* name) {
  static const Json kAbsent;
  if (!args.is_object() || !args.contains(name)) {
    return kAbsent;
  }
  return args.at(name);
}

std::string text_argument(const Json& args, const char* name) {
  const Json& value = argument(args, name);
  if (!value.is_string()) {
    invalid_arguments();
  }
  return value.get<std::string>();
}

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

std::map<std::string, CommandHandler> shell_command_handlers(ShellCommandDependencies& deps) {
  auto bridge = std::make_shared<BridgeCommands>(deps.state, deps.http_client);
  std::map<std::string, CommandHandler> handlers;
  handlers["backend_status"] = [bridge](const Json&) { return bridge->backend_status(); };
  handlers["backend_get"] = [bridge](const Json& args) {
    const std::string path = text_argument(args, "path");
    return bridge->backend_get(path, params_argument(args));
  };
  handlers["backend_post"] = [bridge](const Json& args) {
    const std::string path = text_argument(args, "path");
    return bridge->backend_post(path, argument(args, "payload"));
  };
  handlers["restart_backend"] = [&deps](const Json&) {
    return restart_backend(
        deps.state,
        [] {
          // The restart's own client: every request of it sets the 4 s limit.
          return std::unique_ptr<HttpClient>(std::make_unique<CurlHttpClient>());
        },
        deps.launcher, deps.clock, deps.sleeper);
  };
  handlers["check_client_update"] = [&deps](const Json&) {
    CurlHttpClient update_client;
    return check_client_update(deps.store, deps.updater_settings, update_client);
  };
  handlers["install_client_update"] = [&deps](const Json&) {
    CurlHttpClient update_client;
    InstallDependencies install{deps.http_client,     update_client,      deps.installer_launcher,
                                deps.shell_arguments, deps.emit_progress, deps.exit_shell};
    return install_client_update(deps.state, deps.updater_settings, install);
  };
  handlers["set_media_root"] = [&deps](const Json& args) {
    return set_media_root(deps.state, text_argument(args, "path"));
  };
  handlers["backend_runtime"] = [&deps](const Json&) { return backend_runtime(deps.state); };
  handlers["backend_media_url"] = [&deps](const Json& args) {
    return Json(backend_media_url(deps.state, text_argument(args, "path")));
  };
  handlers["export_startup_diagnostics"] = [&deps](const Json&) {
    return export_startup_diagnostics(deps.state, deps.clock);
  };
  handlers["open_client_update"] = [&deps](const Json&) {
    return open_client_update(deps.store.is_packaged(), deps.opener);
  };
  return handlers;
}

}  // namespace vosketra::shell
