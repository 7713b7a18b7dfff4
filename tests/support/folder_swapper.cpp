/*
 * Swaps two directory entries from a background thread and restores their order at the end. The
 * swap count is a plain variable, so it is read outside the thread only after the join.
 */
#include "support/folder_swapper.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace vosketra::testing {

namespace fs = std::filesystem;

FolderSwapper::FolderSwapper(fs::path first, fs::path second, long max_swaps,
                             std::chrono::milliseconds max_time)
    : first_(std::move(first)), second_(std::move(second)) {
  // Two exchanges prove that the system supports the call and leave both entries as they were.
  if (!exchange() || !exchange()) {
    throw std::runtime_error("cannot exchange " + first_.string() + " and " + second_.string());
  }
  thread_ = std::thread([this, max_swaps, max_time] {
    const auto deadline = std::chrono::steady_clock::now() + max_time;
    while (!stopping_.load() && swaps_ < max_swaps && std::chrono::steady_clock::now() < deadline) {
      if (exchange()) {
        ++swaps_;
      }
    }
  });
}

FolderSwapper::~FolderSwapper() { stop(); }

long FolderSwapper::stop() {
  if (!stopped_) {
    stopped_ = true;
    stopping_.store(true);
    thread_.join();
    // An odd count means the entries are crossed: after 5 swaps a sixth puts them back.
    if (swaps_ % 2 != 0 && exchange()) {
      ++swaps_;
    }
  }
  return swaps_;
}

bool FolderSwapper::exchange() const { return exchange_entries(first_, second_); }

bool exchange_entries(const fs::path& first, const fs::path& second) {
  return ::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(),
                   RENAME_EXCHANGE) == 0;
}

bool holds_temporary_files(const fs::path& folder) {
  std::error_code error;
  // An error ends the scan quietly, so a missing folder gives false.
  for (auto entry = fs::recursive_directory_iterator(folder, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) {
      return true;
    }
  }
  return false;
}

}  // namespace vosketra::testing
