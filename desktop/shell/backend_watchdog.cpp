/*
 * Runs a periodic check on a background thread, timed by a monotonic clock and sleeping in short
 * slices so that a stop request is noticed between them.
 */
#include "desktop/shell/backend_watchdog.hpp"

#include <algorithm>

#include "vosketra/platform/thread_name.hpp"

namespace vosketra::shell {

void watch_backend(const std::function<void()>& check, const std::function<bool()>& stopping,
                   const platform::Clock& clock, platform::Sleeper& sleeper,
                   std::chrono::milliseconds interval) {
  auto next = clock.monotonic();
  while (!stopping()) {
    const auto now = clock.monotonic();
    if (now >= next) {
      try {
        check();
      } catch (...) {
        // The watch outlives any one failed check.
      }
      // Counted from the end of the check, so a slow check delays the next round instead of
      // leaving several due at once.
      next = clock.monotonic() + interval;
      continue;
    }
    sleeper.sleep_for(std::min<std::chrono::nanoseconds>(next - now, kBackendWatchSlice));
  }
}

// stopping_ is declared before thread_, so the flag is initialised before the new thread first
// reads it.
BackendWatchdog::BackendWatchdog(std::function<void()> check, const platform::Clock& clock,
                                 platform::Sleeper& sleeper)
    : thread_([this, check = std::move(check), &clock, &sleeper] {
        platform::set_current_thread_name("vosketra-backend-watch");
        watch_backend(
            check, [this] { return stopping_.load(); }, clock, sleeper);
      }) {}

BackendWatchdog::~BackendWatchdog() {
  // Must precede the join, since the loop ends only once it reads this flag.
  stopping_ = true;
  thread_.join();
}

}  // namespace vosketra::shell
