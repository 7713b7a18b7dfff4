#include "vosketra/platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vosketra::platform {
namespace {

// From the kernel's ioprio interface, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassShift = 13;
constexpr int kLowestBestEffortLevel = 7;
constexpr int kLowestNice = 19;

}  // namespace

bool lower_current_thread_priority() noexcept {
  // On Linux the nice value and the disk priority belong to each thread: naming the thread's
  // own id changes it alone, not the process.
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  const bool processor = ::setpriority(PRIO_PROCESS, thread, kLowestNice) == 0;
  // The lowest best-effort level rather than the idle class: a pass that holds a descriptor
  // or the log's lock must still finish while others keep the disk busy.
  const bool disk =
      ::syscall(SYS_ioprio_set, kIoprioWhoProcess, thread,
                (kIoprioClassBestEffort << kIoprioClassShift) | kLowestBestEffortLevel) == 0;
  return processor && disk;
}

}  // namespace vosketra::platform
