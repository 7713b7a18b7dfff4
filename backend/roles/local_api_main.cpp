// The api role's start-up, serving loop and shutdown, and the routes this module serves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "review/session_acceptance.hpp"
#include "roles/account_config_sync.hpp"
#include "roles/dashboard_status.hpp"
#include "roles/local_api.hpp"
#include "roles/local_api_leftovers.hpp"
#include "roles/local_api_security.hpp"
#include "roles/local_settings_api.hpp"
#include "roles/media_stream.hpp"
#include "roles/page_gate.hpp"
#include "roles/runtime_bootstrap.hpp"
#include "roles/service.hpp"
#include "roles/support_bundle.hpp"
#include "roles/update_protocol.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process_id.hpp"
#include "vosketra/platform/stop_signals.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::local_api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDescription = "启动Vosketra桌面客户端本地接口";
constexpr std::string_view kNoOpenFlag = "--no-open";
constexpr std::string_view kNoOpenHelp = "兼容旧启动参数；桌面接口始终不会打开浏览器";
constexpr std::string_view kStartFailedLog = "工作台启动失败：{}";

// A whole number as Python's int() reads text: blanks and one sign allowed.
std::optional<long long> whole_number(std::string_view text_value) {
  std::string value = text::trim(text_value);
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.erase(0, 1);
  }
  if (value.empty() || value.size() > 18 || !text::is_ascii_digits(value)) {
    return std::nullopt;
  }
  return std::stoll(value) * (negative ? -1 : 1);
}

// A port the socket layer can hold (0 picks a free one); a larger number would silently
// wrap to another port.
int port_number(std::optional<long long> value, const std::string& shown) {
  if (!value) {
    throw ValueError("端口必须是整数：" + shown);
  }
  if (*value < 0 || *value > 65535) {
    throw ValueError("端口必须在0到65535之间：" + shown);
  }
  return static_cast<int>(*value);
}

int listening_port(const Json& config) {
  if (const auto from_env = platform::get_env(kApiPortEnv);
      from_env && !text::trim(*from_env).empty()) {
    return port_number(whole_number(*from_env), *from_env);
  }
  const auto ui = config.find("ui");
  if (ui != config.end() && ui->is_object() && ui->contains("port") && !(*ui)["port"].is_null()) {
    const Json& port = (*ui)["port"];
    if (json_text::is_integer(port)) {
      return port_number(port.get<long long>(), port.dump());
    }
    return port_number(port.is_string() ? whole_number(port.get<std::string>()) : std::nullopt,
                       port.dump());
  }
  return DEFAULT_LOCAL_API_PORT;
}

std::string configured_host(const Json& config) {
  const auto ui = config.find("ui");
  if (ui != config.end() && ui->is_object()) {
    const auto host = ui->find("host");
    if (host != ui->end() && host->is_string()) {
      return host->get<std::string>();
    }
  }
  return std::string(local_api_security::kDefaultHost);
}

// The previous generation's pid (nullopt when absent) and boot nonce ("" when absent).
// Throws ValueError when a recorded pid is not a whole number.
std::pair<std::optional<long long>, std::string> previous_generation(const Json& record) {
  std::optional<long long> pid;
  if (const auto found = record.find("pid"); found != record.end() && !found->is_null()) {
    if (json_text::is_integer(*found)) {
      pid = found->get<long long>();
    } else if (found->is_string()) {
      pid = whole_number(found->get<std::string>());
    }
    if (!pid) {
      throw ValueError("上一代本地接口的进程号无效：" + found->dump());
    }
  }
  std::string nonce;
  if (const auto found = record.find("boot_nonce"); found != record.end() && !found->is_null()) {
    nonce = found->is_string() ? found->get<std::string>() : found->dump();
  }
  return {pid, nonce};
}

void print_usage(std::ostream& out) {
  out << "用法: vosketra-backend api [" << kNoOpenFlag << "]\n\n"
      << kDescription << "\n\n  " << kNoOpenFlag << "  " << kNoOpenHelp << '\n';
}

// Help and usage answers end the role before anything is loaded; nullopt goes on.
std::optional<int> answer_command_line(const std::vector<std::string>& arguments) {
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (argument == "-h" || argument == "--help") {
      print_usage(std::cout);
      return 0;
    }
    if (argument != kNoOpenFlag) {
      print_usage(std::cerr);
      return 2;
    }
  }
  return std::nullopt;
}

