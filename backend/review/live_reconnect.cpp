#include "review/live_reconnect.hpp"

#include <chrono>
#include <string>

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "review/clip_names.hpp"

namespace vosketra::live_reconnect {
namespace {

namespace fs = std::filesystem;

bool imported(const Json& record) {
  const Json& recording = json_text::object_or_empty(record, "recording");
  return !text::trim(json_text::text_or(recording, "origin")).empty();
}

// The last folder directly in `folder` whose name sorts before `before` (any, when empty).
std::optional<fs::path> last_folder_before(const fs::path& folder, const std::string& before) {
  std::optional<std::string> last;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code kind_error;
    std::string name = it->path().filename().string();
    if ((before.empty() || name < before) && (!last || name > *last) &&
        it->is_directory(kind_error)) {
      last = std::move(name);
    }
  }
  return last ? std::optional<fs::path>(folder / *last) : std::nullopt;
}

// The anchor's session recorded just before `session`: session folders are named by their
// local start time under a folder per local start date, so name order is start order.
std::optional<fs::path> previous_session(const fs::path& session) {
  const fs::path date_folder = session.parent_path();
  if (auto same_day = last_folder_before(date_folder, session.filename().string())) {
    return same_day;
  }
  // A live that dropped just before midnight and came back after it.
  const auto day_before =
      last_folder_before(date_folder.parent_path(), date_folder.filename().string());
  return day_before ? last_folder_before(*day_before, "") : std::nullopt;
}

}  // namespace

std::optional<Reconnect> reconnect_of(const fs::path& session, const Json& session_record) {
  if (imported(session_record)) {
    return std::nullopt;
  }
  const auto started = clip_names::live_started_at(session, session_record);
  const auto previous = previous_session(session);
  if (!started || !previous) {
    return std::nullopt;
  }
  Json record = utils::read_optional_json_object(*previous / session_layout::kSessionFileName);
  const auto ended = time_text::parse_iso(text::trim(json_text::text_or(record, "ended_at")));
  if (!ended || imported(record)) {
    return std::nullopt;
  }
  const auto gap = std::chrono::duration_cast<std::chrono::seconds>(*started - *ended).count();
  if (gap < 0 || gap > kSameLiveGapSeconds) {
    return std::nullopt;
  }
  return Reconnect{*previous, std::move(record), gap};
}

}  // namespace vosketra::live_reconnect
