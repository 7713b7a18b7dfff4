// The shell's own watch on its backend: every few seconds it asks whether the backend this shell
// started has ended, and revives it through the same path as the page's liveness question. So a
// dead backend comes back while the page is frozen, hidden or busy elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "vosketra/platform/clock.hpp"

namespace vosketra::shell {

inline constexpr std::chrono::seconds kBackendWatchInterval{2};
// How often the watch looks whether it is to end: the window's close waits at most this long.
inline constexpr std::chrono::milliseconds kBackendWatchSlice{250};

// Runs `check` at once and then every `interval` until `stopping` says yes. An exception of
// `check` is dropped: the next round checks again.
void watch_backend(const std::function<void()>& check, const std::function<bool()>& stopping,
                   const platform::Clock& clock, platform::Sleeper& sleeper,
                   std::chrono::milliseconds interval = kBackendWatchInterval);

// watch_backend on a thread of its own from construction to destruction.
class BackendWatchdog {
 public:
  // `check` and what it reaches, `clock` and `sleeper` must outlive this object.
  BackendWatchdog(std::function<void()> check, const platform::Clock& clock,
                  platform::Sleeper& sleeper);
  // Ends the watch and waits for it.
  ~BackendWatchdog();
  BackendWatchdog(const BackendWatchdog&) = delete;
  BackendWatchdog& operator=(const BackendWatchdog&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vosketra::shell
