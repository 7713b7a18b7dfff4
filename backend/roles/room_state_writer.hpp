// A monitor's writer of its room's state: each change written at once, and the same state
// written again on request so that its freshness keeps meaning something. Safe from any
// thread (the loop sets, the heartbeat's writer refreshes).
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/room_state.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::room_state_writer {

// Refreshes closer together than this add nothing to the record's freshness.
inline constexpr std::chrono::seconds kRefreshGap{5};

class RoomStateWriter {
 public:
  // Writes nothing yet. `clock` must outlive the writer.
  RoomStateWriter(std::filesystem::path runtime, std::string room_id,
                  const platform::Clock& clock = platform::real_clock());
  RoomStateWriter(const RoomStateWriter&) = delete;
  RoomStateWriter& operator=(const RoomStateWriter&) = delete;

  // Replaces the room's state with `state` and writes it now, with this process as writer. A
  // write that fails (a full disk) leaves the record to grow stale, which reads as unknown.
  // Ignored once end() has run.
  void set(room_state::State state, std::string reason = {}, int failures = 0,
           std::string retry_at = {});
  // Writes the last state set again, unless it was written within kRefreshGap; nothing
  // before the first set() or after end().
  void refresh();
  // Writes `final_state` and nothing more: the record is the next monitor's after this.
  void end(room_state::State final_state);
  room_state::State state() const;

 private:
  void write_locked();

  const std::filesystem::path runtime_;
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  room_state::RoomState current_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  bool ended_ = false;
};

}  // namespace vosketra::room_state_writer
