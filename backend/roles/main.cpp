#include "roles/main.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/room_state.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/douyin.hpp"
#include "capture/media_probe.hpp"
#include "capture/storage.hpp"
#include "config/anchors.hpp"
#include "config/automation_settings.hpp"
#include "config/config.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "review/intake_review.hpp"
#include "roles/cleanup.hpp"
#include "roles/diagnostic_upload.hpp"
#include "roles/import_watcher.hpp"
#include "roles/installation_secrets.hpp"
#include "roles/local_logs.hpp"
#include "roles/monitor_backoff.hpp"
#include "roles/pipeline.hpp"
#include "roles/room_state_writer.hpp"
#include "roles/runtime_bootstrap.hpp"
#include "roles/runtime_health.hpp"
#include "roles/service.hpp"
#include "roles/stage_chains.hpp"
#include "roles/update_protocol.hpp"
#include "speech/analyzer.hpp"
#include "speech/transcriber.hpp"
#include "speech/transcription_settings.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/folder_watch.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_id.hpp"
#include "vosketra/platform/stop_signals.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::main {
namespace {

namespace fs = std::filesystem;
using Milliseconds = std::chrono::milliseconds;

constexpr auto kStopWatchInterval = Milliseconds(250);
// How soon the marker watch notices a received signal while the markers' folders are quiet.
constexpr auto kSignalWatchInterval = Milliseconds(1000);
// How often an owner whose predecessor still drains tries the processing lock.
constexpr auto kProcessingLockRetry = Milliseconds(1000);
// How long an ending owner waits for the other rooms' monitors a pause ended.
constexpr auto kOtherRoomsWait = std::chrono::seconds(60);
// How long an ended owner without the processing waits for the previous owner to let it go.
constexpr auto kPreviousOwnerGrace = std::chrono::seconds(5);
constexpr std::string_view kProcessingThreadName = "vosket-processing-owner";
constexpr std::string_view kRule = "=======================================================";
constexpr std::string_view kUsage =
    "usage: vosketra-backend [-h] [--check] [--once] [--record-seconds RECORD_SECONDS] "
    "[--no-process] [--process-session PROCESS_SESSION] [--force]";
constexpr std::string_view kLowDiskReason = "磁盘空间不足，暂不启动新录制";
constexpr std::string_view kRecordingStartingReason = "已发现直播，正在启动录制";
constexpr std::string_view kInterruptedReason = "录制意外中断：FFmpeg异常退出";
constexpr std::string_view kGenericSourceFailure = "直播源检测受限；当前未确认主播是否开播";

struct CommandLine {
  bool check = false;
  bool once = false;
  std::optional<long long> record_seconds;
  bool no_process = false;
  std::optional<std::string> process_session;
  bool force = false;
};

// The stop event: set on a signal, by the watch thread or by the loop itself. As a sleeper
// every wait of the loop ends at once when it is set.
class StopEvent : public platform::Sleeper {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // Waits up to `duration`; true once set.
  bool wait_for(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [&] { return set_; });
  }
  void sleep_for(std::chrono::nanoseconds duration) override { wait_for(duration); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const bool has_value = index + 1 < arguments.size();
    if (argument == "--check") {
      line.check = true;
    } else if (argument == "--once") {
      line.once = true;
    } else if (argument == "--no-process") {
      line.no_process = true;
    } else if (argument == "--force") {
      line.force = true;
    } else if (argument == "--record-seconds" && has_value) {
      try {
        std::size_t used = 0;
        const std::string& value = arguments[++index];
        line.record_seconds = std::stoll(value, &used);
        if (used != value.size()) {
          return std::nullopt;
        }
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else if (argument == "--process-session" && has_value) {
      line.process_session = arguments[++index];
    } else {
      return std::nullopt;
    }
  }
  return line;
}

bool env_is_one(std::string_view name) {
  return text::trim(platform::get_env(name).value_or("")) == "1";
}

bool processing_owner() {
  return platform::get_env(utils::kProcessorOwnerEnv).value_or("1") == "1";
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

const Json& section(const Json& config, const char* name) {
  return json_text::object_or_empty(config, name);
}

using json_text::number_or;
using json_text::text_or;

// The anchor named by the supervisor replaces the configured one for this process.
void apply_anchor_from_environment(Json& config) {
  const std::string name = text::trim(platform::get_env(utils::kAnchorNameEnv).value_or(""));
  const std::string room = text::trim(platform::get_env(utils::kAnchorRoomIdEnv).value_or(""));
  if (name.empty() || !text::is_ascii_digits(room)) {
    return;
  }
  Json anchor = {{"name", name}, {"room_id", room}, {"desired_products", Json::array()}};
  const auto list = config.find("anchors");
  if (list != config.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_object() && text::trim(text_or(entry, "room_id")) == room) {
        anchor["desired_products"] =
            anchors::normalize_desired_products(entry.value("desired_products", Json()));
        break;
      }
    }
  }
  config["anchor"] = anchor;
}

// The environment check's findings in the seller's words ("" when it passed).
std::string verify_environment(const Json& config, const logging::Logger& logger) {
  utils::ensure_directories(config);
  const Json report = utils::check_environment();
  const Json& app = section(config, "app");
  logger->info("{} {}", text_or(app, "name", "Vosketra"), text_or(app, "version"));
  logger->info("主播：{}", text_or(section(config, "anchor"), "name"));
  logger->info("直播间：{}", text_or(section(config, "anchor"), "room_id"));
  logger->info("项目目录：{}", utils::PROJECT_ROOT().string());
  logger->info("{}", text_or(report, "runtime_version"));
  if (report.value("ffmpeg", Json()).is_string()) {
    logger->info("FFmpeg：{}", report["ffmpeg"].get<std::string>());
  }
  const Json& hardware = section(config, "runtime_hardware");
  if (!hardware.empty()) {
    logger->info("硬件：{} | {} | {:.1f}GB | 运行配置={} | 市场档位={}",
                 text_or(hardware, "system"), text_or(hardware, "chip"),
                 number_or(hardware, "memory_gb", 0.0), text_or(hardware, "profile"),
                 text_or(hardware, "market_tier"));
  }
  const std::string engine = transcription_settings::transcription_settings(config).engine;
  if (engine == "cloud-auto" || engine == "volcengine-asr") {
    logger->info("字幕策略：云端处理");
  }
  std::string issues;
  for (const auto& issue : report.value("issues", Json::array())) {
    logger->error(json_text::as_text(issue));
    issues += (issues.empty() ? "" : "；") + json_text::as_text(issue);
  }
  if (issues.empty() && !report.value("ok", false)) {
    issues = "运行环境检查未通过";
  }
  return issues;
}

std::string room_id_of(const Json& config) {
  return text::trim(text_or(section(config, "anchor"), "room_id"));
}

// Tells the supervisor why this monitor ends, in the seller's words: its status shows that for
// the room until a monitor of it runs again.
void report_exit(const Json& config, std::string_view reason) {
  try {
    monitor_backoff::write_exit_report(service::coordination_runtime(config), room_id_of(config),
                                       platform::current_process_id(), reason);
  } catch (const std::exception&) {
    // The supervisor names the exit status instead.
  }
}

std::string now_text() { return time_text::local_iso_now(); }

std::string retry_text(const RetryWait& wait, int streak) {
  return wait.fast_retry
             ? fmt::format("进行第{}/{}次有限重试", streak, SOURCE_IMMEDIATE_RETRY_LIMIT)
             : std::string("恢复常规监控检查");
}

// "10" for whole seconds, as the wait is written in messages.
std::string seconds_text(double seconds) { return fmt::format("{}", seconds); }

// A segment length as the monitor names it: whole minutes in minutes ("30分钟"), any other
// length in seconds ("80秒").
std::string segment_length_text(double seconds) {
  const double minutes = seconds / 60;
  if (seconds > 0 && minutes == std::floor(minutes)) {
    return fmt::format("{}分钟", minutes);
  }
  return fmt::format("{}秒", seconds);
}

Milliseconds to_wait(double seconds) {
  return Milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// Why processing.lock could not be taken, in the seller's words: the system's own text names
// the file's full path in English, and the log is shown to the seller.
std::string processing_lock_failure_text(const std::exception& error) {
  if (const auto* system = dynamic_cast<const platform::PlatformError*>(&error)) {
    return "处理锁文件无法打开或写入（系统错误码 " + std::to_string(system->code()) + "）";
  }
  if (dynamic_cast<const instance_lock::InstanceLockError*>(&error) != nullptr) {
    return error.what();
  }
  return "处理锁文件无法使用";
}

}  // namespace

// ---- Pure pieces -------------------------------------------------------------------------

RetryWait source_retry_schedule(int streak, double retry_interval, double check_interval,
                                int immediate_retry_limit) {
  streak = std::max(1, streak);
  const double base = std::max(1.0, retry_interval);
  const double normal = std::max(base, check_interval);
  const int limit = std::max(0, immediate_retry_limit);
  if (streak > limit) {
    return {normal, false};
  }
  return {std::min(normal, base * std::pow(2.0, streak - 1)), true};
}

double recording_retry_seconds(double retry_interval, int failures) {
  const double base = std::max(1.0, retry_interval);
  const double longest = std::max(base, kLongestRecordingRetrySeconds);
  const int doublings = std::clamp(failures - 1, 0, 16);
  return std::min(longest, base * std::pow(2.0, doublings));
}

bool reliable_offline_evidence(const Json& detection) {
  if (!detection.is_object()) {
    return false;
  }
  const auto evidence = detection.find("offline_evidence");
  if (evidence == detection.end() || !evidence->is_object()) {
    return false;
  }
  const auto reliable = evidence->find("reliable");
  return reliable != evidence->end() && reliable->is_boolean() && reliable->get<bool>() &&
         !text::trim(text_or(*evidence, "source")).empty() &&
         !text::trim(text_or(*evidence, "observed_at")).empty();
}

bool should_exit_after_recording(const recorder::RecordResult& result) {
  return recorder::stop_reason_ends_monitor(result.stop_reason);
}

std::string source_failure_message(std::string_view category, std::string_view fallback) {
  if (category == douyin::kCategoryAuthRequired) {
    return "平台要求用户授权后才能检测直播源；当前未确认主播是否开播";
  }
  if (category == douyin::kCategoryRestricted) {
    return "平台暂未返回可验证直播线路；当前未确认主播是否开播";
  }
  if (category == douyin::kCategoryNetwork) {
    return "直播源网络检测暂时失败；当前未确认主播是否开播";
  }
  if (category == douyin::kCategoryProbeFailed) {
    return "已发现直播线路，但均未通过FFprobe验证，线路未验证";
  }
  return std::string(fallback.empty() ? kGenericSourceFailure : fallback);
}

Json source_heartbeat_details(const Json& detection, const Json& best_stream,
                              std::string_view message, std::string_view category,
                              Offline offline) {
  const bool has_best = best_stream.is_object();
  const Json& best = has_best ? best_stream : empty_object();
  // Figures from outside are clamped to a finite range before any conversion.
  auto non_negative = [](double value) {
    return std::isfinite(value) ? std::clamp(value, 0.0, 1e15) : 0.0;
  };
  auto count = [&](const char* key) {
    return static_cast<std::int64_t>(
        non_negative(detection.is_object() ? number_or(detection, key, 0.0) : 0.0));
  };
  auto positive = [&](const char* key) {
    return non_negative(has_best ? number_or(best, key, 0.0) : 0.0);
  };
  auto whole = [&](const char* key) { return static_cast<std::int64_t>(positive(key)); };
  return Json{
      {"source_status", text_or(detection, "status", has_best ? "live" : "source_unavailable")},
      {"source_message",
       message.empty() ? text_or(detection, "reason", "直播源检测受限") : std::string(message)},
      {"source_failure_category",
       category.empty() ? text_or(detection, "failure_category") : std::string(category)},
      {"source_offline_confirmed", offline == Offline::confirmed},
      {"source_candidate_count", count("candidate_count")},
      {"source_verified_count", has_best ? count("verified_count") : 0},
      {"source_width", whole("width")},
      {"source_height", whole("height")},
      {"source_fps", positive("fps")},
      {"source_bitrate", whole("bitrate")},
      {"source_codec", has_best ? text_or(best, "codec") : ""},
      {"source_protocol", has_best ? text_or(best, "protocol") : ""},
      {"source_selection_reason", has_best ? text_or(best, "selection_reason") : ""},
      {"source_checked_at", now_text()}};
}

std::optional<ProcessingServices> start_processing_services(const Json& config,
                                                            const logging::Logger& logger,
                                                            processing_queue::StageChains chains) {
  // A monitor killed while FFmpeg cut a preview left that work folder behind.
  if (const std::size_t removed = intake_review::remove_abandoned_sample_folders()) {
    logger->info("已清理中断留下的录播确认样片临时目录：{}个", removed);
  }
  auto queue = std::make_shared<processing_queue::SegmentProcessingQueue>(
      config, logger, std::move(chains),
      [config, logger](const fs::path& session, const fs::path& segment,
                       const processing_queue::StopQuestion& stopping) {
        return intake_review::ensure_intake_review(
            session, config, logger, {.completed_segment = segment, .stop_requested = stopping});
      });
  queue->start();
  auto watcher = std::make_shared<import_watcher::ManualImportWatcher>(
      config, logger, [queue](const fs::path& segment, const fs::path& session) {
        return queue->submit(segment, session);
      });
  watcher->start();
  ProcessingServices services;
  services.submit = [queue](const fs::path& segment, const fs::path& session) {
    return queue->submit(segment, session);
  };
  services.recover = [queue] { queue->recover_incomplete(); };
  services.pipeline_health = [queue] { return queue->health_snapshot(); };
  services.manual_import_health = [watcher] { return watcher->health_snapshot(); };
  services.refuse_new_work = [queue] { queue->refuse_new_work(); };
  services.take_work_again = [queue] { queue->take_work_again(); };
  services.abandon_waiting_jobs = [queue] { queue->abandon_waiting_jobs(); };
  services.take_up_unbegun = [queue](const std::set<fs::path>& skipped_sessions) {
    return queue->recover_incomplete(
        {.not_begun_only = true, .skipped_sessions = skipped_sessions});
  };
  services.idle = [queue] { return queue->idle(); };
  services.stop = [queue, watcher](processing_queue::StopMode mode) {
    watcher->stop();
    queue->stop(mode);
  };
  return services;
}

namespace {

// The markers that ask a monitor to end, their paths resolved once: the watch looks at them
// four times a second, and resolving the configured folders each time was most of an idle
// monitor's work.
struct StopMarkers {
  explicit StopMarkers(const Json& config)
      : freeze(update_protocol::update_freeze_path(config)),
        pause(service::desktop_pause_path(config)),
        restart(service::desktop_restart_path(config)),
        room_restart(service::room_restart_path(config, room_id_of(config))) {}

