// The client of the vendor cloud API: base URL, fixed headers and time-outs, transport
// attempts, reply decoding into the CloudGatewayError family, authorised calls with the one
// refresh-and-retry after 401, and the model and opening-review calls. A CloudGateway is
// cheap and belongs to one thread; the refresh it runs is single-flight across threads and
// processes, and all sign-in state lives in the session store (account_session).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/account_session.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::cloud_gateway {

using account_session::CloudGatewayError;

// An error reply of the cloud: the server's message, its HTTP status and reason (trimmed).
class CloudGatewayHTTPError : public CloudGatewayError {
 public:
  CloudGatewayHTTPError(const std::string& message, int status_code, std::string reason);
  int status_code() const noexcept { return status_code_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* type_name() const noexcept override { return "CloudGatewayHTTPError"; }

 private:
  int status_code_;
  std::string reason_;
};

// The sign-in is over: the refresh token was refused. reason_code() equals reason().
class CloudGatewaySessionExpiredError : public CloudGatewayError {
 public:
  explicit CloudGatewaySessionExpiredError(const std::string& message = "登录已过期，请重新登录",
                                           const std::string& reason = "expired");
  const std::string& reason() const noexcept { return reason_; }
  const std::string& reason_code() const noexcept { return reason_; }
  const char* type_name() const noexcept override { return "CloudGatewaySessionExpiredError"; }

 private:
  std::string reason_;
};

inline constexpr std::string_view kSupersededLoginMessage = "账号已在其他设备登录";
// The account read from the cloud names no user, or another user than the signed-in one.
inline constexpr std::string_view kAccountMismatchMessage =
    "云端返回的账号身份与当前登录账号不一致，已停止本次操作；请在账号页同步账号，"
    "仍失败时请退出登录后重新登录";
inline constexpr std::string_view kSupersededLoginReason = "superseded_login";

// A newer sign-in of the same account on another device replaced this session.
class CloudGatewaySessionSupersededError : public CloudGatewaySessionExpiredError {
 public:
  CloudGatewaySessionSupersededError();
  const char* type_name() const noexcept override { return "CloudGatewaySessionSupersededError"; }
};

// Whether an error (or a message text) names a superseded login: the message is exactly
// kSupersededLoginMessage or contains kSupersededLoginReason, or its reason is that reason.
bool session_was_superseded(const std::exception& error);
bool session_was_superseded(std::string_view message);

// The user-facing wording of a transport failure (no HTTP answer): plain Chinese that names
// the kind of failure, never the HTTP client's own text (which callers log).
std::string connection_error_message(const http_client::HttpError& error);

// The whole file (path resolved first); an unreadable one throws CloudGatewayError with
// `message_prefix` followed by the system's reason and the path.
std::string read_file_or_raise(const std::filesystem::path& path, std::string_view message_prefix);

// The cloud work done on behalf of one request of the page. The shell stops waiting for a
// read after 30 s and for a write after 210 s, so the backend's cloud calls for such a
// request end well before: a read within kPageReadCloudBudget, a write (whose route may also
// wait up to 20 s for monitoring to stop or start) within kPageWriteCloudBudget.
inline constexpr std::chrono::seconds kPageReadCloudBudget{20};
inline constexpr std::chrono::seconds kPageWriteCloudBudget{150};
inline constexpr std::string_view kCloudDeadlineMessage = "等待云服务处理结果超时，请稍后重试";

// While a PageCallScope lives, every cloud call that the constructing thread makes ends by
// the scope's deadline (construction time plus `budget` on `clock`): no attempt starts, no
// back-off waits and no answer is used past it, and such a call fails with
// CloudGatewayError kCloudDeadlineMessage, so nothing of a late answer is stored. Transport
// failures are logged to `logger` with the HTTP client's own text. A nested scope never
// extends the deadline of the one around it. Other threads are not affected; `clock` must
// outlive the scope.
class PageCallScope {
 public:
  explicit PageCallScope(std::chrono::milliseconds budget,
                         const platform::Clock& clock = platform::real_clock(),
                         logging::Logger logger = nullptr);
  ~PageCallScope();
  PageCallScope(const PageCallScope&) = delete;
  PageCallScope& operator=(const PageCallScope&) = delete;

  // The time left before the earliest deadline of this thread's scopes (zero once passed);
  // nullopt without a scope.
  static std::optional<std::chrono::milliseconds> remaining();
  // The logger of this thread's innermost scope; null without one.
  static logging::Logger current_logger();

 private:
  const platform::Clock& clock_;
  std::chrono::steady_clock::time_point deadline_;
  logging::Logger logger_;
  const PageCallScope* outer_;
};

// What the gateway needs from outside besides the network: the sleeper of the back-off
// between attempts, and the exchange itself (tests wrap it to watch the time-outs).
struct Transport {
  platform::Sleeper* sleeper = &platform::real_sleeper();
  std::function<http_client::Response(const http_client::Request&)> send = http_client::send;
};

struct RequestOptions {
  bool retry_auth = true;
  int transport_attempts = 1;
  std::optional<int> read_timeout_seconds;
  std::string expected_user_id;  // empty: any signed-in user
};

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr int kMinimumReadTimeoutSeconds = 10;
inline constexpr int kModelReadTimeoutSeconds = 210;
inline constexpr std::size_t kOpeningReviewMaxBytes = 2'500'000;

class CloudGateway {
 public:
  // Resolves the base URL (throws CloudGatewayError "云端服务地址无效" only for an unusable
  // development address) and the default read time-out. Opens no connection. `config`
  // must outlive the gateway.
  explicit CloudGateway(const Json& config, Transport transport = {});
  // The configuration is kept by reference: a temporary would not outlive the gateway.
  explicit CloudGateway(Json&& config, Transport transport = {}) = delete;
  CloudGateway(const CloudGateway&) = delete;
  CloudGateway& operator=(const CloudGateway&) = delete;

