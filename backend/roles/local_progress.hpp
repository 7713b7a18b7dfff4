// Progress of the segment being processed, for the dashboard: measured where the work leaves
// countable traces (clip records, rendered files, a local speech engine's progress bar),
// else a fixed percentage per stage. Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::local_progress {

// The error log the processing children write to: the supervisor's, which the monitor and
// its pipeline children inherit as their standard error.
inline constexpr std::string_view kSpeechProgressLogName = "supervisor.err.log";
inline constexpr std::size_t kSpeechLogWindowBytes = 524288;

// One row of the stage table.
struct StageInfo {
  std::string label;
  int baseline_percent = 2;
  std::string detail;
};

// The stage's label, baseline and estimated detail; an unknown stage is labelled by its key.
StageInfo stage_info(std::string_view stage);

// Rounded to the nearest whole number, halves to the even neighbour.
long long round_half_even(double value);

// "1小时02分05秒", "1分00秒", "5秒": seconds rounded first, negatives count as 0.
std::string human_duration(double seconds);

// An ISO-8601 time; a text without offset is local time. nullopt for anything else.
std::optional<time_text::TimePoint> parse_local_iso(const Json& value);

// Seconds since the row's `updated_at`, at least 0; 0 when it cannot be read.
double stage_elapsed_seconds(const Json& row,
                             const platform::Clock& clock = platform::real_clock());

// The last progress bar of a local speech engine in the last 512 KiB of `log_path`:
// {percent, current_frames, total_frames, elapsed, eta, rate}. Nothing when the file is
// missing or unreadable, when `updated_at` is given but unreadable, when the log was last
// changed more than 2 s before it, or when there is no bar. Never throws.
std::optional<Json> whisper_progress(const std::filesystem::path& log_path, const Json& updated_at);

// The measured progress of stages `cutting` and `rendering` from the session's clip
// records and rendered files (a rendering ETA also as `eta_seconds`); nothing for other
// stages or when no clip is planned.
// Never throws for unreadable records.
std::optional<Json> clip_artifact_progress(const Json& row, std::string_view stage,
                                           double elapsed_seconds);

// The progress record of a processing row: measured speech progress, measured clip
// progress, or the stage's estimate. Besides the texts it carries `elapsed_seconds` and
// `eta_seconds` (whole seconds; null where no remaining time was measured), so the page can
// let the figures run on between polls.
Json universal_progress(const Json& row, std::string_view stage,
                        const std::filesystem::path& log_path,
                        const platform::Clock& clock = platform::real_clock());

// The `processing` key of the status snapshot from the task rows (newest first) and the
// task summary.
Json processing_snapshot(const std::vector<Json>& rows, const Json& summary,
                         const std::filesystem::path& log_path,
                         const platform::Clock& clock = platform::real_clock());

}  // namespace vosketra::local_progress
