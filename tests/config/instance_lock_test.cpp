#include "config/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::instance_lock {
namespace {

// Above the largest pid_max Linux allows, so never a live process.
constexpr long long kImpossiblePid = (1 << 22) + 1;

// This test program re-run as a lock holder: it tries the lock named in the variable, and on
// success starts a grandchild ("cat" on the same standard input). It reports "won <pid of
// the grandchild>" or "lost <message>" and then holds on until its standard input closes.
constexpr const char* kHolderEnv = "VOSKETRA_INSTANCE_LOCK_TEST_HOLD";

[[maybe_unused]] const bool lock_holder_helper = [] {
  const char* path = ::getenv(kHolderEnv);
  if (path == nullptr) {
    return false;
  }
  InstanceLock lock(path);
  std::string report;
  std::optional<platform::ChildProcess> grandchild;
  try {
    lock.acquire();
    platform::SpawnOptions options;
    options.argv = {"cat"};
    options.standard_input = platform::StreamSpec::inherit();
    options.standard_output = platform::StreamSpec::null();
    grandchild.emplace(platform::ChildProcess::spawn(options));
    report = "won " + std::to_string(grandchild->pid()) + "\n";
  } catch (const InstanceAlreadyRunning& error) {
    report = std::string("lost ") + error.what() + "\n";
  }
  [[maybe_unused]] ssize_t written = ::write(1, report.data(), report.size());
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  ::_exit(0);
}();

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_path) {
    platform::SpawnOptions options;
    options.argv = {platform::executable_path().string()};
    options.environment = platform::environment_snapshot();
    (*options.environment)[kHolderEnv] = lock_path.string();
    options.standard_input = platform::StreamSpec::pipe();
    options.standard_output = platform::StreamSpec::pipe();
    child_.emplace(platform::ChildProcess::spawn(options));
  }
  ~LockHolder() {
    child_->close_stdin();  // ends the holder and its grandchild
    child_->wait();
  }

  // "won <grandchild pid>" or "lost <message>".
  std::string report() {
    std::string line;
    char byte;
    while (::read(child_->stdout_fd(), &byte, 1) == 1 && byte != '\n') {
      line += byte;
    }
    return line;
  }
  platform::ChildProcess& process() { return *child_; }

 private:
  std::optional<platform::ChildProcess> child_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// The room a room lock's name carries, and none for the other locks and side files beside them.
TEST(MonitorRoomLockName, NamesTheRoomItWasMadeForAndNothingElse) {
  EXPECT_EQ(monitor_room_of_lock_name(monitor_room_lock_name("9001")), "9001");
  for (const std::string_view other :
       {"monitor.lock", "monitor_.lock", "monitor_9001.lock.owner", "processing.lock", "x.lock"}) {
    EXPECT_EQ(monitor_room_of_lock_name(other), std::nullopt) << other;
  }
}

TEST(InstanceLock, KilledHolderFreesTheLockEvenWhileItsChildRuns) {
  testing::TempDir dir;
  const auto path = dir / "runtime" / "supervisor.lock";
  LockHolder holder(path);
  const std::string report = holder.report();
  ASSERT_EQ(report.rfind("won ", 0), 0u) << report;
  const pid_t grandchild = static_cast<pid_t>(std::stol(report.substr(4)));

  EXPECT_TRUE(lock_is_held(path));
  EXPECT_EQ(owner_pid(path), holder.process().pid());
  try {
    InstanceLock(path).acquire();
    FAIL() << "the lock is held by the helper";
  } catch (const InstanceAlreadyRunning& error) {
    EXPECT_EQ(std::string(error.what()), "监控程序已经在运行：" + lock_owner(path));
  }

  holder.process().kill();
  holder.process().wait();
  EXPECT_TRUE(platform::pid_running(grandchild));
  EXPECT_FALSE(lock_is_held(path));
  EXPECT_EQ(owner_pid(path), holder.process().pid());  // the text outlives its holder
  InstanceLock lock(path);
  lock.acquire();
  EXPECT_EQ(owner_pid(path), ::getpid());
}