  bool freeze_requested() const { return update_protocol::valid_update_freeze_at(freeze); }

  // Why the monitor stops, for the log: a pause is logged as a pause.
  std::string words() const {
    if (freeze_requested()) {
      return "安装更新";
    }
    if (platform::entry_exists(pause)) {
      return "监控已暂停";
    }
    return restart_requested() ? "监控设置已更新，正在重新启动" : "";
  }

  bool requested() const {
    if (freeze_requested()) {
      return true;
    }
    if (!service::desktop_mode()) {
      return false;
    }
    std::error_code error;
    return fs::exists(pause, error) || restart_requested() || platform::entry_exists(room_restart);
  }

  // The marker a new supervisor leaves for the monitors of its dead predecessor asks nothing
  // of the monitors it starts itself; any other restart marker does. What cannot be read as
  // exactly that marker (a link, other bytes) counts as a request.
  bool restart_requested() const {
    if (!platform::entry_exists(restart)) {
      return false;
    }
    const std::optional<std::string> text =
        platform::read_regular_file(restart, service::kRecoveryRestartText.size() + 1);
    return !(text == service::kRecoveryRestartText && own_supervisor_running());
  }

  // The markers' file names: the room records and heartbeats written beside them are no
  // reason to look.
  std::vector<std::string> names() const {
    return {freeze.filename().string(), pause.filename().string(), restart.filename().string(),
            room_restart.filename().string()};
  }

