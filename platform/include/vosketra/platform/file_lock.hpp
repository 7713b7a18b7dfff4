// Advisory whole-file locks shared by processes (flock): the stand-in for byte-range
// locks and named mutexes. A FileLock object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::platform {

// One open handle on a lock file. Locks conflict between handles, also inside one process,
// and are released when the handle closes or the process dies; children never inherit
// them (the descriptor is close-on-exec).
class FileLock {
 public:
  // Opens or creates `path` (mode 0644) without following a link. Throws PlatformError when
  // the path is a link (ELOOP), not a regular file, or cannot be opened.
  explicit FileLock(std::filesystem::path path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;

  // Takes the exclusive lock without waiting. False when another handle holds it.
  bool try_lock();
  // Retries try_lock every `poll_interval` until `timeout` has passed.
  bool lock_for(std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));
  void unlock() noexcept;
  bool locked() const { return locked_; }

  // Replaces the file's content with `text` (used for owner texts). Requires the lock.
  void write_content(std::string_view text);
  // The file's current content, read through this handle.
  std::string read_content() const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool locked_ = false;
};

// Pids of the processes holding a flock on the file at `path`, read from /proc/locks
// without touching the lock (a probe that took the lock could make a concurrent
// acquirer fail). Empty when nobody holds it or the file does not exist.
std::vector<pid_t> file_lock_holders(const std::filesystem::path& path);

}  // namespace vosketra::platform
