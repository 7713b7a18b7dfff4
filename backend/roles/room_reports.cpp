/*
 * Reads the state of the enabled rooms once into a list of reports, from which the other functions
 * work without reading a record again. Status answers built from one list therefore agree with
 * each other. The time is passed in as `now`, so the sentence for the seller and the `retry_at`
 * field judge a retry by the same moment. Rooms that are recording come in a strict set for
 * telling and a wider one for guarding.
 */
#include "roles/room_reports.hpp"

#include <algorithm>

#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "roles/room_state_writer.hpp"
#include "roles/runtime_health.hpp"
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
  // A retry due exactly now counts as passed, so a future time is strictly later than `now`.
  if (!retry || *retry <= now) {
    return std::nullopt;
  }
  return retry;
}

constexpr std::string_view kUnknownReason = "暂时无法确认该直播间的监控状态，后台可能没有在运行";
constexpr std::string_view kSilentMonitorReason =
    "该直播间的监控进程仍在运行，但超过35秒没有报告状态，暂时无法确认是否在录制";

// Why a monitor that holds its room tells nothing: the failure its heartbeat (written in
// another folder) names when it cannot write the room's record; "" when it names none.
std::string silent_monitor_failure(const Json& config, const room_state::RoomState& state) {
  // Looks in the general monitor heartbeat first and then in the one named for this room, and
  // returns the first write failure that matches. An exception on the way ends the search with "",
  // since a missing explanation must not spoil the room's report.
  try {
    const auto folder = utils::get_project_paths(config).account_runtime;
    for (const std::string& name : {std::string(runtime_health::kMonitorHealthName),
                                    runtime_health::monitor_room_health_name(state.room_id)}) {
      const Json health = runtime_health::read_runtime_health(folder / name);
      const Json* pid = json_text::member(health, "pid");
      // A heartbeat file can outlast its process or belong to another monitor, so it counts only
      // when its pid is the one in the room's state.
      if (pid == nullptr || !json_text::is_integer(*pid) || pid->get<long long>() != state.pid) {
        continue;
      }
      const Json* failure =
          json_text::member(json_text::object_or_empty(health, "details"), "room_state_error");
      // Text without the writer's prefix is passed over, so no other kind of message is shown as a
      // write failure.
      if (failure != nullptr && failure->is_string() &&
          failure->get<std::string>().starts_with(room_state_writer::kWriteFailurePrefix)) {
        return failure->get<std::string>();
      }
    }
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace

std::vector<RoomReport> read_room_reports(const Json& config, const platform::Clock& clock) {
  std::vector<RoomReport> rooms;
  try {
    const auto runtime = service::coordination_runtime(config);
    for (const auto& anchor : service::enabled_anchors(config)) {
      const std::string room = anchor.value("room_id", "");
      auto state = room_state::read_room_state(runtime, room, clock);
      if (state.monitor_holds_room) {
        // The record's reason is replaced even by "": an old reason would hide the silence, while
        // an empty one lets seller_reason pick the sentence for a silent monitor.
        state.reason = silent_monitor_failure(config, state);
      }
      rooms.push_back({anchor.value("name", ""), std::move(state)});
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
  // An unknown state that already carries a reason, such as a write failure, keeps it; these two
  // sentences fill the gap otherwise.
  if (state.state == State::unknown && reason.empty()) {
    reason = state.monitor_holds_room ? kSilentMonitorReason : kUnknownReason;
  }
  if (!failing(state.state) || state.failures < 1) {
    return reason;
  }
  // With reason "X", 3 failures and a retry at 14:05:00 the result is
  // "X。已连续失败3次，系统将于14:05:00自动重试，在此之前不会录制". An empty reason drops the leading "。", and a retry that
  // has passed ends the sentence with "正在重试".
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
  // A pause gives an empty array, not null, so readers can walk the list either way.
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
    // Unlike rooms_json, the key is left out when no retry lies ahead; a reader must test for its
    // presence.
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

std::set<std::string> rooms_maybe_recording(const std::vector<RoomReport>& rooms) {
  std::set<std::string> recording;
  for (const auto& [anchor_name, state] : rooms) {
    // Guards need this wider test: taking a recording room for idle could cut a recording, while
    // the reverse mistake only delays an action.
    if (room_state::may_be_recording(state)) {
      recording.insert(state.room_id);
    }
  }
  return recording;
}

bool monitor_process_alive(const RoomReport& room) {
  const auto& state = room.state;
  // A starting state counts whoever wrote it. Other states count only when the monitor itself is
  // the writer and the state is known, so a state recorded by another process does not prove that
  // the monitor runs.
  return state.monitor_holds_room || state.state == State::monitor_starting ||
         (state.writer == room_state::Writer::monitor && state.state != State::unknown);
}

}  // namespace vosketra::room_reports
