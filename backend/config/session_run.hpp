// The manifest of a session-level stage run (preparation, transcription, correction,
// analysis): "processing", then one result per item, then "completed" or
// "completed_with_errors". One object per run; not shared between threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::session_run {

// The status of a stage's run over a session, a folder or one item, as the manifests and the
// stage results write it.
enum class RunStatus { processing, completed, completed_with_errors, failed, dry_run };

// "processing", "completed", "completed_with_errors", "failed" or "dry_run".
std::string_view run_status_text(RunStatus status);

// The status spelled exactly `text`; nullopt for any other text (another stage's own status,
// such as "skipped", or a damaged file).
std::optional<RunStatus> parse_run_status(std::string_view text);

// The document, keys in this order: schema_version 1, status, session_dir, the members of
// `after_session_dir` (for example engine, or provider and model), started_at,
// started_at_utc, ended_at, ended_at_utc (null until the end), total_segments,
// completed_segments, failed_segments, the members of `after_counts` (for example
// total_clips), results. Times come from `clock`, local with offset and UTC, to the second.
// A dry run's manifest says "dry_run" and is never written.
enum class RunMode { normal, dry_run };

class SessionRunManifest {
 public:
  // Builds the starting document (status "processing", or "dry_run" for a dry run) and
  // writes nothing yet. `clock` must outlive the object.
  SessionRunManifest(std::filesystem::path manifest_path, const std::filesystem::path& session_dir,
                     std::size_t total_segments, const platform::Clock& clock,
                     const Json& after_session_dir = Json::object(),
                     const Json& after_counts = Json::object(), RunMode mode = RunMode::normal);

  // Writes the document atomically (indent 2) unless this is a dry run. File-system errors
  // reach the caller.
  void write() const;

  // Counts one finished item, appends `result` ({segment, status, ...}) and writes.
  void record_success(const Json& result);
  // Counts one failed item, appends {segment, status "failed", error} and writes.
  void record_failure(std::string_view segment, std::string_view error);
  // A member of `after_counts` (or any other member) for the caller to update, e.g.
  // field("total_clips") = clips; written with the next write.
  Json& field(std::string_view key);

  // Sets the end times and the final status ("completed" when nothing failed, else
  // "completed_with_errors"; a dry run stays "dry_run"), writes, and returns the document.
  const Json& finish();

  const Json& document() const { return document_; }
  std::size_t completed_segments() const { return completed_; }
  std::size_t failed_segments() const { return failed_; }

 private:
  std::filesystem::path manifest_path_;
  const platform::Clock& clock_;
  bool dry_run_;
  std::size_t completed_ = 0;
  std::size_t failed_ = 0;
  Json document_;
};

}  // namespace vosketra::session_run
