// The dashboard's short list of things that need the user's attention, each with an event
// id that stays the same for one occurrence of a condition. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::alerts {

inline constexpr std::chrono::hours kRecentWindow{48};
inline constexpr std::size_t kFinalRecordsLooked = 30;
inline constexpr std::size_t kSegmentRecordsLooked = 20;
inline constexpr std::size_t kMaxAlerts = 10;

// key + ":" + the first 16 hex digits of SHA-256 of the trimmed occurrence text (of the key
// when that is empty).
std::string event_id(std::string_view key, std::string_view occurrence);

// One alert record {key, event_id, level, title, detail, action}.
Json make_alert(std::string_view key, std::string_view level, std::string_view title,
                std::string_view detail, std::string_view action, std::string_view occurrence);

// Appends `alert` unless one with the same key is there; render_completed may repeat.
void add_alert(Json& alerts, Json alert);

// Whether the file was modified within `window` before now; false when it cannot be read.
bool modified_recently(const std::filesystem::path& path,
                       std::chrono::seconds window = kRecentWindow,
                       const platform::Clock& clock = platform::real_clock());

// path + ":" + modification time in nanoseconds, or the path alone when unreadable.
std::string file_occurrence(const std::filesystem::path& path);

// The alerts for one snapshot: from the configuration, the monitor status, the disk status,
// the 30 newest task rows and the recent session records (both newest first), plus the
// newest final, analysis and transcript records on disk. At most 10, critical first, then
// warning, then info, order kept within a level. Unreadable records are skipped.
Json collect_alerts(const Json& config, const Json& service, const Json& disk,
                    const std::vector<Json>& tasks, const Json& sessions,
                    const platform::Clock& clock = platform::real_clock());

}  // namespace vosketra::alerts
