/*
 * Reduces room reports to sets of room ids and checks session records against them, so a session
 * is kept when its own status is active and its room's state agrees.
 */
#include "roles/recording_rooms.hpp"

#include "base/text.hpp"
#include "roles/room_reports.hpp"

namespace vosketra::recording_rooms {

bool is_active(const Json& session) {
  if (!session.is_object()) {
    return false;
  }
  const std::string status =
      text::to_lower(text::trim(json_text::as_text(session.value("status", Json()))));
  return status == "starting" || status == "recording" || status == "reconnecting";
}

RecordingRooms recording_rooms(const Json& config, const platform::Clock& clock) {
  return {room_reports::rooms_maybe_recording(room_reports::read_room_reports(config, clock))};
}

Json sessions_still_recorded(const std::vector<room_reports::RoomReport>& rooms,
                             const Json& sessions) {
  Json kept = Json::array();
  if (!sessions.is_array()) {
    return kept;
  }
  // This takes the strict set of rooms reading `recording`, so an active session in a room still
  // starting is dropped.
  const RecordingRooms recording{room_reports::recording_rooms(rooms)};
  for (const auto& session : sessions) {
    if (is_active(session) &&
        recording.may_record(json_text::as_text(session.value("room_id", Json())))) {
      kept.push_back(session);
    }
  }
  return kept;
}

}  // namespace vosketra::recording_rooms
