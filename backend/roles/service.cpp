#include "roles/service.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "base/lock_probe.hpp"
#include "base/logging.hpp"
#include "base/room_state.hpp"
#include "base/text.hpp"
#include "config/anchors.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "roles/monitor_backoff.hpp"
#include "roles/room_reports.hpp"
#include "roles/runtime_health.hpp"
#include "vosketra/platform/autostart.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"
#include "vosketra/platform/random.hpp"

namespace vosketra::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackendProgram = backend_roles::kBackendProgram;
constexpr std::string_view kBackendProgramExe = "vosketra-backend.exe";
constexpr std::string_view kDefaultLabel = "com.vosket.ai";
constexpr std::string_view kStartupEntryName = "Vosket-AI";
constexpr std::string_view kBusyMessage = "另一项监控启动或停止操作仍在进行，请稍候重试";
constexpr std::string_view kPreviousStopMessage =
    "上一次监控仍在安全结束录制或处理任务，请稍候后重试";
constexpr std::string_view kStopPendingMessage =
    "监控正在安全结束录制，请稍候后重试；系统没有强制终止 FFmpeg";
constexpr auto kDeveloperStartLimit = std::chrono::seconds(5);

// The service control lock: tried, never waited for, so a second request is refused at once.
std::mutex& control_mutex() {
  static std::mutex mutex;
  return mutex;
}

