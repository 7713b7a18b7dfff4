// Time that moves only when the code under test sleeps, for logic with waits and deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "vosketra/platform/clock.hpp"

namespace vosketra::testing {

// Wall clock and monotonic clock both read `elapsed`; every sleep adds its duration, records
// it in `slept`, counts itself and then runs `on_sleep` with the count, so a test can act
// between two polls.
class ScriptedTime : public platform::Clock, public platform::Sleeper {
 public:
  explicit ScriptedTime(std::chrono::nanoseconds start = {}) : elapsed(start) {}

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed));
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed));
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    elapsed += duration;
    slept.push_back(duration);
    ++sleeps;
    if (on_sleep) {
      on_sleep(sleeps);
    }
  }

  std::chrono::nanoseconds elapsed;
  std::vector<std::chrono::nanoseconds> slept;
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

}  // namespace vosketra::testing
