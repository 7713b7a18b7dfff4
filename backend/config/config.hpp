// Loading and validating config.json: the active workspace's file, checked in the product's
// order and resolved for this machine's hardware. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::config {

// A configuration problem, with the product's message.
VOSKETRA_DECLARE_ERROR(ConfigError, ::vosketra::Error);

// Reads, validates and hardware-resolves a configuration. Without a path, the active
// workspace's file. Throws ConfigError with the product's messages; reads the file anew.
Json load_config(const std::optional<std::filesystem::path>& path = std::nullopt);

// Throws ConfigError with the first problem found, in the product's order.
void validate_config(const Json& config);

}  // namespace vosketra::config