  // The folders that hold the markers, each once.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    for (const fs::path* marker : {&freeze, &pause, &restart, &room_restart}) {
      if (std::find(found.begin(), found.end(), marker->parent_path()) == found.end()) {
        found.push_back(marker->parent_path());
      }
    }
    return found;
  }

  fs::path freeze;
  fs::path pause;
  fs::path restart;
  // The supervisor asks this room alone to restart with its changed settings.
  fs::path room_restart;
};

}  // namespace

bool cooperative_stop_requested(const Json& config) { return StopMarkers(config).requested(); }

bool own_supervisor_running() {
  const std::string text =
      text::trim(platform::get_env(runtime_bootstrap::kSupervisorPidEnv).value_or(""));
  if (text.empty() || !text::is_ascii_digits(text) || text.size() > 9) {
    return false;
  }
  const auto pid = static_cast<platform::ProcessId>(std::stol(text));
  return pid > 0 && pid == platform::parent_process_id() && platform::pid_running(pid);
}

// ---- Awake guard -----------------------------------------------------------------------------

AwakeGuard::AwakeGuard(const Json& config, logging::Logger logger)
    : enabled_(section(config, "power").value("prevent_sleep_while_running", true)),
      keep_display_(section(config, "power").value("keep_display_awake", false)),
      logger_(std::move(logger)) {}

void AwakeGuard::start() {
  if (!enabled_) {
    logger_->info("自动防休眠已关闭");
    return;
  }
  if (keep_awake_.acquire(keep_display_)) {
    logger_->info("Windows防休眠已启用");
  } else {
    logger_->warn("Windows防休眠启用失败");
  }
}

void AwakeGuard::stop() noexcept { keep_awake_.release(); }

// ---- The loop --------------------------------------------------------------------------------

namespace {

// One monitor's loop: detect, record, hand over, stop. The main thread runs the passes; one
// watch thread looks at the stop markers and signals. Every wait of a pass goes through the
// sleeper and every interval through the clock.
class MonitorLoop {
 public:
  MonitorLoop(const Json& config, const logging::Logger& logger, const LoopOptions& options,
              const LoopHooks& hooks, instance_lock::InstanceLock* room_lock);
  ~MonitorLoop();
  MonitorLoop(const MonitorLoop&) = delete;
  MonitorLoop& operator=(const MonitorLoop&) = delete;

  // Runs until a signal, a cooperative stop or the end of a `once` run; the exit code.
  int run();

 private:
  // What one detection found; the heartbeat and the log have been told.
  struct Detection {
    enum class Kind { failed, offline, unavailable, live, stopped };
    Kind kind = Kind::stopped;
    Json stream;              // live: the stream to record with its quality diagnostic
    double wait_seconds = 0;  // otherwise: the wait before the next detection
  };
  enum class Step { go_on, end };

  // The owner's processing runs on its own thread while this process holds the processing
  // lock; the thread waits for the lock while an ending owner drains.
  void start_processing_owner();
  void own_processing();
  bool take_processing_lock();
  void note_processing_lock_unavailable(const std::string& failure);
  // In a `once` run and after a stop marker at the start, nothing is recorded: the first
  // recovery scan's jobs are finished before the process ends, unless a signal ends it.
  bool finish_first_scan() const {
    return (options_.once || stopped_at_start_) && !signal_logged_ && !recording_signalled_;
  }
  void refuse_new_processing();
  // A signal: the jobs not begun are left queued for the next start; returns at once.
  void abandon_processing();
  // Calls one step of the services, when they are in place, outside the services' lock.
  void tell_services(std::function<void()> ProcessingServices::*step);
  // A pause or a restart ended the monitor (not an update, not a signal): what the stop left
  // (a recording's last segments, previews it ended) is taken up once the room is given up,
  // and the drain makes what it needs next.
  bool hands_over_what_the_stop_left() const;
  void hand_over_what_the_stop_left();
  // An ended owner that never took the processing over and left segments nobody took waits a
  // moment for the previous owner to let it go.
  void wait_for_processing_to_hand_over();
  // What the other rooms' monitors and an owner without the processing left is taken up.
  void take_up_what_others_left(const ProcessingServices& services,
                                const std::set<fs::path>& skipped_sessions);
  void end_processing();
  void stop_services();
  // Hands a finished segment to the queue when it runs; else it waits on disk for the scan.
  void hand_over(const fs::path& segment, const fs::path& session);
  void log_start();
  void watch_markers();
  // A signal came, whoever took it.
  bool signal_received() const {
    return signal_logged_ || recording_signalled_ || signals_.received().has_value();
  }
  // Waits until a marker's folder changes or a second passes (0.25 s where the folders cannot
  // be watched); true once the watch is to end.
  bool wait_for_markers();
  void control_only_until_stopped();
  void detect_until_stopped();
  Step pass();
  bool storage_allows_detection();
  Detection detect_once();
  RetryWait on_source_failure(const Json& detection, const std::string& category,
                              const std::string& message, const char* error);
  Step record(const Json& stream);
  recorder::RecordingEvents recording_events();
  void recording_ended(std::string_view status);
  Step on_recording_error(const recorder::RecorderError& error);
  bool process_recorded_session(const fs::path& session);
  void close_left_sessions();
  void shut_down();

  bool stop_question();
  bool signal_stop();
  bool stopping() { return signal_stop() || stop_.is_set(); }
  // From the first notice of a stop the heartbeat says `stopping`, whatever the loop does
  // until recording has ended.
  void note_stop();
  // Every wait ends at once on a stop; true when stopped.
  bool wait(double seconds) {
    sleeper_.sleep_for(to_wait(seconds));
    return stopping();
  }
  Step wait_then_go_on(double seconds) { return wait(seconds) ? Step::end : Step::go_on; }
  // A `once` run ends with a failure; a running monitor waits and tries again.
  Step fail_or_wait(double seconds) {
    if (options_.once) {
      result_ = 1;
      return Step::end;
    }
    return wait_then_go_on(seconds);
  }
  Json details();
  void note_room_state_failure(Json& details);
  // The loop's heartbeat. A write that fails (a full disk) leaves the file to grow stale
  // while the loop goes on; the background writer keeps trying. Once the room is given up the
  // file is the next monitor's: nothing is written any more.
  void beat(std::string_view state, const Json& details = Json::object()) {
    std::lock_guard lock(heartbeat_mutex_);
    if (heartbeat_ended_) {
      return;
    }
    try {
      heartbeat_->update(stop_noticed_ ? "stopping" : state, details);
    } catch (const std::exception&) {
    }
  }
  // The room's state changes; once a stop is noticed the room is stopping, whatever the loop
  // does until recording has ended.
  void tell_room(room_state::State state, std::string reason = {}, int failures = 0,
                 std::string retry_at = {}) {
    room_state_.set(stop_noticed_ ? room_state::State::stopping : state, std::move(reason),
                    failures, std::move(retry_at));
  }
  std::string retry_time(double wait_seconds) const {
    return time_text::local_iso(clock_.now() + std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::duration<double>(wait_seconds)));
  }
  void end_heartbeat() {
    std::lock_guard lock(heartbeat_mutex_);
    heartbeat_ended_ = true;
    heartbeat_->stop("stopped");
  }

