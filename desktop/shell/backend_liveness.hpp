// backend_alive: whether the local API answers right now, the one cheap question the page asks
// every few seconds while it is shown. /health takes no token and reads no workspace, so asking
// it costs one loopback request. When the backend that this shell started itself has ended
// abnormally (a signal or a non-zero status), the shell starts it again through the restart
// command, once per ended process, and says so until that restart is over; one that ended in
// order (an installer's accepted stop) stays stopped, as does one the shell found running and
// did not start. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/shell/command_support.hpp"
#include "desktop/shell/shell_http.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::shell {

inline constexpr std::chrono::seconds kLivenessTimeout{2};

class BackendLiveness {
 public:
  // Runs `restart` (blocking) somewhere other than the caller's thread, then `done` there.
  using RestartStarter = std::function<void(std::function<void()> restart_then_done)>;

  // `state` and `client` must outlive this object, and what `restart` reaches must outlive it
  // too. `restart` is the blocking restart command; its failure is recorded in the state by the
  // command itself. Without `start_restart` a restart runs on a thread this object owns.
  BackendLiveness(const CommandState& state, HttpClient& client, std::function<Json()> restart,
                  RestartStarter start_restart = {});
  // Waits for a restart still running on the object's own thread.
  ~BackendLiveness();
  BackendLiveness(const BackendLiveness&) = delete;
  BackendLiveness& operator=(const BackendLiveness&) = delete;

  // {alive, restarting, revives, revivals, error}: `revivals` counts the revivals begun since
  // the shell started; `revives` is whether the backend this shell started
  // still runs (its supervisor brings the API back, the shell starts it again should it end
  // abnormally) or is being started again, so that a silence is worth waiting out;
  // `error` is what the seller reads while the API does not answer (the recorded start failure,
  // else the stopped, the not-revived or the unreachable text), null while it does. A restart in
  // progress, a revival or the page's own restart_backend, answers restarting, whatever /health
  // says meanwhile.
  Json answer();

  // Starts the shell's own backend again when it has ended abnormally and no restart runs: the
  // one revival path of the page's question and of the shell's own watch. Never blocks for long.
  // True when this call began a revival.
  bool revive_if_ended();

  // The page's explicit restart, on the caller's thread: it waits for a revival still running
  // and is itself never overlapped by one. Throws what `restart` throws.
  Json restart_now();

 private:
  bool health_answers();
  // The shell's own backend when it has ended, else nullopt.
  std::optional<BackendEnd> ended_backend();
  bool begin_restart(platform::ProcessId ended);

  const CommandState& state_;
  HttpClient& client_;
  std::function<Json()> restart_;
  RestartStarter start_restart_;
  // Restarts begun and not yet over, revivals and explicit ones.
  std::atomic<int> restarting_{0};
  // Revivals begun so far: a page that missed the silence of a quick revival still learns that
  // the backend it reads from is a new one.
  std::atomic<int> revivals_{0};
  // Held by whichever restart does its work, so two never run at once.
  std::mutex restart_work_;
  // The ended process a restart was begun for: a restart that could not start a new one
  // leaves the state's pid as it was, and the same ended process is not restarted again.
  std::mutex restarted_mutex_;
  std::optional<platform::ProcessId> restarted_for_;
  // The last end seen of the shell's own backend, kept after a later process's end replaces it in
  // the state.
  std::mutex seen_end_mutex_;
  std::optional<BackendEnd> seen_end_;
  // Only the caller that began a revival touches it; joined before the next revival.
  std::thread restart_thread_;
};

}  // namespace vosketra::shell
