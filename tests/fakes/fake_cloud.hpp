// A stand-in for the vendor cloud API on 127.0.0.1 (ephemeral port), recording every request
// (method, raw target, headers, body) and answering each route from, in this order:
//   1. the route's queued replies (queue_replies), one per request, first in first out;
//   2. the route's handler (set_handler), computed per request;
//   3. the route's standing reply (set_reply);
//   4. the built-in account model below; other routes answer 404.
// Built-in model: one signed-in account (sign_in) whose tokens rotate on every accepted
// POST /v1/auth/refresh; GET /v1/account answers {"user": ...} to the current access token;
// POST /v1/ai/chat, /v1/ai/transcribe and /v1/ai/opening-review answer with the current
// access token only, from chat_content / transcript / review_content; a wrong token gets
// 401. Account endpoints: POST /v1/auth/login signs in an account made with add_account
// (wrong credentials: 401), POST /v1/auth/register signs in a new account "user-<phone>"
// (code kVerificationCode, else 400), POST /v1/auth/logout ends the sign-in; the SMS code,
// captcha, legal catalogue and password reset answer fixed replies; with the current token,
// GET /v1/account/export, POST /v1/account/deletion-code and POST /v1/account/delete (code
// kVerificationCode ends the account) answer.
// The commerce model (fake_cloud_commerce.cpp) answers the invite, affiliate and
// administrator routes for the signed-in account; administrator routes answer 403 unless
// set_admin(true). After supersede() every token and refresh is refused as a sign-in on
// another device. Tests sign
// in by saving sign_in()'s session through account_session::save_session and point the product at
// the fake with LocalCloudEnv. Thread-safe: the server runs on its own threads; script and read at
// any time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "fakes/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vosketra::testing {

// One scripted answer of the cloud.
struct CloudReply {
  int status = 200;
  std::string body = "{}";  // sent as it is: JSON or not
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering (or closing)
  bool close_without_reply = false;    // read the request, then close the socket silently
  // When above zero, the body goes out one byte at a time this far apart (a chunked answer),
  // until it is all sent or the client has gone: a cloud that is slow but never idle.
  std::chrono::milliseconds trickle_interval{0};

  static CloudReply json(int status, const Json& body);
  // An error reply {"error": {"message": message, "reason": reason}}.
  static CloudReply error(int status, const std::string& message, const std::string& reason = "");
  static CloudReply closed();
};

// `path` is the target without the query, as sent.
struct RecordedCloudRequest : RecordedRequestHead {
  std::string target;  // raw request target as sent: path and query, escapes kept
  std::string body;

  // The token after "Bearer " in Authorization, else "".
  std::string bearer() const;
  // The body parsed as JSON (ordered); throws on a body that is not JSON.
  Json json() const;
};

class FakeCloud {
 public:
  using Handler = std::function<CloudReply(const RecordedCloudRequest&)>;

  // The SMS code the built-in registration and account deletion accept.
  static constexpr const char* kVerificationCode = "123456";

  FakeCloud();  // listening when constructed
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", the value for VOSKETRA_CLOUD_BASE_URL.
  std::string origin() const;

  // Routes are a method and a path without query ("GET", "/v1/account").
  void queue_replies(const std::string& method, const std::string& path,
                     std::vector<CloudReply> replies);
  void set_handler(const std::string& method, const std::string& path, Handler handler);
  void set_reply(const std::string& method, const std::string& path, CloudReply reply);

  // Makes `user_id` the signed-in account with these tokens and returns the session to
  // store ({"account": {"user": {"id": ...}}, "access_token", "refresh_token"}).
  Json sign_in(const std::string& user_id, const std::string& access_token = "access-1",
               const std::string& refresh_token = "refresh-1");
  // An account that POST /v1/auth/login signs in with these tokens; `user` members beyond
  // the id (display_name, is_admin, ...) come from `profile`.
  void add_account(const std::string& phone, const std::string& password,
                   const std::string& user_id, const std::string& access_token,
                   const std::string& refresh_token, const Json& profile = Json::object());
  // A newer sign-in elsewhere: every call with the current tokens, and every refresh, is
  // answered 401 "账号已在其他设备登录" with reason "superseded_login".
  void supersede();
  // The account's current tokens (they change with every accepted refresh).
  std::string access_token() const;
  std::string refresh_token() const;

  // What the built-in AI routes answer with.
  void set_chat_content(const std::string& content);
  void set_transcript(const Json& speech_result);  // the `response` of /v1/ai/transcribe
  void set_review_content(const std::string& content);

  // The account's settings document on GET and POST /v1/account/config (current access
  // token only). A save answers 409 unless its base_version is the current version, and 422
  // "不支持的字段" when the document carries a refused member; each accepted save stores the
  // document and bumps the version. set_account_config stands for a save made elsewhere.
  void set_account_config(const Json& document);
  Json account_config_document() const;  // null while none is stored
  long long account_config_version() const;
  void refuse_account_config_member(const std::string& member);
  // Whether the server counts the signed-in account as an administrator (is_admin in the
  // account it answers); sign_in resets it to false.
  void set_admin(bool is_admin);

  std::vector<RecordedCloudRequest> requests() const;
  std::vector<RecordedCloudRequest> requests_for(const std::string& method,
                                                 const std::string& path) const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  CloudReply built_in(const RecordedCloudRequest& request);
  CloudReply account_config_reply(const RecordedCloudRequest& request);
  // The commerce routes, or nullopt for any other route. Called with the lock held.
  std::optional<CloudReply> commerce_reply(const RecordedCloudRequest& request);
  CloudReply built_in_account(const RecordedCloudRequest& request, bool& handled);
  CloudReply open_session(const Json& user, const std::string& access_token,
                          const std::string& refresh_token);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CloudReply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, CloudReply> standing_;
  std::vector<RecordedCloudRequest> requests_;
  Json account_ = Json::object();
  std::string access_token_;
  std::string refresh_token_;
  int refreshes_ = 0;
  bool superseded_ = false;
  struct Credentials {
    std::string password;
    Json user;
    std::string access_token;
    std::string refresh_token;
  };
  std::map<std::string, Credentials> accounts_;  // by phone
  std::string chat_content_ = R"({"ok": true})";
  Json transcript_;
  std::string review_content_ = R"({"passed": true})";
  Json config_document_;
  long long config_version_ = 0;
  std::vector<std::string> refused_config_members_;
  Json affiliates_ = Json::array();  // the administrator's affiliate list
  std::string settlement_name_;      // the signed-in affiliate's own name
  Json payout_account_;              // null until bound
  int payouts_ = 0;
  // Last, so the server stops before the state its handler uses goes.
  LoopbackServer server_;
};

// Points the product's cloud base URL at a fake for the scope (development overrides).
class LocalCloudEnv {
 public:
  explicit LocalCloudEnv(const FakeCloud& cloud);

 private:
  ScopedEnv local_dev_;
  ScopedEnv base_url_;
  ScopedEnv desktop_;
};

}  // namespace vosketra::testing
