#include "vosketra/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/process_info.hpp"

#include "support/eventually.hpp"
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
  // Also one that closes both output streams and runs on.
  const std::vector<std::string> commands[] = {{"sleep", "30"},
                                               {"sh", "-c", "exec >&- 2>&-; exec sleep 30"}};
  for (const auto& command : commands) {
    SpawnOptions options;
    options.argv = command;
    const auto result = run_capture(options, std::chrono::milliseconds(200));
    EXPECT_TRUE(result.timed_out) << command.back();
    EXPECT_EQ(result.exit_status, -9) << command.back();
  }
}

// A stop asked for while the child runs ends it politely and says so, also once the child has
// closed its output streams; a question that never says yes changes nothing.
TEST(RunCapture, AStopQuestionThatSaysYesEndsTheChild) {
  const std::vector<std::string> commands[] = {{"sleep", "60"},
                                               {"sh", "-c", "exec >&- 2>&-; exec sleep 60"}};
  for (const auto& command : commands) {
    SpawnOptions options;
    options.argv = command;
    std::atomic<int> asked{0};
    // Yes from the third question on, once the child surely runs.
    const auto result = run_capture(options, std::nullopt, {}, [&] { return ++asked > 2; });
    EXPECT_TRUE(result.stopped) << command.back();
    EXPECT_FALSE(result.timed_out) << command.back();
    EXPECT_EQ(result.exit_status, -SIGTERM) << command.back();
  }
  SpawnOptions options;
  options.argv = {"sh", "-c", "echo done"};
  const auto result = run_capture(options, std::chrono::seconds(30), {}, [] { return false; });
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, "done\n");
}

// More input than a pipe holds: the child's output has to be read while input is written.
TEST(RunCapture, FeedsInputLargerThanAPipeWhileReadingOutput) {
  std::string input(1 << 20, '\0');
  for (std::size_t index = 0; index < input.size(); ++index) {
    input[index] = static_cast<char>('a' + index % 26);
  }
  SpawnOptions options;
  options.argv = {"cat"};
  const auto result = run_capture(options, std::chrono::seconds(30), input);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.standard_output == input) << result.standard_output.size();
}

// A child that ends without reading its input: the broken pipe ends the feeding, not us.
TEST(RunCapture, ChildThatReadsNoInputStillReportsItsExit) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "exec <&-; echo done; exit 4"};
  const auto result = run_capture(options, std::chrono::seconds(30), std::string(1 << 20, 'x'));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.standard_output, "done\n");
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

std::string link_target(pid_t pid, int fd) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd))
      .string();
}

TEST(Spawn, ChildGetsExactlyTheGivenFolderEnvironmentAndStreams) {
  testing::TempDir dir;
  // A descriptor opened without close-on-exec, as a careless library might: it must still
  // stay behind.
  const int stray = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(stray, 0);
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  options.working_directory = dir.path();
  options.environment = Environment{{"ONLY_VAR", "value"}, {"PATH", "/usr/bin:/bin"}};
  options.standard_input = StreamSpec::null();
  options.standard_output = StreamSpec::append_to(dir / "out.log");
  options.standard_error = StreamSpec::pipe();
  auto child = ChildProcess::spawn(options);
  ::close(stray);
  const std::string proc = "/proc/" + std::to_string(child.pid());

  const auto info = read_process_info(child.pid());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->working_directory, dir.path());
  EXPECT_EQ(info->command_line, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(testing::read_file(proc + "/environ"),
            std::string("ONLY_VAR=value\0PATH=/usr/bin:/bin\0", 34));
  EXPECT_EQ(link_target(child.pid(), 0), "/dev/null");
  EXPECT_EQ(link_target(child.pid(), 1), (dir / "out.log").string());
  EXPECT_EQ(link_target(child.pid(), 2).rfind("pipe:", 0), 0u);
  // Right after exec the dynamic loader briefly holds the libraries it maps on descriptor 3,
  // so only a descriptor that stays open counts as leaked.
  const std::vector<std::string> standard_only{"0", "1", "2"};
  std::vector<std::string> descriptors;
  testing::eventually(
      [&] {
        descriptors.clear();
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
          descriptors.push_back(entry.path().filename().string());
        }
        std::sort(descriptors.begin(), descriptors.end());
        return descriptors == standard_only;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  EXPECT_EQ(descriptors, standard_only);
  child.kill();
  EXPECT_EQ(child.wait(), -SIGKILL);
}

// Re-run of this test program with its standard input and output closed: pipes created then
// take descriptors 0 and 1, which the child set-up must not lose.
constexpr const char* kClosedStdioHelperEnv = "VOSKETRA_PROCESS_TEST_CLOSED_STDIO";

[[maybe_unused]] const bool closed_stdio_helper = [] {
  if (::getenv(kClosedStdioHelperEnv) == nullptr) {
    return false;
  }
  ::close(0);
  ::close(1);
  SpawnOptions options;
  options.argv = {"sh", "-c", "echo out; echo err >&2"};
  const auto result = run_capture(options, std::chrono::seconds(10));
  const std::string report = result.standard_output + "|" + result.standard_error;
  [[maybe_unused]] const ssize_t written = ::write(2, report.data(), report.size());
  ::_exit(result.exit_status);
}();

// The open descriptors of this process.
// The open descriptors of this process, without the one this listing itself uses.
std::vector<int> open_descriptors() {
  std::vector<int> found;
  DIR* folder = ::opendir("/proc/self/fd");
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && std::stoi(name) != own) {
      found.push_back(std::stoi(name));
    }
  }
  ::closedir(folder);
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Spawn, APipeThatCannotBeCreatedLeaksNoEarlierPipe) {
  // Room for exactly one pipe below the limit: the second stream's pipe must fail.
  const std::vector<int> before = open_descriptors();
  int limit = 0;
  for (int free_slots = 0; free_slots < 2; ++limit) {
    if (!std::binary_search(before.begin(), before.end(), limit)) {
      ++free_slots;
    }
  }
  // The sanitizer's type check probes memory through a pipe of its own the first time it
  // meets an error type; meet it once while descriptors are still free.
  EXPECT_EQ(PlatformError("warm-up", EMFILE).code(), EMFILE);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  SpawnOptions options;
  options.argv = {"/bin/true"};
  options.standard_input = StreamSpec::pipe();
  options.standard_output = StreamSpec::pipe();
  int error = 0;
  try {
    ChildProcess::spawn(options);
  } catch (const PlatformError& failure) {
    error = failure.code();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(error, EMFILE) << "the limit left room for one pipe only";
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Spawn, NewSessionOnlyWhenAskedFor) {
  for (const bool new_session : {false, true}) {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.new_session = new_session;
    auto child = ChildProcess::spawn(options);
    EXPECT_EQ(::getsid(child.pid()), new_session ? child.pid() : ::getsid(0)) << new_session;
    child.kill();
    child.wait();
  }
}

TEST(Spawn, KeepsChildStreamsWhenThisProcessRunsWithStreamsClosed) {
  SpawnOptions options;
  options.argv = {executable_path().string()};
  options.environment = environment_snapshot();
  (*options.environment)[kClosedStdioHelperEnv] = "1";
  const auto result = run_capture(options, std::chrono::seconds(30));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_error, "out\n|err\n");
}

