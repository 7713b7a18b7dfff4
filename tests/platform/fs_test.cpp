/*
 * Exercises file operations that must leave either the old state or the complete new one:
 * temporary names and the way back from them to their target, renaming that never replaces, hard
 * links, and atomic copies. The tests that touch the disk set up a temporary folder, run one
 * operation and then look at what lies there, not only at the returned value. The cross-volume
 * cases get their second file system from other_volume_folder() and are skipped when it has none.
 */
#include "vosketra/platform/fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::platform {
namespace {

// Leftover temporaries are found by this name alone, so a name of the user's that merely looks
// similar must never read as one.
TEST(UniqueTempName, OnlyItsOwnFormNamesATarget) {
  const std::string made = unique_temp_name("config.json");
  EXPECT_EQ(unique_temp_target(made), "config.json");
  // Two calls for the same target give different names, so two writers of one file do not share a
  // temporary.
  EXPECT_NE(made, unique_temp_name("config.json"));
  const std::string digits(32, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> target;
  };
  // The accepted form is a dot, the target, a dot, 32 lower-case characters and ".tmp"; dots
  // inside the target are kept, as in "a.b.json". The refused names each miss some part of it: no
  // leading dot, 31 characters, upper case, a dash for the second dot, text after ".tmp", or an
  // empty target.
  const Case cases[] = {
      {"." + std::string("a.b.json.") + digits + ".tmp", "a.b.json"},
      {".api-mutation-12-x.active." + digits + ".tmp", "api-mutation-12-x.active"},
      {"config.json.tmp", std::nullopt},
      {".config.json.tmp", std::nullopt},
      {".config.json.backup.tmp", std::nullopt},
      {"config.json." + digits + ".tmp", std::nullopt},
      {".config.json." + std::string(31, 'a') + ".tmp", std::nullopt},
      {".config.json." + std::string(32, 'A') + ".tmp", std::nullopt},
      {".config.json-" + digits + ".tmp", std::nullopt},
      {".config.json." + digits + ".tmp.bak", std::nullopt},
      {".." + digits + ".tmp", std::nullopt},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(unique_temp_target(test_case.name), test_case.target) << test_case.name;
  }
}

// The claim of an installer's stop request relies on this: whatever already sits at the
// target, also a link to nowhere, stays, and so does the source.
TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  struct Case {
    std::string name;
    // Puts something at the target before the rename, or nothing for the free name.
    std::function<void(const std::filesystem::path& target)> occupy;
    bool renamed;
  };
  const Case cases[] = {
      {"free name", [](const std::filesystem::path&) {}, true},
      {"file", [](const std::filesystem::path& target) { testing::write_file(target, "old"); },
       false},
      {"dangling link",
       [](const std::filesystem::path& target) {
         std::filesystem::create_symlink(target.parent_path() / "nowhere", target);
       },
       false},
      {"folder",
       [](const std::filesystem::path& target) { std::filesystem::create_directory(target); },
       false},
  };
  for (const auto& test_case : cases) {
    testing::TempDir dir;
    const auto source = dir / "update.stop";
    const auto target = dir / "update.accepted";
    testing::write_file(source, "installer-update-v1\n");
    test_case.occupy(target);
    // symlink_status does not follow links, so the dangling link counts as a link here; status
    // would report it as not found and the check below could not tell whether it survived.
    const auto target_kind = std::filesystem::symlink_status(target).type();

    EXPECT_EQ(rename_no_replace(source, target), test_case.renamed) << test_case.name;
    if (test_case.renamed) {
      EXPECT_FALSE(std::filesystem::exists(source)) << test_case.name;
      EXPECT_EQ(testing::read_file(target), "installer-update-v1\n") << test_case.name;
    } else {
      EXPECT_EQ(testing::read_file(source), "installer-update-v1\n") << test_case.name;
      EXPECT_EQ(std::filesystem::symlink_status(target).type(), target_kind) << test_case.name;
    }
  }
  testing::TempDir dir;
  // False only means that the target is taken; a source that does not exist is an error and
  // throws.
  EXPECT_THROW(rename_no_replace(dir / "missing", dir / "target"), PlatformError);
}

