#include "roles/monitor_backoff.hpp"

#include <gtest/gtest.h>

namespace vosketra::monitor_backoff {
namespace {

using namespace std::chrono_literals;
using Progress = MonitorBackoff::Progress;

// A monitor that came up and failed again has its good run begin afresh: only a minute up after
// the latest failure forgets the room, and until it is up again the room is named as failing.
TEST(MonitorBackoff, AFailureAfterComingUpStartsTheGoodRunAfresh) {
  const std::chrono::steady_clock::time_point start{};
  const std::chrono::system_clock::time_point wall{};
  MonitorBackoff backoff;
  struct Step {
    const char* name;
    std::chrono::seconds at;
    bool fails;  // else it runs with its start-up finished
    Progress progress;
    int failures;  // 0: forgotten
    std::size_t named;
  };
  const Step steps[] = {
      {"first failure", 0s, true, Progress::unchanged, 1, 1},
      {"up again", 5s, false, Progress::up, 1, 0},
      {"fails again 25 s later", 30s, true, Progress::unchanged, 2, 1},
      {"up again after its wait", 50s, false, Progress::up, 2, 0},
      {"50 s up", 100s, false, Progress::unchanged, 2, 0},
      {"a minute up", 110s, false, Progress::recovered, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Progress progress = Progress::unchanged;
    if (step.fails) {
      backoff.failed("22", "乙", "监控进程异常退出", start + step.at, wall + step.at);
      backoff.started("22");
    } else {
      progress = backoff.running("22", true, start + step.at);
    }
    EXPECT_EQ(progress, step.progress);
    const auto room = backoff.rooms().find("22");
    EXPECT_EQ(room == backoff.rooms().end() ? 0 : room->second.failures, step.failures);
    EXPECT_EQ(backoff_record(1, backoff)["rooms"].size(), step.named);
  }
}

}  // namespace
}  // namespace vosketra::monitor_backoff
