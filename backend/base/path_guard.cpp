#include "base/path_guard.hpp"

#include <algorithm>

#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/nearby_lookups.hpp"

namespace vosketra::path_guard {

namespace fs = std::filesystem;

namespace {

using Resolution = std::optional<ResolvedPaths::ResolvedText>;

// An absolute path whose components are all names, each after a single separator: its text
// names one place, so the resolution of each of its folders can be kept under that text.
bool plain(std::string_view absolute) {
  return absolute == "/" || (absolute.starts_with('/') && platform::names_only(absolute.substr(1)));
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

// The step to the entry `name` below `parent`; `given` is the path as given up to that entry,
// which the file system resolves as the walk did. A listing's word that the entry is no link
// (`noted_plain`) spares the look.
Resolution step(const Resolution& parent, const std::string& given, std::string_view name,
                bool noted_plain) {
  if (!parent) {
    return std::nullopt;
  }
  if (!parent->exists) {
    return ResolvedPaths::ResolvedText{joined(parent->path, name), false};
  }
  if (noted_plain) {
    return ResolvedPaths::ResolvedText{joined(parent->path, name), true};
  }
  // Through the platform layer, whose lookups start from a folder a listing holds.
  const auto status = platform::entry_status(given);
  if (!status) {
    return std::nullopt;  // unreadable: nothing can be promised about it
  }
  if (status->kind == platform::EntryKind::link) {
    // A dangling link would be followed by whatever creates the name: refused like a loop.
    std::error_code error;
    fs::path target = fs::canonical(given, error);
    if (error) {
      return std::nullopt;
    }
    return ResolvedPaths::ResolvedText{std::move(target).native(), true};
  }
  return ResolvedPaths::ResolvedText{joined(parent->path, name),
                                     status->kind != platform::EntryKind::missing};
}

// The step to ".." of `current`. Below a part that does not exist it is refused: in
// "<root>/missing/../link/x" the text drops "missing/..", while the system (once "missing"
// exists) walks through "link" to wherever it points. Nor is there a ".." of a file.
Resolution step_up(const Resolution& current, const std::string& given) {
  if (!current || !current->exists) {
    return std::nullopt;
  }
  const auto status = platform::entry_status(given);
  if (!status || status->kind == platform::EntryKind::missing) {
    return std::nullopt;
  }
  return ResolvedPaths::ResolvedText{fs::path(current->path).parent_path().native(), true};
}

}  // namespace

std::optional<fs::path> resolve(const fs::path& candidate) {
  ResolvedPaths paths;
  std::optional<ResolvedPaths::Resolved> resolved = paths.resolve(candidate);
  if (!resolved) {
    return std::nullopt;
  }
  return std::move(resolved->path);
}

std::optional<fs::path> resolve_within(const fs::path& candidate, const fs::path& root) {
  const std::optional<fs::path> resolved_root = resolve(root);
  const std::optional<fs::path> resolved = resolve(candidate);
  if (!resolved_root || !resolved || !platform::lies_below(*resolved, *resolved_root)) {
    return std::nullopt;
  }
  return resolved;
}

bool is_within(const fs::path& candidate, const fs::path& root) {
  return resolve_within(candidate, root).has_value();
}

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
    return walk(absolute, plain(absolute));
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  if (error) {
    return std::nullopt;
  }
  return walk(absolute.native(), plain(absolute.native()));
}

void ResolvedPaths::forget_below(const fs::path& folder) {
  std::error_code error;
  const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, error);
  if (error) {
    return;
  }
  const auto below = [&](const std::string& path) {
    return platform::text_lies_below(path, absolute.native());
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
  // Joined as text: a listing notes every entry of every folder.
  plain_.insert(joined(folder.is_absolute() ? folder.native() : absolute.native(), name));
}

void ResolvedPaths::note_plain(std::string path) { plain_.insert(std::move(path)); }

// Strings, not paths, on the way: a path splits itself into components whenever one is
// made, and a season's listing resolves tens of thousands.
std::optional<ResolvedPaths::ResolvedText> ResolvedPaths::walk(const std::string& absolute,
                                                               bool keep) {
  Resolution current = ResolvedText{"/", true};
  std::size_t at = 0;  // the end of the part resolved so far
  if (keep) {
    for (std::size_t end = absolute.size(); end > 0; end = absolute.rfind('/', end - 1)) {
      if (const auto found = known_.find(absolute.substr(0, end)); found != known_.end()) {
        current = found->second;
        at = end;
        break;
      }
    }
  }
  while (at < absolute.size()) {
    const std::size_t start = at + 1;  // past the separator
    const std::size_t end = std::min(absolute.find('/', start), absolute.size());
    const std::string_view name = std::string_view(absolute).substr(start, end - start);
    at = end;
    if (name.empty() || name == ".") {
      continue;
    }
    std::string given = absolute.substr(0, end);
    current =
        name == ".." ? step_up(current, given) : step(current, given, name, plain_.contains(given));
    if (keep) {
      known_.emplace(std::move(given), current);
    }
  }
  return current;
}

}  // namespace vosketra::path_guard
