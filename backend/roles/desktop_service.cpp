#include "roles/desktop_service.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "base/file_error_words.hpp"
#include "base/local_api_handshake.hpp"
#include "base/time_text.hpp"
#include "capture/recorder.hpp"
#include "config/account_workspace.hpp"
#include "config/anchors.hpp"
#include "config/config.hpp"
#include "config/instance_lock.hpp"
#include "config/platform_profile.hpp"
#include "config/utils.hpp"
#include "roles/diagnostic_upload.hpp"
#include "roles/local_api.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "roles/update_protocol.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"
#include "vosketra/platform/stop_signals.hpp"

namespace vosketra::desktop_service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMediaRootEnv = "VOSKETRA_MEDIA_ROOT";
using local_api_handshake::kApiFileName;
constexpr std::string_view kMonitorStartingReason = "监控正在启动";
constexpr auto kTerminateWait = std::chrono::seconds(12);
constexpr auto kKillWait = std::chrono::seconds(5);
// How often the children of a stop are looked at while they end.
constexpr auto kEndPoll = std::chrono::milliseconds(50);
constexpr auto kOrphanWriteWait = std::chrono::seconds(10);
constexpr auto kOrphanTerminateWait = std::chrono::seconds(10);

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

bool same_spec(const MonitorSpec& a, const MonitorSpec& b) {
  return a.name == b.name && a.room_id == b.room_id && a.processing_owner == b.processing_owner &&
         a.workspace_config == b.workspace_config;
}

bool room_enabled(const Json& config, const std::string& room) {
  for (const Json& anchor : service::enabled_anchors(config)) {
    if (anchor.value("room_id", "") == room) {
      return true;
    }
  }
  return false;
}

std::string exit_code_text(const std::optional<int>& status) {
  return status ? std::to_string(*status) : std::string("None");
}

const char* error_type(const std::exception& error) {
  if (const auto* typed = dynamic_cast<const Error*>(&error)) {
    return typed->type_name();
  }
  return "Exception";
}

// A child started through the platform layer.
class SpawnedChild : public RoleChild {
 public:
  explicit SpawnedChild(platform::ChildProcess process) : process_(std::move(process)) {}
  platform::ProcessId pid() const override { return process_.pid(); }
  std::optional<int> poll() override { return process_.poll(); }
  void terminate() override {
    if (!process_.poll()) {
      process_.terminate();
    }
  }
  void kill() override {
    if (!process_.poll()) {
      process_.kill();
    }
  }

 private:
  platform::ChildProcess process_;
};

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) {
    return false;
  }
  for (const char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Passes

Supervisor::Supervisor(SupervisorHost& host, Json start_config, logging::Logger logger,
                       std::atomic<bool>& stop_flag)
    : host_(host),
      start_config_(std::move(start_config)),
      logger_(std::move(logger)),
      stop_flag_(stop_flag) {}

fs::path Supervisor::runtime_file(std::string_view name) const {
  if (!runtime_) {
    runtime_ = service::coordination_runtime(start_config_);
  }
  return *runtime_ / name;
}

std::string Supervisor::nanoseconds_now() const {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(host_.clock().now().time_since_epoch())
          .count());
}

bool Supervisor::all_monitor_generations_exited(const LockSnapshot& locks) const {
  // A draining owner records nothing any more: a pause or a restart does not wait for it.
  return monitors_.empty() && locks.monitor_locks.empty();
}

bool Supervisor::is_own_child(long long pid) const {
  for (const auto& [room, child] : monitors_) {
    if (child->pid() == pid) {
      return true;
    }
  }
  for (const auto& draining : draining_) {
    if (draining.child->pid() == pid) {
      return true;
    }
  }
  return false;
}

std::set<long long> Supervisor::running_children() const {
  std::set<long long> running;
  for (const auto& [room, child] : monitors_) {
    if (!child->poll()) {
      running.insert(child->pid());
    }
  }
  for (const auto& draining : draining_) {
    if (!draining.child->poll()) {
      running.insert(draining.child->pid());
    }
  }
  return running;
}

LockSnapshot Supervisor::lock_snapshot(const Json& config) const {
  return host_.locks(config, running_children());
}

void Supervisor::start() {
  // The desktop waits for the API's first answer; the monitors can start a moment later.
  api_ = host_.spawn_api();
  last_paused_ = file_exists(runtime_file(service::kPauseName));
  remove_file(runtime_file(service::kPauseAckName));
  remove_file(runtime_file(service::kStartAckName));
  remove_room_restart_markers();
  const fs::path restart = runtime_file(service::kRestartName);
  const LockSnapshot locks = lock_snapshot(host_.load_config().config);
  if (!locks.monitor_locks.empty()) {
    // Monitors of an earlier supervisor still run: they end, while the rooms they leave free
    // are recorded again at once and the others as soon as they are let go.
    if (!file_exists(restart)) {
      utils::atomic_write_text(restart, kRecoveryRestartText);
    }
    logger_->info("上一代主播监控仍在安全结束，空闲直播间的监控先行启动");
  } else {
    remove_file(restart);
  }
  // No room is failing yet: a record left by a supervisor before this one names nobody now.
  publish_backoff();
  last_start_request_ = service::read_text_or_empty(runtime_file(service::kStartRequestName));
  const Json config = host_.load_config().config;
  tell_rooms_not_monitored(config, locks);
  const bool config_restart =
      file_exists(restart) && service::read_text_or_empty(restart) != kRecoveryRestartText;
  if (!file_exists(runtime_file(service::kPauseName)) && !config_restart) {
    synchronize_monitors(locks);
    last_sync_ = host_.clock().monotonic();
  }
  tell_rooms(config, last_paused_);
  // Monitors killed with their supervisor left their sessions looking recorded. A room whose
  // monitor was just started closes its own under its lock; the others are closed here, after
  // the monitors were started and their rooms said so: closing probes every segment left, which
  // takes long on a busy machine.
  for (const auto& anchor : service::enabled_anchors(config)) {
    if (!monitors_.contains(anchor.value("room_id", ""))) {
      close_sessions_if_free(config, anchor.value("room_id", ""));
    }
  }
  close_sessions_of_rooms_not_monitored(config);
}

// A room's restart marker that a supervisor which died left would end that room's next
// monitor at once: this supervisor has asked no room to restart yet.
void Supervisor::remove_room_restart_markers() {
  const fs::path runtime = runtime_file(service::kRestartName).parent_path();
  std::error_code error;
  for (fs::directory_iterator entry(runtime, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with(service::kRoomRestartPrefix) &&
        name.ends_with(service::kRoomRestartSuffix)) {
      remove_file(entry->path());
    }
  }
}

void Supervisor::run() {
  while (!stop_flag_.load()) {
    run_pass();
    if (stop_flag_.load()) {
      break;
    }
    // A room restarting for its settings is started again the moment its monitor has ended, so
    // that the room is without a monitor that can tell its state for as short a time as can be.
    host_.sleeper().sleep_for(restarting_rooms_.empty() ? kPassInterval : kRoomRestartPoll);
  }
}

