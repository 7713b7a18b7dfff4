// Account workspaces: one folder set per signed-in cloud account (and `anonymous`), which
// configuration a process uses, creating, refreshing and sanitising workspace configurations,
// and the one-time hand-over of an older shared tree to the first account.
// Thread-safe: activation and migration hold a re-entrant process lock; the migration also
// holds the cross-process file lock `legacy-migration.lock`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::account_workspace {

VOSKETRA_DECLARE_ERROR(AccountWorkspaceError, ::vosketra::Error);

using utils::APP_IDENTIFIER;
inline constexpr std::string_view WORKSPACES_DIRNAME = "workspaces";
inline constexpr std::string_view ANONYMOUS_KEY = "anonymous";
inline constexpr int WORKSPACE_SCHEMA_VERSION = 1;
inline constexpr std::string_view LEGACY_MARKER_NAME = "legacy-migration.json";
inline constexpr std::string_view LEGACY_LOCK_NAME = "legacy-migration.lock";

inline constexpr std::string_view kMediaRootEnv = "VOSKETRA_MEDIA_ROOT";
inline constexpr std::string_view kConfigTemplatePathEnv = "VOSKETRA_CONFIG_TEMPLATE_PATH";
inline constexpr std::string_view kAccountIsolationEnv = "VOSKETRA_ACCOUNT_ISOLATION";
inline constexpr std::string_view kActiveWorkspaceEnv = "VOSKETRA_ACTIVE_WORKSPACE";
inline constexpr std::string_view kPlaceholderAnchorName = "请添加主播";
inline constexpr std::string_view kPlaceholderRoomId = "0";

using OptionalPath = std::optional<std::filesystem::path>;
using OptionalJson = std::optional<Json>;

// Whether a call only names a workspace's folders or also creates them.
enum class CreateFolders { no, yes };

// Whether opening a signed-in user's workspace may hand an older shared tree over to it.
enum class LegacyMigration { skip, run };

// What rebuilding the anonymous configuration does to the installation configuration:
// leave it, or reduce it to what the shell needs.
enum class InstallationConfig { keep, sanitize };

// One workspace's folders. Immutable value.
struct WorkspacePaths {
  std::string key;
  std::filesystem::path root;
  std::filesystem::path config_path;
  std::filesystem::path config_dir;
  std::filesystem::path recordings;
  std::filesystem::path imports;
  std::filesystem::path outputs;
  std::filesystem::path logs;
  std::filesystem::path runtime;
  std::filesystem::path models;
  std::filesystem::path exports;
  std::filesystem::path cache;
  std::filesystem::path coordination_runtime;
  OptionalPath explicit_media_root;

  // The task database of this workspace: task_store's file in `runtime`.
  std::filesystem::path task_database() const;
};

// The data root (declared with the fixed paths, which the account session needs too).
using utils::installation_root;

// `folder`, else VOSKETRA_MEDIA_ROOT (not blank), resolved; nullopt when neither.
OptionalPath explicit_media_root(const OptionalPath& folder = std::nullopt);

// The installation configuration: `base`, else VOSKETRA_CONFIG_PATH, else D/config.json.
std::filesystem::path base_config_path(const OptionalPath& base, const std::filesystem::path& root);

// account.user.id as trimmed text; "" when the snapshot or `user` is not an object.
std::string user_id_from_account(const Json& account);

// "u_" + SHA-256 hex of the trimmed id. Throws AccountWorkspaceError on a blank id.
std::string workspace_key(std::string_view user_id);

// The folders of the user's workspace (anonymous for no or a blank id); with
// CreateFolders::yes the workspace's folders are created (not the coordination runtime).
WorkspacePaths workspace_paths(const std::optional<std::string>& user_id,
                               const OptionalPath& data_root = std::nullopt,
                               const OptionalPath& media_root = std::nullopt,
                               CreateFolders create = CreateFolders::no);

std::filesystem::path account_workspace_root(const std::string& user_id,
                                             const OptionalPath& data_root = std::nullopt,
                                             const OptionalPath& media_root = std::nullopt);

