// A live that drops and comes back a few seconds later is recorded as a new session (the
// recorder never reconnects), so one live can reach the seller as two recordings. This module
// tells such a session apart: the anchor's session just before it ended moments before it
// started. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json_text.hpp"

namespace vosketra::live_reconnect {

// A gap up to this long between one session's end and the anchor's next session's start is the
// same live coming back: longer than a detection pass with its fast retries, far shorter than
// the break between two lives.
inline constexpr std::int64_t kSameLiveGapSeconds = 300;

struct Reconnect {
  std::filesystem::path previous_session;
  Json previous_record;  // its session.json as read
  std::int64_t gap_seconds = 0;
};

// The session this one reconnected after, when the anchor's previous recorded session (by the
// time in its folder name, in the same or the day's previous date folder) ended at most
// kSameLiveGapSeconds before `session_record` started. Imported files are never a reconnect.
std::optional<Reconnect> reconnect_of(const std::filesystem::path& session,
                                      const Json& session_record);

}  // namespace vosketra::live_reconnect
