/*
 * Checks what is read about live, ended and impossible processes, using this process and real
 * children as subjects. A child that has ended stays a zombie until wait() collects it, so its pid
 * cannot pass to another process while a test still looks at it. That is why the tests call wait()
 * last. The start time, read along with the pid, is what ties a ProcessHandle to one particular
 * process.
 */
#include "vosketra/platform/process_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::platform {
namespace {

// Above the largest pid_max Linux allows, so never a live process.
constexpr pid_t kImpossiblePid = (1 << 22) + 1;

ChildProcess start_sleeper(const std::filesystem::path& folder) {
  SpawnOptions options;
  // Long enough to outlast the checks, yet it ends by itself if a failed assertion skips the kill.
  options.argv = {"sleep", "30"};
  options.working_directory = folder;
  return ChildProcess::spawn(options);
}

// Waits until our unreaped child has ended; it then stays a zombie until wait().
void wait_until_zombie(pid_t pid) {
  bool vanished = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto stat = read_process_stat(pid);
        // A vanished process also ends the polling, so a child reaped too early fails at once
        // instead of after the full minute.
        vanished = !stat.has_value();
        return vanished || stat->zombie();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(5)));
  ASSERT_FALSE(vanished);
}

TEST(ReadProcessInfo, ReportsCommandLineWorkingFolderAndStartTime) {
  testing::TempDir dir;
  auto child = start_sleeper(dir.path());
  const auto info = read_process_info(child.pid());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, child.pid());
  EXPECT_EQ(info->command_line, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(info->working_directory, dir.path());
  EXPECT_FALSE(info->zombie);
  EXPECT_GT(info->start_time_ticks, 0u);
  EXPECT_EQ(info->start_time_ticks, read_process_stat(child.pid())->start_time_ticks);
  // A process started later never has an earlier start time.
  const auto own = read_process_stat(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_LE(own->start_time_ticks, info->start_time_ticks);
  EXPECT_EQ(read_process_stat(child.pid())->parent_pid, ::getpid());
  EXPECT_EQ(own->parent_pid, ::getppid());
  child.kill();
  child.wait();
}

TEST(ReadProcessInfo, ZombieHasNoIdentityAndDoesNotRun) {
  SpawnOptions options;
  options.argv = {"true"};
  auto child = ChildProcess::spawn(options);
  wait_until_zombie(child.pid());
  const auto info = read_process_info(child.pid());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->zombie);
  EXPECT_TRUE(info->command_line.empty());
  EXPECT_TRUE(info->working_directory.empty());
  // The pid still has an entry, as the read above shows, but a zombie does not count as running.
  EXPECT_FALSE(pid_running(child.pid()));
  EXPECT_EQ(child.wait(), 0);
}

TEST(ReadProcessInfo, NoSuchProcessGivesNothing) {
  // For kill(), 0 and -1 stand for groups of processes, so they must not pass as the pid of one.
  for (const pid_t pid : {0, -1, kImpossiblePid}) {
    EXPECT_FALSE(read_process_stat(pid).has_value()) << pid;
    EXPECT_FALSE(read_process_info(pid).has_value()) << pid;
    EXPECT_FALSE(pid_running(pid)) << pid;
  }
  EXPECT_TRUE(pid_running(::getpid()));
}

TEST(ListProcessIds, HoldsThisProcessAndAChildInAscendingOrder) {
  testing::TempDir dir;
  auto child = start_sleeper(dir.path());
  const auto pids = list_process_ids();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
  child.kill();
  child.wait();
}

TEST(ProcessHandle, OpensOnlyTheProvenProcessAndEndsIt) {
  testing::TempDir dir;
  auto child = start_sleeper(dir.path());
  const auto start = read_process_stat(child.pid())->start_time_ticks;
  // Another start time means another process that reused the pid: never opened.
  EXPECT_FALSE(ProcessHandle::open(child.pid(), start + 1).has_value());
  EXPECT_FALSE(ProcessHandle::open(kImpossiblePid, start).has_value());

  auto handle = ProcessHandle::open(child.pid(), start);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->running());
  EXPECT_TRUE(handle->terminate());
  // The handle sees the end without collecting the child, so child.wait() below still gets the
  // exit status.
  EXPECT_TRUE(handle->wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(handle->running());
  // An ended process (here our zombie) is not opened again.
  EXPECT_FALSE(ProcessHandle::open(child.pid(), start).has_value());
  // Death by a signal is reported as its negative number: SIGTERM is 15, so -15.
  EXPECT_EQ(child.wait(), -SIGTERM);
}

}  // namespace
}  // namespace vosketra::platform
