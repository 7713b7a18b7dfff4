// Delayed raw-file cleanup: once every final clip of a segment has passed its checks and been
// published, the segment's recording, extracted audio and intermediate clip videos are first
// scheduled in processed/<stem>/cleanup.json and deleted when the retention has passed or the
// disk runs low. Stateless apart from the files; one caller per segment at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "core/storage.hpp"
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

// The raw files of a segment that exist and may go, in order: the recording, the audio.*
// files of processed/<stem>/ and the non-final videos of clips/<stem>/. Only regular files
// reached without following links, resolved, without duplicates. Never throws for missing
// folders.
std::vector<std::filesystem::path> cleanup_candidates(const std::filesystem::path& segment,
                                                      const std::filesystem::path& session_dir,
                                                      const Json& config);

// Verifies that every final of the segment was published and checked, then schedules the
// raw files (cleanup.json `scheduled`) or deletes them (`completed`) and returns the manifest;
// a dry run returns it with status `dry_run` and writes nothing. `publish_result` stands in
// for the session's publish.json when it is an object. Returns {status disabled} when
// cleanup.enabled is not true. Throws CleanupError, before deleting anything, when a safety
// condition fails, and after a file that cannot be deleted.
Json cleanup_completed_segment(const std::filesystem::path& segment,
                               const std::filesystem::path& session_dir, const Json& config,
                               const logging::Logger& logger,
                               const std::optional<Json>& publish_result = std::nullopt,
                               bool dry_run = false, bool force = false,
                               const Environment& environment = {});

// Runs the due (or, on a low disk, the oldest) scheduled cleanups under the recordings folder,
// collecting per-segment failures. Returns {status, processed, deleted_bytes, failures, disk};
// {status disabled} when off. Throws only when the disk status cannot be read.
Json sweep_scheduled_cleanup(const Json& config, const logging::Logger& logger,
                             bool dry_run = false, const Environment& environment = {});

}  // namespace vosketra::cleanup
