/*
 * Checks the lock that lets one process at a time render media, both directly and through the
 * wrapper that runs a callable while holding it. A forked child can take the real lock, while the
 * waits under test run on a fake clock passed in as clock and sleeper, so a poll moves time
 * forward instead of blocking. The tests then use the sleep count, the lock files and the error
 * raised to tell whether the slot was free, waited for or refused. Lock paths come from a
 * temporary folder made per test, so tests don't contend with one another.
 */
#include "clips/media_scheduler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::media_scheduler {
namespace {

namespace fs = std::filesystem;

// Monotonic time that only moves when the code under test sleeps; `extra` lets a test
// cross hours of waiting in a few polls.
class FakeTime : public platform::Clock, public platform::Sleeper {
 public:
  // Wall time stays real; waits are steered through monotonic() alone.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic() const override { return monotonic_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    // The cast is needed because a nanosecond count may be finer than the steady clock's own tick.
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration + extra);
    ++sleeps;
    // Turns false at the first sleep of another length and stays false, so one check at the end
    // covers the whole wait.
    all_sleeps_were_polls = all_sleeps_were_polls && duration == kRenderSlotPollInterval;
    // Runs after the count is raised, so a hook that tests for sleeps == 3 acts during the third
    // sleep.
    if (on_sleep) {
      on_sleep();
    }
  }

  int sleeps = 0;
  bool all_sleeps_were_polls = true;
  std::chrono::nanoseconds extra{0};
  std::function<void()> on_sleep;

 private:
  std::chrono::steady_clock::time_point monotonic_{};
};

Json config_for(const testing::TempDir& dir) {
  return Json{{"paths",
               {{"recordings", (dir / "rec").string()},
                {"outputs", (dir / "out").string()},
                {"logs", (dir / "logs").string()},
                {"account_runtime", (dir / "ws/runtime").string()}}}};
}

// A child process that holds the slot until it reads a byte from `release`, after
// writing one byte to `held`.
struct SlotHolder {
  pid_t pid = -1;
  // Index 0 is the read end and 1 the write end; `held` carries bytes from child to parent,
  // `release` from parent to child.
  int held[2] = {-1, -1};
  int release[2] = {-1, -1};

  // The constructor returns once the child has reported that it holds the slot. The child leaves
  // through _exit, so it never runs the test's destructors, which would include the temporary
  // folder's.
  explicit SlotHolder(const Json& config) {
    EXPECT_EQ(::pipe(held), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid = ::fork();
    if (pid == 0) {
      {
        // The inner block destroys the slot before the second byte is written, so whoever reads
        // that byte knows the lock is gone.
        ExclusiveMediaRender slot(config);
        (void)::write(held[1], "h", 1);
        char byte = 0;
        (void)::read(release[0], &byte, 1);
      }
      (void)::write(held[1], "r", 1);
      ::_exit(0);
    }
    char byte = 0;
    EXPECT_EQ(::read(held[0], &byte, 1), 1);
  }
  void let_go() {
    (void)::write(release[1], "x", 1);
    char byte = 0;
    EXPECT_EQ(::read(held[0], &byte, 1), 1);  // the child has left its slot
  }
  // The child keeps its own copy of release[1], so closing the parent's end would not wake its
  // read; a kill ends it in any state.
  ~SlotHolder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {held[0], held[1], release[0], release[1]}) {
      ::close(fd);
    }
  }
};

TEST(RenderSlot, WaitsForAnotherProcessAndLogsOnce) {
  testing::TempDir dir;
  const Json config = config_for(dir);
  SlotHolder holder(config);
  auto [logger, sink] = testing::CapturedLog::make();
  FakeTime time;
  time.on_sleep = [&] {
    // The holder leaves during the third sleep, so the next attempt succeeds and the count stays
    // at 3.
    if (time.sleeps == 3) {
      holder.let_go();
    }
  };
  {
    ExclusiveMediaRender slot(config, logger, time, time);
    EXPECT_EQ(time.sleeps, 3);
    // Read while the slot is held: the pid must be this process's, not that of the child that held
    // it before.
    const std::string owner = testing::read_file(dir / "ws/runtime/media-render.lock");
    EXPECT_TRUE(owner.starts_with("pid=" + std::to_string(::getpid()) + " started_at="));
  }
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, "另一项成片渲染正在进行，本任务已安全排队");
}

