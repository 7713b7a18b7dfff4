/*
 * Checks which folder downloads_folder() answers with and what it creates on disk. The function
 * takes no arguments: its input is HOME, XDG_CONFIG_HOME and the user-dirs.dirs file, so each test
 * builds a temporary tree with both variables pointing into it. A test arranges that tree, calls
 * the function, then looks at the answer and at the disk, because a refusal must also leave
 * nothing behind. An empty answer means there is no folder to use, while a setting that names no
 * folder below the home folder falls back to Downloads.
 */
#include "vosketra/platform/downloads_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

// A home folder and a settings folder of their own, so nothing reaches the real ones.
class DownloadsFolder : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so both variables already point into dir_
  // here. The home folder has to exist: without it downloads_folder() gives no answer.
  DownloadsFolder() {
    fs::create_directories(home_);
    fs::create_directories(xdg_);
  }
  // Replaces what an earlier call wrote, which lets a table test use one file for row after row.
  void write_user_dirs(const std::string& content) const {
    testing::write_file(xdg_ / "user-dirs.dirs", content);
  }

  // Order matters: the paths are built from dir_ and the variables from the paths. Destruction
  // runs in reverse, so the variables are given up before the folder they name.
  testing::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path xdg_ = dir_ / "xdg";
  testing::ScopedEnv home_env_{"HOME", home_.string()};
  testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", xdg_.string()};
};

TEST_F(DownloadsFolder, WithoutUserDirsItIsDownloadsInTheHomeFolderMadeWithTheDefaultAccess) {
  // The mask decides the mode of a new folder: 0777 without 022 is 0755, the value expected below.
  // It belongs to the whole process, so it is put back before an assertion can leave the test.
  const mode_t mask = ::umask(022);
  const auto folder = downloads_folder();
  ::umask(mask);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, home_ / "Downloads");
  struct stat facts {};
  // lstat looks at the entry itself, so a link to a folder would not pass for a folder.
  ASSERT_EQ(::lstat(folder->c_str(), &facts), 0);
  EXPECT_TRUE(S_ISDIR(facts.st_mode));
  EXPECT_EQ(facts.st_mode & 0777, 0755u);
}

TEST_F(DownloadsFolder, AnExistingFolderIsKeptAsItIs) {
  fs::create_directories(home_ / "Downloads");
  testing::write_file(home_ / "Downloads" / "earlier.pdf", "x");
  EXPECT_EQ(downloads_folder(), home_ / "Downloads");
  EXPECT_EQ(testing::read_file(home_ / "Downloads" / "earlier.pdf"), "x");
}

// What user-dirs.dirs says, and the folder used (below the home folder).
TEST_F(DownloadsFolder, FollowsUserDirsOnlyWhereItNamesAFolderBelowTheHomeFolder) {
  // Never created by the test. Two rows lead here, one by absolute path and one as
  // $HOME/../elsewhere, and its absence at the end shows that neither made it.
  const fs::path outside = dir_ / "elsewhere";
  const struct {
    const char* name;
    std::string user_dirs;
    fs::path used;
  } cases[] = {
      {"named from $HOME", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
       "下载"},
      {"a deeper folder, made with the folders above it",
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/文件/下载\"\n", "文件/下载"},
      {"an absolute path below the home folder",
       "XDG_DOWNLOAD_DIR=\"" + (home_ / "Absolute").string() + "\"\n", "Absolute"},
      {"the last assignment counts",
       "XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"\n", "Second"},
      {"an escaped character", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "a\"b"},
      {"no download line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "Downloads"},
      {"a folder outside the home folder", "XDG_DOWNLOAD_DIR=\"" + outside.string() + "\"\n",
       "Downloads"},
      {"out of the home folder through ..", "XDG_DOWNLOAD_DIR=\"$HOME/../elsewhere\"\n",
       "Downloads"},
      {".. that comes back into it", "XDG_DOWNLOAD_DIR=\"$HOME/x/../Back\"\n", "Downloads"},
      {"the home folder itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},
      {"a relative path", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "Downloads"},
      {"another variable", "XDG_DOWNLOAD_DIR=\"$HOME/$USER\"\n", "Downloads"},
      {"a command", "XDG_DOWNLOAD_DIR=\"$HOME/`id`\"\n", "Downloads"},
      {"$HOME as the start of a longer name", "XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", "Downloads"},
      {"no quotes", "XDG_DOWNLOAD_DIR=$HOME/Plain\n", "Downloads"},
  };
  // The rows share one home folder, so once a row has fallen back to Downloads, that folder is
  // already there for the later ones.
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    write_user_dirs(item.user_dirs);
    const auto folder = downloads_folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, home_ / item.used);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(home_ / item.used)));
  }
  EXPECT_FALSE(fs::exists(outside));
}