// A second file system the tests may use for the cross-volume case: /dev/shm is a tmpfs on
// Linux machines, while the temporary folder lies on the main disk.
std::optional<std::filesystem::path> other_volume_folder() {
  struct stat temporary {};
  struct stat shared {};
  const auto base = std::filesystem::temp_directory_path();
  // Different st_dev values prove two file systems. If the temporary folder is on the same one, or
  // /dev/shm is absent or not writable, the result is nullopt and the callers skip.
  if (::stat(base.c_str(), &temporary) != 0 || ::stat("/dev/shm", &shared) != 0 ||
      temporary.st_dev == shared.st_dev || ::access("/dev/shm", W_OK) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path("/dev/shm");
}

TEST(TryHardLink, LinksOnOneVolumeAndDeclinesAcrossVolumes) {
  testing::TempDir dir;
  testing::write_file(dir / "source.mp4", "video");
  EXPECT_EQ(try_hard_link(dir / "source.mp4", dir / "link.mp4"), HardLinkResult::linked);
  // True only if both names lead to the same file, which a copy with equal bytes would not pass.
  EXPECT_TRUE(std::filesystem::equivalent(dir / "source.mp4", dir / "link.mp4"));

  // An existing name is not a reason to copy: it reaches the caller.
  EXPECT_THROW(try_hard_link(dir / "source.mp4", dir / "link.mp4"), PlatformError);
  EXPECT_THROW(try_hard_link(dir / "missing.mp4", dir / "other.mp4"), PlatformError);

  const auto other = other_volume_folder();
  if (!other) {
    GTEST_SKIP() << "no second file system at hand";
  }
  // The folder is shared with other programs, so the name borrows that of this test's temporary
  // folder.
  const auto link = *other / ("vosketra-link-" + dir.path().filename().string());
  // Crossing volumes is reported as a result instead of an exception, so a caller can tell it from
  // a real error and copy instead.
  EXPECT_EQ(try_hard_link(dir / "source.mp4", link), HardLinkResult::not_possible);
  EXPECT_FALSE(std::filesystem::exists(link));
}

TEST(CopyFileAtomic, CopiesBytesModeAndTimesAndReplaces) {
  testing::TempDir dir;
  const auto source = dir / "source.mp4";
  // 3 MiB plus 3 bytes, 3145731 in all: the odd tail would be lost by a copy that handles whole
  // blocks only.
  testing::write_file(source, std::string(3 << 20, 'v') + "end");
  std::filesystem::permissions(source, std::filesystem::perms(0640));
  // Thirty hours back, so the time of the copying itself cannot pass for the source's time.
  const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(30);
  std::filesystem::last_write_time(source, stamp);
  testing::write_file(dir / "out" / "copy.mp4", "older copy");

  copy_file_atomic(source, dir / "out" / "copy.mp4");

  EXPECT_EQ(testing::read_file(dir / "out" / "copy.mp4"), testing::read_file(source));
  EXPECT_EQ(std::filesystem::status(dir / "out" / "copy.mp4").permissions(),
            std::filesystem::perms(0640));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "out" / "copy.mp4"), stamp);
  // The result must be a file of its own; a hard link would pass all the checks above.
  EXPECT_FALSE(std::filesystem::equivalent(source, dir / "out" / "copy.mp4"));
  // The copy is the only entry, so no temporary was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
}

// A copy cut short leaves the destination as it was and no temporary file beside it.
TEST(CopyFileAtomic, AnInterruptedCopyLeavesNoPartialFile) {
  testing::TempDir dir;
  const auto source = dir / "source.mp4";
  testing::write_file(source, std::string(256 << 10, 'v'));
  testing::write_file(dir / "out" / "kept.mp4", "older copy");
  {
    // The source, 262144 bytes, is written before the limit of 65536 applies, so each copy fails
    // with at most a quarter written. The block ends the limit before the results are checked.
    const testing::ScopedFileSizeLimit limit(64 << 10);
    EXPECT_THROW(copy_file_atomic(source, dir / "out" / "fresh.mp4"), PlatformError);
    EXPECT_THROW(copy_file_atomic(source, dir / "out" / "kept.mp4"), PlatformError);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "fresh.mp4"));
  EXPECT_EQ(testing::read_file(dir / "out" / "kept.mp4"), "older copy");
  // The one entry is kept.mp4.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
}

TEST(CopyFileAtomic, CopiesAcrossVolumes) {
  const auto other = other_volume_folder();
  if (!other) {
    GTEST_SKIP() << "no second file system at hand";
  }
  testing::TempDir dir;
  testing::write_file(dir / "source.mp4", "video");
  const auto copy = *other / ("vosketra-copy-" + dir.path().filename().string());
  copy_file_atomic(dir / "source.mp4", copy);
  EXPECT_EQ(testing::read_file(copy), "video");
  // The copy lies outside the TempDir, so the test removes it itself.
  std::filesystem::remove(copy);
}

}  // namespace
}  // namespace vosketra::platform
