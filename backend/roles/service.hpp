// Monitor service control, the requester's side: start and stop handshakes with the
// supervisor through files in the coordination runtime, monitor readiness, process identity
// of backend roles, and the monitor and supervisor status. Nothing here ends a monitor or
// FFmpeg by force. Thread-safe: start and stop are serialised by a try-only process lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/backend_roles.hpp"
#include "base/json_text.hpp"
#include "config/account_session.hpp"
#include "roles/room_reports.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::service {

// Its Chinese message is shown to the user as it stands (the local API answers it with 400).
VOSKETRA_DECLARE_ERROR(ServiceError, ::vosketra::Error);
// A process exists but its backend role cannot be proven.
VOSKETRA_DECLARE_ERROR(ProcessIdentityError, ::vosketra::Error);

using account_session::kDesktopEnv;
inline constexpr std::string_view kPauseName = "monitor.paused";
inline constexpr std::string_view kPauseAckName = "monitor.paused.ack";
inline constexpr std::string_view kStartRequestName = "monitor.start.request";
inline constexpr std::string_view kStartAckName = "monitor.start.ack";
// Written by the supervisor when no room of the pending request could be started (each one's
// monitor failed and waits out its back-off, or cannot be monitored): the request text, then a
// "room=<room id>" line per room waiting out its back-off.
inline constexpr std::string_view kStartFailureName = "monitor.start.failed";
inline constexpr std::string_view kRestartName = "monitor.restart";
// The restart marker a supervisor writes when it finds monitors of an earlier generation: they
// end, while the monitors of the supervisor that wrote it keep recording.
inline constexpr std::string_view kRecoveryRestartText = "supervisor_recovery\n";
// The marker that asks the monitor of one room alone to end in order, so that the supervisor
// starts it again with the room's changed settings while the other rooms record on:
// "monitor_<room id>.restart", written and removed by the supervisor.
inline constexpr std::string_view kRoomRestartPrefix = "monitor_";
inline constexpr std::string_view kRoomRestartSuffix = ".restart";
inline constexpr std::string_view kRoomRestartText = "room_settings_changed\n";
inline constexpr std::string_view kMonitorRole = backend_roles::kMonitorRole;
inline constexpr std::string_view kApiRole = backend_roles::kApiRole;
inline constexpr auto kHandshakePoll = std::chrono::milliseconds(250);
inline constexpr auto kHandshakeLimit = std::chrono::seconds(20);
// How long a search of every process for a monitor without a lock is reused by
// polled_service_status: at least one idle poll of the page.
inline constexpr auto kMonitorSearchReuse = std::chrono::seconds(60);

// The coordination runtime folder (paths.runtime) and its files.
std::filesystem::path coordination_runtime(const Json& config);
std::filesystem::path monitor_lock_path(const Json& config);
std::filesystem::path monitor_room_lock_path(const Json& config, std::string_view room_id);
std::filesystem::path desktop_pause_path(const Json& config);
std::filesystem::path desktop_pause_ack_path(const Json& config);
std::filesystem::path desktop_start_request_path(const Json& config);
std::filesystem::path desktop_start_ack_path(const Json& config);
std::filesystem::path desktop_restart_path(const Json& config);
std::filesystem::path room_restart_path(const Json& config, std::string_view room_id);
std::filesystem::path supervisor_lock_path(const Json& config);
// The lock the processing owner holds while its queue runs or drains (coordination runtime).
std::filesystem::path processing_lock_path(const Json& config);

// VOSKETRA_DESKTOP is "1" after trimming.
bool desktop_mode();

// True for exactly "start:" + 32 lower-case hex digits + "\n".
bool is_start_request_text(std::string_view text);

// The supervisor's report that none of the rooms of `request` could be started.
std::string start_failure_text(std::string_view request, const std::vector<std::string>& rooms);

// The file's text; "" when it is absent, unreadable or not a regular file (a link included).
std::string read_text_or_empty(const std::filesystem::path& path);

