#include "base/leftover_temporaries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "support/folder_swapper.hpp"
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

// Writers that may be alive in another process: only their own temporaries go, and only once
// they are older than any write lasts.
TEST(LeftoverTemporaries, StaleOwnTemporariesGoAndFreshOrForeignOnesStay) {
  using std::chrono::minutes;
  struct Case {
    std::string name;
    minutes age;
    bool removed;
  };
  const std::string own = platform::unique_temp_name("api.json");
  const Case cases[] = {
      {own, minutes(60 * 24), true},
      {platform::unique_temp_name("api.json"), kStaleAfter + minutes(1), true},
      {platform::unique_temp_name("api.json"), kStaleAfter - minutes(1), false},
      {platform::unique_temp_name("api.json"), minutes(0), false},
      {platform::unique_temp_name("session.json"), minutes(60 * 24), false},
      {platform::unique_temp_name("api.json.bak"), minutes(60 * 24), false},
      {"api.json", minutes(60 * 24), false},
      {".api.json.tmp", minutes(60 * 24), false},
      {".api.json.0123.tmp", minutes(60 * 24), false},
      {".api.json." + std::string(32, 'z') + ".tmp", minutes(60 * 24), false},
  };
  testing::TempDir temp;
  const fs::path folder = temp / "runtime";
  const auto file_now = fs::file_time_type::clock::now();
  for (const Case& item : cases) {
    testing::write_file(folder / item.name, "{}");
    fs::last_write_time(folder / item.name, file_now - item.age);
  }
  // An old file reached through a link with the own name stays, and so does its target.
  testing::write_file(temp / "elsewhere.json", "{}");
  fs::last_write_time(temp / "elsewhere.json", file_now - minutes(60 * 24));
  const fs::path link = folder / platform::unique_temp_name("api.json");
  fs::create_symlink(temp / "elsewhere.json", link);

  const std::size_t removed = remove_stale(
      folder, [](std::string_view target) { return target == "api.json"; },
      std::chrono::system_clock::now());

  EXPECT_EQ(removed, 2u);
  for (const Case& item : cases) {
    EXPECT_EQ(fs::exists(folder / item.name), !item.removed) << item.name;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(temp / "elsewhere.json"));
}

// Leaves a file named as `target`'s temporary at `path`'s folder, last modified `age` ago.
fs::path leave_temporary(const fs::path& folder, std::string_view target,
                         std::chrono::minutes age) {
  const fs::path path = folder / platform::unique_temp_name(target);
  testing::write_file(path, "{}");
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  return path;
}