// The signed-in account's user id; "" when signed out or the session cannot be read.
std::string active_user_id();

WorkspacePaths active_workspace_paths(const OptionalPath& base = std::nullopt,
                                      const OptionalPath& data_root = std::nullopt,
                                      const OptionalPath& media_root = std::nullopt,
                                      CreateFolders create = CreateFolders::no);

// The inherited VOSKETRA_ACTIVE_WORKSPACE when VOSKETRA_ACCOUNT_ISOLATION is "1" and it is an
// existing config.json of a workspace folder of this data root; else nullopt.
OptionalPath trusted_active_workspace_path(const OptionalPath& data_root = std::nullopt);

// The signed-in account's configuration (else the anonymous one, else `base`), ignoring any
// inherited selection.
std::filesystem::path session_config_path(const OptionalPath& base = std::nullopt,
                                          const OptionalPath& data_root = std::nullopt,
                                          const OptionalPath& media_root = std::nullopt,
                                          CreateFolders create = CreateFolders::no);

// The trusted inherited selection, else session_config_path.
std::filesystem::path active_config_path(const OptionalPath& base = std::nullopt,
                                         const OptionalPath& data_root = std::nullopt,
                                         const OptionalPath& media_root = std::nullopt,
                                         CreateFolders create = CreateFolders::no);

// `config` with the workspace-owned members (paths, vocabulary files, account_workspace)
// rewritten for `paths`.
Json apply_workspace_paths(const Json& config, const WorkspacePaths& paths);

// Creates or opens a workspace (refresh, resume or run the legacy migration, or create it
// from a sanitised base).
WorkspacePaths ensure_workspace(const std::optional<std::string>& user_id,
                                const OptionalPath& base = std::nullopt,
                                const OptionalPath& data_root = std::nullopt,
                                const OptionalPath& media_root = std::nullopt,
                                const OptionalJson& template_config = std::nullopt,
                                LegacyMigration migration = LegacyMigration::run);

// ensure_workspace for a signed-in user under the workspace lock; a blank id fails first.
WorkspacePaths activate_account_workspace(const std::string& user_id,
                                          const OptionalPath& base = std::nullopt,
                                          const OptionalPath& data_root = std::nullopt,
                                          const OptionalPath& media_root = std::nullopt,
                                          const OptionalJson& template_config = std::nullopt);

// Runs `action` (when given), then activate_account_workspace.
WorkspacePaths switch_workspace(const std::string& user_id, const std::function<void()>& action,
                                const OptionalPath& base = std::nullopt,
                                const OptionalPath& data_root = std::nullopt,
                                const OptionalPath& media_root = std::nullopt,
                                const OptionalJson& template_config = std::nullopt);

// Rebuilds the sanitised anonymous configuration from `base`; with
// InstallationConfig::sanitize the installation configuration is reduced to what the shell needs.
WorkspacePaths activate_anonymous_workspace(
    const OptionalPath& base = std::nullopt, const OptionalPath& data_root = std::nullopt,
    const OptionalPath& media_root = std::nullopt,
    InstallationConfig installation = InstallationConfig::keep);

// True when the document names business data: a non-empty legacy folder or file, a real
// anchor, a product catalogue, or a completed setup.
bool legacy_has_business_data(const Json& config, const std::filesystem::path& data_root,
                              const OptionalPath& media_root);

// Hands the older shared tree over to the user's workspace, once, resumable.
WorkspacePaths migrate_legacy_workspace(const std::string& user_id,
                                        const OptionalPath& base = std::nullopt,
                                        const OptionalPath& data_root = std::nullopt,
                                        const OptionalPath& media_root = std::nullopt,
                                        const OptionalJson& template_config = std::nullopt);

// The module's JSON reader: the object in the file, {} when missing, unreadable or not one.
Json read_json_object(const std::filesystem::path& path);

// The module's JSON writer: parent folders created, pretty JSON, atomic unique-temp replace.
void write_json_object(const std::filesystem::path& path, const Json& value);

}  // namespace vosketra::account_workspace
