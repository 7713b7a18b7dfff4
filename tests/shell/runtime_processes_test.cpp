#include "desktop/shell/runtime_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/lock_probe.hpp"
#include "base/room_state.hpp"
#include "support/role_stand_in.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::testing {
namespace {

using shell::recording_rooms;

class RuntimeProcessesTest : public ::testing::Test {
 protected:
  RuntimeProcessesTest() { std::filesystem::create_directories(runtime); }

  std::filesystem::path lock(std::string_view room) const {
    return runtime / (room.empty() ? std::string(lock_probe::kMonitorLockName)
                                   : lock_probe::monitor_room_lock_name(room));
  }
  void write_api_record(long long pid) const {
    std::ofstream(runtime / "api.json", std::ios::trunc)
        << R"({"pid":)" << pid << R"(,"token":"t","boot_nonce":"n"})";
  }

  TempDir temp;
  std::filesystem::path data_root = std::filesystem::canonical(temp.path());
  std::filesystem::path runtime = data_root / "runtime";
};

// Which rooms may be recording: those whose state, written lately by a monitor that still runs,
// says it records or its recorder starts, and a stale record whose monitor still holds the room's
// lock (frozen, or unable to write), which a restart must not take down. A room merely watched,
// one whose monitor has ended or fallen silent without the room, and a held lock alone record
// nothing.
TEST_F(RuntimeProcessesTest, RoomsCountOnlyFreshRecordingStatesOfLivingWriters) {
  EXPECT_EQ(recording_rooms(temp / "no-such-root"), 0);
  EXPECT_EQ(recording_rooms(data_root), 0);
  const auto tell = [&](std::string_view room, room_state::State state, long long pid,
                        std::chrono::seconds age = {}) {
    room_state::RoomState record;
    record.room_id = std::string(room);
    record.state = state;
    record.pid = pid;
    ScriptedTime written(std::chrono::system_clock::now().time_since_epoch() - age);
    room_state::write_room_state(runtime, record, written);
    std::filesystem::last_write_time(room_state::room_state_path(runtime, room),
                                     std::filesystem::file_time_type::clock::now() - age);
  };
  RoleStandIn second("monitor", data_root);
  RoleStandIn owner("monitor", data_root, lock(""));
  tell("111", room_state::State::recording, ::getpid());
  tell("222", room_state::State::recording, second.pid());
  tell("333", room_state::State::offline, ::getpid());
  tell("444", room_state::State::recording_failing, ::getpid());
  tell("555", room_state::State::recording, ::getpid(), std::chrono::seconds(40));
  tell("666", room_state::State::recording, owner.pid(), std::chrono::seconds(40));
  tell("777", room_state::State::recording_starting, ::getpid());
  EXPECT_EQ(recording_rooms(data_root), 4);

  second.kill();
  EXPECT_EQ(recording_rooms(data_root), 3);
}

TEST_F(RuntimeProcessesTest, AFolderThatCannotBeReadIsNoAnswer) {
  std::filesystem::remove(runtime);
  write_file(runtime, "a file where the folder belongs");
  EXPECT_EQ(recording_rooms(data_root), std::nullopt);
}

// Only this data root's API is ended, and it ends even when stopped; api.json may name any pid.
TEST_F(RuntimeProcessesTest, OnlyTheStalledApiOfThisDataRootIsEnded) {
  TempDir elsewhere;
  RoleStandIn monitor("monitor", data_root);
  RoleStandIn other_root_api("api", elsewhere.path());
  RoleStandIn api("api", data_root, std::nullopt, RoleStandIn::OnTerminate::ignore);
  const std::vector<std::pair<std::string, pid_t>> refused = {
      {"a monitor", monitor.pid()},
      {"the API of another data root", other_root_api.pid()},
      {"this test program", ::getpid()},
  };
  for (const auto& [name, pid] : refused) {
    write_api_record(pid);
    EXPECT_FALSE(shell::end_stalled_api(data_root, std::chrono::milliseconds(100),
                                        std::chrono::milliseconds(100)))
        << name;
  }
  EXPECT_FALSE(monitor.process().poll());
  EXPECT_FALSE(other_root_api.process().poll());
  std::filesystem::remove(runtime / "api.json");
  EXPECT_FALSE(shell::end_stalled_api(data_root));

  // Stopped, and deaf to the request to end: ended at once after the grace.
  ASSERT_EQ(::kill(api.pid(), SIGSTOP), 0);
  write_api_record(api.pid());
  EXPECT_TRUE(
      shell::end_stalled_api(data_root, std::chrono::milliseconds(200), std::chrono::seconds(10)));
  EXPECT_TRUE(api.process().poll().has_value());
}

}  // namespace
}  // namespace vosketra::testing
