// What the shell's command modules share beyond the desktop state: the token header, the
// backend's log names, and the status text of an HTTP answer. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/shell/backend_launch.hpp"
#include "desktop/shell/command_table.hpp"
#include "desktop/shell/desktop_state.hpp"
#include "desktop/shell/local_api_handshake.hpp"
#include "desktop/shell/path_redaction.hpp"
#include "desktop/shell/shell_error.hpp"
#include "desktop/shell/user_config.hpp"

namespace vosketra::shell {

// The commands read the shared state and nothing else of set-up.
using CommandState = DesktopState;

inline constexpr std::string_view kTokenHeader = local_api_handshake::kTokenHeader;
inline constexpr std::string_view kOutputLogName = "desktop-backend.out.log";
inline constexpr std::string_view kErrorLogName = "desktop-backend.err.log";

// <data root>/logs/<name>.
std::filesystem::path backend_log_path(const std::filesystem::path& data_root,
                                       std::string_view name);

// What the seller reads when the local API cannot be reached, or does not answer in time.
inline constexpr std::string_view kBackendUnreachableText =
    "无法连接本机生产服务，请稍候或重启 Vosketra";
inline constexpr std::string_view kBackendTimedOutText = "本机生产服务响应超时，请稍后重试";
// What the seller reads after the backend this shell started has ended in order.
inline constexpr std::string_view kBackendStoppedText =
    "生产后台已停止，请重新启动后台或重启 Vosketra";
// What the seller reads when a backend this shell found running stops answering: nobody here
// will start it again.
inline constexpr std::string_view kBackendNotRevivedText =
    "本机生产服务没有响应。这个生产后台不是由本窗口启动的，窗口不会自动恢复它，请重新启动后台";

// Writes one line with a failure's raw description (library wording, addresses) to the shell's
// standard error, its log; the seller is shown a plain text instead. Never throws.
void log_raw_failure(std::string_view context, std::string_view raw);

// "503 Service Unavailable"; "<unknown status code>" stands for a code without a phrase.
std::string status_with_reason(long status);

}  // namespace vosketra::shell
