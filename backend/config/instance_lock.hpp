// Cross-process exclusion on lock files (one supervisor per installation, one monitor per
// room, one final render per workspace), and the probes other processes use to read them.
// An InstanceLock belongs to one thread at a time; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/lock_probe.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::instance_lock {

// Another holder has the lock: "监控程序已经在运行" plus "：" and its owner text when known.
VOSKETRA_DECLARE_ERROR(InstanceAlreadyRunning, ::vosketra::Error);
// The lock file is not a regular file of ours, or was swapped while being opened.
VOSKETRA_DECLARE_ERROR(InstanceLockError, ::vosketra::Error);

inline constexpr std::string_view kSupervisorLockName = "supervisor.lock";
using lock_probe::kMonitorLockName;
inline constexpr std::string_view kMediaRenderLockName = "media-render.lock";
// Held by the processing owner's queue from its start to the end of its drain, apart from the
// owner's room lock: a room can be recorded again by a new owner while the old one drains.
inline constexpr std::string_view kProcessingLockName = "processing.lock";
inline constexpr std::string_view kOwnerSuffix = ".owner";

// The room locks' names and the probes of who holds a lock live in the base library, which the
// desktop program links too.
using lock_probe::monitor_room_lock_name;
using lock_probe::monitor_room_of_lock_name;

// An exclusive lock on a file and its ".owner" side file, held until release() or the end of
// the process, however it ends. Children never inherit it.
class InstanceLock {
 public:
  // Not yet held. The path has "~" expanded and is made absolute; links are not resolved.
  explicit InstanceLock(const std::filesystem::path& path);
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

  // Takes the lock without waiting and records "pid=<pid> started_at=<time>" in both files.
  // Throws InstanceAlreadyRunning when another handle (also in this process) holds it,
  // InstanceLockError "实例锁类型、属主或身份异常" for an untrusted file, and
  // platform::PlatformError when a file cannot be opened or written (a link, a folder).
  void acquire();
  // Drops the lock; the files and their owner text stay. Safe to call twice or unheld.
  void release() noexcept;
  bool held() const { return lock_.has_value(); }

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& owner_path() const { return owner_path_; }

 private:
  std::filesystem::path path_;
  std::optional<platform::FileLock> lock_;
  std::filesystem::path owner_path_;
  std::optional<platform::FileLock> owner_lock_;
};

// Holds an InstanceLock for one scope: acquires on construction, releases on destruction.
class ScopedInstanceLock {
 public:
  explicit ScopedInstanceLock(InstanceLock& lock) : lock_(lock) { lock_.acquire(); }
  ~ScopedInstanceLock() { lock_.release(); }
  ScopedInstanceLock(const ScopedInstanceLock&) = delete;
  ScopedInstanceLock& operator=(const ScopedInstanceLock&) = delete;

 private:
  InstanceLock& lock_;
};

inline constexpr std::string_view kSessionLockName = "session.lock";
inline constexpr std::chrono::seconds kSessionLockWait{30};

// Serialises every read-modify-write of a session folder's shared records (session.json,
// the product lock and its vote report, the product filter decision) between the recorder,
// the processing worker and the local API: an exclusive lock on <session>/session.lock,
// waited for up to `wait` and held until destruction. Writers hold it only while they
// re-read and replace small files. When the wait runs out it throws InstanceLockError
// "会话文件正在被其他程序更新，请稍后重试"; a file that cannot be opened (a missing folder
// included) throws platform::PlatformError. A thread must not take a second one for the
// same folder: it would wait for itself.
class SessionLock {
 public:
  explicit SessionLock(const std::filesystem::path& session_dir,
                       std::chrono::milliseconds wait = kSessionLockWait);
  ~SessionLock() = default;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  platform::FileLock lock_;
};

using lock_probe::lock_held_state;
using lock_probe::lock_holder;
using lock_probe::lock_is_held;
using lock_probe::lock_owner;
using lock_probe::LockHolder;
using lock_probe::owner_pid;
using lock_probe::parse_owner_pid;

// True while that process runs (a process that has ended but is not yet collected does not
// count). False for none, 0, negative numbers and on any failure.
bool process_is_running(std::optional<long long> pid);

}  // namespace vosketra::instance_lock
