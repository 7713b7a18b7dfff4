#include "desktop/shell/room_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/lock_probe.hpp"
#include "base/room_state.hpp"
#include "support/eventually.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::testing {
namespace {

using room_state::State;
using shell::room_picture;
using shell::RoomWatch;
using std::chrono::seconds;

class RoomWatchTest : public ::testing::Test {
 protected:
  // Written by this process, `age` ago: a living writer, fresh unless told otherwise.
  void tell(std::string_view room, State state, std::string reason = {}, int failures = 0,
            seconds age = {}) const {
    room_state::RoomState record;
    record.room_id = std::string(room);
    record.state = state;
    record.pid = ::getpid();
    record.reason = std::move(reason);
    record.failures = failures;
    ScriptedTime written(std::chrono::system_clock::now().time_since_epoch() - age);
    room_state::write_room_state(runtime, record, written);
  }

  TempDir temp;
  std::filesystem::path runtime = temp / "runtime";
};

// What the page is told about is what a reporter reads: a monitor writing the same words again
// to keep its record fresh is no change; a new state, reason or failure count is, and so is a
// record that went stale or was removed without anything else being written.
TEST_F(RoomWatchTest, APictureChangesWithWhatAReporterReadsOnly) {
  const std::string missing = room_picture(runtime);
  std::filesystem::create_directories(runtime);
  EXPECT_EQ(room_picture(runtime), missing);  // no folder and an empty one hold no rooms

  tell("111", State::watching);
  const std::string watching = room_picture(runtime);
  EXPECT_NE(watching, missing);
  tell("111", State::watching, {}, 0, seconds(3));
  EXPECT_EQ(room_picture(runtime), watching) << "a refresh is no news";

  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"its room is found offline", [&] { tell("111", State::offline); }},
      {"it records", [&] { tell("111", State::recording); }},
      {"it fails", [&] { tell("111", State::recording_failing, "录制意外中断", 1); }},
      {"it fails again", [&] { tell("111", State::recording_failing, "录制意外中断", 2); }},
      {"another room is named", [&] { tell("222", State::lock_held, "被其他程序占用"); }},
      {"that room's record goes", [&] { room_state::remove_room_state(runtime, "222"); }},
  };
  std::string before = watching;
  for (const auto& step : steps) {
    step.act();
    const std::string after = room_picture(runtime);
    EXPECT_NE(after, before) << step.name;
    before = after;
  }

  // Nothing is written, yet the monitor's word goes stale: the room is no longer known.
  tell("111", State::recording);
  ScriptedTime later(std::chrono::system_clock::now().time_since_epoch() + seconds(36));
  EXPECT_NE(room_picture(runtime, later), room_picture(runtime));
}

// A monitor's stale record reads one way while that monitor still holds its room's lock (it may
// be recording) and another once it has let go, though nothing new is written: a frozen monitor
// that then dies is news for the page.
TEST_F(RoomWatchTest, AFrozenMonitorLettingGoOfItsRoomIsNews) {
  std::filesystem::create_directories(runtime);
  tell("111", State::recording);
  platform::FileLock lock(runtime / lock_probe::monitor_room_lock_name("111"));
  ASSERT_TRUE(lock.try_lock());
  const ScriptedTime later(std::chrono::system_clock::now().time_since_epoch() + seconds(36));
  const std::string held = room_picture(runtime, later);
  lock.unlock();
  EXPECT_NE(room_picture(runtime, later), held);
}

TEST_F(RoomWatchTest, AFolderThatCannotBeListedIsAPictureOfItsOwn) {
  write_file(runtime, "a file where the folder belongs");
  const std::string unlisted = room_picture(runtime);
  std::filesystem::remove(runtime);
  EXPECT_NE(room_picture(runtime), unlisted);
}

// What the watch read when it was made is not told, each change after it is, also in a runtime
// folder that only appears once the watch runs; ending the watch ends its thread promptly.
TEST_F(RoomWatchTest, TellsEachChangeAfterTheFirstReading) {
  std::atomic<int> told{0};
  {
    RoomWatch watch(runtime, [&] { ++told; });
    std::filesystem::create_directories(runtime);
    tell("111", State::monitor_starting);
    ASSERT_TRUE(eventually([&] { return told.load() == 1; })) << told.load();
    tell("111", State::recording);
    ASSERT_TRUE(eventually([&] { return told.load() == 2; }));
    // Rewriting the same state, as a monitor does every few seconds, tells nothing; the next
    // change is told once.
    tell("111", State::recording);
    tell("111", State::recording_failing, "录制意外中断", 1);
    ASSERT_TRUE(eventually([&] { return told.load() >= 3; }));
  }
  EXPECT_EQ(told.load(), 3);
}

TEST_F(RoomWatchTest, ARoomAlreadyRecordingWhenTheWatchStartsIsNotTold) {
  std::filesystem::create_directories(runtime);
  tell("111", State::recording);
  std::atomic<int> told{0};
  {
    RoomWatch watch(runtime, [&] { ++told; });
    tell("222", State::offline);
    ASSERT_TRUE(eventually([&] { return told.load() == 1; })) << told.load();
  }
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace vosketra::testing