  // First, so a throw anywhere below still gives the signals back.
  StopEvent stop_;
  platform::StopSignals signals_;
  const Json& config_;
  const logging::Logger& logger_;
  const LoopOptions options_;
  platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  const std::string room_;
  const double check_interval_;
  const double retry_interval_;
  const double storage_interval_;
  const bool segment_processing_now_;
  const bool owner_;
  const bool control_only_;
  const StopMarkers stop_markers_;
  platform::FolderWatch marker_folders_;
  instance_lock::InstanceLock* room_lock_;
  // What the room is doing, for every reporter; refreshed with each heartbeat.
  room_state_writer::RoomStateWriter room_state_;

  std::optional<ProcessingServices> services_;
  std::mutex services_mutex_;
  // Under services_mutex_: what details() gave last, and whether the heartbeat is ending.
  Json last_details_ = Json{{"processing_enabled", false}};
  // What the log said last of the room record's writes: "" while they succeed.
  std::string room_state_failure_;
  bool heartbeat_closing_ = false;
  std::optional<instance_lock::InstanceLock> processing_lock_;
  // processing_lock_ is held: the heartbeat reports the queue from then on.
  std::atomic<bool> processing_lock_held_{false};
  // What the last look at an unavailable processing.lock said; each change is logged once.
  std::string processing_lock_notice_;
  // A pause or restart marker stood at the start: the run records nothing, and the owner
  // finishes the jobs of its first recovery scan before it ends.
  bool stopped_at_start_ = false;
  std::thread processing_thread_;
  StopEvent processing_done_;
  // The processing thread stops waiting for the lock.
  StopEvent lock_wait_ended_;
  // A signal came: the waits of an ending owner end at once.
  StopEvent signalled_;
  // An error that kept the processing from starting; the loop ends and passes it on.
  std::exception_ptr processing_failure_;
  std::optional<runtime_health::RuntimeHeartbeat> heartbeat_;
  // Orders the watch thread's writes before the heartbeat's end.
  std::mutex heartbeat_mutex_;
  bool heartbeat_ended_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_storage_check_;
  // The session a pause or restart ended, with the segments its recorder handled (handed over
  // or set aside) and the queue took: the rest is handed over once the room is given up.
  struct LeftSession {
    fs::path session;
    std::set<fs::path> handled;
  };
  std::optional<LeftSession> left_session_;
  // Segments of this run the queue did not take (a stop was under way, or no queue yet).
  std::set<fs::path> refused_segments_;
  int failure_streak_ = 0;
  // Recordings in a row that failed or broke off; a recording that writes resets it.
  int recording_failures_ = 0;
  // When a recording that broke off is tried again.
  std::chrono::steady_clock::time_point next_recording_try_{};
  // Final records of recordings that a full disk ended, written once the disk allows.
  std::vector<std::pair<fs::path, Json>> unwritten_records_;
  // Sessions of this room that a dead monitor left active and that could not be closed yet.
  bool stale_sessions_open_ = true;
  int result_ = 0;
  bool ended_by_stop_reason_ = false;
  std::atomic<bool> cooperative_observed_{false};
  std::atomic<bool> freeze_observed_{false};
  std::atomic<bool> signal_logged_{false};
  std::atomic<bool> stop_noticed_{false};
  // shut_down has begun: the watch thread looks for signals only.
  std::atomic<bool> loop_ended_{false};
  // Set by the recorder's own signal handling, which takes a termination request while FFmpeg
  // runs.
  std::atomic<bool> recording_signalled_{false};
  StopEvent watch_done_;
  std::thread watch_;
};

MonitorLoop::MonitorLoop(const Json& config, const logging::Logger& logger,
                         const LoopOptions& options, const LoopHooks& hooks,
                         instance_lock::InstanceLock* room_lock)
    : config_(config),
      logger_(logger),
      options_(options),
      clock_(hooks.clock != nullptr ? *hooks.clock : platform::real_clock()),
      sleeper_(hooks.sleeper != nullptr ? *hooks.sleeper : stop_),
      room_(room_id_of(config)),
      check_interval_(number_or(section(config, "monitor"), "check_interval_seconds", 60)),
      retry_interval_(number_or(section(config, "monitor"), "error_retry_seconds", 30)),
      storage_interval_(
          std::max(30.0, number_or(section(config, "storage"), "cleanup_check_seconds", 300))),
      segment_processing_now_(
          options.process_after_recording &&
          automation_settings::automation_settings(config).process_completed_segments_immediately),
      owner_(processing_owner()),
      control_only_(service::desktop_mode() && env_is_one(kMonitorSmokeEnv)),
      stop_markers_(config),
      marker_folders_(stop_markers_.folders(), stop_markers_.names()),
      room_lock_(room_lock),
      room_state_(service::coordination_runtime(config), room_, clock_) {}

MonitorLoop::~MonitorLoop() {
  if (watch_.joinable()) {
    watch_done_.set();
    marker_folders_.wake();
    watch_.join();
  }
  if (processing_thread_.joinable()) {
    processing_done_.set();
    lock_wait_ended_.set();
    processing_thread_.join();
  }
}

Json MonitorLoop::details() {
  std::lock_guard lock(services_mutex_);
  // The final writes repeat what was last read: a look at the task database that hangs must
  // not keep the heartbeat's writer alive past the release of the room, whose next monitor
  // writes the same file.
  if (heartbeat_closing_) {
    return last_details_;
  }
  room_state_.refresh();
  Json details = {{"processing_enabled", processing_lock_held_.load()}};
  note_room_state_failure(details);
  if (services_) {
    details["pipeline"] = services_->pipeline_health ? services_->pipeline_health() : Json();
    details["manual_import"] = services_->manual_import_health ? services_->manual_import_health()
                                                               : Json{{"running", false}};
  }
  last_details_ = details;
  return details;
}

// A room record that cannot be written (a full runtime folder) reads as not known: the
// heartbeat, written elsewhere, tells the status why, and the log says it once per change.
void MonitorLoop::note_room_state_failure(Json& details) {
  const std::string failure = room_state_.write_failure();
  if (failure == room_state_failure_) {
    if (!failure.empty()) {
      details["room_state_error"] = failure;
    }
    return;
  }
  if (failure.empty()) {
    logger_->info("运行状态已恢复写入");
  } else {
    logger_->warn("{}；该直播间的状态暂时无法确认，录制不受影响", failure);
  }
  room_state_failure_ = failure;
  details["room_state_error"] = failure;
}

bool MonitorLoop::stop_question() {
  if (!stop_markers_.requested()) {
    return false;
  }
  cooperative_observed_ = true;
  note_stop();
  return true;
}

// A received signal is logged once, by whichever thread notices it first.
bool MonitorLoop::signal_stop() {
  const auto signal = signals_.take();
  if (!signal) {
    return false;
  }
  if (!signal_logged_.exchange(true)) {
    logger_->info("收到停止信号：{}",
                  *signal == platform::StopSignal::interrupt ? "SIGINT" : "SIGTERM");
  }
  note_stop();
  // A signal ends whatever processing is still being taken in, also a first scan that a
  // stop marker at the start let run, and the jobs not begun: the process ends at once.
  abandon_processing();
  stop_.set();
  return true;
}

void MonitorLoop::note_stop() {
  if (!stop_noticed_.exchange(true)) {
    beat("stopping");
    tell_room(room_state::State::stopping);
    refuse_new_processing();
  }
}

// Taken as soon as a stop is noticed, so the recording's stop never waits behind a preview
// being cut or a scan; the accepted jobs run on until the drain.
void MonitorLoop::refuse_new_processing() { tell_services(&ProcessingServices::refuse_new_work); }

// Also while the drain runs: the services stay in place until their stop has returned.
void MonitorLoop::abandon_processing() {
  signalled_.set();
  lock_wait_ended_.set();
  tell_services(&ProcessingServices::abandon_waiting_jobs);
}

