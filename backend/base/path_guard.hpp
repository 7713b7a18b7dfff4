// The one containment check for paths that come from outside. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vosketra::path_guard {

// Resolves `candidate` and `root` the way the file system will when they are opened or
// created: links and ".." of the part that exists are resolved, and the part that does not
// exist yet may hold no ".." and must not start with a dangling link (either would be judged
// by text but resolved by the system through whatever is created there). Then compares
// component-wise. True when the resolved candidate is `root` itself or lies below it.
bool is_within(const std::filesystem::path& candidate, const std::filesystem::path& root);

// `candidate` resolved as above, nullopt where that rule refuses it. For callers that resolve
// many paths against one root and compare with lies_within.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& candidate);

// Whether the already resolved `path` is the resolved `root` or lies below it, whole
// component by whole component (".../Recordings2" never passes for ".../Recordings").
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);
// lies_within for paths as text in their native form.
bool text_lies_within(std::string_view path, std::string_view root);

// The resolved candidate when it lies within `root`, else nullopt. Callers use this form,
// not the candidate as given, for everything they do afterwards.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& candidate,
                                                    const std::filesystem::path& root);

}  // namespace vosketra::path_guard
