// Start at login for the current user: the stand-in for the Startup-folder script is an XDG
// autostart entry in $XDG_CONFIG_HOME/autostart. Functions are thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::platform {

// $XDG_CONFIG_HOME/autostart/<name>.desktop (name must be a plain file-name stem).
std::filesystem::path autostart_entry_path(std::string_view name);

// Writes the entry atomically: at login the desktop starts `command` (program first; each
// argument quoted, never given to a shell) in `working_directory` with `environment` added.
// Throws PlatformError when it cannot be written.
void write_autostart_entry(std::string_view name, const std::vector<std::string>& command,
                           const std::filesystem::path& working_directory,
                           const std::vector<std::pair<std::string, std::string>>& environment);

// Removes the entry; false when there was none. Throws PlatformError on other failures.
bool remove_autostart_entry(std::string_view name);

}  // namespace vosketra::platform
