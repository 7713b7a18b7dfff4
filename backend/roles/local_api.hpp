// The api role: the loopback HTTP API the desktop shell talks to. Start-up and api.json,
// the supervisor watch, request authorisation, body reading, the error envelope, the write
// discipline (mutation markers, update freeze), the review-operation lock, the idle check
// and the routes it serves. DashboardServer is shared by all request threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/local_api_handshake.hpp"
#include "base/logging.hpp"
#include "review/review_state.hpp"
#include "roles/local_api_server.hpp"
#include "roles/recording_rooms.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::local_api {

// A review action while another one runs: the review module's own error type.
using review::ReviewError;

// A route whose work is provided by a part of the product that is not installed in this
// build: answered like an unregistered POST (404 "不支持的操作").
VOSKETRA_DECLARE_ERROR(RouteUnavailableError, ::vosketra::Error);

inline constexpr int DEFAULT_LOCAL_API_PORT = local_api_handshake::kDefaultPort;
using local_api_handshake::kApiFileName;
using local_api_handshake::kApiPortEnv;
using local_api_handshake::kTokenHeader;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::string_view kRestartBlockedMessage =
    "后台仍在录制或处理任务，为保护用户数据已拒绝重启";

// Idle check: whether any session.json three levels below the recordings root
// (anchor/date/session) has status starting, recording or reconnecting (trimmed,
// lower-cased) and its room (anchor.room_id) is among the rooms being `recording`. Nothing is
// read while no room records. Unreadable session files are skipped; folder listing errors
// reach the caller. While some room may be recording, a root that is no folder (moved away, or
// a file in its place) is busy: it hides the sessions, not the recording.
bool recording_in_progress(const std::filesystem::path& recordings_root,
                           const recording_rooms::RecordingRooms& recording);

// {status "ok", version, activity "busy"|"idle"}: busy while a recording is in progress, a
// review rerender is under way, the task database counts queued or processing rows, or a
// mutation marker exists. Every
// failure (task database, untrusted marker folder, file system) reaches the caller, which
// must never read it as idle.
Json local_update_status(const Json& config);

// nullopt when the workspace is idle, else the refusal text for a restart. Failures of the
// idle check pass through.
std::optional<std::string> backend_restart_block_reason(const Json& config);

// {status "ok", service "Vosketra local API", version, supervisor_running}; the caller adds
// the boot nonce.
Json local_api_health(const Json& config);

// The snapshot cache shared by the request threads of this process: the value stored under
// `key` when it was stored less than `lifetime` ago with the same `stamp` (the recordings
// tree's change stamp, or "" for values no writer announces), else `loader`'s fresh value,
// stored with the time read before loading. The value is shared, never copied. A failing
// loader stores nothing, and neither does a load that began before the cache was last
// emptied or before the value already stored was loaded: a write that emptied the cache is
// never hidden by an older answer. The lock is never held while a loader runs, so two misses
// may both load.
std::shared_ptr<const Json> cached_snapshot(const std::string& key,
                                            std::chrono::duration<double> lifetime,
                                            const std::function<Json()>& loader,
                                            const platform::Clock& clock = platform::real_clock(),
                                            std::string_view stamp = {});
// The same cache for a value of any type (one key always holds values of one type).
std::shared_ptr<const void> cached_value(const std::string& key,
                                         std::chrono::duration<double> lifetime,
                                         const std::function<std::shared_ptr<const void>()>& loader,
                                         const platform::Clock& clock = platform::real_clock(),
                                         std::string_view stamp = {});
template <typename Value>
std::shared_ptr<const Value> cached_value(const std::string& key,
                                          std::chrono::duration<double> lifetime,
                                          const std::function<Value()>& loader,
                                          const platform::Clock& clock = platform::real_clock(),
                                          std::string_view stamp = {}) {
  return std::static_pointer_cast<const Value>(cached_value(
      key, lifetime,
      [&]() -> std::shared_ptr<const void> { return std::make_shared<const Value>(loader()); },
      clock, stamp));
}
// Empties the whole cache (never single keys); loads already running store nothing.
void clear_cache();

