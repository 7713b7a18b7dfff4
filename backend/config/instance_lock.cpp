/*
 * Makes a process the sole holder of a lock file by locking it and its side file, then writing its
 * pid and start time into both. acquire() locks the main file first and the side file second, and
 * release() goes the opposite way. SessionLock shares the same opening step but waits for a
 * limited time instead of giving up at once.
 */
#include "config/instance_lock.hpp"

#include <limits>

#include "base/time_text.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::instance_lock {
namespace {

// "~" has to be expanded first, because absolute() would take it for a folder name under the
// current directory.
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
  // If this lock fails, the local handle on the main file closes with the throw and held() stays
  // false.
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
  // A moved-from optional still has a value, so without these resets held() would stay true.
  lock_.reset();
  owner_lock_.reset();
  // The main lock goes last: a newcomer that already had it could still find the side file locked
  // and report a running instance.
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

bool process_is_running(std::optional<long long> pid) {
  // Checked before the cast, which could turn a too-large number into another process's id.
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<platform::ProcessId>::max()) {
    return false;
  }
  return platform::pid_running(static_cast<platform::ProcessId>(*pid));
}

}  // namespace vosketra::instance_lock
