/*
 * Exercises the file helpers on real entries in temporary folders: telling what an entry is,
 * creating, touching and removing it, reading it whole or from its end, and listing a folder. Most
 * tests first do the plain case and then put a link, a pipe, a folder or nothing in the file's
 * place. After a refusal they look at the disk again, because a link's target must be neither
 * changed nor created. Descriptors and ids tie a check to one file even after its name has moved
 * to another.
 */
#include "vosketra/platform/file_entry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky. EXPECT is used because ASSERT cannot return from
// a function with a value; after a failure the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The coordination files trust an entry only by what it is itself: a link never stands in
// for its target, and anything we cannot place counts as present.
TEST(EntryStatus, ReportsTheEntryItselfNeverALinksTarget) {
  // make builds the entry at the path it is given; the remaining fields are what entry_status must
  // report for it.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    EntryKind kind;
    bool shared;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, EntryKind::missing, false, 0},
      {"private file",
       [](const fs::path& path) {
         testing::write_file(path, "abc");
         fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
       },
       EntryKind::regular, false, 3},
      {"file others read",
       [](const fs::path& path) {
         testing::write_file(path, "abcd");
         fs::permissions(path, fs::perms::owner_read | fs::perms::others_read);
       },
       EntryKind::regular, true, 4},
      {"folder",
       [](const fs::path& path) {
         fs::create_directory(path);
         fs::permissions(path, fs::perms::owner_all);
       },
       EntryKind::directory, false, 0},
      {"link to a file",
       [](const fs::path& path) {
         testing::write_file(path.string() + ".target", "x");
         fs::create_symlink(path.string() + ".target", path);
       },
       EntryKind::link, true, 0},
      {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       EntryKind::other, false, 0},
  };
  for (const auto& test_case : cases) {
    // Every row makes the same name, so each needs a folder of its own. The missing row makes
    // nothing and must still get a status, not an empty optional.
    testing::TempDir dir;
    const auto path = dir / "entry";
    test_case.make(path);
    const auto status = entry_status(path);
    ASSERT_TRUE(status.has_value()) << test_case.name;
    EXPECT_EQ(status->kind, test_case.kind) << test_case.name;
    // No row sets the permission bits of a link, so whether it counts as shared is left open.
    if (test_case.kind != EntryKind::link) {
      EXPECT_EQ(status->shared, test_case.shared) << test_case.name;
    }
    // Sizes are compared for regular files only; what a folder reports depends on the file system.
    if (test_case.kind == EntryKind::regular) {
      EXPECT_EQ(status->size, test_case.size) << test_case.name;
    }
  }
}

