/*
 * Shortens a path for display by swapping a leading user folder for a label, with the environment
 * passed in as a function so that a caller can supply its own values. redact_user_path builds
 * pairs of label and folder, tries them in order and uses the first for which remainder_under
 * finds a match.
 */
#include "desktop/shell/path_redaction.hpp"

#include <array>
#include <utility>

#include "vosketra/platform/env.hpp"
#include "vosketra/platform/package_identity.hpp"

namespace vosketra::shell {
namespace {

// The components of `path` after `folder`, or nullopt when `folder` is not a whole-component
// prefix of `path`. Trailing separators of either side do not count as a component.
std::optional<std::filesystem::path> remainder_under(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder) {
  // The comparison is purely textual: links are not resolved and nothing has to exist.
  // "/home/a/x/../y" under "/home/a" gives "y", while "/home/ab" does not match.
  const std::filesystem::path whole = path.lexically_normal();
  const std::filesystem::path base = folder.lexically_normal();
  auto part = whole.begin();
  for (const auto& component : base) {
    if (component.empty()) {
      continue;  // the empty name after a trailing separator
    }
    while (part != whole.end() && part->empty()) {
      ++part;
    }
    if (part == whole.end() || *part != component) {
      return std::nullopt;
    }
    ++part;
  }
  std::filesystem::path rest;
  for (; part != whole.end(); ++part) {
    if (!part->empty()) {
      rest /= *part;
    }
  }
  return rest;
}

std::optional<std::string> nonempty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) { return platform::get_env(name); };
}

std::string redact_user_path(const std::filesystem::path& path, const EnvLookup& env) {
  // The profile folder comes last because the other two usually lie inside it and would otherwise
  // never get their own label. LOCALAPPDATA has no fallback and is skipped when unset.
  const std::array<std::pair<std::string_view, std::optional<std::string>>, 3> rules = {{
      {"%APPDATA%", nonempty(env, "APPDATA").value_or(platform::user_app_data_dir().string())},
      {"%LOCALAPPDATA%", nonempty(env, "LOCALAPPDATA")},
      {"%USERPROFILE%", nonempty(env, "USERPROFILE").value_or(platform::home_dir().string())},
  }};
  for (const auto& [label, folder] : rules) {
    // An empty folder has no components to compare, so it would match whatever path is given.
    if (!folder || folder->empty()) {
      continue;
    }
    if (const auto rest = remainder_under(path, *folder)) {
      return std::string(label) + "/" + rest->string();
    }
  }
  return path.string();
}

std::string redact_user_path(const std::filesystem::path& path) {
  return redact_user_path(path, process_env());
}

bool is_packaged() { return platform::package_identity() == platform::PackageIdentity::packaged; }

}  // namespace vosketra::shell
