/*
 * Runs the live monitor process: it reads the command line and configuration, checks the
 * environment, then either makes one detection or takes the instance lock and enters the monitor
 * loop. Each pass of the loop checks the disk when due, asks for a live stream, records it if one
 * is verified, and waits. A watch thread polls signals and marker files beside it and sets a
 * shared stop event that ends the waits. A heartbeat reports each state on the way. All exits from
 * the loop go through one shutdown step, which joins the thread before the locals it uses
 * disappear.
 */
#include "core/main.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/anchors.hpp"
#include "core/config.hpp"
#include "core/diagnostic_upload.hpp"
#include "core/douyin.hpp"
#include "core/instance_lock.hpp"
#include "core/media_probe.hpp"
#include "core/runtime_health.hpp"
#include "core/service.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "core/update_protocol.hpp"
#include "core/utils.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::main {
namespace {

namespace fs = std::filesystem;
using Milliseconds = std::chrono::milliseconds;

// Pause between two looks of the watch thread, and the step of the control-only loop. A longer
// value would delay both the reaction to markers and the join at shutdown.
constexpr auto kStopWatchInterval = Milliseconds(250);
constexpr std::string_view kRule = "=======================================================";
constexpr std::string_view kUsage =
    "usage: vosketra-backend [-h] [--check] [--once] [--record-seconds RECORD_SECONDS] "
    "[--no-process] [--process-session PROCESS_SESSION] [--force]";
constexpr std::string_view kGenericSourceFailure = "直播源检测受限；当前未确认主播是否开播";

// The optional fields keep "not given" apart from a given value: main rejects an explicit 0 for
// record_seconds, while a missing one means no limit.
struct CommandLine {
  bool check = false;
  bool once = false;
  std::optional<long long> record_seconds;
  bool no_process = false;
  std::optional<std::string> process_session;
  bool force = false;
};

// The stop event: set by a signal (through the flag), the watch thread or the loop itself.
class StopEvent {
 public:
  // The flag changes under the mutex so that a waiter between its check and its sleep cannot miss
  // the notification. It is never cleared again; one event serves one run of the loop.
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
  bool wait_for(Milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The predicate hides spurious wake-ups and makes the call return at once when the event was
    // set before the wait began.
    return changed_.wait_for(lock, duration, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// The handler may interrupt any code, so it only stores into this type; taking a mutex, logging or
// notifying a condition variable there could deadlock or corrupt state.
volatile std::sig_atomic_t g_signal_received = 0;
extern "C" void note_signal(int signal_number) { g_signal_received = signal_number; }

// The dispositions in force before the loop, kept so that its caller gets them back afterwards.
struct PreviousHandlers {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

// Signal handlers only set a flag; the watch thread logs and sets the stop event.
PreviousHandlers install_stop_handlers() {
  // Clears a signal left from an earlier run in the same process. This must come before the
  // handlers are installed, or a signal arriving in between would be wiped out.
  g_signal_received = 0;
  PreviousHandlers previous;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous.interrupt);
  sigaction(SIGTERM, &action, &previous.terminate);
  return previous;
}

void restore_signal_handlers(const PreviousHandlers& previous) {
  sigaction(SIGINT, &previous.interrupt, nullptr);
  sigaction(SIGTERM, &previous.terminate, nullptr);
}

// Gives nullopt for an unknown argument, a missing value or a bad number, and main then prints the
// usage and exits with 2. Index 0 is the program name and is skipped.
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
        // stoll stops at the first character it cannot use: "60s" gives 60 with used = 2 of 3,
        // which the length check turns down. Text without digits and numbers out of range throw
        // instead.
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
  // An unset variable counts as "1", so a process started by hand owns the processing; any other
  // value makes it a monitor for its room only.
  return platform::get_env(utils::kProcessorOwnerEnv).value_or("1") == "1";
}

const Json& empty_object() {
  // Static, so that references to it stay valid after the call.
  static const Json empty = Json::object();
  return empty;
}

const Json& section(const Json& config, const char* name) {
  // The caller gets a reference, not a copy. Code that holds on to it, as the loop does with its
  // monitor section, needs the configuration to stay alive and unchanged.
  return json_text::object_or_empty(config, name);
}

using json_text::number_or;
using json_text::text_or;

// The anchor named by the supervisor replaces the configured one for this process.
void apply_anchor_from_environment(Json& config) {
  const std::string name = text::trim(platform::get_env(utils::kAnchorNameEnv).value_or(""));
  const std::string room = text::trim(platform::get_env(utils::kAnchorRoomIdEnv).value_or(""));
  // Both values are needed; with only one of them, or a room that is not all digits, the
  // configured anchor stays in force.
  if (name.empty() || !text::is_ascii_digits(room)) {
    return;
  }
  Json anchor = {{"name", name}, {"room_id", room}, {"desired_products", Json::array()}};
  const auto list = config.find("anchors");
  if (list != config.end() && list->is_array()) {
    for (const auto& entry : *list) {
      // The match goes by room, not by name, so a renamed anchor keeps its desired products. The
      // first match wins; without one the list stays empty.
      if (entry.is_object() && text::trim(text_or(entry, "room_id")) == room) {
        anchor["desired_products"] =
            anchors::normalize_desired_products(entry.value("desired_products", Json()));
        break;
      }
    }
  }
  // Replaces the whole object, so other keys of the configured anchor are gone. The lock path,
  // heartbeat name and detection later take the room from here.
  config["anchor"] = anchor;
}

// Creates the working directories, logs what was found, and reports every issue before it answers,
// so one start shows all problems together. A report without "ok" counts as failed.
bool verify_environment(const Json& config, const logging::Logger& logger) {
  utils::ensure_directories(config);
  const Json report = utils::check_environment();
  const Json& app = section(config, "app");
  logger->info("{} {}", text_or(app, "name", "Vosketra"), text_or(app, "version"));
  logger->info("主播：{}", text_or(section(config, "anchor"), "name"));
  logger->info("直播间：{}", text_or(section(config, "anchor"), "room_id"));
  logger->info("项目目录：{}", utils::PROJECT_ROOT().string());
  logger->info("{}", text_or(report, "runtime_version"));
  // The key may be absent or null when no FFmpeg was found, and get would throw on null.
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
  const std::string engine = text_or(section(config, "transcription"), "engine");
  if (engine == "cloud-auto" || engine == "volcengine-asr") {
    logger->info("字幕策略：云端处理");
  }
  for (const auto& issue : report.value("issues", Json::array())) {
    // A single argument is logged as it is, so braces inside an issue are not taken for format
    // placeholders.
    logger->error(json_text::as_text(issue));
  }
  return report.value("ok", false);
}

std::string room_id_of(const Json& config) {
  return text::trim(text_or(section(config, "anchor"), "room_id"));
}

std::string now_text() { return time_text::local_iso_now(); }

std::string retry_text(const RetryWait& wait, int streak) {
  // The streak appears in the text only during fast retries; past the limit the count no longer
  // matters to the schedule.
  return wait.fast_retry
             ? fmt::format("进行第{}/{}次有限重试", streak, SOURCE_IMMEDIATE_RETRY_LIMIT)
             : std::string("恢复常规监控检查");
}

// "10" for whole seconds, as the wait is written in messages.
std::string seconds_text(double seconds) { return fmt::format("{}", seconds); }

Milliseconds to_wait(double seconds) {
  return Milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

}  // namespace

// ---- Pure pieces -------------------------------------------------------------------------

RetryWait source_retry_schedule(int streak, double retry_interval, double check_interval,
                                int immediate_retry_limit) {
  // With a retry interval of 10, a check interval of 60 and a limit of 3, streaks 1 to 4 give 10,
  // 20, 40 and 60 seconds, the last without the fast flag. Inputs are raised first: the streak and
  // base to at least 1, the normal wait to at least the base, so the wait can never be zero.
  streak = std::max(1, streak);
  const double base = std::max(1.0, retry_interval);
  const double normal = std::max(base, check_interval);
  const int limit = std::max(0, immediate_retry_limit);
  if (streak > limit) {
    return {normal, false};
  }
  // Doubling is capped at the normal wait: base 30 and normal 60 give 30, 60, and then 60 again
  // rather than 120.
  return {std::min(normal, base * std::pow(2.0, streak - 1)), true};
}

bool reliable_offline_evidence(const Json& detection) {
  // Decides whether "offline" may be believed. The flag must be a real JSON true, not 1 or "true",
  // and both source and observation time must be filled in. Anything less makes the loop treat the
  // result as a source failure and lengthen the streak.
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
  // Other stop reasons, and none at all, let the loop go on to the next detection.
  return result.stop_reason && (result.stop_reason->starts_with("signal_") ||
                                *result.stop_reason == recorder::kStopInstallerUpdate);
}

std::string source_failure_message(std::string_view category, std::string_view fallback) {
  // The four known categories have fixed texts that win over the fallback. Another category uses
  // the fallback, or the generic text when that is empty.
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
                              bool offline_confirmed) {
  // best_stream may be null, which stands for "no verified stream": its figures then become 0 and
  // its texts empty, so the heartbeat carries the same keys in both cases.
  const bool has_best = best_stream.is_object();
  const Json& best = has_best ? best_stream : empty_object();
  // Figures from outside are clamped to a finite range before any conversion.
  auto non_negative = [](double value) {
    // Converting a double outside the integer's range is undefined, hence the clamp: -5 and NaN
    // give 0, 1e20 gives 1e15, which fits a 64-bit integer exactly.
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
  // An explicit message or category wins; an empty one is taken from the detection. The verified
  // count is forced to 0 without a best stream, whatever the detection says.
  return Json{
      {"source_status", text_or(detection, "status", has_best ? "live" : "source_unavailable")},
      {"source_message",
       message.empty() ? text_or(detection, "reason", "直播源检测受限") : std::string(message)},
      {"source_failure_category",
       category.empty() ? text_or(detection, "failure_category") : std::string(category)},
      {"source_offline_confirmed", offline_confirmed},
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

std::optional<ProcessingServices> start_processing_services(const Json& /*config*/,
                                                            const logging::Logger& /*logger*/) {
  // The processing queue and the import watcher start here once they exist; until then the
  // recovery scan of the queue's first start picks up every segment left on disk.
  return std::nullopt;
}

bool cooperative_stop_requested(const Json& config) {
  // An update freeze counts in every mode, while the pause and restart markers are looked at only
  // in desktop mode.
  if (update_protocol::valid_update_freeze_request(config)) {
    return true;
  }
  if (!service::desktop_mode()) {
    return false;
  }
  // The overload with an error code returns false on failure instead of throwing; an exception
  // escaping on the watch thread would end the process.
  std::error_code error;
  return fs::exists(service::desktop_pause_path(config), error) ||
         fs::exists(service::desktop_restart_path(config), error);
}

// ---- Awake guard -----------------------------------------------------------------------------

AwakeGuard::AwakeGuard(const Json& config, logging::Logger logger)
    : enabled_(section(config, "power").value("prevent_sleep_while_running", true)),
      keep_display_(section(config, "power").value("keep_display_awake", false)),
      logger_(std::move(logger)) {}

void AwakeGuard::start() {
  // Sleep prevention is a convenience: a refusal is logged as a warning and the monitor runs on
  // without it.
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

int monitor_loop(const Json& config, const logging::Logger& logger, const LoopOptions& options,
                 const LoopHooks& hooks) {
  // Installed first, so a signal during the setup below is noted rather than ending the process;
  // shutdown puts the old handlers back.
  const PreviousHandlers previous_handlers = install_stop_handlers();
  StopEvent stop;
  const std::string room = room_id_of(config);
  const Json& monitor = section(config, "monitor");
  const double check_interval = number_or(monitor, "check_interval_seconds", 60);
  const double retry_interval = number_or(monitor, "error_retry_seconds", 30);
  const Json& automation = section(config, "automation");
  // The processing queue needs this flag, ownership of the processing and a normal run. With this
  // flag false, finished segments are not handed on during recording.
  const bool segment_processing_now =
      options.process_after_recording &&
      automation.value("process_completed_segments_immediately", true);
  const auto paths = utils::ensure_directories(config);
  const bool owner = processing_owner();

  // Declared before the heartbeat, so it is destroyed after it: the heartbeat holds a supplier
  // that reads this object by reference.
  std::optional<ProcessingServices> services;
  std::mutex services_mutex;
  auto details_supplier = [&]() -> Json {
    // The supplier may run while the loop's thread fills in or stops the services, so it takes the
    // same mutex.
    std::lock_guard lock(services_mutex);
    Json details = {{"processing_enabled", services.has_value()}};
    if (services) {
      details["pipeline"] = services->pipeline_health ? services->pipeline_health() : Json();
      details["manual_import"] = services->manual_import_health ? services->manual_import_health()
                                                                : Json{{"running", false}};
    }
    return details;
  };
  // The owner writes one fixed heartbeat file. Other monitors put their room into the name, so
  // that several of them do not overwrite each other's state.
  const fs::path heartbeat_path =
      paths.account_runtime / (owner ? std::string(runtime_health::kMonitorHealthName)
                                     : runtime_health::monitor_room_health_name(room));
  runtime_health::RuntimeHeartbeat heartbeat(
      heartbeat_path, "monitor", runtime_health::kDefaultIntervalSeconds, details_supplier);
  heartbeat.start();
  heartbeat.update("starting", {{"anchor_room_id", room}});

  const double storage_interval =
      std::max(30.0, number_or(section(config, "storage"), "cleanup_check_seconds", 300));
  // Empty means "never checked", which makes the first pass check at once.
  std::optional<std::chrono::steady_clock::time_point> last_storage_check;
  // Counts detection errors and unproven no-stream answers together. Only a verified stream or
  // reliable offline evidence sets it back to 0; disk and recording failures leave it alone.
  int failure_streak = 0;
  const bool control_only = service::desktop_mode() && env_is_one(kMonitorSmokeEnv);

  // Atomic because both the watch thread and the loop's thread write them; shutdown reads them to
  // decide whether queued work is finished.
  std::atomic<bool> cooperative_observed{false};
  std::atomic<bool> freeze_observed{false};
  // Also handed to the recorder, so a marker can end a running recording. It only notes the
  // request; setting the stop event is left to the caller.
  auto stop_question = [&] {
    if (!cooperative_stop_requested(config)) {
      return false;
    }
    cooperative_observed = true;
    return true;
  };
  // A marker already present at start stops the run here, before the first detection.
  if (stop_question()) {
    freeze_observed = update_protocol::valid_update_freeze_request(config);
    stop.set();
  }
  // A received signal is logged once, by whichever thread notices it first.
  std::atomic<bool> signal_logged{false};
  auto signal_stop = [&] {
    // Read once into a local, so the test and the logged name refer to the same signal even if
    // another one arrives meanwhile.
    const int number = g_signal_received;
    if (number == 0) {
      return false;
    }
    if (!signal_logged.exchange(true)) {
      logger->info("收到停止信号：{}", number == SIGINT ? "SIGINT" : "SIGTERM");
    }
    stop.set();
    return true;
  };
  // Markers are looked at every 0.25 s, so a pause or freeze is noticed at once.
  std::atomic<bool> watch_done{false};
  // Captures the locals of this function by reference and must be joined before they go.
  // Destroying a thread that is still joinable would terminate the process.
  std::thread watch([&] {
    platform::set_current_thread_name("vosket-update-freeze");
    while (!watch_done.load()) {
      if (signal_stop()) {
        return;
      }
      if (stop_question()) {
        // Noted before the stop event is set, so the loop cannot wake and shut down without
        // knowing about the freeze.
        if (update_protocol::valid_update_freeze_request(config)) {
          freeze_observed = true;
        }
        stop.set();
        return;
      }
      std::this_thread::sleep_for(kStopWatchInterval);
    }
  });

  // Looks at the signal flag directly, so the loop need not wait for the watch thread's next turn.
  auto stopping = [&] { return signal_stop() || stop.is_set(); };
  // Every wait ends at once on a stop; true when stopped.
  auto wait = [&](double seconds) {
    // A sleeper from the hooks replaces the real wait. The event cannot interrupt it, so a stop is
    // looked at after it returns.
    if (hooks.sleeper != nullptr) {
      hooks.sleeper->sleep_for(to_wait(seconds));
      return stopping();
    }
    return stop.wait_for(to_wait(seconds)) || stopping();
  };

  // Set when a recording ended for a reason that must end the process; it keeps a one-pass run
  // from counting as normally finished.
  bool ended_by_stop_reason = false;
  auto shutdown = [&] {
    // The order matters: the join comes first, so the observed flags are final when read below.
    // The signal handlers go back last, so a signal during the service stop is only noted and does
    // not cut it short.
    watch_done.store(true);
    // The watch thread sleeps at most 0.25 s between looks, so this join is short.
    watch.join();
    heartbeat.update("stopping");
    {
      std::lock_guard lock(services_mutex);
      if (services && services->stop) {
        // Drain is asked for after a one-pass run that was not cut short, and after a pause,
        // restart or freeze marker. A plain SIGTERM in a continuous run gives false.
        const bool drain =
            (options.once && !ended_by_stop_reason) || freeze_observed || cooperative_observed;
        services->stop(drain);
      }
    }
    heartbeat.stop("stopped");
    restore_signal_handlers(previous_handlers);
  };

  int result = 0;
  try {
    if (segment_processing_now && owner && !control_only) {
      auto started = start_processing_services(config, logger);
      // Starting happens before the lock is taken, so the heartbeat's supplier is held up only for
      // the move.
      std::lock_guard lock(services_mutex);
      services = std::move(started);
    }
    storage::log_disk_status(config, logger, "启动磁盘检查");
    logger->info(kRule);
    logger->info("开始监测主播：{}", text_or(section(config, "anchor"), "name"));
    logger->info("检测间隔：{}秒", text_or(monitor, "check_interval_seconds"));
    logger->info("开播后自动录制：是");
    logger->info("每个录制分段自动生成成片：{}", options.process_after_recording ? "是" : "否");
    if (segment_processing_now) {
      logger->info("处理方式：30分钟分段完成即入后台队列，录制持续进行");
    }
    logger->info(kRule);

    if (control_only) {
      logger->info("Windows构建监控控制探针已启动；不访问直播网络");
      heartbeat.update("monitoring", {{"control_smoke", true}, {"startup_complete", true}});
      // The wait itself is the pause between looks; the second test catches a signal that the
      // watch thread has not turned into the event yet.
      while (!stop.wait_for(kStopWatchInterval) && !stopping()) {
      }
    } else {
      heartbeat.update("monitoring", {{"startup_complete", true}});
      result = 0;
      while (!stopping()) {
        heartbeat.update("monitoring");
        const auto now = std::chrono::steady_clock::now();
        if (!last_storage_check ||
            now - *last_storage_check >= std::chrono::duration<double>(storage_interval)) {
          // Kept even when space is low. After the retry wait, passes within the same interval
          // skip this block and go on to detection; the disk test just before recording then holds
          // them back.
          last_storage_check = now;
          // The scheduled cleanup sweep joins here once delayed raw-file cleanup exists.
          const Json disk = storage::log_disk_status(config, logger);
          if (!disk["recording_allowed"].get<bool>()) {
            heartbeat.update("blocked_low_disk", {{"free_gb", disk["free_gb"]}});
            logger->error("磁盘空间不足，暂不启动新录制");
            if (wait(retry_interval)) {
              break;
            }
            continue;
          }
        }

        Json detection;
        // Only this error type leads to a retry. Anything else leaves the loop, goes through
        // shutdown and reaches the caller.
        try {
          detection = douyin::detect_live_stream(room, config, logger);
        } catch (const douyin::DouyinError& error) {
          ++failure_streak;
          // An error without a category is treated as a network failure, which picks the message
          // and forms part of the diagnostic's key.
          const std::string category =
              error.category().empty() ? std::string(douyin::kCategoryNetwork) : error.category();
          const std::string message = source_failure_message(category);
          const RetryWait next =
              source_retry_schedule(failure_streak, retry_interval, check_interval);
          Json details = source_heartbeat_details(Json{{"status", "source_unavailable"}}, Json(),
                                                  message, category);
          details["error"] = error.what();
          heartbeat.update("monitor_error", details);
          logger->error("直播检测失败：{}", error.what());
          logger->warn("直播源检测受限；{}秒后{}", seconds_text(next.seconds),
                       retry_text(next, failure_streak));
          // Equality, not "at least", so one unbroken streak queues a single diagnostic however
          // long it lasts.
          if (failure_streak == SOURCE_IMMEDIATE_RETRY_LIMIT) {
            diagnostic_upload::queue_failure_diagnostic(config, "live_source_failure",
                                                        room + ":" + category + ":" + now_text(),
                                                        message, logger);
          }
          if (options.once) {
            // A failed detection makes a one-pass run return 1, whereas an answer without a stream
            // leaves the result at 0.
            result = 1;
            break;
          }
          if (wait(next.seconds)) {
            break;
          }
          continue;
        }
        // Detection can take a while, so a stop that came in meanwhile is honoured before its
        // result is acted on.
        if (stopping()) {
          break;
        }

        const Json best = detection.value("best_stream", Json());
        if (!best.is_object()) {
          const std::string status = text_or(detection, "status", "source_unavailable");
          const std::string reason = text_or(detection, "reason", "直播源暂不可用");
          double next_wait = check_interval;
          // The status alone is not enough. Confirmed offline resets the streak and waits the
          // normal check interval; without evidence the same status takes the retry path.
          if (status == "offline" && reliable_offline_evidence(detection)) {
            failure_streak = 0;
            heartbeat.update("offline",
                             source_heartbeat_details(detection, Json(), reason, {}, true));
            logger->info("当前未开播");
          } else {
            ++failure_streak;
            std::string category = text_or(detection, "failure_category");
            if (category.empty()) {
              // Example: "unverified" without a category becomes a probe failure, while
              // "source_unavailable" becomes restricted.
              category = status == "unverified" ? std::string(douyin::kCategoryProbeFailed)
                                                : std::string(douyin::kCategoryRestricted);
            }
            const std::string message = source_failure_message(category, reason);
            const RetryWait next =
                source_retry_schedule(failure_streak, retry_interval, check_interval);
            next_wait = next.seconds;
            heartbeat.update("source_unavailable",
                             source_heartbeat_details(detection, Json(), message, category));
            logger->warn("直播源检测受限：{}；{}秒后{}", message, seconds_text(next.seconds),
                         retry_text(next, failure_streak));
            if (failure_streak == SOURCE_IMMEDIATE_RETRY_LIMIT) {
              diagnostic_upload::queue_failure_diagnostic(config, "live_source_failure",
                                                          room + ":" + category + ":" + now_text(),
                                                          message, logger);
            }
          }
          // The wait depends on the branch above: the check interval after confirmed offline, the
          // retry schedule otherwise. A one-pass run leaves without waiting.
          if (options.once || wait(next_wait)) {
            break;
          }
          continue;
        }

        failure_streak = 0;
        logger->info("检测到开播：{}x{} | {} | {:.3f}fps", text_or(best, "width"),
                     text_or(best, "height"), text_or(best, "codec"), number_or(best, "fps", 0.0));
        heartbeat.update(
            "live_source_verified",
            source_heartbeat_details(detection, best,
                                     text_or(best, "source_quality_note",
                                             text_or(detection, "reason", "已验证直播源"))));

        // Asked afresh because the periodic check may be almost a whole interval old, and a
        // recording must not start on that figure.
        const Json disk = storage::disk_status(config);
        if (!disk["recording_allowed"].get<bool>()) {
          logger->error("检测到直播，但磁盘仅剩{:.2f}GB；为避免文件损坏，本轮不开始录制",
                        disk["free_gb"].get<double>());
          if (options.once) {
            result = 1;
            break;
          }
          if (wait(retry_interval)) {
            break;
          }
          continue;
        }
        if (stopping()) {
          break;
        }

        // Figures missing from the stream are reported as null rather than as a made-up 0.
        heartbeat.update("recording", {{"stream_width", best.value("width", Json())},
                                       {"stream_height", best.value("height", Json())},
                                       {"stream_codec", best.value("codec", Json())},
                                       {"stream_fps", best.value("fps", Json())}});
        // A copy, since the detection is read-only here and its quality diagnostic has to travel
        // with the stream to the recorder.
        Json stream = best;
        if (detection.contains("quality_diagnostic")) {
          stream["quality_diagnostic"] = detection["quality_diagnostic"];
        }
        recorder::RecordResult record;
        try {
          // A limit of 0 in the options means none and becomes nullopt. Finished segments go to
          // the queue's submit function when services run; otherwise the recorder gets no
          // callback.
          record = recorder::record_stream(stream, config, logger,
                                           options.record_seconds > 0
                                               ? std::optional<std::int64_t>(options.record_seconds)
                                               : std::nullopt,
                                           services ? services->submit : nullptr, stop_question);
        } catch (const recorder::RecorderError& error) {
          // A failed recording does not end a continuous run: it waits the plain retry interval
          // and detects again. Each failure queues its own diagnostic, as no streak is counted
          // here.
          heartbeat.update("recording_error", {{"error", error.what()}});
          logger->error("录制失败：{}", error.what());
          diagnostic_upload::queue_failure_diagnostic(config, "recording_failure",
                                                      room + ":" + now_text() + ":" + error.what(),
                                                      error.what(), logger);
          if (options.once) {
            result = 1;
            break;
          }
          if (wait(retry_interval)) {
            break;
          }
          continue;
        }
        heartbeat.update(
            "post_recording",
            {{"last_session", record.session_dir.string()},
             {"stop_reason", record.stop_reason ? Json(*record.stop_reason) : Json(nullptr)}});
        // Without a running queue the owner's whole-session pipeline would run here; until it
        // exists the session's segments wait on disk for the queue's recovery scan.
        if (should_exit_after_recording(record)) {
          // Without this flag, a one-pass run ended by a signal would ask the services to drain as
          // if it had finished.
          ended_by_stop_reason = true;
          break;
        }
        // Even after a normal recording the loop waits the retry interval, not the longer check
        // interval, so a stream that broke off is picked up again sooner.
        if (options.once || wait(retry_interval)) {
          break;
        }
      }
    }
  } catch (...) {
    // Joins the watch thread and restores the handlers before the exception travels on; unwinding
    // past a joinable thread would terminate the process and hide the error.
    shutdown();
    throw;
  }
  shutdown();
  return result;
}

// ---- The process -----------------------------------------------------------------------------

int main(const std::vector<std::string>& arguments) {
  // Exit codes: 2 for bad arguments or a monitor that already runs, 1 for configuration,
  // environment and check failures, otherwise the loop's own result.
  const auto line = parse_command_line(arguments);
  if (!line) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  Json config;
  try {
    // The logger is built from the configuration, so an error at this point can only go to
    // standard output. The environment's anchor is applied right after, before anything reads the
    // room.
    config = config::load_config();
    apply_anchor_from_environment(config);
  } catch (const config::ConfigError& error) {
    std::cout << "配置错误：" << error.what() << std::endl;
    return 1;
  }
  const auto logger = utils::setup_logger(config);
  if (!verify_environment(config, logger)) {
    return 1;
  }
  // Only an explicit value is tested. Letting 0 through would turn it into "no limit" further
  // down.
  if (line->record_seconds && *line->record_seconds <= 0) {
    logger->error("--record-seconds必须大于0");
    return 1;
  }
  // Lives until main returns and so spans the whole loop. A check run creates it but does not ask
  // the system to stay awake.
  AwakeGuard awake(config, logger);
  if (!line->check) {
    awake.start();
  }
  if (line->process_session) {
    // The whole-session pipeline is not part of this build; saying so beats a false success.
    logger->error("会话处理失败：{}", "整场会话处理尚未包含在此版本中");
    return 1;
  }
  const std::string room = room_id_of(config);
  if (line->check) {
    // Passes whenever detection gives an answer, offline included; only an exception fails it. It
    // returns before the instance lock is taken, so it can run beside an active monitor.
    try {
      const Json result = douyin::detect_live_stream(room, config, logger);
      logger->info("直播检测状态：{}", text_or(result, "status"));
      logger->info("Vosket-AI完整环境检查通过");
      return 0;
    } catch (const douyin::DouyinError& error) {
      logger->error("完整环境检查失败：{}", error.what());
      const std::string stage =
          diagnostic_upload::failure_category("environment_check", error.what());
      diagnostic_upload::queue_failure_diagnostic(
          config, stage, "check:" + now_text() + ":" + error.what(), error.what(), logger);
      return 1;
    }
  }
  // The owner takes one lock for the configuration, other monitors one per room, so different
  // rooms can be watched at once while a second monitor for the same room is turned away.
  const bool owner = processing_owner();
  const fs::path lock_path =
      owner ? service::monitor_lock_path(config) : service::monitor_room_lock_path(config, room);
  // A local of main, so it outlives the loop. It must be acquired before stale sessions are
  // closed, or a recording still in progress elsewhere could be marked as ended.
  instance_lock::InstanceLock lock(lock_path);
  try {
    lock.acquire();
  } catch (const instance_lock::InstanceAlreadyRunning& error) {
    logger->error(error.what());
    return 2;
  }
  // A monitor that died while recording left its session at `recording`, which would keep
  // the workspace busy for ever; only the lock holder may close its room's sessions.
  recorder::close_stale_sessions(utils::get_project_paths(config).recordings, room, logger);
  LoopOptions options;
  options.once = line->once;
  options.record_seconds = line->record_seconds.value_or(0);
  // The command line can only switch processing off; it cannot turn it on against the
  // configuration.
  options.process_after_recording =
      section(config, "automation").value("process_after_recording", true) && !line->no_process;
  options.force_pipeline = line->force;
  return monitor_loop(config, logger, options);
}

}  // namespace vosketra::main
