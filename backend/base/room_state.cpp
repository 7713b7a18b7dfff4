/*
 * Keeps one small JSON record per room in the runtime folder, so that a process which knows what a
 * room does can tell the others. A write first reads the record it replaces, to carry over the
 * time the state began. A read passes through parsing, the writer's liveness and, for most
 * records, an age check; a record that fails falls back to `unknown`, with a lock probe to tell
 * whether a stale monitor still has the room. Nothing is cached in memory: the files are the only
 * shared state, and predicates over the states serve the callers' decisions.
 */
#include "base/room_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/enum_text.hpp"
#include "base/lock_probe.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::room_state {
namespace {

namespace fs = std::filesystem;

// These names are the file format as well as display text: to_json writes them and parse_record
// looks them up. Renaming one makes records already on disk unreadable, and they then read as
// `unknown`.
constexpr enum_text::Table<State, 16> kStateNames{{
    {State::unknown, "unknown"},
    {State::watching, "watching"},
    {State::offline, "offline"},
    {State::source_failing, "source_failing"},
    {State::recording_starting, "recording_starting"},
    {State::recording, "recording"},
    {State::recording_failing, "recording_failing"},
    {State::low_disk, "low_disk"},
    {State::stopping, "stopping"},
    {State::stopped, "stopped"},
    {State::monitor_starting, "monitor_starting"},
    {State::monitor_failing, "monitor_failing"},
    {State::lock_held, "lock_held"},
    {State::lock_unusable, "lock_unusable"},
    {State::paused, "paused"},
    {State::not_monitored, "not_monitored"},
}};

constexpr enum_text::Table<Writer, 2> kWriterNames{{
    {Writer::monitor, "monitor"},
    {Writer::supervisor, "supervisor"},
}};

std::optional<long long> whole_number(const Json& value) {
  if (!json_text::is_integer(value)) {
    return std::nullopt;
  }
  // An unsigned value above the signed maximum would change its sign in the conversion below:
  // 9223372036854775808 would come out negative.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
    return std::nullopt;
  }
  return value.get<long long>();
}

