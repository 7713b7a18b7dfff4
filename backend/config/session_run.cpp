/*
 * Keeps the progress of one run as a JSON document and rewrites the file after each recorded item,
 * so a reader can see how far a run got even if it stops midway. The constructor only fills the
 * document in memory, the record methods update it and write, and finish closes it. The counters
 * live beside the document and are copied into it.
 */
#include "config/session_run.hpp"

#include <utility>

#include "base/enum_text.hpp"
#include "base/time_text.hpp"
#include "config/utils.hpp"

namespace vosketra::session_run {
namespace {

constexpr enum_text::Table<RunStatus, 5> kRunStatusTexts = {{
    {RunStatus::processing, "processing"},
    {RunStatus::completed, "completed"},
    {RunStatus::completed_with_errors, "completed_with_errors"},
    {RunStatus::failed, "failed"},
    {RunStatus::dry_run, "dry_run"},
}};

}  // namespace

std::string_view run_status_text(RunStatus status) {
  return enum_text::text_of(kRunStatusTexts, status);
}

std::optional<RunStatus> parse_run_status(std::string_view text) {
  return enum_text::parse(kRunStatusTexts, text);
}

SessionRunManifest::SessionRunManifest(std::filesystem::path manifest_path,
                                       const std::filesystem::path& session_dir,
                                       std::size_t total_segments, const platform::Clock& clock,
                                       const Json& after_session_dir, const Json& after_counts,
                                       RunMode mode)
    : manifest_path_(std::move(manifest_path)), clock_(clock), dry_run_(mode == RunMode::dry_run) {
  // One clock reading serves both the local and the UTC text, so the two name the same instant.
  const auto now = clock_.now();
  document_["schema_version"] = 1;
  document_["status"] = run_status_text(dry_run_ ? RunStatus::dry_run : RunStatus::processing);
  document_["session_dir"] = session_dir.string();
  // Added at this point to hold their place in the key order. A key used above replaces that
  // value; a key set further down is overwritten there.
  for (const auto& [key, value] : after_session_dir.items()) {
    document_[key] = value;
  }
  document_["started_at"] = time_text::local_iso(now);
  document_["started_at_utc"] = time_text::utc_iso(now);
  document_["ended_at"] = nullptr;
  document_["ended_at_utc"] = nullptr;
  document_["total_segments"] = total_segments;
  document_["completed_segments"] = 0;
  document_["failed_segments"] = 0;
  for (const auto& [key, value] : after_counts.items()) {
    document_[key] = value;
  }
  document_["results"] = Json::array();
}

void SessionRunManifest::write() const {
  if (!dry_run_) {
    utils::write_json(manifest_path_, document_);
  }
}

void SessionRunManifest::record_success(const Json& result) {
  // Memory changes before the write, so if write throws, the item is already counted and recording
  // it again would count it twice.
  ++completed_;
  document_["completed_segments"] = completed_;
  document_["results"].push_back(result);
  write();
}

void SessionRunManifest::record_failure(std::string_view segment, std::string_view error) {
  ++failed_;
  document_["failed_segments"] = failed_;
  document_["results"].push_back(Json{{"segment", segment},
                                      {"status", run_status_text(RunStatus::failed)},
                                      {"error", std::string(error)}});
  write();
}

// Setting completed_segments or failed_segments this way does not last: the next recorded success
// or failure puts its own counter over it.
Json& SessionRunManifest::field(std::string_view key) { return document_[std::string(key)]; }

const Json& SessionRunManifest::finish() {
  const auto now = clock_.now();
  document_["ended_at"] = time_text::local_iso(now);
  document_["ended_at_utc"] = time_text::utc_iso(now);
  if (!dry_run_) {
    // Only failures are weighed: a run without items ends as completed, and one whose items all
    // failed as completed_with_errors, not failed.
    document_["status"] =
        run_status_text(failed_ == 0 ? RunStatus::completed : RunStatus::completed_with_errors);
  }
  write();
  return document_;
}

}  // namespace vosketra::session_run
