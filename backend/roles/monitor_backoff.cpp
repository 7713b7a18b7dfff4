/*
 * Spaces out the restarts of monitors that keep failing and exchanges the reasons through JSON
 * records. MonitorBackoff holds one entry per failing room: failed creates or extends it, started
 * marks the retry as under way, and running first notes that the monitor is up and later removes
 * the entry after a long enough run. backoff_record turns the entries into a record that
 * read_backoff_record accepts only for the same supervisor pid. Separately, a monitor's exit
 * reason is written to a file per room and read back by pid.
 */
#include "roles/monitor_backoff.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra::monitor_backoff {
namespace {

namespace fs = std::filesystem;

// A reason longer than this is cut: the status shows it on one line.
constexpr std::size_t kReasonCharacters = 120;
// The published text adds the count and the next try to the reason.
constexpr std::size_t kPublishedCharacters = 240;

// symlink_status describes the link itself, so a link is refused even when its target is a regular
// file. A missing or unreadable path also gives false, because the error is absorbed into the
// returned type.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The object in a regular file (never followed through a link: anyone may put one in the
// runtime folder), or {}.
Json read_record(const fs::path& path) {
  if (!regular_file(path)) {
    return Json::object();
  }
  return utils::read_optional_json_object(path, platform::kRecordReadLimit);
}

// The cut comes last, so the limit applies to text whose runs of whitespace have already been
// collapsed.
std::string one_line(std::string_view text, std::size_t limit = kReasonCharacters) {
  return text::cut(text::collapse_whitespace(text::sanitize_utf8(text)), limit);
}

}  // namespace

// Each further failure doubles the delay: the first waits kFirstDelay, the third four times that,
// unless kLongestDelay is lower. The loop ends once the cap is reached, so a huge failure count
// cannot overflow the delay.
std::chrono::seconds retry_delay(int failures) {
  if (failures <= 0) {
    return std::chrono::seconds(0);
  }
  std::chrono::seconds delay = kFirstDelay;
  for (int step = 1; step < failures && delay < kLongestDelay; ++step) {
    delay *= 2;
  }
  return std::min(delay, std::chrono::seconds(kLongestDelay));
}

// Counts one more failure and returns the delay before the next start. The steady time drives the
// decisions, so a changed system clock cannot shorten or stretch the wait; the wall time is kept
// only for display. Clearing up_since makes the next attempt prove itself from the beginning.
std::chrono::seconds MonitorBackoff::failed(const std::string& room, const std::string& anchor_name,
                                            std::string reason,
                                            std::chrono::steady_clock::time_point now,
                                            std::chrono::system_clock::time_point wall_now) {
  FailingRoom& state = rooms_[room];
  ++state.failures;
  state.anchor_name = anchor_name;
  state.reason = std::move(reason);
  const auto delay = retry_delay(state.failures);
  state.next_start = now + delay;
  state.retry_at = wall_now + delay;
  state.retrying = false;
  state.up_since.reset();
  return delay;
}

bool MonitorBackoff::may_start(const std::string& room,
                               std::chrono::steady_clock::time_point now) const {
  const auto found = rooms_.find(room);
  // A room without an entry has no failure on record and may start at once. A room being retried
  // also passes, since its wait is already over.
  return found == rooms_.end() || found->second.retrying || now >= found->second.next_start;
}

// Rooms already being retried are left out, otherwise their elapsed next_start would keep this
// true for the whole attempt.
bool MonitorBackoff::start_due(std::chrono::steady_clock::time_point now) const {
  return std::any_of(rooms_.begin(), rooms_.end(), [&](const auto& entry) {
    return !entry.second.retrying && now >= entry.second.next_start;
  });
}

void MonitorBackoff::started(const std::string& room) {
  if (const auto found = rooms_.find(room); found != rooms_.end()) {
    found->second.retrying = true;
  }
}

// Meant to be called repeatedly while the monitor runs. The first call with started_up set records
// the time and returns up; later ones return unchanged until kGoodRun has passed since then, when
// the entry is dropped and recovered is returned. A failure before that point continues the old
// count, so a monitor that starts but soon dies still waits longer each time.
MonitorBackoff::Progress MonitorBackoff::running(const std::string& room, bool started_up,
                                                 std::chrono::steady_clock::time_point now) {
  const auto found = rooms_.find(room);
  if (found == rooms_.end() || !started_up) {
    return Progress::unchanged;
  }
  FailingRoom& state = found->second;
  if (!state.up_since) {
    state.up_since = now;
    return Progress::up;
  }
  if (now - *state.up_since >= kGoodRun) {
    // Erasing the entry resets the count, so the next failure waits kFirstDelay again. The state
    // reference is invalid from here on.
    rooms_.erase(found);
    return Progress::recovered;
  }
  return Progress::unchanged;
}

void MonitorBackoff::forget(const std::string& room) { rooms_.erase(room); }

