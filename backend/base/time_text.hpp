// Time texts as the product writes them: local ISO-8601 with a "+08:00"-style offset to the
// second, UTC twins, and the log line's time. Thread-safe (localtime_r).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vosketra::time_text {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-14T21:54:33+08:00" in the machine's time zone.
std::string local_iso(TimePoint when);
// "2026-12-14T13:54:33+00:00".
std::string utc_iso(TimePoint when);
// The current time in the two forms above.
std::string local_iso_now();
std::string utc_iso_now();
// One moment in both forms, for records that carry `*_at` beside `*_at_utc`.
struct Stamp {
  std::string local;
  std::string utc;
};
// The current time as a Stamp: both texts come from one reading of the clock.
Stamp now_stamp();

// "2026-12-14 21:54:33", local, for log lines.
std::string log_time(TimePoint when);
// strftime of local time with the given format (no %z: use local_iso for offsets).
std::string format_local(TimePoint when, const char* format);

// Parses an ISO-8601 time with offset ("Z" or "+08:00" or "+0800"), optional fraction;
// a text without offset is read as local time. nullopt when it is not such a time.
std::optional<TimePoint> parse_iso(std::string_view text);

}  // namespace vosketra::time_text