// The listening socket on the configured host and port; a failure is logged and gives null.
// Shared with the restart thread, which is detached and may outlive the role's frame.
std::shared_ptr<HttpServer> open_server(const Json& config, const logging::Logger& logger) {
  std::string host;
  int port = 0;
  try {
    host = local_api_security::resolve_local_api_host(configured_host(config));
    port = listening_port(config);
  } catch (const std::exception& failure) {
    logger->error(kStartFailedLog, failure.what());
    return nullptr;
  }
  try {
    return std::make_shared<HttpServer>(host, port);
  } catch (const std::exception& failure) {
    logger->error(kStartFailedLog, failure.what());
    return nullptr;
  }
}

// This process becomes the generation allowed to mutate, after the one named in the previous
// handshake file. False (logged, socket closed) when that cannot be set up safely.
bool start_generation(const fs::path& runtime, HttpServer& http, const logging::Logger& logger) {
  const Json previous =
      utils::read_optional_json_object(runtime / kApiFileName, platform::kRecordReadLimit);
  try {
    const auto [previous_pid, previous_nonce] = previous_generation(previous);
    update_protocol::prepare_api_mutation_generation(runtime, platform::current_process_id(),
                                                     previous_pid, previous_nonce);
    return true;
  } catch (const std::exception& failure) {
    http.close();
    logger->error("本地操作安全状态初始化失败：{}", failure.what());
    return false;
  }
}

// The handshake file the desktop reads to reach this process.
void publish_handshake(const fs::path& runtime, const HttpServer& http, const std::string& token,
                       const std::string& boot_nonce, const logging::Logger& logger) {
  update_protocol::write_private_json(runtime / kApiFileName,
                                      Json{{"pid", platform::current_process_id()},
                                           {"host", http.host()},
                                           {"port", http.port()},
                                           {"token", token},
                                           {"boot_nonce", boot_nonce},
                                           {"started_at", time_text::local_iso_now()}});
  logger->info("Vosketra本地生产接口：{}", http.url());
  logger->info("本地接口仅接受桌面客户端调用");
}

// In the packaged desktop, the supervisor that started this process and that it follows
// (`supervisor_pid`, left empty elsewhere). False (logged, socket closed) when the identity
// handed down is unusable.
bool read_supervisor_identity(HttpServer& http, const logging::Logger& logger,
                              std::optional<long long>& supervisor_pid) {
  if (!account_session::packaged_desktop_runtime()) {
    return true;
  }
  supervisor_pid =
      whole_number(platform::get_env(runtime_bootstrap::kSupervisorPidEnv).value_or(""));
  if (!supervisor_pid) {
    http.close();
    logger->error("桌面本地 API 缺少有效 supervisor 身份");
    return false;
  }
  if (*supervisor_pid <= 0) {
    http.close();
    logger->error("桌面本地 API 的 supervisor 身份无效");
    return false;
  }
  return true;
}

// Serves until an interrupt, a restart request or the supervisor's end; the watch thread is
// joined before this returns.
void serve_until_stopped(const std::shared_ptr<HttpServer>& http,
                         const std::shared_ptr<DashboardServer>& server,
                         std::optional<long long> supervisor_pid, platform::StopSignals& signals,
                         std::atomic<bool>& interrupt_requested, const logging::Logger& logger) {
  std::atomic<bool> stop_watch{false};
  std::thread watch;
  if (supervisor_pid) {
    watch = std::thread([&, expected = *supervisor_pid] {
      platform::set_current_thread_name("vosket-supervisor-watch");
      const bool gone =
          watch_supervisor([&] { return service::supervisor_status(*server->config()); }, expected,
                           [&] { return stop_watch.load(); }, platform::real_sleeper());
      if (gone) {
        logger->error("supervisor 已退出或 generation 已变化，本地 API 同步关闭");
        http->shutdown();
      }
    });
  }
  http->serve([server](HttpExchange& exchange) { server->handle(exchange); }, &interrupt_requested);
  if (signals.take().has_value()) {
    logger->info("工作台已关闭");
  }
  stop_watch.store(true);
  if (watch.joinable()) {
    watch.join();
  }
}

