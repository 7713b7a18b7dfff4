// Cross-process exclusion on lock files (one supervisor per installation, one monitor per
// room, one final render per workspace), and the probes other processes use to read them.
// An InstanceLock belongs to one thread at a time; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::instance_lock {

// Another holder has the lock: "监控程序已经在运行" plus "：" and its owner text when known.
VOSKETRA_DECLARE_ERROR(InstanceAlreadyRunning, ::vosketra::Error);
// The lock file is not a regular file of ours, or was swapped while being opened.
VOSKETRA_DECLARE_ERROR(InstanceLockError, ::vosketra::Error);

inline constexpr std::string_view kSupervisorLockName = "supervisor.lock";
inline constexpr std::string_view kMonitorLockName = "monitor.lock";
inline constexpr std::string_view kMediaRenderLockName = "media-render.lock";
// Held by the processing owner's queue from its start to the end of its drain, apart from the
// owner's room lock: a room can be recorded again by a new owner while the old one drains.
inline constexpr std::string_view kProcessingLockName = "processing.lock";
inline constexpr std::string_view kOwnerSuffix = ".owner";

// "monitor_<room_id>.lock", the lock of a monitor that is not the processing owner.
std::string monitor_room_lock_name(std::string_view room_id);

// The room of a lock named by monitor_room_lock_name; nullopt for any other name.
std::optional<std::string> monitor_room_of_lock_name(std::string_view name);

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
// each acquire() the text still names the previous holder, whose pid may belong to another
// process by then. The recorded owner is only tried first, as the cheap candidate, and counts
// only when its own descriptors hold the lock; otherwise the holder comes from the system's
// lock table. Never takes the lock, so it cannot make a concurrent acquire() fail. Not held
// when the path is not a regular file. nullopt when the question could not be answered (the
// lock file or the lock table could not be read, as when the process has run out of
// descriptors). Never throws.
std::optional<LockHolder> lock_holder(const std::filesystem::path& path);

// True while some open handle holds the lock (lock_holder, an unanswered question counting
// as not held). Never throws.
bool lock_is_held(const std::filesystem::path& path);
// The same, but nullopt when the question could not be answered: only a real answer may be
// taken as "the holder is gone". Never throws.
std::optional<bool> lock_held_state(const std::filesystem::path& path);

// True while that process runs (a process that has ended but is not yet collected does not
// count). False for none, 0, negative numbers and on any failure.
bool process_is_running(std::optional<long long> pid);

}  // namespace vosketra::instance_lock
