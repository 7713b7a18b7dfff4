// backend_alive: whether the local API answers right now, the one cheap question the page asks
// every few seconds while it is shown. /health takes no token and reads no workspace, so asking
// it costs one loopback request. When the backend that this shell started itself has ended,
// the shell starts it again through the restart command, once per ended process, and says so
// until that restart is over. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "desktop/shell/command_support.hpp"
#include "desktop/shell/shell_http.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::shell {

inline constexpr std::chrono::seconds kLivenessTimeout{2};

class BackendLiveness {
 public:
  // Runs `restart` (blocking) somewhere other than the caller's thread, then `done` there.
  using RestartStarter = std::function<void(std::function<void()> restart_then_done)>;

  // `state` and `client` must outlive this object. `restart` is the blocking restart command;
  // its failure is recorded in the state by the command itself.
  BackendLiveness(const CommandState& state, HttpClient& client,
                  std::function<bool(platform::ProcessId)> pid_running,
                  std::function<void()> restart, RestartStarter start_restart);

  // {alive, restarting, error}: `error` is what the seller reads while the API does not
  // answer (the recorded start failure, else the unreachable text), null while it does.
  Json answer();

 private:
  bool health_answers();
  void begin_restart();

  const CommandState& state_;
  HttpClient& client_;
  std::function<bool(platform::ProcessId)> pid_running_;
  std::function<void()> restart_;
  RestartStarter start_restart_;
  std::atomic<bool> restarting_{false};
  // The ended process a restart was begun for: a restart that could not start a new one
  // leaves the state's pid as it was, and the same ended process is not restarted again.
  std::mutex restarted_mutex_;
  std::optional<platform::ProcessId> restarted_for_;
};

// The production starter: a detached thread of its own.
void run_on_detached_thread(std::function<void()> work);

}  // namespace vosketra::shell
