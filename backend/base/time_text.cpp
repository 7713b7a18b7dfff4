/*
 * Turns clock times into ISO-8601 and log texts and reads ISO-8601 texts back. Both ISO writers
 * split the time into calendar fields, local or UTC, and share one formatter that appends the
 * offset. Parsing takes date and time first, then the fraction, then the offset, whose presence
 * decides whether the fields are read as local time or as UTC.
 */
#include "base/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace vosketra::time_text {
namespace {

std::tm local_tm(TimePoint when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

// The sign is printed apart from the size, so that hours and minutes both come out positive:
// -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, written "-03:30".
std::string iso_from_tm(const std::tm& parts, long offset_seconds) {
  char text[96];
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, sign, magnitude / 3600, (magnitude % 3600) / 60);
  return text;
}

}  // namespace

std::string local_iso(TimePoint when) {
  const std::tm parts = local_tm(when);
  return iso_from_tm(parts, parts.tm_gmtoff);
}

std::string utc_iso(TimePoint when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return iso_from_tm(parts, 0);
}

std::string local_iso_now() { return local_iso(std::chrono::system_clock::now()); }

std::string utc_iso_now() { return utc_iso(std::chrono::system_clock::now()); }

Stamp now_stamp() {
  const TimePoint now = std::chrono::system_clock::now();
  return {local_iso(now), utc_iso(now)};
}

std::string format_local(TimePoint when, const char* format) {
  const std::tm parts = local_tm(when);
  char text[128];
  const std::size_t length = std::strftime(text, sizeof(text), format, &parts);
  // strftime returns 0 when the result does not fit the buffer, whose content is then unspecified;
  // building from the length gives an empty string in that case.
  return std::string(text, length);
}

std::string log_time(TimePoint when) { return format_local(when, "%Y-%m-%d %H:%M:%S"); }

std::optional<TimePoint> parse_iso(std::string_view text) {
  int year, month, day, hour, minute, second;
  int consumed = 0;
  // sscanf needs a terminating null, which a string_view does not promise; `rest` below points
  // into this copy.
  const std::string owned(text);
  if (std::sscanf(owned.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 &&
      std::sscanf(owned.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(owned).substr(static_cast<std::size_t>(consumed));
  double fraction = 0.0;
  if (!rest.empty() && rest.front() == '.') {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    // The "0" in front keeps stod from throwing on a lone dot: "." becomes "0.", read as 0.
    fraction = std::stod("0" + std::string(rest.substr(0, digits)));
    rest.remove_prefix(digits);
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  std::time_t seconds;
  if (rest.empty()) {
    // Lets mktime work out itself whether daylight saving time applies on that date.
    parts.tm_isdst = -1;
    seconds = std::mktime(&parts);
  } else {
    long offset = 0;
    if (rest == "Z" || rest == "z") {
      offset = 0;
    } else if ((rest.front() == '+' || rest.front() == '-') && rest.size() >= 5) {
      const int sign = rest.front() == '-' ? -1 : 1;
      const std::string digits(rest.substr(1));
      int offset_hours = 0, offset_minutes = 0;
      if (std::sscanf(digits.c_str(), "%2d:%2d", &offset_hours, &offset_minutes) != 2 &&
          std::sscanf(digits.c_str(), "%2d%2d", &offset_hours, &offset_minutes) != 2) {
        return std::nullopt;
      }
      offset = sign * (offset_hours * 3600L + offset_minutes * 60L);
    } else {
      return std::nullopt;
    }
    // timegm reads the fields as UTC, so the offset is taken off: 21:54:33 at +08:00 less 28800
    // seconds is 13:54:33 UTC.
    seconds = timegm(&parts) - offset;
  }
  return std::chrono::system_clock::from_time_t(seconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::duration<double>(fraction));
}

}  // namespace vosketra::time_text
