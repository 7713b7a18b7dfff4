// The backend's processes as the data root's runtime folder shows them, read without the API:
// the rooms whose monitors hold their room locks, and the API process its record names, so a
// backend whose API has stalled is never taken down while it records. Thread-safe; each call
// reads the system afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace vosketra::shell {

// The rooms of this data root whose room lock a monitor holds now (the owner's monitor.lock and
// each monitor_<room>.lock of the runtime folder). A holder proven to be another program (a
// command line that is no backend monitor) does not count; one that cannot be named does. 0 when
// the runtime folder does not exist; nullopt when the folder or a lock could not be examined, so
// that no one takes "unknown" for "nothing records". Never throws; reads no more than the
// folder's entries and the system's lock table.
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
