// Delayed raw-file cleanup: once every final clip of a segment has passed its checks and been
// published, the segment's recording, extracted audio and intermediate clip videos are first
// scheduled in processed/<stem>/cleanup.json and deleted when the retention has passed or the
// disk runs low. Stateless apart from the files; one caller per segment at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "capture/storage.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::cleanup {

// A safety condition failed; nothing was deleted (or, for a file that could not be removed,
// nothing after it).
VOSKETRA_DECLARE_ERROR(CleanupError, ::vosketra::Error);

inline constexpr std::string_view kManifestFile = "cleanup.json";
inline constexpr std::string_view kLoggerName = "vosket.cleanup";

// What a cleanup did: a segment's manifest is scheduled, completed or (never written) dry_run;
// a sweep is completed or completed_with_errors; either is disabled while cleanup is off.
enum class CleanupStatus { disabled, scheduled, dry_run, completed, completed_with_errors };

// The status as cleanup.json and the results spell it.
std::string_view cleanup_status_text(CleanupStatus status);

// The status spelled exactly `text`, or nullopt for any other text.
std::optional<CleanupStatus> parse_cleanup_status(std::string_view text);

// What the cleanup reads from outside the files: the time and the volume sizes.
struct Environment {
  const platform::Clock* clock = &platform::real_clock();
  storage::DiskUsageReader read_usage = storage::read_disk_usage;
};

// The cleanup section as the cleanup reads it, with the two neighbouring settings it obeys;
// defaults written once. A switch counts only when it is a JSON boolean.
struct CleanupSettings {
  bool enabled = false;
  // At least 0; 0 deletes at once.
  double raw_retention_hours = 24.0;
  bool low_space_override_retention = true;
  bool delete_source_segment = true;
  bool delete_processed_audio = true;
  bool delete_intermediate_videos = true;
  // quality_control.require_for_cleanup: every final needs a passed quality report.
  bool require_quality_report = true;
  // storage.cleanup_target_free_gb: a low-disk sweep goes on while the disk has less free.
  double target_free_gb = 35.0;

  // config.cleanup (and the two keys above): a missing key, or a value of another type
  // (a number that is no number, a switch that is no boolean), takes its default.
  static CleanupSettings from_config(const Json& config);
};

// How one cleanup call runs: a dry run writes and deletes nothing; `force` deletes at once,
// whatever the retention.
struct CleanupOptions {
  bool dry_run = false;
  bool force = false;
};

// The raw files of a segment that exist and may go, in order: the recording, the audio.*
// files of processed/<stem>/ and the non-final videos of clips/<stem>/. Only regular files
// reached without following links, resolved, without duplicates. Never throws for missing
// folders.
std::vector<std::filesystem::path> cleanup_candidates(const std::filesystem::path& segment,
                                                      const std::filesystem::path& session_dir,
                                                      const CleanupSettings& settings);

// Verifies that every final of the segment was published and checked, then schedules the
// raw files (cleanup.json `scheduled`) or deletes them (`completed`) and returns the manifest;
// a dry run returns it with status `dry_run` and writes nothing. `publish_result` stands in
// for the session's publish.json when it is an object. Returns {status disabled} when
// cleanup.enabled is not true. `config` also gives the folders and the disk thresholds. Throws
// CleanupError, before deleting anything, when a safety condition fails, and after a file that
// cannot be deleted.
Json cleanup_completed_segment(const std::filesystem::path& segment,
                               const std::filesystem::path& session_dir, const Json& config,
                               const logging::Logger& logger,
                               const std::optional<Json>& publish_result = std::nullopt,
                               const CleanupOptions& options = {},
                               const Environment& environment = {});

// Runs the due (or, on a low disk, the oldest) scheduled cleanups under the recordings folder,
// collecting per-segment failures. Returns {status, processed, deleted_bytes, failures, disk};
// {status disabled} when off. With `dry_run` nothing is written or deleted. Throws only when
// the disk status cannot be read.
struct SweepOptions {
  bool dry_run = false;
};
Json sweep_scheduled_cleanup(const Json& config, const logging::Logger& logger,
                             const SweepOptions& options = {}, const Environment& environment = {});

}  // namespace vosketra::cleanup
