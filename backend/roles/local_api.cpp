#include "roles/local_api.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>
#include <thread>

#include "base/config_write_lock.hpp"
#include "base/errors.hpp"
#include "base/known_secrets.hpp"
#include "base/media_credential.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"
#include "config/account_workspace.hpp"
#include "config/session_layout.hpp"
#include "config/session_tree.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "roles/installation_secrets.hpp"
#include "roles/local_api_security.hpp"
#include "roles/page_gate.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "roles/update_protocol.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/open_path.hpp"
#include "vosketra/platform/process_id.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::local_api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceName = "Vosketra local API";
constexpr std::string_view kForbiddenMessage = "操作验证失败";
constexpr std::string_view kMarkerUnavailableMessage = "本地操作安全状态不可用，请重启客户端后再试";
constexpr std::string_view kFrozenMessage = "客户端正在准备安全更新，暂不接受新的本地任务";
constexpr std::string_view kReviewBusyMessage =
    "另一项成片审核或重生成任务正在进行，请等待完成后点击同步，勿重复提交";
constexpr std::string_view kAccountPrefix = "/api/account/";
constexpr std::string_view kCredentialsPath = "/api/settings/credentials";
constexpr std::string_view kTokenQueryParameter = "token";
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kInvalidJsonMessage = "请求内容不是有效的JSON";
constexpr std::string_view kUnsupportedMethodMessage = "不支持的请求方法";
// Domain errors whose Chinese messages are meant for the user as they stand; a render's among
// them refuses a clip that is not ready to be rendered (not cut yet, too short or too long).
constexpr std::array<std::string_view, 17> kUserFacingErrors = {
    "ServiceError",
    "ProductClassifierError",
    "IntakeReviewError",
    "AccountWorkspaceError",
    "PublisherError",
    "ReviewError",
    "SessionAcceptanceError",
    "TaskStoreError",
    "VocabularyError",
    "AnalyzerError",
    "CloudASRError",
    "CloudGatewayError",
    "CloudGatewayHTTPError",
    "CloudGatewaySessionExpiredError",
    "CloudGatewaySessionSupersededError",
    "CustomProductError",
    "RendererError"};

std::string configured_version(const Json& config) {
  const auto app = config.find("app");
  if (app == config.end() || !app->is_object()) {
    return "";
  }
  const auto version = app->find("version");
  if (version == app->end() || version->is_null()) {
    return "";
  }
  return text::trim(version->is_string() ? version->get<std::string>() : version->dump());
}

fs::path runtime_folder(const Json& config) { return utils::get_project_paths(config).runtime; }

// The room a session record names, or "" when it names none.
std::string session_room(const Json& session) {
  const auto anchor = session.find("anchor");
  if (anchor == session.end() || !anchor->is_object()) {
    return "";
  }
  return json_text::as_text(anchor->value("room_id", Json("")));
}

}  // namespace

bool recording_in_progress(const fs::path& recordings_root,
                           const recording_rooms::RecordingRooms& recording) {
  // Nothing records: a session that still says so was left by a monitor that is gone.
  if (recording.rooms.empty()) {
    return false;
  }
  // FFmpeg goes on writing into the folders it opened when the tree is moved or replaced: the
  // sessions cannot be read then, and the rooms' own records are believed.
  std::error_code error;
  if (!fs::is_directory(recordings_root, error)) {
    return true;
  }
  for (const auto& session : session_tree::session_folders(recordings_root)) {
    const Json record = utils::read_optional_json_object(session / session_layout::kSessionFileName,
                                                         platform::kRecordReadLimit);
    if (recording_rooms::is_active(record) && recording.may_record(session_room(record))) {
      return true;
    }
  }
  return false;
}

Json local_update_status(const Json& config) {
  const auto paths = utils::get_project_paths(config);
  bool busy = recording_in_progress(paths.recordings, recording_rooms::recording_rooms(config)) ||
              review::rerender_in_progress(paths.recordings);
  if (!busy) {
    const Json counts =
        task_store::TaskStore(task_queue::task_database_path(config, paths)).summary();
    busy = counts.value("queued", 0LL) + counts.value("processing", 0LL) > 0;
  }
  if (!busy) {
    busy = update_protocol::api_mutation_in_progress(paths.runtime);
  }
  return Json{{"status", "ok"},
              {"version", configured_version(config)},
              {"activity", busy ? "busy" : "idle"}};
}

