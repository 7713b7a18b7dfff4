// The monitor process behind the backend's `monitor` and `check` roles: configuration,
// environment check, keep-awake, the instance lock, the heartbeat, live detection with
// bounded fast retries, one recorded session after another, and the cooperative stop on the
// desktop pause, restart and installer-freeze markers. The main thread runs the loop and the
// recorder; one watch thread reads the markers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "capture/recorder.hpp"
#include "config/instance_lock.hpp"
#include "roles/processing_queue.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/keep_awake.hpp"

namespace vosketra::main {

inline constexpr std::string_view kMonitorSmokeEnv = "VOSKETRA_WINDOWS_MONITOR_SMOKE";
inline constexpr int SOURCE_IMMEDIATE_RETRY_LIMIT = 3;

struct LoopOptions {
  bool once = false;
  std::int64_t record_seconds = 0;  // 0: no limit
  bool process_after_recording = true;
  bool force_pipeline = false;
};

// Test seam: with a sleeper every wait of the loop goes through it instead of the stop event,
// and a stop is noticed when it returns; with a clock the loop's intervals are measured on it.
// The watch thread's looks at the markers keep real time.
struct LoopHooks {
  platform::Sleeper* sleeper = nullptr;
  platform::Clock* clock = nullptr;
};

// The monitor process; `arguments` start with the program name. Returns the exit code: 0
// normal end or check passed, 1 configuration, environment or check failure, 2 when the
// monitor lock is held (or the command line is unusable).
int main(const std::vector<std::string>& arguments);

// The loop of one monitor until a signal, a cooperative stop or the end of a `once` run;
// returns the exit code. The caller holds the room's monitor lock: the loop closes the
// sessions a dead monitor left active, and writes the records a full disk kept back, at its
// start and before each detection until they are written. Once recording has ended the loop
// writes its final heartbeat and releases `room_lock` (when given), so the room's next monitor
// may record while this one still finishes its processing; after that it never writes the
// room's heartbeat again. The owner runs its processing only while it holds the processing
// lock, which it waits for beside the loop when an ending owner still holds it, and releases
// after the drain. Errors other than detection and recording failures leave through the
// shutdown steps and reach the caller.
int monitor_loop(const Json& config, const logging::Logger& logger, const LoopOptions& options,
                 const LoopHooks& hooks = {}, instance_lock::InstanceLock* room_lock = nullptr);

// A valid update freeze, or in desktop mode a pause or restart marker, asks monitors to end.
// The restart marker a new supervisor writes for the monitors of its dead predecessor
// ("supervisor_recovery\n" exactly) does not concern a monitor whose own supervisor runs.
bool cooperative_stop_requested(const Json& config);

// The monitor's supervisor is alive: VOSKETRA_SUPERVISOR_PID names this process's parent and
// that process runs. False outside a supervisor and once it has died.
bool own_supervisor_running();

// The segment processing the owner runs beside the loop: the processing queue (its `submit`
// is the recorder's segment callback) and the manual-import watcher.
struct ProcessingServices {
  // True when the queue took the segment (or holds it at the intake gate).
  std::function<bool(const std::filesystem::path& segment, const std::filesystem::path& session)>
      submit;
  // The queue's first recovery scan; a stop of the services cuts it short.
  std::function<void()> recover;
  std::function<Json()> pipeline_health;
  std::function<Json()> manual_import_health;
  // The first step of a stop: no new segment, no more scanning, previews ended; returns at once.
  std::function<void()> refuse_new_work;
  // Undoes refuse_new_work once recording has ended, for what the stop left to hand over.
  std::function<void()> take_work_again;
  // A signal: refuse_new_work, and the jobs not begun are left queued for the next start.
  std::function<void()> abandon_waiting_jobs;
  // A scan for the finished segments never handed over, outside the given sessions: those of
  // the other rooms a pause ended, or of an owner that could not hand them over.
  std::function<int(const std::set<std::filesystem::path>& skipped_sessions)> take_up_unbegun;
  // No job queued or under way.
  std::function<bool()> idle;
  std::function<void(processing_queue::StopMode mode)> stop;
};
// Starts the queue running `chains` and then the import watcher, after removing the preview
// work folders of ended processes; the caller runs `recover` once the services are in place.
// `stop` ends the watcher before the queue. Throws when the task store cannot be opened.
std::optional<ProcessingServices> start_processing_services(
    const Json& config, const logging::Logger& logger, processing_queue::StageChains chains = {});

// The wait before the next detection after `streak` failures in a row, and whether it is one
// of the fast retries: base x 2^(streak-1) up to the normal interval for the first
// `immediate_retry_limit` failures, then the normal interval.
struct RetryWait {
  double seconds = 0;
  bool fast_retry = false;
};
RetryWait source_retry_schedule(int streak, double retry_interval, double check_interval,
                                int immediate_retry_limit = SOURCE_IMMEDIATE_RETRY_LIMIT);

// The wait after `failures` recordings in a row that the recorder failed: the retry interval,
// doubling with each further failure up to kLongestRecordingRetrySeconds (or the interval when
// that is longer).
inline constexpr double kLongestRecordingRetrySeconds = 300;
double recording_retry_seconds(double retry_interval, int failures);

// The detection holds `offline_evidence` with `reliable` exactly true and non-blank `source`
// and `observed_at`.
bool reliable_offline_evidence(const Json& detection);

// The stop reason begins with "signal_" or is "installer_update".
bool should_exit_after_recording(const recorder::RecordResult& result);

// The public text for a detection failure category; `fallback` (else the generic text) for
// categories without their own.
std::string source_failure_message(std::string_view category, std::string_view fallback = {});

// Whether the room is known to be off the air (reliable evidence), not merely unreachable.
enum class Offline { unconfirmed, confirmed };

// The complete `source_*` heartbeat set for one detection outcome, so a failure clears what an
// earlier success wrote. `best_stream` is an object or null.
Json source_heartbeat_details(const Json& detection, const Json& best_stream,
                              std::string_view message = {}, std::string_view category = {},
                              Offline offline = Offline::unconfirmed);

// Keeps the machine awake while the monitor runs, as power.* asks.
class AwakeGuard {
 public:
  AwakeGuard(const Json& config, logging::Logger logger);
  ~AwakeGuard() { stop(); }
  AwakeGuard(const AwakeGuard&) = delete;
  AwakeGuard& operator=(const AwakeGuard&) = delete;
  void start();
  void stop() noexcept;

 private:
  bool enabled_;
  bool keep_display_;
  logging::Logger logger_;
  platform::KeepAwake keep_awake_;
};

}  // namespace vosketra::main
