#include "base/path_guard.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vosketra::path_guard {
namespace {

namespace fs = std::filesystem;

// Paths from the local API and from stored records: only what really lies in the root passes,
// however the path is spelled and wherever its links point.
TEST(PathGuard, OnlyPathsThatResolveInsideTheRootPass) {
  testing::TempDir dir;
  const fs::path root = dir / "Recordings";
  fs::create_directories(root / "主播" / "2026-12-14");
  fs::create_directories(dir / "Recordings-other");
  fs::create_directories(dir / "secret");
  fs::create_symlink(dir / "secret", root / "escape");
  fs::create_symlink(root / "主播", dir / "inside-link");
  fs::create_symlink(dir / "secret" / "not-yet", root / "dangling");
  struct Case {
    fs::path candidate;
    bool within;
  } cases[] = {
      {root, true},
      {root / "主播" / "2026-12-14" / "seg.mkv", true},  // need not exist yet
      {root / "主播" / ".." / "主播", true},
      {dir / "inside-link" / "x.mp4", true},  // a link from outside that points in
      {root / ".." / "secret", false},
      {root / "missing" / ".." / ".." / "secret", false},
      {root / "escape" / "file", false},  // a link inside that points out
      // Text would drop "missing/.." and keep the name; the system, once "missing" exists,
      // walks through the link.
      {root / "missing" / ".." / "escape" / "file", false},
      {root / "missing" / ".." / "主播", false},
      {root / "missing" / "." / "seg.mkv", true},
      {root / "dangling", false},  // whatever creates it creates the link's target
      {root / "dangling" / "seg.mkv", false},
      {dir / "Recordings-other", false},  // shares the root's name as a prefix only
      {dir.path(), false},
      {"/", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(is_within(item.candidate, root), item.within) << item.candidate;
    EXPECT_EQ(is_within(item.candidate, root.string() + "/"), item.within)
        << item.candidate << " against the root with a trailing separator";
  }
  EXPECT_EQ(resolve_within(root / "主播" / ".." / "a.mp4", root), fs::canonical(root) / "a.mp4");
  EXPECT_EQ(resolve_within(root / "escape", root), std::nullopt);
  EXPECT_EQ(resolve_within(root / "missing" / "." / "a.mp4", root),
            fs::canonical(root) / "missing" / "a.mp4");
}

TEST(PathGuard, LiesWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  for (const Case& item : std::vector<Case>{{"/r/Recordings/a", "/r/Recordings", true},
                                            {"/r/Recordings", "/r/Recordings", true},
                                            {"/r/Recordings2/a", "/r/Recordings", false},
                                            {"/r", "/r/Recordings", false},
                                            {"/other/Recordings/a", "/r/Recordings", false}}) {
    EXPECT_EQ(lies_within(item.path, item.root), item.within) << item.path;
  }
}

}  // namespace
}  // namespace vosketra::path_guard
