// Hiding the user's own folders in paths the shell shows, and the package identity question
// the shell asks before every store-or-direct decision. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vosketra::shell {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process's own environment.
EnvLookup process_env();

// `path` with a leading user folder replaced by "%APPDATA%", "%LOCALAPPDATA%" or
// "%USERPROFILE%" (first match wins, compared whole component by whole component) and a
// separator; the folder itself gives the label and a separator. Each label's folder is its
// variable when set and not empty; where it is not, APPDATA stands for the per-user
// application-data folder and USERPROFILE for the home folder. Unmatched paths come back
// as they are.
std::string redact_user_path(const std::filesystem::path& path, const EnvLookup& env);
std::string redact_user_path(const std::filesystem::path& path);

// True when this process is an installed store package; asked afresh on every call.
bool is_packaged();

}  // namespace vosketra::shell
