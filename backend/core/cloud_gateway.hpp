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

#include "core/account_session.hpp"
#include "core/http_client.hpp"
#include "core/json_text.hpp"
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

// The user-facing wording of a transport failure (no HTTP answer).
std::string connection_error_message(const http_client::HttpError& error);

// The whole file (path resolved first); an unreadable one throws CloudGatewayError with
// `message_prefix` followed by the system's reason and the path.
std::string read_file_or_raise(const std::filesystem::path& path, std::string_view message_prefix);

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

  // GET /v1/account for the signed-in account, checked against the stored session: a reply
  // without a user id, or for another user than the one stored before or after the call,
  // throws CloudGatewayError (identity mismatch) and stores nothing more. Otherwise merges
  // the reply into the stored session as its account snapshot and returns it.
  Json account();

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
  void save_account_snapshot(const Json& snapshot) const;

  const Json& config_;
  std::string base_url_;
  int timeout_seconds_;
  Transport transport_;
};

}  // namespace vosketra::cloud_gateway
