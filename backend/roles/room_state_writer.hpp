// A monitor's writer of its room's state: each change written at once, and the same state made
// fresh again on request so that its freshness keeps meaning something. Safe from any thread
// (the loop sets, the heartbeat's writer refreshes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/room_state.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::room_state_writer {

// Refreshes closer together than this add nothing to the record's freshness.
inline constexpr std::chrono::seconds kRefreshGap{5};
// What every failure to write the record begins with.
inline constexpr std::string_view kWriteFailurePrefix = "无法写入运行状态：";

class RoomStateWriter {
 public:
  // Writes nothing yet. `clock` must outlive the writer.
  RoomStateWriter(std::filesystem::path runtime, std::string room_id,
                  const platform::Clock& clock = platform::real_clock());
  RoomStateWriter(const RoomStateWriter&) = delete;
  RoomStateWriter& operator=(const RoomStateWriter&) = delete;

  // Replaces the room's state with `state` and writes it now, with this process as writer; the
  // same state, reason, count and next try again only refresh it. A write that fails (a full
  // disk) leaves the record to grow stale, which reads as unknown, and is named by
  // write_failure() until a write succeeds. Ignored once end() has run.
  void set(room_state::State state, std::string reason = {}, int failures = 0,
           std::string retry_at = {});
  // Makes the last state set fresh again (its record's modification time), unless it was
  // written or refreshed within kRefreshGap; writes it whole when the last write failed or the
  // record was replaced. Nothing before the first set() or after end().
  void refresh();
  // Writes `final_state` and nothing more: the record is the next monitor's after this.
  void end(room_state::State final_state);
  room_state::State state() const;
  // Why the last write failed, in the seller's words ("无法写入运行状态：磁盘空间不足"); "" after
  // a write that succeeded.
  std::string write_failure() const;

 private:
  void write_locked();
  void refresh_locked();

  const std::filesystem::path runtime_;
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  room_state::RoomState current_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  std::string write_failure_;
  // The file the last write made, which a refresh may touch.
  std::optional<std::uint64_t> written_id_;
  bool ended_ = false;
};

}  // namespace vosketra::room_state_writer
