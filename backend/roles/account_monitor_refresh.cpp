/*
 * Brings the account screen up to date: fetches the live account, runs the registered settings
 * sync for the configured workspace, and asks the monitors to restart when either brought a
 * change. The sync is injected through a process-wide slot, so this code calls it without
 * depending on its implementation. Results flow one way: the remembered account is read first, the
 * fetch and the sync follow, and their outcome decides whether a request file is written.
 */
#include "roles/account_monitor_refresh.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "roles/service.hpp"
#include "speech/cloud_gateway.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::account_monitor_refresh {
namespace {

namespace fs = std::filesystem;

std::mutex restart_request_mutex;

// Guards `registered_sync`. Readers get a copy, so a long network sync runs without holding this
// lock.
std::mutex sync_mutex;
SettingsSync registered_sync;

// account_workspace.config_path when it is a non-blank text.
std::optional<fs::path> workspace_config_path(const Json& config) {
  const Json& section = json_text::object_or_empty(config, "account_workspace");
  const Json* path = json_text::member(section, "config_path");
  if (path == nullptr || !path->is_string() || text::trim(path->get<std::string>()).empty()) {
    return std::nullopt;
  }
  return fs::absolute(platform::expand_user(fs::path(path->get<std::string>())));
}

}  // namespace

void set_settings_sync(SettingsSync sync) {
  std::lock_guard guard(sync_mutex);
  registered_sync = std::move(sync);
}

SettingsSync settings_sync() {
  std::lock_guard guard(sync_mutex);
  return registered_sync;
}

bool request_account_monitor_refresh(const Json& config) {
  // Only the desktop's supervisor honours the request; elsewhere nobody would remove it.
  if (platform::get_env(account_session::kDesktopEnv) != "1") {
    return false;
  }
  const fs::path target = service::desktop_restart_path(config);
  fs::create_directories(target.parent_path());
  std::lock_guard guard(restart_request_mutex);
  utils::atomic_write_text(target, kRestartRequestText);
  return true;
}

Json synchronize_account_and_refresh(Json& config, const SettingsSync& sync,
                                     cloud_gateway::Transport transport) {
  // Must come before the fetch, which stores the new snapshot: read afterwards, it would equal
  // `account` and no change would show.
  const auto before = account_session::load_session();
  const Json remembered = before ? json_text::member_or(*before, "account", Json()) : Json();
  Json account;
  {
    // The inner scope ends the gateway before the sync runs, since the sync may replace `config`.
    cloud_gateway::CloudGateway gateway(config, std::move(transport));
    account = gateway.account();
  }
  // Stays null without a path or a sync; only the account comparison can then ask for a restart.
  Json config_sync;
  if (const auto path = workspace_config_path(config); path && sync) {
    config_sync = sync(*path, config);
  }
  const std::string action = json_text::text_or(config_sync, "action");
  const bool needed = account != remembered || action == "merged" || action == "downloaded";
  // The request is attempted only when needed, and the message gains its suffix only when the file
  // was really written.
  const bool requested = needed && request_account_monitor_refresh(config);
  std::string message(kUpdatedMessage);
  if (requested) {
    message += kRefreshingSuffix;
  }
  Json result = Json::object();
  result["message"] = message;
  result["account"] = account;
  result["config_sync"] = config_sync;
  return result;
}

Json synchronize_account_and_refresh(Json& config) {
  return synchronize_account_and_refresh(config, settings_sync());
}

}  // namespace vosketra::account_monitor_refresh
