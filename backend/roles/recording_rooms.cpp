#include "roles/recording_rooms.hpp"

#include <optional>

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
  return {room_reports::recording_rooms(room_reports::read_room_reports(config, clock))};
}

Json sessions_still_recorded(const Json& config, const Json& sessions,
                             const platform::Clock& clock) {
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
      rooms = recording_rooms(config, clock);
    }
    if (rooms->may_record(json_text::as_text(session.value("room_id", Json())))) {
      kept.push_back(session);
    }
  }
  return kept;
}

}  // namespace vosketra::recording_rooms
