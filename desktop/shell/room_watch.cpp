#include "desktop/shell/room_watch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/room_state.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::shell {

std::string room_picture(const std::filesystem::path& runtime, const platform::Clock& clock) {
  try {
    auto rooms = room_state::rooms_with_records(runtime);
    if (!rooms) {
      return "unlisted";
    }
    // A folder lists its entries in no fixed order.
    std::sort(rooms->begin(), rooms->end());
    Json picture = Json::array();
    for (const auto& room : *rooms) {
      const room_state::RoomState state = room_state::read_room_state(runtime, room, clock);
      Json record = room_state::to_json(state);
      // Not written in the record, but told apart by the reading: a frozen monitor that then
      // dies changes no written state, only whether anything may still record the room.
      record["monitor_holds_room"] = state.monitor_holds_room;
      // When it was written, and by which process, are no news for the seller: a monitor
      // rewrites the same state every few seconds to keep it fresh.
      record.erase("since");
      record.erase("updated_at");
      record.erase("pid");
      picture.push_back(std::move(record));
    }
    return picture.dump();
  } catch (const std::exception&) {
    return "unreadable";
  }
}

// The page reads the status when it starts: only what changes after that is news.
RoomWatch::RoomWatch(std::filesystem::path runtime, std::function<void()> changed)
    : runtime_(std::move(runtime)),
      changed_(std::move(changed)),
      shown_(room_picture(runtime_)),
      thread_([this] { run(); }) {}

RoomWatch::~RoomWatch() {
  stopping_ = true;
  {
    std::lock_guard guard(watch_mutex_);
    if (watch_) {
      watch_->wake();
    }
  }
  thread_.join();
}

platform::FolderWatch& RoomWatch::folder_watch() {
  if (!watch_ || !watch_->active()) {
    std::lock_guard guard(watch_mutex_);
    watch_.emplace(std::vector<std::filesystem::path>{runtime_});
    if (stopping_) {
      watch_->wake();
    }
  }
  return *watch_;
}

void RoomWatch::run() {
  platform::set_current_thread_name("vosketra-room-watch");
  while (!stopping_) {
    platform::FolderWatch& watch = folder_watch();
    if (watch.wait(kRoomRecheck) && !stopping_) {
      watch.wait(kRoomSettle);
    }
    if (stopping_) {
      break;
    }
    std::string now = room_picture(runtime_);
    if (now == shown_) {
      continue;
    }
    shown_ = std::move(now);
    try {
      changed_();
    } catch (...) {
      // The next change is told all the same.
    }
  }
}

}  // namespace vosketra::shell
