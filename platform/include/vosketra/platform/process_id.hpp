// The number that names a process on this machine. A plain value; safe from any thread.
#pragma once

#include <cstdint>

namespace vosketra::platform {

// A process id as the operating system hands it out; 0 and negative values name no process.
using ProcessId = std::int32_t;

// This process's id.
ProcessId current_process_id() noexcept;

}  // namespace vosketra::platform
