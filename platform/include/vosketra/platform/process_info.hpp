// Identity of any process on the machine (not only our children): its state, start time,
// command line and working folder as the system reports them, and a handle that signals and waits
// for one proven process without racing pid reuse. Free functions are thread-safe; a ProcessHandle
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::platform {

// A process exists but its identity cannot be read. code() is EACCES (or EPERM) when access
// is denied, else the errno of the failed read.
VOSKETRA_DECLARE_ERROR(ProcessInfoError, PlatformError);

struct ProcessStat {
  char state = '?';  // the kernel's state letter: R, S, D, Z, ...
  // Start time in clock ticks after boot: together with the pid it names one process, since
  // a reused pid always comes with a later start time.
  std::uint64_t start_time_ticks = 0;
  // The process that started it, or the one that adopted it when that has ended (0 for none).
  ProcessId parent_pid = 0;

  bool zombie() const { return state == 'Z' || state == 'X'; }
};

// The state and start time of `pid`; nullopt when no such process exists (pid <= 0
// included). Throws ProcessInfoError when it exists but cannot be read.
std::optional<ProcessStat> read_process_stat(ProcessId pid);

struct ProcessInfo {
  ProcessId pid = 0;
  std::uint64_t start_time_ticks = 0;
  // An ended process whose parent has not collected it: it has no command line and no
  // working folder any more, so its identity cannot be proven from them.
  bool zombie = false;
  std::vector<std::string> command_line;    // argv as the process shows it; empty for zombies
  std::filesystem::path working_directory;  // resolved; empty for zombies
};

// Everything above about `pid`, read consistently (the start time is checked again after
// the other reads, so the answer never mixes two processes that shared the pid). nullopt
// when no such process exists. Throws ProcessInfoError when it exists but cannot be read.
std::optional<ProcessInfo> read_process_info(ProcessId pid);

// The pids of every process on the machine, in ascending order. Throws ProcessInfoError
// when the process table cannot be listed.
std::vector<ProcessId> list_process_ids();

// A handle on one process that is not necessarily our child. Signals sent through
// it can never reach a later process that reuses the pid.
class ProcessHandle {
 public:
  // Opens `pid` when it still is the process that started at `start_time_ticks` and has not
  // ended; nullopt otherwise. Throws ProcessInfoError when access is denied or the check
  // cannot be made.
  static std::optional<ProcessHandle> open(ProcessId pid, std::uint64_t start_time_ticks);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  ProcessId pid() const { return pid_; }
  // Asks the process to end (SIGTERM) / ends it at once (SIGKILL). False when it has already
  // ended; throws ProcessInfoError (code EPERM) when we may not signal it.
  bool terminate();
  bool kill();
  // Waits up to `timeout` for the process to end; true when it has ended (a zombie counts).
  bool wait_for(std::chrono::milliseconds timeout);
  bool running() { return !wait_for(std::chrono::milliseconds(0)); }

 private:
  ProcessHandle(ProcessId pid, int fd) : pid_(pid), fd_(fd) {}
  bool send(int signal_number);

  ProcessId pid_ = -1;
  int fd_ = -1;
};

}  // namespace vosketra::platform
