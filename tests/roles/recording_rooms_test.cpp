#include "roles/recording_rooms.hpp"

#include <gtest/gtest.h>

#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "roles/service.hpp"
#include "support/role_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::recording_rooms {
namespace {

namespace fs = std::filesystem;
using testing::RoleStandIn;

class RecordingRooms : public ::testing::Test {
 protected:
  RecordingRooms() : data_env_(std::string(utils::kDataRootEnv), root_.path().string()) {
    utils::reset_fixed_paths_for_testing();
    fs::create_directories(root_ / "runtime");
    fs::create_directories(root_ / "account");
    config_ = Json{{"paths",
                    {{"recordings", (root_ / "rec").string()},
                     {"outputs", (root_ / "out").string()},
                     {"logs", (root_ / "logs").string()},
                     {"runtime", (root_ / "runtime").string()},
                     {"account_runtime", (root_ / "account").string()}}}};
  }
  ~RecordingRooms() override { utils::reset_fixed_paths_for_testing(); }

  void write_owner_heartbeat(long long pid, std::string_view room) const {
    const std::string now = time_text::local_iso_now();
    testing::write_file(root_ / "account" / "monitor_health.json",
                        Json{{"schema_version", 1},
                             {"component", "monitor"},
                             {"pid", pid},
                             {"state", "recording"},
                             {"updated_at", now},
                             {"details", {{"anchor_room_id", room}}}}
                            .dump());
  }

  testing::TempDir root_;
  testing::ScopedEnv data_env_;
  Json config_;
};

// Sessions of rooms 11 and 22 left at `recording`, and one of 33 that has ended: only the rooms
// that a monitor of ours holds are still recorded. The killed tree holds none.
TEST_F(RecordingRooms, ASessionCountsAsRecordedOnlyWhileAMonitorHoldsItsRoom) {
  const Json sessions = Json::array({{{"status", "recording"}, {"room_id", "11"}},
                                     {{"status", "Reconnecting "}, {"room_id", "22"}},
                                     {{"status", "completed"}, {"room_id", "33"}},
                                     {{"status", "recording"}, {"room_id", nullptr}}});
  const auto rooms_of = [](const Json& kept) {
    std::vector<std::string> rooms;
    for (const auto& session : kept) {
      rooms.push_back(json_text::as_text(session["room_id"]));
    }
    return rooms;
  };
  const struct {
    const char* name;
    const char* lock;            // nullptr: nothing held
    std::string_view role;       // of the holder
    const char* heartbeat_room;  // the owner's heartbeat names it; nullptr: no heartbeat
    std::vector<std::string> kept;
  } rows[] = {
      {"the whole tree was killed: no lock held", nullptr, service::kMonitorRole, nullptr, {}},
      {"room 22's monitor", "monitor_22.lock", service::kMonitorRole, nullptr, {"22", ""}},
      {"the owner records room 11", "monitor.lock", service::kMonitorRole, "11", {"11", ""}},
      {"the owner's room cannot be told",
       "monitor.lock",
       service::kMonitorRole,
       nullptr,
       {"11", "22", ""}},
      {"a program that is no monitor holds room 22's lock",
       "monitor_22.lock",
       service::kApiRole,
       nullptr,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(root_ / "account" / "monitor_health.json");
    std::optional<RoleStandIn> holder;
    if (row.lock != nullptr) {
      holder.emplace(row.role, root_.path(), root_ / "runtime" / row.lock);
      if (row.heartbeat_room != nullptr) {
        write_owner_heartbeat(holder->pid(), row.heartbeat_room);
      }
    }
    EXPECT_EQ(rooms_of(sessions_still_recorded(config_, sessions)), row.kept);
  }
}

}  // namespace
}  // namespace vosketra::recording_rooms