std::optional<std::string> backend_restart_block_reason(const Json& config) {
  if (local_update_status(config).at("activity") == "idle") {
    return std::nullopt;
  }
  return std::string(kRestartBlockedMessage);
}

Json local_api_health(const Json& config) {
  return Json{{"status", "ok"},
              {"service", kServiceName},
              {"version", configured_version(config)},
              {"supervisor_running", service::supervisor_status(config).value("running", false)}};
}

namespace {

// What a write request is told when its marker could not be registered: a full disk or a
// folder that refuses writes is the seller's to mend, anything else a state to be restarted.
std::string_view marker_failure_message(const std::exception& failure) {
  if (is_disk_full(failure)) {
    return kDiskFullMessage;
  }
  if (dynamic_cast<const FolderUnwritableError*>(&failure) != nullptr) {
    return kDataFolderUnwritableMessage;
  }
  return kMarkerUnavailableMessage;
}

}  // namespace

int failure_status(const std::exception& failure) {
  if (is_disk_full(failure)) {
    return 503;
  }
  if (dynamic_cast<const ValueError*>(&failure) != nullptr) {
    return 400;
  }
  if (dynamic_cast<const RouteUnavailableError*>(&failure) != nullptr) {
    return 404;
  }
  // Another program is writing the configuration: the request was sound and may be repeated
  // once that write is done, like the other refusals while something else is under way.
  if (dynamic_cast<const config_write_lock::ConfigWriteLockError*>(&failure) != nullptr) {
    return 409;
  }
  if (const auto* error = dynamic_cast<const Error*>(&failure)) {
    const std::string_view name = error->type_name();
    if (std::find(kUserFacingErrors.begin(), kUserFacingErrors.end(), name) !=
        kUserFacingErrors.end()) {
      return 400;
    }
  }
  return 500;
}

std::string failure_message(const std::exception& failure) {
  // The system's text names a path and an errno in English; the user needs to know what to do.
  return is_disk_full(failure) ? std::string(kDiskFullMessage) : std::string(failure.what());
}

// ---------------------------------------------------------------------------------------
// Snapshot cache