class DashboardServer;
class DashboardHandler;

// Holds the review-operation lock until destroyed or released. A rerender moves it into its
// background thread, which releases it there when the job ends.
class ReviewOperation {
 public:
  ReviewOperation() = default;
  explicit ReviewOperation(std::binary_semaphore& lock) : lock_(&lock) {}
  ReviewOperation(ReviewOperation&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReviewOperation& operator=(ReviewOperation&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ReviewOperation(const ReviewOperation&) = delete;
  ReviewOperation& operator=(const ReviewOperation&) = delete;
  ~ReviewOperation() { release(); }

  // Frees the lock now, from any thread; nothing when already released.
  void release() noexcept {
    if (lock_ != nullptr) {
      std::exchange(lock_, nullptr)->release();
    }
  }

 private:
  std::binary_semaphore* lock_ = nullptr;
};

// Whether a POST route empties the snapshot cache once its work has succeeded. A route
// whose work outlives its reply (the review rerender) keeps it and empties the cache itself
// when that work ends.
enum class CacheEffect { keeps, empties };

// What a GET route asks of a request: the token in its header, nothing, or (the media route,
// which the page's video element loads without headers) the token or a media address's own
// credential for the one path it names.
enum class Token { required, not_required, or_media_credential };

// One GET route: whether it needs the token, and the handler that writes the whole reply.
struct GetRoute {
  std::string path;
  Token token = Token::required;
  std::function<void(DashboardHandler&)> handle;
};
// One POST route: the handler returns the 200 body or throws (mapped to the envelope).
struct PostRoute {
  std::string path;
  std::function<Json(DashboardHandler&)> handle;
  CacheEffect cache = CacheEffect::keeps;
};

// The routes of one API generation. Paths match exactly; an unregistered GET answers 404
// "页面不存在", an unregistered POST 404 "不支持的操作" (400 "不支持的账号写入操作" under
// /api/account/). Filled once before the server starts, read-only afterwards.
struct RouteTable {
  std::vector<GetRoute> get;
  std::vector<PostRoute> post;

  // Registers a GET route. Throws std::logic_error when the path is already registered.
  void add_get(std::string path, Token token, std::function<void(DashboardHandler&)> handle);
  // Registers a GET route whose handler returns the 200 body; a failure it throws answers
  // with failure_status() and the error envelope, like a POST route.
  void add_get_json(std::string path, std::function<Json(DashboardHandler&)> handle);
  // Registers a POST route (token checked, inside a mutation marker, behind the update
  // freeze). Throws std::logic_error when the path is already registered.
  void add_post(std::string path, std::function<Json(DashboardHandler&)> handle,
                CacheEffect cache = CacheEffect::keeps);
};

// Route families. Each fills its own part of the table with add_get/add_get_json/add_post;
// default_routes() calls every one of them once.
void add_dashboard_routes(RouteTable& routes);  // api_dashboard_routes.cpp
void add_review_routes(RouteTable& routes);     // api_review_routes.cpp
void add_account_routes(RouteTable& routes);    // local_account_api.cpp
void add_settings_routes(RouteTable& routes);   // api_settings_routes.cpp
void add_commerce_routes(RouteTable& routes);   // local_commerce_api.cpp

// The product's routes: every family above.
RouteTable default_routes();

// Builds the support bundle for POST /api/diagnostics/export and returns the ZIP's path;
// installed by the support bundle module before the server starts. Without one the route
// answers 404 "不支持的操作". Thread-safe.
using SupportBundleBuilder = std::function<std::filesystem::path(const Json& config)>;
void set_support_bundle_builder(SupportBundleBuilder builder);
SupportBundleBuilder support_bundle_builder();

// Opens a folder in the system's file manager, detached (no standard streams, no wait).
// Throws the file system's error when the folder does not exist and PlatformError when the
// opener cannot be started.
void open_system_path(const std::filesystem::path& folder);

// The server state shared by every request of one API generation.
class DashboardServer : public std::enable_shared_from_this<DashboardServer> {
 public:
  // `config_path` is the current configuration path until an account switch replaces it.
  // `clock` (which must outlive the server) tells media credentials' expiry.
  DashboardServer(Json config, std::filesystem::path config_path, std::string token,
                  std::string boot_nonce, logging::Logger logger, RouteTable routes,
                  const platform::Clock& clock = platform::real_clock());

  // The current configuration: one whole document, never a half-changed one.
  std::shared_ptr<const Json> config() const;
  // The workspace's folders of the current configuration, whose paths an answer keeps exact:
  // worked out once per published configuration, not at every answer.
  std::vector<std::filesystem::path> page_roots() const;
  // Publishes a new configuration for the requests that start afterwards.
  void replace_config(Json config);
  // Amends a copy of the current configuration with `change` and publishes it; amendments
  // from several threads are applied one after another, none is lost. Requests already
  // holding the old document keep reading it whole. When `change` throws, nothing changes.
  // Returns the published document.
  std::shared_ptr<const Json> amend_config(const std::function<void(Json&)>& change);

  const std::string& token() const { return token_; }
  const std::string& boot_nonce() const { return boot_nonce_; }
  const logging::Logger& logger() const { return logger_; }
  const RouteTable& routes() const { return routes_; }
  const platform::Clock& clock() const { return clock_; }

  // Where settings are saved: `account_workspace.config_path` of `config` when it is a
  // non-blank text, else the current configuration path; "~" expanded, absolute.
  std::filesystem::path config_persistence_path(const Json& config) const;
  // Account switch: reads the stored file as plain JSON (no validation) and makes it the
  // configuration and `path` the current configuration path, then empties the cache.
  // Throws AccountWorkspaceError "账号工作区配置无效" when it is not an object; file and
  // JSON errors reach the caller.
  Json replace_server_workspace(const std::filesystem::path& path);
  // Before an account switch: stops monitoring and waits for it while an account is signed
  // in; does nothing for the anonymous workspace. ServiceError reaches the caller.
  static void stop_before_account_switch(const Json& config);

  // Remembers the secrets the installation now holds by value (the configuration's keys, the
  // session's tokens, the stored keys) as this process's known secrets, so that no answer and no
  // log line shows them. A source that cannot be read is logged and skipped; never throws.
  void remember_secrets() const;
  // Remembers the secrets `config` keeps by value and this API's token; reads nothing.
  void remember_configured_secrets(const Json& config) const;

  // Takes the review-operation lock without waiting; the caller releases it by dropping the
  // returned hold, on any thread. Throws ReviewError when another review action holds it,
  // including one of the calling thread.
  ReviewOperation acquire_review_operation();

  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;
  // Waits for the start-up work (below) if it was begun.
  ~DashboardServer();

  // Serves one request (the HttpServer's handler). Until the start-up work (below) is done,
  // only the liveness answers of "/" and "/health" are given; every other request waits.
  void handle(HttpExchange& exchange);

  // Start-up work whose effects every request but liveness may see. It runs on a thread of its
  // own, begun by the first request: once the first liveness answer is out, or before a
  // request that must wait for it, whichever comes first. So the first /health is answered
  // without that work competing for the processor. Called before serving; without it nothing
  // waits. `work` must not throw.
  void defer_startup_work(std::function<void()> work);
  // After serving: waits for the start-up work if a request began it; else it never runs.
  void finish_startup_work();

  // Called once the restart reply is out; ends the serving loop. Set by the role's main.
  std::function<void()> on_restart;
  // Called once, on the request's thread, right after the first dashboard snapshot has been
  // answered: work that must not compete with the answer the window waits for begins here.
  // Set by the role's main before serving.
  std::function<void()> on_first_status;
  // Said by the snapshot route once its answer is out; runs on_first_status the first time.
  void status_answered();

 private:
  mutable std::mutex config_mutex_;
  mutable std::mutex page_roots_mutex_;
  mutable std::shared_ptr<const Json> page_roots_config_;
  mutable std::vector<std::filesystem::path> page_roots_;
  // Held across a whole amendment (copy, change, publish), never by readers.
  std::mutex amend_mutex_;
  std::shared_ptr<const Json> config_;
  std::filesystem::path config_path_;
  std::string token_;
  std::string boot_nonce_;
  logging::Logger logger_;
  RouteTable routes_;
  const platform::Clock& clock_;
  void begin_startup_work();

  std::function<void()> startup_work_;
  std::promise<void> startup_done_;
  std::shared_future<void> started_;
  std::once_flag startup_begun_;
  std::once_flag first_status_;
  std::thread startup_thread_;
  // A semaphore, not a mutex: the lock is released by whichever thread ends the operation.
  std::binary_semaphore review_operation_lock_{1};
};

// One request: the operations every route uses.
class DashboardHandler {
 public:
  DashboardHandler(DashboardServer& server, HttpExchange& exchange);

  DashboardServer& server() { return server_; }
  const HttpRequest& request() const { return exchange_.request(); }
  HttpExchange& exchange() { return exchange_; }
  // The first value of a query parameter, "" when absent.
  std::string query_value(const std::string& name) const;

  // Sends the reply with Content-Type, Content-Length, Cache-Control "no-store" and
  // X-Frame-Options "DENY".
  void send_bytes(std::string_view payload, std::string_view content_type, int status = 200);
  // One-line JSON, non-ASCII kept, after for_page: every answer but a public route's (liveness,
  // the update check), an error's too, passes the gate.
  void send_json(Json value, int status = 200);
  // {"error": message}, through send_json.
  void send_error(int status, std::string_view message);
  // `value` as the page may see it: page_gate::clean_for_page with the workspace's folders.
  Json for_page(Json value) const;

  // GET rule: the header (trimmed) holds the token, or for `Token::or_media_credential` the
  // query carries a valid media credential for its `path`. A request that puts a `token`
  // parameter in its address is refused either way: the API token never travels in a URL.
  bool get_authorized(Token rule) const;
  // POST rule: the header exactly as received; a `token` parameter in the address refuses
  // the request, as for GET.
  bool authorized() const;

  // The body as a JSON object. Throws ValueError for a bad Content-Length, a size outside
  // 1..65536 ("请求内容为空或过大"), a body that does not arrive in time, invalid UTF-8 or
  // JSON, and a value that is not an object ("请求必须是JSON对象").
  Json read_json_body();

  void do_GET();
  void do_POST();

 private:
  // The declared body length. Throws ValueError for one that is not a whole number or lies
  // outside 1..65536.
  std::size_t body_length() const;
  // After a write to `path`: remember_secrets when the write may have changed them.
  void remember_secrets_after(std::string_view path) const;
  // Reads a body of valid declared length before the write begins; a read failure is kept
  // in body_failure_. Blocks up to the server's body time limit.
  void read_body_ahead();
  void do_authorized_POST();
  void restart();

  DashboardServer& server_;
  HttpExchange& exchange_;
  std::optional<std::string> body_;
  std::optional<std::string> body_failure_;
  // Set for a GET route that needs no token: its answer carries nothing of the workspace.
  bool public_answer_ = false;
};

// Where a failure of a POST route goes: 503 for a full disk, 400 for value errors and the
// listed domain errors, 500 for everything else.
int failure_status(const std::exception& failure);

// The envelope's text for a failure: kDiskFullMessage for a full disk, else its own message.
std::string failure_message(const std::exception& failure);

// The api role; `arguments` are the program name and "--no-open" (accepted, no effect).
// Blocks while serving. Returns 0 after an orderly shutdown (restart request, supervisor
// gone, interrupt), 1 when the start fails, 2 for an unknown argument.
int main(const std::vector<std::string>& arguments);

// The supervisor watch: polls `status_of` ({running, pid}) every 0.5 s through `sleeper`
// until it reports anything but running with `expected_pid` (true), or `stop` is set (false).
bool watch_supervisor(const std::function<Json()>& status_of, long long expected_pid,
                      const std::function<bool()>& stop, platform::Sleeper& sleeper);

}  // namespace vosketra::local_api