void MonitorBackoff::clear() { rooms_.clear(); }

std::string failing_room_text(const FailingRoom& room) {
  std::string text = room.reason + "。已连续失败" + std::to_string(room.failures) + "次，";
  if (room.retrying) {
    return text + "正在重新启动监控，启动完成前不会录制";
  }
  return text + "系统将于" + time_text::format_local(room.retry_at, "%H:%M:%S") +
         "自动重试，在此之前不会录制";
}

Json backoff_record(long long supervisor_pid, const MonitorBackoff& backoff) {
  Json rooms = Json::array();
  for (const auto& [room, state] : backoff.rooms()) {
    // A monitor that has finished its start-up records again: its room is no longer named.
    if (state.up_since) {
      continue;
    }
    // The retry time is null during an attempt, because retry_at then still holds the moment that
    // attempt was due.
    rooms.push_back({{"room_id", room},
                     {"anchor_name", state.anchor_name},
                     {"failures", state.failures},
                     {"reason", failing_room_text(state)},
                     {"retry_at", state.retrying ? Json(nullptr)
                                                 : Json(time_text::local_iso(state.retry_at))}});
  }
  return Json{{"schema_version", 1}, {"supervisor_pid", supervisor_pid}, {"rooms", rooms}};
}

// A record from another supervisor, or one without a rooms array, gives an empty list. A malformed
// entry is skipped on its own, but an exception discards the entries already gathered, so callers
// never get a partly read list.
std::vector<PublishedRoom> read_backoff_record(const fs::path& path, long long supervisor_pid) {
  std::vector<PublishedRoom> rooms;
  try {
    const Json record = read_record(path);
    const auto writer = record.find("supervisor_pid");
    const auto list = record.find("rooms");
    if (writer == record.end() || !json_text::is_integer(*writer) ||
        writer->get<long long>() != supervisor_pid || list == record.end() || !list->is_array()) {
      return rooms;
    }
    for (const auto& entry : *list) {
      // The object test must come first, as value() throws on anything else and would lose the
      // whole list. An absent key yields null, which fails the string test.
      if (!entry.is_object() || !entry.value("room_id", Json()).is_string() ||
          !entry.value("reason", Json()).is_string()) {
        continue;
      }
      PublishedRoom room;
      room.room_id = entry["room_id"].get<std::string>();
      room.anchor_name = json_text::as_text(entry.value("anchor_name", Json("")));
      const Json failures = entry.value("failures", Json(0));
      room.failures = json_text::is_integer(failures) ? failures.get<int>() : 0;
      room.reason = one_line(entry["reason"].get<std::string>(), kPublishedCharacters);
      const Json retry = entry.value("retry_at", Json());
      // A null retry time, as written during an attempt, is read as an empty string.
      room.retry_at = retry.is_string() ? retry.get<std::string>() : "";
      rooms.push_back(std::move(room));
    }
  } catch (const std::exception&) {
    rooms.clear();
  }
  return rooms;
}

fs::path exit_report_path(const fs::path& runtime, std::string_view room_id) {
  return runtime / ("monitor_exit_" + utils::safe_filename(room_id) + ".json");
}

// The pid is stored because the file name identifies only the room; read_exit_reason uses it to
// tell this process's report from an earlier one.
void write_exit_report(const fs::path& runtime, std::string_view room_id, long long pid,
                       std::string_view reason) noexcept {
  try {
    utils::write_json(exit_report_path(runtime, room_id),
                      Json{{"pid", pid},
                           {"room_id", std::string(room_id)},
                           {"reason", one_line(reason)},
                           {"written_at", time_text::local_iso_now()}});
  } catch (const std::exception&) {
    // The supervisor names the exit status instead.
  }
}

std::optional<std::string> read_exit_reason(const fs::path& runtime, std::string_view room_id,
                                            long long pid) {
  try {
    const Json record = read_record(exit_report_path(runtime, room_id));
    const auto stored = record.find("pid");
    const auto reason = record.find("reason");
    // A report left by a previous monitor of the same room carries another pid and is ignored, so
    // an old reason is not attached to a new exit.
    if (stored == record.end() || !json_text::is_integer(*stored) ||
        stored->get<long long>() != pid || reason == record.end() || !reason->is_string()) {
      return std::nullopt;
    }
    // The text is shortened again on reading, since the file's content need not have come through
    // write_exit_report. A blank reason counts as no report.
    std::string text = one_line(reason->get<std::string>());
    return text.empty() ? std::nullopt : std::optional(std::move(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A negative status carries the signal number: -9 is reported as signal 9, while 1 is reported as
// return code 1.
std::string exit_status_reason(int status) {
  if (status < 0) {
    return "主播监控进程被强制结束（信号" + std::to_string(-status) + "）";
  }
  return "主播监控进程异常退出（返回码" + std::to_string(status) + "）";
}

}  // namespace vosketra::monitor_backoff
