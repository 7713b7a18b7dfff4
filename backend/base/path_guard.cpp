#include "base/path_guard.hpp"

namespace vosketra::path_guard {

std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& candidate,
                                                    const std::filesystem::path& root) {
  std::error_code error;
  auto resolved_root = std::filesystem::weakly_canonical(std::filesystem::absolute(root), error);
  if (error) {
    return std::nullopt;
  }
  if (!resolved_root.has_filename() && resolved_root.has_parent_path() &&
      resolved_root != resolved_root.root_path()) {
    resolved_root = resolved_root.parent_path();  // a trailing separator
  }
  const auto resolved =
      std::filesystem::weakly_canonical(std::filesystem::absolute(candidate), error);
  if (error) {
    return std::nullopt;
  }
  auto root_part = resolved_root.begin();
  auto part = resolved.begin();
  for (; root_part != resolved_root.end(); ++root_part, ++part) {
    if (part == resolved.end() || *part != *root_part) {
      return std::nullopt;
    }
  }
  return resolved;
}

bool is_within(const std::filesystem::path& candidate, const std::filesystem::path& root) {
  return resolve_within(candidate, root).has_value();
}

}  // namespace vosketra::path_guard
