// Process environment and the per-user folders the product derives from it.
// Reading is safe from any thread; set_env/unset_env only before threads start (bootstrap).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vosketra::platform {

using Environment = std::map<std::string, std::string>;

// The variable's value, or nullopt when it is unset (an empty value is returned as "").
std::optional<std::string> get_env(std::string_view name);

// The value when set and not blank after trimming ASCII whitespace, else nullopt.
std::optional<std::string> get_env_nonblank(std::string_view name);

// Sets or removes a variable of this process; children spawned later inherit the change.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// A copy of the whole environment, for building a child's environment.
Environment environment_snapshot();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// $XDG_DATA_HOME (absolute) else ~/.local/share; $XDG_CONFIG_HOME else ~/.config.
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();

// The per-user folder where application data lives, the stand-in for %APPDATA%.
std::filesystem::path user_app_data_dir();

// The default media root of the desktop product: ~/Videos/Vosketra.
std::filesystem::path default_media_root();

// The absolute path of the running program file.
std::filesystem::path executable_path();

// Expands a leading "~" or "~/" to the home folder; other text is returned unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// The reverse of expand_user, for naming a folder or file to the user the way they type it into
// this system's file manager: the home folder as "~" and a path below it as "~/..." (compared
// component by component, with the home folder also taken with its links resolved); any other
// path comes back as it is.
std::string home_relative_text(const std::filesystem::path& path);

}  // namespace vosketra::platform