// A link or a file where the folder belongs: there is no Downloads folder to write into, and
// nothing is made wherever the link leads.
TEST_F(DownloadsFolder, ALinkOrAFileInItsPlaceMeansNone) {
  // Lies beside the home folder, not in it, so it outlives the clearing between rows and shows
  // whether a row wrote through its link.
  const fs::path target = dir_ / "target";
  fs::create_directories(target);
  const struct {
    const char* name;
    std::string user_dirs;  // empty: no user-dirs.dirs
    std::function<void()> prepare;
  } cases[] = {
      {"Downloads is a link", "",
       [&] { fs::create_directory_symlink(target, home_ / "Downloads"); }},
      {"Downloads is a file", "", [&] { testing::write_file(home_ / "Downloads", "x"); }},
      {"the named folder is a link", "XDG_DOWNLOAD_DIR=\"$HOME/Linked\"\n",
       [&] { fs::create_directory_symlink(target, home_ / "Linked"); }},
      {"a folder on the way is a link", "XDG_DOWNLOAD_DIR=\"$HOME/Via/下载\"\n",
       [&] { fs::create_directory_symlink(target, home_ / "Via"); }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Each row starts with an empty home folder and no settings file. remove_all deletes a link
    // itself and does not follow it, so the target stays.
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::remove(xdg_ / "user-dirs.dirs");
    if (!item.user_dirs.empty()) {
      write_user_dirs(item.user_dirs);
    }
    // Runs after the home folder is made anew, since each row places its entry inside it.
    item.prepare();
    EXPECT_EQ(downloads_folder(), std::nullopt);
    // In the last row a followed link would have put 下载 into the target.
    EXPECT_TRUE(fs::is_empty(target));
  }
}

// A home folder that holds everyone's places: the file system's root (a service account's),
// or a folder of another user's. There is no Downloads folder there, whatever user-dirs.dirs
// names, and nothing is made.
TEST_F(DownloadsFolder, AHomeFolderThatIsNotTheUsersOwnMeansNone) {
  // With HOME set to / this path does lie below the home folder, so the rule about folders below
  // it would not refuse it. The refusal has to come from the home folder itself.
  write_user_dirs("XDG_DOWNLOAD_DIR=\"" + (dir_ / "named").string() + "\"\n");
  {
    testing::ScopedEnv root_home("HOME", "/");
    EXPECT_EQ(downloads_folder(), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(dir_ / "named"));
  // Without the setting, Downloads in the home folder is the candidate for the second half.
  fs::remove(xdg_ / "user-dirs.dirs");
  if (::geteuid() != 0) {
    return;  // only the administrator can give the home folder to another user
  }
  // The administrator could still create a folder in there, so an empty answer comes from the
  // check of the owner, not from a failed mkdir.
  ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(downloads_folder(), std::nullopt);
  EXPECT_FALSE(fs::exists(home_ / "Downloads"));
}

TEST_F(DownloadsFolder, NoHomeFolderMeansNone) {
  // Undoes what the fixture made. The home folder must not be created on the way to Downloads.
  fs::remove_all(home_);
  EXPECT_EQ(downloads_folder(), std::nullopt);
  EXPECT_FALSE(fs::exists(home_));
}

}  // namespace
}  // namespace vosketra::platform
