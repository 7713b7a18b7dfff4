#include "vosketra/platform/thread_priority.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace vosketra::platform {
namespace {

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// A background pass lowers itself alone: the thread that started it, and so the requests the
// process serves, keep their priority.
TEST(ThreadPriority, LowersOnlyTheCallingThread) {
  const int before = own_nice();
  int lowered = before;
  bool said = false;
  std::thread background([&] {
    said = lower_current_thread_priority();
    lowered = own_nice();
  });
  background.join();
  EXPECT_TRUE(said);
  EXPECT_EQ(lowered, 19);
  EXPECT_EQ(own_nice(), before);
}

}  // namespace
}  // namespace vosketra::platform
