// The supervisor: keeps one monitor child per enabled anchor and one local API child
// running, answers the start, pause, restart and installer-stop handshakes, and retires an
// API left by a dead supervisor. Single-threaded; a Supervisor belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/room_state.hpp"
#include "config/account_workspace.hpp"
#include "roles/monitor_backoff.hpp"
#include "roles/runtime_bootstrap.hpp"
#include "roles/service.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::desktop_service {

// An orphan API that cannot be retired safely; the supervisor stops instead of starting a
// second API beside it.
VOSKETRA_DECLARE_ERROR(DesktopServiceError, ::vosketra::Error);

using account_workspace::kAccountIsolationEnv;
using account_workspace::kActiveWorkspaceEnv;
using runtime_bootstrap::kSupervisorPidEnv;
using service::kRecoveryRestartText;
inline constexpr auto kSyncPeriod = std::chrono::seconds(5);
inline constexpr auto kPassInterval = std::chrono::seconds(1);
// The pass interval while a room restarts for a change of its settings.
inline constexpr auto kRoomRestartPoll = std::chrono::milliseconds(250);
inline constexpr auto kApiRestartDelay = std::chrono::seconds(2);
inline constexpr auto kFreezeLimit = std::chrono::seconds(18);
inline constexpr auto kFreezePoll = std::chrono::milliseconds(250);

// A started child as the supervisor sees it.
class RoleChild {
 public:
  virtual ~RoleChild() = default;
  virtual platform::ProcessId pid() const = 0;
  // The exit status once it has ended (the same value on every later call), else nullopt.
  virtual std::optional<int> poll() = 0;
  // Asks it to end (the termination request); nothing for one that has ended.
  virtual void terminate() = 0;
  // Ends it by force; nothing for one that has ended.
  virtual void kill() = 0;
};

// The running monitor children, keyed by room id.
using ChildTable = std::map<std::string, std::unique_ptr<RoleChild>>;

struct LoadedConfig {
  Json config;
  std::filesystem::path path;
};

struct MonitorSpec {
  std::string name;
  std::string room_id;
  bool processing_owner = false;
  std::filesystem::path workspace_config;
};

// The locks that tell which rooms may still be recorded and whether an owner still processes,
// read at one moment.
struct LockSnapshot {
  // Every monitor lock held, with its holder's pid as the system names it (nullopt when the
  // holder cannot be named).
  std::map<std::filesystem::path, std::optional<long long>> monitor_locks;
  // The room monitor.lock's holder watches, when its heartbeat names that holder.
  std::optional<std::string> owner_room;
  // processing.lock is held (or cannot be read), and its holder when that can be named.
  bool processing_held = false;
  std::optional<long long> processing_holder;
  // The monitor locks a program that is no monitor of ours holds (the lock or its side file),
  // with its pid; they are not in monitor_locks: that program records nothing of ours, so no
  // pause, restart or update waits for it, while its room waits until it lets go.
  std::map<std::filesystem::path, long long> foreign_locks;
  // The same holders with the file each holds, for the seller's words.
  std::map<std::filesystem::path, service::ForeignLockHolder> foreign_holders;
};

// An owner that has let its room go and still finishes the processing jobs it accepted.
struct DrainingChild {
  std::string room_id;
  std::unique_ptr<RoleChild> child;
};

// The configuration of the workspace the account session selects now (never the one the
// environment carries) and its path; creates nothing. Throws ConfigError.
LoadedConfig load_supervisor_config(const std::optional<std::filesystem::path>& data_root,
                                    const std::optional<std::filesystem::path>& media_root);

