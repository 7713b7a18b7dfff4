// Which rooms of this installation are being recorded now, as each room's state record tells,
// for the guards that must not stop a recording (they fail closed) and for what the seller is
// told: a session whose room's state is no fresh `recording` is not being recorded, whatever its
// record still says. Stateless; thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "roles/room_reports.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::recording_rooms {

struct RecordingRooms {
  std::set<std::string> rooms;

  // A session that names no room may be any recording monitor's.
  bool may_record(std::string_view room) const {
    return room.empty() ? !rooms.empty() : rooms.contains(std::string(room));
  }
};

// The enabled rooms that may be recorded now: a fresh `recording` or `recording_starting` of a
// living monitor, or a monitor that holds its room and tells nothing (frozen, or unable to
// write its record). For the guards; never throws.
RecordingRooms recording_rooms(const Json& config,
                               const platform::Clock& clock = platform::real_clock());

// Whether a session record (`status`, `room_id`) says it is being recorded (starting,
// recording, reconnecting).
bool is_active(const Json& session);

// The sessions of `sessions` (records with `status` and `room_id`) that are active and whose
// room reads `recording` in `rooms`: a monitor that died (killed, crashed, or its whole tree
// killed) or a room no longer monitored leaves its session looking recorded until it is closed.
// Never throws.
Json sessions_still_recorded(const std::vector<room_reports::RoomReport>& rooms,
                             const Json& sessions);

}  // namespace vosketra::recording_rooms
