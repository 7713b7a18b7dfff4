// What the shell's command modules share: the JSON type, the command error, the state the
// commands read, and the token, log-path and redaction helpers their texts use.
// The helpers are thread-safe; a SharedCell may be read and written from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vosketra/build_info.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::shell {

using Json = nlohmann::ordered_json;

// The shell's own release version; a backend must report exactly this text.
inline constexpr std::string_view kShellVersion = build_info::kVersion;
inline constexpr std::string_view kTokenHeader = "X-Vosket-Token";
inline constexpr std::string_view kOutputLogName = "desktop-backend.out.log";
inline constexpr std::string_view kErrorLogName = "desktop-backend.err.log";

// A command's failure: one complete text for the user, shown as it stands.
VOSKETRA_DECLARE_ERROR(ShellError, ::vosketra::Error);

// One value behind its own lock, shared by the state and the threads that update it.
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

using BackendPidCell = SharedCell<std::optional<std::uint32_t>>;
using StartErrorCell = SharedCell<std::optional<std::string>>;

// The fields of the shell's shared state that the commands read. The plain fields never
// change after setup; the two cells are shared with the readiness watcher and the restart.
struct CommandState {
  std::filesystem::path data_root;
  std::filesystem::path config_path;
  std::filesystem::path media_root;
  std::string api_base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::optional<std::filesystem::path> backend_executable;
  std::shared_ptr<BackendPidCell> backend_pid = std::make_shared<BackendPidCell>();
  std::shared_ptr<StartErrorCell> backend_start_error = std::make_shared<StartErrorCell>();
};

// The token of the running API, read afresh from runtime/api.json under the data root.
// Throws ShellError with the text the front end shows while the API is not there yet.
std::string read_api_token(const std::filesystem::path& data_root);

// A path as the user is shown it: a leading user folder becomes %APPDATA%, %LOCALAPPDATA% or
// %USERPROFILE% (the variables when set, else this system's data and home folders).
std::string redact_user_path(const std::filesystem::path& path);

// <data root>/logs/<name>.
std::filesystem::path backend_log_path(const std::filesystem::path& data_root,
                                       std::string_view name);

// `text`, then where the backend's two start-up logs are (redacted).
std::string readiness_failure_message(const std::filesystem::path& data_root,
                                      std::string_view text);

// "503 Service Unavailable"; "<unknown status code>" stands for a code without a phrase.
std::string status_with_reason(long status);

// Creates the folder and its parents. Throws ShellError "无法创建目录 {path}：{error}".
void ensure_directory(const std::filesystem::path& folder);

}  // namespace vosketra::shell
