#include "config/instance_lock.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::instance_lock {
namespace {

constexpr std::string_view kRoomLockPrefix = "monitor_";
constexpr std::string_view kRoomLockSuffix = ".lock";

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  return std::filesystem::absolute(platform::expand_user(path));
}

// Opens a lock file, translating an untrusted file into this module's error; other
// opening failures reach the caller as they are.
platform::FileLock open_lock_file(const std::filesystem::path& path) {
  try {
    return platform::FileLock(path, platform::FileAccess::owner_only);
  } catch (const platform::LockFileIdentityError&) {
    throw InstanceLockError("实例锁类型、属主或身份异常");
  }
}

[[noreturn]] void throw_already_running(const std::filesystem::path& path) {
  std::string message = "监控程序已经在运行";
  const std::string owner = lock_owner(path);
  if (!owner.empty()) {
    message += "：" + owner;
  }
  throw InstanceAlreadyRunning(message);
}

bool try_lock_quietly(platform::FileLock& lock) {
  try {
    return lock.try_lock();
  } catch (const platform::PlatformError&) {
    return false;
  }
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

InstanceLock::InstanceLock(const std::filesystem::path& path)
    : path_(absolute_path(path)), owner_path_(path_.string() + std::string(kOwnerSuffix)) {}

void InstanceLock::acquire() {
  if (held()) {
    return;
  }
  std::filesystem::create_directories(path_.parent_path());
  platform::FileLock lock = open_lock_file(path_);
  if (!try_lock_quietly(lock)) {
    throw_already_running(path_);
  }
  platform::FileLock owner_lock = open_lock_file(owner_path_);
  if (!try_lock_quietly(owner_lock)) {
    throw_already_running(path_);
  }
  // Both handles close (dropping their locks) if writing fails, so a failed acquire never
  // leaves a lock behind.
  const std::string owner_text = "pid=" + std::to_string(platform::current_process_id()) +
                                 " started_at=" + time_text::local_iso_now();
  lock.write_content(owner_text);
  owner_lock.write_content(owner_text);
  lock_ = std::move(lock);
  owner_lock_ = std::move(owner_lock);
}

void InstanceLock::release() noexcept {
  // Taken out first, so a second call finds nothing to release.
  std::optional<platform::FileLock> lock = std::move(lock_);
  std::optional<platform::FileLock> owner_lock = std::move(owner_lock_);
  lock_.reset();
  owner_lock_.reset();
  if (owner_lock) {
    owner_lock->unlock();
    owner_lock.reset();
  }
  if (lock) {
    lock->unlock();
  }
}

SessionLock::SessionLock(const std::filesystem::path& session_dir, std::chrono::milliseconds wait)
    : lock_(open_lock_file(session_dir / kSessionLockName)) {
  if (!lock_.lock_for(wait)) {
    throw InstanceLockError("会话文件正在被其他程序更新，请稍后重试");
  }
}

std::string lock_owner(const std::filesystem::path& path) {
  std::error_code error;
  const auto resolved = absolute_path(path);
  if (!std::filesystem::is_regular_file(resolved, error)) {
    return "";
  }
  std::ifstream file(resolved, std::ios::binary);
  if (!file) {
    return "";
  }
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    return "";
  }
  return text::trim(text::sanitize_utf8(content));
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

std::optional<LockHolder> lock_holder(const std::filesystem::path& path) {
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
    if (const auto recorded = owner_pid(resolved); recorded && holds(*recorded)) {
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

bool process_is_running(std::optional<long long> pid) {
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<platform::ProcessId>::max()) {
    return false;
  }
  return platform::pid_running(static_cast<platform::ProcessId>(*pid));
}

}  // namespace vosketra::instance_lock
