// Whether a thread of this process has reached a file yet: a waiter for a lock opens the lock
// file before it waits, so its descriptor shows that it is waiting, with no pause to guess.
#pragma once

#include <filesystem>
#include <system_error>

namespace vosketra::testing {

// How many descriptors of this process refer to `file` (a canonical path).
inline int descriptors_on(const std::filesystem::path& file) {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry->path(), unreadable) == file) {
      ++count;
    }
  }
  return count;
}

}  // namespace vosketra::testing