// Each swept folder takes the old temporaries its rule names, at the levels it names; folders
// left out are entered only as swept folders of their own, and nothing is reached through a
// link.
TEST(LeftoverTemporaries, SweptFoldersTakeTheirOwnOldTemporariesAndNothingElse) {
  using std::chrono::minutes;
  testing::TempDir temp;
  const fs::path tree = temp / "tree";
  const fs::path sellers = tree / "sellers";
  const fs::path published = temp / "published";
  const fs::path home = temp / "home";
  const minutes old = kStaleAfter + minutes(45);
  const minutes fresh(1);
  struct Case {
    fs::path folder;
    std::string target;
    minutes age;
    bool removed;
  };
  const Case cases[] = {
      {tree, "config.json", old, true},
      {tree / "a" / "b" / "c", "session.json", old, true},
      {tree / "a", "session.json", fresh, false},
      {tree / "a", "session.json", kStaleAfter - minutes(1), false},
      // A left-out folder below a whole tree, and a folder of ours again inside that.
      {sellers, "notes.txt", old, false},
      {sellers / "deeper", "notes.txt", old, false},
      {sellers / "ours", "api.json", old, true},
      // Only names the rule owns, only at its level.
      {published / "x" / "y", "clip.mp4", old, true},
      {published / "x" / "y", "clip.json", old, false},
      {published / "x", "clip.mp4", old, false},
      {published / "x" / "y" / "z", "clip.mp4", old, false},
      // One file's own temporaries beside it; the rest of its folder is not ours.
      {home, "vocabulary.json", old, true},
      {home, "report.docx", old, false},
      {home / "work", "vocabulary.json", old, false},
  };
  std::vector<fs::path> paths;
  for (const Case& item : cases) {
    paths.push_back(leave_temporary(item.folder, item.target, item.age));
  }
  const fs::path outside = leave_temporary(temp / "outside", "config.json", old);
  fs::create_directory_symlink(temp / "outside", tree / "a" / "linked");
  fs::create_symlink(outside, tree / platform::unique_temp_name("api.json"));
  const std::vector<fs::path> plain = {tree / "config.json", tree / ".config.json.tmp",
                                       home / "vocabulary.json"};
  for (const fs::path& file : plain) {
    testing::write_file(file, "{}");
    fs::last_write_time(file, fs::file_time_type::clock::now() - old);
  }

  const std::vector<SweptFolder> folders = {
      {tree, std::nullopt, {}},
      {sellers / "ours", std::nullopt, {}},
      {published, 2,
       [](std::size_t level, std::string_view target) {
         return level == 2 && target.ends_with(".mp4");
       }},
      {home, 0, [](std::size_t, std::string_view target) { return target == "vocabulary.json"; }},
      {temp / "missing", std::nullopt, {}},
  };
  const std::size_t removed =
      remove_stale_in(folders, {sellers / "", published}, std::chrono::system_clock::now());

  std::size_t expected = 0;
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    EXPECT_EQ(fs::exists(paths[index]), !cases[index].removed) << paths[index];
    expected += cases[index].removed ? 1 : 0;
  }
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(tree / "a" / "linked"));
  for (const fs::path& file : plain) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
}

// A hostile neighbour swaps a folder of the tree for a link to an outside folder of old
// temporaries, back and forth, while the tree is swept again and again: the sweep only ever
// acts inside the folders it holds, so nothing outside goes.
TEST(LeftoverTemporaries, AFolderSwappedForALinkDuringTheSweepIsNeverFollowed) {
  using std::chrono::minutes;
  testing::TempDir temp;
  const fs::path tree = temp / "tree";
  const fs::path outside = temp / "outside";
  std::vector<fs::path> outside_files;
  for (int index = 0; index < 50; ++index) {
    outside_files.push_back(
        leave_temporary(outside, "file" + std::to_string(index) + ".json", minutes(60)));
  }
  const fs::path inside = leave_temporary(tree / "day" / "session", "session.json", minutes(60));
  fs::create_directory_symlink(outside, tree / "link");
  testing::FolderSwapper swapper(tree / "day", tree / "link");
  for (int round = 0; round < 400; ++round) {
    remove_stale_in({{tree, std::nullopt, {}}}, {}, std::chrono::system_clock::now());
  }
  EXPECT_GT(swapper.stop(), 0);
  EXPECT_FALSE(fs::exists(inside));
  std::size_t removed_outside = 0;
  for (const fs::path& file : outside_files) {
    removed_outside += fs::exists(file) ? 0 : 1;
  }
  EXPECT_EQ(removed_outside, 0u);
}

