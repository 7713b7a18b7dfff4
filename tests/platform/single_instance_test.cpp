/*
 * Checks that copies sharing a folder and a name settle on one primary, with later copies handing
 * over to it and making its callback run. Each test has its own folder, so the copies of one test
 * never meet those of another.
 */
#include "vosketra/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

TEST(SingleInstance, ALaterCopyHandsOverToTheFirst) {
  testing::TempDir folder;
  std::atomic<int> presented{0};
  SingleInstance first(folder.path(), "app", [&] { ++presented; });
  ASSERT_EQ(first.role(), SingleInstance::Role::primary);
  struct stat info {};
  ASSERT_EQ(::stat((folder / "app.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The first copy has presented itself by the time the second is told it handed over.
  SingleInstance second(folder.path(), "app", [] { ADD_FAILURE() << "not the primary"; });
  EXPECT_EQ(second.role(), SingleInstance::Role::handed_over);
  EXPECT_EQ(presented.load(), 1);
  SingleInstance third(folder.path(), "app", nullptr);
  EXPECT_EQ(presented.load(), 2);
}

TEST(SingleInstance, TheNextCopyIsPrimaryOnceTheFirstHasEnded) {
  testing::TempDir folder;
  { SingleInstance first(folder.path(), "app", nullptr); }
  // The block above ended the first copy, so the same folder and name can be claimed again.
  SingleInstance next(folder.path(), "app", nullptr);
  EXPECT_EQ(next.role(), SingleInstance::Role::primary);
}

}  // namespace
}  // namespace vosketra::platform
