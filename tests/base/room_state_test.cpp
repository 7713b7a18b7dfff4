/*
 * Checks the small per-room record through which a monitor or supervisor tells others what a room
 * is doing. The tests write a record with write_room_state, let scripted time pass or damage the
 * file, and read it back with read_room_state. Whether a process lives and whether it holds a lock
 * are answered by functions passed in, so no real process is needed. A record that cannot be
 * believed reads as unknown. A monitor that still holds its room's lock is reported even then,
 * because the room may be recording.
 */
#include "base/room_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::room_state {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Made-up process ids. They are only ever compared with each other through alive, never looked up
// in the system.
constexpr long long kLiving = 4242;
constexpr long long kDead = 4343;

bool alive(long long pid) { return pid == kLiving; }

// Fills in only what decides whether a record is believed. Its other fields keep their defaults,
// so a record made here also shows what a transition clears.
RoomState record_of(State state, Writer writer = Writer::monitor, long long pid = kLiving) {
  RoomState record;
  record.room_id = "111";
  record.state = state;
  record.writer = writer;
  record.pid = pid;
  return record;
}

// What a reporter reads back, for each way a record can be written or left behind.
TEST(ReadRoomState, EachRecordReadsAsWrittenOrUnknown) {
  // age is how long after the write the record is read, and read is the state the reader must then
  // see.
  struct Case {
    const char* name;
    State state;
    Writer writer;
    long long pid;
    seconds age;
    State read;
  };
  // A monitor's state is believed for 35 seconds and is stale at 36. The supervisor's own states
  // do not age like that: a pause still holds after ten hours, but only while the supervisor
  // lives. The state decides which rule applies, not the writer alone, so "recording" written by
  // the supervisor goes stale too.
  const Case cases[] = {
      {"watching", State::watching, Writer::monitor, kLiving, seconds(0), State::watching},
      {"offline", State::offline, Writer::monitor, kLiving, seconds(10), State::offline},
      {"source failing", State::source_failing, Writer::monitor, kLiving, seconds(0),
       State::source_failing},
      {"recording starting", State::recording_starting, Writer::monitor, kLiving, seconds(0),
       State::recording_starting},
      {"recording", State::recording, Writer::monitor, kLiving, seconds(35), State::recording},
      {"recording failing", State::recording_failing, Writer::monitor, kLiving, seconds(0),
       State::recording_failing},
      {"low disk", State::low_disk, Writer::monitor, kLiving, seconds(0), State::low_disk},
      {"stopping", State::stopping, Writer::monitor, kLiving, seconds(0), State::stopping},
      {"stopped", State::stopped, Writer::monitor, kLiving, seconds(0), State::stopped},
      {"monitor starting", State::monitor_starting, Writer::supervisor, kLiving, seconds(0),
       State::monitor_starting},
      {"monitor failing", State::monitor_failing, Writer::supervisor, kLiving, seconds(600),
       State::monitor_failing},
      {"lock held", State::lock_held, Writer::supervisor, kLiving, seconds(0), State::lock_held},
      {"lock unusable", State::lock_unusable, Writer::supervisor, kLiving, seconds(0),
       State::lock_unusable},
      {"paused for hours", State::paused, Writer::supervisor, kLiving, seconds(36000),
       State::paused},
      {"not monitored", State::not_monitored, Writer::supervisor, kLiving, seconds(0),
       State::not_monitored},
      {"stale recording", State::recording, Writer::monitor, kLiving, seconds(36), State::unknown},
      {"recording of a dead monitor", State::recording, Writer::monitor, kDead, seconds(0),
       State::unknown},
      {"pause of a dead supervisor", State::paused, Writer::supervisor, kDead, seconds(0),
       State::unknown},
      {"monitor's state from the supervisor goes stale", State::recording, Writer::supervisor,
       kLiving, seconds(36), State::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir runtime;
    testing::ScriptedTime time(seconds(1'800'000'000));
    write_room_state(runtime.path(), record_of(c.state, c.writer, c.pid), time);
    // Moves the scripted clock instead of sleeping, so an age of hours costs nothing.
    time.elapsed += c.age;
    const RoomState read = read_room_state(runtime.path(), "111", time, alive);
    // The room asked for is filled in even when the state is unknown.
    EXPECT_EQ(read.room_id, "111");
    EXPECT_EQ(state_name(read.state), state_name(c.read));
  }
}

// A file that is no record of this room reads as unknown: never a crash, never a stall.
TEST(ReadRoomState, ForeignMissingOrBrokenFilesAreUnknown) {
  testing::TempDir runtime;
  testing::ScriptedTime time(seconds(1'800'000'000));
  write_room_state(runtime.path(), record_of(State::recording), time);
  const fs::path path = room_state_path(runtime.path(), "111");
  // The valid text the cases below are cut from, so that several of them differ from a good record
  // in one respect only.
  const std::string whole = json_text::read_text_file(path).value();
  struct Case {
    const char* name;
    std::string content;
  };
  // The binary text is built with its length of 4, as it starts with a zero byte that would
  // otherwise end it. The huge record is still valid JSON, since only blanks are added; its size
  // alone makes it unreadable.
  const Case cases[] = {
      {"not json", "{\"room_id\": \"111\", \"state\": \"recor"},
      {"not an object", "[\"recording\"]"},
      {"binary", std::string("\0\xff\x01{", 4)},
      {"another room",
       whole.substr(0, whole.find("111")) + "222" + whole.substr(whole.find("111") + 3)},
      {"a state nobody writes", whole.substr(0, whole.find("recording")) + "streaming" +
                                    whole.substr(whole.find("recording") + 9)},
      {"huge", whole + std::string(kRecordSizeLimit, ' ')},
  };
  // The untouched record reads well, so each unknown below comes from the changed content and not
  // from the set-up.
  EXPECT_EQ(read_room_state(runtime.path(), "111", time, alive).state, State::recording);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.content);
    EXPECT_EQ(read_room_state(runtime.path(), "111", time, alive).state, State::unknown);
  }
  fs::remove(path);
  EXPECT_EQ(read_room_state(runtime.path(), "111", time, alive).state, State::unknown);
  // A runtime folder that does not exist is treated like a missing record.
  EXPECT_EQ(read_room_state(runtime.path() / "missing", "111", time, alive).state, State::unknown);

  // What is no file at all, in the record's place, is read as nothing and never waited on;
  // a writer replaces it.
  const fs::path pipe = runtime.path() / "pipe";
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // put places the odd object where the record belongs. Reading a pipe could wait for ever and
  // /dev/zero never ends, so the reader must turn both away without reading to an end.
  const struct {
    const char* name;
    std::function<void()> put;
  } places[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to a pipe", [&] { fs::create_symlink(pipe, path); }},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", path); }},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    place.put();
    EXPECT_EQ(read_room_state(runtime.path(), "111", time, alive).state, State::unknown);
    // The writer has to put a regular record in the place of the pipe or link. Writing through the
    // link to /dev/zero would lose the record, and the read that follows would not find offline.
    write_room_state(runtime.path(), record_of(State::offline), time);
    EXPECT_EQ(read_room_state(runtime.path(), "111", time, alive).state, State::offline);
    // Frees the name for the next case, since neither mkfifo nor create_symlink replaces an
    // existing entry.
    fs::remove(path);
  }
}

