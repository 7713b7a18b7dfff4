#include "core/account_workspace.hpp"

namespace vosketra::account_workspace {

// Until workspaces exist every process reads the installation configuration.
std::filesystem::path active_config_path(const std::filesystem::path& base_config_path) {
  return base_config_path;
}

}  // namespace vosketra::account_workspace
