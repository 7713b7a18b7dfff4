#include "roles/room_state_writer.hpp"

#include <utility>

#include "vosketra/platform/process_id.hpp"

namespace vosketra::room_state_writer {

RoomStateWriter::RoomStateWriter(std::filesystem::path runtime, std::string room_id,
                                 const platform::Clock& clock)
    : runtime_(std::move(runtime)), clock_(clock) {
  current_.room_id = std::move(room_id);
  current_.writer = room_state::Writer::monitor;
  current_.pid = platform::current_process_id();
}

void RoomStateWriter::set(room_state::State state, std::string reason, int failures,
                          std::string retry_at) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    return;
  }
  current_.state = state;
  current_.reason = std::move(reason);
  current_.failures = failures;
  current_.retry_at = std::move(retry_at);
  write_locked();
}

void RoomStateWriter::refresh() {
  std::lock_guard lock(mutex_);
  if (last_write_ && !ended_ && clock_.monotonic() - *last_write_ >= kRefreshGap) {
    write_locked();
  }
}

void RoomStateWriter::end(room_state::State final_state) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    return;
  }
  current_.state = final_state;
  current_.reason.clear();
  current_.failures = 0;
  current_.retry_at.clear();
  write_locked();
  ended_ = true;
}

room_state::State RoomStateWriter::state() const {
  std::lock_guard lock(mutex_);
  return current_.state;
}

void RoomStateWriter::write_locked() {
  last_write_ = clock_.monotonic();
  try {
    room_state::write_room_state(runtime_, current_, clock_);
  } catch (const std::exception&) {
  }
}

}  // namespace vosketra::room_state_writer
