// The processes a test started indirectly, read from /proc: the parent of a process, every
// descendant of one, and which of them still run. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vosketra/platform/process_id.hpp"

namespace vosketra::testing {

// One process, named by its pid and start time so that a reused pid never stands for it.
struct ProcessIdentity {
  platform::ProcessId pid = 0;
  std::uint64_t start_time_ticks = 0;
  std::string command;  // its arguments joined by spaces
};

// The parent pid of a process; nullopt when it does not exist.
std::optional<platform::ProcessId> parent_of(platform::ProcessId pid);

// Every process below `pid` (children, their children, ...), in no particular order.
std::vector<ProcessIdentity> descendants_of(platform::ProcessId pid);

// Those of `processes` that are still the same process and have not ended (a zombie has).
std::vector<ProcessIdentity> still_running(const std::vector<ProcessIdentity>& processes);

// One line per process: "<pid> <command>".
std::string describe(const std::vector<ProcessIdentity>& processes);

// Kills each of `processes` that still runs; a reused pid is never signalled.
void kill_still_running(const std::vector<ProcessIdentity>& processes);

// The id of a process this one started, which has ended and been collected.
platform::ProcessId ended_process_id();

}  // namespace vosketra::testing
