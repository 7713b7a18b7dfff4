// Getting the backend's loopback API answering: the readiness probe, the start of
// `vosketra-backend supervise` with its environment, folder and logs, the readiness watcher,
// and the per-start access token. Functions are thread-safe; a StartedProcess belongs to the
// thread that watches it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop/shell/desktop_state.hpp"
#include "desktop/shell/loopback_http.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::shell {

inline constexpr std::string_view kShellVersion = VOSKETRA_SHELL_VERSION;
inline constexpr std::string_view kReadinessTimeoutText = "生产后台在35秒内未就绪，已停止自动重试";

// A started backend as the watcher sees it: asked without waiting whether it has ended.
class StartedProcess {
 public:
  struct Running {};
  struct Exited {
    platform::ExitStatus status;
  };
  struct QueryFailed {
    std::string error;
  };
  using State = std::variant<Running, Exited, QueryFailed>;

  virtual ~StartedProcess() = default;
  virtual platform::ProcessId pid() const = 0;
  virtual State poll() = 0;
  // Blocks until the process has ended: its exit status, -1 when it cannot be told.
  virtual platform::ExitStatus wait() = 0;
  // The last line the process wrote to its error output, "" when none can be read. Never throws.
  virtual std::string last_error_line() { return {}; }
};

// Where a started process's error output goes: the log, and its size when the process started,
// so that only what this process wrote is read.
struct ErrorOutput {
  std::filesystem::path log;
  std::uintmax_t start = 0;
};

// The real child; destroying it releases the handle and never stops the process.
std::unique_ptr<StartedProcess> wrap_child(platform::ChildProcess child,
                                           std::optional<ErrorOutput> error_output = {});

// The seller's words in what a backend that ended at its start said last on its error output:
// its own Chinese reason without the error type before it and without the system's detail
// after it ("RuntimeBootstrapError: 账号工作区初始化失败：filesystem error: …" gives
// "账号工作区初始化失败"); "" for a line with no such words. Never throws.
std::string start_failure_words(std::string_view line);

// Blocks until `process` has ended, then records its pid and exit status in `ends`.
void record_backend_end(StartedProcess& process, SharedCell<std::optional<BackendEnd>>& ends);

// The same on a thread of its own, which owns both and ends with the process.
void record_backend_end_in_background(std::unique_ptr<StartedProcess> process,
                                      std::shared_ptr<SharedCell<std::optional<BackendEnd>>> ends);

struct StartOutcome {
  enum class Kind { already_ready, started, failed };
  Kind kind = Kind::failed;
  std::unique_ptr<StartedProcess> process;  // set for started
  std::string error;                        // set for failed
};

// True when /health reports this shell's version with its supervisor running and, with the
// token of runtime/api.json, /api/status reports the same app version. Never throws.
bool backend_ready(ProbeClient& probe, const DesktopState& state);

// The token of runtime/api.json under `data_root`, read afresh on every call. Throws
// ShellError with the text the front end shows while the backend is not ready.
std::string read_api_token(const std::filesystem::path& data_root);

// Which API process wrote runtime/api.json: its pid and boot nonce as texts ("" when a member is
// missing or not of its kind). Two generations of the API never share both.
struct ApiGeneration {
  std::string pid;
  std::string boot_nonce;
  bool operator==(const ApiGeneration&) const = default;
};

// The generation recorded in runtime/api.json under `data_root`, read afresh; nullopt when the
// file cannot be read or holds no JSON object. Never throws.
std::optional<ApiGeneration> read_api_generation(const std::filesystem::path& data_root);

// The backend folder first, its "_internal" subfolder, then every entry of `inherited` in
// order. Throws ShellError "无法生成后台运行环境：…" when an entry cannot be joined.
std::string compose_search_path(const std::filesystem::path& backend_folder,
                                const std::optional<std::string>& inherited);

// The shell's environment `shell_env` with the backend's roots, desktop mode, the port of
// api_base_url and the search path set, and the development overrides removed.
platform::Environment backend_environment(const platform::Environment& shell_env,
                                          const DesktopState& state,
                                          const std::filesystem::path& backend_folder);

// Probes, and when nothing is ready starts `backend_executable supervise` in the data root
// with stdout and stderr appended to logs/desktop-backend.{out,err}.log. Never throws.
StartOutcome start_backend(ProbeClient& probe, const DesktopState& state,
                           const platform::Environment& shell_env);

// Polls every 500 ms until the backend is ready (nullopt), 35 s have passed, or a started
// process that ended (or could not be asked) has had 5 s to turn out ready after all; every
// failure text carries the log locations.
std::optional<std::string> watch_backend_readiness(const DesktopState& state, ProbeClient& probe,
                                                   StartedProcess* process,
                                                   const platform::Clock& clock,
                                                   platform::Sleeper& sleeper);

// "{text}。输出日志：{out}；错误日志：{err}" with both paths redacted.
std::string readiness_failure_message(const std::filesystem::path& data_root,
                                      const std::string& text);

// "exit code: 3"; for a process ended by a signal its name, "signal: SIGKILL"; for another
// negative 32-bit code its hexadecimal form "exit code: 0xc0000005".
std::string exit_status_text(platform::ExitStatus status);

}  // namespace vosketra::shell
