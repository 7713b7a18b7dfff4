#include "roles/room_reports.hpp"

#include <algorithm>

#include "base/time_text.hpp"
#include "roles/service.hpp"

namespace vosketra::room_reports {
namespace {

using room_state::State;

bool failing(State state) {
  return state == State::monitor_failing || state == State::recording_failing ||
         state == State::source_failing;
}

// A retry time that has passed (or cannot be read) is no promise any more.
std::optional<std::chrono::system_clock::time_point> future_retry(
    const room_state::RoomState& state, std::chrono::system_clock::time_point now) {
  const auto retry = time_text::parse_iso(state.retry_at);
  if (!retry || *retry <= now) {
    return std::nullopt;
  }
  return retry;
}

}  // namespace

std::vector<RoomReport> read_room_reports(const Json& config, const platform::Clock& clock) {
  std::vector<RoomReport> rooms;
  try {
    const auto runtime = service::coordination_runtime(config);
    for (const auto& anchor : service::enabled_anchors(config)) {
      const std::string room = anchor.value("room_id", "");
      rooms.push_back(
          {anchor.value("name", ""), room_state::read_room_state(runtime, room, clock)});
    }
  } catch (const std::exception&) {
    // Nothing can be said of a room whose record cannot be found: each reads as unknown.
    for (auto& report : rooms) {
      report.state.state = State::unknown;
    }
  }
  return rooms;
}

std::string seller_reason(const room_state::RoomState& state,
                          std::chrono::system_clock::time_point now) {
  std::string reason = state.reason;
  if (state.state == State::unknown) {
    reason = "暂时无法确认该直播间的监控状态，后台可能没有在运行";
  }
  if (!failing(state.state) || state.failures < 1) {
    return reason;
  }
  reason += (reason.empty() ? "" : "。") + std::string("已连续失败") +
            std::to_string(state.failures) + "次，";
  if (const auto retry = future_retry(state, now)) {
    return reason + "系统将于" + time_text::format_local(*retry, "%H:%M:%S") +
           "自动重试，在此之前不会录制";
  }
  return reason + "正在重试";
}

Json rooms_json(const std::vector<RoomReport>& rooms, std::chrono::system_clock::time_point now) {
  Json list = Json::array();
  for (const auto& [anchor_name, state] : rooms) {
    const auto retry = future_retry(state, now);
    list.push_back({{"room_id", state.room_id},
                    {"anchor_name", anchor_name},
                    {"state", room_state::state_name(state.state)},
                    {"since", state.since},
                    {"reason", seller_reason(state, now)},
                    {"failures", state.failures},
                    {"retry_at", retry ? state.retry_at : std::string()}});
  }
  return list;
}

Json unavailable_rooms_json(const std::vector<RoomReport>& rooms, bool paused,
                            std::chrono::system_clock::time_point now) {
  Json list = Json::array();
  if (paused) {
    return list;
  }
  for (const auto& [anchor_name, state] : rooms) {
    if (!room_state::unavailable_state(state.state)) {
      continue;
    }
    Json entry{{"room_id", state.room_id},
               {"anchor_name", anchor_name},
               {"reason", seller_reason(state, now)},
               {"kind", room_state::state_name(state.state)}};
    if (future_retry(state, now)) {
      entry["retry_at"] = state.retry_at;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

bool monitor_running(const std::vector<RoomReport>& rooms) {
  return std::any_of(rooms.begin(), rooms.end(), [](const RoomReport& room) {
    return room_state::monitor_running_state(room.state.state);
  });
}

std::set<std::string> recording_rooms(const std::vector<RoomReport>& rooms) {
  std::set<std::string> recording;
  for (const auto& [anchor_name, state] : rooms) {
    if (state.state == State::recording) {
      recording.insert(state.room_id);
    }
  }
  return recording;
}

}  // namespace vosketra::room_reports