// The lock itself is probed: the owner text, which a new holder has not written yet and
// which outlives its holder, decides nothing.
TEST(InstanceLock, LockIsHeldProbesTheLockAndNeverTrustsTheOwnerText) {
  const std::string live_owner = "pid=" + std::to_string(::getpid());
  const std::string dead_owner = "pid=" + std::to_string(kImpossiblePid);
  struct Case {
    const char* name;
    std::string owner_text;
    bool locked;
  } cases[] = {
      {"held, no owner text written yet", "", true},
      {"held, a dead holder's text left", dead_owner, true},
      {"free, naming a live process", live_owner, false},
      {"free, no owner text", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / "monitor.lock";
    testing::write_file(path, c.owner_text);
    platform::FileLock raw(path);
    if (c.locked) {
      ASSERT_TRUE(raw.try_lock());
    }
    EXPECT_EQ(lock_is_held(path), c.locked);
  }
}

// Right after an acquire the text still names the previous holder, whose pid may belong to
// another process by then, and it stays after the holder has ended: the holder is the process
// that holds the lock, whatever the text says.
TEST(InstanceLock, TheHolderIsTheProcessHoldingTheLockNeverTheOneItsTextNames) {
  testing::TempDir dir;
  const auto path = dir / "monitor.lock";
  LockHolder holder(path);
  const std::string report = holder.report();
  ASSERT_EQ(report.rfind("won ", 0), 0u) << report;
  const std::string grandchild = report.substr(4);
  for (const std::string& text :
       {lock_owner(path), std::string(), "pid=" + grandchild, "pid=" + std::to_string(::getpid()),
        "pid=" + std::to_string(kImpossiblePid)}) {
    SCOPED_TRACE(text);
    testing::write_file(path, text);
    const auto found = lock_holder(path);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->held);
    EXPECT_EQ(found->pid, holder.process().pid());
  }
  holder.process().kill();
  holder.process().wait();
  testing::write_file(path, "pid=" + grandchild);
  const auto left = lock_holder(path);
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->held);
  EXPECT_EQ(left->pid, std::nullopt);
}

TEST(InstanceLock, ALockThatCannotBeExaminedIsNeitherHeldNorFree) {
  testing::TempDir dir;
  EXPECT_EQ(lock_held_state(dir / "absent.lock"), std::optional<bool>(false));
  // A link loop on the way: the lock cannot be looked at, which says nothing about it.
  std::filesystem::create_directory_symlink(dir / "loop", dir / "loop");
  EXPECT_EQ(lock_held_state(dir / "loop" / "supervisor.lock"), std::nullopt);
  EXPECT_FALSE(lock_is_held(dir / "loop" / "supervisor.lock"));
}

// Out of descriptors (anyone can hold connections open to the API until it is), neither the
// lock file, the holder's handles nor the lock table can be read: that is no answer.
TEST(InstanceLock, OutOfDescriptorsAHeldLockIsNeitherHeldNorFree) {
  testing::TempDir dir;
  const auto path = dir / "supervisor.lock";
  testing::write_file(path, "pid=" + std::to_string(::getpid()));
  platform::FileLock raw(path);
  ASSERT_TRUE(raw.try_lock());
  ASSERT_EQ(lock_held_state(path), std::optional<bool>(true));

  // The lowest free descriptor as the limit: every open from here on fails with EMFILE.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::optional<bool> state = lock_held_state(path);
  const bool held = lock_is_held(path);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(state, std::nullopt);
  EXPECT_FALSE(held);
  EXPECT_EQ(lock_held_state(path), std::optional<bool>(true));
}

TEST(InstanceLock, ExactlyOneOfConcurrentAcquirersWins) {
  testing::TempDir dir;
  const auto path = dir / "monitor.lock";
  std::vector<std::unique_ptr<LockHolder>> holders;
  for (int index = 0; index < 4; ++index) {
    holders.push_back(std::make_unique<LockHolder>(path));
  }
  int winners = 0;
  for (auto& holder : holders) {
    const std::string report = holder->report();
    if (report.rfind("won ", 0) == 0) {
      ++winners;
    } else {
      EXPECT_EQ(report.rfind("lost 监控程序已经在运行", 0), 0u) << report;
    }
  }
  EXPECT_EQ(winners, 1);
}

TEST(InstanceLock, ProbingNeverMakesAConcurrentAcquireFail) {
  testing::TempDir dir;
  const auto path = dir / "monitor.lock";
  InstanceLock(path).acquire();  // creates the files
  std::atomic<bool> done = false;
  std::thread prober([&] {
    while (!done) {
      lock_is_held(path);
    }
  });
  int failures = 0;
  for (int round = 0; round < 200; ++round) {
    InstanceLock lock(path);
    try {
      lock.acquire();
    } catch (const InstanceAlreadyRunning&) {
      ++failures;
    }
  }
  done = true;
  prober.join();
  EXPECT_EQ(failures, 0);
}

