// The live-source status the dashboard shows, derived from the owner monitor's heartbeat:
// a pure function of that record, holding no stream address. Stateless; thread-safe.
#pragma once

#include "base/json_text.hpp"

namespace vosketra::source_status {

// {status, label, tone, detail, candidate_count, verified_count, selected_width,
// selected_height, selected_fps, selected_bitrate, selected_codec, selected_protocol,
// selection_reason, failure_category, offline_confirmed, checked_at}. A missing or malformed
// record counts as empty; only a recorded confirmed offline is shown as not live.
Json source_detection_snapshot(const Json& heartbeat);

}  // namespace vosketra::source_status
