#include "base/lock_probe.hpp"

#include <gtest/gtest.h>

#include "support/foreign_lock_holder.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::lock_probe {
namespace {

namespace fs = std::filesystem;

// The runtime folder's monitor locks as the backend's status and the desktop program both read
// them: only monitor lock names, each with its holder; a folder that cannot be listed is no
// empty one.
TEST(MonitorLockHolders, EachMonitorLockWithItsHolderAndUnknownNeverEmpty) {
  testing::TempDir root;
  const auto missing = monitor_lock_holders(root / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  testing::write_file(root / "not-a-folder", "");
  EXPECT_FALSE(monitor_lock_holders(root / "not-a-folder").has_value());

  const fs::path runtime = root / "runtime";
  fs::create_directories(runtime);
  platform::FileLock owner(runtime / "monitor.lock");
  ASSERT_TRUE(owner.try_lock());
  testing::write_file(runtime / "monitor_22.lock", "");
  testing::write_file(runtime / "processing.lock", "");
  testing::write_file(runtime / "monitor.lock.owner", "");

  const auto locks = monitor_lock_holders(runtime);
  ASSERT_TRUE(locks.has_value());
  ASSERT_EQ(locks->size(), 2u);
  EXPECT_EQ((*locks)[0].path.filename(), "monitor.lock");
  ASSERT_TRUE((*locks)[0].holder.has_value());
  EXPECT_TRUE((*locks)[0].holder->held);
  EXPECT_EQ((*locks)[0].holder->pid, platform::current_process_id());
  EXPECT_EQ((*locks)[1].path.filename(), "monitor_22.lock");
  ASSERT_TRUE((*locks)[1].holder.has_value());
  EXPECT_FALSE((*locks)[1].holder->held);
}

// A recorded owner the caller vouches for as its own child is taken from the lock table; the
// text alone never makes it the holder: another program holding the file is still the one named,
// and a file nobody holds is free.
TEST(LockHolder, VouchedOwnerCountsOnlyWhileTheTableListsIt) {
  testing::TempDir root;
  const long long self = platform::current_process_id();
  const std::set<long long> own{self};
  const std::string owner_text = "pid=" + std::to_string(self) + " started_at=x";

  const fs::path mine = root / "mine.lock";
  platform::FileLock lock(mine);
  ASSERT_TRUE(lock.try_lock());
  lock.write_content(owner_text);
  const auto held = lock_holder(mine, own);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->held);
  EXPECT_EQ(held->pid, self);

  const fs::path taken = root / "taken.lock";
  testing::write_file(taken, owner_text);
  testing::ForeignLockHolder other(taken);
  const auto foreign = lock_holder(taken, own);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_TRUE(foreign->held);
  EXPECT_EQ(foreign->pid, static_cast<long long>(other.pid()));

  const fs::path free = root / "free.lock";
  testing::write_file(free, owner_text);
  const auto nobody = lock_holder(free, own);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->held);
}

}  // namespace
}  // namespace vosketra::lock_probe
