// Creating the user configuration config.json from the shipped template and migrating it to
// the values the desktop edition depends on, at every start before the backend is probed.
// Functions are for set-up's thread; every failure throws SetupError with the user's text.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include "base/config_write_lock.hpp"

namespace vosketra::shell {

// The shell's object model keeps keys in ascending byte order, as the written file does.
using ConfigDocument = nlohmann::json;

struct ConfigRoots {
  std::filesystem::path data_root;
  std::filesystem::path media_root;
  // The vendor cloud's built-in base address written into commercial.cloud_base_url.
  std::string cloud_base_url;
};

// "无法创建目录 {path}：{error}" when `path` or a parent cannot be created.
void ensure_directory(const std::filesystem::path& path);

// Creates the seven default folders and writes their paths (and the two correction files)
// into `document`; returns the runtime folder.
std::filesystem::path apply_default_paths(ConfigDocument& document, const ConfigRoots& roots);

// ui.host "127.0.0.1", ui.port 18765, ui.desktop_port removed.
void normalize_ui_section(ConfigDocument& document);

// commercial.mode, account_required and cloud_base_url forced.
void normalize_commercial_section(ConfigDocument& document, const ConfigRoots& roots);

// Two-space indentation, sorted keys, UTF-8 kept, no line break at the end.
std::string config_text(const ConfigDocument& document);

// Writes a new config.json from the template (atomically) and the first-launch marker, under
// the configuration's write lock (waiting up to `lock_wait` for the backend's writers).
void create_user_config(const std::filesystem::path& config_path,
                        const std::filesystem::path& template_path, const ConfigRoots& roots,
                        std::chrono::milliseconds lock_wait = config_write_lock::kDefaultWait);

// Forces the desktop values; rewrites the file (atomically) only when its bytes change. Reads
// and writes under the configuration's write lock, which the backend's writers take too.
void migrate_user_config(const std::filesystem::path& config_path, const ConfigRoots& roots,
                         std::chrono::milliseconds lock_wait = config_write_lock::kDefaultWait);

}  // namespace vosketra::shell
