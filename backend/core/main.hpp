// The monitor process behind the backend's `monitor` and `check` roles: configuration,
// environment check, the instance lock, the heartbeat and the cooperative stop on the
// desktop pause, restart and installer-freeze markers. The main thread runs the loop; one
// watch thread reads the markers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/logging.hpp"

namespace vosketra::main {

inline constexpr std::string_view kMonitorSmokeEnv = "VOSKETRA_WINDOWS_MONITOR_SMOKE";
inline constexpr std::string_view kAnchorNameEnv = "VOSKETRA_ANCHOR_NAME";

struct LoopOptions {
  bool once = false;
  int record_seconds = 0;  // 0: no limit
  bool process_after_recording = true;
  bool force_pipeline = false;
};

// The monitor process; `arguments` start with the program name. Returns the exit code: 0
// normal end, 1 configuration or environment error, 2 when the monitor lock is held.
int main(const std::vector<std::string>& arguments);

// The loop of one monitor until a signal or a cooperative stop; returns the exit code.
int monitor_loop(const Json& config, const logging::Logger& logger, const LoopOptions& options);

// A valid update freeze, or in desktop mode a pause or restart marker, asks monitors to end.
bool cooperative_stop_requested(const Json& config);

}  // namespace vosketra::main
