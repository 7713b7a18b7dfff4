/*
 * Checks how background tasks and their owner end: destruction blocks until a running task is
 * done, a thrown exception stays inside its task, and ended tasks leave the pending count.
 */
#include "desktop/shell/command_workers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace vosketra::shell {
namespace {

// A task that runs until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    std::lock_guard guard(mutex);
    open = true;
    changed.notify_all();
  }
  void pass() {
    std::unique_lock guard(mutex);
    // The predicate covers a release that comes before the wait: with open already true, no
    // notification is needed.
    changed.wait(guard, [&] { return open; });
  }
};

TEST(CommandWorkers, TheOwnerIsDestroyedOnlyAfterItsRunningCommands) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto workers = std::make_unique<CommandWorkers>();
  workers->start([&] {
    gate.pass();
    finished = true;
  });
  // The window's loop has ended while the command still waits for the backend.
  auto destroyed = std::async(std::launch::async, [&] { workers.reset(); });
  // A timeout here means the destructor is still blocked on the gated task.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(finished);
  gate.release();
  destroyed.get();
  EXPECT_TRUE(finished);
}

TEST(CommandWorkers, EndedTasksAreReapedAndAThrowingTaskEndsQuietly) {
  CommandWorkers workers;
  for (int index = 0; index < 3; ++index) {
    workers.start([] { throw std::runtime_error("not the window's to handle"); });
  }
  workers.wait();
  EXPECT_EQ(workers.pending(), 0u);
  std::promise<void> ran;
  // Starting one more task shows that the earlier exceptions left the workers usable.
  workers.start([&] { ran.set_value(); });
  ran.get_future().get();
  // The promise is fulfilled inside the task, which may still be returning, so wait comes before
  // the count is read.
  workers.wait();
  EXPECT_EQ(workers.pending(), 0u);
}

}  // namespace
}  // namespace vosketra::shell
