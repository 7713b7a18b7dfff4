#include "review/resolved_paths.hpp"

#include <gtest/gtest.h>

#include "base/path_guard.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::review {
namespace {

namespace fs = std::filesystem;

// The listing resolves thousands of paths through one object; each answer must be the one the
// containment rule gives (the details of one item go by that rule), links and ".." included,
// and refusals too: a ".." or a dangling link in the part that does not exist.
TEST(ResolvedPaths, AnswersAsTheContainmentRuleDoes) {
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
      const auto expected = path_guard::resolve(path);
      ASSERT_EQ(resolved.has_value(), expected.has_value()) << path;
      if (expected) {
        EXPECT_EQ(resolved->path, *expected) << path;
        EXPECT_EQ(resolved->exists, fs::exists(path)) << path;
      }
    }
  }
}

}  // namespace
}  // namespace vosketra::review
