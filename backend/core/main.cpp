#include "core/main.hpp"

#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/anchors.hpp"
#include "core/instance_lock.hpp"
#include "core/runtime_health.hpp"
#include "core/service.hpp"
#include "core/text.hpp"
#include "core/update_protocol.hpp"
#include "core/utils.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::main {
namespace {

namespace fs = std::filesystem;

constexpr auto kStopWatchInterval = std::chrono::milliseconds(250);
constexpr std::string_view kUsage =
    "usage: vosketra-backend [-h] [--check] [--once] [--record-seconds RECORD_SECONDS] "
    "[--no-process] [--process-session PROCESS_SESSION] [--force]";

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
  bool wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

volatile std::sig_atomic_t g_signal_received = 0;
extern "C" void note_signal(int signal_number) { g_signal_received = signal_number; }

// Installs the loop's SIGINT/SIGTERM handlers and puts the previous ones back at the end.
class LoopSignals {
 public:
  LoopSignals() {
    g_signal_received = 0;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_interrupt_);
    sigaction(SIGTERM, &action, &previous_terminate_);
  }
  ~LoopSignals() {
    sigaction(SIGINT, &previous_interrupt_, nullptr);
    sigaction(SIGTERM, &previous_terminate_, nullptr);
  }
  LoopSignals(const LoopSignals&) = delete;
  LoopSignals& operator=(const LoopSignals&) = delete;

 private:
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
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
        line.record_seconds = std::stoll(arguments[++index]);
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

// The anchor named by the supervisor replaces the configured one for this process.
void apply_anchor_from_environment(Json& config) {
  const std::string name = text::trim(platform::get_env(kAnchorNameEnv).value_or(""));
  const std::string room = text::trim(platform::get_env(utils::kAnchorRoomIdEnv).value_or(""));
  if (name.empty() || !text::is_ascii_digits(room)) {
    return;
  }
  Json anchor = {{"name", name}, {"room_id", room}};
  const auto list = config.find("anchors");
  if (list != config.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_object() && entry.contains("room_id") &&
          text::trim(entry["room_id"].is_string() ? entry["room_id"].get<std::string>()
                                                  : entry["room_id"].dump()) == room) {
        anchor["desired_products"] =
            anchors::normalize_desired_products(entry.value("desired_products", Json()));
      }
    }
  }
  config["anchor"] = anchor;
}

bool verify_environment(const Json& config, const logging::Logger& logger) {
  utils::ensure_directories(config);
  const Json report = utils::check_environment();
  logger->info("Vosketra {}", config.value("app", Json::object()).value("version", ""));
  logger->info("主播：{}", config["anchor"].value("name", ""));
  logger->info("直播间：{}", config["anchor"].value("room_id", ""));
  logger->info("项目目录：{}", utils::PROJECT_ROOT().string());
  if (report.value("ffmpeg", Json()).is_string()) {
    logger->info("FFmpeg：{}", report["ffmpeg"].get<std::string>());
  }
  for (const auto& issue : report.value("issues", Json::array())) {
    logger->error(issue.get<std::string>());
  }
  return report.value("ok", false);
}

std::string room_id_of(const Json& config) {
  const auto& room = config["anchor"]["room_id"];
  return room.is_string() ? text::trim(room.get<std::string>()) : room.dump();
}

}  // namespace

bool cooperative_stop_requested(const Json& config) {
  if (update_protocol::valid_update_freeze_request(config)) {
    return true;
  }
  if (!service::desktop_mode()) {
    return false;
  }
  std::error_code error;
  return fs::exists(service::desktop_pause_path(config), error) ||
         fs::exists(service::desktop_restart_path(config), error);
}

int monitor_loop(const Json& config, const logging::Logger& logger, const LoopOptions& options) {
  LoopSignals signals;
  StopEvent stop;
  const std::string room = room_id_of(config);
  const auto paths = utils::ensure_directories(config);
  const bool owner = processing_owner();
  const fs::path heartbeat_path =
      paths.at("account_runtime") / (owner ? std::string(runtime_health::kMonitorHealthName)
                                           : runtime_health::monitor_room_health_name(room));
  runtime_health::RuntimeHeartbeat heartbeat(heartbeat_path, "monitor");
  heartbeat.start();
  heartbeat.update("starting", {{"anchor_room_id", room}});

  const bool control_only = service::desktop_mode() && env_is_one(kMonitorSmokeEnv);
  if (cooperative_stop_requested(config)) {
    stop.set();
  }
  // Markers are looked at every 0.25 s, so a pause or freeze is noticed at once; signals
  // only set a flag that this thread turns into the stop event.
  std::atomic<bool> watch_done{false};
  std::thread watch([&] {
    platform::set_current_thread_name("vosket-update-freeze");
    while (!watch_done.load()) {
      if (g_signal_received != 0) {
        logger->info("收到停止信号：{}", g_signal_received == SIGINT ? "SIGINT" : "SIGTERM");
        stop.set();
        return;
      }
      if (cooperative_stop_requested(config)) {
        stop.set();
        return;
      }
      std::this_thread::sleep_for(kStopWatchInterval);
    }
  });

  int result = 0;
  const std::string rule(55, '=');
  logger->info(rule);
  logger->info("开始监测主播：{}", config["anchor"].value("name", ""));
  logger->info("检测间隔：{}秒", config["monitor"].value("check_interval_seconds", 0));
  logger->info("开播后自动录制：是");
  logger->info("每个录制分段自动生成成片：{}", options.process_after_recording ? "是" : "否");
  logger->info(rule);
  if (control_only) {
    logger->info("Windows构建监控控制探针已启动；不访问直播网络");
    heartbeat.update("monitoring", {{"control_smoke", true}, {"startup_complete", true}});
    while (!stop.wait_for(kStopWatchInterval)) {
    }
  } else {
    // Live detection and recording arrive with the recorder; until then a monitor outside
    // control-only mode must not pretend to watch a room.
    logger->error("直播监控尚未包含在此版本中");
    result = 1;
  }

  watch_done.store(true);
  watch.join();
  heartbeat.update("stopping");
  heartbeat.stop("stopped");
  return result;
}

int main(const std::vector<std::string>& arguments) {
  const auto line = parse_command_line(arguments);
  if (!line) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  Json config;
  try {
    config = utils::load_config();
    apply_anchor_from_environment(config);
  } catch (const utils::ConfigError& error) {
    std::cout << "配置错误：" << error.what() << std::endl;
    return 1;
  }
  const auto logger = utils::setup_logger(config);
  if (!verify_environment(config, logger)) {
    return 1;
  }
  if (line->record_seconds && *line->record_seconds <= 0) {
    logger->error("--record-seconds必须大于0");
    return 1;
  }
  if (line->check || line->process_session) {
    logger->error("该监控模式尚未包含在此版本中");
    return 1;
  }
  const bool owner = processing_owner();
  const fs::path lock_path = owner ? service::monitor_lock_path(config)
                                   : service::monitor_room_lock_path(config, room_id_of(config));
  instance_lock::InstanceLock lock(lock_path);
  try {
    lock.acquire();
  } catch (const instance_lock::InstanceAlreadyRunning& error) {
    logger->error(error.what());
    return 2;
  }
  LoopOptions options;
  options.once = line->once;
  options.record_seconds = static_cast<int>(line->record_seconds.value_or(0));
  options.process_after_recording =
      config.value("automation", Json::object()).value("process_after_recording", true) &&
      !line->no_process;
  options.force_pipeline = line->force;
  const int result = monitor_loop(config, logger, options);
  lock.release();
  return result;
}

}  // namespace vosketra::main