TEST(InstanceLock, WritesOwnerTextToBothFilesOwnerOnly) {
  testing::TempDir dir;
  InstanceLock lock(dir / "supervisor.lock");
  EXPECT_FALSE(lock.held());
  lock.acquire();
  EXPECT_TRUE(lock.held());
  const std::string text = testing::read_file(dir / "supervisor.lock");
  EXPECT_TRUE(std::regex_match(
      text, std::regex("pid=" + std::to_string(::getpid()) +
                       " started_at=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")))
      << text;
  EXPECT_EQ(testing::read_file(dir / "supervisor.lock.owner"), text);
  EXPECT_EQ(mode_of(dir / "supervisor.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "supervisor.lock.owner"), 0600u);
  EXPECT_EQ(lock.owner_path(), dir / "supervisor.lock.owner");
}

TEST(InstanceLock, SecondHandleInTheSameProcessFailsUntilReleased) {
  testing::TempDir dir;
  InstanceLock first(dir / "a.lock");
  InstanceLock second(dir / "a.lock");
  first.acquire();
  EXPECT_THROW(second.acquire(), InstanceAlreadyRunning);
  EXPECT_TRUE(lock_is_held(dir / "a.lock"));
  first.release();
  first.release();  // a second release does nothing
  EXPECT_FALSE(lock_is_held(dir / "a.lock"));
  EXPECT_EQ(owner_pid(dir / "a.lock"), ::getpid());
  second.acquire();
  {
    InstanceLock third(dir / "a.lock");
    third.release();  // never acquired: nothing happens
    second.release();
    ScopedInstanceLock scoped(third);
    EXPECT_TRUE(lock_is_held(dir / "a.lock"));
  }
  EXPECT_FALSE(lock_is_held(dir / "a.lock"));
}

TEST(InstanceLock, UntrustedFilesAreOpeningErrorsNotContention) {
  testing::TempDir dir;
  testing::write_file(dir / "target", "pid=1");
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  std::filesystem::create_directory(dir / "folder.lock");
  testing::write_file(dir / "side.lock", "");
  std::filesystem::create_symlink(dir / "target", dir / "side.lock.owner");

  EXPECT_THROW(InstanceLock(dir / "link.lock").acquire(), platform::PlatformError);
  EXPECT_THROW(InstanceLock(dir / "folder.lock").acquire(), platform::PlatformError);
  EXPECT_THROW(InstanceLock(dir / "side.lock").acquire(), platform::PlatformError);
  // The failed side step left the main lock free.
  EXPECT_FALSE(lock_is_held(dir / "side.lock"));
  EXPECT_EQ(testing::read_file(dir / "target"), "pid=1");
  if (::geteuid() == 0) {
    testing::write_file(dir / "foreign.lock", "");
    ASSERT_EQ(::chown((dir / "foreign.lock").c_str(), 65534, 65534), 0);
    try {
      InstanceLock(dir / "foreign.lock").acquire();
      FAIL() << "a foreign lock file must be refused";
    } catch (const InstanceLockError& error) {
      EXPECT_STREQ(error.what(), "实例锁类型、属主或身份异常");
    }
  }
}

TEST(OwnerText, PidWordIsParsedStrictly) {
  struct Case {
    std::string text;
    std::optional<long long> pid;
  };
  const Case cases[] = {
      {"pid=123 started_at=2025-03-01T09:30:00+08:00", 123},
      {"started_at=x pid=7", 7},
      {"pidx=5 pid=6", 6},
      {"pid=abc started_at=x", std::nullopt},
      {"pid=12x", std::nullopt},
      {"pid=", std::nullopt},
      {"pid=1 pid=2", 1},
      {"", std::nullopt},
      {"owner 42", std::nullopt},
  };
  for (const auto& [text, pid] : cases) {
    EXPECT_EQ(parse_owner_pid(text), pid) << text;
  }
}

TEST(OwnerText, ReadsTrimmedTextOrNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "a.lock", "  pid=42 started_at=x\n");
  std::filesystem::create_directory(dir / "folder.lock");
  EXPECT_EQ(lock_owner(dir / "a.lock"), "pid=42 started_at=x");
  EXPECT_EQ(owner_pid(dir / "a.lock"), 42);
  EXPECT_EQ(lock_owner(dir / "missing.lock"), "");
  EXPECT_EQ(owner_pid(dir / "missing.lock"), std::nullopt);
  EXPECT_EQ(lock_owner(dir / "folder.lock"), "");
  EXPECT_FALSE(lock_is_held(dir / "missing.lock"));
  EXPECT_FALSE(lock_is_held(dir / "folder.lock"));
  EXPECT_FALSE(lock_is_held(dir / "a.lock"));
}

TEST(ProcessIsRunning, AnswersFalseForEverythingButARunningProcess) {
  for (const std::optional<long long> pid :
       {std::optional<long long>(), std::optional<long long>(0), std::optional<long long>(-5),
        std::optional<long long>(kImpossiblePid), std::optional<long long>(1LL << 40)}) {
    EXPECT_FALSE(process_is_running(pid)) << pid.value_or(0);
  }
  EXPECT_TRUE(process_is_running(::getpid()));
}

}  // namespace
}  // namespace vosketra::instance_lock
