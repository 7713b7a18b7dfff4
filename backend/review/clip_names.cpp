/*
 * Turns the paths of clips and segments, together with the session's record, into the short labels
 * a seller reads. The path functions take the session, segment and clip numbers from folder and
 * file names, and started_at finds the live's start. The result is a ClipPlace whose unknown parts
 * stay empty, and clip_label joins the parts that are known. SessionRecords keeps each session
 * record it has read, so that a list with many clips of one live reads the file once.
 */
#include "review/clip_names.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"

namespace vosketra::clip_names {

namespace fs = std::filesystem;

namespace {

// Every time the seller sees is Beijing time (UTC+8, no daylight saving), whatever the zone of
// the machine that rendered the clip.
constexpr std::chrono::hours kBeijingOffset{8};

// A missing key, a value that is not a string and a text that does not parse all count as "no
// time", so started_at moves on to its next source.
std::optional<time_text::TimePoint> stored_time(const Json& record, std::string_view key) {
  const Json* value = json_text::member(record, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return time_text::parse_iso(text::trim(value->get<std::string>()));
}

// "2026-12-14_20-15-03_123456" (and the "_001" of a second session that started in the same
// microsecond): the local time the recorder named the session folder after.
std::optional<time_text::TimePoint> folder_time(std::string_view name) {
  constexpr std::size_t kLength = 19;  // YYYY-MM-DD_HH-MM-SS
  // The length is tested first, so that the indexes 10, 13 and 16 exist.
  // "2026-12-14_20-15-03_123456" is cut to 19 characters and becomes "2026-12-14T20:15:03".
  if (name.size() < kLength || name[10] != '_') {
    return std::nullopt;
  }
  std::string iso(name.substr(0, kLength));
  iso[10] = 'T';
  iso[13] = ':';
  iso[16] = ':';
  return time_text::parse_iso(iso);
}

// The digits of "<prefix>NNN<suffix>", when that is all the name holds.
std::optional<std::int64_t> number_between(std::string_view name, std::string_view prefix,
                                           std::string_view suffix) {
  // The size test refuses a name with no digits, and one so short that prefix and suffix would
  // overlap, which would make the length below wrap around.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
      name.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // At most nine digits, so the conversion cannot overflow; "001" gives 1.
  if (digits.size() > 9 || !text::is_ascii_digits(digits)) {
    return std::nullopt;
  }
  return std::stoll(std::string(digits));
}

// Adds eight hours to the instant and then reads it as UTC, which keeps the machine's zone out of
// it: 12:15 UTC on 14 December gives "12月14日 20:15 场".
std::string beijing_start(time_text::TimePoint when) {
  const std::time_t shifted = std::chrono::system_clock::to_time_t(when + kBeijingOffset);
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  return fmt::format("{}月{}日 {:02}:{:02} 场", parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min);
}

}  // namespace

namespace {

// live_started_at of the session folder named `session_name`.
std::optional<time_text::TimePoint> started_at(std::string_view session_name,
                                               const Json& session_record) {
  if (auto started = stored_time(session_record, "started_at")) {
    return started;
  }
  if (auto created = stored_time(session_record, "created_at")) {
    return created;
  }
  return folder_time(session_name);
}

ClipPlace place_of(std::string_view session_name, std::string_view segment_name,
                   std::string_view file_name, const Json& session_record) {
  ClipPlace place;
  place.live_started_at = started_at(session_name, session_record);
  const std::int64_t segment_number = session_layout::segment_number(segment_name);
  // A negative number marks a folder that is not named like a segment; the field then stays empty.
  if (segment_number >= 0) {
    place.segment_number = segment_number;
  }
  place.clip_number =
      number_between(file_name, session_layout::kClipPrefix, session_layout::kFinalRecordSuffix);
  return place;
}

}  // namespace

std::optional<time_text::TimePoint> live_started_at(const fs::path& session,
                                                    const Json& session_record) {
  return started_at(session.filename().string(), session_record);
}

ClipPlace clip_place(const fs::path& final_record, const Json& session_record) {
  if (const auto record = session_layout::record_path_text(final_record.native())) {
    const std::string_view session = record->session;
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is kept as the name.
    return place_of(session.substr(session.rfind('/') + 1), record->segment, record->file,
                    session_record);
  }
  // Any other path is taken apart by its folders: up from the file past final to the segment, then
  // past clips to the session.
  const fs::path segment = final_record.parent_path().parent_path();
  return place_of(segment.parent_path().parent_path().filename().string(),
                  segment.filename().string(), final_record.filename().string(), session_record);
}

ClipPlace segment_place(const fs::path& segment_file, const Json& session_record) {
  ClipPlace place;
  place.live_started_at = live_started_at(segment_file.parent_path().parent_path(), session_record);
  const std::int64_t number = session_layout::segment_number(segment_file.stem().string());
  if (number >= 0) {
    place.segment_number = number;
  }
  return place;
}

std::string clip_label(const ClipPlace& place) {
  std::vector<std::string> parts;
  if (place.live_started_at) {
    parts.push_back(beijing_start(*place.live_started_at));
  }
  if (place.segment_number) {
    parts.push_back(fmt::format("第{}段", *place.segment_number));
  }
  if (place.clip_number) {
    parts.push_back(fmt::format("片段{}", *place.clip_number));
  }
  std::string label;
  for (const auto& part : parts) {
    label += (label.empty() ? "" : " · ") + part;
  }
  return label;
}

const Json& SessionRecords::of(const fs::path& session) {
  auto found = read_.find(session);
  if (found == read_.end()) {
    // A session without a readable record is stored as {} too, so it is not read again. Later
    // insertions leave earlier references valid, as std::map does not move its entries.
    found =
        read_
            .emplace(session,
                     utils::read_optional_json_object(session / session_layout::kSessionFileName))
            .first;
  }
  return found->second;
}

}  // namespace vosketra::clip_names
