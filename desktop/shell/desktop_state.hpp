// DesktopState, the shell's one shared record built by set-up and handed to every command,
// and the shell-only settings file desktop-settings.json. Plain fields never change after
// set-up; each SharedCell has its own lock, so any thread may read or replace it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::shell {

inline constexpr std::string_view kDesktopSettingsFileName = "desktop-settings.json";

// A value guarded by its own lock, shared by reference between the state and the watcher.
template <typename T>
class SharedCell {
 public:
  explicit SharedCell(T value = T{}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// How a backend process this shell started has ended: 0 for an orderly end (an accepted
// installer stop, another supervisor found running), else its exit code or minus the signal.
struct BackendEnd {
  platform::ProcessId pid = -1;
  platform::ExitStatus status = -1;
  bool operator==(const BackendEnd&) const = default;
};

struct DesktopState {
  std::filesystem::path data_root;
  std::filesystem::path config_path;  // always data_root / "config.json"
  std::filesystem::path media_root;
  std::string api_base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::optional<std::filesystem::path> backend_executable;
  bool start_at_login = false;
  // Whole-request limit of the bridge commands' HTTP client; a command may set its own.
  std::chrono::seconds http_timeout{30};
  std::shared_ptr<SharedCell<std::optional<platform::ProcessId>>> backend_pid =
      std::make_shared<SharedCell<std::optional<platform::ProcessId>>>();
  std::shared_ptr<SharedCell<std::optional<std::string>>> backend_start_error =
      std::make_shared<SharedCell<std::optional<std::string>>>();
  // The last started backend that has ended, recorded by whoever held its process handle.
  std::shared_ptr<SharedCell<std::optional<BackendEnd>>> backend_end =
      std::make_shared<SharedCell<std::optional<BackendEnd>>>();
};

// The media root chosen in desktop-settings.json under `data_root`, or nullopt when the file
// is missing, unreadable or invalid, has another schema_version than 1, no media_root string,
// or a media_root that is not an absolute path. Never throws.
std::optional<std::filesystem::path> read_desktop_settings(const std::filesystem::path& data_root);

// The file's text: schema_version 1 and `media_root` (a string, or null), two-space indented,
// no line break after the closing brace.
std::string desktop_settings_text(const std::optional<std::string>& media_root);

// Writes the file atomically (the backend may be reading the folder). Throws PlatformError.
void write_desktop_settings(const std::filesystem::path& data_root,
                            const std::optional<std::string>& media_root);

}  // namespace vosketra::shell