void MonitorLoop::tell_services(std::function<void()> ProcessingServices::*step) {
  std::function<void()> call;
  {
    std::lock_guard lock(services_mutex_);
    if (services_) {
      call = (*services_).*step;
    }
  }
  if (call) {
    call();
  }
}

// A marker is looked at as soon as its folder changes, so a pause or freeze is noticed at once;
// a received signal within a second. Where the folders cannot be watched, the markers are
// looked at every 0.25 s.
// Once a stop is seen only signals are looked for, until the processing has ended too: a
// signal during the drain ends it at once.
void MonitorLoop::watch_markers() {
  platform::set_current_thread_name("vosket-update-freeze");
  bool stop_seen = false;
  bool recording_signal_seen = false;
  do {
    if (signal_stop()) {
      stop_seen = true;
      continue;
    }
    if (recording_signalled_ && !recording_signal_seen) {
      // The recorder stops FFmpeg for it; the loop ends with the recording.
      recording_signal_seen = true;
      stop_seen = true;
      note_stop();
      abandon_processing();
      continue;
    }
    // After the loop a marker asks nothing more: the processing ends as the loop's end decided.
    if (!stop_seen && !loop_ended_ && stop_question()) {
      if (stop_markers_.freeze_requested()) {
        freeze_observed_ = true;
      }
      stop_.set();
      stop_seen = true;
    }
  } while (!wait_for_markers());
}

bool MonitorLoop::wait_for_markers() {
  if (!marker_folders_.active()) {
    return watch_done_.wait_for(kStopWatchInterval);
  }
  marker_folders_.wait(kSignalWatchInterval);
  return watch_done_.is_set();
}

void MonitorLoop::start_processing_owner() {
  if (!segment_processing_now_ || !owner_ || control_only_) {
    return;
  }
  processing_lock_.emplace(service::processing_lock_path(config_));
  take_processing_lock();
  processing_thread_ = std::thread([this] { own_processing(); });
}

// Two owners never process at once: the services start only once the lock is held, and the
// heartbeat of the queue is written by its holder alone.
void MonitorLoop::own_processing() {
  platform::set_current_thread_name(kProcessingThreadName);
  bool waited = false;
  while (!processing_lock_held_) {
    waited = true;
    if (lock_wait_ended_.wait_for(kProcessingLockRetry) || take_processing_lock()) {
      break;
    }
  }
  if (!processing_lock_held_) {
    return;
  }
  if (waited) {
    logger_->info("已接管统一处理队列");
  }
  std::function<void()> recover;
  try {
    auto started = start_processing_services(config_, logger_, stage_chains::make_stage_chains());
    std::lock_guard lock(services_mutex_);
    services_ = std::move(started);
    recover = services_->recover;
  } catch (...) {
    processing_failure_ = std::current_exception();
    processing_lock_held_ = false;
    processing_lock_->release();
    stop_.set();
    return;
  }
  // With the services in place the recorder hands its segments over while the scan runs (it
  // probes every unfinished segment), and a stop cuts the scan short.
  if (recover && (finish_first_scan() || !processing_done_.is_set())) {
    recover();
  }
}

bool MonitorLoop::take_processing_lock() {
  try {
    processing_lock_->acquire();
    processing_lock_held_ = true;
    return true;
  } catch (const instance_lock::InstanceAlreadyRunning&) {
    note_processing_lock_unavailable("");
  } catch (const std::exception& error) {
    note_processing_lock_unavailable(processing_lock_failure_text(error));
  }
  return false;
}

// The lock is tried every second while it is unavailable; what stands in the way is logged
// when it changes, not at every try. Only a monitor of ours is a previous owner finishing its
// work: a program that holds the file, a file that is a link or a folder, or a holder that
// has been stopped keeps processing from running until someone acts, and is named.
void MonitorLoop::note_processing_lock_unavailable(const std::string& failure) {
  const service::ProcessingLockState state = service::processing_lock_state(config_);
  using Kind = service::ProcessingLockState::Kind;
  std::string notice;
  if (state.kind == Kind::monitor) {
    notice = "上一个监控进程仍在完成已接收的处理任务；本场录制照常进行，处理队列将在其结束后接管";
  } else if (!state.reason.empty()) {
    notice = "录播处理暂时无法进行：" + state.reason;
  } else if (!failure.empty()) {
    notice = "录播处理暂时无法进行：" + failure;
  }
  if (notice.empty() || notice == processing_lock_notice_) {
    return;
  }
  processing_lock_notice_ = notice;
  if (state.kind == Kind::monitor) {
    logger_->info(notice);
  } else {
    logger_->warn(notice);
  }
}

// The drain of the accepted work, after the room lock has gone; the processing lock is held
// until it has ended, so the next owner takes over only then.
void MonitorLoop::end_processing() {
  processing_done_.set();
  const bool hand_over_left = hands_over_what_the_stop_left();
  if (hand_over_left) {
    wait_for_processing_to_hand_over();
  }
  lock_wait_ended_.set();
  // Stopped before the thread is joined: a first scan still under way ends at the stop. A
  // thread still starting the services puts them in place before it ends, so they are looked
  // for again after the join. A run that records nothing lets that scan finish first, and
  // one that hands over what its stop left keeps them (the stop refused new work already).
  if (!finish_first_scan() && !hand_over_left) {
    stop_services();
  }
  if (processing_thread_.joinable()) {
    processing_thread_.join();
  }
  if (hand_over_left) {
    hand_over_what_the_stop_left();
  }
  stop_services();
  if (processing_lock_) {
    processing_lock_held_ = false;
    processing_lock_->release();
  }
}

bool MonitorLoop::hands_over_what_the_stop_left() const {
  // An installer waits for the processing to end, so its freeze leaves the rest to the
  // backend it installs; a signal ends the process at once.
  return cooperative_observed_ && !freeze_observed_ && !stop_markers_.freeze_requested() &&
         !signal_received();
}

// Recording has ended and the room is free, so nothing here holds up a pause's answer: the
// segments the stop left are handed over, the previews it ended are asked for again, and the
// drain then makes what each needs next: its processing, or a waiting session's confirmation
// samples. The other rooms' last segments are the next owner's scan's, as while recording.
void MonitorLoop::hand_over_what_the_stop_left() {
  std::optional<ProcessingServices> services;
  {
    std::lock_guard lock(services_mutex_);
    services = services_;
  }
  if (!services) {
    return;  // no queue was ever taken over: the next owner's scan finds them
  }
  services->take_work_again();
  std::set<fs::path> handed_over;
  if (left_session_) {
    logger_->info("录制已安全结束，正在处理本场已完成的录制分段，完成后监控进程退出");
    recorder::hand_over_session_segments(
        left_session_->session, config_, logger_,
        [&](const fs::path& segment, const fs::path& session) {
          services->submit(segment, session);
        },
        left_session_->handled, [this] { return signal_received(); });
    std::error_code error;
    handed_over.insert(fs::weakly_canonical(left_session_->session, error));
  }
  // Its short segments were kept aside on purpose: the scan passes over the session.
  if (services->take_up_unbegun && !signal_received()) {
    take_up_what_others_left(*services, handed_over);
  }
}

