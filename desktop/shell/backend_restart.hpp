// restart_backend: ask the running API for a safe restart and wait for a new API, or start the
// backend from the shell when no API can be asked. A backend whose API does not answer has only
// that API ended (its supervisor starts a new one while the monitors record on); the whole tree is
// stopped only when no monitor of it holds a room lock. Blocking; run it off the UI thread. Two
// restarts may run at once; each records its own outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/command_support.hpp"
#include "desktop/shell/shell_http.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::shell {

inline constexpr std::chrono::seconds kRestartClientTimeout{4};
inline constexpr std::chrono::seconds kRestartReadyWait{35};
inline constexpr std::chrono::milliseconds kRestartPollInterval{500};

// The backend start and readiness watch of the launch module, as the restart uses them.
class BackendLauncher {
 public:
  struct Start {
    enum class Kind { already_ready, started, failed } kind = Kind::failed;
    std::optional<platform::ProcessId> pid;  // when started
    std::string error;                       // when failed
  };
  virtual ~BackendLauncher() = default;
  // Probes with `probe` and starts `supervise` unless a matching backend answers.
  virtual Start start_backend(HttpClient& probe) = 0;
  // Waits for the started process (or any backend) to become ready; the failure text, or
  // nullopt once ready. Either way the started process's handle then goes to a thread of its
  // own, which waits for the process to end and records how it ended (`backend_end`), so that
  // the liveness check restarts only a backend that ended abnormally.
  virtual std::optional<std::string> watch_backend_readiness(HttpClient& probe) = 0;
  // Ends the backend `pid` this shell started, with every process of it, within a bound: its API
  // has stopped answering, and a new `supervise` would only find it running and leave.
  virtual void stop_backend(platform::ProcessId pid) = 0;
  // Ends the API process of this data root that has stopped answering, and nothing else; true
  // when one was found and has ended (see end_stalled_api).
  virtual bool end_stalled_api() = 0;
  // The rooms whose monitors hold their room locks now; nullopt when that cannot be told (see
  // recording_rooms).
  virtual std::optional<int> recording_rooms() = 0;
};

// How long a stalled backend is given to end in order, and then to end at once: the recorder
// gives FFmpeg 15 s to close a recording, and its monitor then hands the segment over.
inline constexpr std::chrono::seconds kStalledBackendGrace{20};
inline constexpr std::chrono::seconds kStalledBackendKillWait{5};

// The answer to a restart that would have stopped a backend while it records. It is that
// press's answer only, never kept as the backend's start failure.
std::string recording_refusal_text(int rooms);
inline constexpr std::string_view kRecordingUnknownRefusalText =
    "无法确认后台是否仍在录制直播，为保护录制内容没有重新启动；请稍后再试";

// The answer once a new API answers in place of the one asked to restart or ended for its
// silence: only the interface service was replaced, the supervisor and its monitors ran on.
inline constexpr std::string_view kApiReplacedText =
    "接口服务已重新启动并重新连接，直播监控与录制未受影响";

struct RestartOutcome {
  // `refused`: nothing was restarted because something is under way (the API's own refusal, or
  // the shell's while rooms record); answered, never recorded as a failure of the backend.
  enum class Kind { safe_restart, started, refused, failure } kind = Kind::failure;
  std::string message;  // the answer's message, or the refusal or failure text
  std::optional<platform::ProcessId> pid;
};

// The blocking work. `make_client` builds the 4 s restart client (it may throw). When the restart
// request gets no answer, the stalled API alone is ended and a new one awaited; only when none
// comes while the backend this shell started still runs, and no room of it records, is that
// backend stopped before a new one is started.
RestartOutcome run_backend_restart(const CommandState& state,
                                   const std::function<std::unique_ptr<HttpClient>()>& make_client,
                                   BackendLauncher& launcher, const platform::Clock& clock,
                                   platform::Sleeper& sleeper);

// The command: runs the work, records the outcome in the two cells and answers {message}.
// Throws ShellError with the refusal or failure text; a refusal leaves the cells as they were.
Json restart_backend(const CommandState& state,
                     const std::function<std::unique_ptr<HttpClient>()>& make_client,
                     BackendLauncher& launcher, const platform::Clock& clock,
                     platform::Sleeper& sleeper);

}  // namespace vosketra::shell
