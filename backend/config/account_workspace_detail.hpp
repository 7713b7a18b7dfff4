// Internals shared by the workspace selection and the legacy migration; not for other modules.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "config/account_workspace.hpp"

namespace vosketra::account_workspace::detail {

// Guards activation and migration inside one process (re-entrant: the migration activates).
std::recursive_mutex& workspace_mutex();

std::filesystem::path workspaces_dir(const std::filesystem::path& data_root);

// The legacy marker's status (trimmed, lower case) and assigned key (trimmed).
struct MarkerState {
  Json marker;
  std::string status;
  std::string assigned_key;
};
MarkerState read_marker(const std::filesystem::path& data_root);

// The caller's template, else the usable file named by VOSKETRA_CONFIG_TEMPLATE_PATH; nullopt
// when neither gives a document.
OptionalJson fallback_template(const OptionalJson& template_config);

// A trimmed user id, or AccountWorkspaceError for a blank one.
std::string normalize_user_id(std::string_view user_id);

// Rewrites the configuration file `path` with what `change` makes of its current content ({}
// when missing, unreadable or not an object), holding the file's write lock from the read to
// the write, so a change another process stores meanwhile is never overwritten unseen.
// Nothing is written when `change` answers nullopt. ConfigWriteLockError when the lock is
// busy; a throw from `change` writes nothing.
void change_config_file(const std::filesystem::path& path,
                        const std::function<OptionalJson(const Json& current)>& change);

// Writes the sanitised anonymous configuration built from `document` and, with
// InstallationConfig::sanitize, the sanitised installation configuration at `base_path`.
std::filesystem::path safe_bootstrap(const std::filesystem::path& base_path, const Json& document,
                                     const std::filesystem::path& data_root,
                                     const OptionalPath& media_root,
                                     InstallationConfig installation);

}  // namespace vosketra::account_workspace::detail