// A hostile neighbour swaps a swept folder itself, and a folder on the way from one swept
// folder to another that lies below it, for links to an outside folder of old temporaries
// (with a folder of the same name inside): no swept folder is ever reached through a link.
TEST(LeftoverTemporaries, ASweptFolderOrOneOnTheWayToItSwappedForALinkIsNeverFollowed) {
  using std::chrono::minutes;
  testing::TempDir temp;
  const fs::path data = temp / "data";
  const fs::path workspaces = data / "workspaces";
  const fs::path recordings = temp / "media" / "Recordings";
  const fs::path outside = temp / "outside";
  std::vector<fs::path> outside_files;
  for (int index = 0; index < 50; ++index) {
    const std::string target = "file" + std::to_string(index) + ".json";
    outside_files.push_back(leave_temporary(outside, target, minutes(60)));
    outside_files.push_back(leave_temporary(outside / "logs", target, minutes(60)));
  }
  leave_temporary(recordings, "session.json", minutes(60));
  leave_temporary(workspaces / "k" / "logs", "last_stream_check.json", minutes(60));
  fs::create_directory_symlink(outside, temp / "media" / "link");
  fs::create_directory_symlink(outside, workspaces / "link");
  const std::vector<SweptFolder> folders = {
      {data, std::nullopt, {}},
      {workspaces / "k" / "logs", std::nullopt, {}},
      {recordings, std::nullopt, {}},
  };
  testing::FolderSwapper root_swapper(recordings, temp / "media" / "link");
  testing::FolderSwapper way_swapper(workspaces / "k", workspaces / "link");
  for (int round = 0; round < 400; ++round) {
    remove_stale_in(folders, {workspaces}, std::chrono::system_clock::now());
  }
  EXPECT_GT(root_swapper.stop(), 0);
  EXPECT_GT(way_swapper.stop(), 0);
  std::size_t removed_outside = 0;
  for (const fs::path& file : outside_files) {
    removed_outside += fs::exists(file) ? 0 : 1;
  }
  EXPECT_EQ(removed_outside, 0u);
}

// The layout of an API's sweep: the data root swept whole with a workspace's logs below it, and
// the recordings folder in the media root. Each folder a neighbour may swap has a twin outside
// (a folder of the same shape full of old temporaries) that the link swapped in points to.
class HeldRootsTest : public ::testing::Test {
 protected:
  HeldRootsTest() {
    for (const fs::path& folder : {data(), logs(), recordings()}) {
      fs::create_directories(folder);
    }
  }

  fs::path data() const { return temp_ / "data"; }
  fs::path logs() const { return data() / "workspaces" / "k" / "logs"; }
  fs::path media() const { return temp_ / "media"; }
  fs::path recordings() const { return media() / "Recordings"; }
  std::vector<SweptFolder> folders() const {
    return {{data(), std::nullopt, {}}, {logs(), std::nullopt, {}}, {recordings(), 1, {}}};
  }

  // Puts a link to a twin of `folder` full of old temporaries in its place, with one atomic
  // exchange, and returns the twin's temporaries.
  std::vector<fs::path> swap_for_link(const fs::path& folder) {
    const fs::path twin = temp_ / "outside" / folder.lexically_relative(temp_.path());
    std::vector<fs::path> files;
    for (const fs::path& below :
         {fs::path(), fs::path("workspaces/k/logs"), fs::path("Recordings"), fs::path("logs")}) {
      for (const char* target : {"config.json", "session.json", "api.json"}) {
        files.push_back(leave_temporary(twin / below, target, std::chrono::minutes(60)));
      }
    }
    const fs::path link = folder.parent_path() / "swapped-in";
    fs::create_directory_symlink(twin, link);
    EXPECT_EQ(
        ::syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
        0);
    return files;
  }

  testing::TempDir temp_;
};

std::size_t gone(const std::vector<fs::path>& files) {
  return static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(),
                    [](const fs::path& file) { return !fs::exists(fs::symlink_status(file)); }));
}

