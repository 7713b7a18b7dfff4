/*
 * Checks how a list of sessions is cut down to those still being recorded. Each table row writes
 * room state records into a temporary runtime folder, moves a scripted clock, reads the records
 * back as reports and hands them with the sessions to the filter. Writing and reading share that
 * clock, so a record's age at reading is exactly what the row adds. The fixture supplies the
 * folders, the configuration and the clock.
 */
#include "roles/recording_rooms.hpp"

#include <gtest/gtest.h>

#include "base/room_state.hpp"
#include "config/utils.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::recording_rooms {
namespace {

namespace fs = std::filesystem;

class RecordingRooms : public ::testing::Test {
 protected:
  // data_env_ takes its value from root_, so root_ must stay declared before it. Both are ready
  // when the body resets the fixed paths and creates the folders.
  RecordingRooms() : data_env_(std::string(utils::kDataRootEnv), root_.path().string()) {
    utils::reset_fixed_paths_for_testing();
    fs::create_directories(root_ / "runtime");
    fs::create_directories(root_ / "account");
    config_ =
        Json{{"paths",
              {{"recordings", (root_ / "rec").string()},
               {"outputs", (root_ / "out").string()},
               {"logs", (root_ / "logs").string()},
               {"runtime", (root_ / "runtime").string()},
               {"account_runtime", (root_ / "account").string()}}},
             {"anchors", Json::array({{{"name", "甲"}, {"room_id", "11"}},
                                      {{"name", "乙"}, {"room_id", "22"}},
                                      {{"name", "丙"}, {"room_id", "33"}, {"enabled", false}}})}};
  }
  ~RecordingRooms() override { utils::reset_fixed_paths_for_testing(); }

  void tell(std::string_view room, room_state::State state) const {
    room_state::RoomState record;
    record.room_id = std::string(room);
    record.state = state;
    record.pid = platform::current_process_id();
    room_state::write_room_state(root_ / "runtime", record, time_);
  }

  testing::TempDir root_;
  testing::ScopedEnv data_env_;
  Json config_;
  testing::ScriptedTime time_{std::chrono::seconds(1'800'000'000)};
};

// Sessions of rooms 11 and 22 left at `recording`, one of 33 that has ended, and one that names
// no room: only the rooms whose own record says they record are still recorded. The killed tree
// and the room disabled meanwhile leave none.
TEST_F(RecordingRooms, ASessionCountsAsRecordedOnlyWhileItsRoomSaysItRecords) {
  using room_state::State;
  // The second status has a capital letter and a trailing space, yet must count as in progress.
  // The session with a null room_id matches no room: it is kept once an enabled room records and
  // dropped when none does.
  const Json sessions = Json::array({{{"status", "recording"}, {"room_id", "11"}},
                                     {{"status", "Reconnecting "}, {"room_id", "22"}},
                                     {{"status", "completed"}, {"room_id", "33"}},
                                     {{"status", "recording"}, {"room_id", nullptr}},
                                     {{"status", "recording"}, {"room_id", "33"}}});
  const auto rooms_of = [](const Json& kept) {
    std::vector<std::string> rooms;
    for (const auto& session : kept) {
      rooms.push_back(json_text::as_text(session["room_id"]));
    }
    return rooms;
  };
  // `kept` follows the order of the sessions, with an empty text for the one that names no room.
  // In the second row room 11 is offline and 22 records, which leaves "22" and then "".
  const struct {
    const char* name;
    std::optional<State> room_11;  // nullopt: no record
    std::optional<State> room_22;
    std::chrono::seconds age;
    std::vector<std::string> kept;
  } rows[] = {
      {"the whole tree was killed: no record", std::nullopt, std::nullopt, {}, {}},
      {"room 22 records", State::offline, State::recording, {}, {"22", ""}},
      {"both record", State::recording, State::recording, {}, {"11", "22", ""}},
      {"watched, not recorded", State::watching, State::recording_failing, {}, {}},
      {"a recording whose monitor stopped writing",
       State::recording,
       std::nullopt,
       std::chrono::seconds(36),
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [room, state] : {std::pair{"11", row.room_11}, std::pair{"22", row.room_22}}) {
      // The rows share one runtime folder, so a record of the previous row would otherwise stand
      // in for a room whose row says nullopt.
      room_state::remove_room_state(root_ / "runtime", room);
      if (state) {
        tell(room, *state);
      }
    }
    // A disabled room's monitor of an earlier start records nothing anyone is shown.
    tell("33", State::recording);
    // The clock moves after the records are written. In the last row room 11 still says it
    // records, but that was 36 seconds ago, so no session is kept.
    time_.elapsed += row.age;
    EXPECT_EQ(rooms_of(sessions_still_recorded(room_reports::read_room_reports(config_, time_),
                                               sessions)),
              row.kept);
  }
}

}  // namespace
}  // namespace vosketra::recording_rooms
