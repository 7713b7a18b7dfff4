#include "vosketra/platform/autostart.hpp"

#include <system_error>

#include "vosketra/platform/env.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::platform {
namespace {

// One argument of an Exec line, always quoted. Inside quotes the format reserves " ` $ and \,
// escaped with "\"; "%" starts a field code anywhere, so a literal one is written "%%"; the
// string-value level then doubles every "\" once more.
std::string quote_exec_argument(std::string_view argument) {
  std::string quote_level;
  for (const char ch : argument) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') {
      quote_level.push_back('\\');
    } else if (ch == '%') {
      quote_level.push_back('%');
    }
    quote_level.push_back(ch);
  }
  std::string value = "\"";
  for (const char ch : quote_level) {
    value.append(ch == '\\' ? 2 : 1, ch);
  }
  value += '"';
  return value;
}

// Line breaks would end the key; the format has no escape for them in Exec.
void require_single_line(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw PlatformError("autostart entry value holds a line break", EINVAL);
  }
}

}  // namespace

std::filesystem::path autostart_entry_path(std::string_view name) {
  return xdg_config_home() / "autostart" / (std::string(name) + ".desktop");
}

void write_autostart_entry(std::string_view name, const std::vector<std::string>& command,
                           const std::filesystem::path& working_directory,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
  std::string exec;
  if (!environment.empty()) {
    exec = "env";
    for (const auto& [key, value] : environment) {
      require_single_line(key);
      require_single_line(value);
      exec += " " + quote_exec_argument(key + "=" + value);
    }
  }
  for (const auto& argument : command) {
    require_single_line(argument);
    exec += (exec.empty() ? "" : " ") + quote_exec_argument(argument);
  }
  require_single_line(working_directory.string());
  require_single_line(name);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                            "\nExec=" + exec + "\nPath=" + working_directory.string() +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  const auto path = autostart_entry_path(name);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    throw PlatformError("cannot create " + path.parent_path().string(), error.value());
  }
  write_file_atomic(path, entry, FileAccess::everyone_reads);
}

bool remove_autostart_entry(std::string_view name) {
  std::error_code error;
  const bool removed = std::filesystem::remove(autostart_entry_path(name), error);
  if (error) {
    throw PlatformError("cannot remove autostart entry", error.value());
  }
  return removed;
}

}  // namespace vosketra::platform
