// The fields that open and close the manifests the session-wide steps (cutting, rendering,
// publishing) write: schema, status, session and the start and completion times.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json_text.hpp"

namespace vosketra::step_manifest {

// A session step's manifest as it starts, keys in the file's order: schema_version 1,
// `status`, `session` (the folder as given), started_at and started_at_utc now, completed_at
// and completed_at_utc null. The caller appends its own counts after these.
Json start_session(const std::filesystem::path& session, std::string_view status);

// Sets `status`, completed_at and completed_at_utc (now) of a manifest.
void complete(Json& manifest, std::string_view status = "completed");

}  // namespace vosketra::step_manifest