// The owner before it may be about to let the processing go: it does so once it has nothing
// left to do while this monitor ran (wait_for_others_to_end), so a few seconds tell.
void MonitorLoop::wait_for_processing_to_hand_over() {
  const bool left_work = left_session_.has_value() || !refused_segments_.empty();
  if (processing_lock_held_ || !processing_lock_ || !left_work) {
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + kPreviousOwnerGrace;
  while (!processing_lock_held_ && !signalled_.is_set() &&
         std::chrono::steady_clock::now() < give_up) {
    signalled_.wait_for(kProcessingLockRetry);
  }
  if (!processing_lock_held_) {
    logger_->info("录制已安全结束，本场已完成的录制分段由仍在处理的监控进程接手");
  }
}

// A pause ends every room's monitor at once, and a monitor started meanwhile may have
// recorded without the processing (it waited for this owner's lock): the finished segments
// they leave, which the scans while recording would have taken up, are looked for until the
// other rooms' monitors have ended (a minute at most) and the queue has nothing left. A new
// owner takes the processing over right after, and the rest up with it.
void MonitorLoop::take_up_what_others_left(const ProcessingServices& services,
                                           const std::set<fs::path>& skipped_sessions) {
  const fs::path owner_lock = service::monitor_lock_path(config_);
  const auto rooms_given_up = std::chrono::steady_clock::now() + kOtherRoomsWait;
  // The locks held at the last scan: a monitor's segments are all on disk once it lets its
  // room go. Once the queue is idle, the last scans are made; previews that fail at each
  // (a broken FFmpeg) are asked for twice at most.
  std::optional<std::set<fs::path>> scanned_with;
  int idle_scans = 0;
  while (!signalled_.is_set()) {
    std::set<fs::path> held;
    for (const auto& [lock, pid] : service::active_desktop_monitor_locks(config_)) {
      held.insert(lock);
    }
    const bool rooms_ending = !held.empty() && held.count(owner_lock) == 0 &&
                              std::chrono::steady_clock::now() < rooms_given_up;
    const bool idle = !services.idle || services.idle();
    if (!scanned_with || held != *scanned_with || (idle && !rooms_ending)) {
      const int queued = services.take_up_unbegun(skipped_sessions);
      scanned_with = held;
      if (!rooms_ending && idle && (queued == 0 || ++idle_scans >= 2)) {
        return;
      }
    }
    signalled_.wait_for(kProcessingLockRetry);
  }
}

void MonitorLoop::stop_services() {
  std::optional<ProcessingServices> services;
  {
    std::lock_guard lock(services_mutex_);
    services = services_;
  }
  if (services && services->stop) {
    const bool drain =
        (options_.once && !ended_by_stop_reason_) || freeze_observed_ || cooperative_observed_;
    services->stop(drain ? processing_queue::StopMode::drain : processing_queue::StopMode::stop);
  }
  // Left in place until their stop returned, so a signal meanwhile still reaches them.
  std::lock_guard lock(services_mutex_);
  services_.reset();
}

void MonitorLoop::hand_over(const fs::path& segment, const fs::path& session) {
  std::function<bool(const fs::path&, const fs::path&)> submit;
  {
    std::lock_guard lock(services_mutex_);
    if (services_) {
      submit = services_->submit;
    }
  }
  if (!submit || !submit(segment, session)) {
    std::error_code error;
    refused_segments_.insert(fs::weakly_canonical(segment, error));
  }
}

void MonitorLoop::log_start() {
  storage::log_disk_status(config_, logger_, "启动磁盘检查");
  logger_->info(kRule);
  logger_->info("开始监测主播：{}", text_or(section(config_, "anchor"), "name"));
  logger_->info("检测间隔：{}秒", text_or(section(config_, "monitor"), "check_interval_seconds"));
  logger_->info("开播后自动录制：是");
  logger_->info("每个录制分段自动生成成片：{}", options_.process_after_recording ? "是" : "否");
  if (segment_processing_now_) {
    logger_->info(
        "处理方式：{}分段完成即入后台队列，录制持续进行",
        segment_length_text(number_or(section(config_, "recording"), "segment_seconds", 0)));
  }
  logger_->info(kRule);
}

void MonitorLoop::control_only_until_stopped() {
  logger_->info("Windows构建监控控制探针已启动；不访问直播网络");
  beat("monitoring", {{"control_smoke", true}, {"startup_complete", true}});
  tell_room(room_state::State::watching);
  while (!wait(std::chrono::duration<double>(kStopWatchInterval).count())) {
  }
}

void MonitorLoop::detect_until_stopped() {
  beat("monitoring", {{"startup_complete", true}});
  while (!stopping()) {
    beat("monitoring");
    if (pass() == Step::end) {
      return;
    }
  }
}

// Never called while recording: only the sessions this monitor is not writing are touched.
void MonitorLoop::close_left_sessions() {
  for (auto it = unwritten_records_.begin(); it != unwritten_records_.end();) {
    try {
      recorder::write_session_record(it->first, it->second);
      logger_->warn("已关闭异常中断的录制会话：{}", it->first.string());
      it = unwritten_records_.erase(it);
    } catch (const recorder::RecorderError&) {
      ++it;
    }
  }
  if (stale_sessions_open_) {
    stale_sessions_open_ = !recorder::close_stale_sessions(
                                utils::get_project_paths(config_).recordings, room_, logger_)
                                .left_open.empty();
  }
}

MonitorLoop::Step MonitorLoop::pass() {
  close_left_sessions();
  if (!storage_allows_detection()) {
    return wait_then_go_on(retry_interval_);
  }
  const Detection found = detect_once();
  switch (found.kind) {
    case Detection::Kind::stopped:
      return Step::end;
    case Detection::Kind::failed:
      return fail_or_wait(found.wait_seconds);
    case Detection::Kind::offline:
    case Detection::Kind::unavailable:
      return options_.once ? Step::end : wait_then_go_on(found.wait_seconds);
    case Detection::Kind::live:
      break;
  }
  return record(found.stream);
}

// The disk is looked at every storage interval; below the safety line nothing is detected.
bool MonitorLoop::storage_allows_detection() {
  const auto now = clock_.monotonic();
  if (last_storage_check_ &&
      now - *last_storage_check_ < std::chrono::duration<double>(storage_interval_)) {
    return true;
  }
  last_storage_check_ = now;
  try {
    cleanup::sweep_scheduled_cleanup(config_, logger_);
  } catch (const std::exception& error) {
    logger_->warn("定时空间清理失败：{}", error.what());
  }
  const Json disk = storage::log_disk_status(config_, logger_);
  if (disk["recording_allowed"].get<bool>()) {
    return true;
  }
  beat("blocked_low_disk", {{"free_gb", disk["free_gb"]}});
  tell_room(room_state::State::low_disk, std::string(kLowDiskReason));
  logger_->error("磁盘空间不足，暂不启动新录制");
  return false;
}

MonitorLoop::Detection MonitorLoop::detect_once() {
  Json detection;
  try {
    detection = douyin::detect_live_stream(room_, config_, logger_);
  } catch (const douyin::DouyinError& error) {
    const std::string category =
        error.category().empty() ? std::string(douyin::kCategoryNetwork) : error.category();
    const RetryWait next = on_source_failure(Json{{"status", "source_unavailable"}}, category,
                                             source_failure_message(category), error.what());
    return {Detection::Kind::failed, Json(), next.seconds};
  }
  if (stopping()) {
    return {};
  }

  const Json best = detection.value("best_stream", Json());
  if (!best.is_object()) {
    const std::string status = text_or(detection, "status", "source_unavailable");
    const std::string reason = text_or(detection, "reason", "直播源暂不可用");
    if (status == "offline" && reliable_offline_evidence(detection)) {
      failure_streak_ = 0;
      // A live that has ended leaves no recording failing.
      recording_failures_ = 0;
      Json details = source_heartbeat_details(detection, Json(), reason, {}, Offline::confirmed);
      details["recording_failures"] = 0;
      beat("offline", details);
      tell_room(room_state::State::offline);
      logger_->info("当前未开播");
      return {Detection::Kind::offline, Json(), check_interval_};
    }
    std::string category = text_or(detection, "failure_category");
    if (category.empty()) {
      category = status == "unverified" ? std::string(douyin::kCategoryProbeFailed)
                                        : std::string(douyin::kCategoryRestricted);
    }
    const RetryWait next =
        on_source_failure(detection, category, source_failure_message(category, reason), nullptr);
    return {Detection::Kind::unavailable, Json(), next.seconds};
  }

  failure_streak_ = 0;
  logger_->info("检测到开播：{}x{} | {} | {:.3f}fps", text_or(best, "width"),
                text_or(best, "height"), text_or(best, "codec"), number_or(best, "fps", 0.0));
  beat("live_source_verified",
       source_heartbeat_details(
           detection, best,
           text_or(best, "source_quality_note", text_or(detection, "reason", "已验证直播源"))));
  Json stream = best;
  if (detection.contains("quality_diagnostic")) {
    stream["quality_diagnostic"] = detection["quality_diagnostic"];
  }
  return {Detection::Kind::live, std::move(stream), 0};
}

// A detection that failed (`error` when it threw) or found no usable source: the streak
// grows, the heartbeat and the log say when the next try comes, and the third failure in a
// row queues one diagnostic.
RetryWait MonitorLoop::on_source_failure(const Json& detection, const std::string& category,
                                         const std::string& message, const char* error) {
  ++failure_streak_;
  const RetryWait next = source_retry_schedule(failure_streak_, retry_interval_, check_interval_);
  Json details = source_heartbeat_details(detection, Json(), message, category);
  if (error != nullptr) {
    details["error"] = logging::loggable_text(error);
    beat("monitor_error", details);
    logger_->error("直播检测失败：{}", details["error"].get<std::string>());
    logger_->warn("直播源检测受限；{}秒后{}", seconds_text(next.seconds),
                  retry_text(next, failure_streak_));
  } else {
    beat("source_unavailable", details);
    logger_->warn("直播源检测受限：{}；{}秒后{}", logging::loggable_text(message),
                  seconds_text(next.seconds), retry_text(next, failure_streak_));
  }
  tell_room(room_state::State::source_failing, message, failure_streak_, retry_time(next.seconds));
  if (failure_streak_ == SOURCE_IMMEDIATE_RETRY_LIMIT) {
    diagnostic_upload::queue_failure_diagnostic(config_, "live_source_failure",
                                                room_ + ":" + category + ":" + now_text(), message,
                                                logger_);
  }
  return next;
}

MonitorLoop::Step MonitorLoop::record(const Json& stream) {
  const Json disk = storage::disk_status(config_);
  if (!disk["recording_allowed"].get<bool>()) {
    logger_->error("检测到直播，但磁盘仅剩{:.2f}GB；为避免文件损坏，本轮不开始录制",
                   disk["free_gb"].get<double>());
    tell_room(room_state::State::low_disk, std::string(kLowDiskReason));
    return fail_or_wait(retry_interval_);
  }
  if (stopping()) {
    return Step::end;
  }

  // The live is found and its recorder starts: no longer a wait, not yet a recording.
  tell_room(room_state::State::recording_starting, std::string(kRecordingStartingReason),
            recording_failures_);
  beat("recording", {{"stream_width", stream.value("width", Json())},
                     {"stream_height", stream.value("height", Json())},
                     {"stream_codec", stream.value("codec", Json())},
                     {"stream_fps", stream.value("fps", Json())}});
  recorder::RecordResult recorded;
  try {
    recorder::SegmentCallback on_segment = nullptr;
    if (segment_processing_now_ && owner_) {
      on_segment = [this](const fs::path& segment, const fs::path& session) {
        hand_over(segment, session);
      };
    }
    recorded = recorder::record_stream(
        stream, config_, logger_,
        options_.record_seconds > 0 ? std::optional<std::int64_t>(options_.record_seconds)
                                    : std::nullopt,
        std::move(on_segment), [this] { return stop_question(); }, platform::real_clock(),
        platform::real_sleeper(), &recording_signalled_, recording_events());
  } catch (const recorder::RecorderError& error) {
    return on_recording_error(error);
  }
  const bool interrupted = recorded.status == recorder::kStatusInterrupted;
  if (!interrupted) {
    recording_failures_ = 0;
  }
  beat("post_recording",
       {{"last_session", recorded.session_dir.string()},
        {"stop_reason", recorded.stop_reason ? Json(*recorded.stop_reason) : Json(nullptr)},
        {"recording_failures", recording_failures_}});
  // Without the segment queue the owner processes the whole session before the next detection.
  if (options_.process_after_recording && !segment_processing_now_ && owner_ &&
      !recorded.segments.empty() && !process_recorded_session(recorded.session_dir) &&
      options_.once) {
    result_ = 1;
    return Step::end;
  }
  if (should_exit_after_recording(recorded)) {
    ended_by_stop_reason_ = true;
    if (segment_processing_now_ && owner_) {
      LeftSession left{recorded.session_dir, recorded.handled_segments};
      for (const fs::path& refused : refused_segments_) {
        left.handled.erase(refused);
      }
      left_session_ = std::move(left);
    }
    return Step::end;
  }
  if (options_.once) {
    return Step::end;
  }
  // A recording that broke off is tried again at the time its room names.
  return wait_then_go_on(
      interrupted
          ? std::max(
                0.0,
                std::chrono::duration<double>(next_recording_try_ - clock_.monotonic()).count())
          : retry_interval_);
}

recorder::RecordingEvents MonitorLoop::recording_events() {
  recorder::RecordingEvents events;
  events.writing = [this] {
    // FFmpeg writes: the room records, and the failures before are over.
    recording_failures_ = 0;
    tell_room(room_state::State::recording);
  };
  events.ended = [this](std::string_view status) { recording_ended(status); };
  events.stop_words = [this] { return stop_markers_.words(); };
  return events;
}

// FFmpeg has ended: nothing records the room from now on, however long the last segments'
// hand-over takes. One that broke off after writing (killed, crashed, its input gone bad) is a
// failure of the room's recording: the room says so at once, with its next try.
void MonitorLoop::recording_ended(std::string_view status) {
  if (status == recorder::kStatusFailed) {
    return;  // the recorder's error follows: on_recording_error
  }
  if (status != recorder::kStatusInterrupted) {
    tell_room(room_state::State::watching);
    return;
  }
  ++recording_failures_;
  const double wait_seconds = recording_retry_seconds(retry_interval_, recording_failures_);
  next_recording_try_ = clock_.monotonic() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::duration<double>(wait_seconds));
  const std::string retry_at = retry_time(wait_seconds);
  tell_room(room_state::State::recording_failing, std::string(kInterruptedReason),
            recording_failures_, retry_at);
  logger_->warn("{}；{}秒后重新检测并录制", kInterruptedReason, seconds_text(wait_seconds));
  if (recording_failures_ == 1) {
    diagnostic_upload::queue_failure_diagnostic(config_, "recording_failure",
                                                room_ + ":" + now_text() + ":interrupted",
                                                std::string(kInterruptedReason), logger_);
  }
}

