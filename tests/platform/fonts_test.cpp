/*
 * Checks two steps of finding a font: the ordered list of folders to search, system ones before
 * the one under HOME, and the search of such a list for a file name whatever its letter case.
 */
#include "vosketra/platform/fonts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

TEST(InstalledFontDirs, SystemFoldersThenTheUsersOwn) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  const std::vector<std::filesystem::path> expected = {"/usr/share/fonts", "/usr/local/share/fonts",
                                                       home / ".local/share/fonts"};
  EXPECT_EQ(installed_font_dirs(), expected);
}

TEST(FindFontFile, SearchesFoldersInOrderAndThroughSubFolders) {
  testing::TempDir root;
  const auto first = root / "first";
  const auto second = root / "second";
  testing::write_file(second / "a" / "b" / "simhei.ttf", "x");
  testing::write_file(second / "Deng.ttf", "x");
  // Both folders now hold this font, and only the one in second matches the requested spelling;
  // the hit in first shows that folder order decides.
  testing::write_file(first / "deng.TTF", "x");
  std::filesystem::create_directories(first / "msyh.ttc");  // a folder is no font file
  // The missing folder stands first, so the hits also prove it is skipped.
  const std::vector<std::filesystem::path> dirs = {root / "missing", first, second};

  EXPECT_EQ(find_font_file(dirs, "SimHei.ttf"), second / "a" / "b" / "simhei.ttf");
  EXPECT_EQ(find_font_file(dirs, "Deng.ttf"), first / "deng.TTF");
  EXPECT_EQ(find_font_file(dirs, "msyh.ttc"), std::nullopt);
  EXPECT_EQ(find_font_file(dirs, "simkai.ttf"), std::nullopt);
  EXPECT_EQ(find_font_file({}, "simkai.ttf"), std::nullopt);
}

}  // namespace
}  // namespace vosketra::platform
