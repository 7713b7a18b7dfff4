// Heartbeat files: a writer that rewrites a small JSON record of a component's state at a
// fixed interval and at every change, and the reader that judges the record's freshness.
// RuntimeHeartbeat is shared between the component's threads and its own writer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json_text.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::runtime_health {

inline constexpr std::string_view kMonitorHealthName = "monitor_health.json";
inline constexpr std::string_view kPipelineHealthName = "pipeline_health.json";
inline constexpr std::chrono::seconds kDefaultInterval{10};
inline constexpr std::chrono::seconds kMinimumInterval{2};
inline constexpr std::chrono::seconds kDefaultStaleAfter{35};
// The same figures for settings that count in seconds.
inline constexpr double kDefaultIntervalSeconds =
    std::chrono::duration<double>(kDefaultInterval).count();
inline constexpr double kDefaultStaleAfterSeconds =
    std::chrono::duration<double>(kDefaultStaleAfter).count();

// "monitor_health_<room_id>.json", the heartbeat of a monitor that is not the owner.
std::string monitor_room_health_name(std::string_view room_id);

// The current local time, ISO 8601 with UTC offset, to the second.
std::string local_time_iso();

class RuntimeHeartbeat {
 public:
  // Called at every write with no lock of the writer held but its write lock; returns an
  // object laid over the accumulated details. It must not call update() of this writer.
  using DetailsSupplier = std::function<Json()>;

  // An unstarted writer in state "starting". The interval is raised to at least 2 s.
  RuntimeHeartbeat(const std::filesystem::path& path, std::string component,
                   std::chrono::duration<double> interval = kDefaultInterval,
                   DetailsSupplier details_supplier = nullptr,
                   const platform::Clock& clock = platform::real_clock());
  // Ends the writer thread without a final write, waiting at most 2 s for it: a thread
  // stuck in the supplier is left behind rather than holding this process up.
  ~RuntimeHeartbeat();
  RuntimeHeartbeat(const RuntimeHeartbeat&) = delete;
  RuntimeHeartbeat& operator=(const RuntimeHeartbeat&) = delete;

  // Starts the writer thread "vosket-heartbeat-<component>" unless it runs; the first write
  // happens at once, then one per interval. Its write errors are swallowed (the file grows
  // stale instead).
  void start();
  // Sets the state, merges `details` (an object; same keys replaced) and writes at once.
  // Write errors reach the caller.
  void update(std::string_view state, const Json& details = Json::object());
  // The record as it would be written now.
  Json snapshot() const;
  // Writes the record now (atomically). Errors reach the caller.
  void write_once() const;
  // Writes the final state (ignoring file errors) and ends the writer thread, waiting at most
  // 2 s unless called on that thread. Can be called twice; start() may follow.
  void stop(std::string_view final_state = "stopped");

  double interval_seconds() const { return interval_.count(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // What one run of the writer thread shares with this object; the thread keeps its own
  // reference, so a thread left behind never touches freed memory.
  struct Run {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop_requested = false;
    bool finished = false;
  };
  struct Shared;

  void end_thread(bool wait);

  std::filesystem::path path_;
  std::string component_;
  std::chrono::duration<double> interval_;
  std::shared_ptr<Shared> shared_;
  std::mutex lifecycle_mutex_;
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

// The record at `path` with `available` true, `fresh` (age at most the limit) and
// `age_seconds` (1 decimal, never below 0) added; or {available false, fresh false, reason}
// when there is no usable record. Never throws.
Json read_runtime_health(const std::filesystem::path& path,
                         std::chrono::duration<double> stale_after = kDefaultStaleAfter,
                         const platform::Clock& clock = platform::real_clock());

}  // namespace vosketra::runtime_health
