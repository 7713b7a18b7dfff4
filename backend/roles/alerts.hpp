// The dashboard's short list of things that need the user's attention, each with an event
// id that stays the same for one occurrence of a condition. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "config/session_tree.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::alerts {

inline constexpr std::chrono::hours kRecentWindow{48};
inline constexpr std::size_t kFinalRecordsLooked = 30;
inline constexpr std::size_t kSegmentRecordsLooked = 20;
inline constexpr std::size_t kMaxAlerts = 10;
// Processing cannot run: processing.lock is unusable or held by what cannot process.
inline constexpr std::string_view kProcessingUnavailableKey = "processing_unavailable";
// A room whose monitor keeps failing: nothing records it until a monitor of it runs again.
inline constexpr std::string_view kMonitorFailingKey = "monitor_failing";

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

// The record files of one session that the alerts look at, with their modification times:
// its final records, analyses and transcripts.
struct SessionRecordFiles {
  std::vector<session_tree::StampedFile> finals;
  std::vector<session_tree::StampedFile> analyses;
  std::vector<session_tree::StampedFile> transcripts;
};
// `seen` (when set) is told each folder listed for the final records (session_tree).
SessionRecordFiles session_record_files(const std::filesystem::path& session,
                                        const session_tree::ListingSeen& seen = nullptr);

// The record files scan_records looks at: the newest kFinalRecordsLooked finals, the newest
// kSegmentRecordsLooked analyses and the newest transcript of all sessions, newest first.
struct NewestRecordFiles {
  std::vector<session_tree::StampedFile> finals;
  std::vector<session_tree::StampedFile> analyses;
  std::vector<session_tree::StampedFile> transcripts;
};

// scan_records over record files already chosen, so a caller can keep each session's files
// until that session changes and choose the newest without walking the tree.
Json scan_records(const NewestRecordFiles& newest);

// What the record alerts look at on disk, from one walk of the recordings tree: the 30 most
// recently modified final records of all sessions ({path, modified, record (null when
// unreadable), label: the clip as the seller knows it}), the 20 newest analyses ({path,
// modified, provider actually used}) and the newest transcript ({path, modified,
// engine_device: null when its engine is no object}, or null). `modified` is the file time's
// count. The status snapshot keeps a scan until the tree's change stamp moves; the 48-hour
// window is applied when alerts are collected, so a kept scan ages correctly.
Json scan_records(const std::filesystem::path& recordings);

// Critical first, then warning, then info (anything else last), order kept within a level;
// at most 10.
Json ordered_alerts(Json alerts);

// The alerts for one snapshot: from the configuration, the monitor status (a status that is
// no object raises no monitor alert), the disk status, the 30 newest task rows and the recent
// session records (both newest first), plus the scanned final, analysis and transcript records.
// At most 10, as ordered_alerts orders them. Unreadable records are skipped.
Json collect_alerts(const Json& config, const Json& service, const Json& disk,
                    const std::vector<Json>& tasks, const Json& sessions, const Json& scan,
                    const platform::Clock& clock = platform::real_clock());

// The same with a fresh scan of the configuration's recordings tree.
Json collect_alerts(const Json& config, const Json& service, const Json& disk,
                    const std::vector<Json>& tasks, const Json& sessions,
                    const platform::Clock& clock = platform::real_clock());

}  // namespace vosketra::alerts
