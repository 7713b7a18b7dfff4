// The scheduling priority of the calling thread, for background passes that must leave the
// processor and the disk to the work a user waits for. Each thread changes only itself;
// thread-safe.
#pragma once

namespace vosketra::platform {

// Gives the calling thread the lowest processor priority an unprivileged thread may take and
// the lowest disk priority that still gets its turn, for the rest of its life; threads it
// starts afterwards inherit them. False when the system refused (the thread then keeps the
// priority it had); other threads of the process are never changed.
bool lower_current_thread_priority() noexcept;

}  // namespace vosketra::platform
