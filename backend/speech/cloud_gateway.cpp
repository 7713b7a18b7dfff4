/*
 * Sends JSON calls to the account cloud, signs them with the stored session's access token, and
 * renews the tokens when the server answers 401. Public calls run through http_request and
 * response_json; signed-in calls go through request, which adds the token, may refresh and resend
 * once, and stores account data found in the reply. The stored session is shared with other
 * threads and processes, so a refresh takes two locks, reads the session again and compares the
 * refresh token before it replaces or deletes anything. PageCallScope objects form a chain per
 * thread whose nearest deadline limits the attempts and pauses.
 */
#include "speech/cloud_gateway.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/base64.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"
#include "speech/cloud_gateway_commerce.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/random.hpp"

namespace vosketra::cloud_gateway {
namespace {

namespace fs = std::filesystem;
using account_session::load_session;
using account_session::session_user_id;

constexpr int kDefaultRequestTimeoutSeconds = 180;
// Both the upper bound for a caller's requested attempts and the fixed count for GET and HEAD.
constexpr int kMaxTransportAttempts = 3;
// Multiplied by the attempt number, so three attempts are separated by 350 ms and then 700 ms.
constexpr std::chrono::milliseconds kBackoffStep{350};
constexpr std::string_view kRefreshLockFileName = "account-refresh.lock";
constexpr std::string_view kRefreshPath = "/v1/auth/refresh";

// One refresh per process at a time; the file lock below extends that to the processes.
// Plain and non-re-entrant: a refresh never starts another one.
std::mutex refresh_mutex;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value == nullptr ? std::string() : json_text::as_text(*value);
}

std::string trimmed_member(const Json& object, const char* key) {
  return text::trim(text_member(object, key));
}

// An integer setting, the way the configuration writes it (a number or numeric text);
// anything else gives the default.
int integer_setting(const Json* value, int fallback) {
  if (value == nullptr) {
    return fallback;
  }
  if (value->is_number_integer()) {
    return value->get<int>();
  }
  if (value->is_number_float()) {
    // A fraction is dropped, not rounded: 90.7 gives 90.
    return static_cast<int>(std::trunc(value->get<double>()));
  }
  if (value->is_string()) {
    // Text that is no number, or one too large for an int, ends in the empty handler and so in the
    // fallback.
    try {
      return std::stoi(text::trim(value->get<std::string>()));
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

std::string upper(std::string_view method) { return text::to_upper_ascii(method); }

// A request id marks a repeated call as the same call, which is what http_request demands before
// it repeats a POST. A blank id counts as none.
bool has_request_id(const std::optional<Json>& payload) {
  return payload && payload->is_object() && !trimmed_member(*payload, "request_id").empty();
}

// A missing session and a missing field both read as empty text, so callers test for emptiness
// alone.
std::string session_text(const std::optional<Json>& session, const char* key) {
  return session ? text_member(*session, key) : std::string();
}

// Chooses between the two ways a session can end. The superseded error derives from the expired
// one, so a handler that tells them apart must catch the superseded type first.
[[noreturn]] void raise_session_ended(const std::exception& error) {
  if (session_was_superseded(error)) {
    throw CloudGatewaySessionSupersededError();
  }
  throw CloudGatewaySessionExpiredError();
}

// The refresh of another process is awaited through a lock file beside the session, held
// for at most one refresh exchange; when it cannot be had, the compare-before-merge rules
// of the session store still keep the newer tokens.
class ProcessRefreshLock {
 public:
  explicit ProcessRefreshLock(std::chrono::milliseconds longest_refresh) {
    try {
      const fs::path folder = account_session::session_lock_path().parent_path();
      fs::create_directories(folder);
      lock_.emplace(folder / kRefreshLockFileName, platform::FileAccess::owner_only);
      lock_->lock_for(longest_refresh);
    } catch (const std::exception&) {
      // The failure is swallowed on purpose: the refresh then runs without the file lock instead
      // of being refused.
      lock_.reset();
    }
  }

 private:
  std::optional<platform::FileLock> lock_;
};

// The innermost PageCallScope of this thread.
thread_local const PageCallScope* innermost_page_scope = nullptr;

[[noreturn]] void raise_deadline_passed() {
  throw CloudGatewayError(std::string(kCloudDeadlineMessage));
}

// A thread without any PageCallScope has no deadline, so this is false there.
bool deadline_passed() {
  const auto remaining = PageCallScope::remaining();
  return remaining && remaining->count() <= 0;
}

// The seller sees the plain wording; the HTTP client's own text is kept for support.
void log_transport_failure(const http_client::HttpError& error) {
  // Prefers the logger of the surrounding page call, so the entry lands beside that call's other
  // lines, and falls back to the general one.
  logging::Logger logger = PageCallScope::current_logger();
  if (!logger) {
    logger = logging::get_logger("vosket");
  }
  logger->warn("云服务请求未得到回复：{}", logging::loggable_text(error.what()));
}

}  // namespace

// Fixes the deadline at construction and links itself in front of the thread's current scope. The
// chain holds plain pointers, so scopes must be destroyed on their own thread in the reverse order
// of creation, as local variables are.
PageCallScope::PageCallScope(std::chrono::milliseconds budget, const platform::Clock& clock,
                             logging::Logger logger)
    : clock_(clock),
      deadline_(clock.monotonic() + budget),
      logger_(std::move(logger)),
      outer_(innermost_page_scope) {
  innermost_page_scope = this;
}

PageCallScope::~PageCallScope() { innermost_page_scope = outer_; }

// The tightest deadline in the chain wins: an inner scope with 8000 ms left inside an outer one
// with 5000 ms left gives 5000. No scope gives nullopt, while a passed deadline gives zero, never
// a negative value.
std::optional<std::chrono::milliseconds> PageCallScope::remaining() {
  std::optional<std::chrono::milliseconds> least;
  for (const PageCallScope* scope = innermost_page_scope; scope != nullptr; scope = scope->outer_) {
    const auto left = std::max(
        std::chrono::milliseconds::zero(),
        std::chrono::ceil<std::chrono::milliseconds>(scope->deadline_ - scope->clock_.monotonic()));
    least = least ? std::min(*least, left) : left;
  }
  return least;
}

// Walks outwards to the first scope that has a logger, so an inner scope created without one
// inherits from its surroundings.
logging::Logger PageCallScope::current_logger() {
  for (const PageCallScope* scope = innermost_page_scope; scope != nullptr; scope = scope->outer_) {
    if (scope->logger_) {
      return scope->logger_;
    }
  }
  return nullptr;
}

// The reason is trimmed here because session_was_superseded compares it for exact equality.
CloudGatewayHTTPError::CloudGatewayHTTPError(const std::string& message, int status_code,
                                             std::string reason)
    : CloudGatewayError(message), status_code_(status_code), reason_(text::trim(reason)) {}

CloudGatewaySessionExpiredError::CloudGatewaySessionExpiredError(const std::string& message,
                                                                 const std::string& reason)
    : CloudGatewayError(message), reason_(reason.empty() ? "expired" : reason) {}

CloudGatewaySessionSupersededError::CloudGatewaySessionSupersededError()
    : CloudGatewaySessionExpiredError(std::string(kSupersededLoginMessage),
                                      std::string(kSupersededLoginReason)) {}

// Recognises both forms a message can take: the exact wording shown to the user, or any text that
// contains the reason code.
bool session_was_superseded(std::string_view message) {
  return message == kSupersededLoginMessage ||
         message.find(kSupersededLoginReason) != std::string_view::npos;
}

// The message is tried first, then the reason field of the two error types that carry one, since
// the server may send the code beside a message that does not mention it.
bool session_was_superseded(const std::exception& error) {
  if (session_was_superseded(std::string_view(error.what()))) {
    return true;
  }
  if (const auto* http = dynamic_cast<const CloudGatewayHTTPError*>(&error)) {
    return http->reason() == kSupersededLoginReason;
  }
  if (const auto* expired = dynamic_cast<const CloudGatewaySessionExpiredError*>(&error)) {
    return expired->reason() == kSupersededLoginReason;
  }
  return false;
}

std::string connection_error_message(const http_client::HttpError& error) {
  const std::string description = text::trim(error.what());
  const std::string lower = text::to_lower_ascii(description);
  // These signs are checked before the kind of failure, so a time-out whose text mentions SSL is
  // reported as a broken connection. The text is lower-cased first, hence the lower-case markers.
  const bool broken =
      error.failure() == http_client::HttpFailure::closed_without_reply ||
      std::ranges::any_of(
          std::initializer_list<std::string_view>{"connection reset", "connection aborted",
                                                  "remote end closed", "ssl", "eof occurred"},
          [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
  if (broken) {
    return "云服务连接被重置，请稍后重试；若持续发生，请联系管理员检查域名接入状态";
  }
  switch (error.failure()) {
    case http_client::HttpFailure::connect_timeout:
      return "连接云服务超时，请检查网络后重试";
    case http_client::HttpFailure::read_timeout:
      return "等待云服务处理结果超时，请稍后重试";
    case http_client::HttpFailure::timeout:
      return "云服务响应超时，请检查网络后重试";
    default:
      break;
  }
  return "无法连接云服务，请检查网络后重试";
}

// The configured read time-out is raised to the minimum when it is smaller; a missing or
// unreadable setting gives 180 seconds before that comparison.
CloudGateway::CloudGateway(const Json& config, Transport transport)
    : config_(config),
      base_url_(account_session::gateway_base_url(config)),
      timeout_seconds_(std::max(kMinimumReadTimeoutSeconds,
                                integer_setting(member(account_session::commercial_config(config),
                                                       "request_timeout_seconds"),
                                                kDefaultRequestTimeoutSeconds))),
      transport_(std::move(transport)) {}

// Sends one call, with repeats for transport failures only: any reply that arrives is returned
// whatever its status, and response_json judges it. Throws CloudGatewayError when the attempts are
// used up or the page's deadline passes.
http_client::Response CloudGateway::http_request(std::string_view method_name,
                                                 const std::string& path,
                                                 const std::optional<Json>& payload,
                                                 const http_client::Headers& extra_headers,
                                                 int transport_attempts,
                                                 std::optional<int> read_timeout_seconds) {
  const std::string method = upper(method_name);
  // Out-of-range requests are pulled into 1 to 3: 0 becomes 1 and 5 becomes 3.
  const int requested = std::clamp(transport_attempts, 1, kMaxTransportAttempts);
  const bool safe_method = method == "GET" || method == "HEAD";
  if (!safe_method && requested > 1 && !has_request_id(payload)) {
    // Repeating a call the server may already have carried out would do it twice.
    throw CloudGatewayError("非幂等云请求禁止自动重试");
  }
  // GET and HEAD get three attempts whatever the caller asked for, since reading twice changes
  // nothing. Other methods get what was requested, which the check above limits to one without a
  // request id.
  const int attempts = safe_method ? kMaxTransportAttempts : requested;

  http_client::Request request;
  request.url = base_url_ + path;
  request.method = method;
  request.connect_timeout = kConnectTimeout;
  // A time-out given for this call replaces the configured one, and the minimum applies to it as
  // well.
  request.timeout = std::chrono::seconds(
      read_timeout_seconds ? std::max(kMinimumReadTimeoutSeconds, *read_timeout_seconds)
                           : timeout_seconds_);
  // A followed redirect could carry the bearer token to another address.
  request.follow_redirects = false;
  request.headers = {
      {"Accept", "application/json"}, {"Accept-Encoding", "identity"}, {"Connection", "close"}};
  if (payload) {
    request.headers.emplace_back("Content-Type", "application/json");
    // Large bodies (audio, samples) go at once instead of waiting for a 100 Continue.
    request.headers.emplace_back("Expect", "");
    request.body = json_text::dump_compact(*payload);
  }
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());

  std::optional<http_client::HttpError> last_failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The budget is read again for each attempt, because earlier attempts and pauses have used
    // part of it.
    if (const auto remaining = PageCallScope::remaining()) {
      if (remaining->count() <= 0) {
        raise_deadline_passed();
      }
      request.total_limit = *remaining;
    }
    try {
      http_client::Response response = transport_.send(request);
      // The page is told of the time-out, so a late answer must not take effect; only a
      // refresh is kept, as the server has already retired the tokens it replaces.
      if (deadline_passed() && path != kRefreshPath) {
        raise_deadline_passed();
      }
      return response;
    } catch (const http_client::HttpError& error) {
      log_transport_failure(error);
      // A failure that came with the end of the budget is reported as the deadline, not as a
      // network fault, and is not retried.
      if (deadline_passed()) {
        raise_deadline_passed();
      }
      last_failure = error;
    }
    if (attempt < attempts) {
      const auto pause =
          std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffStep * attempt);
      const auto remaining = PageCallScope::remaining();
      // The pause never outlasts the budget. When it uses up the rest, the check at the top of the
      // next pass raises the deadline error.
      transport_.sleeper->sleep_for(remaining ? std::min(pause, *remaining) : pause);
    }
  }
  // There are always one to three attempts, and each pass that gets this far has recorded its
  // failure, so `last_failure` holds a value.
  std::string message = connection_error_message(*last_failure);
  if (attempts > 1) {
    message += "（已尝试" + std::to_string(attempts) + "次）";
  }
  throw CloudGatewayError(message);
}

// Returns the reply object for a status below 400 and throws otherwise. The body is parsed before
// the status is looked at, so an error page that is not JSON gives a plain CloudGatewayError
// without a status code; refresh_session therefore does not take it for an ended session.
Json CloudGateway::response_json(const http_client::Response& response) const {
  Json reply;
  try {
    reply = json_text::parse(response.body);
  } catch (const std::exception&) {
    throw CloudGatewayError("Ostrak云端返回了无效内容");
  }
  if (!reply.is_object()) {
    throw CloudGatewayError("Ostrak云端返回格式无效");
  }
  if (response.status < 400) {
    return reply;
  }
  const Json* error = member(reply, "error");
  // The error field may be an object with its own message or a bare value such as a text; both are
  // accepted, and a fixed sentence with the status stands in for an empty one.
  const bool error_object = error != nullptr && error->is_object();
  std::string message;
  if (error_object) {
    message = trimmed_member(*error, "message");
  } else if (error != nullptr) {
    message = text::trim(json_text::as_text(*error));
  }
  if (message.empty()) {
    message = "Ostrak云端请求失败 HTTP " + std::to_string(response.status);
  }
  std::string reason;
  // The first non-blank of these top-level fields is the reason; after them the error object is
  // consulted, so {"error": {"code": "x"}} gives "x".
  for (const char* key : {"reason", "code", "error_code"}) {
    reason = trimmed_member(reply, key);
    if (!reason.empty()) {
      break;
    }
  }
  if (reason.empty() && error_object) {
    reason = trimmed_member(*error, member(*error, "reason") != nullptr ? "reason" : "code");
  }
  // The cloud's words travel on into log lines, stored task errors and the page: a reply of
  // any length must not make every one of them as long, nor carry a secret it happens to quote.
  throw CloudGatewayHTTPError(support_sanitizer::sanitize_outside_text(message),
                              static_cast<int>(response.status), logging::loggable_text(reason));
}

// Sends no token and never refreshes. refresh_session relies on this: a 401 to the refresh call
// itself cannot start another refresh. The single attempt applies to POST; a GET is still tried
// three times.
Json CloudGateway::public_request(std::string_view method, const std::string& path,
                                  const std::optional<Json>& payload) {
  return response_json(http_request(method, path, payload, {}, 1, std::nullopt));
}

// Sends a call for the signed-in user. On a 401 it refreshes the tokens and sends the same payload
// once more; a second 401 is thrown to the caller. The tokens read at the start are handed to
// refresh_session, which uses them to see whether someone else has refreshed since.
Json CloudGateway::request(std::string_view method, const std::string& path,
                           const std::optional<Json>& payload, const RequestOptions& options) {
  const auto session = load_session();
  // Work begun for one account must not run under another that has signed in since. An empty
  // expected id skips the check.
  if (!options.expected_user_id.empty() && options.expected_user_id != session_user_id(session)) {
    throw CloudGatewayError("登录账号已切换，已取消旧账号操作");
  }
  const std::string access_token = session_text(session, "access_token");
  const std::string refresh_token = session_text(session, "refresh_token");
  if (access_token.empty()) {
    throw CloudGatewayError("请先登录Vosketra账号");
  }
  // Both sends share one payload, so a request id in it stays the same when the call is repeated
  // after a refresh.
  const auto send = [&](const std::string& token) {
    return http_request(method, path, payload, {{"Authorization", "Bearer " + token}},
                        options.transport_attempts, options.read_timeout_seconds);
  };
  http_client::Response response = send(access_token);
  // Callers that forbid a refresh get the 401 as an error. response_json throws for that status,
  // so the handler always decides the outcome unless the reply is unreadable.
  if (response.status == 401 && !options.retry_auth) {
    try {
      return response_json(response);
    } catch (const CloudGatewayHTTPError& error) {
      if (!session_was_superseded(error)) {
        throw;
      }
      // Deletes the local session only while it still holds the refresh token read above; a login
      // stored in the meantime stays.
      account_session::delete_session_if_refresh_matches(refresh_token);
      throw CloudGatewaySessionSupersededError();
    }
  }
  if (response.status == 401) {
    const Json refreshed = refresh_session(access_token, refresh_token);
    const std::string old_user = session_user_id(session);
    const std::string new_user = session_user_id(refreshed);
    // refresh_session may hand back a session that another process stored, and that one can belong
    // to a different user. Sending the payload with its token would act on the wrong account.
    if (!old_user.empty() && !new_user.empty() && old_user != new_user) {
      throw CloudGatewayError("登录账号已切换，请重新操作");
    }
    const std::string new_access_token = text_member(refreshed, "access_token");
    if (new_access_token.empty()) {
      throw CloudGatewayError("登录状态已变化，请重新操作");
    }
    response = send(new_access_token);
  }
  Json reply = response_json(response);
  // Replies that carry an account object update the stored copy along the way. The account path
  // returns the snapshot as the whole reply, recognised by its user object.
  const Json* account = member(reply, "account");
  if (account != nullptr && account->is_object()) {
    save_account_snapshot(*account);
  } else if (path == "/v1/account" && member(reply, "user") != nullptr &&
             reply["user"].is_object()) {
    save_account_snapshot(reply);
  }
  return reply;
}

// Fetches the account and accepts it only if the reply names the user signed in before the call
// and after it. With u1 expected and u1 replied, a login as u2 during the call makes the stored id
// u2, and the reply is refused.
Json CloudGateway::account() {
  const std::string expected = session_user_id(load_session());
  Json reply = request("GET", "/v1/account");
  // The reply is wrapped under "account" because session_user_id expects the layout of a stored
  // session.
  const std::string replied = session_user_id(Json{{"account", reply}});
  const std::string stored = session_user_id(load_session());
  if (replied.empty() || (!expected.empty() && expected != replied) ||
      (!stored.empty() && stored != replied)) {
    throw CloudGatewayError(std::string(kAccountMismatchMessage));
  }
  save_account_snapshot(reply);
  refresh_commerce_snapshot(*this);
  return reply;
}

void CloudGateway::save_account_snapshot(const Json& snapshot) const {
  const std::string snapshot_user = session_user_id(Json{{"account", snapshot}});
  // Checking the stored user and merging the snapshot happen inside one session scope, so that
  // they act on the same session.
  account_session::with_session_scope([&] {
    // A snapshot naming no user cannot show it belongs to the signed-in account, and storing
    // it would erase the id that the workspace and every identity check rest on.
    if (snapshot_user.empty() && !session_user_id(load_session()).empty()) {
      return;
    }
    account_session::merge_session_fields(Json{{"account", snapshot}}, {}, snapshot_user);
  });
}

// Shared end of registration and login. A refused call throws before anything is saved, so the
// earlier session stays as it was. Saving comes before the commerce refresh because request takes
// its token from the stored session.
Json CloudGateway::open_session(const std::string& path, const Json& body) {
  Json reply = public_request("POST", path, body);
  account_session::save_session(reply);
  refresh_commerce_snapshot(*this);
  return reply;
}

Json CloudGateway::register_account(const std::string& phone, const std::string& password,
                                    const std::string& display_name,
                                    const std::string& verification_code,
                                    const std::string& invite_code,
                                    const Json& accepted_documents) {
  Json body = Json::object();
  body["phone"] = phone;
  body["password"] = password;
  body["display_name"] = display_name;
  body["verification_code"] = verification_code;
  body["invite_code"] = invite_code;
  // Anything that is not an object is sent as an empty object, so the field always has the same
  // type.
  body["accepted_documents"] = accepted_documents.is_object() ? accepted_documents : Json::object();
  return open_session("/v1/auth/register", body);
}

Json CloudGateway::login(const std::string& phone, const std::string& password) {
  Json body = Json::object();
  body["phone"] = text::trim(phone);
  // The phone number is trimmed but the password goes as typed, since spaces may belong to it.
  body["password"] = password;
  return open_session("/v1/auth/login", body);
}

Json CloudGateway::request_verification_code(const std::string& phone, const std::string& purpose,
                                             const std::string& captcha_token,
                                             const std::string& captcha_answer) {
  Json body = Json::object();
  body["phone"] = text::trim(phone);
  body["purpose"] = purpose;
  body["captcha_token"] = text::trim(captcha_token);
  body["captcha_answer"] = text::trim(captcha_answer);
  // As a public POST this is sent once and not repeated after a lost reply, which could otherwise
  // request a second message.
  return public_request("POST", "/v1/auth/sms-code", body);
}

Json CloudGateway::request_captcha() { return public_request("GET", "/v1/auth/captcha"); }

Json CloudGateway::legal_catalog() { return public_request("GET", "/v1/legal"); }

// Leaves the stored session alone; signing in with the new password is a separate call.
Json CloudGateway::reset_password(const std::string& phone, const std::string& verification_code,
                                  const std::string& new_password) {
  Json body = Json::object();
  body["phone"] = text::trim(phone);
  body["verification_code"] = verification_code;
  body["new_password"] = new_password;
  return public_request("POST", "/v1/auth/password-reset", body);
}

void CloudGateway::logout() {
  RequestOptions options;
  // Renewing the tokens just to retire them would be wasted work, and it would delay the sign-out.
  options.retry_auth = false;
  try {
    // Without a stored session this throws before any network traffic, and the local deletion
    // below still runs.
    request("POST", "/v1/auth/logout", Json::object(), options);
  } catch (const CloudGatewayError&) {
    // Signing out locally must never depend on the cloud being reachable or agreeing.
  }
  account_session::delete_secret();
}

// A lighter check than account(): it does not compare users before and after, nor refresh the
// commerce data. It can still renew expired tokens as a side effect.
Json CloudGateway::validate_session() { return request("GET", "/v1/account"); }

Json CloudGateway::account_config(const std::string& expected_user_id) {
  RequestOptions options;
  options.expected_user_id = expected_user_id;
  return request("GET", "/v1/account/config", std::nullopt, options);
}

Json CloudGateway::save_account_config(const Json& document, long long base_version,
                                       const std::string& expected_user_id) {
  Json body = Json::object();
  body["base_version"] = base_version;
  body["document"] = document;
  RequestOptions options;
  // Keeps one user's document from being written into the account of another who signed in
  // meanwhile.
  options.expected_user_id = expected_user_id;
  return request("POST", "/v1/account/config", body, options);
}

Json CloudGateway::export_account_data() { return request("GET", "/v1/account/export"); }

Json CloudGateway::request_account_deletion_code() {
  // The empty object matters: it sends "{}" with a JSON content type, where no payload would send
  // no body at all.
  return request("POST", "/v1/account/deletion-code", Json::object());
}

Json CloudGateway::delete_account(const std::string& verification_code, const std::string& reason) {
  Json body = Json::object();
  body["verification_code"] = verification_code;
  body["reason"] = reason;
  RequestOptions options;
  // A deletion is not repeated after a token refresh; a 401 goes back to the caller.
  options.retry_auth = false;
  Json reply = request("POST", "/v1/account/delete", body, options);
  // Reached only when the cloud has accepted the deletion. Any failure throws earlier and leaves
  // the user signed in.
  account_session::delete_secret();
  return reply;
}

// Exchanges the refresh token for new ones and returns the session to use, which may be one that
// another thread or process stored. Callers must therefore compare the user id of the result, as
// request does.
Json CloudGateway::refresh_session(const std::optional<std::string>& expected_access_token,
                                   const std::optional<std::string>& expected_refresh_token) {
  // The mutex comes before the lock file, so the threads of this process queue here and only one
  // at a time competes with other processes.
  std::lock_guard guard(refresh_mutex);
  // Another holder needs at most one exchange, a connect plus a read, so waiting longer is
  // pointless. A page's remaining budget shortens the wait.
  std::chrono::milliseconds longest_wait = kConnectTimeout + std::chrono::seconds(timeout_seconds_);
  if (const auto remaining = PageCallScope::remaining()) {
    longest_wait = std::min(longest_wait, *remaining);
  }
  const ProcessRefreshLock process_lock(longest_wait);
  // Read after both locks are taken, since the session may have changed during the wait.
  const auto stored = load_session();
  const std::string access_token = session_text(stored, "access_token");
  const std::string refresh_token = session_text(stored, "refresh_token");
  // Passing this check also proves that `stored` holds a value, which the dereferences below rely
  // on.
  if (access_token.empty() || refresh_token.empty()) {
    throw CloudGatewayError("请先登录Vosketra账号");
  }
  // An empty expected token counts as none given.
  const auto given = [](const std::optional<std::string>& token) {
    return token && !token->empty() ? token : std::nullopt;
  };
  const auto expected_access = given(expected_access_token);
  const auto expected_refresh = given(expected_refresh_token);
  // Two threads may both get a 401 for token A. The first stores token B; the second enters with A
  // expected, finds B and returns it without spending another refresh token.
  if ((expected_access || expected_refresh) &&
      account_session::session_tokens_changed(*stored, expected_access, expected_refresh)) {
    return *stored;  // another thread or process has refreshed already
  }
  // A failed refresh still wins when someone else stored newer tokens meanwhile.
  const auto changed_meanwhile = [&]() -> std::optional<Json> {
    const auto current = load_session();
    if (current && account_session::session_tokens_changed(*current, access_token, refresh_token)) {
      return current;
    }
    return std::nullopt;
  };
  Json reply;
  try {
    reply =
        public_request("POST", std::string(kRefreshPath), Json{{"refresh_token", refresh_token}});
  } catch (const CloudGatewayHTTPError& error) {
    if (error.status_code() == 401) {
      // The server refused this refresh token, so the session holding it is removed. If nothing
      // was removed, the store may already hold newer tokens, and a complete pair is returned
      // instead of reporting an ended session.
      if (!account_session::delete_session_if_refresh_matches(refresh_token)) {
        const auto current = load_session();
        if (current && !session_text(current, "access_token").empty() &&
            !session_text(current, "refresh_token").empty()) {
          return *current;
        }
      }
      raise_session_ended(error);
    }
    if (auto current = changed_meanwhile()) {
      return *current;
    }
    throw;
  } catch (const CloudGatewayError&) {
    if (auto current = changed_meanwhile()) {
      return *current;
    }
    throw;
  }
  // The new tokens are stored only if the session still holds the refresh token that was
  // exchanged, so a sign-out or new login during the exchange is not undone. No result means that
  // happened.
  const auto merged = account_session::replace_session_if_refresh_matches(refresh_token, reply);
  if (!merged) {
    throw CloudGatewayError("登录状态已变化，请重新操作");
  }
  return *merged;
}

std::string read_file_or_raise(const fs::path& path, std::string_view message_prefix) {
  std::error_code resolve_error;
  const fs::path resolved = fs::weakly_canonical(path, resolve_error);
  // A path that cannot be resolved is used as given, so opening it produces the error that gets
  // reported.
  const fs::path target = resolve_error ? path : resolved;
  const auto fail = [&] {
    // Copied before the message is built, because the string work may change errno.
    const int error_number = errno;
    throw CloudGatewayError(std::string(message_prefix) + std::strerror(error_number) + ": " +
                            target.string());
  };
  // Cleared so that an older, unrelated error is not reported for this file.
  errno = 0;
  std::ifstream input(target, std::ios::binary);
  if (!input) {
    fail();
  }
  std::string bytes((std::istreambuf_iterator<char>(input)), {});
  if (input.bad()) {
    fail();
  }
  return bytes;
}

Json CloudGateway::chat(const Json& messages, int max_tokens, const Json& response_format,
                        const Json& thinking, const std::string& purpose,
                        const std::string& ai_task_id) {
  Json body = Json::object();
  // Each call gets its own id, so asking twice with the same messages makes two requests, while
  // the resend after a token refresh repeats the same one.
  body["request_id"] = platform::random_uuid4();
  body["ai_task_id"] = ai_task_id;
  body["purpose"] = purpose;
  body["messages"] = messages;
  body["max_tokens"] = max_tokens;
  body["response_format"] = response_format;
  body["thinking"] = thinking;
  RequestOptions options;
  // Model answers take longer than account calls, so the configured time-out is replaced for this
  // request.
  options.read_timeout_seconds = kModelReadTimeoutSeconds;
  return request("POST", "/v1/ai/chat", body, options);
}

Json CloudGateway::opening_review(const fs::path& video_path, const std::string& transcript_context,
                                  const std::string& ai_task_id) {
  const std::string sample = read_file_or_raise(video_path, "无法读取片头复核样本：");
  // The limit applies to the raw bytes; the base64 text sent below is about a third larger. An
  // empty sample is refused before any network traffic.
  if (sample.empty() || sample.size() > kOpeningReviewMaxBytes) {
    throw CloudGatewayError("片头复核样本大小无效");
  }
  Json body = Json::object();
  body["request_id"] = platform::random_uuid4();
  body["ai_task_id"] = ai_task_id;
  body["transcript_context"] = text::trim(transcript_context);
  body["video_data"] = base64::encode(sample);
  RequestOptions options;
  options.read_timeout_seconds = kModelReadTimeoutSeconds;
  return request("POST", "/v1/ai/opening-review", body, options);
}

}  // namespace vosketra::cloud_gateway
