// Waiting in tests for something another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vosketra::testing {

// Polls `condition` every `interval` until it holds or `limit` has passed (a bound, never an
// assertion on speed); the result is the condition's last answer. A zero interval only
// yields, for processes that must set off together.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    if (interval.count() == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
  return condition();
}

}  // namespace vosketra::testing