// The roots are held before a neighbour swaps the data root, the media root or a folder between
// a root and a swept folder for a link to an outside folder of old temporaries: nothing
// outside goes, the displaced folder and all below it are passed over and named, and the
// folders out of its reach are still swept.
TEST_F(HeldRootsTest, AFolderSwappedForALinkAfterTheRootsAreHeldIsNeverFollowed) {
  using std::chrono::minutes;
  const struct {
    const char* name;
    fs::path swapped;
    fs::path displaced;
    bool data_swept;
    bool logs_swept;
    bool recordings_swept;
  } cases[] = {
      {"the data root", data(), data(), false, false, true},
      {"a folder between the data root and the logs", data() / "workspaces" / "k", logs(), true,
       false, true},
      {"the media root", media(), recordings(), true, true, false},
      {"the recordings folder", recordings(), recordings(), true, true, false},
      {"nothing", fs::path(), fs::path(), true, true, true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const fs::path in_data = leave_temporary(data(), "config.json", minutes(60));
    const fs::path in_logs = leave_temporary(logs(), "last_stream_check.json", minutes(60));
    const fs::path in_recordings =
        leave_temporary(recordings() / "主播", "session.json", minutes(60));
    const HeldRoots roots = HeldRoots::hold(folders());
    std::vector<fs::path> outside;
    if (!item.swapped.empty()) {
      outside = swap_for_link(item.swapped);
    }

    // As in the API's plan, the workspaces are entered only as swept folders of their own.
    const SweepResult result = remove_stale_in(folders(), {data() / "workspaces"}, roots,
                                               std::chrono::system_clock::now());

    EXPECT_EQ(gone(outside), 0u);
    if (!item.swapped.empty()) {
      ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, item.swapped.c_str(), AT_FDCWD,
                          (item.swapped.parent_path() / "swapped-in").c_str(), RENAME_EXCHANGE),
                0);
      fs::remove(item.swapped.parent_path() / "swapped-in");
      EXPECT_EQ(result.displaced, std::vector<fs::path>{item.displaced});
    } else {
      EXPECT_TRUE(result.displaced.empty());
    }
    EXPECT_EQ(!fs::exists(in_data), item.data_swept);
    EXPECT_EQ(!fs::exists(in_logs), item.logs_swept);
    EXPECT_EQ(!fs::exists(in_recordings), item.recordings_swept);
    fs::remove_all(temp_ / "outside");
  }
}

// A root that is already a link when the roots are held is never held: the sweep passes it over
// and names it, and sweeps the others.
TEST_F(HeldRootsTest, ARootThatIsALinkWhenHeldIsPassedOverAndNamed) {
  const std::vector<fs::path> outside = swap_for_link(recordings());
  const fs::path in_data = leave_temporary(data(), "config.json", std::chrono::minutes(60));

  const HeldRoots roots = HeldRoots::hold(folders());
  const SweepResult result =
      remove_stale_in(folders(), {}, roots, std::chrono::system_clock::now());

  EXPECT_EQ(gone(outside), 0u);
  EXPECT_EQ(result.displaced, std::vector<fs::path>{recordings()});
  EXPECT_FALSE(fs::exists(in_data));
}

// The API's stop ends a sweep under way: asked before the next entry, none is taken.
TEST(LeftoverTemporaries, AStopAskedEndsTheSweep) {
  testing::TempDir temp;
  const fs::path file = leave_temporary(temp / "runtime", "api.json", std::chrono::minutes(60));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(remove_stale_in({{temp.path(), std::nullopt, {}}}, {}, std::chrono::system_clock::now(),
                            kStaleAfter, stop.get_token()),
            0u);
  EXPECT_TRUE(fs::exists(file));
}

// A stop asked while the sweep is inside one large folder ends it there, not once the folder is
// done: the folder below the swept one holds many more temporaries than are taken.
TEST(LeftoverTemporaries, AStopAskedInsideALargeFolderEndsTheSweepThere) {
  testing::TempDir temp;
  constexpr std::size_t kTemporaries = 200;
  constexpr std::size_t kStopAt = 3;
  for (std::size_t index = 0; index < kTemporaries; ++index) {
    leave_temporary(temp / "runtime" / "large", "heartbeat_" + std::to_string(index) + ".json",
                    std::chrono::minutes(60));
  }
  std::stop_source stop;
  std::size_t looked_at = 0;
  const SweptFolder rule{temp.path(), std::nullopt, [&](std::size_t, std::string_view) {
                           if (++looked_at == kStopAt) {
                             stop.request_stop();
                           }
                           return true;
                         }};
  EXPECT_EQ(
      remove_stale_in({rule}, {}, std::chrono::system_clock::now(), kStaleAfter, stop.get_token()),
      kStopAt);
  EXPECT_EQ(looked_at, kStopAt);
  EXPECT_EQ(static_cast<std::size_t>(std::distance(
                fs::directory_iterator(temp / "runtime" / "large"), fs::directory_iterator())),
            kTemporaries - kStopAt);
}

}  // namespace
}  // namespace vosketra::leftover_temporaries
