#include "vosketra/platform/contained_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/folder_swapper.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/process.hpp"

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
    fs::create_directory_symlink("b", root_ / "a/inner_relative_link");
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
      {"a/linked/c", false},               // a link in the middle, even to a real folder
      {"a/inner_link", false},             // a link at the end, even one that stays inside
      {"a/inner_relative_link/c", false},  // a link in the middle that stays inside
      {"a/../a/b", false},                 // ".."
      {"a/./b", false},                    // "."
      {"a/missing/c", false},              // a missing part
      {"a/b/missing", false},              // a missing last part
      {"a/file/c", false},                 // a file where a folder is expected
      {"a/file", false},                   // a file at the end
      {"/etc", false},                     // not relative at all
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

// A program given the held folder's path writes into that folder even after its name has been
// swapped for a link to an outside folder; the result moves between held folders.
TEST_F(ContainedDirTest, AProgramReachesTheHeldFolderAfterItsNameIsSwapped) {
  const ContainedDir c = ContainedDir::open(root_).walk("a/b/c");
  const ContainedDir work = c.make_private_folder("render.tmp");
  EXPECT_EQ(fs::status(root_ / "a/b/c/render.tmp").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_THROW(c.make_private_folder("render.tmp"), PlatformError);
  EXPECT_THROW(c.make_private_folder(".."), PathEscapeError);
  fs::rename(root_ / "a/b", root_ / "a/b_moved");
  fs::create_directory_symlink(outside_ / "b", root_ / "a/b");
  testing::write_file(work.path_for_programs() / "out.mp4", "rendered");
  work.move_to("out.mp4", c, "clip.mp4");
  fs::remove(root_ / "a/b");
  fs::rename(root_ / "a/b_moved", root_ / "a/b");
  EXPECT_EQ(testing::read_file(root_ / "a/b/c/clip.mp4"), "rendered");
  EXPECT_EQ(testing::read_file(outside_ / "b/c/clip.mp4"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "b/c/render.tmp"));
  EXPECT_EQ(work.entry_names(), std::vector<std::string>{});
  std::vector<std::string> names = c.entry_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4", "linked.mp4", "render.tmp"}));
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
      {"/r//Recordings/a//b/", "/r/Recordings", fs::path("a/b")},
      {"/r/Recordings/", "/r/Recordings/a", std::nullopt},
      {"/r/./a", "/r", fs::path("./a")},
      {"/r/a", "/r/.", std::nullopt},
      {"/r/a", "/", fs::path("r/a")},
      {"r/a", "/", std::nullopt},
      {"r/a", "r", fs::path("a")},
      {"/r/a", "r", std::nullopt},
      {"/r/a", "", fs::path("/r/a")},
      {"r/a", "", fs::path("r/a")},
      {"//r/a", "/r", fs::path("a")},
      {"/other/Recordings/a", "/r/Recordings", std::nullopt},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(relative_below(item.path, item.root), item.relative) << item.path;
    EXPECT_EQ(lies_below(item.path, item.root), item.relative.has_value()) << item.path;
    EXPECT_EQ(text_below(item.path, item.root).has_value(), item.relative.has_value()) << item.path;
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

TEST_F(ContainedDirTest, RemovesOnlyARegularFileReachedWithoutLinks) {
  struct Case {
    const char* relative;
    bool throws;
  };
  const Case cases[] = {
      {"a/b/c/linked.mp4", true},     // the link itself
      {"a/linked/c/clip.mp4", true},  // a link on the way
      {"a/b/c", true},                // a folder
      {"a/b/c/missing.mp4", false},
  };
  const ContainedDir root = ContainedDir::open(root_);
  for (const Case& item : cases) {
    if (item.throws) {
      EXPECT_THROW(root.remove_file(item.relative), PathEscapeError) << item.relative;
    } else {
      EXPECT_FALSE(root.remove_file(item.relative)) << item.relative;
    }
  }
  EXPECT_TRUE(root.remove_file("a/b/c/clip.mp4"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/c/clip.mp4"));
  EXPECT_TRUE(fs::is_symlink(root_ / "a/b/c/linked.mp4"));
  EXPECT_EQ(testing::read_file(outside_ / "b/c/clip.mp4"), "outside");
}

// A held folder's listing tells what each entry is, a link as a link; a removal on a
// condition looks at the entry itself and takes only a regular file the condition accepts.
TEST_F(ContainedDirTest, ListsEntriesAndRemovesOnlyAnAcceptedRegularFile) {
  const ContainedDir folder = ContainedDir::open(root_ / "a/b/c");
  std::vector<std::pair<std::string, EntryKind>> listed;
  for (const FolderEntry& entry : ContainedDir::open(root_ / "a").entries()) {
    listed.emplace_back(entry.name, entry.kind);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, EntryKind>>{
                        {"b", EntryKind::directory},
                        {"file", EntryKind::regular},
                        {"inner_link", EntryKind::link},
                        {"inner_relative_link", EntryKind::link},
                        {"linked", EntryKind::link}}));

  const auto any = [](const FileFacts&) { return true; };
  const auto none = [](const FileFacts&) { return false; };
  EXPECT_FALSE(folder.remove_file_if("linked.mp4", any));
  EXPECT_FALSE(folder.remove_file_if("missing.mp4", any));
  EXPECT_FALSE(ContainedDir::open(root_ / "a").remove_file_if("b", any));
  EXPECT_FALSE(folder.remove_file_if("clip.mp4", none));
  EXPECT_THROW(folder.remove_file_if("..", any), PathEscapeError);
  EXPECT_TRUE(fs::exists(root_ / "a/b/c/clip.mp4"));
  std::uint64_t size = 0;
  EXPECT_TRUE(folder.remove_file_if("clip.mp4", [&](const FileFacts& facts) {
    size = facts.size;
    return facts.kind == EntryKind::regular;
  }));
  EXPECT_EQ(size, 6u);
  EXPECT_FALSE(fs::exists(root_ / "a/b/c/clip.mp4"));
  EXPECT_TRUE(fs::is_symlink(root_ / "a/b/c/linked.mp4"));
  EXPECT_EQ(testing::read_file(outside_ / "b/c/clip.mp4"), "outside");
}

// Reads and new folders under a scope are reached from the root like writes: a folder on the
// way swapped for a link is refused, never read through or made outside.
TEST_F(ContainedDirTest, ScopedReadsAndNewFoldersNeverFollowAFolderSwappedForALink) {
  fs::create_directories(dir_ / "staging");
  fs::create_directory_symlink(outside_ / "b", dir_ / "staging/b");
  int read_refused = 0;
  int made_refused = 0;
  {
    testing::FolderSwapper swapper(root_ / "a/b", dir_ / "staging/b");
    for (int attempt = 0; attempt < 500; ++attempt) {
      const ContainedWrites contained(root_);
      try {
        EXPECT_EQ(read_whole_file(root_ / "a/b/c/clip.mp4"), "inside");
      } catch (const PathEscapeError&) {
        EXPECT_TRUE(contained.refused());
        ++read_refused;
      }
      try {
        create_folders(root_ / "a/b/c/new" / std::to_string(attempt));
      } catch (const PathEscapeError&) {
        ++made_refused;
      }
    }
    swapper.stop();
  }
  EXPECT_GT(read_refused, 0);
  EXPECT_GT(made_refused, 0);
  EXPECT_FALSE(fs::exists(outside_ / "b/c/new"));
  // A missing folder on the way is nothing there, not a refusal; outside the root the path is
  // read by name.
  const ContainedWrites contained(root_, ContainedWrites::Outside::refused);
  EXPECT_EQ(read_whole_file(root_ / "a/missing/clip.mp4"), std::nullopt);
  EXPECT_EQ(read_whole_file(outside_ / "b/c/clip.mp4"), "outside");
  EXPECT_FALSE(contained.refused());
  EXPECT_THROW(create_folders(outside_ / "made"), PathEscapeError);
  EXPECT_TRUE(contained.refused());
  EXPECT_FALSE(fs::exists(outside_ / "made"));
}

// A copy takes its source's mode and times through its own descriptor: its folder, reached
// from the held root, keeps them even when the root no longer has the name it was opened by.
TEST_F(ContainedDirTest, ACopyTakesModeAndTimesThroughItsOwnDescriptor) {
  const fs::path source = outside_ / "source.mp4";
  testing::write_file(source, "video");
  fs::permissions(source, fs::perms(0640));
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(source, stamp);
  {
    const ContainedWrites contained(root_);
    fs::rename(root_, dir_ / "moved");
    copy_file_atomic(source, root_ / "a/b/c/copy.mp4");
  }
  const fs::path copy = dir_ / "moved/a/b/c/copy.mp4";
  EXPECT_EQ(testing::read_file(copy), "video");
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(copy), stamp);
  EXPECT_FALSE(testing::holds_temporary_files(dir_ / "moved"));
}

// A program handed a checked input under a scope reads the file that was checked, though the
// folder above it is swapped for a link to an outside one before the program starts.
TEST_F(ContainedDirTest, AProgramReadsTheCheckedInputAfterItsFolderIsSwapped) {
  const ContainedWrites contained(root_);
  const ProgramInput input = ProgramInput::open(root_ / "a/b/c/clip.mp4");
  EXPECT_NE(input.path(), root_ / "a/b/c/clip.mp4");
  fs::rename(root_ / "a/b", root_ / "a/b_moved");
  fs::create_directory_symlink(outside_ / "b", root_ / "a/b");
  SpawnOptions options;
  options.argv = {"cat", input.path().string()};
  const CaptureResult read = run_capture(std::move(options), std::chrono::seconds(30));
  fs::remove(root_ / "a/b");
  fs::rename(root_ / "a/b_moved", root_ / "a/b");
  EXPECT_EQ(read.standard_output, "inside");
  ASSERT_TRUE(input.facts().has_value());
  EXPECT_EQ(input.facts()->size, 6u);
  EXPECT_FALSE(contained.refused());
}

// Under a scope an input or a check below the root meets no link, on the way or at the name:
// the scope is refused. What is missing is no refusal; outside the root, or with no scope, the
// path is taken by name.
TEST_F(ContainedDirTest, CheckedInputsAndEntriesRefuseLinksBelowTheRoot) {
  struct Case {
    fs::path path;
    std::optional<EntryKind> kind;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {root_ / "a/b/c/clip.mp4", EntryKind::regular},
      {root_ / "a/b/c", EntryKind::directory},
      {root_ / "a/b/c/missing.mp4", EntryKind::missing},
      {root_ / "a/missing/clip.mp4", EntryKind::missing},
      {root_ / "a/b/c/linked.mp4", std::nullopt},     // a link at the name
      {root_ / "a/linked/c/clip.mp4", std::nullopt},  // a link on the way
      {root_ / "a/inner_link/c/clip.mp4", std::nullopt},
      {outside_ / "b/c/clip.mp4", EntryKind::regular},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.path);
    const ContainedWrites contained(root_);
    if (!item.kind) {
      EXPECT_THROW(checked_entry_kind(item.path), PathEscapeError);
      EXPECT_THROW(ProgramInput::open(item.path), PathEscapeError);
      EXPECT_TRUE(contained.refused());
      continue;
    }
    EXPECT_EQ(checked_entry_kind(item.path), *item.kind);
    if (*item.kind == EntryKind::missing) {
      try {
        ProgramInput::open(item.path);
        ADD_FAILURE() << "opened";
      } catch (const PathEscapeError&) {
        ADD_FAILURE() << "refused";
      } catch (const PlatformError& failure) {
        EXPECT_EQ(failure.code(), ENOENT);
      }
    } else if (*item.kind == EntryKind::regular) {
      const bool below = item.path.string().starts_with(root_.string());
      EXPECT_EQ(ProgramInput::open(item.path).path() == item.path, !below);
    }
    EXPECT_FALSE(contained.refused());
  }
  // With no scope, links are followed by name.
  EXPECT_EQ(checked_entry_kind(root_ / "a/b/c/linked.mp4"), EntryKind::regular);
  EXPECT_EQ(ProgramInput::open(root_ / "a/linked/c/clip.mp4").path(),
            root_ / "a/linked/c/clip.mp4");
}

// A neighbour swaps a folder of its own with the one being removed: whatever is at the name
// when and after the removal starts, only the folder with the expected id is emptied.
TEST_F(ContainedDirTest, RemovingATreeNeverEmptiesADecoySwappedInMeanwhile) {
  constexpr int kFiles = 64;
  const fs::path victim = root_ / "a/victim";
  const fs::path decoy = dir_ / "decoy";
  // The same names in both: a removal by name after a swap would take the decoy's files.
  const auto fill = [](const fs::path& folder, const std::string& content) {
    for (int index = 0; index < kFiles; ++index) {
      testing::write_file(folder / "nested" / std::to_string(index), content);
    }
  };
  const auto decoy_files = [](const fs::path& folder) {
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator entry(folder / "nested", error), end; !error && entry != end;
         entry.increment(error)) {
      count += testing::read_file(entry->path()) == "decoy" ? 1 : 0;
    }
    return count;
  };
  fill(decoy, "decoy");
  const ContainedDir a = ContainedDir::open(root_).walk("a");
  for (int round = 0; round < 100; ++round) {
    fill(victim, "victim");
    const std::uint64_t id = a.walk("victim").id();
    {
      testing::FolderSwapper swapper(victim, decoy);
      // The removals start once the neighbour is at work: the victim seen at the decoy's name.
      for (int look = 0; look < 1'000'000 && testing::read_file(decoy / "nested/0") != "victim";
           ++look) {
      }
      for (int attempt = 0; attempt < 20; ++attempt) {
        try {
          a.remove_tree("victim", id);
          break;
        } catch (const PlatformError&) {
          // Refused or left half-done: what matters is what the decoy still holds.
        }
      }
      swapper.stop();
    }
    if (!fs::exists(decoy)) {
      fs::rename(victim, decoy);  // the victim went while the decoy stood at its name
    }
    ASSERT_EQ(decoy_files(decoy), kFiles) << "round " << round;
    fs::remove_all(victim);
  }
}