// Everything a supervisor pass touches beyond the handshake files: configuration, children,
// locks, the idle check, the update markers and diagnostics. The real one uses the backend's
// modules; tests use a fake.
class SupervisorHost {
 public:
  virtual ~SupervisorHost() = default;
  virtual platform::Clock& clock() = 0;
  virtual platform::Sleeper& sleeper() = 0;
  // The configuration the account session selects now (throws ConfigError).
  virtual LoadedConfig load_config() = 0;
  virtual std::unique_ptr<RoleChild> spawn_monitor(const MonitorSpec& spec) = 0;
  virtual std::unique_ptr<RoleChild> spawn_api() = 0;
  // Ends the children together (end_children). Returns once they have ended.
  virtual void terminate(const std::vector<RoleChild*>& children) = 0;
  // The monitor locks and processing.lock as they are now. `own_children` are the pids of this
  // supervisor's monitors that have not ended (so not reaped): their locks count as theirs, never
  // as another program's, and are confirmed cheaply. Never throws.
  virtual LockSnapshot locks(const Json& config, const std::set<long long>& own_children) = 0;
  // Every enabled anchor's monitor is up (supervisor_monitors_are_ready), judged from the pass's
  // `locks` and the rooms the supervisor names instead of waiting for them.
  virtual bool monitors_ready(const Json& config, const ChildTable& children,
                              const LockSnapshot& locks,
                              const std::set<std::string>& named_rooms) = 0;
  // The monitor `pid` of `room` (the processing owner's when `owner`) has finished its start-up
  // checks and watches its room: its heartbeat says so. Never throws.
  virtual bool monitor_started(const Json& config, const std::string& room, bool owner,
                               long long pid) = 0;
  // Closes the sessions of `room` that a monitor which ended while recording left active. The
  // caller has made sure that no monitor records the room. Never throws.
  virtual void close_stale_sessions(const Json& config, const std::string& room) = 0;
  // With processing.lock free, sets the tasks a killed owner left under way back to waiting,
  // and tells whether any task waits for the queue. False (nothing changed) while an owner
  // holds the lock or the store cannot be read. Never throws.
  virtual bool take_back_unowned_work(const Json& config) = 0;
  // "idle", "busy"; throws when it cannot tell.
  virtual std::string idle_activity(const Json& config) = 0;
  virtual bool valid_update_stop(const Json& config) = 0;
  virtual void create_update_freeze(const Json& config) = 0;
  virtual void remove_update_freeze(const Json& config) = 0;
  virtual void claim_update_stop(const Json& config) = 0;
  virtual void remove_update_accept(const Json& config) = 0;
  virtual void queue_diagnostic(const Json& config, const std::string& event_key,
                                const std::string& error) = 0;
};

// The supervisor's memory and its passes. `start_config` is the configuration loaded at the
// supervisor's start: its coordination runtime holds the handshake files, and diagnostics
// are queued with it.
//
// Recording never waits for processing: an owner child that has let its room lock go and only
// holds processing.lock leaves its room's place to a new monitor and drains on in draining();
// it counts for an installer update, not for a pause or a restart. A room is started only when
// no monitor can be recording it, so two recorders never share a room: one whose lock an earlier
// generation still holds is started at the first pass after it is let go.
//
// Queued work never waits for a start: when processing.lock goes free while tasks wait (an
// owner killed during its drain, or with its supervisor), the tasks left under way are set back
// to waiting at once and, while paused, an owner monitor is started that drains them and ends.
//
// A room whose monitor keeps failing is started again after a wait that grows with each failure
// in a row, and is named with the monitor's own reason in the back-off record of the runtime
// folder until a monitor of it has finished its start-up. A monitor that ends other than in
// order leaves no session looking recorded: its room's active sessions are closed once nothing
// records the room, also during a pause.
class Supervisor {
 public:
  Supervisor(SupervisorHost& host, Json start_config, logging::Logger logger,
             std::atomic<bool>& stop_flag);

  // Start steps after the orphan retirement: starts the API, clears stale acknowledgements,
  // writes the recovery restart marker when monitors of an earlier generation hold locks (or
  // removes the marker), and starts the monitors of the free rooms unless paused or a
  // configuration restart is pending.
  void start();
  // One pass (without its closing one-second sleep).
  void run_pass();
  // Runs passes every second until the stop flag is set.
  void run();
  // Ends the API child, then every monitor child, draining ones included.
  void stop_children();

  bool update_accepted() const { return update_accepted_; }
  const ChildTable& monitors() const { return monitors_; }
  const std::vector<DrainingChild>& draining() const { return draining_; }
  const RoleChild* api() const { return api_.get(); }

 private:
  enum class UpdateState { none, invalid, busy, unknown };