void Supervisor::run_pass() {
  const bool paused = file_exists(runtime_file(service::kPauseName));
  const fs::path restart_path = runtime_file(service::kRestartName);
  const bool restart = file_exists(restart_path);

  if (file_exists(runtime_file(update_protocol::kUpdateStopName))) {
    if (handle_update_stop()) {
      return;
    }
  } else {
    update_state_ = UpdateState::none;
  }

  const Json config = host_.load_config().config;
  const LockSnapshot locks = lock_snapshot(config);
  move_draining_owners(locks);
  reap_draining();
  look_after_the_queue(config, locks);

  // The recovery marker is for the earlier generation alone: this supervisor's monitors record
  // on, so it holds up neither the synchronisation nor the start handshake.
  const bool recovery =
      restart && service::read_text_or_empty(restart_path) == kRecoveryRestartText;
  bool restart_completed = false;
  if (recovery) {
    end_recovery_once_only_own_children_record(locks);
  } else if (restart) {
    if (!restart_announced_) {
      logger_->info("主播配置已更新，正在安全重建监控任务");
      restart_announced_ = true;
    }
    // A room whose monitor ended for the restart is started again once every room's has: it is
    // starting from now, never a room nobody can tell about.
    for (const std::string& room :
         drop_ended_monitors("主播监控已为配置重载安全退出：{}（code={}）")) {
      if (room_enabled(config, room)) {
        tell_starting(room);
      }
    }
    if (all_monitor_generations_exited(locks)) {
      remove_file(restart_path);
      restart_completed = true;
    }
  }
  if (!restart || recovery || restart_completed) {
    restart_announced_ = false;
  }
  if (restart_completed) {
    tell_rooms_not_monitored(config, locks);
  }

  bool child_ended = false;
  for (auto& [room, child] : monitors_) {
    child_ended = child_ended || child->poll().has_value();
  }
  const bool pause_changed = paused != last_paused_;
  const bool restart_pending = restart && !recovery && !restart_completed;
  const bool asked_to_start = !paused && new_start_request();

  if (paused) {
    if (!monitors_.empty() && pause_changed) {
      logger_->info("监控已按用户要求暂停");
    }
    drop_ended_monitors("主播监控已安全暂停：{}（code={}）");
    acknowledge_pause(locks);
    start_drain_if_due(locks);
    // The seller's next start tries every room at once.
    if (!backoff_.empty()) {
      backoff_.clear();
      publish_backoff();
    }
  } else if (!restart_pending && !stop_flag_.load() &&
             (restart_completed || pause_changed || child_ended || rooms_waiting_ ||
              asked_to_start || backoff_.start_due(host_.clock().monotonic()) ||
              host_.clock().monotonic() - last_sync_ >= kSyncPeriod)) {
    synchronize_monitors(locks);
    last_sync_ = host_.clock().monotonic();
  }
  if (!paused) {
    watch_failing_rooms(config, locks);
  }
  if (!paused) {
    remove_file(runtime_file(service::kPauseAckName));
  }
  // Told before the start is answered, so the answer's status names every room.
  tell_rooms(config, paused);
  answer_start_request(config, locks, paused, restart_pending);
  last_paused_ = paused;
  restart_pending_ = restart_pending;
  watch_api();
}

void Supervisor::end_recovery_once_only_own_children_record(const LockSnapshot& locks) {
  for (const auto& [lock, holder] : locks.monitor_locks) {
    if (!holder || !is_own_child(*holder)) {
      return;
    }
  }
  remove_file(runtime_file(service::kRestartName));
  logger_->info("上一代主播监控已全部结束");
}

void Supervisor::move_draining_owners(const LockSnapshot& locks) {
  // A holder that cannot be named might be any child: nothing is moved on a guess.
  if (!service::owner_only_drains(locks.processing_holder, locks.monitor_locks)) {
    return;
  }
  for (auto it = monitors_.begin(); it != monitors_.end(); ++it) {
    if (it->second->pid() == *locks.processing_holder && !it->second->poll()) {
      // It let its room go once its recording ended and finishes the jobs it accepted under
      // processing.lock alone: the room gets a new monitor now, which takes the processing
      // over when the lock frees.
      logger_->info("主播监控已结束录制，正在完成已接收的处理任务：{}", it->first);
      draining_.push_back({it->first, std::move(it->second)});
      monitors_.erase(it);
      rooms_waiting_ = true;
      return;
    }
  }
}

void Supervisor::reap_draining() {
  std::erase_if(draining_, [this](DrainingChild& draining) {
    const auto status = draining.child->poll();
    if (!status) {
      return false;
    }
    if (*status == 0) {
      drain_failures_ = 0;
    } else {
      // Killed or failed: its tasks are taken back, and a drain that keeps failing waits longer
      // each time.
      logger_->warn("处理队列进程异常结束：{}（code={}）", draining.room_id, *status);
      next_drain_ = host_.clock().monotonic() + monitor_backoff::retry_delay(drain_failures_++);
      drain_ended_early_ = true;
    }
    return true;
  });
}

void Supervisor::look_after_the_queue(const Json& config, const LockSnapshot& locks) {
  const bool freed = processing_was_held_ && !locks.processing_held;
  processing_was_held_ = locks.processing_held;
  // A drain that died before it took processing.lock never frees it: its end alone tells that
  // the work it was started for still waits.
  if (freed || drain_ended_early_) {
    drain_due_ = host_.take_back_unowned_work(config);
    drain_ended_early_ = false;
  }
}

void Supervisor::start_drain_if_due(const LockSnapshot& locks) {
  if (!drain_due_ || stop_flag_.load() || !draining_.empty() || locks.processing_held ||
      !all_monitor_generations_exited(locks) || host_.clock().monotonic() < next_drain_ ||
      file_exists(runtime_file(update_protocol::kUpdateStopName))) {
    return;
  }
  const LoadedConfig current = host_.load_config();
  const Json anchors = service::enabled_anchors(current.config);
  if (anchors.empty()) {
    return;
  }
  // The owner of the first room finds the pause at its start: it records nothing, takes up the
  // queue with its recovery scan, drains it and ends.
  const std::string name = anchors[0].value("name", "");
  const std::string room = anchors[0].value("room_id", "");
  logger_->info("处理队列仍有未完成的任务，正在启动处理进程完成它们：{}（{}）", name, room);
  draining_.push_back({room, host_.spawn_monitor({name, room, true, current.path})});
  drain_due_ = false;
}

std::vector<std::string> Supervisor::drop_ended_monitors(const char* message) {
  std::vector<std::string> ended_in_order;
  std::optional<Json> config;
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (const auto status = it->second->poll()) {
      if (*status == 0) {
        logger_->info(fmt::runtime(message), it->first, *status);
      } else {
        // Killed or failed on its way out: it may have left its recording open.
        if (*status < 0) {
          logger_->error("主播监控进程被强制结束：{}（信号{}）", it->first, -*status);
        } else {
          logger_->error("主播监控进程异常退出：{}（code={}）", it->first, *status);
        }
        if (!config) {
          config = host_.load_config().config;
        }
        const std::string room = it->first;
        it = monitors_.erase(it);
        close_sessions_if_free(*config, room);
        continue;
      }
      ended_in_order.push_back(it->first);
      it = monitors_.erase(it);
    } else {
      ++it;
    }
  }
  return ended_in_order;
}

