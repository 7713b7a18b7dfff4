/*
 * Checks that a long thread name is shortened for the kernel while the thread itself can still
 * read the full text. The first test covers the shortening alone; the second sets a name on a real
 * thread and reads it back both ways.
 */
#include "vosketra/platform/thread_name.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

TEST(KernelThreadName, ShortensOnlyWhatTheKernelCannotHold) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // "vosket-heartbeat-monitor" has 24 bytes and becomes 7 + 1 + 7 = 15. In the Chinese name each
  // side has room for two characters of three bytes, giving 6 + 1 + 6 = 13.
  const Case cases[] = {
      {"vosket-api", "vosket-api"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"vosket-heartbeat-monitor", "vosket-~monitor"},
      {"vosket-heartbeat-segment_pipeline", "vosket-~ipeline"},
      // Three-byte characters: never cut inside one.
      {"心跳线程名称很长", "心跳~很长"},
  };
  for (const auto& [name, expected] : cases) {
    const std::string shortened = kernel_thread_name(name);
    EXPECT_EQ(shortened, expected) << name;
    EXPECT_LE(shortened.size(), kKernelThreadNameBytes) << name;
  }
}

TEST(SetCurrentThreadName, KernelGetsShortFormAndCurrentNameKeepsFullText) {
  std::string kernel_name;
  std::string full_name;
  // A thread of its own keeps the test runner's thread unnamed, which the last check relies on.
  std::thread([&] {
    set_current_thread_name("vosket-heartbeat-segment_pipeline");
    kernel_name = testing::read_file("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    full_name = current_thread_name();
  }).join();
  EXPECT_EQ(kernel_name, "vosket-~ipeline\n");
  EXPECT_EQ(full_name, "vosket-heartbeat-segment_pipeline");
  // Names belong to their thread.
  EXPECT_EQ(current_thread_name(), "");
}

}  // namespace
}  // namespace vosketra::platform