// A recorder that fails every time (a broken FFmpeg) records nothing while the room is live:
// the waits grow, the status names the room from the heartbeat, and one diagnostic tells of the
// whole run of failures.
MonitorLoop::Step MonitorLoop::on_recording_error(const recorder::RecorderError& error) {
  const std::string reason = logging::loggable_text(error.what());
  ++recording_failures_;
  const double wait_seconds = recording_retry_seconds(retry_interval_, recording_failures_);
  const std::string retry_at = retry_time(wait_seconds);
  const std::string seller_reason = local_logs::sanitize_consumer_error(reason);
  beat("recording_error", {{"error", reason},
                           {"recording_failures", recording_failures_},
                           {"recording_failure", seller_reason},
                           {"recording_retry_at", retry_at}});
  tell_room(room_state::State::recording_failing,
            text::collapse_whitespace(seller_reason).empty()
                ? std::string("录制失败")
                : "录制失败：" + text::collapse_whitespace(seller_reason),
            recording_failures_, retry_at);
  logger_->error("录制失败：{}", reason);
  if (recording_failures_ == 1) {
    diagnostic_upload::queue_failure_diagnostic(
        config_, "recording_failure", room_ + ":" + now_text() + ":" + reason, reason, logger_);
  }
  const auto* unwritten = dynamic_cast<const recorder::SessionRecordError*>(&error);
  if (unwritten != nullptr && unwritten->record().is_object()) {
    unwritten_records_.emplace_back(unwritten->session_dir(), unwritten->record());
    // A stop that ends the monitor still ends it when the record could not be written.
    recorder::RecordResult stopped;
    const Json reason = unwritten->record().value("stop_reason", Json());
    stopped.stop_reason =
        reason.is_string() ? std::optional<std::string>(reason.get<std::string>()) : std::nullopt;
    if (should_exit_after_recording(stopped)) {
      ended_by_stop_reason_ = true;
      return Step::end;
    }
  }
  return fail_or_wait(wait_seconds);
}

