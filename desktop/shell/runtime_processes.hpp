// The backend's processes as the data root's runtime folder shows them, read without the API:
// the rooms being recorded, and the API process its record names, so a
// backend whose API has stalled is never taken down while it records. Thread-safe; each call
// reads the system afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace vosketra::shell {

// The rooms of this data root that may be recorded now (room_state::may_be_recording): each
// room whose state record in the runtime folder says `recording` or `recording_starting`,
// written within the last seconds by a monitor that still runs, or whose record has gone stale
// while its monitor still holds the room's lock (frozen, or unable to write). A room merely
// watched, or a record left by a monitor that is gone, does not count. 0 when the runtime folder
// does not exist; nullopt when it could not be listed. Never throws; reads the folder's entries
// and the records, and a stale record's monitor's own descriptors.
std::optional<int> recording_rooms(const std::filesystem::path& data_root);

// How long a stalled API is given to end in order, and then to end at once.
inline constexpr std::chrono::seconds kStalledApiGrace{5};
inline constexpr std::chrono::seconds kStalledApiKillWait{2};

// Ends the API process that runtime/api.json names, only when it is this data root's backend API
// (its command line the backend's `api` role, its working folder the data root), by its start
// time so a reused pid is never signalled: asked first, then ended at once after `grace`. The
// supervisor starts a new API on its own, and the monitors record on. True when such a process
// was found running and has ended. Blocks up to grace + kill_wait; never throws.
bool end_stalled_api(const std::filesystem::path& data_root,
                     std::chrono::milliseconds grace = kStalledApiGrace,
                     std::chrono::milliseconds kill_wait = kStalledApiKillWait);

}  // namespace vosketra::shell
