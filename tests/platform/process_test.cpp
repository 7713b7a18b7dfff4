#include "vosketra/platform/process.hpp"

#include "vosketra/platform/error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

TEST(RunCapture, CapturesBothStreamsAndExitStatus) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  const auto result = run_capture(options, std::chrono::seconds(10));
  EXPECT_EQ(result.standard_output, "out\n");
  EXPECT_EQ(result.standard_error, "err\n");
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_FALSE(result.timed_out);
}

TEST(RunCapture, KillsAChildPastItsTimeLimit) {
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  const auto result = run_capture(options, std::chrono::milliseconds(200));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_status, -9);
}

TEST(Spawn, MissingProgramReportsEnoent) {
  SpawnOptions options;
  options.argv = {"vosketra-no-such-program"};
  try {
    ChildProcess::spawn(options);
    FAIL() << "spawn should fail";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST(Spawn, UsesWorkingFolderEnvironmentAndFileStreams) {
  testing::TempDir dir;
  SpawnOptions options;
  options.argv = {"sh", "-c", "pwd; echo \"$ONLY_VAR\"; ls /proc/self/fd"};
  options.working_directory = dir.path();
  options.environment = Environment{{"ONLY_VAR", "value"}, {"PATH", "/usr/bin:/bin"}};
  options.standard_output = StreamSpec::append_to(dir / "out.log");
  auto child = ChildProcess::spawn(options);
  EXPECT_EQ(child.wait(), 0);
  const std::string output = testing::read_file(dir / "out.log");
  EXPECT_EQ(output.substr(0, output.find('\n')), dir.path().string());
  EXPECT_NE(output.find("\nvalue\n"), std::string::npos);
  // Only 0, 1, 2 and the descriptor ls itself opens on /proc/self/fd.
  const std::string listing = output.substr(output.find("value\n") + 6);
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

TEST(ChildProcess, TerminateThenKillAChildThatIgnoresSigterm) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"};
  options.standard_output = StreamSpec::pipe();
  auto child = ChildProcess::spawn(options);
  char buffer[6];
  ASSERT_EQ(::read(child.stdout_fd(), buffer, 6), 6);
  EXPECT_TRUE(child.terminate());
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(300)).has_value());
  EXPECT_TRUE(child.kill());
  EXPECT_EQ(child.wait_for(std::chrono::seconds(5)), -9);
  EXPECT_FALSE(pid_running(child.pid()));
}

}  // namespace
}  // namespace vosketra::platform