class ControlLock {
 public:
  ControlLock() : lock_(control_mutex(), std::try_to_lock) {
    if (!lock_.owns_lock()) {
      throw ServiceError(std::string(kBusyMessage));
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

fs::path account_runtime(const Json& config) {
  return utils::get_project_paths(config).account_runtime;
}

void remove_if_exists(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) {
    throw std::system_error(error, path.string());
  }
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string new_token_text(std::string_view prefix) {
  return std::string(prefix) + platform::random_hex(16) + "\n";
}

std::string lower_trimmed(std::string_view value) { return text::to_lower(text::trim(value)); }

Json nullable_pid(const std::optional<long long>& pid) { return pid ? Json(*pid) : Json(nullptr); }

// The process holding monitor.lock now, when it is a monitor of this installation: any program
// can hold the file, and one that is no monitor records nothing.
std::optional<long long> running_monitor_pid(const Json& config) {
  const auto holder = instance_lock::lock_holder(monitor_lock_path(config));
  if (!holder || !holder->pid || !instance_lock::process_is_running(holder->pid) ||
      !process_matches_desktop_role(*holder->pid, config, kMonitorRole)) {
    return std::nullopt;
  }
  return holder->pid;
}

// The first of `pids` proven to be a monitor of this installation that still watches a room,
// in their order. An owner that holds the processing lock here holds no room lock (that one is
// looked at first): it has ended its recording and only drains the work it accepted, so it is
// processing, not monitoring.
std::optional<RoleProcess> first_monitor_among(const std::vector<platform::ProcessId>& pids,
                                               const Json& config) {
  const auto processing = instance_lock::lock_holder(processing_lock_path(config));
  const auto processing_holder = processing ? processing->pid : std::nullopt;
  const auto monitor_locks = active_desktop_monitor_locks(config);
  for (const platform::ProcessId pid : pids) {
    try {
      auto found = windows_desktop_role_process(pid, config, kMonitorRole);
      if (found && !(processing_holder == pid && owner_only_drains(pid, monitor_locks))) {
        return found;
      }
    } catch (const ProcessIdentityError&) {
      // Someone else's process, or one that ended meanwhile: not ours to report.
    }
  }
  return std::nullopt;
}

// A monitor started by hand holds no lock, but the process table still shows it. The first
// monitor of this installation found, in pid order; nothing when none can be proven.
std::optional<RoleProcess> searched_monitor(const Json& config) {
  try {
    return first_monitor_among(platform::list_process_ids(), config);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<long long> running_pid(const std::optional<RoleProcess>& found) {
  if (!found) {
    return std::nullopt;
  }
  const long long pid = found->pid;
  return instance_lock::process_is_running(pid) ? std::optional(pid) : std::nullopt;
}

// The pids this installation's own files name as monitors: the holders of the monitor locks
// and the pids the monitor heartbeats record, ascending. Never throws.
std::vector<platform::ProcessId> named_monitor_pids(const Json& config) {
  std::set<platform::ProcessId> pids;
  for (const auto& [path, pid] : active_desktop_monitor_locks(config)) {
    if (pid && *pid > 0) {
      pids.insert(static_cast<platform::ProcessId>(*pid));
    }
  }
  try {
    std::error_code error;
    for (fs::directory_iterator it(account_runtime(config), error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("monitor_health") || !name.ends_with(".json")) {
        continue;
      }
      const Json heartbeat =
          utils::read_optional_json_object(it->path(), platform::kRecordReadLimit);
      const auto pid = heartbeat.find("pid");
      if (pid != heartbeat.end() && json_text::is_integer(*pid) && pid->get<long long>() > 0) {
        pids.insert(static_cast<platform::ProcessId>(pid->get<long long>()));
      }
    }
  } catch (const std::exception&) {
    // Status queries never fail: a heartbeat that cannot be read names nobody.
  }
  return {pids.begin(), pids.end()};
}

// The pid from monitor.lock, else a monitor found in the process table when allowed, else a
// monitor holding a room lock: the owner's lock may be unusable while another room records. A
// monitor that has let its room go is ending, not monitoring, whatever its heartbeat still
// names. Only a process that runs counts.
std::optional<long long> monitor_pid(const Json& config, bool search_processes) {
  if (const auto pid = running_monitor_pid(config)) {
    return pid;
  }
  if (search_processes) {
    return running_pid(searched_monitor(config));
  }
  std::vector<platform::ProcessId> holders;
  for (const auto& [lock, pid] : active_desktop_monitor_locks(config)) {
    if (pid) {
      holders.push_back(static_cast<platform::ProcessId>(*pid));
    }
  }
  return running_pid(first_monitor_among(holders, config));
}

// The last search of the whole process table for a monitor without a lock, kept so that a
// page asking again and again does not read every process on the machine each time.
struct MonitorSearchMemo {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> searched_at;
  fs::path root;
  std::optional<RoleProcess> found;
};

MonitorSearchMemo& monitor_search_memo() {
  static MonitorSearchMemo memo;
  return memo;
}

// The kept search's finding while it is recent and that process still is the same monitor;
// else the finding of a new search, which is kept.
std::optional<RoleProcess> recently_searched_monitor(const Json& config,
                                                     const platform::Clock& clock) {
  MonitorSearchMemo& memo = monitor_search_memo();
  const auto now = clock.monotonic();
  {
    std::lock_guard guard(memo.mutex);
    if (memo.searched_at && now - *memo.searched_at < kMonitorSearchReuse &&
        now >= *memo.searched_at && memo.root == utils::PROJECT_ROOT()) {
      if (!memo.found) {
        return std::nullopt;
      }
      const RoleProcess kept = *memo.found;
      const auto again = first_monitor_among({kept.pid}, config);
      if (again && again->start_time_ticks == kept.start_time_ticks) {
        return again;
      }
    }
  }
  auto found = searched_monitor(config);
  std::lock_guard guard(memo.mutex);
  memo.searched_at = now;
  memo.root = utils::PROJECT_ROOT();
  memo.found = found;
  return found;
}

// What monitor_pid with the search answers, without a search of every process on each call:
// the monitors the locks and heartbeats name are proven afresh, and the first in pid order
// of them and the kept search's finding is the answer.
std::optional<long long> polled_monitor_pid(const Json& config, const platform::Clock& clock) {
  if (const auto pid = running_monitor_pid(config)) {
    return pid;
  }
  auto found = first_monitor_among(named_monitor_pids(config), config);
  if (const auto searched = recently_searched_monitor(config, clock);
      searched && (!found || searched->pid < found->pid)) {
    found = searched;
  }
  return running_pid(found);
}

bool start_at_login(const Json& config) {
  const auto section = config.find("service");
  if (section == config.end() || !section->is_object()) {
    return false;
  }
  const auto flag = section->find("start_at_login");
  return flag != section->end() && flag->is_boolean() && flag->get<bool>();
}

std::string service_label(const Json& config) {
  const auto section = config.find("service");
  if (section != config.end() && section->is_object()) {
    const auto label = section->find("label");
    if (label != section->end() && label->is_string()) {
      return label->get<std::string>();
    }
  }
  return std::string(kDefaultLabel);
}

// Waits one poll interval; false once the limit has passed.
class PollDeadline {
 public:
  explicit PollDeadline(const HandshakeHooks& hooks, std::chrono::nanoseconds limit)
      : hooks_(hooks), deadline_(hooks.clock->monotonic() + limit) {}
  bool expired() const { return hooks_.clock->monotonic() >= deadline_; }
  void sleep() { hooks_.sleeper->sleep_for(kHandshakePoll); }

 private:
  const HandshakeHooks& hooks_;
  std::chrono::steady_clock::time_point deadline_;
};

// Developer mode: the monitor is started directly, and at login by an autostart entry.
Json developer_status_of(const Json& config, const std::optional<long long>& pid) {
  const fs::path entry = platform::autostart_entry_path(kStartupEntryName);
  const bool installed = file_exists(entry);
  return Json{{"label", service_label(config)},
              {"installed", installed},
              {"loaded", installed},
              {"monitor_running", pid.has_value()},
              {"pid", nullable_pid(pid)},
              {"startup_script", entry.string()}};
}

Json developer_status(const Json& config, bool search_processes = true) {
  return developer_status_of(config, monitor_pid(config, search_processes));
}

// The backend program in the monitor role. The developer command line that asks for it is a
// program of its own, so the backend is the one beside it (or this program itself).
std::vector<std::string> monitor_command() {
  return {(platform::executable_path().parent_path() / kBackendProgram).string(),
          std::string(kMonitorRole)};
}

void write_startup_entry() {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const auto name : {utils::kDataRootEnv, utils::kConfigPathEnv}) {
    if (const auto value = platform::get_env_nonblank(name)) {
      environment.emplace_back(std::string(name), *value);
    }
  }
  platform::write_autostart_entry(kStartupEntryName, monitor_command(), utils::PROJECT_ROOT(),
                                  environment);
}

// Who supervises the monitors: a supervisor runs (or holds its lock without being nameable),
// and its pid when known.
struct Supervision {
  bool present = false;
  std::optional<long long> pid;
};

Supervision supervision(const Json& config) {
  const Json status = supervisor_status(config);
  const bool running = status.value("running", false);
  return {running || !status.value("checked", true),
          running ? std::optional(status.at("pid").get<long long>()) : std::nullopt};
}

// A supervisor runs for this installation, or its lock is held by one that cannot be named:
// either way a monitor started beside it would compete with its own.
bool supervisor_present(const Json& config) { return supervision(config).present; }

// The status of a monitor that is already running (or left to the supervisor to start).
Json running_developer_status(const Json& config) {
  Json status = developer_status(config);
  status["mode"] = status["installed"].get<bool>() ? "startup" : "manual";
  status["autostart"] = status["installed"];
  return status;
}

// A running supervisor keeps one monitor per enabled anchor and ends them when it stops. A
// monitor started here beside it would take the monitor lock from the supervisor's own, which
// then fails over and over, and would outlive the supervisor: the start is left to it.
Json supervised_start(const Json& config) {
  // A first-start pause would keep the supervisor from starting any.
  remove_if_exists(desktop_pause_path(config));
  const auto hooks = real_handshake_hooks();
  PollDeadline deadline(hooks, kDeveloperStartLimit);
  while (!running_monitor_pid(config) && !deadline.expired()) {
    deadline.sleep();
  }
  return running_developer_status(config);
}

// A held monitor lock and what its holder proved to be.
struct HeldMonitorLock {
  fs::path lock;
  std::optional<long long> pid;
  // Proven a monitor of this installation: its program, role and data root.
  std::optional<RoleProcess> monitor;
  // Proven to hold the lock without being a monitor of this installation (or beyond proof).
  bool other = false;
};

// Every held monitor lock with its holder, taken from the system and never from a lock file's
// text. A holder is judged only while it still holds the lock: one that let go meanwhile, or
// whose pid now names another process, is neither a monitor nor anything else.
std::vector<HeldMonitorLock> judged_monitor_locks(
    const Json& config, const std::map<fs::path, std::optional<long long>>& locks,
    const std::set<long long>& known_monitors = {}) {
  std::vector<HeldMonitorLock> held;
  for (const auto& [lock, pid] : locks) {
    HeldMonitorLock item{lock, pid, std::nullopt, false};
    if (pid && known_monitors.contains(*pid)) {
      // Known to the caller, which only asks whether it is another program's: never asked to end
      // through this record, whose start time is not read.
      item.monitor = RoleProcess{static_cast<platform::ProcessId>(*pid), 0};
    } else if (pid) {
      try {
        item.monitor = windows_desktop_role_process(*pid, config, kMonitorRole);
      } catch (const ProcessIdentityError&) {
        // Beyond proof (another user's process, say): never signalled, so reported.
      }
      item.other = !item.monitor &&
                   platform::process_holds_file_lock(static_cast<platform::ProcessId>(*pid), lock);
    }
    held.push_back(std::move(item));
  }
  return held;
}

std::vector<HeldMonitorLock> held_monitor_locks(const Json& config) {
  return judged_monitor_locks(config, active_desktop_monitor_locks(config));
}

// The program holding `file` when it is proven to be no monitor of this installation (or is
// beyond proof, as another user's process is) and holds it through a descriptor of its own.
std::optional<long long> foreign_holder_of(const Json& config, const fs::path& file) {
  const auto holder = instance_lock::lock_holder(file);
  if (!holder || !holder->held || !holder->pid) {
    return std::nullopt;
  }
  try {
    if (windows_desktop_role_process(*holder->pid, config, kMonitorRole)) {
      return std::nullopt;
    }
  } catch (const ProcessIdentityError&) {
    // Beyond proof: never signalled, so reported.
  }
  if (!platform::process_holds_file_lock(static_cast<platform::ProcessId>(*holder->pid), file)) {
    return std::nullopt;
  }
  return holder->pid;
}

// The held monitor locks whose holder may be a monitor of ours: a program that is no monitor
// records nothing of ours, so nobody waits for it to end.
std::map<fs::path, std::optional<long long>> monitor_locks_of_ours(const Json& config) {
  auto held = active_desktop_monitor_locks(config);
  for (const auto& [lock, holder] : monitor_locks_held_by_others(config)) {
    held.erase(lock);
  }
  return held;
}

// The enabled anchors whose lock `others` names (for the owner also its room's own lock, which
// the supervisor waits for as well), in the seller's words.
std::vector<UnavailableRoom> rooms_held_by(const Json& config,
                                           const std::map<fs::path, ForeignLockHolder>& others) {
  std::vector<UnavailableRoom> rooms;
  if (others.empty()) {
    return rooms;
  }
  const Json anchors = enabled_anchors(config);
  for (std::size_t index = 0; index < anchors.size(); ++index) {
    const std::string room = anchors[index].value("room_id", "");
    auto holder = others.find(anchor_lock_path(config, index, room));
    if (holder == others.end() && index == 0) {
      holder = others.find(monitor_room_lock_path(config, room));
    }
    if (holder == others.end()) {
      continue;
    }
    std::string reason = "锁文件" + holder->second.file.filename().string() +
                         "被不属于本程序监控的进程占用（pid=" + std::to_string(holder->second.pid) +
                         "），系统没有结束该进程；它释放锁文件后会自动开始录制";
    if (index == 0) {
      reason += "。该直播间负责统一处理，释放前新录制的内容不会被处理";
    }
    rooms.push_back(
        {room, anchors[index].value("name", ""), std::move(reason), std::string(kLockHeldKind)});
  }
  return rooms;
}

// A start cannot record a room whose lock a program that is no monitor of ours holds, and
// waiting does not free it: the start says which program holds which lock, as the stop does.
void refuse_start_beside_other_holders(const Json& config) {
  std::vector<std::pair<fs::path, long long>> others;
  for (const auto& held : held_monitor_locks(config)) {
    if (held.other) {
      others.emplace_back(held.lock, *held.pid);
    }
  }
  if (!others.empty()) {
    throw ServiceError(other_holders_message(others));
  }
}

// Watches the monitor locks until no monitor of this installation holds one, optionally asking
// each such holder to end. A holder is asked only when it holds its lock at that moment and is
// proven to be a monitor of this installation, and through a handle pinned to its start time,
// so neither a reused pid nor a process named by a stale lock file is ever signalled. Holders
// that are no monitor are only reported.
class MonitorEnding {
 public:
  MonitorEnding(const Json& config, bool ask) : config_(config), ask_(ask) {}

  // Looks at every held lock once (asking every new monitor holder before returning); true
  // when none is held any more except by processes that are no monitor (others()).
  bool poll() {
    others_.clear();
    bool waiting = false;
    for (const auto& held : held_monitor_locks(config_)) {
      if (held.monitor) {
        if (ask_) {
          ask(held);
        }
        waiting = true;
      } else if (held.other) {
        others_.emplace_back(held.lock, *held.pid);
      } else {
        waiting = true;  // a holder that cannot be named, or one letting go right now
      }
    }
    // A program that is no monitor of ours holding processing.lock records nothing, so the
    // stop is done without it; but no owner can process while it does, and the stop names it.
    processing_other_.clear();
    const ProcessingLockState processing = processing_lock_state(config_);
    if (processing.kind == ProcessingLockState::Kind::other) {
      processing_other_ = processing.reason;
    }
    return !waiting;
  }

  // The answer of a stop that has ended every recording: its status, naming the programs that
  // keep a room lock (its side file included) or processing.lock. They record nothing of ours.
  Json stopped_status(Json status) const {
    std::vector<std::pair<fs::path, long long>> rooms;
    for (const auto& [lock, holder] : monitor_locks_held_by_others(config_)) {
      rooms.emplace_back(holder.file, holder.pid);
    }
    if (const std::string named = holders_text(rooms); !named.empty()) {
      status["notice"] = named;
    }
    return status;
  }

  // The answer of a stop that ran out of time.
  std::string pending_message() const {
    std::string message(kStopPendingMessage);
    if (const std::string named = holders_text(others_); !named.empty()) {
      message += "；" + named;
    }
    return message;
  }

 private:
  void ask(const HeldMonitorLock& held) {
    const RoleProcess& process = *held.monitor;
    if (asked_.contains({process.pid, process.start_time_ticks})) {
      return;
    }
    try {
      auto handle = platform::ProcessHandle::open(process.pid, process.start_time_ticks);
      // The handle pins the proven process; it must still be the one holding the lock.
      if (handle && platform::process_holds_file_lock(process.pid, held.lock)) {
        handle->terminate();
        asked_.emplace(process.pid, process.start_time_ticks);
      }
    } catch (const std::exception&) {
      // A holder that cannot be examined or signalled keeps its lock, and the stop says so.
    }
  }

  // The room locks' holders, then processing.lock's, as one text; "" when there is none.
  std::string holders_text(const std::vector<std::pair<fs::path, long long>>& rooms) const {
    std::string text = rooms.empty() ? "" : other_holders_message(rooms);
    if (!processing_other_.empty()) {
      text += (text.empty() ? "" : "；") + processing_other_;
    }
    return text;
  }

  const Json& config_;
  const bool ask_;
  std::set<std::pair<platform::ProcessId, std::uint64_t>> asked_;
  std::vector<std::pair<fs::path, long long>> others_;
  // Why processing.lock's holder keeps processing from running; "" for none.
  std::string processing_other_;
};

// Every monitor of the installation is asked to end, not only the processing owner, and the
// answer comes once none of them records any more (holds its room lock): a pause that leaves
// one room watched must not read as done, while an owner that goes on with its accepted
// processing after letting its room go is no recording to wait for. Monitors outside desktop
// mode do not watch the pause, but a supervisor does: it reaps them quietly instead of
// reporting a failure and starting them again.
Json developer_stop(const Json& config, const HandshakeHooks& hooks) {
  if (supervisor_present(config)) {
    fs::create_directories(coordination_runtime(config));
    utils::atomic_write_text(desktop_pause_path(config), new_token_text("user_pause:"));
  }
  MonitorEnding ending(config, true);
  PollDeadline deadline(hooks, kHandshakeLimit);
  while (!ending.poll()) {
    if (deadline.expired()) {
      throw ServiceError(ending.pending_message());
    }
    deadline.sleep();
  }
  // A draining owner is found by a search of the processes, but it records nothing any more.
  return ending.stopped_status(developer_status(config, false));
}

// An earlier generation of monitors is still ending: the supervisor's recovery marker stands
// (when the monitors are supervised), or a monitor lock is held by a monitor whose heartbeat
// says it is stopping or, while a supervisor is known to run, by a process that is not that
// supervisor's child. Its end cannot be hurried, and a start meanwhile would only wait on it.
bool earlier_generation_ending(const Json& config, const Supervision& supervisor) {
  if (supervisor.present &&
      read_text_or_empty(desktop_restart_path(config)) == kRecoveryRestartText) {
    return true;
  }
  for (const auto& [lock, pid] : monitor_locks_of_ours(config)) {
    if (!pid) {
      continue;
    }
    const auto heartbeat = monitor_lock_heartbeat(config, lock, *pid);
    if (heartbeat && heartbeat->state == "stopping") {
      return true;
    }
    if (supervisor.pid) {
      try {
        const auto stat = platform::read_process_stat(static_cast<platform::ProcessId>(*pid));
        if (stat && stat->parent_pid != *supervisor.pid) {
          return true;
        }
      } catch (const std::exception&) {
        // Not ours to examine: nothing is known of its generation.
      }
    }
  }
  return false;
}

// Outside desktop mode a start follows the desktop's rule: while an earlier generation ends,
// an ending monitor is neither reported as running nor competed with for its lock.
Json developer_start(const Json& config) {
  refuse_start_beside_other_holders(config);
  const Supervision supervisor = supervision(config);
  if (earlier_generation_ending(config, supervisor)) {
    throw ServiceError(std::string(kPreviousStopMessage));
  }
  if (supervisor.present) {
    return supervised_start(config);
  }
  if (running_monitor_pid(config)) {
    return running_developer_status(config);
  }
  return install_service(config);
}

}  // namespace

fs::path coordination_runtime(const Json& config) {
  return utils::get_project_paths(config).runtime;
}
fs::path monitor_lock_path(const Json& config) {
  return coordination_runtime(config) / instance_lock::kMonitorLockName;
}
fs::path monitor_room_lock_path(const Json& config, std::string_view room_id) {
  return coordination_runtime(config) / instance_lock::monitor_room_lock_name(room_id);
}
fs::path desktop_pause_path(const Json& config) {
  return coordination_runtime(config) / kPauseName;
}
fs::path desktop_pause_ack_path(const Json& config) {
  return coordination_runtime(config) / kPauseAckName;
}
fs::path desktop_start_request_path(const Json& config) {
  return coordination_runtime(config) / kStartRequestName;
}
fs::path desktop_start_ack_path(const Json& config) {
  return coordination_runtime(config) / kStartAckName;
}
fs::path desktop_restart_path(const Json& config) {
  return coordination_runtime(config) / kRestartName;
}
fs::path room_restart_path(const Json& config, std::string_view room_id) {
  return coordination_runtime(config) /
         (std::string(kRoomRestartPrefix) + std::string(room_id) + std::string(kRoomRestartSuffix));
}
fs::path supervisor_lock_path(const Json& config) {
  return coordination_runtime(config) / instance_lock::kSupervisorLockName;
}
fs::path processing_lock_path(const Json& config) {
  return coordination_runtime(config) / instance_lock::kProcessingLockName;
}

bool desktop_mode() { return text::trim(platform::get_env(kDesktopEnv).value_or("")) == "1"; }

bool is_start_request_text(std::string_view text) {
  constexpr std::string_view kPrefix = "start:";
  if (text.size() != kPrefix.size() + 32 + 1 || !text.starts_with(kPrefix) ||
      !text.ends_with('\n')) {
    return false;
  }
  for (const char ch : text.substr(kPrefix.size(), 32)) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string read_text_or_empty(const fs::path& path) {
  // A handshake file counts only as a regular file of its own, never through a link.
  const auto content = platform::read_regular_file(path, platform::kRecordReadLimit);
  return content ? text::sanitize_utf8(*content) : std::string();
}

Json enabled_anchors(const Json& config) {
  Json enabled = Json::array();
  for (const auto& anchor : anchors::configured_anchors(config)) {
    if (anchor.value("enabled", true)) {
      enabled.push_back(anchor);
    }
  }
  return enabled;
}

std::string start_failure_text(std::string_view request, const std::vector<std::string>& rooms) {
  std::string text(request);
  for (const auto& room : rooms) {
    text += "room=" + room + "\n";
  }
  return text;
}

fs::path anchor_lock_path(const Json& config, std::size_t index, std::string_view room_id) {
  return index == 0 ? monitor_lock_path(config) : monitor_room_lock_path(config, room_id);
}

namespace {

// Why the file at `path` cannot serve as a lock; nullopt for a regular file or none yet. The
// kind is read without following a link.
std::optional<std::string> unusable_lock_reason(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  const std::string name = path.filename().string();
  switch (status.type()) {
    case fs::file_type::not_found:
    case fs::file_type::regular:
      return std::nullopt;
    case fs::file_type::symlink:
      return "锁文件" + name +
             "被替换成了链接，为安全起见系统不会跟随或写入它；请删除该链接后重新开始监控";
    case fs::file_type::directory:
      return "锁文件" + name + "的位置被同名文件夹占用；请删除该文件夹后重新开始监控";
    case fs::file_type::none:
      return "无法检查锁文件" + name + "，请确认运行目录可以访问后重新开始监控";
    default:
      return "锁文件" + name + "不是普通文件；请删除后重新开始监控";
  }
}

}  // namespace

std::vector<UnavailableRoom> unavailable_rooms(const Json& config) {
  std::vector<UnavailableRoom> rooms;
  try {
    const Json anchors = enabled_anchors(config);
    for (std::size_t index = 0; index < anchors.size(); ++index) {
      const std::string room = anchors[index].value("room_id", "");
      const fs::path lock = anchor_lock_path(config, index, room);
      fs::path side = lock;
      side += instance_lock::kOwnerSuffix;
      auto reason = unusable_lock_reason(lock);
      if (!reason) {
        reason = unusable_lock_reason(side);
      }
      if (reason) {
        if (index == 0) {
          *reason += "。该直播间负责统一处理，修复前新录制的内容不会被处理";
        }
        rooms.push_back({room, anchors[index].value("name", ""), std::move(*reason),
                         std::string(kLockUnusableKind)});
      }
    }
  } catch (const std::exception&) {
    // A configuration without its paths names no room.
  }
  return rooms;
}

std::map<fs::path, ForeignLockHolder> monitor_locks_held_by_others(const Json& config) {
  try {
    return monitor_locks_held_by_others(config, active_desktop_monitor_locks(config));
  } catch (const std::exception&) {
    return {};
  }
}

std::map<fs::path, ForeignLockHolder> monitor_locks_held_by_others(
    const Json& config, const std::map<fs::path, std::optional<long long>>& held,
    const std::set<long long>& known_monitors) {
  std::map<fs::path, ForeignLockHolder> others;
  try {
    for (const auto& item : judged_monitor_locks(config, held, known_monitors)) {
      if (item.other) {
        others[item.lock] = {item.lock, *item.pid};
      }
    }
    // A program holding only the side file keeps a monitor from taking the lock all the same;
    // only a lock a room's monitor would take is looked at, and a held one is judged above.
    const Json anchors = enabled_anchors(config);
    for (std::size_t index = 0; index < anchors.size(); ++index) {
      const std::string room = anchors[index].value("room_id", "");
      for (const fs::path& lock :
           {anchor_lock_path(config, index, room), monitor_room_lock_path(config, room)}) {
        if (held.contains(lock) || others.contains(lock)) {
          continue;
        }
        fs::path side = lock;
        side += instance_lock::kOwnerSuffix;
        if (const auto pid = foreign_holder_of(config, side)) {
          others[lock] = {side, *pid};
        }
      }
    }
  } catch (const std::exception&) {
    // A configuration without its paths names no holder.
  }
  return others;
}

std::vector<UnavailableRoom> rooms_held_by_others(const Json& config) {
  return rooms_held_by_others(config, monitor_locks_held_by_others(config));
}

std::vector<UnavailableRoom> rooms_held_by_others(
    const Json& config, const std::map<fs::path, ForeignLockHolder>& others) {
  try {
    return rooms_held_by(config, others);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<UnavailableRoom> rooms_not_monitored(const Json& config) {
  auto rooms = unavailable_rooms(config);
  for (auto& room : rooms_held_by_others(config)) {
    const bool named = std::any_of(rooms.begin(), rooms.end(), [&](const UnavailableRoom& known) {
      return known.room_id == room.room_id;
    });
    if (!named) {
      rooms.push_back(std::move(room));
    }
  }
  return rooms;
}

namespace {

// The enabled rooms whose state record `wanted` picks, with the sentence the seller reads.
template <typename Wanted>
std::vector<UnavailableRoom> rooms_whose_state(const Json& config, Wanted wanted) {
  std::vector<UnavailableRoom> rooms;
  const auto now = std::chrono::system_clock::now();
  for (const auto& report : room_reports::read_room_reports(config)) {
    if (wanted(report.state.state)) {
      rooms.push_back(
          {report.state.room_id, report.anchor_name, room_reports::seller_reason(report.state, now),
           std::string(room_state::state_name(report.state.state)), report.state.retry_at});
    }
  }
  return rooms;
}

}  // namespace

std::vector<UnavailableRoom> failing_monitor_rooms(const Json& config) {
  return rooms_whose_state(
      config, [](room_state::State state) { return state == room_state::State::monitor_failing; });
}

std::vector<UnavailableRoom> rooms_named_in_status(const Json& config) {
  // A room nobody can say anything of is no obstacle the seller could act on.
  return rooms_whose_state(config, [](room_state::State state) {
    return state != room_state::State::unknown && room_state::unavailable_state(state);
  });
}

Json unavailable_rooms_json(const std::vector<UnavailableRoom>& rooms) {
  Json list = Json::array();
  for (const auto& room : rooms) {
    Json entry{
        {"room_id", room.room_id}, {"anchor_name", room.anchor_name}, {"reason", room.reason}};
    if (!room.kind.empty()) {
      entry["kind"] = room.kind;
    }
    if (!room.retry_at.empty()) {
      entry["retry_at"] = room.retry_at;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

std::map<fs::path, std::optional<long long>> active_desktop_monitor_locks(
    const Json& config, const std::set<long long>& own_children) {
  std::map<fs::path, std::optional<long long>> held;
  try {
    // What cannot be read counts as not held: status queries never fail.
    const auto locks = lock_probe::monitor_lock_holders(coordination_runtime(config), own_children);
    for (const auto& [path, holder] :
         locks.value_or(std::vector<lock_probe::MonitorLockHolder>{})) {
      if (holder && holder->held) {
        held[path] = holder->pid;
      }
    }
  } catch (const std::exception&) {
  }
  return held;
}

bool monitor_heartbeat_is_fresh(const Json& config, long long pid,
                                const std::optional<std::string>& room_id, bool processing_owner) {
  if (pid <= 0) {
    return false;
  }
  try {
    const std::string name = processing_owner || !room_id
                                 ? std::string(runtime_health::kMonitorHealthName)
                                 : runtime_health::monitor_room_health_name(*room_id);
    const Json health = runtime_health::read_runtime_health(account_runtime(config) / name);
    if (!health.value("fresh", false)) {
      return false;
    }
    const auto stored_pid = health.find("pid");
    if (stored_pid == health.end() || !json_text::is_integer(*stored_pid) ||
        stored_pid->get<long long>() != pid) {
      return false;
    }
    const auto details = health.find("details");
    if (details == health.end() || !details->is_object()) {
      return false;
    }
    const auto complete = details->find("startup_complete");
    if (complete == details->end() || !complete->is_boolean() || !complete->get<bool>()) {
      return false;
    }
    const auto state = health.find("state");
    if (state != health.end() && state->is_string() &&
        (*state == "stopped" || *state == "stopping")) {
      return false;
    }
    if (room_id) {
      const auto stored_room = details->find("anchor_room_id");
      if (stored_room == details->end() || !stored_room->is_string() ||
          stored_room->get<std::string>() != *room_id) {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<MonitorHeartbeat> monitor_lock_heartbeat(const Json& config, const fs::path& lock,
                                                       long long pid) {
  try {
    const std::string name = lock.filename().string();
    std::string heartbeat_name;
    if (name == instance_lock::kMonitorLockName) {
      heartbeat_name = runtime_health::kMonitorHealthName;
    } else if (const auto room = instance_lock::monitor_room_of_lock_name(name)) {
      heartbeat_name = runtime_health::monitor_room_health_name(*room);
    } else {
      return std::nullopt;
    }
    const Json health =
        runtime_health::read_runtime_health(account_runtime(config) / heartbeat_name);
    const auto stored_pid = health.find("pid");
    if (stored_pid == health.end() || !json_text::is_integer(*stored_pid) ||
        stored_pid->get<long long>() != pid) {
      return std::nullopt;
    }
    MonitorHeartbeat heartbeat;
    if (const auto state = health.find("state"); state != health.end() && state->is_string()) {
      heartbeat.state = state->get<std::string>();
    }
    const auto details = health.find("details");
    if (details != health.end() && details->is_object()) {
      const auto room = details->find("anchor_room_id");
      if (room != details->end() && room->is_string()) {
        heartbeat.room_id = room->get<std::string>();
      }
    }
    return heartbeat;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool desktop_monitors_are_ready(const Json& config, const std::set<long long>& known_monitors) {
  try {
    const Json anchors = enabled_anchors(config);
    if (anchors.empty()) {
      return false;
    }
    std::set<std::string> unavailable;
    for (const auto& room : unavailable_rooms(config)) {
      unavailable.insert(room.room_id);
    }
    auto held = active_desktop_monitor_locks(config);
    const auto others = monitor_locks_held_by_others(config, held, known_monitors);
    const auto waiting = rooms_held_by(config, others);
    for (const auto& room : waiting) {
      unavailable.insert(room.room_id);
    }
    // A room whose monitor failed waits out its back-off, named in the status; the start is
    // carried out for the others.
    for (const auto& room : failing_monitor_rooms(config)) {
      unavailable.insert(room.room_id);
    }
    std::map<fs::path, std::string> expected;
    for (std::size_t index = 0; index < anchors.size(); ++index) {
      const std::string room = anchors[index].value("room_id", "");
      if (!unavailable.contains(room)) {
        expected[anchor_lock_path(config, index, room)] = room;
      }
    }
    for (const auto& [lock, holder] : others) {
      held.erase(lock);
    }
    if (expected.empty()) {
      // Every room that is not broken waits for a program to let its lock go: the supervisor
      // starts them then, and nothing of ours is still about.
      return !waiting.empty() && held.empty();
    }
    if (held.size() != expected.size()) {
      return false;
    }
    for (const auto& [path, room] : expected) {
      const auto found = held.find(path);
      if (found == held.end() || !found->second || *found->second <= 0) {
        return false;
      }
      const long long pid = *found->second;
      const bool owner = path == monitor_lock_path(config);
      if (!instance_lock::process_is_running(pid) ||
          !process_matches_desktop_role(pid, config, kMonitorRole) ||
          !monitor_heartbeat_is_fresh(config, pid, room, owner)) {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The data root as the system shows a working folder, resolved once per root: a search
// compares it with every process on the machine.
fs::path resolved_project_root() {
  static std::mutex mutex;
  static fs::path root;
  static fs::path resolved;
  std::lock_guard guard(mutex);
  if (root.empty() || root != utils::PROJECT_ROOT()) {
    root = utils::PROJECT_ROOT();
    std::error_code error;
    resolved = fs::weakly_canonical(root, error);
  }
  return resolved;
}

}  // namespace

std::optional<RoleProcess> windows_desktop_role_process(long long pid, const Json& config,
                                                        std::string_view role) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::optional<platform::ProcessInfo> info;
  try {
    info = platform::read_process_info(static_cast<platform::ProcessId>(pid));
  } catch (const platform::ProcessInfoError& error) {
    if (error.code() == EACCES || error.code() == EPERM) {
      throw ProcessIdentityError("没有权限核验 Windows 进程身份");
    }
    throw ProcessIdentityError("Windows 进程身份核验失败");
  } catch (const std::exception&) {
    throw ProcessIdentityError("Windows 进程身份核验失败");
  }
  if (!info) {
    return std::nullopt;
  }
  if (info->zombie) {
    // It has ended and only waits for a parent to collect it: it runs nothing of ours any
    // more, and a dead supervisor's API stays like this under a parent that does not reap.
    return std::nullopt;
  }
  if (info->working_directory != resolved_project_root() ||
      !command_line_matches_desktop_role(info->command_line, role)) {
    return std::nullopt;
  }
  (void)config;
  return RoleProcess{info->pid, info->start_time_ticks};
}

bool process_matches_desktop_role(long long pid, const Json& config, std::string_view role) {
  try {
    return windows_desktop_role_process(pid, config, role).has_value();
  } catch (const ProcessIdentityError&) {
    return false;
  }
}

bool command_line_matches_desktop_role(const std::vector<std::string>& arguments,
                                       std::string_view role) {
  if (arguments.size() < 2) {
    return false;
  }
  std::string program = lower_trimmed(arguments[0]);
  for (auto& ch : program) {
    if (ch == '\\') {
      ch = '/';
    }
  }
  const std::string name = fs::path(program).filename().string();
  if (name != kBackendProgram && name != kBackendProgramExe) {
    return false;
  }
  return lower_trimmed(arguments[1]) == lower_trimmed(role);
}

namespace {

// The rooms as their state records tell them; in the desktop program also whether a monitor
// watches and whether a monitor process runs at all (one being started, or holding its room
// without telling, included), from the same records, so no poll looks at locks or the process
// table.
Json rooms_status(Json status, const Json& config,
                  const std::vector<room_reports::RoomReport>& reports,
                  const platform::Clock& clock) {
  const auto now = clock.now();
  const bool paused =
      desktop_mode() ? file_exists(desktop_pause_path(config)) : status.value("paused", false);
  if (desktop_mode()) {
    std::optional<long long> watching;
    std::optional<long long> process;
    bool process_alive = false;
    for (const auto& report : reports) {
      process_alive = process_alive || room_reports::monitor_process_alive(report);
      if (report.state.writer != room_state::Writer::monitor ||
          (report.state.state == room_state::State::unknown && !report.state.monitor_holds_room)) {
        continue;
      }
      process = process.value_or(report.state.pid);
      if (!paused && room_state::monitor_running_state(report.state.state)) {
        watching = watching.value_or(report.state.pid);
      }
    }
    status = Json{{"label", service_label(config)},
                  {"installed", true},
                  {"loaded", true},
                  {"monitor_running", watching.has_value()},
                  {"pid", nullable_pid(watching)},
                  {"monitor_process_running", process_alive},
                  {"process_pid", nullable_pid(process)},
                  {"startup_script", nullptr},
                  {"mode", "desktop"},
                  {"autostart", start_at_login(config)},
                  {"paused", paused}};
  }
  status["unavailable_rooms"] = room_reports::unavailable_rooms_json(reports, paused, now);
  status["rooms"] = room_reports::rooms_json(reports, now);
  return status;
}

}  // namespace

Json service_status(const Json& config, bool search_processes) {
  const auto& clock = platform::real_clock();
  const auto reports = room_reports::read_room_reports(config, clock);
  if (desktop_mode()) {
    return rooms_status(Json(), config, reports, clock);
  }
  return rooms_status(developer_status_of(config, monitor_pid(config, search_processes)), config,
                      reports, clock);
}

Json polled_service_status(const Json& config, const platform::Clock& clock) {
  return polled_service_status(config, room_reports::read_room_reports(config, clock), clock);
}

Json polled_service_status(const Json& config, const std::vector<room_reports::RoomReport>& rooms,
                           const platform::Clock& clock) {
  if (desktop_mode()) {
    return rooms_status(Json(), config, rooms, clock);
  }
  return rooms_status(developer_status_of(config, polled_monitor_pid(config, clock)), config, rooms,
                      clock);
}

Json supervisor_status(const Json& config) {
  try {
    const auto holder = instance_lock::lock_holder(supervisor_lock_path(config));
    if (!holder) {
      return unchecked_supervisor_status();
    }
    if (holder->held) {
      if (!holder->pid) {
        // Held, but by whom cannot be told: ask again rather than call the supervisor gone.
        return unchecked_supervisor_status();
      }
      if (instance_lock::process_is_running(holder->pid)) {
        return Json{{"running", true}, {"pid", *holder->pid}};
      }
    }
  } catch (const std::exception&) {
    return unchecked_supervisor_status();
  }
  return Json{{"running", false}, {"pid", nullptr}};
}

Json unchecked_supervisor_status() {
  return Json{{"running", false}, {"pid", nullptr}, {"checked", false}};
}

HandshakeHooks real_handshake_hooks() {
  return {&platform::real_clock(), &platform::real_sleeper(),
          [](const Json& config) { return desktop_monitors_are_ready(config); }};
}

namespace {

// "甲（11）：<reason>；乙（22）：<reason>" for the seller.
std::string rooms_text(const std::vector<UnavailableRoom>& rooms) {
  std::string text;
  for (const auto& room : rooms) {
    text +=
        (text.empty() ? "" : "；") + room.anchor_name + "（" + room.room_id + "）：" + room.reason;
  }
  return text;
}

// A start cannot run a single monitor when every enabled room's lock is unusable, and waiting
// does not mend it: it is refused before anything is written.
void refuse_start_without_a_usable_room(const Json& config) {
  const auto unavailable = unavailable_rooms(config);
  if (!unavailable.empty() && unavailable.size() == enabled_anchors(config).size()) {
    throw ServiceError("没有可以监控的直播间：" + rooms_text(unavailable));
  }
}

// The supervisor found that no room of this start could be started (every one waits out its
// monitor's failures or cannot be monitored): the seller reads which rooms and why. Nothing is
// paused: the supervisor keeps trying them, and a room that comes up records.
[[noreturn]] void fail_start_without_a_running_room(const Json& config) {
  remove_if_exists(desktop_start_request_path(config));
  remove_if_exists(desktop_start_ack_path(config));
  remove_if_exists(coordination_runtime(config) / kStartFailureName);
  const auto rooms = rooms_named_in_status(config);
  if (rooms.empty()) {
    throw ServiceError("监控启动失败，请在设置中导出诊断包后发送给技术支持");
  }
  throw ServiceError("没有可以监控的直播间：" + rooms_text(rooms));
}

}  // namespace

Json start_monitor(const Json& config, const HandshakeHooks& hooks) {
  if (!desktop_mode()) {
    return developer_start(config);
  }
  ControlLock control;
  const fs::path pause = desktop_pause_path(config);
  const fs::path pause_ack = desktop_pause_ack_path(config);
  const fs::path request_path = desktop_start_request_path(config);
  const fs::path ack_path = desktop_start_ack_path(config);
  const fs::path failure_path = coordination_runtime(config) / kStartFailureName;

  refuse_start_without_a_usable_room(config);
  const bool paused = file_exists(pause);
  const bool locks_held = !monitor_locks_of_ours(config).empty();
  const std::string pause_text = read_text_or_empty(pause);
  // The desktop's monitors are always the supervisor's, so its recovery marker counts even
  // while the supervisor itself is being started again.
  const auto earlier_ending = [&] {
    return earlier_generation_ending(config, {true, supervision(config).pid});
  };
  if ((paused && locks_held) ||
      (pause_text.starts_with("user_pause:") && read_text_or_empty(pause_ack) != pause_text) ||
      earlier_ending()) {
    throw ServiceError(std::string(kPreviousStopMessage));
  }
  if (paused) {
    // Readiness may only come from heartbeats the new monitors write.
    std::error_code error;
    for (fs::directory_iterator it(account_runtime(config), error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("monitor_health") && name.ends_with(".json")) {
        remove_if_exists(it->path());
      }
    }
  }
  remove_if_exists(pause_ack);
  remove_if_exists(ack_path);
  remove_if_exists(failure_path);
  const std::string request = new_token_text("start:");
  utils::atomic_write_text(request_path, request);
  remove_if_exists(pause);

  auto confirmed = [&] {
    return read_text_or_empty(ack_path) == request && hooks.monitors_ready(config);
  };
  // A monitor that ends costs its room alone, which the supervisor names and tries again; the
  // start fails only when the supervisor reports that none of its rooms could be started.
  auto no_room_started = [&] { return read_text_or_empty(failure_path).starts_with(request); };
  PollDeadline deadline(hooks, kHandshakeLimit);
  while (!deadline.expired()) {
    if (no_room_started()) {
      fail_start_without_a_running_room(config);
    }
    if (confirmed()) {
      deadline.sleep();
      if (confirmed()) {
        return service_status(config, false);
      }
      continue;
    }
    deadline.sleep();
  }
  if (no_room_started() || enabled_anchors(config).empty()) {
    fail_start_without_a_running_room(config);
  }
  // Only what still holds the rooms up now refuses: a generation that ended during the wait, or
  // an owner finishing its processing beside the new monitors, leaves a start the supervisor
  // has carried out, however long that took on a busy machine.
  if (file_exists(desktop_restart_path(config)) || earlier_ending()) {
    std::error_code ignored;
    fs::remove(request_path, ignored);
    fs::remove(ack_path, ignored);
    throw ServiceError(std::string(kPreviousStopMessage));
  }
  // Monitors that are alive but slow on a busy machine: the supervisor answers the request
  // once they are ready, and one that ends is started again. Pausing them would stop rooms
  // that are about to record.
  Json status = service_status(config, false);
  status["starting"] = true;
  return status;
}

Json stop_service(const Json& config, const HandshakeHooks& hooks) {
  if (!desktop_mode()) {
    return developer_stop(config, hooks);
  }
  ControlLock control;
  fs::create_directories(coordination_runtime(config));
  remove_if_exists(desktop_start_request_path(config));
  remove_if_exists(desktop_start_ack_path(config));
  remove_if_exists(desktop_pause_ack_path(config));
  const std::string pause_text = new_token_text("user_pause:");
  utils::atomic_write_text(desktop_pause_path(config), pause_text);

  // Done once the recordings have ended: no monitor holds its room lock and the supervisor has
  // seen every generation go. An owner still draining its accepted processing holds no room
  // lock; it shows as processing, not as a recording the seller waits for.
  MonitorEnding ending(config, false);
  PollDeadline deadline(hooks, kHandshakeLimit);
  while (true) {
    if (ending.poll()) {
      if (read_text_or_empty(desktop_pause_ack_path(config)) == pause_text) {
        return ending.stopped_status(service_status(config, false));
      }
    }
    if (deadline.expired()) {
      break;
    }
    deadline.sleep();
  }
  throw ServiceError(ending.pending_message());
}

std::string other_holders_message(const std::vector<std::pair<fs::path, long long>>& others) {
  std::string names;
  for (const auto& [lock, pid] : others) {
    names += (names.empty() ? "" : "、") + lock.filename().string() +
             "（pid=" + std::to_string(pid) + "）";
  }
  return "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：" + names;
}

bool owner_only_drains(const std::optional<long long>& processing_holder,
                       const std::map<fs::path, std::optional<long long>>& monitor_locks) {
  if (!processing_holder) {
    return false;
  }
  for (const auto& [lock, holder] : monitor_locks) {
    if (!holder || *holder == *processing_holder) {
      return false;
    }
  }
  return true;
}

namespace {

std::string entry_kind_text(platform::EntryKind kind) {
  switch (kind) {
    case platform::EntryKind::link:
      return "符号链接";
    case platform::EntryKind::directory:
      return "文件夹";
    default:
      return "特殊文件";
  }
}

// A process stopped by a signal (or a debugger) holds its locks and does nothing.
bool process_frozen(long long pid) {
  try {
    const auto stat = platform::read_process_stat(static_cast<platform::ProcessId>(pid));
    return stat && (stat->state == 'T' || stat->state == 't');
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ProcessingLockState processing_lock_state(const Json& config) {
  using Kind = ProcessingLockState::Kind;
  try {
    const fs::path path = processing_lock_path(config);
    fs::path side = path;
    side += instance_lock::kOwnerSuffix;
    // An owner takes the side file as it takes the lock, and fails on either: both are looked
    // at, neither followed nor opened. The seller is told the file's name, not where the
    // machine keeps it.
    for (const fs::path& file : {path, side}) {
      const auto entry = platform::entry_status(file);
      if (!entry) {
        return {};
      }
      if (entry->kind != platform::EntryKind::missing &&
          entry->kind != platform::EntryKind::regular) {
        return {Kind::unusable, std::nullopt,
                "处理锁文件 " + file.filename().string() + " 是" + entry_kind_text(entry->kind) +
                    "而不是普通文件，系统不会打开或改写它，请确认后在运行目录中手动删除"};
      }
    }
    fs::path held_file = path;
    auto holder = instance_lock::lock_holder(path);
    if (holder && !holder->held) {
      held_file = side;
      holder = instance_lock::lock_holder(side);
    }
    if (!holder) {
      return {};
    }
    if (!holder->held) {
      return {Kind::free, std::nullopt, ""};
    }
    const std::string name = held_file.filename().string();
    if (!holder->pid) {
      return {Kind::unnamed, std::nullopt,
              "处理锁文件 " + name + " 被无法核验的进程占用，系统没有结束该进程，请确认后手动处理"};
    }
    const long long pid = *holder->pid;
    bool ours = false;
    try {
      ours = windows_desktop_role_process(pid, config, kMonitorRole).has_value();
    } catch (const ProcessIdentityError&) {
      // Beyond proof: never taken for a monitor of ours.
    }
    if (!ours) {
      return {Kind::other, pid,
              "处理锁文件 " + name + " 被不属于本程序监控的进程占用（pid=" + std::to_string(pid) +
                  "），系统没有结束该进程，请确认后手动处理"};
    }
    if (process_frozen(pid)) {
      return {Kind::frozen, pid,
              "持有处理锁的监控进程已被挂起（pid=" + std::to_string(pid) +
                  "），已接收的处理任务无法继续；请恢复或结束该进程"};
    }
    return {Kind::monitor, pid, ""};
  } catch (const std::exception&) {
    return {};
  }
}

Json install_service(const Json& config) {
  write_startup_entry();
  const auto logs = utils::ensure_directories(config).logs;
  const fs::path error_log = logs / "manual.err.log";
  platform::SpawnOptions options = utils::subprocess_no_window_kwargs();
  options.argv = monitor_command();
  options.working_directory = utils::PROJECT_ROOT();
  options.standard_output = platform::StreamSpec::append_to(logs / "manual.out.log");
  options.standard_error = platform::StreamSpec::append_to(error_log);
  options.new_session = true;
  platform::ChildProcess::spawn(options);
  const auto hooks = real_handshake_hooks();
  PollDeadline deadline(hooks, kDeveloperStartLimit);
  while (!deadline.expired()) {
    if (running_monitor_pid(config)) {
      Json status = developer_status(config);
      status["mode"] = "startup";
      status["autostart"] = true;
      return status;
    }
    deadline.sleep();
  }
  throw ServiceError("监控没有成功启动，请检查：" + error_log.string());
}

Json uninstall_service(const Json& config, const HandshakeHooks& hooks) {
  // The entry goes whatever the stop answers: the next login must not start a monitor again.
  std::optional<std::string> still_ending;
  try {
    stop_service(config, hooks);
  } catch (const ServiceError& error) {
    still_ending = error.what();
  }
  platform::remove_autostart_entry(kStartupEntryName);
  if (still_ending) {
    throw ServiceError("登录自启动项已移除；" + *still_ending);
  }
  return developer_status(config, false);
}

}  // namespace vosketra::service
