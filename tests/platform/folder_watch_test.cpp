#include "vosketra/platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Long enough that a change is never missed, short enough for the waits that must time out.
constexpr milliseconds kPrompt{5000};
constexpr milliseconds kQuiet{50};

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(FolderWatch, EachKindOfChangeInAWatchedFolderEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
  };
  const Case cases[] = {
      {"created", [](const fs::path& f) { write(f / "update.freeze", "x"); }},
      {"renamed in",
       [](const fs::path& f) {
         write(f.parent_path() / "staged", "x");
         fs::rename(f.parent_path() / "staged", f / "monitor.paused");
       }},
      {"removed", [](const fs::path& f) { fs::remove(f / "existing"); }},
      {"rewritten", [](const fs::path& f) { write(f / "existing", "y"); }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    testing::TempDir dir;
    const fs::path folder = dir.path() / "runtime";
    fs::create_directories(folder);
    write(folder / "existing", "x");
    FolderWatch watch({folder});
    ASSERT_TRUE(watch.active());
    EXPECT_FALSE(watch.wait(kQuiet));
    std::thread changer([&] { test_case.change(folder); });
    EXPECT_TRUE(watch.wait(kPrompt));
    changer.join();
    EXPECT_TRUE(watch.active());
  }
}

// Records rewritten beside the markers every few seconds are passed over by a watch of the
// markers' names; a marker still ends the wait at once.
TEST(FolderWatch, AWatchOfNamesSleepsThroughOtherEntriesChanges) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "runtime";
  fs::create_directories(folder);
  FolderWatch watch({folder}, {"monitor.paused", "update.freeze"});
  ASSERT_TRUE(watch.active());
  write(folder / ".room_state_1.json.tmp", "{}");
  fs::rename(folder / ".room_state_1.json.tmp", folder / "room_state_1.json");
  write(folder / "room_state_1.json", "{ }");
  fs::remove(folder / "room_state_1.json");
  EXPECT_FALSE(watch.wait(kQuiet));
  std::thread changer([&] { write(folder / "update.freeze", "x"); });
  EXPECT_TRUE(watch.wait(kPrompt));
  changer.join();
  watch.wake();
  EXPECT_TRUE(watch.wait(kPrompt)) << "a wake still ends it";
}

// Nor does a record kept fresh by its modification time alone wake a watch of its folder.
TEST(FolderWatch, ChangesInOtherFoldersAndSubfoldersAndTimesAloneLeaveItAsleep) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "runtime" / "inner");
  fs::create_directories(dir.path() / "elsewhere");
  write(dir.path() / "runtime" / "room_state_1.json", "{}");
  const auto record = file_facts(dir.path() / "runtime" / "room_state_1.json");
  ASSERT_TRUE(record.has_value());
  FolderWatch watch({dir.path() / "runtime"});
  write(dir.path() / "elsewhere" / "heartbeat.json", "{}");
  write(dir.path() / "runtime" / "inner" / "heartbeat.json", "{}");
  ASSERT_TRUE(mark_modified_now(dir.path() / "runtime" / "room_state_1.json", record->id));
  EXPECT_FALSE(watch.wait(kQuiet));
}

TEST(FolderWatch, AWakeEndsTheWaitRunningOrTheNextOne) {
  testing::TempDir dir;
  FolderWatch watch({dir.path()});
  watch.wake();
  EXPECT_TRUE(watch.wait(kPrompt));
  EXPECT_FALSE(watch.wait(kQuiet));  // the wake was used up
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(20));  // the pause before the other thread wakes
    watch.wake();
  });
  EXPECT_TRUE(watch.wait(kPrompt));
  waker.join();
}

TEST(FolderWatch, AFolderItCannotWatchLeavesItBlindButWakeable) {
  testing::TempDir dir;
  FolderWatch missing({dir.path(), dir.path() / "missing"});
  EXPECT_FALSE(missing.active());
  write(dir.path() / "update.freeze", "x");
  missing.wake();
  EXPECT_TRUE(missing.wait(kPrompt));

  // A watched folder that goes makes the watch blind: its markers must be looked at again.
  fs::create_directories(dir.path() / "runtime");
  FolderWatch gone({dir.path() / "runtime"});
  ASSERT_TRUE(gone.active());
  fs::remove(dir.path() / "runtime");
  EXPECT_TRUE(gone.wait(kPrompt));
  EXPECT_FALSE(gone.active());
}

}  // namespace
}  // namespace vosketra::platform
