// How a seller tells final clips apart. Every segment's first clip is clip_001_final.mp4, so
// the file name alone repeats across a season; a clip is named by what the seller knows: the
// live it comes from (its start time), the segment and the clip's number within it.
// The functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "base/time_text.hpp"

namespace vosketra::clip_names {

// Where a final clip sits in its live.
struct ClipPlace {
  // When the live started: the session record's `started_at`, else its `created_at`, else the
  // time in the session folder's name (YYYY-MM-DD_HH-MM-SS_ffffff, local time).
  std::optional<time_text::TimePoint> live_started_at;
  // 3 for clips/segment_0003; nullopt when the folder is not so named.
  std::optional<std::int64_t> segment_number;
  // 1 for clip_001_final.json; nullopt when the file is not so named.
  std::optional<std::int64_t> clip_number;
};

// When the live recorded in `session` started: the record's `started_at`, else its
// `created_at`, else the time in the session folder's name. `session_record` is the session's
// session.json as read ({} when unreadable).
std::optional<time_text::TimePoint> live_started_at(const std::filesystem::path& session,
                                                    const Json& session_record);

// The place of the final record <session>/clips/segment_NNNN/final/clip_NNN_final.json.
ClipPlace clip_place(const std::filesystem::path& final_record, const Json& session_record);

// The place of a recorded segment <session>/segments/segment_NNNN.mkv (no clip number).
ClipPlace segment_place(const std::filesystem::path& segment_file, const Json& session_record);

// "12月14日 20:15 场 · 第3段 · 片段1": the live's start in Beijing time, the segment and the
// clip; a part that is unknown is left out, and "" when none is known. A place holding only
// the start names the live ("12月14日 20:15 场"), one without the start names the clip within
// its live ("第3段 · 片段1").
std::string clip_label(const ClipPlace& place);

// The session records of the lives a list of clips or segments comes from, each read once.
// Not thread-safe: one per list.
class SessionRecords {
 public:
  // The session.json of `session` as read ({} when unreadable).
  const Json& of(const std::filesystem::path& session);

 private:
  std::map<std::filesystem::path, Json> read_;
};

}  // namespace vosketra::clip_names
