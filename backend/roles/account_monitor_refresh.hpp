// The account screen's refresh: the live account fetched, the account's settings synchronised,
// and the monitors asked to restart (desktop runtime only) when either changed what they run
// with. Thread-safe: the restart request is written under a process-wide lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json_text.hpp"
#include "speech/cloud_gateway.hpp"

namespace vosketra::account_monitor_refresh {

inline constexpr std::string_view kRestartRequestText = "account_refresh\n";
inline constexpr std::string_view kUpdatedMessage = "账号信息已更新";
inline constexpr std::string_view kRefreshingSuffix = "，监控任务正在刷新";

// The account settings sync of one workspace: its configuration file and the live
// configuration (which the sync may replace) give {action, version,
// compatibility_omitted_fields}. Throws on failure; cloud failures as CloudGatewayError.
using SettingsSync = std::function<Json(const std::filesystem::path& config_path, Json& config)>;

// Makes `sync` the process's settings sync, used by the refresh and the account switch; an
// empty function removes it. Call at start-up, before requests are served.
void set_settings_sync(SettingsSync sync);
// The registered settings sync; an empty function when none is registered.
SettingsSync settings_sync();

// Writes "account_refresh\n" to monitor.restart in the coordination runtime folder (created
// when missing), atomically, and returns true; only when VOSKETRA_DESKTOP is exactly "1",
// else writes nothing and returns false. File-system failures reach the caller.
bool request_account_monitor_refresh(const Json& config);

// Fetches the account (CloudGateway::account: identity check, snapshots stored), runs `sync`
// for a non-blank account_workspace.config_path of `config` (when `sync` is set), and asks
// for the monitor restart when the account snapshot changed or the sync merged or downloaded.
// Returns {message, account, config_sync}. Errors of the fetch, the sync and the restart
// request reach the caller; a failed fetch changes nothing. Blocks on the network through
// `transport`.
Json synchronize_account_and_refresh(Json& config, const SettingsSync& sync,
                                     cloud_gateway::Transport transport = {});
Json synchronize_account_and_refresh(Json& config);

}  // namespace vosketra::account_monitor_refresh
