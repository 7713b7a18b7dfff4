#include "review/resolved_paths.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/path_guard.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/nearby_lookups.hpp"

namespace vosketra::review {

namespace fs = std::filesystem;

namespace {

// An absolute path whose components are all names, each after a single separator: "." and
// ".." must be resolved against the links of the folders before them, which only the full
// resolution does (it also takes the rarer forms, a doubled or trailing separator).
bool plain(std::string_view absolute) {
  return absolute == "/" || (absolute.starts_with('/') && platform::names_only(absolute.substr(1)));
}

std::optional<ResolvedPaths::ResolvedText> fully_resolved(const fs::path& absolute) {
  std::optional<fs::path> resolved = path_guard::resolve(absolute);
  if (!resolved) {
    return std::nullopt;
  }
  std::error_code error;
  const bool exists = fs::exists(*resolved, error);
  return ResolvedPaths::ResolvedText{std::move(*resolved).native(), exists && !error};
}

// `folder` (resolved, absolute) and `name` joined as `folder / name` joins them.
std::string joined(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  if (!path.ends_with('/')) {
    path += '/';
  }
  path += name;
  return path;
}

}  // namespace

std::optional<ResolvedPaths::Resolved> ResolvedPaths::resolve(const fs::path& path) {
  std::optional<ResolvedText> text = resolve_text(path.native());
  if (!text) {
    return std::nullopt;
  }
  return Resolved{std::move(text->path), text->exists};
}

std::optional<ResolvedPaths::ResolvedText> ResolvedPaths::resolve_text(std::string_view path) {
  if (path.starts_with('/')) {
    const std::string absolute(path);
    return plain(absolute) ? walk(absolute) : fully_resolved(absolute);
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  if (error) {
    return std::nullopt;
  }
  return plain(absolute.native()) ? walk(absolute.native()) : fully_resolved(absolute);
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

void ResolvedPaths::note_plain(const fs::path& folder, std::string_view name) {
  std::error_code error;
  const fs::path absolute = folder.is_absolute() ? fs::path() : fs::absolute(folder, error);
  if (error) {
    return;
  }
  // Joined as text, as `folder / name` joins: a listing notes every entry of every folder.
  std::string joined = folder.is_absolute() ? folder.native() : absolute.native();
  if (!joined.empty() && !joined.ends_with(fs::path::preferred_separator)) {
    joined += fs::path::preferred_separator;
  }
  joined += name;
  plain_.insert(std::move(joined));
}

void ResolvedPaths::note_plain(std::string path) { plain_.insert(std::move(path)); }

// Strings, not paths, on the way: a path splits itself into components whenever one is
// made, and a season's listing resolves tens of thousands.
const std::optional<ResolvedPaths::ResolvedText>& ResolvedPaths::walk(const std::string& absolute) {
  if (const auto found = known_.find(absolute); found != known_.end()) {
    return found->second;
  }
  std::optional<ResolvedText> result;
  if (absolute == "/") {
    result = ResolvedText{absolute, true};
    return known_.emplace(absolute, std::move(result)).first->second;
  }
  const std::size_t slash = absolute.rfind('/');
  const std::optional<ResolvedText>& parent = walk(slash == 0 ? "/" : absolute.substr(0, slash));
  const std::string_view name = std::string_view(absolute).substr(slash + 1);
  if (parent && plain_.contains(absolute)) {
    result = ResolvedText{joined(parent->path, name), true};
  } else if (parent) {
    // Through the platform layer, whose lookups start from a folder a listing holds.
    const auto status = platform::entry_status(absolute);
    if (status && status->kind == platform::EntryKind::missing) {
      result = ResolvedText{joined(parent->path, name), false};
    } else if (!status || status->kind == platform::EntryKind::link) {
      result = fully_resolved(absolute);
    } else {
      result = ResolvedText{joined(parent->path, name), true};
    }
  }
  return known_.emplace(absolute, std::move(result)).first->second;
}

}  // namespace vosketra::review
