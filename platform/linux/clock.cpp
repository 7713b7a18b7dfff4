#include "vosketra/platform/clock.hpp"

#include <thread>

namespace vosketra::platform {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) {
      std::this_thread::sleep_for(duration);
    }
  }
};

}  // namespace

// Never destroyed: a detached thread (a heartbeat writer given up on at shutdown) may still
// read the time or sleep while the process runs its exit handlers.
Clock& real_clock() {
  static RealClock* const clock = new RealClock;
  return *clock;
}

Sleeper& real_sleeper() {
  static RealSleeper* const sleeper = new RealSleeper;
  return *sleeper;
}

}  // namespace vosketra::platform