// Sessions that an older version passed in one batch get their clips back for review, once;
// a failure must not keep the workbench from starting.
void undo_legacy_batch_acceptances(const Json& config, const logging::Logger& logger) {
  try {
    const session_acceptance::LegacyMigrationTotals totals =
        session_acceptance::migrate_legacy_batch_acceptances(config);
    if (totals.sessions != 0) {
      logger->info("已恢复旧版自动通过状态：{}场，{}条成片重新待验收", totals.sessions,
                   totals.restored);
    }
  } catch (const std::exception& failure) {
    logger->warn("旧版验收状态恢复未完成：{}", failure.what());
  }
}

// The start-up work that reads the whole recordings tree runs while the API already answers
// /health; every other request waits for it (it repairs what they would show).
void defer_startup_work(DashboardServer& server, const Json& config,
                        const logging::Logger& logger) {
  server.defer_startup_work([&server, &config, logger] {
    platform::set_current_thread_name("vosket-api-startup");
    // Before any answer but liveness: the page's first status already hides the stored keys,
    // and finds the rules of the page's gate compiled.
    server.remember_secrets();
    page_gate::clean_text("");
    try {
      // Rerenders run inside this process only, so any left `processing` died with an
      // earlier one. They are found by the first snapshot's own read of every session.
      dashboard_status::fail_interrupted_rerenders(config, logger);
    } catch (const std::exception& failure) {
      logger->warn("中断的重新生成未能标记为失败：{}", failure.what());
    }
    undo_legacy_batch_acceptances(config, logger);
  });
}

}  // namespace

int main(const std::vector<std::string>& arguments) {
  if (const auto early_exit = answer_command_line(arguments)) {
    return *early_exit;
  }

  const Json config = config::load_config();
  const auto logger = utils::setup_logger(config, "vosket.ui");
  const fs::path runtime = utils::get_project_paths(config).runtime;

  const auto http = open_server(config, logger);
  if (!http) {
    return 1;
  }
  const std::string token = local_api_security::new_local_api_token();
  const std::string boot_nonce = update_protocol::new_api_boot_nonce();
  if (!start_generation(runtime, *http, logger)) {
    return 1;
  }
  set_support_bundle_builder([](const Json& server_config) {
    return support_bundle::create_support_bundle(server_config);
  });
  auto server = std::make_shared<DashboardServer>(config, utils::CONFIG_PATH(), token, boot_nonce,
                                                  logger, default_routes());
  server->on_restart = [http] { http->shutdown(); };
  local_settings_api::install_settings_sync_hooks(*server);
  // Shared with the request that answers the first snapshot, which may outlive this frame. The
  // sweep's plan is made and its folders held before the handshake tells anyone this API is up:
  // a folder swapped for a link while the first snapshot is answered is passed over, never
  // followed.
  const auto leftovers =
      std::make_shared<local_api_leftovers::LeftoverSweep>(local_api_leftovers::sweep_pass(
          [config, settings_file = server->config_persistence_path(config)] {
            return local_api_leftovers::leftover_plan(config, settings_file,
                                                      std::chrono::system_clock::now());
          },
          logger));
  server->on_first_status = [leftovers] { leftovers->start(); };

  // Whoever reads the handshake may interrupt at once: from then on that is an orderly end.
  // Only the console's interrupt is this role's to handle; a termination request keeps its
  // default effect.
  std::atomic<bool> interrupt_requested{false};
  platform::StopSignals signals(&interrupt_requested, {platform::StopSignal::interrupt});
  publish_handshake(runtime, *http, token, boot_nonce, logger);
  std::optional<long long> supervisor_pid;
  if (!read_supervisor_identity(*http, logger, supervisor_pid)) {
    return 1;
  }
  defer_startup_work(*server, config, logger);
  serve_until_stopped(http, server, supervisor_pid, signals, interrupt_requested, logger);
  leftovers->stop();
  server->finish_startup_work();
  // A queued settings upload still running would be cut off with the process; its cloud
  // calls have time limits, so this wait ends.
  account_config_sync::wait_for_queued_uploads();
  logger->flush();
  return 0;
}

}  // namespace vosketra::local_api
