// Sleeps until an entry of a few folders changes, so a thread that must notice a marker file at
// once need not look at it several times a second. wait() belongs to one thread at a time;
// wake() may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

class FolderWatch {
 public:
  // Watches the entries directly inside `folders` (not their subfolders) for being created,
  // written, renamed or removed; a change of an entry's times or access bits alone is none. A
  // folder that cannot be watched (missing, no rights, the system's watches used up) leaves the
  // watch blind: active() says so, and wait() then only waits for its time or a wake. When `names`
  // is not empty, only the entries so named count as changes: the others' changes are read and
  // passed over without ending a wait, so files written often beside a marker cost the waiting
  // thread no look at the marker. Never throws.
  explicit FolderWatch(const std::vector<std::filesystem::path>& folders,
                       std::vector<std::string> names = {});
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // True while every folder is watched. A watched folder that is itself removed or renamed
  // makes the watch blind from then on.
  bool active() const { return active_; }

  // Blocks until an entry of a watched folder changes, wake() is called or `timeout` passes.
  // True for a change or a wake (after which a new wait() blocks again), false at the time.
  bool wait(std::chrono::milliseconds timeout);

  // Ends the current wait(), or the next one when none is running, at once. Never throws.
  void wake() noexcept;

 private:
  // Reads the pending changes: true when one concerns a watched name or a watched folder itself.
  bool take_changes();

  UniqueFd changes_;
  UniqueFd wakes_;
  std::vector<std::string> names_;
  bool active_ = false;
};

}  // namespace vosketra::platform
