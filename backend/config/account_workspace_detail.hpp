// Internals shared by the workspace selection and the legacy migration; not for other modules.
#pragma once

#include <filesystem>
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

// Writes the sanitised anonymous configuration built from `document` and, with
// InstallationConfig::sanitize, the sanitised installation configuration at `base_path`.
std::filesystem::path safe_bootstrap(const std::filesystem::path& base_path, const Json& document,
                                     const std::filesystem::path& data_root,
                                     const OptionalPath& media_root,
                                     InstallationConfig installation);

}  // namespace vosketra::account_workspace::detail
