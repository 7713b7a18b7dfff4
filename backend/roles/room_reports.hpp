// What the status tells of the enabled rooms, read from each room's state record alone: every
// room with its state, the rooms that cannot record and why, whether a monitor watches, and
// which rooms record. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/room_state.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::room_reports {

struct RoomReport {
  std::string anchor_name;
  room_state::RoomState state;
};

// Every enabled room in configuration order with its state as a reporter may trust it, read
// once: whatever a status says of the rooms comes from this one reading. A room whose monitor
// holds it without telling carries the write failure its heartbeat names as its reason. Never
// throws: a configuration without its paths reports every room unknown.
std::vector<RoomReport> read_room_reports(const Json& config,
                                          const platform::Clock& clock = platform::real_clock());

// The sentence the seller reads for a room: its reason, and for a failing room the count and
// when it is tried again ("正在重试" once that time has come).
std::string seller_reason(const room_state::RoomState& state,
                          std::chrono::system_clock::time_point now);

// `service.rooms`: {room_id, anchor_name, state, since, reason, failures, retry_at} each.
Json rooms_json(const std::vector<RoomReport>& rooms, std::chrono::system_clock::time_point now);
// `service.unavailable_rooms`: the rooms that cannot record, none while paused.
Json unavailable_rooms_json(const std::vector<RoomReport>& rooms, bool paused,
                            std::chrono::system_clock::time_point now);
// Some room is watched by a running monitor.
bool monitor_running(const std::vector<RoomReport>& rooms);
// The rooms being recorded now, as the seller is told.
std::set<std::string> recording_rooms(const std::vector<RoomReport>& rooms);
// The rooms that may be recorded now (room_state::may_be_recording), for the guards that must
// not stop a recording.
std::set<std::string> rooms_maybe_recording(const std::vector<RoomReport>& rooms);
// The room's monitor process runs: it is being started, it tells its state, or it holds the
// room without telling.
bool monitor_process_alive(const RoomReport& room);

}  // namespace vosketra::room_reports
