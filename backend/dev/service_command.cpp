// `vosketra-dev service status|install|stop|uninstall`: monitor service control by hand.
#include <string>

#include "config/config.hpp"
#include "config/utils.hpp"
#include "dev/dev_command.hpp"
#include "roles/service.hpp"

namespace vosketra::dev {
namespace {

// Strings are returned bare, since dump() would put them in quotes; a number such as 4312 becomes
// "4312".
std::string text_of(const Json& value) {
  if (value.is_null()) {
    return "None";
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? "True" : "False";
  }
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Returns 0 once the action has run and its status is logged, whether or not the service is
// running, and 1 for a ServiceError. Other exceptions reach main.
int run_service_action(const std::string& action) {
  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, "vosket.service");
  try {
    Json status;
    if (action == "install") {
      status = service::install_service(config);
    } else if (action == "stop") {
      status = service::stop_service(config);
    } else if (action == "uninstall") {
      status = service::uninstall_service(config);
    } else {
      // The IsMember check on the argument lets four words through, so what arrives here is
      // "status".
      status = service::service_status(config);
    }
    // A key absent from the status falls back to a null Json, which text_of prints as "None".
    logger->info(
        "后台服务：installed={} | loaded={} | running={} | pid={}",
        text_of(status.value("installed", Json())), text_of(status.value("loaded", Json())),
        text_of(status.value("monitor_running", Json())), text_of(status.value("pid", Json())));
    return 0;
  } catch (const service::ServiceError& error) {
    logger->error(error.what());
    return 1;
  }
}

const Registration kServiceCommand("service", [](CLI::App& app) {
  auto* command = app.add_subcommand("service", "管理Vosket-AI后台监控服务");
  // Shared with the runner because CLI11 fills it in during parsing, after this installer has
  // returned.
  auto action = std::make_shared<std::string>();
  command->add_option("action", *action, "status, install, stop or uninstall")
      ->required()
      ->check(CLI::IsMember({"status", "install", "stop", "uninstall"}));
  return [action] { return run_service_action(*action); };
});

}  // namespace
}  // namespace vosketra::dev
