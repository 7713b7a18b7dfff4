/*
 * Lets a thread sleep until something changes in a set of folders, another caller wakes it, or
 * time runs out. The constructor puts one inotify descriptor on the folders; wait polls it
 * together with an eventfd that wake writes to, and take_changes empties the inotify queue and
 * picks out the names that matter. active_ turns false when setting up fails or a folder's watch
 * can no longer be relied on.
 */
#include "vosketra/platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vosketra::platform {
namespace {

// A file whose times alone change (a record kept fresh beside the markers) wakes nobody.
constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY;
// After one of these, changes may go unseen: the folder was deleted or moved, its watch was
// removed, or the queue overflowed and lost events. The kernel sends the last two unasked, so the
// constructor does not request them.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW;

}  // namespace

FolderWatch::FolderWatch(const std::vector<std::filesystem::path>& folders,
                         std::vector<std::string> names)
    : changes_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      wakes_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      names_(std::move(names)) {
  active_ = changes_.valid() && wakes_.valid() && !folders.empty();
  // All or nothing: the first folder that cannot be watched, or is not a folder (IN_ONLYDIR), ends
  // the loop with active_ false.
  for (const auto& folder : folders) {
    if (!active_) {
      break;
    }
    active_ = ::inotify_add_watch(changes_.get(), folder.c_str(),
                                  kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) >= 0;
  }
}

bool FolderWatch::wait(std::chrono::milliseconds timeout) {
  pollfd watched[2] = {{changes_.get(), POLLIN, 0}, {wakes_.get(), POLLIN, 0}};
  // The end is fixed once, so interruptions and events for other names do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, hence the floor of 0.
    const int ready = ::poll(watched, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    bool changed = false;
    if (watched[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter, so three wakes before a wait end just one wait.
      changed = ::read(wakes_.get(), &count, sizeof count) == sizeof count;
    }
    // Both are read before returning, so neither wakes the next wait for nothing.
    changed = take_changes() || changed;
    if (changed) {
      return true;
    }
  }
}

bool FolderWatch::take_changes() {
  bool changed = false;
  // The alignment lets records be read in place. The size has to hold at least one record with the
  // longest name, or read would fail.
  alignas(inotify_event) char buffer[4096];
  ssize_t length = 0;
  while ((length = ::read(changes_.get(), buffer, sizeof buffer)) > 0) {
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (event->mask & kFolderGone) {
        active_ = false;
        changed = true;
      } else if (names_.empty() || event->len == 0 ||
                 std::find(names_.begin(), names_.end(), std::string_view(event->name)) !=
                     names_.end()) {
        changed = true;
      }
      // `len` counts the zero padding after the name: "a.txt" takes 16 bytes, so the next record
      // starts 16 + 16 = 32 bytes on.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return changed;
}

// The result can be ignored for a full counter: a wake is then already pending.
void FolderWatch::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakes_.get(), &one, sizeof one);
}

}  // namespace vosketra::platform
