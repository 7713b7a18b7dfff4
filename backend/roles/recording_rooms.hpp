// Which rooms a monitor of this installation may be recording now, as the monitor locks and
// their holders' heartbeats show it: a session whose room no monitor holds is not being
// recorded, whatever its record still says. Stateless; thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace vosketra::recording_rooms {

struct RecordingRooms {
  std::set<std::string> rooms;
  // A lock that could not be read, or a holder whose room cannot be told: every room may be
  // recorded, and nothing is taken for gone on a guess.
  bool any = false;

  // A session that names no room may be any monitor's.
  bool may_record(std::string_view room) const {
    return any || (room.empty() ? !rooms.empty() : rooms.contains(std::string(room)));
  }
};

// The rooms whose monitor lock (monitor_<room>.lock, or monitor.lock with the room its holder's
// heartbeat names) is held by a monitor of this installation, or by a holder that cannot be
// named. A lock held by a program that is no monitor of ours records nothing. Never throws.
RecordingRooms recording_rooms(const Json& config);

// The sessions of `sessions` (records with `status` and `room_id`) that are active (starting,
// recording, reconnecting) and whose room a monitor may still be recording: a monitor that died
// (killed, crashed, or its whole tree killed) leaves its session looking recorded until it is
// closed. The locks are read only when some session is active. Never throws.
Json sessions_still_recorded(const Json& config, const Json& sessions);

}  // namespace vosketra::recording_rooms
