// Who holds a lock file now, read from the system without touching the lock, and the names of
// the runtime folder's room locks: for the backend's processes and for the desktop program,
// which must tell a recording backend from a stalled one without asking its API. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::lock_probe {

// The room lock of the first anchor's monitor, the processing owner.
inline constexpr std::string_view kMonitorLockName = "monitor.lock";

// "monitor_<room_id>.lock", the lock of a monitor that is not the processing owner.
std::string monitor_room_lock_name(std::string_view room_id);

// The room of a lock named by monitor_room_lock_name; nullopt for any other name.
std::optional<std::string> monitor_room_of_lock_name(std::string_view name);

// The owner text recorded in the lock file, trimmed; "" when missing or unreadable.
std::string lock_owner(const std::filesystem::path& path);

// The pid of a "pid=<n>" word in an owner text; nullopt when there is none or it is not a
// whole number.
std::optional<long long> parse_owner_pid(std::string_view owner_text);

// parse_owner_pid of the file's owner text. A recorded pid proves nothing by itself: the
// text stays after the holder has ended.
std::optional<long long> owner_pid(const std::filesystem::path& path);

// Who holds a lock now. `pid` is a process proven to hold it through a descriptor of its own;
// nullopt while held when the holder cannot be named (it runs in another pid namespace).
struct LockHolder {
  bool held = false;
  std::optional<long long> pid;
};

// The lock's holder as the system sees it, never as the owner text says: for a moment after
// each acquire the text still names the previous holder, whose pid may belong to another
// process by then. The recorded owner is only tried first, as the cheap candidate, and counts
// only when its own descriptors hold the lock; otherwise the holder comes from the system's
// lock table. Never takes the lock, so it cannot make a concurrent acquire fail. Not held
// when the path is not a regular file. nullopt when the question could not be answered (the
// lock file or the lock table could not be read, as when the process has run out of
// descriptors). Never throws.
//
// `own_children` are pids the caller vouches for: its own running children, not yet reaped (so
// no other process can carry their pid), each taking its locks itself through descriptors it
// passes to nobody. Such a recorded owner counts once the lock table lists it on this file, with
// no walk of its descriptors; when the table does not, the full look above decides.
std::optional<LockHolder> lock_holder(const std::filesystem::path& path,
                                      const std::set<long long>& own_children = {});

// True while some open handle holds the lock (lock_holder, an unanswered question counting
// as not held). Never throws.
bool lock_is_held(const std::filesystem::path& path);
// The same, but nullopt when the question could not be answered: only a real answer may be
// taken as "the holder is gone". Never throws.
std::optional<bool> lock_held_state(const std::filesystem::path& path);

// A monitor lock of a runtime folder and who holds it now.
struct MonitorLockHolder {
  std::filesystem::path path;
  // lock_holder of the path: nullopt when the question could not be answered.
  std::optional<LockHolder> holder;
};

// Every monitor lock file of the runtime folder `runtime` (kMonitorLockName and each
// monitor_<room>.lock), in path order, with its holder. Empty when the folder does not exist;
// nullopt when it could not be listed, so that no one takes "unknown" for "nothing holds a
// room". Reads the folder's entries and the system's lock table only; never throws.
// `own_children` as for lock_holder.
std::optional<std::vector<MonitorLockHolder>> monitor_lock_holders(
    const std::filesystem::path& runtime, const std::set<long long>& own_children = {});

}  // namespace vosketra::lock_probe