// The enabled anchor records of the configuration, in order.
Json enabled_anchors(const Json& config);

// The lock the monitor of the enabled anchor at `index` takes: monitor.lock for the first (the
// processing owner), monitor_<room_id>.lock for the others.
std::filesystem::path anchor_lock_path(const Json& config, std::size_t index,
                                       std::string_view room_id);

// The `kind` of an unavailable room: its monitor keeps failing, its lock file is unusable, or a
// program that is no monitor of ours holds it.
inline constexpr std::string_view kMonitorFailingKind = "monitor_failing";
inline constexpr std::string_view kLockUnusableKind = "lock_unusable";
inline constexpr std::string_view kLockHeldKind = "lock_held";

// An enabled anchor whose room cannot be monitored, and why (a Chinese text for the seller,
// naming no folder of the machine), with the kind of obstacle as the status carries it.
struct UnavailableRoom {
  std::string room_id;
  std::string anchor_name;
  std::string reason;
  // One of the kinds above; "" when the entry says no kind.
  std::string kind;
  // For a failing monitor waiting for its next start: when that comes (local ISO-8601).
  std::string retry_at;
};

// The enabled anchors whose monitor lock, or its ".owner" side file, is something other than
// a regular file (a link, a folder): their monitor could neither take nor trust its lock, so it
// is not started, while every other room is. The files are looked at without being followed
// or written. Never throws.
std::vector<UnavailableRoom> unavailable_rooms(const Json& config);

// A monitor lock held by a running program that is no monitor of this installation: the file it
// holds (the lock itself or its ".owner" side file) and its pid.
struct ForeignLockHolder {
  std::filesystem::path file;
  long long pid = 0;
};

// Every held monitor lock (active_desktop_monitor_locks) that such a program holds, and every
// lock of an enabled anchor whose ".owner" side file alone it holds, keyed by the lock file's
// path. It is judged from the system, never from a lock file's text. It records nothing of ours
// and is never signalled: its room waits until it lets go, while every other room is
// monitored. Never throws.
std::map<std::filesystem::path, ForeignLockHolder> monitor_locks_held_by_others(const Json& config);
// The same for the held monitor locks `held` as active_desktop_monitor_locks read them, with the
// pids the caller knows to be monitors of this installation (its own monitor children), which
// are not examined again.
std::map<std::filesystem::path, ForeignLockHolder> monitor_locks_held_by_others(
    const Json& config, const std::map<std::filesystem::path, std::optional<long long>>& held,
    const std::set<long long>& known_monitors = {});

// The enabled anchors whose monitor lock is held by others (monitor_locks_held_by_others): the
// supervisor starts their monitor by itself once the lock is free, so the seller is told which
// room waits on what. Never throws.
std::vector<UnavailableRoom> rooms_held_by_others(const Json& config);
// The same for the holders monitor_locks_held_by_others found.
std::vector<UnavailableRoom> rooms_held_by_others(
    const Json& config, const std::map<std::filesystem::path, ForeignLockHolder>& others);

// unavailable_rooms followed by rooms_held_by_others, each room once: every room the monitor
// status names as not monitored.
std::vector<UnavailableRoom> rooms_not_monitored(const Json& config);

// The enabled rooms whose state record says the supervisor holds their monitor back after
// failures in a row, with the reason and the next try. Never throws.
std::vector<UnavailableRoom> failing_monitor_rooms(const Json& config);
// The enabled rooms whose state record says why they cannot record (not the rooms nobody has
// a fresh word on), as the status names them. Never throws.
std::vector<UnavailableRoom> rooms_named_in_status(const Json& config);

// [{room_id, anchor_name, reason, kind?, retry_at?}, ...] as the monitor status carries them.
Json unavailable_rooms_json(const std::vector<UnavailableRoom>& rooms);

