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

// The listing resolves thousands of paths through one object; each answer must be the one the
// containment rule gives (the details of one item go by that rule), links and ".." included,
// and refusals too: a ".." or a dangling link in the part that does not exist.
TEST(ResolvedPaths, AnswersFromWhatItKeptAsTheContainmentRuleDoes) {
  testing::TempDir dir;
  const fs::path root = fs::weakly_canonical(dir.path());
  fs::create_directories(root / "Recordings/a/d/s/clips/segment_0001/final");
  fs::create_directories(root / "outside/final");
  testing::write_file(root / "Recordings/a/d/s/clips/segment_0001/final/clip_001_final.json", "{}");
  testing::write_file(root / "outside/final/clip_009_final.json", "{}");
  fs::create_directory_symlink(root / "outside", root / "Recordings/a/d/s/clips/segment_0002");
  fs::create_symlink(root / "outside/final/clip_009_final.json",
                     root / "Recordings/a/d/s/clips/segment_0001/final/clip_002_final.json");

  const fs::path segment = root / "Recordings/a/d/s/clips/segment_0001";
  const std::vector<fs::path> paths = {
      segment / "final/clip_001_final.json",
      segment / "final/clip_002_final.json",                                   // a linked file
      root / "Recordings/a/d/s/clips/segment_0002/final/clip_009_final.json",  // a linked folder
      segment / "final/missing.json",
      segment / "gone/deeper/missing.json",
      segment / "final/../final/clip_001_final.json",
      root / "Recordings/a/d/s/clips/segment_0002/../segment_0001/final/clip_001_final.json",
      segment / "gone/../final/clip_001_final.json",
      segment / "dangling/final/clip_001_final.json",
  };
  fs::create_directory_symlink(root / "nowhere", segment / "dangling");
  ResolvedPaths resolver;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from what it kept
    for (const fs::path& path : paths) {
      const auto resolved = resolver.resolve(path);
      const auto expected = resolve(path);
      ASSERT_EQ(resolved.has_value(), expected.has_value()) << path;
      if (expected) {
        EXPECT_EQ(resolved->path, *expected) << path;
        EXPECT_EQ(resolved->exists, fs::exists(path)) << path;
      }
    }
  }
}

// A pass lets go of a session once it is listed: what it resolved there is looked at again,
// so a folder swapped for a link since shows as the link, while the folders above are kept.
TEST(ResolvedPaths, ForgetsWhatLiesBelowAFolderOnly) {
  testing::TempDir dir;
  const fs::path root = fs::weakly_canonical(dir.path());
  const fs::path session = root / "Recordings/a/d/s";
  const fs::path sibling = root / "Recordings/a/d/s2";
  fs::create_directories(session / "clips");
  fs::create_directories(sibling / "clips");
  fs::create_directories(root / "outside/clips");
  ResolvedPaths resolver;
  const fs::path record = session / "clips/record.json";
  const fs::path other = sibling / "clips/record.json";
  ASSERT_EQ(resolver.resolve(record)->path, record);
  ASSERT_EQ(resolver.resolve(other)->path, other);

  for (const fs::path& folder : {session, sibling}) {
    fs::rename(folder, folder.string() + ".old");
    fs::create_directory_symlink(root / "outside", folder);
  }
  EXPECT_EQ(resolver.resolve(record)->path, record) << "kept until forgotten";
  resolver.forget_below(session);
  EXPECT_EQ(resolver.resolve(record)->path, root / "outside/clips/record.json");
  EXPECT_EQ(resolver.resolve(other)->path, other) << "a folder whose name only begins alike";
}

// A listing's word that an entry is no link holds for its pass over that session only: once the
// session is forgotten, a link put under the name since is seen.
TEST(ResolvedPaths, ForgetsTheEntriesNotedBelowAFolderToo) {
  testing::TempDir dir;
  const fs::path root = fs::weakly_canonical(dir.path());
  const fs::path session = root / "Recordings/a/d/s";
  const fs::path record = session / "clips/record.json";
  fs::create_directories(session / "clips");
  testing::write_file(root / "outside/record.json", "{}");
  ResolvedPaths resolver;
  resolver.note_plain(session / "clips", "record.json");
  ASSERT_EQ(resolver.resolve(record)->path, record);
  resolver.forget_below(session);
  fs::create_symlink(root / "outside/record.json", record);
  EXPECT_EQ(resolver.resolve(record)->path, root / "outside/record.json");
}

}  // namespace
}  // namespace vosketra::path_guard
