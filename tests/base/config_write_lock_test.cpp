#include "base/config_write_lock.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::config_write_lock {
namespace {

using namespace std::chrono_literals;

TEST(ConfigWriteLock, OneWriterOfAFileAtATime) {
  testing::TempDir temp;
  const auto config = temp / "data" / "config.json";
  EXPECT_EQ(lock_path(config), temp / "data" / "config.json.lock");

  std::optional<ConfigWriteLock> first(std::in_place, config, 0ms);  // creates the folder
  try {
    ConfigWriteLock second(config, 0ms);
    ADD_FAILURE() << "a second writer of the same file must wait";
  } catch (const ConfigWriteLockError& error) {
    EXPECT_STREQ(error.what(), "配置文件正被其他程序写入，请稍后重试");
  }
  // Another file's writers are not held up.
  ConfigWriteLock other(temp / "data" / "workspaces" / "u_1" / "config.json", 0ms);

  first.reset();
  EXPECT_NO_THROW(ConfigWriteLock(config, 0ms));
}

// A writer killed between creating its temporary and renaming it leaves the temporary beside
// the file; the next writer to take the lock knows nobody is mid-write and removes it.
TEST(ConfigWriteLock, TakingItRemovesTheTemporariesAKilledWriterLeft) {
  testing::TempDir temp;
  const auto config = temp / "workspace" / "config.json";
  const auto leftover = temp / "workspace" / platform::unique_temp_name("config.json");
  const auto other_file = temp / "workspace" / platform::unique_temp_name("session.json");
  const auto users = temp / "workspace" / "config.json.bak";
  // The backup's writer does not take this lock, and names of other forms are not a writer's.
  const auto backup_temporary = temp / "workspace" / platform::unique_temp_name("config.json.bak");
  const auto not_hex = temp / "workspace" / (".config.json." + std::string(32, 'z') + ".tmp");
  const auto short_name = temp / "workspace" / ".config.json.zzzz.tmp";
  for (const auto& file :
       {config, leftover, other_file, users, backup_temporary, not_hex, short_name}) {
    testing::write_file(file, "{}");
  }
  const ConfigWriteLock writing(config, 0ms);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  for (const auto& kept : {config, other_file, users, backup_temporary, not_hex, short_name}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
}

}  // namespace
}  // namespace vosketra::config_write_lock
