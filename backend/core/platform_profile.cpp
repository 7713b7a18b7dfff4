#include "core/platform_profile.hpp"

namespace vosketra::platform_profile {

// Placeholder until the hardware profile module lands.
Json resolve_runtime_config(const Json& config) {
  Json resolved = config;
  resolved["runtime_hardware"] = Json::object();
  return resolved;
}

}  // namespace vosketra::platform_profile