// A neighbour who can write in the folder swaps a folder of its own, open to everyone, in under
// the name just made: what comes back is the private folder made, or a refusal.
TEST_F(ContainedDirTest, APrivateFolderIsTheOneMadeOrRefusedWhileADecoyIsSwappedIn) {
  const ContainedDir c = ContainedDir::open(root_).walk("a/b/c");
  std::atomic<int> round{0};
  std::atomic<bool> stopping{false};
  std::thread neighbour([&] {
    for (int decoys = 0; !stopping.load();) {
      const fs::path decoy = dir_ / ("decoy" + std::to_string(decoys));
      ::mkdir(decoy.c_str(), 0755);
      ::chmod(decoy.c_str(), 0755);
      const fs::path name = root_ / "a/b/c" / ("work" + std::to_string(round.load()));
      if (::syscall(SYS_renameat2, AT_FDCWD, decoy.c_str(), AT_FDCWD, name.c_str(),
                    RENAME_EXCHANGE) == 0) {
        ++decoys;  // the next decoy is a new one: the folder at this name is not the neighbour's
      }
    }
  });
  for (int attempt = 0; attempt < 2000; ++attempt) {
    round.store(attempt);
    try {
      const ContainedDir made = c.make_private_folder("work" + std::to_string(attempt));
      struct stat info {};
      ASSERT_EQ(::fstat(made.descriptor().get(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u) << attempt;
    } catch (const PathEscapeError&) {
      // The decoy was found at the name.
    }
  }
  stopping.store(true);
  neighbour.join();
}

// Two removers of the same files, in step file by file: each file is answered as removed once.
TEST_F(ContainedDirTest, TwoRemoversOfTheSameFilesAnswerTrueOnceForEach) {
  constexpr int kFiles = 300;
  for (int index = 0; index < kFiles; ++index) {
    testing::write_file(root_ / "a/b/c" / std::to_string(index), "x");
  }
  std::vector<std::atomic<int>> removed(kFiles);
  std::atomic<int> arrived{0};
  const auto remover = [&] {
    const ContainedDir c = ContainedDir::open(root_).walk("a/b/c");
    for (int index = 0; index < kFiles; ++index) {
      arrived.fetch_add(1);
      while (arrived.load() < 2 * (index + 1)) {
      }
      if (c.remove_file(std::to_string(index))) {
        removed[index].fetch_add(1);
      }
    }
  };
  std::thread other(remover);
  remover();
  other.join();
  for (int index = 0; index < kFiles; ++index) {
    EXPECT_EQ(removed[index].load(), 1) << index;
  }
}

// Every facility that reaches a path below the root under a scope marks the scope refused when
// it meets a link there, whatever its caller then makes of the error.
TEST_F(ContainedDirTest, EveryRefusalBelowTheRootMarksTheScope) {
  const fs::path through_link = root_ / "a/linked/c";
  const fs::path inside = root_ / "a/b/c";
  const std::vector<std::pair<const char*, std::function<void()>>> uses = {
      {"write_file_atomic", [&] { write_file_atomic(through_link / "new.txt", "x"); }},
      {"copy_file_atomic", [&] { copy_file_atomic(root_ / "a/file", through_link / "copy"); }},
      {"FileLock", [&] { FileLock lock(through_link / "new.lock"); }},
      {"create_folders", [&] { create_folders(through_link / "new"); }},
      {"read_whole_file", [&] { read_whole_file(through_link / "clip.mp4"); }},
      {"read_whole_file of a link", [&] { read_whole_file(inside / "linked.mp4"); }},
      {"checked_entry_kind", [&] { checked_entry_kind(inside / "linked.mp4"); }},
      {"ProgramInput", [&] { ProgramInput::open(through_link / "clip.mp4"); }},
  };
  for (const auto& [name, use] : uses) {
    const ContainedWrites contained(root_);
    EXPECT_THROW(use(), PathEscapeError) << name;
    EXPECT_TRUE(contained.refused()) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_ / "b/c"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vosketra::platform
