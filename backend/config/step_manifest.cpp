/*
 * Writes a manifest's opening fields and later fills in its closing ones; start_session sets both
 * completion times to null and complete overwrites them in place.
 */
#include "config/step_manifest.hpp"

#include "base/time_text.hpp"

namespace vosketra::step_manifest {

Json start_session(const std::filesystem::path& session, std::string_view status) {
  // Taken once, so the local and UTC fields describe the same moment.
  const time_text::Stamp started = time_text::now_stamp();
  Json manifest = Json::object();
  manifest["schema_version"] = 1;
  manifest["status"] = status;
  manifest["session"] = session.string();
  manifest["started_at"] = started.local;
  manifest["started_at_utc"] = started.utc;
  manifest["completed_at"] = nullptr;
  manifest["completed_at_utc"] = nullptr;
  return manifest;
}

void complete(Json& manifest, std::string_view status) {
  const time_text::Stamp completed = time_text::now_stamp();
  manifest["status"] = status;
  manifest["completed_at"] = completed.local;
  manifest["completed_at_utc"] = completed.utc;
}

}  // namespace vosketra::step_manifest
