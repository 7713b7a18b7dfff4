/*
 * Wraps the process environment and derives the user's folders from it. The XDG folders, the media
 * root and the tilde conversions all rest on home_dir, which prefers HOME and falls back to the
 * password database. Nothing is cached, so a changed variable shows in the next lookup. The
 * environment belongs to the whole process, so it must not be changed while another thread reads
 * it.
 */
#include "vosketra/platform/env.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/error.hpp"

extern char** environ;

namespace vosketra::platform {

// An unset variable gives nullopt, a set but empty one gives "". The value is copied because a
// later setenv may invalidate getenv's pointer.
std::optional<std::string> get_env(std::string_view name) {
  const std::string key(name);
  const char* value = ::getenv(key.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// A value of nothing but whitespace counts as unset; " /srv/a b\n" comes back as "/srv/a b".
std::optional<std::string> get_env_nonblank(std::string_view name) {
  auto value = get_env(name);
  if (!value) {
    return std::nullopt;
  }
  const auto first = value->find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) {
    return std::nullopt;
  }
  const auto last = value->find_last_not_of(" \t\r\n\v\f");
  return value->substr(first, last - first + 1);
}

void set_env(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    throw_system_error("setenv " + std::string(name));
  }
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

Environment environment_snapshot() {
  Environment result;
  // environ itself can be null, for example after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    // The first '=' splits the entry, so "A=b=c" becomes "A" and "b=c"; an entry without a name is
    // skipped.
    if (equals == std::string_view::npos || equals == 0) {
      continue;
    }
    result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return result;
}

std::filesystem::path home_dir() {
  if (auto home = get_env_nonblank("HOME")) {
    return *home;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  throw PlatformError("无法确定用户主目录");
}

namespace {

// A relative value is ignored as if unset: XDG_CONFIG_HOME=conf still yields .config under the
// home folder.
std::filesystem::path xdg_dir(std::string_view variable, const char* fallback) {
  if (auto value = get_env_nonblank(variable)) {
    std::filesystem::path path(*value);
    if (path.is_absolute()) {
      return path;
    }
  }
  return home_dir() / fallback;
}

}  // namespace

std::filesystem::path xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path user_app_data_dir() { return xdg_data_home(); }

std::filesystem::path default_media_root() { return home_dir() / "Videos" / "Vosketra"; }

std::filesystem::path executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw PlatformError("readlink /proc/self/exe", error.value());
  }
  return path;
}

// Only "~" alone or a leading "~/" is expanded; "~bob/x" and "a/~" come back unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text == "~") {
    return home_dir();
  }
  if (text.rfind("~/", 0) == 0) {
    return home_dir() / text.substr(2);
  }
  return path;
}

std::string home_relative_text(const std::filesystem::path& path) {
  const std::filesystem::path home = home_dir();
  std::error_code error;
  const std::filesystem::path resolved_home = std::filesystem::weakly_canonical(home, error);
  const std::filesystem::path normal = path.lexically_normal();
  // Home is tried as spelled and then with its links resolved. If /home/u links to /data/u, both
  // /home/u/x and /data/u/x become "~/x". The path itself is only normalised as text.
  for (const std::filesystem::path& folder : {home, error ? home : resolved_home}) {
    if (const auto rest = relative_below(normal, folder.lexically_normal())) {
      return rest->empty() ? std::string("~") : "~/" + rest->string();
    }
  }
  return path.string();
}

}  // namespace vosketra::platform
