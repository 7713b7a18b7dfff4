// The clock and the sleeper that every wait, back-off and time-out goes through, so tests
// can run them under a fake. The real ones are stateless and safe from any thread.
#pragma once

#include <chrono>

namespace vosketra::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for texts and file ages.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The process-wide real clock and sleeper.
Clock& real_clock();
Sleeper& real_sleeper();

}  // namespace vosketra::platform
