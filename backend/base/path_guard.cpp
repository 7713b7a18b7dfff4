#include "base/path_guard.hpp"

#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::path_guard {

namespace fs = std::filesystem;

// Resolving the existing part and then collapsing the rest by text is not enough: in
// "<root>/missing/../link/x" the text drops "missing/..", while the system (once "missing"
// exists) walks through "link" to wherever it points.
std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) {
    return std::nullopt;
  }
  fs::path existing;
  auto part = absolute.begin();
  for (; part != absolute.end(); ++part) {
    const fs::path next = existing / *part;
    const fs::file_status status = fs::status(next, error);
    if (error && status.type() != fs::file_type::not_found) {
      return std::nullopt;  // unreadable: nothing can be promised about it
    }
    if (!fs::exists(status)) {
      // A dangling link would be followed by whatever creates the name.
      if (fs::is_symlink(fs::symlink_status(next, error))) {
        return std::nullopt;
      }
      break;
    }
    existing = next;
  }
  fs::path resolved = fs::canonical(existing, error);
  if (error) {
    return std::nullopt;
  }
  for (; part != absolute.end(); ++part) {
    if (*part == "..") {
      return std::nullopt;
    }
    if (part->empty() || *part == ".") {
      continue;
    }
    resolved /= *part;
  }
  return resolved;
}

bool lies_within(const fs::path& path, const fs::path& root) {
  return platform::lies_below(path, root);
}

bool text_lies_within(std::string_view path, std::string_view root) {
  return platform::text_lies_below(path, root);
}

std::optional<fs::path> resolve_within(const fs::path& candidate, const fs::path& root) {
  const std::optional<fs::path> resolved_root = resolve(root);
  const std::optional<fs::path> resolved = resolve(candidate);
  if (!resolved_root || !resolved || !lies_within(*resolved, *resolved_root)) {
    return std::nullopt;
  }
  return resolved;
}

bool is_within(const fs::path& candidate, const fs::path& root) {
  return resolve_within(candidate, root).has_value();
}

}  // namespace vosketra::path_guard
