// A room whose monitor keeps failing: how long the supervisor waits before starting it again,
// what it remembers of each failing room, the record it publishes for the status of another
// process, and the monitor's own account of why it ended. A MonitorBackoff belongs to the
// supervisor's one thread; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::monitor_backoff {

// In the coordination runtime: the supervisor's rooms in back-off, for the local API's status.
inline constexpr std::string_view kBackoffFileName = "monitor.backoff.json";
inline constexpr auto kFirstDelay = std::chrono::seconds(5);
inline constexpr auto kLongestDelay = std::chrono::seconds(300);
// A monitor that has finished its start-up checks and stayed up this long has run well: its
// room's count of failures starts again from nothing.
inline constexpr auto kGoodRun = std::chrono::seconds(60);

// The wait before the next start of a room whose monitor has failed `failures` times in a row:
// none for 0, then 5 s doubling with each failure up to 300 s.
std::chrono::seconds retry_delay(int failures);

// What the supervisor remembers of one room whose monitor failed.
struct FailingRoom {
  std::string anchor_name;
  int failures = 0;
  // The monitor's own last reason, in the seller's words.
  std::string reason;
  std::chrono::steady_clock::time_point next_start{};
  std::chrono::system_clock::time_point retry_at{};
  // A monitor was started again after the wait and has not finished its start-up yet.
  bool retrying = false;
  // Since when the monitor started again has been up with its start-up finished.
  std::optional<std::chrono::steady_clock::time_point> up_since;
};

// The supervisor's count of consecutive failed monitor starts per room.
class MonitorBackoff {
 public:
  // Records one more failure of `room`'s monitor and returns the wait before its next start.
  std::chrono::seconds failed(const std::string& room, const std::string& anchor_name,
                              std::string reason, std::chrono::steady_clock::time_point now,
                              std::chrono::system_clock::time_point wall_now);
  // Nothing holds the room back (never failed, or its wait is over).
  bool may_start(const std::string& room, std::chrono::steady_clock::time_point now) const;
  // Some room waits and its wait is over: a synchronisation is due.
  bool start_due(std::chrono::steady_clock::time_point now) const;
  // A monitor of a failing room was started again.
  void started(const std::string& room);
  // How a failing room's monitor that runs is doing, asked once per pass.
  enum class Progress { unchanged, up, recovered };
  // `started_up`: it holds its lock and has finished its start-up checks. `up` the first time
  // that is seen, `recovered` (the room forgotten) once it has lasted kGoodRun.
  Progress running(const std::string& room, bool started_up,
                   std::chrono::steady_clock::time_point now);
  // Forgets a room (no longer monitored), or every room (a pause: the seller's next start
  // is tried at once).
  void forget(const std::string& room);
  void clear();
  bool empty() const { return rooms_.empty(); }
  const std::map<std::string, FailingRoom>& rooms() const { return rooms_; }

 private:
  std::map<std::string, FailingRoom> rooms_;
};

// The text the seller reads for a failing room: the monitor's reason, the count, and when the
// next try comes (or that it is being tried now); never a path or English system text of ours.
std::string failing_room_text(const FailingRoom& room);

// A room as the back-off record publishes it.
struct PublishedRoom {
  std::string room_id;
  std::string anchor_name;
  int failures = 0;
  // failing_room_text.
  std::string reason;
  // Local ISO-8601 time of the next start; "" while a start is being tried.
  std::string retry_at;
};

// The record of the rooms in back-off that have not come up again, and the supervisor that
// wrote it.
Json backoff_record(long long supervisor_pid, const MonitorBackoff& backoff);

// The rooms of a record that `supervisor_pid` wrote; none for another writer, an unreadable
// file or a malformed record. Never throws.
std::vector<PublishedRoom> read_backoff_record(const std::filesystem::path& path,
                                               long long supervisor_pid);

// "monitor_exit_<room>.json" in the coordination runtime: the reason the monitor of `room_id`
// gave for ending, with its pid.
std::filesystem::path exit_report_path(const std::filesystem::path& runtime,
                                       std::string_view room_id);

// Written by a monitor that ends with a failure, for its supervisor. Never throws: a monitor
// that cannot write it is named by its exit status instead.
void write_exit_report(const std::filesystem::path& runtime, std::string_view room_id,
                       long long pid, std::string_view reason) noexcept;

// The reason the monitor `pid` of `room_id` left, when its report names that process; the
// reason is cut to a line the status can show. Never throws.
std::optional<std::string> read_exit_reason(const std::filesystem::path& runtime,
                                            std::string_view room_id, long long pid);

// The reason for a monitor that left no report: a signal (negative status) is a kill, any
// other status a failure with its code.
std::string exit_status_reason(int status);

}  // namespace vosketra::monitor_backoff