// Every held monitor lock (monitor.lock and monitor_*.lock, in path order) with the owner
// pid recorded in it (nullopt when unreadable). `own_children` are the caller's running,
// unreaped children, whose locks are confirmed from the lock table alone
// (lock_probe::lock_holder). Never throws.
std::map<std::filesystem::path, std::optional<long long>> active_desktop_monitor_locks(
    const Json& config, const std::set<long long>& own_children = {});

// That monitor's heartbeat is fresh, names `pid`, reports a completed start-up, is neither
// stopping nor stopped, and (with a room id) belongs to that room. Never throws.
bool monitor_heartbeat_is_fresh(const Json& config, long long pid,
                                const std::optional<std::string>& room_id = std::nullopt,
                                bool processing_owner = true);

// What a monitor's heartbeat says of it.
struct MonitorHeartbeat {
  std::string state;    // "" when it names none
  std::string room_id;  // details.anchor_room_id; "" when it names none
};

// The heartbeat of the monitor holding `lock` (monitor_health.json for monitor.lock,
// monitor_health_<room>.json for monitor_<room>.lock), fresh or not, when it names `pid`;
// nullopt when it is absent, unreadable or names another process. Never throws.
std::optional<MonitorHeartbeat> monitor_lock_heartbeat(const Json& config,
                                                       const std::filesystem::path& lock,
                                                       long long pid);

// Every enabled anchor's monitor is up, apart from the rooms not monitored (rooms_not_monitored):
// exactly the expected locks are held (locks held by others aside), each by a running process
// proven to be a monitor of this installation, with a fresh heartbeat. With no room left to
// start now it is ready only while some room waits for a program that holds its lock, which the
// supervisor then starts by itself. Never throws.
// `known_monitors` as for monitor_locks_held_by_others.
bool desktop_monitors_are_ready(const Json& config, const std::set<long long>& known_monitors = {});

// A process proven to run this installation's backend in a role.
struct RoleProcess {
  platform::ProcessId pid = 0;
  std::uint64_t start_time_ticks = 0;
};

// The process `pid` when its working folder is the data root and its command line is the
// backend in `role`; nullopt when there is no such process, it has ended (a zombie) or it is
// something else. Throws ProcessIdentityError when a live process cannot be examined.
std::optional<RoleProcess> windows_desktop_role_process(long long pid, const Json& config,
                                                        std::string_view role);

// The same as yes or no; an unproven identity counts as no.
bool process_matches_desktop_role(long long pid, const Json& config, std::string_view role);

// The arguments (program first) are the backend program started in `role`.
bool command_line_matches_desktop_role(const std::vector<std::string>& arguments,
                                       std::string_view role);

// The monitor status object: the monitor is the holder of monitor.lock or, with
// `search_processes`, a monitor of this installation found in the process table (one started
// by hand without its lock). Never throws.
Json service_status(const Json& config, bool search_processes = true);

// service_status with the search, for a page that asks again and again: the monitors that
// the locks and the heartbeats name are proven on every call, and the search of every process
// for one that none of them names runs at most once per kMonitorSearchReuse on `clock`, its
// finding proven again in between. Never throws.
Json polled_service_status(const Json& config, const platform::Clock& clock);
// The same from the rooms as `rooms` read them (room_reports::read_room_reports), so a status
// that also counts the recordings says of the rooms what one reading said.
Json polled_service_status(const Json& config, const std::vector<room_reports::RoomReport>& rooms,
                           const platform::Clock& clock);

// {running, pid}: supervisor.lock is held and its holder (instance_lock::lock_holder) runs.
// When the check itself failed (out of descriptors, say) or the lock is held by a process that
// cannot be named, the answer is unchecked_supervisor_status(), which says nothing about the
// supervisor. Never throws.
Json supervisor_status(const Json& config);
// {running false, pid null, checked false}.
Json unchecked_supervisor_status();

// The waits and the readiness test of the handshakes; tests replace them.
struct HandshakeHooks {
  platform::Clock* clock = nullptr;
  platform::Sleeper* sleeper = nullptr;
  std::function<bool(const Json&)> monitors_ready;
};
HandshakeHooks real_handshake_hooks();