  std::filesystem::path runtime_file(std::string_view name) const;
  bool all_monitor_generations_exited(const LockSnapshot& locks) const;
  bool is_own_child(long long pid) const;
  // The pids of the monitors, running or draining, that have not ended.
  std::set<long long> running_children() const;
  LockSnapshot lock_snapshot(const Json& config) const;
  bool room_is_free(const LockSnapshot& locks, const Json& config, std::size_t index,
                    const std::string& room) const;
  // The room's lock is held by a process that cannot be named (another pid namespace).
  bool holder_cannot_be_named(const LockSnapshot& locks, const Json& config, std::size_t index,
                              const std::string& room) const;
  // The program holding the lock the room's monitor would take, when it is no monitor of ours.
  std::optional<long long> foreign_holder(const LockSnapshot& locks, const Json& config,
                                          std::size_t index, const std::string& room) const;
  // Says once per change which rooms wait for a program that holds their lock.
  void note_foreign_holders(const std::map<std::string, std::string>& waiting);
  void move_draining_owners(const LockSnapshot& locks);
  void reap_draining();
  // Once nobody holds processing.lock any more: is work left that no owner will take up?
  void look_after_the_queue(const Json& config, const LockSnapshot& locks);
  // While paused, an owner monitor that drains the queue and ends (it sees the pause at once).
  void start_drain_if_due(const LockSnapshot& locks);
  bool handle_update_stop();
  bool wait_for_cooperative_monitor_exit(const Json& config);
  // Drops the monitors that have ended; the rooms of those that ended in order.
  std::vector<std::string> drop_ended_monitors(const char* message);
  void end_recovery_once_only_own_children_record(const LockSnapshot& locks);
  void synchronize_monitors(const LockSnapshot& locks);
  // What the monitor of the desired anchor at `index` is started with; a change of it restarts
  // that room alone.
  static MonitorSpec spec_of(const Json& anchor, std::size_t index,
                             const std::filesystem::path& workspace);
  // Ends the monitors whose anchor left or whose process ended (their failures noted), and asks
  // those whose room's settings changed to restart. True when a room's anchor left.
  bool end_unwanted_monitors(const LoadedConfig& current, const Json& desired,
                             const std::map<std::string, std::size_t>& desired_rooms,
                             const std::map<std::string, std::string>& unavailable,
                             const LockSnapshot& locks);
  void restart_if_changed(const Json& config, const std::string& room, const MonitorSpec& wanted);
  void clear_room_restarts(const Json& config);
  void remove_room_restart_markers();
  // Tells the pending start `request` that none of its rooms could be started, when every
  // room's monitor failed and waits out its back-off (or cannot be monitored).
  void report_no_room_started(const std::string& request);
  // An ended monitor of `room` (still wanted or not): its reason, its back-off and its room's
  // left sessions. True when a diagnostic is due: once per change of the wait, not per failure.
  bool note_failed_monitor(const Json& config, const std::string& room,
                           const std::string& anchor_name, long long pid, int status, bool wanted);
  // The failing rooms whose monitor runs again: has it finished its start-up, has it lasted.
  void watch_failing_rooms(const Json& config, const LockSnapshot& locks);
  // A new well-formed start request: the seller asks for every room now.
  bool new_start_request();
  void close_sessions_if_free(const Json& config, const std::string& room);
  // Writes the back-off record when it differs from the one last written.
  void publish_backoff();
  // Writes what only the supervisor knows of each room no monitor of its own watches: paused,
  // held by another program, its lock unusable, its monitor failing, not monitored.
  void tell_rooms(const Json& config, bool paused);
  // Rooms that have a state record or a configuration entry but are not monitored now.
  void tell_rooms_not_monitored(const Json& config, const LockSnapshot& locks);
  // The room's monitor is being started: `monitor_starting`, whatever was written before.
  void tell_starting(const std::string& room);
  // Writes the room's state unless this supervisor wrote the same last.
  void tell_room(room_state::RoomState record);
  // Closes at start the sessions left open of every room this supervisor will not monitor.
  void close_sessions_of_rooms_not_monitored(const Json& config);
  void acknowledge_pause(const LockSnapshot& locks);
  std::set<std::string> named_rooms() const;
  void answer_start_request(const Json& config, const LockSnapshot& locks, bool paused,
                            bool restart_pending);
  void watch_api();
  std::string nanoseconds_now() const;

