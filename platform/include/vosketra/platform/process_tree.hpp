// Ending a process together with every process it started, their children included, within a
// bound: for a program whose own answers have stopped, so it cannot be asked in its own way.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

#include "vosketra/platform/process_id.hpp"

namespace vosketra::platform {

struct ProcessTreeStop {
  std::size_t found = 0;   // the process and its descendants that were running
  std::size_t killed = 0;  // those that had to be ended at once after the grace
  bool ended = false;      // every one of them has ended
};

// Asks `root` and all its descendants to end (SIGTERM; on Windows the tree's job), gives them
// `grace` together, then ends at once whatever of the tree still runs, descendants started
// meanwhile included, and waits up to `kill_wait` for that. Processes are named by pid and start
// time, so a reused pid is never signalled. `root` must be a child of this process, whose pid no
// other process can take before this one collects it: a root that is not running, or is no child
// of this process, answers found 0 and nothing is signalled.
// Throws ProcessInfoError when the process table cannot be read.
ProcessTreeStop stop_process_tree(ProcessId root, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds kill_wait);

}  // namespace vosketra::platform
