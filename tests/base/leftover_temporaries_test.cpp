#include "base/leftover_temporaries.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::leftover_temporaries {
namespace {

namespace fs = std::filesystem;

TEST(LeftoverTemporaries, OnlyRegularTemporariesOfAcceptedTargetsGo) {
  testing::TempDir temp;
  const fs::path folder = temp / "workspace";
  const fs::path leftover = folder / platform::unique_temp_name("config.json");
  const fs::path other_target = folder / platform::unique_temp_name("session.json");
  const fs::path outside = temp / "outside.txt";
  const fs::path link = folder / platform::unique_temp_name("config.json");
  const fs::path named_folder = folder / platform::unique_temp_name("config.json");
  const fs::path nested = folder / "sub" / platform::unique_temp_name("config.json");
  for (const fs::path& file : {leftover, other_target, outside, nested, folder / "config.json",
                               folder / ".config.json.backup.tmp", folder / "config.json.tmp"}) {
    testing::write_file(file, "x");
  }
  fs::create_symlink(outside, link);
  fs::create_directories(named_folder / "inside");

  const std::size_t removed =
      remove_abandoned(folder, [](std::string_view target) { return target == "config.json"; });

  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(leftover));
  for (const fs::path& kept :
       {other_target, outside, nested, folder / "config.json", folder / ".config.json.backup.tmp",
        folder / "config.json.tmp", named_folder / "inside"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(remove_abandoned(temp / "missing", [](std::string_view) { return true; }), 0u);
}

}  // namespace
}  // namespace vosketra::leftover_temporaries
