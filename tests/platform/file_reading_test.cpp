#include "vosketra/platform/file_reading.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "support/temp_dir.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 64;

// What a product's folder may hold in a file's place, made at `at`.
struct Hostile {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& at)> make;
  const char* words;  // what the refusal says, in words
  int code;
};

const Hostile kHostiles[] = {
    {"a pipe",
     [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
     "是命名管道，不是普通文件", EINVAL},
    {"a link to a pipe",
     [](const fs::path& folder, const fs::path& at) {
       ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
       fs::create_symlink(folder / "pipe", at);
     },
     "是命名管道，不是普通文件", EINVAL},
    {"a link to a device that never ends",
     [](const fs::path&, const fs::path& at) { fs::create_symlink("/dev/zero", at); },
     "是设备，不是普通文件", EINVAL},
    {"a folder", [](const fs::path&, const fs::path& at) { fs::create_directory(at); },
     "是文件夹，不是普通文件", EINVAL},
    {"a file larger than its reader takes",
     [](const fs::path&, const fs::path& at) {
       testing::write_file(at, std::string(kLimit + 1, 'x'));
     },
     "有 65 字节，超过读取上限 64 字节", EFBIG},
};

// Every hostile entry is refused at once with what it is in words; nothing waits on it (a
// wait would hold the test until ctest's limit).
TEST(FileReading, HostileFilesAreUnreadableInWordsAndNeverWaitedOn) {
  for (const Hostile& hostile : kHostiles) {
    testing::TempDir dir;
    const fs::path at = dir / "record.json";
    hostile.make(dir.path(), at);
    try {
      read_whole_file(at, kLimit);
      ADD_FAILURE() << hostile.name << " was read";
    } catch (const UnreadableFile& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(hostile.words), std::string::npos)
          << hostile.name << ": " << refusal.what();
      EXPECT_NE(std::string(refusal.what()).find(at.string()), std::string::npos) << hostile.name;
      EXPECT_EQ(refusal.code(), hostile.code) << hostile.name;
    }
    EXPECT_EQ(read_regular_file(at, kLimit), std::nullopt) << hostile.name;
    EXPECT_EQ(read_file_tail(at, kLimit).has_value(), hostile.code == EFBIG) << hostile.name;
  }
}

TEST(FileReading, ARegularFileWithinItsLimitIsReadWholeAndAMissingOneIsNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "record.json", std::string(kLimit, 'x'));
  EXPECT_EQ(read_whole_file(dir / "record.json", kLimit), std::string(kLimit, 'x'));
  EXPECT_EQ(read_regular_file(dir / "record.json", kLimit), std::string(kLimit, 'x'));
  fs::create_symlink(dir / "record.json", dir / "link.json");
  EXPECT_EQ(read_whole_file(dir / "link.json", kLimit), std::string(kLimit, 'x'));
  EXPECT_EQ(read_regular_file(dir / "link.json", kLimit), std::nullopt) << "a marker is no link";
  EXPECT_EQ(read_whole_file(dir / "absent.json", kLimit), std::nullopt);
  EXPECT_EQ(read_whole_file(dir / "no-folder" / "absent.json", kLimit), std::nullopt);
  EXPECT_FALSE(open_for_reading(dir / "absent.json", kLimit).valid());
}

// A log that is a pipe or a device is never opened for writing: neither the process's own log
// writer nor a child's output stream waits for a reader that never comes.
TEST(FileReading, LogsInAPipesPlaceAreNeverWaitedOn) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "vosket.log").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device.log");
  for (const char* name : {"vosket.log", "device.log"}) {
    errno = 0;
    EXPECT_FALSE(open_for_append(dir / name, FileAccess::everyone_reads).valid()) << name;
    EXPECT_TRUE(errno == ENXIO || errno == EINVAL) << name << " " << errno;
  }
  const ContainedDir logs = ContainedDir::open(dir.path());
  EXPECT_FALSE(logs.open_for_append("vosket.log", FileAccess::everyone_reads).valid());

  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "echo started"};
  options.standard_output = StreamSpec::append_to(dir / "vosket.log");
  options.standard_error = StreamSpec::append_to(dir / "device.log");
  ChildProcess child = ChildProcess::spawn(options);
  EXPECT_EQ(child.wait(), 0) << "the child runs, its output goes nowhere";
}

}  // namespace
}  // namespace vosketra::platform