  SupervisorHost& host_;
  Json start_config_;
  // The coordination folder, resolved at its first use: a pass looks at half a dozen files in it
  // every second, and resolving the configured folders each time was most of an idle pass.
  mutable std::optional<std::filesystem::path> runtime_;
  logging::Logger logger_;
  std::atomic<bool>& stop_flag_;
  ChildTable monitors_;
  std::vector<DrainingChild> draining_;
  // Some enabled anchor has no child because its room may still be recorded by a monitor of
  // an earlier generation: every pass looks again, so it starts the moment the room is free.
  bool rooms_waiting_ = false;
  std::set<std::string> blocked_rooms_;
  // Rooms not started because their lock file is unusable (logged once each), with why.
  std::map<std::string, std::string> unavailable_rooms_;
  // Rooms whose lock is held by a process that cannot be named.
  std::set<std::string> unnamed_holder_rooms_;
  // Rooms whose lock a program that is no monitor of ours holds, with its pid and the words
  // that name it.
  std::map<std::string, long long> foreign_holder_pids_;
  std::map<std::string, std::string> foreign_holder_reasons_;
  // What this supervisor last wrote of each room; a monitor it starts writes its own from then.
  std::map<std::string, room_state::RoomState> told_rooms_;
  // What each room's monitor was last started with.
  std::map<std::string, MonitorSpec> started_specs_;
  // Rooms whose monitor was asked to end for a change of their settings: their marker stands
  // until that monitor no longer watches the room.
  std::set<std::string> restarting_rooms_;
  monitor_backoff::MonitorBackoff backoff_;
  std::optional<std::string> published_backoff_;
  std::string last_start_request_;
  // Rooms waiting for a program that is no monitor of ours to let their lock go, with what the
  // log said of each (said again only when it changes).
  std::map<std::string, std::string> foreign_held_rooms_;
  std::unique_ptr<RoleChild> api_;
  // processing.lock as the last pass found it; unknown at the start counts as held, so the
  // first pass looks at the queue.
  bool processing_was_held_ = true;
  // Tasks wait with no owner to run them: a pause's drain is started for them.
  bool drain_due_ = false;
  // Drains ended other than in order in a row, and when the next may start.
  int drain_failures_ = 0;
  // A drain ended other than in order since the queue was last looked at.
  bool drain_ended_early_ = false;
  std::chrono::steady_clock::time_point next_drain_{};
  bool last_paused_ = false;
  bool restart_pending_ = false;
  bool restart_announced_ = false;
  std::chrono::steady_clock::time_point last_sync_{};
  UpdateState update_state_ = UpdateState::none;
  bool update_accepted_ = false;
};

// Whether the monitor `pid` of `room` (the processing owner's when `owner`) has finished its
// start-up: its heartbeat says so.
using MonitorStarted = std::function<bool(const std::string& room, bool owner, long long pid)>;

// Every enabled anchor that can be monitored has a running child holding its lock (as `locks`,
// the pass's one look at the locks, shows it), no other monitor lock is held, and each child has
// finished its start-up (`started`). The rooms in `named_rooms` (failing, their lock unusable)
// and those whose lock a program that is no monitor of ours holds are not waited for; with no
// room left to wait for, not ready, unless a room waits for such a program. Reads neither the
// locks nor the rooms' records again.
bool supervisor_monitors_are_ready(const Json& config, const ChildTable& children,
                                   const LockSnapshot& locks,
                                   const std::set<std::string>& named_rooms,
                                   const MonitorStarted& started);

// The command line of a child: this program's own path and the role.
std::vector<std::string> executable_command(std::string_view role);

// Starts a child in `role` in the data root named by the environment, standard input from
// the null device, output appended to the two files. The child is asked to end (a termination
// request) when the calling thread ends, however the process ends: call it from the thread
// that lives as long as the supervisor. Throws PlatformError.
std::unique_ptr<RoleChild> spawn_role(std::string_view role, const platform::Environment& env,
                                      const std::filesystem::path& output_file,
                                      const std::filesystem::path& error_file);

// Asks every child to end at once, waits up to 12 s for all of them together, kills those
// still running and waits up to 5 s more: the bound is the whole stop's, not each child's.
// Ended children and null entries are passed over. Waits on `clock` and `sleeper`.
void end_children(const std::vector<RoleChild*>& children,
                  platform::Clock& clock = platform::real_clock(),
                  platform::Sleeper& sleeper = platform::real_sleeper());

// end_children for one child; nothing to do for none or an ended child.
void terminate_process(RoleChild* child);

// Ends an API left by a dead supervisor once its identity is proven and no write of it is in
// progress. Throws DesktopServiceError when that cannot be done safely.
void retire_orphan_windows_api(const Json& config, const logging::Logger& logger,
                               platform::Clock& clock = platform::real_clock(),
                               platform::Sleeper& sleeper = platform::real_sleeper());

// The `supervise` role: returns 0 when it ends in order, also when another supervisor runs.
int run_supervisor();

}  // namespace vosketra::desktop_service
