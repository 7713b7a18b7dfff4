// The one containment check for paths that come from outside. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace vosketra::path_guard {

// Resolves links and ".." of `candidate` (the part that exists) and of `root`, then compares
// component-wise. True when the resolved candidate is `root` itself or lies below it.
bool is_within(const std::filesystem::path& candidate, const std::filesystem::path& root);

// The resolved candidate when it lies within `root`, else nullopt.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& candidate,
                                                    const std::filesystem::path& root);

}  // namespace vosketra::path_guard
