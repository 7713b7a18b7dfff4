/*
 * Checks an exclusive lock on a file and the two questions that can be asked about it: which
 * processes hold it, and whether a given process does. The lock belongs to a FileLock handle, not
 * to the process, so two handles on one path compete even within this process. Constructing a
 * handle opens or creates the file and sets its mode; the lock itself is taken by lock() or
 * try_lock() and given up by unlock() or with the handle. Some tests use child processes to
 * separate holding a lock from merely having the file open.
 */
#include "vosketra/platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::platform {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// The lock table must name our file on each file system the data root may live on: the
// test folder's (ext4 or overlay here) and tmpfs.
TEST(FileLockHolders, FindsTheHolderOnEachFileSystem) {
  testing::TempDir dir;
  std::vector<std::filesystem::path> folders = {dir.path()};
  if (std::filesystem::is_directory("/dev/shm")) {
    folders.push_back("/dev/shm");
  }
  for (const auto& folder : folders) {
    // /dev/shm is shared with everything on the machine, so the process id keeps simultaneous runs
    // apart. It lies outside the temporary folder too, hence the removal by hand below.
    const auto path = folder / ("vosketra-holders-" + std::to_string(::getpid()) + ".lock");
    {
      // Opening the file is not holding it: the list must be empty until try_lock().
      FileLock lock(path);
      EXPECT_TRUE(file_lock_holders(path).empty()) << folder;
      ASSERT_TRUE(lock.try_lock());
      EXPECT_EQ(file_lock_holders(path), std::vector<pid_t>{::getpid()}) << folder;
      lock.unlock();
      EXPECT_TRUE(file_lock_holders(path).empty()) << folder;
    }
    std::filesystem::remove(path);
  }
  EXPECT_TRUE(file_lock_holders(dir / "missing.lock").empty());
}

TEST(ProcessHoldsFileLock, SeesOnlyAFlockTakenThroughTheProcesssOwnDescriptor) {
  testing::TempDir dir;
  FileLock lock(dir / "a.lock");
  // Stays open without ever locking, so the checks below show that an open descriptor alone does
  // not count. The lock held on b.lock must not count for a.lock either.
  FileLock unlocked_handle(dir / "a.lock");
  FileLock other(dir / "b.lock");
  ASSERT_TRUE(other.try_lock());
  EXPECT_FALSE(process_holds_file_lock(::getpid(), dir / "a.lock"));
  ASSERT_TRUE(lock.try_lock());
  EXPECT_TRUE(process_holds_file_lock(::getpid(), dir / "a.lock"));
  lock.unlock();
  EXPECT_FALSE(process_holds_file_lock(::getpid(), dir / "a.lock"));

  // Another process holding it; this one (with an open handle, unlocked) does not.
  SpawnOptions options;
  // flock(1) holds the lock for as long as its command runs, and cat runs until its input is
  // closed.
  options.argv = {"flock", "--exclusive", (dir / "a.lock").string(), "cat"};
  options.standard_input = StreamSpec::pipe();
  options.standard_output = StreamSpec::pipe();
  if (!find_program("flock")) {
    GTEST_SKIP() << "flock(1) is not installed";
  }
  ChildProcess holder = ChildProcess::spawn(options);
  // Also stops when the child has ended, so a failed start is not waited for until the time limit.
  testing::eventually(
      [&] { return !file_lock_holders(dir / "a.lock").empty() || holder.poll().has_value(); },
      std::chrono::seconds(30), std::chrono::milliseconds(5));
  EXPECT_TRUE(process_holds_file_lock(holder.pid(), dir / "a.lock"));
  EXPECT_FALSE(process_holds_file_lock(::getpid(), dir / "a.lock"));
  // b.lock is locked at this moment, but by this process and not by the child.
  EXPECT_FALSE(process_holds_file_lock(holder.pid(), dir / "b.lock"));
  EXPECT_FALSE(process_holds_file_lock(0, dir / "a.lock"));
  EXPECT_FALSE(process_holds_file_lock(::getpid(), dir / "missing.lock"));
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
}

