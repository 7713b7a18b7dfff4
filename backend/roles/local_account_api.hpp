// The local API's account routes: registration, sign-in and sign-out with the switch of the
// server's workspace, the SMS and picture codes, the legal catalogue, password reset, the
// session check, data export, account deletion and the account refresh. Each request makes
// its own CloudGateway on the server's current configuration. Thread-safe: account switches
// are serialised by one process-wide lock taken without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "roles/local_api.hpp"

namespace vosketra::local_account_api {

inline constexpr std::string_view kSwitchBusyMessage =
    "另一项账号登录、注册或退出操作正在进行，请稍候重试";
inline constexpr std::string_view kLoginWithoutUserIdMessage =
    "登录成功但账号缺少服务端 user_id，已拒绝读取本地业务数据";
inline constexpr std::string_view kRegisterWithoutUserIdMessage =
    "注册成功但账号缺少服务端 user_id，已拒绝读取本地业务数据";
inline constexpr std::string_view kExportFilePrefix = "Vosketra-account-export-";
inline constexpr std::string_view kExportFileSuffix = ".json";
// The export's folder named to the seller when the file stays in the account's workspace.
inline constexpr std::string_view kWorkspaceExportFolderText = "用户数据目录中本账号的导出文件夹";
// Neither the Downloads folder nor the workspace could take the export.
inline constexpr std::string_view kExportUnwritableMessage =
    "账号数据导出失败：下载目录和用户数据目录都无法写入，请检查文件夹权限后重试";

// The account export could be written nowhere.
VOSKETRA_DECLARE_ERROR(AccountExportError, Error);

// The export's file name for an export made at `time`: kExportFilePrefix, the local time as
// "YYYYmmdd-HHMMSS", ".json".
std::string export_file_name(std::chrono::system_clock::time_point time);
// Whether `name` is one export_file_name gives, exactly (no other name that merely begins the
// same way).
bool is_export_file_name(std::string_view name);

// `serve` run as a request of the page: its cloud calls end within `budget`
// (cloud_gateway::PageCallScope, timed from the start of the request), and their transport
// failures are logged to the server's log. Reads take kPageReadCloudBudget, writes
// kPageWriteCloudBudget.
std::function<Json(local_api::DashboardHandler&)> within_page_budget(
    std::chrono::milliseconds budget, std::function<Json(local_api::DashboardHandler&)> serve);

// The routes themselves are registered by local_api::add_account_routes (defined in this
// module's source): POST /api/account/{code, register, password-reset, login, logout, export,
// deletion-code, delete, refresh} and GET /api/account/session-status, /api/legal and
// /api/account/captcha. Cloud failures answer 400 with the gateway's message. The export
// writes into the user's Downloads folder (platform::downloads_folder), or into the workspace's
// exports folder when there is none to be had or it cannot take the file (read-only, full, no
// permission), and answers the file's full `path` and its `folder` as the seller knows it:
// "~/..." below the home folder, kWorkspaceExportFolderText for the workspace's own folder.
// Written nowhere, it answers kExportUnwritableMessage (kDiskFullMessage when the disk is full).

}  // namespace vosketra::local_account_api
