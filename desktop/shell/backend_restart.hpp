// restart_backend: ask the running API for a safe restart and wait for a new API, or start the
// backend from the shell when no API can be asked. Blocking; run it off the UI thread. Two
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
};

// How long a stalled backend is given to end in order, and then to end at once.
inline constexpr std::chrono::seconds kStalledBackendGrace{10};
inline constexpr std::chrono::seconds kStalledBackendKillWait{5};

struct RestartOutcome {
  enum class Kind { safe_restart, started, failure } kind = Kind::failure;
  std::string message;  // the answer's message, or the failure text
  std::optional<platform::ProcessId> pid;
};

// The blocking work. `make_client` builds the 4 s restart client (it may throw). When the restart
// request gets no answer while the backend this shell started still runs, that backend is
// stopped before a new one is started.
RestartOutcome run_backend_restart(const CommandState& state,
                                   const std::function<std::unique_ptr<HttpClient>()>& make_client,
                                   BackendLauncher& launcher, const platform::Clock& clock,
                                   platform::Sleeper& sleeper);

// The command: runs the work, records the outcome in the two cells and answers {message}.
// Throws ShellError with the failure text.
Json restart_backend(const CommandState& state,
                     const std::function<std::unique_ptr<HttpClient>()>& make_client,
                     BackendLauncher& launcher, const platform::Clock& clock,
                     platform::Sleeper& sleeper);

}  // namespace vosketra::shell
