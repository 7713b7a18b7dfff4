#include "vosketra/platform/contained_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/folder_swapper.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

class ContainedDirTest : public ::testing::Test {
 protected:
  ContainedDirTest() {
    fs::create_directories(root_ / "a/b/c");
    fs::create_directories(outside_ / "b/c");
    testing::write_file(root_ / "a/b/c/clip.mp4", "inside");
    testing::write_file(outside_ / "b/c/clip.mp4", "outside");
    testing::write_file(root_ / "a/file", "a file");
    fs::create_directory_symlink(outside_ / "b", root_ / "a/linked");
    fs::create_directory_symlink(root_ / "a/b", root_ / "a/inner_link");
    fs::create_symlink(outside_ / "b/c/clip.mp4", root_ / "a/b/c/linked.mp4");
  }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path outside_ = dir_ / "outside";
};

TEST_F(ContainedDirTest, WalksOnlyThroughPlainFoldersBelowTheRoot) {
  struct Case {
    const char* relative;
    bool reached;
  };
  const Case cases[] = {
      {"", true},
      {"a/b/c", true},
      {"a/b/c/", true},
      {"a/linked/c", false},    // a link in the middle, even to a real folder
      {"a/inner_link", false},  // a link at the end, even one that stays inside
      {"a/../a/b", false},      // ".."
      {"a/./b", false},         // "."
      {"a/missing/c", false},   // a missing part
      {"a/b/missing", false},   // a missing last part
      {"a/file/c", false},      // a file where a folder is expected
      {"a/file", false},        // a file at the end
      {"/etc", false},          // not relative at all
  };
  const ContainedDir root = ContainedDir::open(root_);
  for (const WalkMethod method : {WalkMethod::best, WalkMethod::one_step_at_a_time}) {
    for (const Case& item : cases) {
      try {
        const ContainedDir reached = root.walk(item.relative, method);
        EXPECT_TRUE(item.reached) << item.relative;
        struct stat expected {};
        ASSERT_EQ(::stat((root_ / item.relative).c_str(), &expected), 0);
        EXPECT_EQ(reached.id(), expected.st_ino) << item.relative;
      } catch (const PathEscapeError&) {
        EXPECT_FALSE(item.reached) << item.relative;
      }
    }
  }
}

TEST_F(ContainedDirTest, OpensOnlyRegularFilesThatAreNoLinks) {
  const ContainedDir root = ContainedDir::open(root_);
  EXPECT_EQ(root.read_file("a/b/c/clip.mp4", 100), "inside");
  EXPECT_EQ(root.read_file("a/b/c/missing.mp4", 100), std::nullopt);
  ::mkfifo((root_ / "a/b/c/pipe.mp4").c_str(), 0600);
  for (const char* refused :
       {"a/b/c/linked.mp4", "a/linked/c/clip.mp4", "a/b/c", "a/b/c/pipe.mp4", "a/b/c/.."}) {
    EXPECT_THROW(root.open_regular_file(refused), PathEscapeError) << refused;
  }
  EXPECT_EQ(root.kind("file"), EntryKind::missing);
  const ContainedDir a = root.walk("a");
  EXPECT_EQ(a.kind("file"), EntryKind::regular);
  EXPECT_EQ(a.kind("linked"), EntryKind::link);
  EXPECT_EQ(a.kind("b"), EntryKind::directory);
}

TEST_F(ContainedDirTest, RemovesATreeWithoutFollowingItsLinks) {
  fs::create_directory_symlink(outside_, root_ / "a/b/c/to_outside");
  const ContainedDir a = ContainedDir::open(root_).walk("a");
  EXPECT_THROW(a.remove_tree("linked"), PathEscapeError);
  EXPECT_THROW(a.remove_tree("file"), PathEscapeError);
  EXPECT_THROW(a.remove_tree("b", a.walk("b/c").id()), PathEscapeError);
  EXPECT_TRUE(fs::exists(root_ / "a/b/c/clip.mp4"));

  a.remove_tree("b", a.walk("b").id());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "a/b")));
  EXPECT_EQ(testing::read_file(outside_ / "b/c/clip.mp4"), "outside");
  EXPECT_TRUE(fs::is_symlink(root_ / "a/linked"));
}

TEST_F(ContainedDirTest, WritesAndRenamesInTheHeldFolder) {
  const ContainedDir c = ContainedDir::open(root_).walk("a/b/c");
  c.write_file_atomic("state.json", "{}");
  c.rename("state.json", "moved.json");
  EXPECT_EQ(testing::read_file(root_ / "a/b/c/moved.json"), "{}");
  // A link planted under the name is replaced, never written through.
  c.write_file_atomic("linked.mp4", "new");
  EXPECT_EQ(testing::read_file(outside_ / "b/c/clip.mp4"), "outside");
  EXPECT_EQ(testing::read_file(root_ / "a/b/c/linked.mp4"), "new");
  EXPECT_FALSE(testing::holds_temporary_files(root_));
}

TEST(RelativeBelow, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<fs::path> relative;
  };
  const Case cases[] = {
      {"/r/Recordings/a/b", "/r/Recordings", fs::path("a/b")},
      {"/r/Recordings", "/r/Recordings/", fs::path()},
      {"/r/Recordings2/a", "/r/Recordings", std::nullopt},
      {"/r", "/r/Recordings", std::nullopt},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(relative_below(item.path, item.root), item.relative) << item.path;
  }
}

// Writers under a scope reach the folder from the root: a folder on the way swapped for a
// link is refused, the scope says so, and the temporary file goes with the refusal.
TEST_F(ContainedDirTest, ScopedWritesNeverFollowAFolderSwappedForALink) {
  fs::create_directories(dir_ / "staging");
  fs::create_directory_symlink(outside_ / "b", dir_ / "staging/b");
  const fs::path target = root_ / "a/b/c/clip.mp4";
  int refused = 0;
  {
    testing::FolderSwapper swapper(root_ / "a/b", dir_ / "staging/b");
    for (int attempt = 0; attempt < 500; ++attempt) {
      const ContainedWrites contained(root_);
      try {
        write_file_atomic(target, "written " + std::to_string(attempt));
        EXPECT_FALSE(contained.refused());
      } catch (const PathEscapeError&) {
        EXPECT_TRUE(contained.refused());
        ++refused;
      }
    }
    swapper.stop();
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(testing::read_file(outside_ / "b/c/clip.mp4"), "outside");
  EXPECT_FALSE(testing::holds_temporary_files(outside_));
  EXPECT_FALSE(testing::holds_temporary_files(root_));
  // Outside a scope, or for a target outside its root, paths are taken as they are.
  const ContainedWrites contained(root_ / "a/b");
  write_file_atomic(outside_ / "plain.txt", "plain");
  EXPECT_EQ(testing::read_file(outside_ / "plain.txt"), "plain");
  EXPECT_FALSE(contained.refused());
}

}  // namespace
}  // namespace vosketra::platform
