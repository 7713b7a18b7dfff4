// One running copy of a program per user: the first copy holds a lock and listens on a
// private local socket; a later copy asks it to present itself and then ends.
// A SingleInstance object belongs to one thread; its callback runs on a thread of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace vosketra::platform {

// The per-user folder for locks and sockets: $XDG_RUNTIME_DIR when it is an absolute path,
// else a 0700 folder "vosketra-<uid>" in the system's temporary folder (created when missing,
// refused when another user owns it). Throws PlatformError.
std::filesystem::path user_runtime_dir();

class SingleInstance {
 public:
  enum class Role { primary, handed_over };

  // Takes the lock "<name>.lock" in `folder` (flock, never inherited). When it is free this
  // copy is the primary: it listens on "<name>.sock" (mode 0600) and runs `on_present` each
  // time a later copy of the same user connects; connections from other users are closed
  // unanswered. When the lock is held, this copy connects to the primary, asks it to present
  // itself and becomes handed_over; it waits a bounded time for a primary that is still
  // starting. Throws PlatformError when neither works.
  SingleInstance(const std::filesystem::path& folder, std::string_view name,
                 std::function<void()> on_present);
  // Stops listening and releases the lock (primary); nothing for a handed-over copy.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  SingleInstance(SingleInstance&&) = delete;
  SingleInstance& operator=(SingleInstance&&) = delete;

  Role role() const { return role_; }

 private:
  struct Listener;
  Role role_ = Role::handed_over;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vosketra::platform