// Starts monitoring. While an earlier generation of monitors is still ending (the supervisor's
// recovery marker, a monitor lock held by a stopping monitor or by one that is not the running
// supervisor's child) it refuses at once, writing nothing; so it does when no enabled room can
// be monitored. In desktop mode it then writes a new start request and waits up to 20 s for the
// supervisor's matching acknowledgement with every monitor ready, and returns the status.
// A monitor that ends meanwhile costs only its room: the supervisor names it and starts it
// again after its back-off, while the other rooms are started and acknowledged. Only when the
// supervisor reports that no room could be started does the start fail, naming the rooms, and
// still nothing is paused. Monitors that are merely slow are no failure: when the time is up the
// status comes back with `starting` true and the request left for the supervisor to answer;
// only an earlier generation or a restart that still holds the rooms up at that moment removes
// the request and refuses with the same text as above. A room whose lock a program that is no
// monitor of ours holds costs only that room: the start goes on, and the supervisor starts that
// room's monitor once the lock is free. The status names the rooms that cannot be monitored
// (`unavailable_rooms`). Throws ServiceError with the user's message on refusal or failure.
// Outside desktop mode: the developer start, which refuses beside such a holder, naming it.
Json start_monitor(const Json& config, const HandshakeHooks& hooks = real_handshake_hooks());

// Stops monitoring, answering once the recordings have ended: no monitor lock is held (a
// processing owner may go on draining its accepted jobs without one). In desktop mode it writes
// a new user pause and also waits for the supervisor's acknowledgement; outside it pauses a
// running supervisor and asks each holder of a monitor lock that is proven to be a monitor of
// this installation to end (never a pid a lock file's text names). A holder that is no such
// monitor records nothing of ours and is never signalled: holding a room lock or processing.lock,
// the stop succeeds and its status names it in `notice`. After 20 s without an end it throws
// ServiceError and the pause stays.
Json stop_service(const Json& config, const HandshakeHooks& hooks = real_handshake_hooks());

// "以下监控锁被不属于本程序监控的进程占用，…：monitor_555.lock（pid=1234）、…": the locks held by
// processes that are no monitor of this installation, as the start and the stop name them.
std::string other_holders_message(
    const std::vector<std::pair<std::filesystem::path, long long>>& others);

// The processing owner holding processing.lock (`processing_holder`) holds none of the monitor
// locks: it has ended its recording and only drains the jobs it accepted. False when the
// holder, or a monitor lock's holder, cannot be named: nothing is decided on a guess.
bool owner_only_drains(
    const std::optional<long long>& processing_holder,
    const std::map<std::filesystem::path, std::optional<long long>>& monitor_locks);

// Who holds processing.lock or its ".owner" side file (an owner must take both), and whether an
// owner can take them (once their holder lets go).
struct ProcessingLockState {
  enum class Kind {
    free,      // nobody holds it: an owner takes it
    monitor,   // a running monitor of this installation holds it
    unusable,  // not a regular file (a link, a folder): never opened, followed or written
    other,     // a process that is no monitor of this installation holds it
    unnamed,   // held by a process that cannot be named or examined
    frozen,    // held by a monitor of this installation that has been stopped (SIGSTOP)
    unknown,   // the lock could not be examined just now: nothing to report
  };
  Kind kind = Kind::unknown;
  std::optional<long long> pid;
  // For unusable, other, unnamed and frozen: why processing cannot run, in the user's words
  // (the lock's file name, never its folder).
  std::string reason;
};

// The state of processing.lock and its side file as the system shows them now. Never throws.
ProcessingLockState processing_lock_state(const Json& config);

// Developer mode: the login start-up entry plus a directly started monitor, and its removal.
// uninstall_service removes the start-up entry even when the stop does not end in time, and
// then throws ServiceError saying the entry is gone and what the stop answered.
Json install_service(const Json& config);
Json uninstall_service(const Json& config, const HandshakeHooks& hooks = real_handshake_hooks());

}  // namespace vosketra::service