// False when the pipeline failed; the failure is logged with the command that reruns it.
bool MonitorLoop::process_recorded_session(const fs::path& session) {
  try {
    pipeline::run_pipeline(session, config_, logger_, {.force = options_.force_pipeline});
    return true;
  } catch (const std::exception& error) {
    const std::string reason = logging::loggable_text(error.what());
    logger_->error("自动后处理失败：{}", reason);
    logger_->error("可稍后重新处理：vosketra-dev main --process-session \"{}\"", session.string());
    diagnostic_upload::queue_failure_diagnostic(
        config_, diagnostic_upload::failure_category("pipeline", reason),
        session.string() + ":" + now_text() + ":" + reason, reason, logger_);
    return false;
  }
}

// Recording has ended: the room is given up first, so its next monitor may record at once,
// and only then is the accepted processing finished.
void MonitorLoop::shut_down() {
  loop_ended_ = true;
  beat("stopping");
  {
    std::lock_guard lock(services_mutex_);
    heartbeat_closing_ = true;
  }
  // The room's heartbeat file and state belong to whoever holds the room lock next.
  end_heartbeat();
  room_state_.end(room_state::State::stopped);
  if (room_lock_ != nullptr) {
    room_lock_->release();
  }
  end_processing();
  if (watch_.joinable()) {
    // The watch thread waits on this event or on the markers' folders between its looks, so
    // the join is immediate.
    watch_done_.set();
    marker_folders_.wake();
    watch_.join();
  }
}

int MonitorLoop::run() {
  const auto paths = utils::ensure_directories(config_);
  const fs::path heartbeat_path =
      paths.account_runtime / (owner_ ? std::string(runtime_health::kMonitorHealthName)
                                      : runtime_health::monitor_room_health_name(room_));
  heartbeat_.emplace(heartbeat_path, "monitor", runtime_health::kDefaultInterval,
                     [this] { return details(); });
  heartbeat_->start();
  heartbeat_->update("starting", {{"anchor_room_id", room_}});
  tell_room(room_state::State::watching);
  if (stop_question()) {
    freeze_observed_ = update_protocol::valid_update_freeze_request(config_);
    // An installer waits for the processing to end: only a pause or restart lets it run.
    stopped_at_start_ = !freeze_observed_;
    stop_.set();
  }
  watch_ = std::thread([this] { watch_markers(); });
  try {
    // A monitor that died while recording left its session at `recording`, which would keep
    // the workspace busy for ever; only the lock holder may close its room's sessions.
    close_left_sessions();
    start_processing_owner();
    log_start();
    if (control_only_) {
      control_only_until_stopped();
    } else {
      detect_until_stopped();
    }
  } catch (...) {
    shut_down();
    throw;
  }
  shut_down();
  if (processing_failure_) {
    std::rethrow_exception(processing_failure_);
  }
  return result_;
}

}  // namespace

int monitor_loop(const Json& config, const logging::Logger& logger, const LoopOptions& options,
                 const LoopHooks& hooks, instance_lock::InstanceLock* room_lock) {
  return MonitorLoop(config, logger, options, hooks, room_lock).run();
}

// ---- The process -----------------------------------------------------------------------------

int main(const std::vector<std::string>& arguments) {
  const auto line = parse_command_line(arguments);
  if (!line) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  Json config;
  try {
    config = config::load_config();
    apply_anchor_from_environment(config);
  } catch (const config::ConfigError& error) {
    std::cout << "配置错误：" << error.what() << std::endl;
    return 1;
  }
  const auto logger = utils::setup_logger(config);
  // The session's tokens and the stored keys are as secret as the configured ones in a log line.
  try {
    installation_secrets::remember_installation_secrets(utils::get_project_paths(config).runtime,
                                                        config);
  } catch (const std::exception& failure) {
    logger->warn("无法读取本机保存的密钥：{}", failure.what());
  }
  const bool monitoring = !line->check && !line->process_session;
  if (const std::string issues = verify_environment(config, logger); !issues.empty()) {
    if (monitoring) {
      report_exit(config, "启动检查未通过：" + issues);
    }
    return 1;
  }
  transcriber::use_learned_vocabulary();
  if (line->record_seconds && *line->record_seconds <= 0) {
    logger->error("--record-seconds必须大于0");
    return 1;
  }
  AwakeGuard awake(config, logger);
  if (!line->check) {
    awake.start();
  }
  if (line->process_session) {
    try {
      pipeline::run_pipeline(*line->process_session, config, logger, {.force = line->force});
      return 0;
    } catch (const std::exception& error) {
      const std::string reason = logging::loggable_text(error.what());
      logger->error("会话处理失败：{}", reason);
      diagnostic_upload::queue_failure_diagnostic(
          config, diagnostic_upload::failure_category("pipeline", reason),
          *line->process_session + ":" + now_text() + ":" + reason, reason, logger);
      return 1;
    }
  }
  const std::string room = room_id_of(config);
  if (line->check) {
    const auto check_failed = [&](const std::exception& error) {
      const std::string reason = logging::loggable_text(error.what());
      logger->error("完整环境检查失败：{}", reason);
      const std::string stage = diagnostic_upload::failure_category("environment_check", reason);
      diagnostic_upload::queue_failure_diagnostic(
          config, stage, "check:" + now_text() + ":" + reason, reason, logger);
      return 1;
    };
    try {
      analyzer::check_api_key(config, logger);
      const Json result = douyin::detect_live_stream(room, config, logger);
      logger->info("直播检测状态：{}", text_or(result, "status"));
      logger->info("Vosket-AI完整环境检查通过");
      return 0;
    } catch (const analyzer::AnalyzerError& error) {
      return check_failed(error);
    } catch (const douyin::DouyinError& error) {
      return check_failed(error);
    }
  }
  const bool owner = processing_owner();
  const fs::path lock_path =
      owner ? service::monitor_lock_path(config) : service::monitor_room_lock_path(config, room);
  instance_lock::InstanceLock lock(lock_path);
  try {
    lock.acquire();
  } catch (const instance_lock::InstanceAlreadyRunning& error) {
    logger->error(error.what());
    return 2;
  }
  LoopOptions options;
  options.once = line->once;
  options.record_seconds = line->record_seconds.value_or(0);
  options.process_after_recording =
      automation_settings::automation_settings(config).process_after_recording && !line->no_process;
  options.force_pipeline = line->force;
  try {
    return monitor_loop(config, logger, options, {}, &lock);
  } catch (const pipeline::PipelineError& error) {
    const std::string reason = logging::loggable_text(error.what());
    logger->error("流水线错误：{}", reason);
    diagnostic_upload::queue_failure_diagnostic(
        config, diagnostic_upload::failure_category("pipeline", reason),
        "pipeline:" + now_text() + ":" + reason, reason, logger);
    report_exit(config, "处理流水线出错：" + local_logs::sanitize_consumer_error(reason));
    return 1;
  } catch (const std::exception& error) {
    report_exit(config, "监控进程出错：" + local_logs::sanitize_consumer_error(error.what()));
    throw;
  }
}

}  // namespace vosketra::main
