// Account workspaces: which configuration file the active account's processes read.
#pragma once

#include <filesystem>

namespace vosketra::account_workspace {

// The active workspace's configuration file, based on the installation configuration
// `base_config_path`, without creating anything.
std::filesystem::path active_config_path(const std::filesystem::path& base_config_path);

}  // namespace vosketra::account_workspace