// A missing member and one of another type both give "", so a damaged optional text never rejects
// the record.
std::string text_member(const Json& record, std::string_view key) {
  const Json* value = json_text::member(record, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The file's text when it is small enough to be a record of ours.
std::optional<std::string> read_capped(const fs::path& path) {
  // Opening a pipe or a device put in the record's place would wait for a writer for ever.
  try {
    return platform::read_whole_file(path, kRecordSizeLimit);
  } catch (const platform::PlatformError&) {
    return std::nullopt;
  }
}

// The record on disk, whoever wrote it and however old; nullopt when there is none of this
// room.
std::optional<RoomState> parse_record(const fs::path& path, std::string_view room_id) {
  const auto bytes = read_capped(path);
  if (!bytes) {
    return std::nullopt;
  }
  Json record;
  try {
    // Text that is not JSON counts as no record, so the next write replaces it and starts `since`
    // anew.
    record = json_text::parse(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The file name alone is not enough: a record copied to another room's path is refused by the
  // room_id it holds.
  if (!record.is_object() || text_member(record, "room_id") != room_id) {
    return std::nullopt;
  }
  const auto state = state_from_name(text_member(record, "state"));
  const auto writer = enum_text::parse(kWriterNames, text_member(record, "writer"));
  const auto pid = whole_number(json_text::member_or_null(record, "pid"));
  // State, writer and a positive pid are required because the liveness and age checks depend on
  // them; the members read further down fall back to empty values.
  if (!state || !writer || !pid || *pid <= 0) {
    return std::nullopt;
  }
  RoomState parsed;
  parsed.room_id = std::string(room_id);
  parsed.state = *state;
  parsed.writer = *writer;
  parsed.pid = *pid;
  parsed.since = text_member(record, "since");
  parsed.updated_at = text_member(record, "updated_at");
  parsed.reason = text::cut(text::sanitize_utf8(text_member(record, "reason")), kReasonLimit);
  parsed.retry_at = text_member(record, "retry_at");
  const auto failures = whole_number(json_text::member_or_null(record, "failures"));
  // A count outside 1 to the int maximum becomes 0 instead of being narrowed: with a 32-bit int,
  // 3000000000 reads as 0.
  parsed.failures = failures && *failures > 0 && *failures <= std::numeric_limits<int>::max()
                        ? static_cast<int>(*failures)
                        : 0;
  parsed.holder_pid = whole_number(json_text::member_or_null(record, "holder_pid"));
  return parsed;
}

RoomState unknown_state(std::string_view room_id) {
  RoomState unknown;
  unknown.room_id = std::string(room_id);
  return unknown;
}

// A monitor that wrote the record and no longer refreshes it may be frozen while its FFmpeg
// records, or unable to write: as long as it holds the room's lock, no one may take its room
// for free.
RoomState stale_record(const RoomState& record, const fs::path& runtime, const HoldsLock& holds) {
  RoomState unknown = unknown_state(record.room_id);
  // Only a monitor's record leads to a lock probe; a stale one from the supervisor stays plain
  // `unknown`.
  if (record.writer != Writer::monitor) {
    return unknown;
  }
  // Either lock is enough, and it must be held by the pid in the record: a lock held by another
  // process does not count.
  for (const fs::path& lock : {runtime / lock_probe::kMonitorLockName,
                               runtime / lock_probe::monitor_room_lock_name(record.room_id)}) {
    if (holds(record.pid, lock)) {
      unknown.pid = record.pid;
      unknown.monitor_holds_room = true;
      break;
    }
  }
  return unknown;
}

}  // namespace

std::string_view state_name(State state) { return enum_text::text_of(kStateNames, state); }

std::optional<State> state_from_name(std::string_view name) {
  return enum_text::parse(kStateNames, name);
}

// A state added to the enum falls to the default without notice, and read_room_state would then
// apply the age limit to it even when the supervisor wrote it.
bool supervisor_state(State state) {
  switch (state) {
    case State::monitor_starting:
    case State::monitor_failing:
    case State::lock_held:
    case State::lock_unusable:
    case State::paused:
    case State::not_monitored:
      return true;
    default:
      return false;
  }
}

bool monitor_running_state(State state) {
  switch (state) {
    case State::watching:
    case State::offline:
    case State::source_failing:
    case State::recording_starting:
    case State::recording:
    case State::recording_failing:
    case State::low_disk:
      return true;
    default:
      return false;
  }
}

// Plain `unknown` is not enough; it counts only with the flag that stale_record sets after finding
// a held lock.
bool may_be_recording(const RoomState& state) {
  return state.state == State::recording || state.state == State::recording_starting ||
         (state.state == State::unknown && state.monitor_holds_room);
}

bool unavailable_state(State state) {
  switch (state) {
    case State::monitor_failing:
    case State::recording_failing:
    case State::source_failing:
    case State::lock_held:
    case State::lock_unusable:
    case State::low_disk:
    case State::unknown:
      return true;
    default:
      return false;
  }
}

fs::path room_state_path(const fs::path& runtime, std::string_view room_id) {
  // rooms_with_records spells the same prefix and suffix to get the room back from the name, so
  // change both together.
  return runtime / ("room_state_" + std::string(room_id) + ".json");
}

Json to_json(const RoomState& record) {
  return Json{{"room_id", record.room_id},
              {"state", state_name(record.state)},
              {"since", record.since},
              {"updated_at", record.updated_at},
              {"writer", enum_text::text_of(kWriterNames, record.writer)},
              {"pid", record.pid},
              {"reason", record.reason},
              {"failures", record.failures},
              {"retry_at", record.retry_at},
              {"holder_pid", record.holder_pid ? Json(*record.holder_pid) : Json(nullptr)}};
}

void write_room_state(const fs::path& runtime, RoomState record, const platform::Clock& clock) {
  const fs::path path = room_state_path(runtime, record.room_id);
  const std::string now = time_text::local_iso(clock.now());
  // This must come before the write below, which replaces the record that `since` is taken from.
  const auto previous = parse_record(path, record.room_id);
  // If pid 100 wrote `watching` at 10:00:00 and writes it again at 10:00:20, `since` stays
  // 10:00:00; a switch to `offline`, or a write by pid 200, sets it to the current time.
  record.since = previous && previous->state == record.state && previous->pid == record.pid &&
                         previous->writer == record.writer && !previous->since.empty()
                     ? previous->since
                     : now;
  record.updated_at = now;
  record.reason = text::cut(text::sanitize_utf8(record.reason), kReasonLimit);
  record.failures = std::max(record.failures, 0);
  platform::write_file_atomic(path, json_text::dump_pretty(to_json(record)));
}

void remove_room_state(const fs::path& runtime, std::string_view room_id) noexcept {
  std::error_code ignored;
  fs::remove(room_state_path(runtime, room_id), ignored);
}

std::optional<std::vector<std::string>> rooms_with_records(const fs::path& runtime) {
  constexpr std::string_view kPrefix = "room_state_";
  constexpr std::string_view kSuffix = ".json";
  std::vector<std::string> rooms;
  std::error_code error;
  const auto kind = fs::symlink_status(runtime, error).type();
  // A missing folder can set `error` too, so the type is tested first; otherwise "no rooms yet"
  // would be reported as a failed listing.
  if (kind == fs::file_type::not_found) {
    return rooms;
  }
  if (error) {
    return std::nullopt;
  }
  fs::directory_iterator it(runtime, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The strict comparison drops "room_state_.json", which names no room. For
    // "room_state_42.json" the 11 characters of prefix and 5 of suffix are cut, leaving "42".
    if (name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
        name.ends_with(kSuffix)) {
      rooms.push_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    }
  }
  // An error midway also ends the loop, so the partial list is discarded rather than returned as
  // complete.
  if (error) {
    return std::nullopt;
  }
  return rooms;
}

bool holds_lock(long long pid, const fs::path& lock) {
  // The range is checked before the cast, since a narrowed pid could name a different process.
  if (pid <= 0 || pid > std::numeric_limits<platform::ProcessId>::max()) {
    return false;
  }
  return platform::process_holds_file_lock(static_cast<platform::ProcessId>(pid), lock);
}

bool pid_alive(long long pid) {
  if (pid <= 0 || pid > std::numeric_limits<platform::ProcessId>::max()) {
    return false;
  }
  try {
    return platform::pid_running(static_cast<platform::ProcessId>(pid));
  } catch (const std::exception&) {
    return false;
  }
}

RoomState read_room_state(const fs::path& runtime, std::string_view room_id,
                          const platform::Clock& clock, const PidAlive& alive,
                          const HoldsLock& holds) {
  try {
    auto record = parse_record(room_state_path(runtime, room_id), room_id);
    // Liveness comes first: a dead writer's record is `unknown` however recent it is, and no lock
    // is probed for it.
    if (!record || !alive(record->pid)) {
      return unknown_state(room_id);
    }
    // The supervisor writes its states once and lives on; a monitor refreshes its own, by
    // rewriting it or by its modification time alone.
    const bool kept_while_writer_lives =
        record->writer == Writer::supervisor && supervisor_state(record->state);
    if (!kept_while_writer_lives) {
      const auto now = clock.now();
      const auto fresh = [&](std::optional<std::chrono::system_clock::time_point> written) {
        // The limit works both ways, so a time far in the future, as after the clock is set back,
        // is stale too. At 12:00:00, 11:59:25 is still fresh, while 11:59:24 and 12:00:36 are not.
        return written && now - *written <= kStaleAfter && *written - now <= kStaleAfter;
      };
      const auto facts = platform::file_facts(room_state_path(runtime, room_id));
      const auto touched =
          facts ? std::optional(std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::nanoseconds(facts->modified_nanoseconds))))
                : std::nullopt;
      // One fresh time is enough: a monitor that only touches the file leaves `updated_at` old,
      // and the modification time then keeps the record valid.
      if (!fresh(time_text::parse_iso(record->updated_at)) && !fresh(touched)) {
        return stale_record(*record, runtime, holds);
      }
    }
    return *record;
  } catch (const std::exception&) {
    // Exceptions from the clock or the callables passed in also end here, so a reporter gets
    // `unknown` instead of a throw.
    return unknown_state(room_id);
  }
}

}  // namespace vosketra::room_state
