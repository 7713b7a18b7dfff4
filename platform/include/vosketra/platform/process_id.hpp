// The number that names a process on this machine. A plain value; safe from any thread.
#pragma once

#include <cstdint>

namespace vosketra::platform {

// A process id as the operating system hands it out; 0 and negative values name no process.
using ProcessId = std::int32_t;

// This process's id.
ProcessId current_process_id() noexcept;

// The id of this process's parent as the system sees it now: a process whose parent has ended
// has been handed to another (the system's first process or a reaper), so this is no longer
// the pid of the process that started it.
ProcessId parent_process_id() noexcept;

}  // namespace vosketra::platform
