// Tells the page when what a room's record says changes, so the window follows a room that
// begins or ends a recording, fails, is named or mended within a second instead of at its next
// poll, and an idle window still asks the API no more often than its poll. One thread of its own
// from construction to destruction; the callback runs on it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/folder_watch.hpp"

namespace vosketra::shell {

// How often the records are read again although no file changed: a record that goes stale, or
// whose writer has ended, changes what it says without a write.
inline constexpr std::chrono::seconds kRoomRecheck{2};
// A record is written as a temporary file renamed over it, often beside others: the changes of
// one moment are taken together.
inline constexpr std::chrono::milliseconds kRoomSettle{150};

// What every reporter reads of the rooms that have a record in `runtime`: for each, its state,
// reason, failures, next try and lock holder as read_room_state gives them, in the order of the
// room ids. A record rewritten with the same words reads the same. Never throws.
std::string room_picture(const std::filesystem::path& runtime,
                         const platform::Clock& clock = platform::real_clock());

class RoomWatch {
 public:
  // Reads the records in `runtime` (which need not exist yet) once, then watches them on a
  // thread of its own and runs `changed` after each change of room_picture from what it read
  // last. `changed` must not block for long.
  RoomWatch(std::filesystem::path runtime, std::function<void()> changed);
  // Ends the watch and waits for its thread.
  ~RoomWatch();
  RoomWatch(const RoomWatch&) = delete;
  RoomWatch& operator=(const RoomWatch&) = delete;

 private:
  void run();
  // The watch on the runtime folder, made again while the folder is missing or was replaced.
  platform::FolderWatch& folder_watch();

  const std::filesystem::path runtime_;
  const std::function<void()> changed_;
  // What was read last; the thread's alone once it runs.
  std::string shown_;
  std::atomic<bool> stopping_{false};
  // Guards replacing the watch against the destructor's wake.
  std::mutex watch_mutex_;
  std::optional<platform::FolderWatch> watch_;
  std::thread thread_;
};

}  // namespace vosketra::shell