void Supervisor::acknowledge_pause(const LockSnapshot& locks) {
  try {
    if (!all_monitor_generations_exited(locks)) {
      return;
    }
    const std::string request = service::read_text_or_empty(runtime_file(service::kPauseName));
    const fs::path ack = runtime_file(service::kPauseAckName);
    if (!request.empty() && service::read_text_or_empty(ack) != request) {
      utils::atomic_write_text(ack, request);
    }
  } catch (const std::exception& error) {
    logger_->warn("无法确认监控已全部暂停：{}", error.what());
  }
}

// The rooms this supervisor names instead of waiting for them: their lock is unusable, or their
// monitor failed and waits out its back-off.
std::set<std::string> Supervisor::named_rooms() const {
  std::set<std::string> named;
  for (const auto& [room, reason] : unavailable_rooms_) {
    named.insert(room);
  }
  for (const auto& [room, state] : backoff_.rooms()) {
    // One started again is waited for like any other.
    if (!state.up_since && !monitors_.contains(room)) {
      named.insert(room);
    }
  }
  return named;
}

void Supervisor::answer_start_request(const Json& config, const LockSnapshot& locks, bool paused,
                                      bool restart_pending) {
  const fs::path ack = runtime_file(service::kStartAckName);
  if (!paused && !restart_pending) {
    const std::string request =
        service::read_text_or_empty(runtime_file(service::kStartRequestName));
    if (service::is_start_request_text(request) &&
        host_.monitors_ready(config, monitors_, locks, named_rooms())) {
      try {
        if (service::read_text_or_empty(ack) != request) {
          utils::atomic_write_text(ack, request);
        }
      } catch (const std::exception& error) {
        logger_->warn("无法确认全部主播监控已启动：{}", error.what());
      }
      return;
    }
    if (service::is_start_request_text(request)) {
      report_no_room_started(request);
    }
  }
  remove_file(ack);
}

// Nothing can be recording the room of the enabled anchor at `index` (0: the processing
// owner, whose lock is monitor.lock): neither the lock it would take nor the room's own lock is
// held, and monitor.lock is not held by a monitor of this room or of a room that cannot be told.
// A monitor started otherwise would only find its lock held and exit, or record the room twice.
bool Supervisor::room_is_free(const LockSnapshot& locks, const Json& config, std::size_t index,
                              const std::string& room) const {
  if (foreign_holder(locks, config, index, room)) {
    return false;
  }
  const fs::path owner_lock = service::monitor_lock_path(config);
  if (locks.monitor_locks.contains(service::monitor_room_lock_path(config, room)) ||
      (index == 0 && locks.monitor_locks.contains(owner_lock))) {
    return false;
  }
  const auto owner = locks.monitor_locks.find(owner_lock);
  if (owner == locks.monitor_locks.end()) {
    return true;
  }
  if (!owner->second) {
    return false;
  }
  for (const auto& [child_room, child] : monitors_) {
    if (child->pid() == *owner->second) {
      return child_room != room;
    }
  }
  return locks.owner_room && *locks.owner_room != room;
}

bool Supervisor::holder_cannot_be_named(const LockSnapshot& locks, const Json& config,
                                        std::size_t index, const std::string& room) const {
  for (const fs::path& lock : {service::anchor_lock_path(config, index, room),
                               service::monitor_room_lock_path(config, room)}) {
    if (const auto held = locks.monitor_locks.find(lock);
        held != locks.monitor_locks.end() && !held->second) {
      return true;
    }
  }
  return false;
}

