#include "roles/local_account_api.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/utils.hpp"
#include "roles/account_config_sync.hpp"
#include "roles/account_monitor_refresh.hpp"
#include "roles/service.hpp"
#include "speech/cloud_gateway.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/downloads_folder.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::local_account_api {
namespace {

namespace fs = std::filesystem;
using account_workspace::AccountWorkspaceError;
using cloud_gateway::CloudGateway;
using cloud_gateway::CloudGatewayError;
using local_api::DashboardHandler;
using local_api::DashboardServer;

// Two switches at once would interleave their stops, sign-ins and workspace activations and
// could leave one account's session beside the other account's workspace.
std::mutex account_switch_mutex;

class AccountSwitch {
 public:
  AccountSwitch() : lock_(account_switch_mutex, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      throw AccountWorkspaceError(std::string(kSwitchBusyMessage));
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A body value the gateway takes as text: absent or null is "".
std::string text_of(const Json& body, std::string_view key) {
  return json_text::as_text(json_text::member_or_null(body, key));
}

// The configuration the server started from or last switched to, the base of a fallback to
// the anonymous workspace.
fs::path current_config_path(const DashboardServer& server) {
  return server.config_persistence_path(Json::object());
}

void activate_anonymous(DashboardServer& server, const fs::path& base) {
  const auto anonymous = account_workspace::activate_anonymous_workspace(base);
  server.replace_server_workspace(anonymous.config_path);
}

// Pulls the account's settings into its new workspace. The sign-in has already happened and
// the workspace switched, so whatever stops the sync (an unreachable cloud, a document this
// client cannot use) shows in the sync status instead of failing the sign-in.
void pull_account_settings(DashboardServer& server, const fs::path& workspace_config) {
  const auto sync = account_monitor_refresh::settings_sync();
  if (!sync) {
    return;
  }
  Json live = *server.config();
  try {
    sync(workspace_config, live);
  } catch (const std::exception& failure) {
    const account_config_sync::LiveConfig runtime(*server.config(), workspace_config);
    account_config_sync::record_sync_failure(workspace_config, runtime, failure.what());
    return;
  }
  server.replace_config(std::move(live));
}

enum class SignIn { login, register_account };

Json switch_account(DashboardHandler& handler, SignIn kind) {
  DashboardServer& server = handler.server();
  const AccountSwitch hold;
  const Json body = handler.read_json_body();
  const auto config = server.config();
  const fs::path fallback = current_config_path(server);
  DashboardServer::stop_before_account_switch(*config);

  Json reply;
  {
    CloudGateway gateway(*config);
    if (kind == SignIn::login) {
      reply = gateway.login(text_of(body, "phone"), text_of(body, "password"));
    } else {
      const Json* documents = json_text::member(body, "accepted_documents");
      reply = gateway.register_account(
          text_of(body, "phone"), text_of(body, "password"), text_of(body, "display_name"),
          text_of(body, "verification_code"), text_of(body, "invite_code"),
          documents != nullptr && documents->is_object() ? *documents : Json::object());
    }
  }
  const Json account = json_text::member_or(reply, "account", Json());
  const std::string user_id = account_workspace::user_id_from_account(account);
  if (user_id.empty()) {
    // Left stored, this session would sit beside the previous account's workspace and the
    // next settings upload would carry that account's data under the new sign-in.
    account_session::delete_session_if_refresh_matches(text_of(reply, "refresh_token"));
    throw AccountWorkspaceError(std::string(kind == SignIn::login ? kLoginWithoutUserIdMessage
                                                                  : kRegisterWithoutUserIdMessage));
  }

  account_workspace::WorkspacePaths workspace;
  try {
    workspace = account_workspace::activate_account_workspace(
        user_id, server.config_persistence_path(*config));
  } catch (const std::exception&) {
    activate_anonymous(server, fallback);
    throw;
  }
  server.replace_server_workspace(workspace.config_path);
  pull_account_settings(server, workspace.config_path);

  const auto switched = server.config();
  if (account_session::local_account_status(*switched).value("setup_completed", false)) {
    service::start_monitor(*switched);
  }
  return Json{{"message", kind == SignIn::login ? "登录成功" : "账号创建成功，已自动登录"},
              {"account", account}};
}

Json serve_login(DashboardHandler& handler) { return switch_account(handler, SignIn::login); }

Json serve_register(DashboardHandler& handler) {
  return switch_account(handler, SignIn::register_account);
}

Json serve_logout(DashboardHandler& handler) {
  DashboardServer& server = handler.server();
  const AccountSwitch hold;
  const auto config = server.config();
  DashboardServer::stop_before_account_switch(*config);
  std::optional<CloudGateway> gateway;
  try {
    gateway.emplace(*config);
  } catch (const CloudGatewayError&) {
    // Without a usable cloud address the sign-out is still owed locally.
  }
  if (gateway) {
    gateway->logout();
  } else {
    account_session::delete_secret();
  }
  activate_anonymous(server, server.config_persistence_path(*config));
  return Json{{"message", "已退出登录，自动监控已安全暂停"}};
}

Json serve_code(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  return CloudGateway(*config).request_verification_code(
      text_of(body, "phone"), text_of(body, "purpose"), text_of(body, "captcha_token"),
      text_of(body, "captcha_answer"));
}

Json serve_password_reset(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  return CloudGateway(*config).reset_password(
      text_of(body, "phone"), text_of(body, "verification_code"), text_of(body, "new_password"));
}

// Writes the export `data` as `name` into the seller's Downloads folder; false when there is
// none or it cannot take the file (read-only, full, no permission), which the log tells.
bool export_to_downloads(const fs::path& folder, const std::string& name, const Json& data,
                         const logging::Logger& logger) {
  try {
    // Below the home folder every step is taken from the one above, never through a link,
    // also when one is swapped in after the folder was found.
    platform::ContainedWrites scope(platform::home_dir(),
                                    platform::ContainedWrites::Outside::refused);
    utils::write_json(folder / name, data);
    return true;
  } catch (const std::exception& failure) {
    logger->warn("下载目录无法写入账号数据，改存到账号工作区：{}", failure.what());
    return false;
  }
}

// The workspace's export folder as the seller can know it: its inner path names the account by
// a long hash, which tells the seller nothing.
std::string workspace_export_folder_text(const fs::path& folder) {
  return platform::lies_below(folder, utils::installation_root())
             ? std::string(kWorkspaceExportFolderText)
             : platform::home_relative_text(folder);
}

Json serve_export(DashboardHandler& handler) {
  const auto config = handler.server().config();
  const Json data = CloudGateway(*config).export_account_data();
  const std::string name = export_file_name(std::chrono::system_clock::now());
  const auto& logger = handler.server().logger();
  // Where the button says: the seller's Downloads folder. Only when there is none to be had, or
  // it cannot take the file, does the file stay in the workspace.
  if (const auto downloads = platform::downloads_folder();
      downloads && export_to_downloads(*downloads, name, data, logger)) {
    // The page names the file and the folder the way the seller finds it; the full path stays
    // for whoever needs to open the file itself.
    return Json{{"message", "账号数据已导出"},
                {"path", (*downloads / name).string()},
                {"folder", platform::home_relative_text(*downloads)}};
  }
  const auto paths = utils::get_project_paths(*config);
  const fs::path folder = paths.exports.empty() ? paths.outputs : paths.exports;
  try {
    // Below the data root every step is taken from the one above, never through a link: a
    // folder of the workspace swapped for one must not take the file elsewhere.
    platform::ContainedWrites scope(utils::installation_root());
    platform::create_folders(folder);
    utils::write_json(folder / name, data);
  } catch (const std::exception& failure) {
    logger->warn("账号工作区无法写入账号数据：{}", failure.what());
    if (is_disk_full(failure)) {
      throw DiskFullError(std::string(kDiskFullMessage));
    }
    throw AccountExportError(std::string(kExportUnwritableMessage));
  }
  return Json{{"message", "账号数据已导出"},
              {"path", (folder / name).string()},
              {"folder", workspace_export_folder_text(folder)}};
}

Json serve_deletion_code(DashboardHandler& handler) {
  const auto config = handler.server().config();
  return CloudGateway(*config).request_account_deletion_code();
}

Json serve_delete(DashboardHandler& handler) {
  const AccountSwitch hold;
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  const Json reply = CloudGateway(*config).delete_account(text_of(body, "verification_code"),
                                                          text_of(body, "reason"));
  service::stop_service(*config);
  return reply;
}

Json serve_refresh(DashboardHandler& handler) {
  DashboardServer& server = handler.server();
  const auto config = server.config();
  Json live = *config;
  Json result = account_monitor_refresh::synchronize_account_and_refresh(live);
  if (live != *config) {
    server.replace_config(std::move(live));
  }
  return result;
}

void serve_session_status(DashboardHandler& handler) {
  DashboardServer& server = handler.server();
  const auto config = server.config();
  try {
    CloudGateway(*config).validate_session();
  } catch (const cloud_gateway::CloudGatewaySessionSupersededError&) {
    const AccountSwitch hold;
    service::stop_service(*config);
    activate_anonymous(server, server.config_persistence_path(*config));
    handler.send_json(Json{{"active", false},
                           {"reason", std::string(cloud_gateway::kSupersededLoginReason)},
                           {"message", std::string(cloud_gateway::kSupersededLoginMessage)}});
    return;
  } catch (const CloudGatewayError&) {
    handler.send_json(Json{{"active", true}, {"verified", false}});
    return;
  }
  handler.send_json(Json{{"active", true}, {"verified", true}});
}

// A public cloud read passed to the page unchanged.
Json cloud_read(DashboardHandler& handler, Json (CloudGateway::*call)()) {
  const auto config = handler.server().config();
  CloudGateway gateway(*config);
  return (gateway.*call)();
}

}  // namespace

std::string export_file_name(std::chrono::system_clock::time_point time) {
  return std::string(kExportFilePrefix) + time_text::format_local(time, "%Y%m%d-%H%M%S") +
         std::string(kExportFileSuffix);
}

bool is_export_file_name(std::string_view name) {
  if (!name.starts_with(kExportFilePrefix) || !name.ends_with(kExportFileSuffix)) {
    return false;
  }
  const std::string_view stamp = name.substr(
      kExportFilePrefix.size(), name.size() - kExportFilePrefix.size() - kExportFileSuffix.size());
  constexpr std::string_view kShape = "00000000-000000";
  if (stamp.size() != kShape.size()) {
    return false;
  }
  for (std::size_t at = 0; at < stamp.size(); ++at) {
    const bool digit = stamp[at] >= '0' && stamp[at] <= '9';
    if (kShape[at] == '-' ? stamp[at] != '-' : !digit) {
      return false;
    }
  }
  return true;
}

std::function<Json(DashboardHandler&)> within_page_budget(
    std::chrono::milliseconds budget, std::function<Json(DashboardHandler&)> serve) {
  return [budget, serve = std::move(serve)](DashboardHandler& handler) {
    const cloud_gateway::PageCallScope scope(budget, platform::real_clock(),
                                             handler.server().logger());
    return serve(handler);
  };
}

}  // namespace vosketra::local_account_api

namespace vosketra::local_api {

using cloud_gateway::CloudGateway;

void add_account_routes(RouteTable& routes) {
  namespace account = local_account_api;
  const auto write = [](Json (*serve)(DashboardHandler&)) {
    return account::within_page_budget(cloud_gateway::kPageWriteCloudBudget, serve);
  };
  const auto read = [](Json (CloudGateway::*call)()) {
    return account::within_page_budget(
        cloud_gateway::kPageReadCloudBudget,
        [call](DashboardHandler& handler) { return account::cloud_read(handler, call); });
  };
  routes.add_post("/api/account/code", write(account::serve_code));
  routes.add_post("/api/account/register", write(account::serve_register), CacheEffect::empties);
  routes.add_post("/api/account/password-reset", write(account::serve_password_reset));
  routes.add_post("/api/account/login", write(account::serve_login), CacheEffect::empties);
  routes.add_post("/api/account/logout", write(account::serve_logout), CacheEffect::empties);
  routes.add_post("/api/account/export", write(account::serve_export));
  routes.add_post("/api/account/deletion-code", write(account::serve_deletion_code));
  routes.add_post("/api/account/delete", write(account::serve_delete), CacheEffect::empties);
  routes.add_post("/api/account/refresh", write(account::serve_refresh), CacheEffect::empties);
  // A failure that is not the cloud's (a busy monitoring control while signing out a
  // superseded session) answers 500, so this one writes its own reply.
  routes.add_get("/api/account/session-status", Token::required, [](DashboardHandler& handler) {
    const cloud_gateway::PageCallScope scope(cloud_gateway::kPageReadCloudBudget,
                                             platform::real_clock(), handler.server().logger());
    account::serve_session_status(handler);
  });
  routes.add_get_json("/api/legal", read(&CloudGateway::legal_catalog));
  routes.add_get_json("/api/account/captcha", read(&CloudGateway::request_captcha));
}

}  // namespace vosketra::local_api