// A state written again keeps when it began; a new state, or the same state from a new
// writer, begins anew and replaces everything the one before said.
TEST(WriteRoomState, SinceKeptOnTheSameStateAndATransitionReplacesTheRest) {
  testing::TempDir runtime;
  testing::ScriptedTime time(seconds(1'800'000'000));
  RoomState failing = record_of(State::recording_failing);
  failing.failures = 3;
  // Longer than the limit on purpose; it must come back cut to kReasonLimit, counted by
  // text::length.
  failing.reason = std::string(300, 'x');
  failing.retry_at = "2027-01-15T08:00:30+08:00";
  write_room_state(runtime.path(), failing, time);
  const std::string began = read_room_state(runtime.path(), "111", time, alive).since;
  // Same state, same writer, 20 seconds later: since stays while updated_at and the failure count
  // move on.
  time.elapsed += seconds(20);
  failing.failures = 4;
  write_room_state(runtime.path(), failing, time);
  RoomState read = read_room_state(runtime.path(), "111", time, alive);
  EXPECT_EQ(read.since, began);
  EXPECT_NE(read.updated_at, began);
  EXPECT_EQ(read.failures, 4);
  EXPECT_EQ(text::length(read.reason), kReasonLimit);

  time.elapsed += seconds(5);
  // The new record says nothing of failures, a reason or a retry time, so those of the failing
  // state must not survive into it.
  write_room_state(runtime.path(), record_of(State::recording), time);
  read = read_room_state(runtime.path(), "111", time, alive);
  EXPECT_EQ(read.state, State::recording);
  EXPECT_EQ(read.since, read.updated_at);
  EXPECT_NE(read.since, began);
  EXPECT_EQ(read.failures, 0);
  EXPECT_EQ(read.reason, "");
  EXPECT_EQ(read.retry_at, "");

  time.elapsed += seconds(5);
  const std::string recording_since = read.since;
  // The same state under another process id, 4243, counts as a new writer, so since starts again.
  write_room_state(runtime.path(), record_of(State::recording, Writer::monitor, kLiving + 1), time);
  // alive knows only 4242 and would make this record unknown, so here every process counts as
  // living.
  read = read_room_state(runtime.path(), "111", time, [](long long) { return true; });
  EXPECT_NE(read.since, recording_since);
}

// A monitor's record gone stale names the monitor only while it still holds its room's lock
// (the owner's or the room's own): then the room may be recording, and the guards count it.
TEST(ReadRoomState, AStaleRecordOfAMonitorHoldingItsRoomMayBeRecording) {
  struct Case {
    const char* name;
    State state;
    Writer writer;
    long long pid;
    const char* held_lock;  // the lock the writer holds; nullptr: none
    // Whether the reader should find that the monitor still holds this room.
    bool holds_room;
  };
  const Case cases[] = {
      {"owner frozen while recording", State::recording, Writer::monitor, kLiving, "monitor.lock",
       true},
      {"room monitor unable to write", State::watching, Writer::monitor, kLiving,
       "monitor_111.lock", true},
      {"another room's lock", State::recording, Writer::monitor, kLiving, "monitor_222.lock",
       false},
      {"no lock held", State::recording, Writer::monitor, kLiving, nullptr, false},
      {"a dead monitor", State::recording, Writer::monitor, kDead, "monitor.lock", false},
      {"the supervisor's stale copy of a monitor's state", State::recording, Writer::supervisor,
       kLiving, "monitor.lock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir runtime;
    testing::ScriptedTime time(seconds(1'800'000'000));
    write_room_state(runtime.path(), record_of(c.state, c.writer, c.pid), time);
    // One second past the 35 for which a monitor's record is believed.
    time.elapsed += seconds(36);
    std::vector<std::string> asked;
    // Stands in for the system's lock lookup and notes each lock it is asked about. It says yes
    // only for the right process and the exact path in the runtime folder, so a reader asking
    // about the wrong lock gets no for an answer.
    const auto holds = [&](long long pid, const fs::path& lock) {
      asked.push_back(lock.filename().string());
      return c.held_lock != nullptr && pid == c.pid && lock == runtime.path() / c.held_lock;
    };
    const RoomState read = read_room_state(runtime.path(), "111", time, alive, holds);
    // The lock does not bring the old state back; it only tells that a monitor is still there.
    EXPECT_EQ(read.state, State::unknown);
    EXPECT_EQ(read.monitor_holds_room, c.holds_room);
    EXPECT_EQ(may_be_recording(read), c.holds_room);
    // The process id is handed on only with a held lock. Otherwise it is 0, so nobody takes a
    // stale id for a working monitor.
    EXPECT_EQ(read.pid, c.holds_room ? c.pid : 0);
    if (c.writer == Writer::supervisor || c.pid == kDead) {
      EXPECT_TRUE(asked.empty()) << "the locks are looked at for a living monitor's record alone";
    }
  }
  // A fresh record is believed without a look at the locks.
  testing::TempDir runtime;
  testing::ScriptedTime time(seconds(1'800'000'000));
  write_room_state(runtime.path(), record_of(State::recording), time);
  // The state alone answers for a fresh record, so the lookup passed here fails the test if it is
  // called at all.
  const RoomState read =
      read_room_state(runtime.path(), "111", time, alive, [](long long, const fs::path&) -> bool {
        ADD_FAILURE() << "a lock was looked at";
        return false;
      });
  EXPECT_TRUE(may_be_recording(read));
  EXPECT_FALSE(read.monitor_holds_room);
}

// A monitor keeps its unchanged record fresh by its modification time alone: the record reads
// fresh while that time is recent, whatever its written time says, and goes stale without it.
TEST(ReadRoomState, ARecordKeptFreshByItsModificationTime) {
  testing::TempDir runtime;
  // The scripted clock starts at the real time in this test, because modification times are set
  // from the real clock and the two must be comparable.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  testing::ScriptedTime time(std::chrono::duration_cast<std::chrono::nanoseconds>(now));
  write_room_state(runtime.path(), record_of(State::offline), time);
  const fs::path path = room_state_path(runtime.path(), "111");
  // From here the written time is 60 seconds old, well past the 35 allowed, so only the
  // modification time can keep the record fresh.
  time.elapsed += seconds(60);
  // Sixty seconds ahead of the real clock is the present on the scripted one.
  fs::last_write_time(path, fs::file_time_type::clock::now() + seconds(60));
  EXPECT_EQ(read_room_state(runtime.path(), "111", time, alive).state, State::offline);
  // On the scripted clock the modification time is now about 120 seconds old and the written time
  // 60, so neither is recent.
  fs::last_write_time(path, fs::file_time_type::clock::now() - seconds(60));
  EXPECT_EQ(read_room_state(runtime.path(), "111", time, alive).state, State::unknown);
}

}  // namespace
}  // namespace vosketra::room_state
