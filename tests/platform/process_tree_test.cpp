#include "vosketra/platform/process_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::platform {
namespace {

using std::chrono::milliseconds;

// Above the largest pid_max Linux allows, so never a live process.
constexpr ProcessId kImpossiblePid = (1 << 22) + 1;

std::optional<ProcessId> pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  ProcessId pid = 0;
  if (in >> pid && pid > 0) {
    return pid;
  }
  return std::nullopt;
}

// A stalled backend as the shell meets it: a root with one child that ignores the polite request
// and keeps starting children of its own, and one that ends when asked.
TEST(StopProcessTree, EndsTheWholeTreeAndKillsWhatIgnoresTheRequest) {
  testing::TempDir dir;
  SpawnOptions options;
  options.argv = {"sh", "-c",
                  "sh -c 'trap \"\" TERM; echo $$ > stubborn.tmp; mv stubborn.tmp stubborn; "
                  "while :; do sleep 1; done' & "
                  "sleep 1000 & echo $! > polite.tmp; mv polite.tmp polite; wait"};
  options.working_directory = dir.path();
  ChildProcess root = ChildProcess::spawn(options);
  std::optional<ProcessId> stubborn;
  std::optional<ProcessId> polite;
  ASSERT_TRUE(testing::eventually([&] {
    stubborn = pid_in(dir / "stubborn");
    polite = pid_in(dir / "polite");
    return stubborn && polite;
  }));

  const ProcessTreeStop stop = stop_process_tree(root.pid(), milliseconds(300), milliseconds(5000));
  EXPECT_TRUE(stop.ended);
  EXPECT_GE(stop.found, 3u);
  EXPECT_GE(stop.killed, 1u);
  EXPECT_TRUE(root.wait_for(milliseconds(5000)).has_value());
  EXPECT_FALSE(pid_running(*stubborn));
  EXPECT_FALSE(pid_running(*polite));
}

// The shell keeps the pid of a backend it started after that backend may have ended and been
// collected; by then the pid can name any program of the seller's. Only a child of this process,
// which no other process can take the pid of until it is collected, is ever signalled.
TEST(StopProcessTree, AProcessThisOneDidNotStartIsLeftAlone) {
  testing::TempDir dir;
  SpawnOptions options;
  options.argv = {"sh", "-c",
                  "sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > other.tmp; "
                  "mv other.tmp other"};
  options.working_directory = dir.path();
  ChildProcess starter = ChildProcess::spawn(options);
  ASSERT_TRUE(starter.wait_for(milliseconds(10000)).has_value());
  const std::optional<ProcessId> other = pid_in(dir / "other");
  ASSERT_TRUE(other.has_value());
  const auto stat = read_process_stat(*other);
  ASSERT_TRUE(stat.has_value());
  auto handle = ProcessHandle::open(*other, stat->start_time_ticks);
  ASSERT_TRUE(handle.has_value());

  const ProcessTreeStop stop = stop_process_tree(*other, milliseconds(100), milliseconds(100));
  const bool still_running = handle->running();
  handle->kill();
  EXPECT_EQ(stop.found, 0u);
  EXPECT_TRUE(still_running);
}

TEST(StopProcessTree, ARootThatIsNotRunningFindsNothing) {
  const ProcessTreeStop stop =
      stop_process_tree(kImpossiblePid, milliseconds(100), milliseconds(100));
  EXPECT_EQ(stop.found, 0u);
  EXPECT_TRUE(stop.ended);
}

}  // namespace
}  // namespace vosketra::platform
