#include "vosketra/platform/downloads_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserDirsFile = "user-dirs.dirs";
constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR=";
constexpr std::string_view kHomeVariable = "$HOME";
constexpr std::string_view kDefaultName = "Downloads";
// The file holds a handful of lines; anything far larger is not the file xdg-user-dirs writes.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The folder named by a value as xdg-user-dirs writes it: in double quotes, "$HOME" followed by
// the rest of the path or an absolute path, backslash escapes undone. Anything a shell would
// expand further (another variable, a command) names no folder this code can trust.
std::optional<fs::path> quoted_folder(std::string_view value, const fs::path& home) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    return std::nullopt;
  }
  value = value.substr(1, value.size() - 2);
  std::string text;
  if (value.starts_with(kHomeVariable) &&
      (value.size() == kHomeVariable.size() || value[kHomeVariable.size()] == '/')) {
    text = home.string();
    value.remove_prefix(kHomeVariable.size());
  }
  for (std::size_t at = 0; at < value.size(); ++at) {
    char c = value[at];
    if (c == '\\') {
      if (++at == value.size()) {
        return std::nullopt;
      }
      c = value[at];
    } else if (c == '"' || c == '$' || c == '`') {
      return std::nullopt;
    }
    text.push_back(c);
  }
  return fs::path(text);
}

// `path` without empty and "." steps; nullopt when a step is "..", which could lead anywhere.
std::optional<fs::path> plain_steps(const fs::path& path) {
  fs::path clean;
  for (const fs::path& part : path) {
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      clean /= part;
    }
  }
  return clean;
}

// The Downloads folder user-dirs.dirs names, when it names one strictly below the home folder;
// the last assignment counts, as when a shell reads the file.
std::optional<fs::path> user_dirs_download(const fs::path& home) {
  std::optional<std::string> content;
  try {
    content = read_whole_file(xdg_config_home() / kUserDirsFile, kUserDirsLimit + 1);
  } catch (const PlatformError&) {
    return std::nullopt;
  }
  if (!content || content->size() > kUserDirsLimit) {
    return std::nullopt;
  }
  std::optional<std::string_view> value;
  std::string_view rest(*content);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with(kDownloadKey)) {
      value = line.substr(kDownloadKey.size());
    }
  }
  if (!value) {
    return std::nullopt;
  }
  const auto named = quoted_folder(*value, home);
  const auto folder = named && named->is_absolute() ? plain_steps(*named) : std::nullopt;
  const auto clean_home = plain_steps(home);
  if (!folder || !clean_home) {
    return std::nullopt;
  }
  const auto below = relative_below(*folder, *clean_home);
  return below && !below->empty() ? folder : std::nullopt;
}

// Whether `home` is a folder of the user's own: the file system's root, or a folder of another
// user's (a service account's home, a shared folder), holds places that are everyone's.
bool own_home(const fs::path& home) {
  const auto clean = plain_steps(home);
  struct stat facts {};
  return clean && clean->has_relative_path() && ::stat(home.c_str(), &facts) == 0 &&
         S_ISDIR(facts.st_mode) && facts.st_uid == ::geteuid();
}

}  // namespace

std::optional<fs::path> downloads_folder_place() {
  try {
    const fs::path home = home_dir();
    if (!own_home(home)) {
      return std::nullopt;
    }
    return user_dirs_download(home).value_or(home / kDefaultName);
  } catch (const PlatformError&) {
    return std::nullopt;
  }
}

std::optional<fs::path> downloads_folder() {
  try {
    const fs::path home = home_dir();
    const auto place = downloads_folder_place();
    if (!place) {
      return std::nullopt;
    }
    const fs::path& folder = *place;
    // Every step below the home folder is made or entered from the one above, never through a
    // link: a link there is refused, so the file never lands wherever it would lead.
    ContainedWrites scope(home, ContainedWrites::Outside::refused);
    create_folders(folder);
    return folder;
  } catch (const PlatformError&) {
    return std::nullopt;
  }
}

}  // namespace vosketra::platform