TEST(CreateFileExclusive, CreatesOwnerOnlyAndNeverOverAnythingThere) {
  testing::TempDir dir;
  const auto path = dir / "marker";
  {
    // The inner block ends the descriptor's life before the mode and the content are read back by
    // name.
    const UniqueFd fd = create_file_exclusive(path, FileAccess::owner_only);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(fd.write_all("pid=1\n").bytes, 6u);
    EXPECT_TRUE(fd.sync());
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(testing::read_file(path), "pid=1\n");

  // Cleared so that the EEXIST below can only come from this call.
  errno = 0;
  EXPECT_FALSE(create_file_exclusive(path, FileAccess::owner_only).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing::read_file(path), "pid=1\n");

  // A planted link, even one to nowhere, is never followed into a file elsewhere.
  const auto planted = dir / "planted";
  fs::create_symlink(dir / "elsewhere", planted);
  errno = 0;
  EXPECT_FALSE(create_file_exclusive(planted, FileAccess::owner_only).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(RemoveFile, GoneAfterwardsAndALinkNeverTakesItsTarget) {
  testing::TempDir dir;
  // The result says whether the name is gone afterwards, so an absent file counts as success.
  EXPECT_TRUE(remove_file(dir / "absent"));

  testing::write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(remove_file(dir / "link"));
  // symlink_status asks about the link itself; a check that follows links would find the target
  // and say nothing about the link.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link")));
  EXPECT_EQ(testing::read_file(dir / "target"), "keep");

  fs::create_directory(dir / "folder");
  // Even an empty folder is refused: only files and links are removed.
  EXPECT_FALSE(remove_file(dir / "folder"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(Folders, CreatedWithTheAccessAskedAndExistingOnesAccepted) {
  testing::TempDir dir;
  ASSERT_TRUE(create_folder(dir / "private", FileAccess::owner_only));
  // Only the bits of group and others are tested, so the result does not hang on the umask.
  EXPECT_EQ(mode_of(dir / "private") & 0077u, 0u);
  EXPECT_TRUE(create_folder(dir / "private", FileAccess::owner_only));
  // One level is created at a time: a missing parent is a failure, not something to make on the
  // way.
  EXPECT_FALSE(create_folder(dir / "missing" / "child", FileAccess::owner_only));

  // Examined and restricted through the open folder: the one held, even once its path names
  // another folder, which keeps its mode.
  fs::permissions(dir / "private", fs::perms::all);
  const UniqueFd held(::open((dir / "private").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // The open descriptor stays with the folder, which is now called moved, while the path private
  // is free for a new one.
  fs::rename(dir / "private", dir / "moved");
  ASSERT_TRUE(create_folder(dir / "private", FileAccess::everyone_reads));
  // Both folders now have mode 0777. When the one held goes to 0700, the modes at the end show
  // which of the two was changed.
  fs::permissions(dir / "private", fs::perms::all);
  ASSERT_TRUE(entry_status(held).has_value());
  EXPECT_EQ(entry_status(held)->kind, EntryKind::directory);
  EXPECT_TRUE(entry_status(held)->shared);
  ASSERT_TRUE(set_folder_access(held, FileAccess::owner_only));
  EXPECT_FALSE(entry_status(held)->shared);
  EXPECT_EQ(mode_of(dir / "moved"), 0700u);
  EXPECT_EQ(mode_of(dir / "private"), 0777u);

  testing::write_file(dir / "file", "x");
  ASSERT_TRUE(set_owner_only_program(dir / "file"));
  EXPECT_EQ(mode_of(dir / "file"), 0700u);

  const auto unique = create_unique_folder(dir.path(), "update-");
  ASSERT_TRUE(unique.has_value());
  EXPECT_EQ(unique->parent_path(), dir.path());
  EXPECT_TRUE(unique->filename().string().starts_with("update-"));
  EXPECT_EQ(mode_of(*unique), 0700u);
  // The same prefix twice must give two different folders.
  EXPECT_NE(create_unique_folder(dir.path(), "update-"), unique);
  EXPECT_FALSE(create_unique_folder(dir / "missing", "update-").has_value());
}

TEST(TouchFile, CreatesWhenMissingAndKeepsContent) {
  testing::TempDir dir;
  ASSERT_TRUE(touch_file(dir / "restart", FileAccess::everyone_reads));
  EXPECT_EQ(testing::read_file(dir / "restart"), "");
  // Content written between the two touches would be lost if the second one truncated the file.
  testing::write_file(dir / "restart", "kept");
  ASSERT_TRUE(touch_file(dir / "restart", FileAccess::everyone_reads));
  EXPECT_EQ(testing::read_file(dir / "restart"), "kept");
  // The link leads nowhere, so following it would create elsewhere.
  fs::create_symlink(dir / "elsewhere", dir / "planted");
  EXPECT_FALSE(touch_file(dir / "planted", FileAccess::everyone_reads));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(ReadRegularFile, OnlyAPlainFileAndNeverBlocksOnAFifo) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "installer-update-v1\n");
  EXPECT_EQ(read_regular_file(dir / "plain", 100), "installer-update-v1\n");
  // The text has 20 bytes. With a limit of 9 the answer is nothing at all, not the first nine
  // bytes "installer", so a caller cannot take a cut text for the whole.
  EXPECT_EQ(read_regular_file(dir / "plain", 9), std::nullopt) << "longer than asked: no cut";
  fs::create_symlink(dir / "plain", dir / "link");
  EXPECT_EQ(read_regular_file(dir / "link", 100), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer. There is none here, so a blocking open
  // would hang the test.
  EXPECT_EQ(read_regular_file(dir / "fifo", 100), std::nullopt);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_regular_file(dir / "folder", 100), std::nullopt);
  EXPECT_EQ(read_regular_file(dir / "absent", 100), std::nullopt);
}

TEST(ReadFileTail, TheLastBytesAndWhetherTheyAreTheWholeFile) {
  testing::TempDir dir;
  testing::write_file(dir / "log", "first\nsecond\nthird\n");
  const auto whole = read_file_tail(dir / "log", 1000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes, "first\nsecond\nthird\n");
  EXPECT_TRUE(whole->from_start);

  // The log has 6 + 7 + 6 = 19 bytes. The last 6 are "third\n", and 13 bytes lie before them, so
  // from_start is false.
  const auto tail = read_file_tail(dir / "log", 6);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->bytes, "third\n");
  EXPECT_FALSE(tail->from_start);

  testing::write_file(dir / "empty", "");
  // An empty file gives an empty text; only a file that cannot be read gives an empty optional.
  EXPECT_EQ(read_file_tail(dir / "empty", 10)->bytes, "");
  EXPECT_EQ(read_file_tail(dir / "absent", 10), std::nullopt);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_file_tail(dir / "folder", 10), std::nullopt);
}

TEST(FileFacts, NameTheFileSoAReplacementShows) {
  testing::TempDir dir;
  testing::write_file(dir / "log", "12345");
  const UniqueFd open = open_for_append(dir / "log", FileAccess::everyone_reads);
  ASSERT_TRUE(open.valid());
  // Asked through the descriptor and through the name, the same file must give the same id, or a
  // later comparison could not show a replacement.
  const auto by_descriptor = file_facts(open);
  const auto by_name = file_facts(dir / "log");
  ASSERT_TRUE(by_descriptor && by_name);
  EXPECT_EQ(by_descriptor->id, by_name->id);
  EXPECT_EQ(by_name->size, 5u);
  EXPECT_GT(by_name->modified_nanoseconds, 0);

  EXPECT_EQ(open.write_all("678").bytes, 3u);
  // The descriptor is asked anew: 5 bytes there before and 3 appended make 8.
  EXPECT_EQ(file_facts(open)->size, 8u);
  EXPECT_EQ(testing::read_file(dir / "log"), "12345678");

  // The old file lives on as log.1, so the new log is certainly another file and must have another
  // id, although the name is the same.
  fs::rename(dir / "log", dir / "log.1");
  testing::write_file(dir / "log", "");
  EXPECT_NE(file_facts(dir / "log")->id, by_descriptor->id);
  EXPECT_EQ(file_facts(dir / "absent"), std::nullopt);
  // A default UniqueFd holds no descriptor, which gives an empty answer just as an absent file
  // does.
  EXPECT_EQ(file_facts(UniqueFd()), std::nullopt);
}

// Only the file that was written is made fresh: a replacement, a link or a pipe in its place is
// left as it is, and nothing but the time changes.
TEST(MarkModifiedNow, OnlyTheFileItNamesAndOnlyItsTime) {
  testing::TempDir dir;
  testing::write_file(dir / "record", "{}");
  const auto written = file_facts(dir / "record");
  ASSERT_TRUE(written.has_value());
  // Set back an hour, so that the newer time is clear however coarse the clock of the file system
  // is.
  fs::last_write_time(dir / "record", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto old = file_facts(dir / "record")->modified_nanoseconds;
  ASSERT_TRUE(mark_modified_now(dir / "record", written->id));
  EXPECT_GT(file_facts(dir / "record")->modified_nanoseconds, old);
  EXPECT_EQ(testing::read_file(dir / "record"), "{}");

  // The replacement is made while the first file still exists, so the two cannot share an id.
  // After the rename, written->id no longer fits the file called record.
  testing::write_file(dir / "staged", "{ }");
  fs::rename(dir / "staged", dir / "record");
  // Set back again: a mistaken refresh would move this time and show below.
  fs::last_write_time(dir / "record", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto replaced = file_facts(dir / "record")->modified_nanoseconds;
  EXPECT_FALSE(mark_modified_now(dir / "record", written->id));
  EXPECT_EQ(file_facts(dir / "record")->modified_nanoseconds, replaced);

  fs::create_symlink(dir / "record", dir / "link");
  // The id passed is that of the very file the link leads to, so it is the link that causes the
  // refusal.
  EXPECT_FALSE(mark_modified_now(dir / "link", file_facts(dir / "record")->id));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(mark_modified_now(dir / "pipe", 0));
  EXPECT_FALSE(mark_modified_now(dir / "absent", 0));
}

// A listing tells what each entry is itself (a link as a link); the file behind a name is what
// file_facts tells, a link followed.
TEST(FolderEntries, EachEntryWithWhatItIsItself) {
  testing::TempDir dir;
  // This also makes the folder listed, which the next lines need.
  testing::write_file(dir / "listed/clip.json", "{}");
  fs::create_directory(dir / "listed/final");
  fs::create_symlink(dir / "listed/clip.json", dir / "listed/link.json");
  fs::create_symlink(dir / "listed", dir / "via-link");
  ASSERT_EQ(::mkfifo((dir / "listed/pipe").c_str(), 0600), 0);

  // The same folder by its own name and through a link: the entries must agree, and only
  // through_link differs.
  for (const fs::path& folder : {dir / "listed", dir / "via-link"}) {
    const auto entries = folder_entries(folder);
    ASSERT_TRUE(entries) << folder;
    // A map makes the comparison independent of the order in which the folder is read. It compares
    // the full set, so entries for . and .. would fail it.
    std::map<std::string, EntryKind> kinds;
    for (const FolderEntry& entry : *entries) {
      kinds[entry.name] = entry.kind;
    }
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"clip.json", EntryKind::regular},
                                                       {"final", EntryKind::directory},
                                                       {"link.json", EntryKind::link},
                                                       {"pipe", EntryKind::other}}))
        << folder;
    // Whether a link led to the folder is told too: a caller then needs no look of its own.
    EXPECT_EQ(folder_listing(folder)->through_link, folder == dir / "via-link") << folder;
  }
  // The listing above calls link.json a link; file_facts follows it to clip.json and reports a
  // regular file.
  EXPECT_EQ(file_facts(dir / "listed/link.json")->kind, EntryKind::regular);
  EXPECT_EQ(file_facts(dir / "listed/final")->kind, EntryKind::directory);

  // errno tells the failures apart: ENOENT for a name that is not there, ENOTDIR for one that is
  // no folder, also when a link leads to it.
  errno = 0;
  EXPECT_EQ(folder_entries(dir / "absent"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(folder_entries(dir / "listed/clip.json"), std::nullopt);
  EXPECT_EQ(errno, ENOTDIR);
  fs::create_symlink(dir / "listed/clip.json", dir / "file-link");
  EXPECT_EQ(folder_listing(dir / "file-link"), std::nullopt);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace vosketra::platform
