#include "roles/recording_rooms.hpp"

#include <filesystem>
#include <system_error>

#include "base/lock_probe.hpp"
#include "base/text.hpp"
#include "config/instance_lock.hpp"
#include "roles/service.hpp"

namespace vosketra::recording_rooms {
namespace {

namespace fs = std::filesystem;

bool is_active(const Json& session) {
  if (!session.is_object()) {
    return false;
  }
  const std::string status =
      text::to_lower(text::trim(json_text::as_text(session.value("status", Json()))));
  return status == "starting" || status == "recording" || status == "reconnecting";
}

// The room a held monitor lock records, or nullopt when that cannot be told.
std::optional<std::string> room_of_holder(const Json& config, const fs::path& lock, long long pid) {
  if (const auto room = instance_lock::monitor_room_of_lock_name(lock.filename().string())) {
    return room;
  }
  const auto heartbeat = service::monitor_lock_heartbeat(config, lock, pid);
  if (!heartbeat || heartbeat->room_id.empty()) {
    return std::nullopt;
  }
  return heartbeat->room_id;
}

}  // namespace

RecordingRooms recording_rooms(const Json& config) {
  RecordingRooms found;
  try {
    const auto locks = lock_probe::monitor_lock_holders(service::coordination_runtime(config));
    if (!locks) {
      found.any = true;
      return found;
    }
    for (const auto& [lock, holder] : *locks) {
      if (!holder) {
        found.any = true;
        continue;
      }
      if (!holder->held) {
        continue;
      }
      if (!holder->pid) {
        found.any = true;
        continue;
      }
      if (!service::process_matches_desktop_role(*holder->pid, config, service::kMonitorRole)) {
        continue;
      }
      if (const auto room = room_of_holder(config, lock, *holder->pid)) {
        found.rooms.insert(*room);
      } else {
        found.any = true;
      }
    }
  } catch (const std::exception&) {
    found.any = true;
  }
  return found;
}

Json sessions_still_recorded(const Json& config, const Json& sessions) {
  Json kept = Json::array();
  if (!sessions.is_array()) {
    return kept;
  }
  std::optional<RecordingRooms> rooms;
  for (const auto& session : sessions) {
    if (!is_active(session)) {
      continue;
    }
    if (!rooms) {
      rooms = recording_rooms(config);
    }
    if (rooms->may_record(json_text::as_text(session.value("room_id", Json())))) {
      kept.push_back(session);
    }
  }
  return kept;
}

}  // namespace vosketra::recording_rooms