// Re-run of this test program that runs a long child to its end from a worker thread, the
// way a cut or a render runs FFmpeg; the child writes its pid to the file named.
constexpr const char* kCaptureHelperEnv = "VOSKETRA_PROCESS_TEST_CAPTURE_PID_FILE";

[[maybe_unused]] const bool capture_helper = [] {
  const char* pid_file = ::getenv(kCaptureHelperEnv);
  if (pid_file == nullptr) {
    return false;
  }
  std::thread worker([pid_file] {
    SpawnOptions options;
    options.argv = {"sh", "-c", "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 600",
                    pid_file};
    run_capture(options);
  });
  worker.join();
  ::_exit(0);
}();

TEST(RunCapture, TheChildEndsWithAKilledParent) {
  testing::TempDir dir;
  const auto pid_file = dir / "child.pid";
  SpawnOptions options;
  options.argv = {executable_path().string()};
  options.environment = environment_snapshot();
  (*options.environment)[kCaptureHelperEnv] = pid_file.string();
  auto helper = ChildProcess::spawn(options);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pid_file); },
                                  std::chrono::seconds(120)));
  const ProcessId child = std::stoi(testing::read_file(pid_file));
  ASSERT_TRUE(pid_running(child));

  helper.kill();
  helper.wait();
  const bool ended =
      testing::eventually([&] { return !pid_running(child); }, std::chrono::seconds(120));
  if (!ended) {
    ::kill(child, SIGKILL);
  }
  EXPECT_TRUE(ended) << "the child outlived the process that ran it";
}

TEST(ChildProcess, TerminateThenKillAChildThatIgnoresSigterm) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "trap 'echo term' TERM; echo ready; while :; do sleep 0.05; done"};
  options.standard_output = StreamSpec::pipe();
  auto child = ChildProcess::spawn(options);
  char buffer[6];
  ASSERT_EQ(::read(child.stdout_fd(), buffer, 6), 6);
  EXPECT_TRUE(child.terminate());
  // The child says it got the signal, and runs on.
  ASSERT_EQ(::read(child.stdout_fd(), buffer, 5), 5);
  EXPECT_EQ(std::string_view(buffer, 5), "term\n");
  EXPECT_FALSE(child.poll().has_value());
  EXPECT_TRUE(child.kill());
  EXPECT_EQ(child.wait_for(std::chrono::seconds(5)), -9);
  EXPECT_FALSE(pid_running(child.pid()));
  EXPECT_EQ(terminating_signal_name(*child.exit_status()), "SIGKILL");
}

TEST(ExitStatus, SignalNamesOnlyForStatusesThatNameASignal) {
  EXPECT_EQ(terminating_signal_name(-SIGTERM), "SIGTERM");
  EXPECT_EQ(terminating_signal_name(-SIGRTMIN - 1), "SIGRTMIN+1");
  for (const ExitStatus status : {0, 1, 255, -SIGRTMAX - 1, static_cast<int>(0xc0000005u)}) {
    EXPECT_EQ(terminating_signal_name(status), std::nullopt) << status;
  }
}

}  // namespace
}  // namespace vosketra::platform
