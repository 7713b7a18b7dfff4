/*
 * Thin wrappers that hand back the results of getpid and getppid unchanged.
 */
#include "vosketra/platform/process_id.hpp"

#include <unistd.h>

namespace vosketra::platform {

ProcessId current_process_id() noexcept { return ::getpid(); }

ProcessId parent_process_id() noexcept { return ::getppid(); }

}  // namespace vosketra::platform
