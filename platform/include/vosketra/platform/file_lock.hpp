// Advisory whole-file locks shared by processes (flock): the stand-in for byte-range
// locks and named mutexes. A FileLock object belongs to one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::platform {

class ContainedDir;

// The file at a lock path is not one we can trust: not a regular file, owned by another
// user, or swapped for another file while it was being opened. code() is EPERM.
VOSKETRA_DECLARE_ERROR(LockFileIdentityError, PlatformError);

// One open handle on a lock file. Locks conflict between handles, also inside one process,
// and are released when the handle closes or the process dies; children never inherit
// them (the descriptor is close-on-exec).
class FileLock {
 public:
  // Opens or creates `path` without following a link and gives it `access`.
  // Throws PlatformError when it cannot be opened (ELOOP for a link, EISDIR for a folder),
  // and LockFileIdentityError when the opened file is not a regular file owned by this
  // user, or is not the file now at `path`.
  explicit FileLock(std::filesystem::path path, FileAccess access = FileAccess::everyone_reads);
  // The same for the file `name` of the open `folder`, reached from it whatever its path has
  // become since it was opened.
  FileLock(const ContainedDir& folder, std::string_view name,
           FileAccess access = FileAccess::everyone_reads);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;

  // Takes the exclusive lock without waiting. False when another handle holds it.
  bool try_lock();
  // Waits as long as it takes for the exclusive lock. Throws PlatformError when locking fails.
  void lock();
  // Retries try_lock every `poll_interval` until `timeout` has passed.
  bool lock_for(std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));
  void unlock() noexcept;
  bool locked() const { return locked_; }

  // Replaces the file's content with `text` (used for owner texts) and forces it to disk.
  // Requires the lock. Throws PlatformError when writing or syncing fails.
  void write_content(std::string_view text);
  // The file's current content, read through this handle.
  std::string read_content() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Opens path_'s file in `folder` and checks it is ours.
  void open_in(const ContainedDir& folder, FileAccess access);

  std::filesystem::path path_;
  int fd_ = -1;
  bool locked_ = false;
};

// Pids of the processes holding a lock on the file at `path`, read from the system's lock
// table without touching the lock (a probe that took the lock could make a concurrent
// acquirer fail). Each pid once; empty when nobody holds it or the file does not exist. A
// holder in another pid namespace shows as pid 0. Never throws.
std::vector<ProcessId> file_lock_holders(const std::filesystem::path& path);
// The same, but nullopt when the answer could not be found (the file could not be examined
// for another reason than its absence, or the lock table could not be opened, as when the
// process has run out of descriptors). Never throws.
std::optional<std::vector<ProcessId>> checked_file_lock_holders(const std::filesystem::path& path);

// Whether process `pid` holds a flock on the file at `path` through a descriptor of its own,
// read from that process's open handles without touching the lock. Exact where the lock table is
// not: that one is read in pieces and can miss an entry while other locks come and go.
// False when it cannot tell (no such process, not ours to inspect). Never throws.
bool process_holds_file_lock(ProcessId pid, const std::filesystem::path& path);

}  // namespace vosketra::platform