namespace {

struct CacheEntry {
  std::chrono::steady_clock::time_point loaded_at;
  std::string stamp;
  std::shared_ptr<const void> value;
};

struct SnapshotCache {
  std::mutex mutex;
  std::map<std::string, CacheEntry, std::less<>> entries;
  // Counts the emptyings, so a load can tell whether one happened while it ran.
  std::uint64_t generation = 0;
};

SnapshotCache& snapshot_cache() {
  static SnapshotCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const Json> cached_snapshot(const std::string& key,
                                            std::chrono::duration<double> lifetime,
                                            const std::function<Json()>& loader,
                                            const platform::Clock& clock, std::string_view stamp) {
  return cached_value<Json>(key, lifetime, loader, clock, stamp);
}

std::shared_ptr<const void> cached_value(const std::string& key,
                                         std::chrono::duration<double> lifetime,
                                         const std::function<std::shared_ptr<const void>()>& loader,
                                         const platform::Clock& clock, std::string_view stamp) {
  const auto now = clock.monotonic();
  auto& cache = snapshot_cache();
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(cache.mutex);
    const auto found = cache.entries.find(key);
    if (found != cache.entries.end() && now - found->second.loaded_at < lifetime &&
        found->second.stamp == stamp) {
      return found->second.value;
    }
    generation = cache.generation;
  }
  auto value = loader();
  std::lock_guard guard(cache.mutex);
  if (cache.generation != generation) {
    return value;  // emptied meanwhile: this answer may predate the write that emptied it
  }
  const auto found = cache.entries.find(key);
  if (found == cache.entries.end() || found->second.loaded_at <= now) {
    cache.entries.insert_or_assign(key, CacheEntry{now, std::string(stamp), value});
  }
  return value;
}

void clear_cache() {
  auto& cache = snapshot_cache();
  std::lock_guard guard(cache.mutex);
  cache.entries.clear();
  ++cache.generation;
}

// ---------------------------------------------------------------------------------------
// Route table

namespace {

template <typename Route>
void refuse_duplicate(const std::vector<Route>& routes, const std::string& path) {
  for (const auto& route : routes) {
    if (route.path == path) {
      throw std::logic_error("route registered twice: " + path);
    }
  }
}

}  // namespace

void RouteTable::add_get(std::string path, Token token,
                         std::function<void(DashboardHandler&)> handle) {
  refuse_duplicate(get, path);
  get.push_back({std::move(path), token, std::move(handle)});
}

void RouteTable::add_get_json(std::string path, std::function<Json(DashboardHandler&)> handle) {
  add_get(std::move(path), Token::required,
          [handle = std::move(handle)](DashboardHandler& handler) {
            Json reply;
            try {
              reply = handle(handler);
            } catch (const std::exception& failure) {
              handler.send_error(failure_status(failure), failure_message(failure));
              return;
            }
            handler.send_json(reply);
          });
}

void RouteTable::add_post(std::string path, std::function<Json(DashboardHandler&)> handle,
                          CacheEffect cache) {
  refuse_duplicate(post, path);
  post.push_back({std::move(path), std::move(handle), cache});
}

RouteTable default_routes() {
  RouteTable routes;
  add_dashboard_routes(routes);
  add_review_routes(routes);
  add_account_routes(routes);
  add_settings_routes(routes);
  add_commerce_routes(routes);
  return routes;
}

namespace {

std::mutex& support_bundle_mutex() {
  static std::mutex mutex;
  return mutex;
}

SupportBundleBuilder& installed_support_bundle_builder() {
  static SupportBundleBuilder builder;
  return builder;
}

}  // namespace

void set_support_bundle_builder(SupportBundleBuilder builder) {
  std::lock_guard guard(support_bundle_mutex());
  installed_support_bundle_builder() = std::move(builder);
}

SupportBundleBuilder support_bundle_builder() {
  std::lock_guard guard(support_bundle_mutex());
  return installed_support_bundle_builder();
}

void open_system_path(const fs::path& folder) {
  const fs::path absolute = fs::absolute(platform::expand_user(folder));
  if (!fs::is_directory(absolute)) {
    throw fs::filesystem_error("无法打开目录", absolute,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  platform::open_path(absolute.string());
}

// ---------------------------------------------------------------------------------------
// DashboardServer

DashboardServer::DashboardServer(Json config, fs::path config_path, std::string token,
                                 std::string boot_nonce, logging::Logger logger, RouteTable routes,
                                 const platform::Clock& clock)
    : config_(std::make_shared<const Json>(std::move(config))),
      config_path_(std::move(config_path)),
      token_(std::move(token)),
      boot_nonce_(std::move(boot_nonce)),
      logger_(std::move(logger)),
      routes_(std::move(routes)),
      clock_(clock) {
  remember_configured_secrets(*config_);
}

void DashboardServer::remember_configured_secrets(const Json& config) const {
  // The configuration's keys are known before the first answer; what the session and the
  // stored keys hold follows with remember_secrets, which reads them.
  std::vector<std::string> secrets = support_sanitizer::secret_values(config);
  secrets.push_back(token_);
  known_secrets::remember("api", secrets);
}

void DashboardServer::remember_secrets() const {
  const auto current = config();
  try {
    installation_secrets::remember_installation_secrets(utils::get_project_paths(*current).runtime,
                                                        *current);
  } catch (const std::exception& failure) {
    logger_->warn("无法读取本机保存的密钥：{}", failure.what());
  }
}

std::shared_ptr<const Json> DashboardServer::config() const {
  std::lock_guard guard(config_mutex_);
  return config_;
}

std::vector<fs::path> DashboardServer::page_roots() const {
  const std::shared_ptr<const Json> config = this->config();
  const std::lock_guard guard(page_roots_mutex_);
  if (page_roots_config_ != config) {
    page_roots_.clear();
    try {
      const auto paths = utils::get_project_paths(*config);
      page_roots_ = {paths.recordings, paths.imports, paths.outputs,
                     paths.logs,       paths.exports, paths.root};
    } catch (const std::exception&) {
      // Without its folders no answer names a path worth keeping exact.
    }
    page_roots_config_ = config;
  }
  return page_roots_;
}

void DashboardServer::replace_config(Json config) {
  auto published = std::make_shared<const Json>(std::move(config));
  std::lock_guard amending(amend_mutex_);
  remember_configured_secrets(*published);
  std::lock_guard guard(config_mutex_);
  config_ = std::move(published);
}

std::shared_ptr<const Json> DashboardServer::amend_config(
    const std::function<void(Json&)>& change) {
  std::lock_guard amending(amend_mutex_);
  Json copy = *config();
  change(copy);
  auto published = std::make_shared<const Json>(std::move(copy));
  remember_configured_secrets(*published);
  std::lock_guard guard(config_mutex_);
  config_ = published;
  return published;
}

fs::path DashboardServer::config_persistence_path(const Json& config) const {
  fs::path chosen;
  const auto section = config.find("account_workspace");
  if (section != config.end() && section->is_object()) {
    const auto path = section->find("config_path");
    if (path != section->end() && path->is_string() &&
        !text::trim(path->get<std::string>()).empty()) {
      chosen = path->get<std::string>();
    }
  }
  if (chosen.empty()) {
    std::lock_guard guard(config_mutex_);
    chosen = config_path_;
  }
  return fs::absolute(platform::expand_user(chosen));
}

Json DashboardServer::replace_server_workspace(const fs::path& path) {
  Json config = utils::read_json(path);
  if (!config.is_object()) {
    throw account_workspace::AccountWorkspaceError("账号工作区配置无效");
  }
  auto published = std::make_shared<const Json>(config);
  {
    std::lock_guard amending(amend_mutex_);
    std::lock_guard guard(config_mutex_);
    config_ = std::move(published);
    config_path_ = path;
  }
  clear_cache();
  return config;
}

void DashboardServer::stop_before_account_switch(const Json& config) {
  if (!account_workspace::active_user_id().empty()) {
    service::stop_service(config);
  }
}

ReviewOperation DashboardServer::acquire_review_operation() {
  if (!review_operation_lock_.try_acquire()) {
    throw ReviewError(std::string(kReviewBusyMessage));
  }
  return ReviewOperation(review_operation_lock_);
}

void DashboardServer::handle(HttpExchange& exchange) {
  DashboardHandler handler(*this, exchange);
  const auto& request = exchange.request();
  // Liveness is answered at once, so the shell and the supervisor see the API as soon as it
  // listens however long the start-up work on a season's recordings takes.
  const bool liveness =
      request.method == "GET" && (request.path == "/" || request.path == "/health");
  if (!liveness) {
    begin_startup_work();
    if (started_.valid()) {
      started_.wait();
    }
  }
  if (!request.parse_error.empty()) {
    handler.send_error(400, request.parse_error);
  } else if (request.method == "GET") {
    handler.do_GET();
  } else if (request.method == "POST") {
    handler.do_POST();
  } else {
    handler.send_error(501, kUnsupportedMethodMessage);
  }
  if (liveness) {
    begin_startup_work();  // the answer is out
  }
}

DashboardServer::~DashboardServer() { finish_startup_work(); }

void DashboardServer::defer_startup_work(std::function<void()> work) {
  startup_work_ = std::move(work);
  started_ = startup_done_.get_future().share();
}

void DashboardServer::begin_startup_work() {
  if (!startup_work_) {
    return;
  }
  std::call_once(startup_begun_, [this] {
    startup_thread_ = std::thread([this] {
      startup_work_();
      startup_done_.set_value();
    });
  });
}

void DashboardServer::finish_startup_work() {
  if (!startup_work_) {
    return;
  }
  std::call_once(startup_begun_, [this] { startup_done_.set_value(); });
  if (startup_thread_.joinable()) {
    startup_thread_.join();
  }
}

void DashboardServer::status_answered() {
  std::call_once(first_status_, [this] {
    if (on_first_status) {
      on_first_status();
    }
  });
}

// ---------------------------------------------------------------------------------------
// DashboardHandler

DashboardHandler::DashboardHandler(DashboardServer& server, HttpExchange& exchange)
    : server_(server), exchange_(exchange) {}

std::string DashboardHandler::query_value(const std::string& name) const {
  const auto found = request().query.find(name);
  return found == request().query.end() ? std::string() : found->second;
}

void DashboardHandler::send_bytes(std::string_view payload, std::string_view content_type,
                                  int status) {
  if (exchange_.send_head(status, {{"Content-Type", std::string(content_type)},
                                   {"Content-Length", std::to_string(payload.size())},
                                   {"Cache-Control", "no-store"},
                                   {"X-Frame-Options", "DENY"}})) {
    exchange_.send(payload);
  }
}

void DashboardHandler::send_json(Json value, int status) {
  // Whatever the API answers passes the one gate on its way to the page, field by field.
  send_bytes(json_text::dump_spaced(public_answer_ ? value : for_page(std::move(value))),
             kJsonContentType, status);
}

void DashboardHandler::send_error(int status, std::string_view message) {
  send_json(Json{{"error", text::sanitize_utf8(message)}}, status);
}

Json DashboardHandler::for_page(Json value) const {
  return page_gate::clean_for_page(std::move(value), server_.page_roots());
}

bool DashboardHandler::get_authorized(Token rule) const {
  // An address is easily copied into a page, a log or another element's source: the API
  // token is no credential there, and its presence alone refuses the request.
  if (request().query.contains(std::string(kTokenQueryParameter))) {
    return false;
  }
  if (local_api_security::token_matches(text::trim(request().header(kTokenHeader).value_or("")),
                                        server_.token())) {
    return true;
  }
  if (rule != Token::or_media_credential) {
    return false;
  }
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(server_.clock().now().time_since_epoch())
          .count();
  return media_credential::verify(server_.token(), query_value("path"),
                                  query_value(std::string(media_credential::kExpiresParameter)),
                                  query_value(std::string(media_credential::kSignatureParameter)),
                                  now);
}

bool DashboardHandler::authorized() const {
  return !request().query.contains(std::string(kTokenQueryParameter)) &&
         local_api_security::token_matches(request().header(kTokenHeader).value_or(""),
                                           server_.token());
}

std::size_t DashboardHandler::body_length() const {
  const std::string length_text = text::trim(request().header("Content-Length").value_or(""));
  long long length = 0;
  if (!length_text.empty()) {
    const bool negative = length_text.front() == '-';
    const std::string digits =
        negative || length_text.front() == '+' ? length_text.substr(1) : length_text;
    if (digits.empty() || digits.size() > 18 || !text::is_ascii_digits(digits)) {
      throw ValueError("请求长度不是整数：" + length_text);
    }
    length = std::stoll(digits) * (negative ? -1 : 1);
  }
  if (length < 1 || length > static_cast<long long>(kMaxBodyBytes)) {
    throw ValueError("请求内容为空或过大");
  }
  return static_cast<std::size_t>(length);
}

void DashboardHandler::read_body_ahead() {
  std::size_t length = 0;
  try {
    length = body_length();
  } catch (const ValueError&) {
    return;  // answered by the routes that read a body; the others ignore it
  }
  try {
    body_ = exchange_.read_body(length);
  } catch (const BodyReadError& failure) {
    body_failure_ = failure.what();
  }
}

Json DashboardHandler::read_json_body() {
  const std::size_t length = body_length();
  if (!body_) {
    try {
      body_ = exchange_.read_body(length);
    } catch (const BodyReadError& failure) {
      throw ValueError(failure.what());
    }
  }
  const std::string& body = *body_;
  if (text::sanitize_utf8(body) != body) {
    throw ValueError("请求内容不是有效的UTF-8文本");
  }
  Json value;
  try {
    value = json_text::parse(body);
  } catch (const json_text::JsonSyntaxError&) {
    // The parser speaks English and points at bytes the user never typed.
    throw ValueError(std::string(kInvalidJsonMessage));
  }
  if (!value.is_object()) {
    throw ValueError("请求必须是JSON对象");
  }
  return value;
}

void DashboardHandler::do_GET() {
  const std::string& path = request().path;
  for (const auto& route : server_.routes().get) {
    if (route.path != path) {
      continue;
    }
    if (route.token != Token::not_required && !get_authorized(route.token)) {
      send_error(403, kForbiddenMessage);
      return;
    }
    // The answers every caller may read unasked (liveness, the update check) hold only the
    // product's own words, its version and this generation's nonce: they skip the gate, so the
    // first liveness answer never waits for the gate's rules to be compiled.
    public_answer_ = route.token == Token::not_required;
    try {
      route.handle(*this);
    } catch (const std::exception& failure) {
      if (!exchange_.head_sent()) {
        send_error(is_disk_full(failure) ? 503 : 500, failure_message(failure));
      }
    }
    return;
  }
  send_error(404, "页面不存在");
}

void DashboardHandler::do_POST() {
  if (!authorized()) {
    send_error(403, kForbiddenMessage);
    return;
  }
  if (request().path == "/api/backend/restart") {
    restart();
    return;
  }
  // The write is announced only once its body is here: a client that stalls its body must
  // not keep the workspace busy for the update check meanwhile. A body that never came whole
  // ends the request before it counts as a write.
  read_body_ahead();
  if (body_failure_) {
    send_error(400, *body_failure_);
    return;
  }
  const auto config = server_.config();
  std::optional<fs::path> marker;
  try {
    const fs::path runtime = runtime_folder(*config);
    marker = update_protocol::begin_api_mutation(runtime, platform::current_process_id(),
                                                 server_.boot_nonce());
    // A foreign entry beside our marker would make every idle check fail; refuse the write
    // instead of starting work nobody can see finishing.
    update_protocol::api_mutation_in_progress(runtime);
    do_authorized_POST();
  } catch (const std::exception& failure) {
    if (!exchange_.head_sent()) {
      server_.logger()->error("本地操作安全状态不可用：{}", failure.what());
      send_error(503, marker_failure_message(failure));
    }
  }
  if (marker) {
    try {
      update_protocol::finish_api_mutation(*marker);
    } catch (const std::exception& failure) {
      server_.logger()->error("清理本地操作状态失败：{}", failure.what());
    }
  }
}

void DashboardHandler::do_authorized_POST() {
  if (update_protocol::local_writes_frozen(*server_.config())) {
    send_error(409, kFrozenMessage);
    return;
  }
  const std::string& path = request().path;
  const auto route = std::find_if(server_.routes().post.begin(), server_.routes().post.end(),
                                  [&](const PostRoute& item) { return item.path == path; });
  if (route == server_.routes().post.end()) {
    if (path.starts_with(kAccountPrefix)) {
      send_error(400, "不支持的账号写入操作");
    } else {
      send_error(404, "不支持的操作");
    }
    return;
  }
  Json reply;
  try {
    reply = route->handle(*this);
    remember_secrets_after(path);
  } catch (const std::exception& failure) {
    remember_secrets_after(path);
    if (is_disk_full(failure)) {
      server_.logger()->error("磁盘空间不足，本地操作未完成：{}", failure.what());
    }
    send_error(failure_status(failure), failure_message(failure));
    return;
  }
  if (route->cache == CacheEffect::empties) {
    clear_cache();
  }
  send_json(reply);
}

void DashboardHandler::remember_secrets_after(std::string_view path) const {
  // Signing in, out or again changes the session's tokens, and a key may be stored: what is
  // secret follows. Other writes change at most the configuration, remembered as it is published.
  if (path.starts_with(kAccountPrefix) || path == kCredentialsPath) {
    server_.remember_secrets();
  }
}

void DashboardHandler::restart() {
  std::optional<std::string> reason;
  try {
    reason = backend_restart_block_reason(*server_.config());
  } catch (const std::exception& failure) {
    send_error(500, failure.what());
    return;
  }
  if (reason) {
    send_error(409, *reason);
    return;
  }
  send_json(Json{{"message", "后台接口正在安全重启"}, {"boot_nonce", server_.boot_nonce()}});
  std::thread([shutdown = server_.on_restart] {
    platform::set_current_thread_name("vosketra-api-restart");
    if (shutdown) {
      shutdown();
    }
  }).detach();
}

bool watch_supervisor(const std::function<Json()>& status_of, long long expected_pid,
                      const std::function<bool()>& stop, platform::Sleeper& sleeper) {
  while (!stop()) {
    const Json status = status_of();
    const Json& pid = status.contains("pid") ? status["pid"] : Json();
    // A check that could not be made (out of descriptors, say) proves nothing: only a real
    // answer that the supervisor is gone ends the API, so anyone exhausting the descriptors
    // cannot shut it down.
    if (status.value("checked", true) == false) {
      sleeper.sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    if (!status.value("running", false) || !json_text::is_integer(pid) ||
        pid.get<long long>() != expected_pid) {
      return true;
    }
    sleeper.sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace vosketra::local_api
