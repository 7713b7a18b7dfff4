// What one room is doing, as the process that knows writes it at each change (the room's
// monitor, or the supervisor for what only it knows), and how every reporter reads it back.
// One small record per room in the coordination runtime; stateless functions, thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::room_state {

enum class State {
  // No fresh record of a living writer: nobody can say what the room does.
  unknown,
  // Written by the room's monitor.
  watching,
  offline,
  source_failing,
  // The live was found and its recorder is starting: nothing on disk yet.
  recording_starting,
  recording,
  recording_failing,
  low_disk,
  stopping,
  stopped,
  // Written by the supervisor.
  monitor_starting,
  monitor_failing,
  lock_held,
  lock_unusable,
  paused,
  not_monitored,
};

enum class Writer { monitor, supervisor };

// A record older than this, written by a monitor, no longer says anything.
inline constexpr std::chrono::seconds kStaleAfter{35};
// Longer reasons are cut to this many characters.
inline constexpr std::size_t kReasonLimit = 240;
// A record file larger than this is no record of ours.
inline constexpr std::size_t kRecordSizeLimit = 64 * 1024;

std::string_view state_name(State state);
std::optional<State> state_from_name(std::string_view name);

// The states only the supervisor writes; the others are the monitor's own.
bool supervisor_state(State state);
// A running monitor of the room writes this state.
bool monitor_running_state(State state);
// The room cannot record now, whatever its live does: the seller is told.
bool unavailable_state(State state);

struct RoomState {
  std::string room_id;
  State state = State::unknown;
  // Local ISO times: when this state began (kept while the same writer writes it again) and
  // of the last write.
  std::string since;
  std::string updated_at;
  Writer writer = Writer::monitor;
  long long pid = 0;
  // For the seller, in Chinese.
  std::string reason;
  // Consecutive failures; 0 when not failing.
  int failures = 0;
  // Local ISO time of the next try; "" when none.
  std::string retry_at;
  // Who holds the room's lock, for lock_held.
  std::optional<long long> holder_pid;
  // Read only, never written: the record is stale (state `unknown`), yet the monitor that wrote
  // it still holds the room's lock, so it may be recording the room now.
  bool monitor_holds_room = false;
};

// Whether the room may be recorded now, for every guard that must not stop a recording: a
// recording, a recorder starting, or a monitor that holds the room without telling. A guard
// fails closed; what the seller is told as recording is `recording` alone.
bool may_be_recording(const RoomState& state);

// "room_state_<room_id>.json" in the coordination runtime folder `runtime`.
std::filesystem::path room_state_path(const std::filesystem::path& runtime,
                                      std::string_view room_id);

// Writes `record` (its room, state, writer, pid, reason, failures, retry_at, holder_pid)
// atomically, replacing any state before it. `since` and `updated_at` are set here: `since`
// stays from the record on disk when the same writer process wrote the same state there.
// Throws on a file error; the previous record then stays whole.
void write_room_state(const std::filesystem::path& runtime, RoomState record,
                      const platform::Clock& clock = platform::real_clock());

// Removes the room's record; a missing one is no error. Never throws.
void remove_room_state(const std::filesystem::path& runtime, std::string_view room_id) noexcept;

// The rooms that have a record file in `runtime`, by its name; none when the folder does not
// exist, nullopt when it cannot be listed. Never throws.
std::optional<std::vector<std::string>> rooms_with_records(const std::filesystem::path& runtime);

// Whether a process runs: the writer's liveness check.
using PidAlive = std::function<bool(long long pid)>;
bool pid_alive(long long pid);
// Whether process `pid` holds the lock file at `lock`: whether a stale record's monitor still
// holds its room.
using HoldsLock = std::function<bool(long long pid, const std::filesystem::path& lock)>;
bool holds_lock(long long pid, const std::filesystem::path& lock);

// The room's state as a reporter may trust it: the record when it is whole, names this room,
// its writer lives, and (for a monitor's state) it was written or made fresh (its modification
// time) within kStaleAfter; otherwise
// a record of `room_id` in state `unknown`. A monitor's record gone stale while that monitor
// still holds the room's lock (monitor.lock or monitor_<room>.lock in `runtime`: frozen, or
// unable to write) reads `unknown` with monitor_holds_room and the monitor's pid; only then are
// the locks looked at. Reads at most kRecordSizeLimit bytes; never throws. The pid and texts it
// returns are for display and these checks alone.
RoomState read_room_state(const std::filesystem::path& runtime, std::string_view room_id,
                          const platform::Clock& clock = platform::real_clock(),
                          const PidAlive& alive = pid_alive, const HoldsLock& holds = holds_lock);

// The record as JSON, as the file holds it.
Json to_json(const RoomState& record);

}  // namespace vosketra::room_state
