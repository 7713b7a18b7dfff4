// A program that is no monitor of this installation holding a lock file: flock(1), as a seller's
// other software or a stray script would. A ForeignLockHolder belongs to one test thread.
#pragma once

#include <filesystem>
#include <optional>

#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

class ForeignLockHolder {
 public:
  // Starts `flock -n -o <file> cat` and returns once it holds the file (created when missing).
  // Only flock holds it: its command does not, so ending flock frees the file. Throws
  // std::runtime_error when the lock is not taken within 30 s.
  explicit ForeignLockHolder(const std::filesystem::path& file);
  // Ends it when it still runs.
  ~ForeignLockHolder();
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

  platform::ProcessId pid() const { return flock_->pid(); }
  // Still running, never signalled by anyone.
  bool running() { return !flock_->poll().has_value(); }
  // Kills it, which frees the file, and collects it with its command.
  void end();

 private:
  std::optional<platform::ChildProcess> flock_;
};

}  // namespace vosketra::testing
