#include "roles/room_state_writer.hpp"

#include <utility>

#include "base/file_error_words.hpp"
#include "vosketra/platform/file_entry.hpp"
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
  const bool same = last_write_ && current_.state == state && current_.reason == reason &&
                    current_.failures == failures && current_.retry_at == retry_at;
  current_.state = state;
  current_.reason = std::move(reason);
  current_.failures = failures;
  current_.retry_at = std::move(retry_at);
  if (same) {
    refresh_locked();
  } else {
    write_locked();
  }
}

void RoomStateWriter::refresh() {
  std::lock_guard lock(mutex_);
  refresh_locked();
}

// The record on disk says what the room does: it is made fresh by its modification time alone,
// which costs one look at the file and wakes no watch of the folder. A record that could not be
// written, or was replaced meanwhile, is written whole instead, so a refresh never keeps an
// older state looking fresh.
void RoomStateWriter::refresh_locked() {
  if (!last_write_ || ended_ || clock_.monotonic() - *last_write_ < kRefreshGap) {
    return;
  }
  if (!write_failure_.empty() || !written_id_ ||
      !platform::mark_modified_now(room_state::room_state_path(runtime_, current_.room_id),
                                   *written_id_)) {
    write_locked();
    return;
  }
  last_write_ = clock_.monotonic();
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

std::string RoomStateWriter::write_failure() const {
  std::lock_guard lock(mutex_);
  return write_failure_;
}

void RoomStateWriter::write_locked() {
  last_write_ = clock_.monotonic();
  written_id_.reset();
  try {
    room_state::write_room_state(runtime_, current_, clock_);
    write_failure_.clear();
    if (const auto facts =
            platform::file_facts(room_state::room_state_path(runtime_, current_.room_id))) {
      written_id_ = facts->id;
    }
  } catch (const std::exception& error) {
    // The record grows stale and reads as not known; the heartbeat says why.
    const std::string reason = file_error_words::error_reason(error);
    write_failure_ =
        std::string(kWriteFailurePrefix) + (reason.empty() ? "运行状态文件夹无法写入" : reason);
  }
}

}  // namespace vosketra::room_state_writer
