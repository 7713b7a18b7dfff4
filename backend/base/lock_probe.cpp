#include "base/lock_probe.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "base/text.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::lock_probe {
namespace {

constexpr std::string_view kRoomLockPrefix = "monitor_";
constexpr std::string_view kRoomLockSuffix = ".lock";

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  return std::filesystem::absolute(platform::expand_user(path));
}

}  // namespace

std::string monitor_room_lock_name(std::string_view room_id) {
  return std::string(kRoomLockPrefix) + std::string(room_id) + std::string(kRoomLockSuffix);
}

std::optional<std::string> monitor_room_of_lock_name(std::string_view name) {
  if (!name.starts_with(kRoomLockPrefix) || !name.ends_with(kRoomLockSuffix) ||
      name.size() <= kRoomLockPrefix.size() + kRoomLockSuffix.size()) {
    return std::nullopt;
  }
  return std::string(name.substr(kRoomLockPrefix.size(),
                                 name.size() - kRoomLockPrefix.size() - kRoomLockSuffix.size()));
}

std::string lock_owner(const std::filesystem::path& path) {
  std::optional<std::string> content;
  try {
    content = platform::read_whole_file(absolute_path(path), platform::kRecordReadLimit);
  } catch (const platform::PlatformError&) {
  }
  return content ? text::trim(text::sanitize_utf8(*content)) : "";
}

std::optional<long long> parse_owner_pid(std::string_view owner_text) {
  constexpr std::string_view kPidPrefix = "pid=";
  std::size_t start = 0;
  while (start < owner_text.size()) {
    const auto end = owner_text.find_first_of(" \t\r\n\f\v", start);
    const std::string_view word =
        owner_text.substr(start, end == std::string_view::npos ? end : end - start);
    if (word.starts_with(kPidPrefix)) {
      std::string_view number = word.substr(kPidPrefix.size());
      if (number.starts_with('+')) {
        number.remove_prefix(1);
      }
      long long pid = 0;
      const auto [rest, status] =
          std::from_chars(number.data(), number.data() + number.size(), pid);
      if (number.empty() || status != std::errc() || rest != number.data() + number.size()) {
        return std::nullopt;
      }
      return pid;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<long long> owner_pid(const std::filesystem::path& path) {
  return parse_owner_pid(lock_owner(path));
}

bool lock_is_held(const std::filesystem::path& path) {
  return lock_held_state(path).value_or(false);
}

std::optional<bool> lock_held_state(const std::filesystem::path& path) {
  const auto holder = lock_holder(path);
  if (!holder) {
    return std::nullopt;
  }
  return holder->held;
}

std::optional<LockHolder> lock_holder(const std::filesystem::path& path,
                                      const std::set<long long>& own_children) {
  try {
    const auto resolved = absolute_path(path);
    const auto status = platform::entry_status(resolved);
    if (!status) {
      return std::nullopt;
    }
    if (status->kind != platform::EntryKind::regular) {
      return LockHolder{};
    }
    // Taking the lock to test it would make an acquire() starting at that instant fail,
    // and a monitor would exit as "already running": look without touching it. The owner
    // it recorded answers exactly, and cheaply, for a lock held for a while; the lock table,
    // which can miss an entry while other locks come and go, covers a holder not yet
    // recorded. Either way the holder is the process whose own descriptor holds the lock.
    const auto holds = [&](long long pid) {
      return pid > 0 && pid <= std::numeric_limits<platform::ProcessId>::max() &&
             platform::process_holds_file_lock(static_cast<platform::ProcessId>(pid), resolved);
    };
    const auto recorded = owner_pid(resolved);
    if (recorded && own_children.contains(*recorded)) {
      // A lock table entry names the process that took the lock, and a child of the caller
      // that has not been reaped cannot have handed its pid on: one reading of the table
      // answers for it where a walk of its descriptors costs a system call each.
      const auto listed = platform::checked_file_lock_holders(resolved);
      if (listed && std::find(listed->begin(), listed->end(), *recorded) != listed->end()) {
        return LockHolder{true, *recorded};
      }
    }
    if (recorded && holds(*recorded)) {
      return LockHolder{true, *recorded};
    }
    const auto holders = platform::checked_file_lock_holders(resolved);
    if (!holders) {
      return std::nullopt;
    }
    for (const platform::ProcessId pid : *holders) {
      if (holds(pid)) {
        return LockHolder{true, pid};
      }
    }
    return LockHolder{!holders->empty(), std::nullopt};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<MonitorLockHolder>> monitor_lock_holders(
    const std::filesystem::path& runtime, const std::set<long long>& own_children) {
  std::vector<MonitorLockHolder> locks;
  try {
    std::error_code error;
    std::filesystem::directory_iterator it(runtime, error);
    if (error) {
      return error == std::errc::no_such_file_or_directory
                 ? std::optional<std::vector<MonitorLockHolder>>(std::move(locks))
                 : std::nullopt;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name == kMonitorLockName || monitor_room_of_lock_name(name)) {
        locks.push_back({it->path(), std::nullopt});
      }
    }
    if (error) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::sort(locks.begin(), locks.end(),
            [](const auto& left, const auto& right) { return left.path < right.path; });
  for (auto& lock : locks) {
    lock.holder = lock_holder(lock.path, own_children);
  }
  return locks;
}

}  // namespace vosketra::lock_probe