// As with flock(2), each opening of the file has a lock of its own. Record locks from fcntl belong
// to the process and would let the second handle succeed.
TEST(FileLock, SecondHandleInTheSameProcessConflicts) {
  testing::TempDir dir;
  FileLock first(dir / "a.lock");
  FileLock second(dir / "a.lock");
  ASSERT_TRUE(first.try_lock());
  EXPECT_FALSE(second.try_lock());
  first.unlock();
  EXPECT_TRUE(second.try_lock());
}

TEST(FileLock, BlockingLockWaitsForTheHolder) {
  testing::TempDir dir;
  FileLock first(dir / "a.lock");
  FileLock second(dir / "a.lock");
  first.lock();
  EXPECT_TRUE(first.locked());
  EXPECT_FALSE(second.try_lock());
  // Atomic because the waiting thread writes it while this one reads it.
  std::atomic<bool> taken = false;
  std::thread waiter([&] {
    second.lock();
    taken = true;
  });
  // The waiter cannot get past lock() while the first handle holds it.
  EXPECT_FALSE(taken);
  // Must come before join(): the waiter returns only once it has the lock, so the other order
  // would never end.
  first.unlock();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(second.locked());
  EXPECT_FALSE(first.try_lock());
}

TEST(FileLock, ChildOfTheHolderNeverKeepsTheLock) {
  testing::TempDir dir;
  SpawnOptions options;
  options.argv = {"cat"};
  options.standard_input = StreamSpec::pipe();
  // Declared outside the block so that the child outlives the handle.
  std::optional<ChildProcess> child;
  {
    FileLock lock(dir / "a.lock");
    ASSERT_TRUE(lock.try_lock());
    // Started while the lock is held. A descriptor inherited by the child would keep the lock
    // alive after the handle is gone, and the checks below would find it taken.
    child.emplace(ChildProcess::spawn(options));
  }
  EXPECT_TRUE(pid_running(child->pid()));
  EXPECT_TRUE(file_lock_holders(dir / "a.lock").empty());
  FileLock again(dir / "a.lock");
  EXPECT_TRUE(again.try_lock());
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
}

TEST(FileLock, SetsTheRequestedModeOnNewAndExistingFiles) {
  testing::TempDir dir;
  // With no mask the mode asked for is the mode given, so 0600 on the new file is the work of
  // FileLock and not of the umask.
  const mode_t old_umask = ::umask(0);
  { FileLock created(dir / "new.lock", FileAccess::owner_only); }
  testing::write_file(dir / "old.lock", "");
  ::chmod((dir / "old.lock").c_str(), 0666);
  { FileLock reopened(dir / "old.lock", FileAccess::owner_only); }
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "new.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "old.lock"), 0600u);
}

TEST(FileLock, RefusesWhatIsNotOurRegularFile) {
  testing::TempDir dir;
  testing::write_file(dir / "target", "");
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  std::filesystem::create_directory(dir / "folder.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);

  // Written out with catch blocks because the error code matters too: ELOOP is what open reports
  // for a link it was told not to follow.
  try {
    FileLock lock(dir / "link.lock");
    FAIL() << "a link must not be opened";
  } catch (const LockFileIdentityError&) {
    FAIL() << "a link is an opening error, not an identity error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), ELOOP);
  }
  EXPECT_THROW(FileLock(dir / "folder.lock"), PlatformError);
  EXPECT_THROW(FileLock(dir / "fifo.lock"), LockFileIdentityError);
  // Only the administrator can give a file away. This one is a regular file, so the owner alone
  // makes it an identity error.
  if (::geteuid() == 0) {
    testing::write_file(dir / "foreign.lock", "");
    ASSERT_EQ(::chown((dir / "foreign.lock").c_str(), 65534, 65534), 0);
    EXPECT_THROW(FileLock(dir / "foreign.lock"), LockFileIdentityError);
  }
}

}  // namespace
}  // namespace vosketra::platform