std::optional<long long> Supervisor::foreign_holder(const LockSnapshot& locks, const Json& config,
                                                    std::size_t index,
                                                    const std::string& room) const {
  for (const fs::path& lock : {service::anchor_lock_path(config, index, room),
                               service::monitor_room_lock_path(config, room)}) {
    if (const auto found = locks.foreign_locks.find(lock); found != locks.foreign_locks.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

void Supervisor::note_foreign_holders(const std::map<std::string, std::string>& waiting) {
  for (const auto& [room, text] : waiting) {
    const auto said = foreign_held_rooms_.find(room);
    if (said == foreign_held_rooms_.end() || said->second != text) {
      logger_->warn("直播间的锁文件被其他程序占用，系统没有结束它，释放后自动开始监控：{}", text);
    }
  }
  foreign_held_rooms_ = waiting;
}

// What the monitor of the desired anchor at `index` is started with. The products a room wants
// are not among it: the processing reads them as saved for each segment, so a change of them
// costs no recording.
MonitorSpec Supervisor::spec_of(const Json& anchor, std::size_t index,
                                const std::filesystem::path& workspace) {
  return {anchor.value("name", ""), anchor.value("room_id", ""), index == 0, workspace};
}

// A room whose settings changed while its monitor runs (its name, which room owns the
// processing) is restarted alone: its monitor ends in order on its own marker,
// and the next synchronisation starts it with the new settings. The other rooms record on.
void Supervisor::restart_if_changed(const Json& config, const std::string& room,
                                    const MonitorSpec& wanted) {
  const auto started = started_specs_.find(room);
  if (started == started_specs_.end() || same_spec(started->second, wanted) ||
      restarting_rooms_.contains(room)) {
    return;
  }
  try {
    utils::atomic_write_text(service::room_restart_path(config, room), service::kRoomRestartText);
    restarting_rooms_.insert(room);
    logger_->info("直播间设置已更新，正在安全重启该直播间的监控：{}（{}）", wanted.name, room);
  } catch (const std::exception& error) {
    logger_->warn("无法通知直播间监控按新设置重启：{}：{}", room, error.what());
  }
}

// Once the monitor asked to restart no longer watches its room (it ended, or it drains the
// processing it accepted), its marker goes, so the monitor started next records.
void Supervisor::clear_room_restarts(const Json& config) {
  std::erase_if(restarting_rooms_, [&](const std::string& room) {
    if (monitors_.contains(room)) {
      return false;
    }
    remove_file(service::room_restart_path(config, room));
    return true;
  });
}

bool Supervisor::end_unwanted_monitors(const LoadedConfig& current, const Json& desired,
                                       const std::map<std::string, std::size_t>& desired_rooms,
                                       const std::map<std::string, std::string>& unavailable,
                                       const LockSnapshot& locks) {
  bool room_left = false;
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    const auto status = it->second->poll();
    const auto wanted = desired_rooms.find(it->first);
    if (!status && wanted != desired_rooms.end()) {
      restart_if_changed(current.config, it->first,
                         spec_of(desired[wanted->second], wanted->second, current.path));
      ++it;
      continue;
    }
    // Status 2 is a lock found held: a monitor of the earlier generation took the room
    // meanwhile. That is no failure; the room waits for it like any blocked room.
    const bool lock_taken = status == 2 && wanted != desired_rooms.end() &&
                            !room_is_free(locks, current.config, wanted->second, it->first);
    if (lock_taken) {
      logger_->info("直播间仍由上一代监控录制：{}", it->first);
    } else if (status == 0 && restarting_rooms_.contains(it->first)) {
      logger_->info("主播监控已为配置重载安全退出：{}（code=0）", it->first);
    } else if (status == 0) {
      // A monitor ends with 0 only when it was told to: a pause or a restart it saw before this
      // supervisor did, whose marker a start has already removed. Nothing failed.
      logger_->info("主播监控已安全退出：{}（code=0）", it->first);
    } else if (status) {
      const std::string code = exit_code_text(status);
      logger_->error("主播监控进程已退出：{}（code={}）", it->first, code);
      // A room whose lock turned unusable is named as unavailable, not as a failed start.
      const bool still_wanted = wanted != desired_rooms.end() && !unavailable.contains(it->first);
      const std::string name =
          wanted != desired_rooms.end() ? desired[wanted->second].value("name", "") : "";
      if (note_failed_monitor(current.config, it->first, name, it->second->pid(), *status,
                              still_wanted)) {
        host_.queue_diagnostic(start_config_,
                               "monitor:" + it->first + ":" + std::to_string(it->second->pid()) +
                                   ":" + code + ":" + nanoseconds_now(),
                               "主播监控进程异常退出，返回码" + code);
      }
    }
    room_left = room_left || wanted == desired_rooms.end();
    host_.terminate({it->second.get()});
    it = monitors_.erase(it);
  }
  return room_left;
}

void Supervisor::synchronize_monitors(const LockSnapshot& locks) {
  const LoadedConfig current = host_.load_config();
  const Json desired = service::enabled_anchors(current.config);
  std::map<std::string, std::size_t> desired_rooms;
  for (std::size_t index = 0; index < desired.size(); ++index) {
    desired_rooms.emplace(desired[index].value("room_id", ""), index);
  }
  std::map<std::string, std::string> unavailable;
  for (auto& room : service::unavailable_rooms(current.config)) {
    unavailable.emplace(room.room_id, std::move(room.reason));
  }
  if (end_unwanted_monitors(current, desired, desired_rooms, unavailable, locks)) {
    // A room removed or disabled while its monitor ran reads as not monitored once it has ended.
    tell_rooms_not_monitored(current.config, lock_snapshot(current.config));
  }
  clear_room_restarts(current.config);
  rooms_waiting_ = false;
  std::set<std::string> blocked;
  std::map<std::string, std::string> unavailable_now;
  std::map<std::string, std::string> held_by_others;
  foreign_holder_pids_.clear();
  foreign_holder_reasons_.clear();
  for (auto& room : service::rooms_held_by_others(current.config, locks.foreign_holders)) {
    foreign_holder_reasons_[room.room_id] = std::move(room.reason);
  }
  unnamed_holder_rooms_.clear();
  for (std::size_t index = 0; index < desired.size(); ++index) {
    const std::string name = desired[index].value("name", "");
    const std::string room = desired[index].value("room_id", "");
    if (monitors_.contains(room)) {
      continue;
    }
    // Nobody is signalled: the room is looked at every pass and started once the lock is free.
    if (const auto holder = foreign_holder(locks, current.config, index, room)) {
      held_by_others[room] = name + "（" + room + "，pid=" + std::to_string(*holder) + "）";
      foreign_holder_pids_[room] = *holder;
      rooms_waiting_ = true;
      continue;
    }
    // Its monitor would only end on the lock; every other room is started all the same.
    if (const auto reason = unavailable.find(room); reason != unavailable.end()) {
      if (!unavailable_rooms_.contains(room)) {
        logger_->warn("直播间无法监控：{}（{}）：{}", name, room, reason->second);
      }
      unavailable_now.emplace(room, reason->second);
      continue;
    }
    if (!room_is_free(locks, current.config, index, room)) {
      if (!blocked_rooms_.contains(room)) {
        logger_->info("直播间仍由上一代监控录制，结束后自动启动：{}（{}）", name, room);
      }
      blocked.insert(room);
      rooms_waiting_ = true;
      if (holder_cannot_be_named(locks, current.config, index, room)) {
        unnamed_holder_rooms_.insert(room);
      }
      continue;
    }
    // A failing room waits its turn; the pass that reaches it synchronises again.
    if (!backoff_.may_start(room, host_.clock().monotonic())) {
      continue;
    }
    const bool owner = index == 0;
    const MonitorSpec spec = spec_of(desired[index], index, current.path);
    // Said before the process exists: said after, it could overwrite the first state the new
    // monitor wrote, and the failure of the one before would read on meanwhile.
    tell_starting(room);
    monitors_[room] = host_.spawn_monitor(spec);
    started_specs_[room] = spec;
    logger_->info("主播监控已启动：{}（{}）{}", name, room, owner ? " · 负责统一处理队列" : "");
    backoff_.started(room);
  }
  blocked_rooms_ = std::move(blocked);
  unavailable_rooms_ = std::move(unavailable_now);
  note_foreign_holders(held_by_others);
  // A room no longer monitored (disabled, removed, its lock unusable) is no failing room.
  std::vector<std::string> forgotten;
  for (const auto& [room, state] : backoff_.rooms()) {
    if (!desired_rooms.contains(room) || unavailable_rooms_.contains(room)) {
      forgotten.push_back(room);
    }
  }
  for (const auto& room : forgotten) {
    backoff_.forget(room);
  }
  publish_backoff();
}

bool Supervisor::note_failed_monitor(const Json& config, const std::string& room,
                                     const std::string& anchor_name, long long pid, int status,
                                     bool wanted) {
  close_sessions_if_free(config, room);
  if (!wanted) {
    backoff_.forget(room);
    return true;
  }
  const fs::path runtime = runtime_file(monitor_backoff::kBackoffFileName).parent_path();
  std::string reason = monitor_backoff::read_exit_reason(runtime, room, pid)
                           .value_or(monitor_backoff::exit_status_reason(status));
  const auto before = backoff_.rooms().contains(room) ? backoff_.rooms().at(room).failures : 0;
  const auto delay =
      backoff_.failed(room, anchor_name, reason, host_.clock().monotonic(), host_.clock().now());
  logger_->warn("主播监控未能正常运行：{}（{}）：{}；已连续失败{}次，{}秒后重新启动", anchor_name,
                room, reason, before + 1, delay.count());
  // The wait has stopped growing: the same failure again tells the diagnostics nothing new.
  return monitor_backoff::retry_delay(before) != delay;
}

void Supervisor::watch_failing_rooms(const Json& config, const LockSnapshot& locks) {
  bool changed = false;
  const fs::path owner_lock = service::monitor_lock_path(config);
  for (const auto& [room, child] : monitors_) {
    const auto state = backoff_.rooms().find(room);
    if (state == backoff_.rooms().end() || !state->second.retrying || child->poll()) {
      continue;
    }
    const long long pid = child->pid();
    const auto holds = [&](const fs::path& lock) {
      const auto found = locks.monitor_locks.find(lock);
      return found != locks.monitor_locks.end() && found->second == pid;
    };
    const bool owner = holds(owner_lock);
    const bool started_up = (owner || holds(service::monitor_room_lock_path(config, room))) &&
                            host_.monitor_started(config, room, owner, pid);
    const std::string name = state->second.anchor_name;
    switch (backoff_.running(room, started_up, host_.clock().monotonic())) {
      case monitor_backoff::MonitorBackoff::Progress::up:
        changed = true;
        break;
      case monitor_backoff::MonitorBackoff::Progress::recovered:
        logger_->info("主播监控已恢复正常运行：{}（{}）", name, room);
        changed = true;
        break;
      case monitor_backoff::MonitorBackoff::Progress::unchanged:
        break;
    }
  }
  if (changed) {
    publish_backoff();
  }
}

bool Supervisor::new_start_request() {
  const std::string request = service::read_text_or_empty(runtime_file(service::kStartRequestName));
  if (request == last_start_request_) {
    return false;
  }
  last_start_request_ = request;
  if (!service::is_start_request_text(request)) {
    return false;
  }
  if (!backoff_.empty()) {
    backoff_.clear();
    publish_backoff();
  }
  return true;
}

void Supervisor::close_sessions_if_free(const Json& config, const std::string& room) {
  // Looked at again now: the room's next monitor may have started since the pass began.
  if (!room.empty() && room_is_free(lock_snapshot(config), config, 1, room)) {
    host_.close_stale_sessions(config, room);
  }
}

void Supervisor::close_sessions_of_rooms_not_monitored(const Json& config) {
  std::set<std::string> monitored;
  for (const auto& anchor : service::enabled_anchors(config)) {
    monitored.insert(anchor.value("room_id", ""));
  }
  try {
    for (const auto& room :
         recorder::rooms_with_active_sessions(utils::get_project_paths(config).recordings)) {
      if (!monitored.contains(room)) {
        close_sessions_if_free(config, room);
      }
    }
  } catch (const std::exception& error) {
    logger_->warn("无法检查异常中断的录制会话：{}", error.what());
  }
}

void Supervisor::tell_rooms_not_monitored(const Json& config, const LockSnapshot& locks) {
  std::set<std::string> monitored;
  for (const auto& anchor : service::enabled_anchors(config)) {
    monitored.insert(anchor.value("room_id", ""));
  }
  std::set<std::string> rooms;
  for (const auto& anchor : anchors::configured_anchors(config)) {
    rooms.insert(anchor.value("room_id", ""));
  }
  const auto recorded =
      room_state::rooms_with_records(runtime_file(service::kPauseName).parent_path());
  for (const auto& room : recorded.value_or(std::vector<std::string>{})) {
    rooms.insert(room);
  }
  for (const auto& room : rooms) {
    // A room an earlier monitor still records tells its own state until it is let go.
    if (room.empty() || monitored.contains(room) || !room_is_free(locks, config, 1, room)) {
      continue;
    }
    room_state::RoomState record;
    record.room_id = room;
    record.state = room_state::State::not_monitored;
    tell_room(std::move(record));
  }
}

void Supervisor::tell_rooms(const Json& config, bool paused) {
  using room_state::State;
  for (const auto& anchor : service::enabled_anchors(config)) {
    room_state::RoomState record;
    record.room_id = anchor.value("room_id", "");
    if (record.room_id.empty() || monitors_.contains(record.room_id)) {
      continue;
    }
    const auto failing = backoff_.rooms().find(record.room_id);
    if (paused) {
      record.state = State::paused;
      record.reason = "监控已暂停";
    } else if (const auto holder = foreign_holder_pids_.find(record.room_id);
               holder != foreign_holder_pids_.end()) {
      record.state = State::lock_held;
      record.holder_pid = holder->second;
      const auto named = foreign_holder_reasons_.find(record.room_id);
      record.reason =
          named != foreign_holder_reasons_.end()
              ? named->second
              : "锁文件被不属于本程序监控的进程占用（pid=" + std::to_string(holder->second) +
                    "），系统没有结束该进程；它释放锁文件后会自动开始录制";
    } else if (const auto unusable = unavailable_rooms_.find(record.room_id);
               unusable != unavailable_rooms_.end()) {
      record.state = State::lock_unusable;
      record.reason = unusable->second;
    } else if (unnamed_holder_rooms_.contains(record.room_id)) {
      record.state = State::lock_unusable;
      record.reason = "无法确认直播间锁文件的占用者，释放后自动开始监控";
    } else if (failing != backoff_.rooms().end() && !failing->second.up_since) {
      record.state = State::monitor_failing;
      record.reason = failing->second.reason;
      record.failures = failing->second.failures;
      record.retry_at =
          failing->second.retrying ? "" : time_text::local_iso(failing->second.retry_at);
    } else {
      // Waiting for an earlier monitor, which tells its own state meanwhile.
      continue;
    }
    tell_room(std::move(record));
  }
}

void Supervisor::tell_starting(const std::string& room) {
  // Written for every start: what this supervisor wrote before is long replaced by the states
  // the room's earlier monitor wrote.
  told_rooms_.erase(room);
  room_state::RoomState starting;
  starting.room_id = room;
  starting.state = room_state::State::monitor_starting;
  starting.reason = std::string(kMonitorStartingReason);
  tell_room(std::move(starting));
}

void Supervisor::tell_room(room_state::RoomState record) {
  record.writer = room_state::Writer::supervisor;
  record.pid = platform::current_process_id();
  const auto told = told_rooms_.find(record.room_id);
  if (told != told_rooms_.end() &&
      room_state::to_json(told->second) == room_state::to_json(record)) {
    return;
  }
  try {
    room_state::write_room_state(runtime_file(service::kPauseName).parent_path(), record,
                                 host_.clock());
    told_rooms_[record.room_id] = std::move(record);
  } catch (const std::exception& error) {
    logger_->warn("无法记录直播间状态：{}：{}", record.room_id, error.what());
  }
}

void Supervisor::publish_backoff() {
  std::string text = json_text::dump_pretty(
      monitor_backoff::backoff_record(platform::current_process_id(), backoff_));
  if (published_backoff_ == text) {
    return;
  }
  try {
    utils::atomic_write_text(runtime_file(monitor_backoff::kBackoffFileName), text);
    published_backoff_ = std::move(text);
  } catch (const std::exception& error) {
    logger_->warn("无法记录主播监控的重试状态：{}", error.what());
  }
}

void Supervisor::report_no_room_started(const std::string& request) {
  // Rooms whose lock another program or an earlier generation holds are started once it is let
  // go: a start that waits on them has not failed.
  if (!monitors_.empty() || rooms_waiting_ || backoff_.empty()) {
    return;
  }
  try {
    const fs::path report = runtime_file(service::kStartFailureName);
    if (service::read_text_or_empty(report).starts_with(request)) {
      return;
    }
    std::vector<std::string> rooms;
    for (const auto& [room, state] : backoff_.rooms()) {
      rooms.push_back(room);
    }
    utils::atomic_write_text(report, service::start_failure_text(request, rooms));
  } catch (const std::exception& error) {
    logger_->warn("无法报告主播监控启动失败：{}", error.what());
  }
}

bool Supervisor::wait_for_cooperative_monitor_exit(const Json& config) {
  host_.create_update_freeze(config);
  try {
    const auto deadline = host_.clock().monotonic() + kFreezeLimit;
    while (host_.clock().monotonic() < deadline) {
      if (!host_.valid_update_stop(config)) {
        break;
      }
      for (auto it = monitors_.begin(); it != monitors_.end();) {
        it = it->second->poll() ? monitors_.erase(it) : std::next(it);
      }
      const LockSnapshot locks = lock_snapshot(config);
      move_draining_owners(locks);
      reap_draining();
      // The update replaces the program an owner processes with: it waits for that to end.
      if (all_monitor_generations_exited(locks) && draining_.empty() && !locks.processing_held) {
        return true;
      }
      host_.sleeper().sleep_for(kFreezePoll);
    }
  } catch (...) {
    host_.remove_update_freeze(config);
    throw;
  }
  host_.remove_update_freeze(config);
  return false;
}

bool Supervisor::handle_update_stop() {
  const Json config = host_.load_config().config;
  if (!host_.valid_update_stop(config)) {
    if (update_state_ != UpdateState::invalid) {
      logger_->warn("忽略格式无效的安装器停止请求：{}",
                    runtime_file(update_protocol::kUpdateStopName).string());
    }
    update_state_ = UpdateState::invalid;
    return false;
  }
  std::string first;
  std::string second;
  bool freeze_held = false;
  try {
    first = host_.idle_activity(config);
    if (first == "idle") {
      freeze_held = wait_for_cooperative_monitor_exit(config);
      second = freeze_held ? host_.idle_activity(host_.load_config().config) : "unknown";
    } else {
      second = first;
    }
  } catch (const std::exception& error) {
    first = second = "unknown";
    if (update_state_ != UpdateState::unknown) {
      logger_->warn("安装器停止请求暂缓，无法确认任务空闲：{}", error_type(error));
    }
    update_state_ = UpdateState::unknown;
  }
  bool ready = first == "idle" && second == "idle" && host_.valid_update_stop(config);
  if (ready && freeze_held) {
    try {
      host_.remove_update_freeze(config);
      freeze_held = false;
    } catch (const std::exception& error) {
      logger_->warn("无法解除更新冻结状态：{}", error.what());
      ready = false;
    }
  }
  if (ready) {
    try {
      host_.claim_update_stop(config);
    } catch (const std::exception& error) {
      logger_->info("安装器已撤销安全停止请求：{}", error.what());
      ready = false;
    }
  }
  if (ready) {
    logger_->info("运行任务已空闲，接受安装器安全停止请求");
    update_accepted_ = true;
    stop_flag_.store(true);
    return true;
  }
  if (freeze_held) {
    try {
      host_.remove_update_freeze(config);
    } catch (const std::exception& error) {
      if (update_state_ != UpdateState::unknown) {
        logger_->warn("更新冻结状态无法撤销：{}", error.what());
      }
      update_state_ = UpdateState::unknown;
    }
  }
  if (update_state_ != UpdateState::busy && update_state_ != UpdateState::unknown) {
    logger_->info("安装器停止请求等待当前录制和任务完成");
  }
  if (update_state_ != UpdateState::unknown) {
    update_state_ = UpdateState::busy;
  }
  return false;
}

void Supervisor::watch_api() {
  if (!api_) {
    return;
  }
  const auto status = api_->poll();
  if (!status) {
    return;
  }
  logger_->warn("本地接口已退出，2秒后自动恢复");
  if (*status != 0) {
    // Status 0 is the API's orderly shutdown after a restart request.
    const std::string code = std::to_string(*status);
    host_.queue_diagnostic(
        start_config_,
        "local_api:" + std::to_string(api_->pid()) + ":" + code + ":" + nanoseconds_now(),
        "本地接口进程异常退出，返回码" + code);
  }
  api_.reset();
  host_.sleeper().sleep_for(kApiRestartDelay);
  if (!stop_flag_.load()) {
    api_ = host_.spawn_api();
  }
}

void Supervisor::stop_children() {
  // Every child is asked at once: asked one after another, each waited for up to its own
  // bound, the last room recorded on long after the first had stopped.
  std::vector<RoleChild*> children;
  if (api_) {
    children.push_back(api_.get());
  }
  for (auto& [room, child] : monitors_) {
    children.push_back(child.get());
  }
  // An owner still draining is ended like the others, by a termination request first.
  for (auto& draining : draining_) {
    children.push_back(draining.child.get());
  }
  host_.terminate(children);
  api_.reset();
  monitors_.clear();
  draining_.clear();
}

// ---------------------------------------------------------------------------------------
// Children

bool supervisor_monitors_are_ready(const Json& config, const ChildTable& children,
                                   const LockSnapshot& locks,
                                   const std::set<std::string>& named_rooms,
                                   const MonitorStarted& started) {
  const Json anchors = service::enabled_anchors(config);
  // A room named failing or unusable has no child to wait for, nor one whose lock another
  // program holds: that one is started once it is let go.
  std::set<std::string> unavailable = named_rooms;
  bool waits_on_others = false;
  for (const auto& room : service::rooms_held_by_others(config, locks.foreign_holders)) {
    unavailable.insert(room.room_id);
    waits_on_others = true;
  }
  std::set<std::string> anchor_rooms;
  for (const auto& anchor : anchors) {
    anchor_rooms.insert(anchor.value("room_id", ""));
  }
  // With nothing else to start, a start that waits on another program's lock is done.
  if (anchors.empty() || (unavailable.size() >= anchors.size() && !waits_on_others)) {
    return false;
  }
  for (const auto& [room, child] : children) {
    if (!anchor_rooms.contains(room)) {
      return false;
    }
  }
  // Exactly the locks of the rooms to wait for are held, each by its own running child, whose
  // heartbeat says it has finished its start-up: a lock of an earlier generation is no start.
  std::size_t expected = 0;
  for (std::size_t index = 0; index < anchors.size(); ++index) {
    const std::string room = anchors[index].value("room_id", "");
    if (unavailable.contains(room)) {
      continue;
    }
    ++expected;
    const auto child = children.find(room);
    if (child == children.end() || child->second->poll()) {
      return false;
    }
    const fs::path lock = service::anchor_lock_path(config, index, room);
    const auto owner = locks.monitor_locks.find(lock);
    if (owner == locks.monitor_locks.end() || owner->second != child->second->pid() ||
        !started(room, index == 0, child->second->pid())) {
      return false;
    }
  }
  return locks.monitor_locks.size() == expected;
}

std::vector<std::string> executable_command(std::string_view role) {
  return {platform::executable_path().string(), std::string(role)};
}

std::unique_ptr<RoleChild> spawn_role(std::string_view role, const platform::Environment& env,
                                      const fs::path& output_file, const fs::path& error_file) {
  platform::SpawnOptions options = utils::subprocess_no_window_kwargs();
  options.argv = executable_command(role);
  if (const auto root = env.find(std::string(utils::kDataRootEnv)); root != env.end()) {
    options.working_directory = root->second;
  }
  options.environment = env;
  options.standard_input = platform::StreamSpec::null();
  // The first sign-in moves the anonymous workspace, log folder included, into the account's:
  // a restart after it must not die on the folder it was given at start being gone.
  std::error_code ignored;
  fs::create_directories(output_file.parent_path(), ignored);
  fs::create_directories(error_file.parent_path(), ignored);
  options.standard_output = platform::StreamSpec::append_to(output_file);
  options.standard_error = platform::StreamSpec::append_to(error_file);
  // A supervisor that dies without its stop steps must not leave a generation of monitors
  // holding their locks (a new supervisor could start none) with FFmpeg recording on: the
  // children get the termination request its stop would have sent, and monitors stop their
  // recordings as they do for one. The supervisor starts every child from its one thread.
  options.end_with_parent = true;
  return std::make_unique<SpawnedChild>(platform::ChildProcess::spawn(options));
}

namespace {

// Waits until every child has ended or the deadline has passed; true when all have ended.
bool wait_for_children(const std::vector<RoleChild*>& children,
                       std::chrono::steady_clock::time_point deadline, platform::Clock& clock,
                       platform::Sleeper& sleeper) {
  while (true) {
    const bool all_ended = std::all_of(children.begin(), children.end(),
                                       [](RoleChild* child) { return child->poll().has_value(); });
    if (all_ended) {
      return true;
    }
    const auto now = clock.monotonic();
    if (now >= deadline) {
      return false;
    }
    sleeper.sleep_for(std::min<std::chrono::nanoseconds>(kEndPoll, deadline - now));
  }
}

}  // namespace

void end_children(const std::vector<RoleChild*>& children, platform::Clock& clock,
                  platform::Sleeper& sleeper) {
  std::vector<RoleChild*> running;
  for (RoleChild* child : children) {
    if (child != nullptr && !child->poll()) {
      running.push_back(child);
    }
  }
  for (RoleChild* child : running) {
    child->terminate();
  }
  if (wait_for_children(running, clock.monotonic() + kTerminateWait, clock, sleeper)) {
    return;
  }
  for (RoleChild* child : running) {
    if (!child->poll()) {
      child->kill();
    }
  }
  wait_for_children(running, clock.monotonic() + kKillWait, clock, sleeper);
}

void terminate_process(RoleChild* child) { end_children({child}); }

void retire_orphan_windows_api(const Json& config, const logging::Logger& logger,
                               platform::Clock& clock, platform::Sleeper& sleeper) {
  try {
    const fs::path runtime = service::coordination_runtime(config);
    fs::create_directories(runtime);
    const Json api =
        utils::read_optional_json_object(runtime / kApiFileName, platform::kRecordReadLimit);
    const auto pid = api.find("pid");
    const auto nonce = api.find("boot_nonce");
    const auto token = api.find("token");
    if (pid == api.end() || !json_text::is_integer(*pid) || nonce == api.end() ||
        !nonce->is_string() || token == api.end() || !token->is_string()) {
      return;
    }
    const long long api_pid = pid->get<long long>();
    if (api_pid <= 0 || api_pid == static_cast<long long>(platform::current_process_id()) ||
        token->get<std::string>().empty() || !is_lower_hex(nonce->get<std::string>(), 32)) {
      return;
    }
    std::optional<service::RoleProcess> process;
    try {
      process = service::windows_desktop_role_process(api_pid, config, service::kApiRole);
    } catch (const service::ProcessIdentityError&) {
      throw DesktopServiceError("无法安全核验旧本地 API 身份");
    }
    if (!process) {
      return;
    }
    // The handle names exactly the proven process: a reused pid is never signalled.
    std::optional<platform::ProcessHandle> handle;
    try {
      handle = platform::ProcessHandle::open(process->pid, process->start_time_ticks);
    } catch (const platform::ProcessInfoError& error) {
      throw DesktopServiceError(error.code() == EACCES || error.code() == EPERM
                                    ? "没有权限核验旧本地 API"
                                    : "旧本地 API 状态不可核验");
    }
    if (!handle) {
      return;
    }
    const auto deadline = clock.monotonic() + kOrphanWriteWait;
    while (update_protocol::api_mutation_in_progress(runtime) && handle->running() &&
           clock.monotonic() < deadline) {
      sleeper.sleep_for(std::chrono::milliseconds(250));
    }
    if (update_protocol::api_mutation_in_progress(runtime)) {
      if (handle->running()) {
        throw DesktopServiceError("旧 API 仍有本地写操作，拒绝强制回收");
      }
      return;  // its markers are cleared by the next API start
    }
    if (!handle->running()) {
      return;
    }
    try {
      handle->terminate();
      if (!handle->wait_for(kOrphanTerminateWait)) {
        handle->kill();
        handle->wait_for(kKillWait);
      }
    } catch (const platform::ProcessInfoError& error) {
      throw DesktopServiceError(error.code() == EACCES || error.code() == EPERM
                                    ? "没有权限回收旧本地 API"
                                    : "回收旧本地 API 时进程状态不可核验");
    }
    logger->warn("已回收失去 supervisor 的旧本地 API：pid={}", api_pid);
  } catch (const DesktopServiceError&) {
    throw;
  } catch (const update_protocol::UpdateProtocolError&) {
    throw;
  } catch (const std::exception&) {
    throw DesktopServiceError("无法安全核验并回收旧本地 API");
  }
}

// ---------------------------------------------------------------------------------------
// The supervise role

LoadedConfig load_supervisor_config(const std::optional<fs::path>& data_root,
                                    const std::optional<fs::path>& media_root) {
  const fs::path path =
      account_workspace::session_config_path(utils::CONFIG_PATH(), data_root, media_root);
  return {config::load_config(path), path};
}

namespace {

// The supervisor's real surroundings.
class RealHost : public SupervisorHost {
 public:
  RealHost(platform::Environment common_env, fs::path output_log, fs::path error_log,
           std::optional<fs::path> data_root, std::optional<fs::path> media_root)
      : common_env_(std::move(common_env)),
        output_log_(std::move(output_log)),
        error_log_(std::move(error_log)),
        data_root_(std::move(data_root)),
        media_root_(std::move(media_root)) {}

  platform::Clock& clock() override { return platform::real_clock(); }
  platform::Sleeper& sleeper() override { return platform::real_sleeper(); }

  LoadedConfig load_config() override { return load_supervisor_config(data_root_, media_root_); }

  std::unique_ptr<RoleChild> spawn_monitor(const MonitorSpec& spec) override {
    platform::Environment env = common_env_;
    // The monitors encode, so they get FFmpeg's encoder list, found once by this process
    // rather than by every monitor.
    env[std::string(platform_profile::kFfmpegEncodersEnv)] =
        platform_profile::ffmpeg_encoders_handover();
    env[std::string(kActiveWorkspaceEnv)] = spec.workspace_config.string();
    env[std::string(kAccountIsolationEnv)] = "1";
    env[std::string(utils::kAnchorNameEnv)] = spec.name;
    env[std::string(utils::kAnchorRoomIdEnv)] = spec.room_id;
    env[std::string(utils::kProcessorOwnerEnv)] = spec.processing_owner ? "1" : "0";
    return spawn_role(service::kMonitorRole, env, output_log_, error_log_);
  }

  std::unique_ptr<RoleChild> spawn_api() override {
    // The API only encodes for a rerender: it takes the list when this process has it already
    // and otherwise starts at once, while this process asks FFmpeg for the monitors.
    platform::Environment env = common_env_;
    const auto known = platform_profile::known_ffmpeg_encoders_handover();
    if (known) {
      env[std::string(platform_profile::kFfmpegEncodersEnv)] = *known;
    }
    auto api = spawn_role(service::kApiRole, env, output_log_, error_log_);
    if (!known) {
      platform_profile::ffmpeg_encoders_handover();
    }
    return api;
  }

  void terminate(const std::vector<RoleChild*>& children) override { end_children(children); }

  LockSnapshot locks(const Json& config, const std::set<long long>& own_children) override {
    LockSnapshot snapshot;
    snapshot.monitor_locks = service::active_desktop_monitor_locks(config, own_children);
    // Its own children are its monitors: a pass every second proves only the other holders.
    for (const auto& [lock, holder] :
         service::monitor_locks_held_by_others(config, snapshot.monitor_locks, own_children)) {
      snapshot.monitor_locks.erase(lock);
      snapshot.foreign_locks.emplace(lock, holder.pid);
      snapshot.foreign_holders.emplace(lock, holder);
    }
    const auto owner = snapshot.monitor_locks.find(service::monitor_lock_path(config));
    if (owner != snapshot.monitor_locks.end() && owner->second) {
      const auto heartbeat = service::monitor_lock_heartbeat(config, owner->first, *owner->second);
      if (heartbeat && !heartbeat->room_id.empty()) {
        snapshot.owner_room = heartbeat->room_id;
      }
    }
    // A lock that cannot be read counts as held: an update must not go ahead on a guess.
    const auto processing =
        instance_lock::lock_holder(service::processing_lock_path(config), own_children);
    snapshot.processing_held = !processing || processing->held;
    snapshot.processing_holder = processing ? processing->pid : std::nullopt;
    return snapshot;
  }

  bool take_back_unowned_work(const Json& config) override {
    try {
      if (instance_lock::lock_is_held(service::processing_lock_path(config))) {
        return false;
      }
      task_queue::TaskStore store(task_queue::task_database_path(config));
      if (const int taken = store.reset_interrupted(); taken > 0) {
        logging::get_logger("vosket.supervisor")
            ->warn("处理队列进程已结束，{}个未完成的处理任务已重新排队", taken);
      }
      return store.summary().value("queued", 0LL) > 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool monitors_ready(const Json& config, const ChildTable& children, const LockSnapshot& locks,
                      const std::set<std::string>& named_rooms) override {
    return supervisor_monitors_are_ready(config, children, locks, named_rooms,
                                         [&](const std::string& room, bool owner, long long pid) {
                                           return monitor_started(config, room, owner, pid);
                                         });
  }

  bool monitor_started(const Json& config, const std::string& room, bool owner,
                       long long pid) override {
    return service::monitor_heartbeat_is_fresh(config, pid, room, owner);
  }

  void close_stale_sessions(const Json& config, const std::string& room) override {
    const auto logger = logging::get_logger("vosket.supervisor");
    try {
      recorder::close_stale_sessions(utils::get_project_paths(config).recordings, room, logger);
    } catch (const std::exception& error) {
      logger->warn("无法关闭异常中断的录制会话：{}：{}", room, error.what());
    }
  }

  std::string idle_activity(const Json& config) override {
    return local_api::local_update_status(config).at("activity").get<std::string>();
  }

  bool valid_update_stop(const Json& config) override {
    return update_protocol::valid_update_stop_request(config);
  }
  void create_update_freeze(const Json& config) override {
    update_protocol::create_update_freeze(config);
  }
  void remove_update_freeze(const Json& config) override {
    update_protocol::remove_update_freeze(config);
  }
  void claim_update_stop(const Json& config) override {
    update_protocol::claim_update_stop_request(config);
  }
  void remove_update_accept(const Json& config) override {
    update_protocol::remove_update_accept(config);
  }

  void queue_diagnostic(const Json& config, const std::string& event_key,
                        const std::string& error) override {
    diagnostic_upload::queue_failure_diagnostic(config, "backend_failure", event_key, error,
                                                logging::get_logger("vosket.supervisor"));
  }

 private:
  platform::Environment common_env_;
  fs::path output_log_;
  fs::path error_log_;
  std::optional<fs::path> data_root_;
  std::optional<fs::path> media_root_;
};

}  // namespace

int run_supervisor() {
  const auto data_root_env = platform::get_env_nonblank(utils::kDataRootEnv);
  const std::optional<fs::path> data_root =
      data_root_env ? fs::path(*data_root_env) : utils::CONFIG_PATH().parent_path();
  const auto media_root_env = platform::get_env_nonblank(kMediaRootEnv);
  const std::optional<fs::path> media_root =
      media_root_env ? std::optional<fs::path>(*media_root_env) : std::nullopt;

  platform::Environment common_env = platform::environment_snapshot();
  common_env[std::string(utils::kServiceEnv)] = "1";
  common_env[std::string(kSupervisorPidEnv)] = std::to_string(platform::current_process_id());

  // The current configuration; a ConfigError here ends the process before the lock.
  const Json config = load_supervisor_config(data_root, media_root).config;
  const auto paths = [&] {
    try {
      return utils::ensure_directories(config);
    } catch (const std::exception& error) {
      // Nothing runs without its folders; the window shows why to the seller.
      throw DesktopServiceError(std::string(runtime_bootstrap::kWorkspaceFailurePrefix) +
                                file_error_words::in_seller_words(error.what()));
    }
  }();
  const auto logger = utils::setup_logger(config, "vosket.supervisor");

  instance_lock::InstanceLock lock(service::supervisor_lock_path(config));
  try {
    lock.acquire();
  } catch (const instance_lock::InstanceAlreadyRunning&) {
    logger->info("内置后台已经运行");
    return 0;
  }
  diagnostic_upload::resume_pending_failure_diagnostics(config, logger, 5);
  // Interrupt and termination only set the flag the supervisor's passes look at.
  std::atomic<bool> stop_requested{false};
  std::optional<platform::StopSignals> signals(std::in_place, &stop_requested);

  try {
    update_protocol::remove_update_freeze(config);
    update_protocol::remove_update_accept(config);
  } catch (const std::exception& error) {
    logger->warn("无法清理旧更新冻结状态：{}", error.what());
  }
  logger->info("Vosketra内置后台已启动");

  RealHost host(common_env, paths.logs / "supervisor.out.log", paths.logs / "supervisor.err.log",
                data_root, media_root);
  Supervisor supervisor(host, config, logger, stop_requested);
  auto stop = [&] {
    supervisor.stop_children();
    if (supervisor.update_accepted()) {
      try {
        update_protocol::remove_update_accept(host.load_config().config);
      } catch (const std::exception& error) {
        logger->warn("无法清理更新接受状态：{}", error.what());
      }
    }
    lock.release();
    // Whatever request came has been answered by this stop: none is raised again.
    signals->take();
    signals.reset();
    logger->info("Vosketra内置后台已停止");
  };
  try {
    retire_orphan_windows_api(config, logger);
    supervisor.start();
    supervisor.run();
  } catch (...) {
    // The children end and the lock is released before the error ends the process.
    stop();
    throw;
  }
  stop();
  return 0;
}

}  // namespace vosketra::desktop_service
