/*
 * Checks how home_relative_text() writes a path for showing: the leading home folder becomes ~,
 * and a path that is not in it keeps its text. Each test sets HOME for itself, so the results do
 * not depend on who runs them.
 */
#include "vosketra/platform/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

TEST(HomeRelativeText, NamesPathsBelowTheHomeFolderFromTilde) {
  const testing::ScopedEnv home("HOME", "/home/seller");
  // The row with .. is resolved before it is shortened: /home/seller/Videos/../Downloads/a.json is
  // /home/seller/Downloads/a.json, hence ~/Downloads/a.json.
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/home/seller", "~"},
      {"/home/seller/", "~"},
      {"/home/seller/.local/share/com.ostrak.vosketra/exports",
       "~/.local/share/com.ostrak.vosketra/exports"},
      {"/home/seller/Videos/../Downloads/a.json", "~/Downloads/a.json"},
      {"/home/seller2/exports", "/home/seller2/exports"},  // a neighbour, not a folder below
      {"/home/sell", "/home/sell"},
      {"/mnt/d/Vosketra-Media/成品", "/mnt/d/Vosketra-Media/成品"},
      {"exports/a.json", "exports/a.json"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(home_relative_text(item.path), item.shown) << item.path;
  }
}

// Paths the product resolved have the links of the home folder's own path resolved too.
TEST(HomeRelativeText, AHomeReachedThroughALinkStillCounts) {
  testing::TempDir dir;
  fs::create_directories(dir / "disk" / "seller" / "exports");
  fs::create_directory_symlink(dir / "disk" / "seller", dir / "home");
  // HOME names the link, while the canonical path below runs through disk/seller. Both spellings
  // have to come out as ~/exports.
  const testing::ScopedEnv home("HOME", (dir / "home").string());
  EXPECT_EQ(home_relative_text(dir / "home" / "exports"), "~/exports");
  EXPECT_EQ(home_relative_text(fs::canonical(dir / "home" / "exports")), "~/exports");
}

}  // namespace
}  // namespace vosketra::platform