TEST(RenderSlot, IsAnOwnerOnlyInstanceLockAndRefusesAnUntrustedFile) {
  testing::TempDir dir;
  const Json config = config_for(dir);
  {
    FakeTime time;
    ExclusiveMediaRender slot(config, nullptr, time, time);
    for (const char* name : {"media-render.lock", "media-render.lock.owner"}) {
      struct stat info {};
      ASSERT_EQ(::stat((dir / "ws/runtime" / name).c_str(), &info), 0) << name;
      // The mask drops the file type bits and keeps the permissions, which must be read and write
      // for the owner alone.
      EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
      EXPECT_TRUE(testing::read_file(dir / "ws/runtime" / name)
                      .starts_with("pid=" + std::to_string(::getpid()) + " started_at="))
          << name;
    }
  }
  // A folder in place of the lock file is a fault to report, not a holder to wait for.
  testing::TempDir other;
  std::filesystem::create_directories(other / "ws/runtime/media-render.lock");
  FakeTime time;
  EXPECT_THROW(ExclusiveMediaRender(config_for(other), nullptr, time, time),
               platform::PlatformError);
  EXPECT_EQ(time.sleeps, 0);
}

TEST(RenderSlot, GivesUpAfterTheWaitLimitAndLeavesTheHolderAlone) {
  testing::TempDir dir;
  const Json config = config_for(dir);
  SlotHolder holder(config);
  FakeTime time;
  // Each poll then advances interval + (1 h - interval), exactly one hour whatever the interval
  // is.
  time.extra = std::chrono::hours(1) - kRenderSlotPollInterval;
  try {
    ExclusiveMediaRender slot(config, nullptr, time, time);
    FAIL() << "the wait should time out";
  } catch (const MediaRenderTimeoutError& error) {
    EXPECT_STREQ(error.what(), "等待本机成片渲染资源超时，请稍后重试");
  }
  // Twelve polls of an hour each reach the 12 h limit exactly.
  EXPECT_EQ(time.sleeps, 12);
  EXPECT_TRUE(time.all_sleeps_were_polls);
  // The child is still the sole holder, so the waiter that timed out neither broke nor joined the
  // lock.
  EXPECT_EQ(platform::file_lock_holders(dir / "ws/runtime/media-render.lock"),
            std::vector<pid_t>{holder.pid});
}

// A killed child runs no destructor, so files it leaves behind must not count as a held slot.
// Reaping it first makes sure it has fully exited before the attempt.
TEST(RenderSlot, AKilledHolderFreesTheSlot) {
  testing::TempDir dir;
  const Json config = config_for(dir);
  SlotHolder holder(config);
  ::kill(holder.pid, SIGKILL);
  ::waitpid(holder.pid, nullptr, 0);
  FakeTime time;
  ExclusiveMediaRender slot(config, nullptr, time, time);
  EXPECT_EQ(time.sleeps, 0);
}

TEST(SerializedMediaRender, ReleasesAfterAnErrorAndExcludesOtherThreadsMeanwhile) {
  testing::TempDir dir;
  const Json config = config_for(dir);
  EXPECT_EQ(serialized_media_render(config, nullptr, [] { return 42; }), 42);
  EXPECT_THROW(serialized_media_render(config, nullptr,
                                       [&]() -> int {
                                         // Another handle, even in this thread, must wait.
                                         FakeTime time;
                                         // One poll passes the 12 h limit, so the nested attempt
                                         // fails after a single sleep.
                                         time.extra = std::chrono::hours(12);
                                         EXPECT_THROW(
                                             ExclusiveMediaRender(config, nullptr, time, time),
                                             MediaRenderTimeoutError);
                                         // Thrown while the slot is held, so the outer check
                                         // covers passing the error on, and `after` below covers
                                         // the release.
                                         throw std::runtime_error("渲染失败");
                                       }),
               std::runtime_error);
  FakeTime time;
  ExclusiveMediaRender after(config, nullptr, time, time);
  EXPECT_EQ(time.sleeps, 0);
}

TEST(SerializedMediaRender, RefusesAMissingConfigurationBeforeTakingTheSlot) {
  testing::TempDir dir;
  bool ran = false;
  try {
    serialized_media_render(Json(), nullptr, [&] { ran = true; });
    FAIL() << "a missing configuration must be refused";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "成片渲染缺少有效配置");
  }
  EXPECT_FALSE(ran);
  // Not even the runtime folder exists, so the refusal came before any lock file was created.
  EXPECT_FALSE(fs::exists(dir / "ws"));
}

}  // namespace
}  // namespace vosketra::media_scheduler