  const std::string& base_url() const { return base_url_; }
  int timeout_seconds() const { return timeout_seconds_; }

  // One call without a bearer token; GET and HEAD get up to 3 transport attempts, other
  // methods one. Returns the reply object; throws the CloudGatewayError family.
  Json public_request(std::string_view method, const std::string& path,
                      const std::optional<Json>& payload = std::nullopt);

  // One authorised call for the stored session, with one refresh-and-retry after 401
  // (options.retry_auth), and the account snapshot of the reply stored. Blocks; throws the
  // CloudGatewayError family (expired and superseded sessions included).
  Json request(std::string_view method, const std::string& path,
               const std::optional<Json>& payload = std::nullopt,
               const RequestOptions& options = {});

  // Refreshes the stored session once for all threads and processes: a caller whose
  // expected tokens are no longer stored gets the newer session without a call. Returns
  // the stored session after the refresh; throws the CloudGatewayError family.
  Json refresh_session(const std::optional<std::string>& expected_access_token = std::nullopt,
                       const std::optional<std::string>& expected_refresh_token = std::nullopt);

  // Account operations. Public calls carry no bearer and never refresh; the others are
  // request() calls. All block and throw the CloudGatewayError family; replies are returned
  // unchanged.

  // POST /v1/auth/register, then the reply is stored whole as the session (it must carry
  // account, access_token and refresh_token, else "登录服务返回内容不完整" and the previous
  // session stays) and the cached snapshots are refreshed. A non-object
  // `accepted_documents` is sent as {}.
  Json register_account(const std::string& phone, const std::string& password,
                        const std::string& display_name, const std::string& verification_code,
                        const std::string& invite_code = "",
                        const Json& accepted_documents = Json::object());
  // POST /v1/auth/login with the phone trimmed; stored like register_account.
  Json login(const std::string& phone, const std::string& password);
  // POST /v1/auth/sms-code; phone, captcha token and answer trimmed, purpose unchanged.
  Json request_verification_code(const std::string& phone, const std::string& purpose,
                                 const std::string& captcha_token,
                                 const std::string& captcha_answer);
  // GET /v1/auth/captcha.
  Json request_captcha();
  // GET /v1/legal.
  Json legal_catalog();
  // POST /v1/auth/password-reset; the phone trimmed.
  Json reset_password(const std::string& phone, const std::string& verification_code,
                      const std::string& new_password);
  // POST /v1/auth/logout without refresh-and-retry; every cloud failure is ignored and the
  // stored session is deleted in every case. Throws only when the session lock fails.
  void logout();
  // GET /v1/account for the signed-in account, checked against the stored session: a reply
  // without a user id, or for another user than the one stored before or after the call,
  // throws CloudGatewayError kAccountMismatchMessage and stores nothing more. Otherwise merges
  // the reply into the stored session as its account snapshot, refreshes the cached
  // snapshots and returns it.
  Json account();
  // GET /v1/account with the snapshot capture only: proves the tokens still work.
  Json validate_session();
  // GET /v1/account/config: the account's settings document state. A non-empty
  // `expected_user_id` that is no longer the stored user fails before sending with
  // "登录账号已切换，已取消旧账号操作".
  Json account_config(const std::string& expected_user_id = "");
  // POST /v1/account/config {base_version, document}; the same expected-user rule.
  Json save_account_config(const Json& document, long long base_version,
                           const std::string& expected_user_id = "");
  // GET /v1/account/export.
  Json export_account_data();
  // POST /v1/account/deletion-code with an empty body.
  Json request_account_deletion_code();
  // POST /v1/account/delete without refresh-and-retry; a successful reply deletes the stored
  // session, any failure leaves it as it was.
  Json delete_account(const std::string& verification_code, const std::string& reason = "");

  // POST /v1/ai/chat (new request_id, one attempt, 210 s); returns the reply object.
  Json chat(const Json& messages, int max_tokens, const Json& response_format, const Json& thinking,
            const std::string& purpose, const std::string& ai_task_id = "");

  // POST /v1/ai/opening-review with the sample's bytes (checked before any request: readable,
  // 1..2,500,000 bytes); one attempt, 210 s. Returns the reply object.
  Json opening_review(const std::filesystem::path& video_path,
                      const std::string& transcript_context, const std::string& ai_task_id);

 private:
  http_client::Response http_request(std::string_view method, const std::string& path,
                                     const std::optional<Json>& payload,
                                     const http_client::Headers& extra_headers,
                                     int transport_attempts,
                                     std::optional<int> read_timeout_seconds);
  Json response_json(const http_client::Response& response) const;
  // Public sign-in or registration: the reply becomes the stored session.
  Json open_session(const std::string& path, const Json& body);
  void save_account_snapshot(const Json& snapshot) const;

  const Json& config_;
  std::string base_url_;
  int timeout_seconds_;
  Transport transport_;
};

}  // namespace vosketra::cloud_gateway
