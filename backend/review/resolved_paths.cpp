#include "review/resolved_paths.hpp"

#include <algorithm>

#include "base/path_guard.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

// A path whose components are all names: "." and ".." must be resolved against the links of
// the folders before them, which only the full resolution does.
bool plain(const fs::path& absolute) {
  const fs::path relative = absolute.relative_path();
  return std::none_of(relative.begin(), relative.end(), [](const fs::path& part) {
    return part.empty() || part == "." || part == "..";
  });
}

std::optional<ResolvedPaths::Resolved> fully_resolved(const fs::path& absolute) {
  std::optional<fs::path> resolved = path_guard::resolve(absolute);
  if (!resolved) {
    return std::nullopt;
  }
  std::error_code error;
  const bool exists = fs::exists(*resolved, error);
  return ResolvedPaths::Resolved{std::move(*resolved), exists && !error};
}

}  // namespace

std::optional<ResolvedPaths::Resolved> ResolvedPaths::resolve(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
  if (error) {
    return std::nullopt;
  }
  return plain(absolute) ? walk(absolute) : fully_resolved(absolute);
}

void ResolvedPaths::forget_below(const fs::path& folder) {
  std::error_code error;
  const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, error);
  if (error) {
    return;
  }
  const std::string& prefix = absolute.native();
  const auto below = [&](const std::string& path) {
    return path.starts_with(prefix) &&
           (path.size() == prefix.size() || path[prefix.size()] == fs::path::preferred_separator);
  };
  std::erase_if(known_, [&](const auto& entry) { return below(entry.first); });
  std::erase_if(plain_, below);
}

void ResolvedPaths::note_plain(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
  if (!error) {
    plain_.insert(absolute.native());
  }
}

std::optional<ResolvedPaths::Resolved> ResolvedPaths::walk(const fs::path& absolute) {
  if (!absolute.has_relative_path()) {
    return Resolved{absolute, true};
  }
  if (const auto found = known_.find(absolute.native()); found != known_.end()) {
    return found->second;
  }
  std::optional<Resolved> result;
  const std::optional<Resolved> parent = walk(absolute.parent_path());
  if (parent && plain_.contains(absolute.native())) {
    result = Resolved{parent->path / absolute.filename(), true};
  } else if (parent) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(absolute, error);
    if (status.type() == fs::file_type::not_found) {
      result = Resolved{parent->path / absolute.filename(), false};
    } else if (error || status.type() == fs::file_type::symlink) {
      result = fully_resolved(absolute);
    } else {
      result = Resolved{parent->path / absolute.filename(), true};
    }
  }
  known_.emplace(absolute.native(), result);
  return result;
}

}  // namespace vosketra::review
