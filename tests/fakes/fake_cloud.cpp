/*
 * Plays a cloud backend over loopback HTTP. handle() records each request, then takes the first
 * source with an answer: a queued reply, a handler, a standing reply, and last built_in(), which
 * covers sign-in, token refresh, configuration, commerce and AI routes. The built-in answers share
 * one signed-in session, so a login, refresh or logout decides which token later requests need.
 * mutex_ guards that state and the script; the built-in functions expect it held, while handlers,
 * delays and slow bodies run without it.
 */
#include "fakes/fake_cloud.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

// The queued, handler and standing tables share this key, for example "POST /v1/ai/chat". The
// query string is not part of it, since handle() cuts it off first.
std::string route_key(const std::string& method, const std::string& path) {
  return method + " " + path;
}

// Ports are stored in network byte order, hence ntohs. Other address families give -1, which
// equals no real port, so their sockets never match.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// httplib hides the connection's socket from handlers; find it by its two ports and shut
// it down, so the client sees the connection end without any answer. httplib still owns
// and closes the descriptor.
void shut_connection(int local_port, int remote_port) {
  // This folder has one entry for each open descriptor of the process, named by its number.
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    // The entries "." and ".." turn into 0 here, so the check below skips them together with the
    // three standard streams.
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof(local);
    socklen_t peer_size = sizeof(peer);
    // Both ports must match in this direction. With the server on 8080 and a client on 50000, the
    // server's socket has local 8080 and peer 50000, while a client socket in the same process has
    // them swapped and is left alone. Files fail the first call, and the listening socket has no
    // peer, so it fails the second.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
        port_of(local) == local_port && port_of(peer) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(folder);
}

std::string decode_base64(const std::string& text) {
  // Every 4 characters give 3 bytes; the 3 extra bytes leave room when the length is not a
  // multiple of 4.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) {
    return {};
  }
  // The block decoder counts padding as zero bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // Four characters ending in "==" decode to 3 bytes, of which 3 - 2 = 1 is kept. Empty text gives
  // 0 - 0, an empty result.
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

Json chat_completion(const std::string& content) {
  return Json{
      {"id", "chatcmpl-fake"},
      {"model", "fake-model"},
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

}  // namespace

CloudReply CloudReply::json(int status, const Json& body) {
  CloudReply reply;
  reply.status = status;
  reply.body = json_text::dump_compact(body);
  return reply;
}

// An empty reason leaves the member out. The reason is what tells apart errors that share a
// status, such as the 401 replies superseded_login and token_invalid.
CloudReply CloudReply::error(int status, const std::string& message, const std::string& reason) {
  Json error = {{"message", message}};
  if (!reason.empty()) {
    error["reason"] = reason;
  }
  return json(status, Json{{"error", error}});
}

// handle() looks at this flag before it uses the status or the body, so neither is ever sent.
CloudReply CloudReply::closed() {
  CloudReply reply;
  reply.close_without_reply = true;
  return reply;
}

// The prefix must match exactly, with its capital letter and space; a missing header or another
// scheme gives an empty string. Token checks therefore also test that access_token_ is not empty.
std::string RecordedCloudRequest::bearer() const {
  const std::string value = header("Authorization");
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

// Throws when the body is not JSON, so the built-in routes that read a body call it inside a try
// block.
Json RecordedCloudRequest::json() const { return json_text::parse(body); }

FakeCloud::FakeCloud()
    : server_("the fake cloud", [this](httplib::Server& server) {
        // A closed connection makes httplib's own write fail; that must not end the test
        // program.
        platform::ignore_broken_pipe_signal();
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
          handle(request, response);
        };
        // These patterns take every path for the five methods, so requests to unknown routes are
        // recorded and answered by the fake as well.
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Patch(".*", handler);
        server.Delete(".*", handler);
      }) {}

FakeCloud::~FakeCloud() = default;

std::string FakeCloud::origin() const { return server_.origin(); }

void FakeCloud::queue_replies(const std::string& method, const std::string& path,
                              std::vector<CloudReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = queued_[route_key(method, path)];
  // Adds behind replies still waiting for this route, so several calls build up one sequence.
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeCloud::set_handler(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[route_key(method, path)] = std::move(handler);
}

void FakeCloud::set_reply(const std::string& method, const std::string& path, CloudReply reply) {
  std::lock_guard lock(mutex_);
  standing_[route_key(method, path)] = std::move(reply);
}

// Opens the session directly, without a login request, and returns a document of the same shape as
// the login reply. It does not add to accounts_, so it gives no password to log in with.
Json FakeCloud::sign_in(const std::string& user_id, const std::string& access_token,
                        const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  account_ = Json{{"user", {{"id", user_id}, {"email", user_id + "@example.com"}}}};
  access_token_ = access_token;
  refresh_token_ = refresh_token;
  superseded_ = false;
  return Json{
      {"account", account_}, {"access_token", access_token_}, {"refresh_token", refresh_token_}};
}

void FakeCloud::add_account(const std::string& phone, const std::string& password,
                            const std::string& user_id, const std::string& access_token,
                            const std::string& refresh_token, const Json& profile) {
  Json user = {{"id", user_id}};
  // The profile is copied after the id, so an "id" member in it replaces user_id.
  for (const auto& [key, value] : profile.items()) {
    user[key] = value;
  }
  std::lock_guard lock(mutex_);
  accounts_[phone] = Credentials{password, user, access_token, refresh_token};
}

void FakeCloud::supersede() {
  std::lock_guard lock(mutex_);
  // The tokens stay as they are; the flag alone makes the routes that check it refuse. It lasts
  // until sign_in() or open_session() starts a new session.
  superseded_ = true;
}

std::string FakeCloud::access_token() const {
  std::lock_guard lock(mutex_);
  return access_token_;
}

std::string FakeCloud::refresh_token() const {
  std::lock_guard lock(mutex_);
  return refresh_token_;
}

void FakeCloud::set_chat_content(const std::string& content) {
  std::lock_guard lock(mutex_);
  chat_content_ = content;
}

void FakeCloud::set_transcript(const Json& speech_result) {
  std::lock_guard lock(mutex_);
  transcript_ = speech_result;
}

void FakeCloud::set_review_content(const std::string& content) {
  std::lock_guard lock(mutex_);
  review_content_ = content;
}

void FakeCloud::set_account_config(const Json& document) {
  std::lock_guard lock(mutex_);
  config_document_ = document;
  // Raising the version makes this look like a write from another computer: a client that read
  // version 3 and posts with base_version 3 after this call made it 4 gets the 409.
  ++config_version_;
}

Json FakeCloud::account_config_document() const {
  std::lock_guard lock(mutex_);
  return config_document_;
}

long long FakeCloud::account_config_version() const {
  std::lock_guard lock(mutex_);
  return config_version_;
}

void FakeCloud::refuse_account_config_member(const std::string& member) {
  std::lock_guard lock(mutex_);
  refused_config_members_.push_back(member);
}

// Called with the lock held, after the token check.
CloudReply FakeCloud::account_config_reply(const RecordedCloudRequest& request) {
  // Reads the members at the time of the call, so the reply after a write carries the new version
  // and hash. With no document stored, the hash is an empty string and the document is null.
  const auto state = [this] {
    return Json{
        {"version", config_version_},
        {"content_hash", config_document_.is_null()
                             ? std::string()
                             : digest::sha256_hex(json_text::dump_canonical(config_document_))},
        {"document", config_document_}};
  };
  if (request.method == "GET") {
    Json body = state();
    body["exists"] = !config_document_.is_null();
    return CloudReply::json(200, body);
  }
  Json sent;
  try {
    sent = request.json();
  } catch (const std::exception&) {
    return CloudReply::error(400, "请求格式无效");
  }
  const Json base = sent.value("base_version", Json());
  // The types are checked before base is read as a number below, so a missing or wrongly typed
  // member ends in a 400.
  if (!base.is_number_integer() || !sent.value("document", Json()).is_object()) {
    return CloudReply::error(400, "请求格式无效");
  }
  // A write is accepted only on top of the version it was based on. If the stored version is 4,
  // base 4 is taken and becomes 5, while base 3 or 5 is refused.
  if (base.get<long long>() != config_version_) {
    return CloudReply::error(409, "云端配置已被其他电脑更新", "version_conflict");
  }
  // This runs before anything is stored, so a refused member leaves both document and version
  // unchanged. A stale base is reported first, even when the document also has such a member.
  for (const std::string& member : refused_config_members_) {
    if (sent["document"].contains(member)) {
      return CloudReply::error(422, "配置包含不支持的字段：" + member, "unsupported_field");
    }
  }
  config_document_ = sent["document"];
  ++config_version_;
  return CloudReply::json(200, state());
}

std::vector<RecordedCloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedCloudRequest> FakeCloud::requests_for(const std::string& method,
                                                          const std::string& path) const {
  // requests() locks only while it copies, and the filter works on that copy, so the lock must not
  // be held by the caller.
  return requests_to(requests(), path, method);
}

// Called with the lock held.
CloudReply FakeCloud::open_session(const Json& user, const std::string& access_token,
                                   const std::string& refresh_token) {
  // There is a single session, so opening one replaces the account and both tokens, and a token
  // from an earlier login no longer matches.
  account_ = Json{{"user", user}};
  access_token_ = access_token;
  refresh_token_ = refresh_token;
  superseded_ = false;
  return CloudReply::json(200, Json{{"account", account_},
                                    {"access_token", access_token_},
                                    {"refresh_token", refresh_token_}});
}

// Called with the lock held. The account endpoints; `handled` false for any other route.
CloudReply FakeCloud::built_in_account(const RecordedCloudRequest& request, bool& handled) {
  // Set at the start so that every return counts as an answer; only the fall-through for other
  // routes sets it back to false.
  handled = true;
  const std::string key = route_key(request.method, request.path);
  // If parsing throws, body stays this empty object and text() gives "" for each name, so a bad
  // body is refused by the route's own check of the password or code.
  Json body = Json::object();
  try {
    if (!request.body.empty()) {
      body = request.json();
    }
  } catch (const std::exception&) {
  }
  const auto text = [&](const char* name) {
    return body.is_object() && body.contains(name) && body[name].is_string()
               ? body[name].get<std::string>()
               : std::string();
  };
  if (key == "POST /v1/auth/login") {
    const auto found = accounts_.find(text("phone"));
    // An unknown phone and a wrong password get the same answer, so a client cannot tell which it
    // was.
    if (found == accounts_.end() || found->second.password != text("password")) {
      return CloudReply::error(401, "手机号或密码错误", "invalid_credentials");
    }
    return open_session(found->second.user, found->second.access_token,
                        found->second.refresh_token);
  }
  if (key == "POST /v1/auth/register") {
    if (text("verification_code") != kVerificationCode) {
      return CloudReply::error(400, "验证码错误", "invalid_code");
    }
    const std::string phone = text("phone");
    // The identity comes from the phone number: 123 gives user-123, access-123 and refresh-123.
    // The account is not put in accounts_, so logging in by password takes add_account().
    return open_session(Json{{"id", "user-" + phone}, {"display_name", text("display_name")}},
                        "access-" + phone, "refresh-" + phone);
  }
  if (key == "POST /v1/auth/sms-code") {
    return CloudReply::json(200, Json{{"retry_after_seconds", 60}, {"message", "验证码已发送"}});
  }
  if (key == "GET /v1/auth/captcha") {
    return CloudReply::json(200, Json{{"captcha_token", "captcha-1"},
                                      {"captcha_image", "data:image/png;base64,iVBORw0KGgo="}});
  }
  if (key == "GET /v1/legal") {
    const Json terms = {{"key", "terms"}, {"version", "2026-01"}};
    return CloudReply::json(200, Json{{"documents", Json::array({terms})},
                                      {"registration_required", Json::array({terms})}});
  }
  if (key == "POST /v1/auth/password-reset") {
    return CloudReply::json(200, Json{{"message", "密码已重置"}});
  }
  // The routes above need no token. These four do, and they share the two checks that follow.
  const bool authorised_route = key == "POST /v1/auth/logout" || key == "GET /v1/account/export" ||
                                key == "POST /v1/account/deletion-code" ||
                                key == "POST /v1/account/delete";
  if (!authorised_route) {
    handled = false;
    return {};
  }
  // Tested ahead of the token because supersede() leaves the old token in place, and it would
  // still match.
  if (superseded_) {
    return CloudReply::error(401, "账号已在其他设备登录", "superseded_login");
  }
  // After a logout access_token_ is empty, and so is bearer() for a request without the header.
  // Without the first test the two would be equal and the request would pass.
  if (access_token_.empty() || request.bearer() != access_token_) {
    return CloudReply::error(401, "访问令牌无效", "token_invalid");
  }
  if (key == "POST /v1/auth/logout") {
    // Emptying both tokens ends the session: later token checks and refreshes are refused until a
    // new login or sign_in().
    access_token_.clear();
    refresh_token_.clear();
    return CloudReply::json(200, Json{{"ok", true}});
  }
  if (key == "GET /v1/account/export") {
    return CloudReply::json(200, Json{{"export_version", 1}, {"profile", account_["user"]}});
  }
  if (key == "POST /v1/account/deletion-code") {
    return CloudReply::json(200, Json{{"message", "验证码已发送"}, {"retry_after_seconds", 60}});
  }
  // POST /v1/account/delete
  if (text("verification_code") != kVerificationCode) {
    return CloudReply::error(400, "验证码错误", "invalid_code");
  }
  account_ = Json::object();
  access_token_.clear();
  refresh_token_.clear();
  return CloudReply::json(200, Json{{"deleted", true}});
}

// Called with the lock held.
CloudReply FakeCloud::built_in(const RecordedCloudRequest& request) {
  bool handled = false;
  CloudReply account_reply = built_in_account(request, handled);
  if (handled) {
    return account_reply;
  }
  const std::string key = route_key(request.method, request.path);
  if (superseded_ && (key == "POST /v1/auth/refresh" || key == "GET /v1/account")) {
    return CloudReply::error(401, "账号已在其他设备登录", "superseded_login");
  }
  if (key == "POST /v1/auth/refresh") {
    std::string sent;
    try {
      sent = request.json().value("refresh_token", "");
    } catch (const std::exception&) {
    }
    // A body that is not JSON leaves sent empty, and that is refused in either state: with no
    // session by the first test, with one by the second.
    if (refresh_token_.empty() || sent != refresh_token_) {
      return CloudReply::error(401, "登录已过期", "refresh_token_invalid");
    }
    ++refreshes_;
    // Each refresh replaces both tokens, so the refresh token just used is not accepted again.
    // When the counter reaches 2, the pair is access-r2 and refresh-r2.
    access_token_ = "access-r" + std::to_string(refreshes_);
    refresh_token_ = "refresh-r" + std::to_string(refreshes_);
    return CloudReply::json(200, Json{{"account", account_},
                                      {"access_token", access_token_},
                                      {"refresh_token", refresh_token_}});
  }
  const bool config_route = key == "GET /v1/account/config" || key == "POST /v1/account/config";
  if (config_route) {
    // account_config_reply() does no token check of its own and relies on this one.
    if (access_token_.empty() || request.bearer() != access_token_) {
      return CloudReply::error(401, "访问令牌无效", "token_invalid");
    }
    return account_config_reply(request);
  }
  if (auto reply = commerce_reply(request)) {
    return *reply;
  }
  const bool ai_route = key == "POST /v1/ai/chat" || key == "POST /v1/ai/transcribe" ||
                        key == "POST /v1/ai/opening-review";
  // An unknown route gets its 404 before the token is looked at, so a wrong address does not show
  // up as a sign-in problem.
  if (key != "GET /v1/account" && !ai_route) {
    return CloudReply::error(404, "not found");
  }
  if (access_token_.empty() || request.bearer() != access_token_) {
    return CloudReply::error(401, "访问令牌无效", "token_invalid");
  }
  if (key == "GET /v1/account") {
    return CloudReply::json(200, account_);
  }
  if (key == "POST /v1/ai/chat") {
    return CloudReply::json(
        200, Json{{"response", chat_completion(chat_content_)}, {"ai_task_id", "task-chat-1"}});
  }
  if (key == "POST /v1/ai/transcribe") {
    return CloudReply::json(200, Json{{"response", transcript_}, {"ai_task_id", "task-asr-1"}});
  }
  // Only the opening-review route is left here. The reply holds the hash of the decoded video, so
  // a test can compare it with the bytes it meant to send. An unreadable body gives the hash of no
  // bytes.
  std::string video;
  try {
    video = request.json().value("video_data", "");
  } catch (const std::exception&) {
  }
  return CloudReply::json(200, Json{{"response", chat_completion(review_content_)},
                                    {"provider", "fake"},
                                    {"model", "fake-vision"},
                                    {"duration_seconds", 1.5},
                                    {"video_sha256", digest::sha256_hex(decode_base64(video))}});
}

void FakeCloud::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedCloudRequest recorded;
  // A target of "/v1/legal?x=1" is recorded with the path "/v1/legal". Without a question mark,
  // find() returns npos and substr() keeps the whole target.
  recorded.record_head(request, request.target.substr(0, request.target.find('?')));
  recorded.target = request.target;
  recorded.body = request.body;

  CloudReply reply;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    const std::string key = route_key(recorded.method, recorded.path);
    auto queued = queued_.find(key);
    // A used-up queue stays in the map, so the test for emptiness is what lets later requests
    // reach the handler, the standing reply or the built-in answer.
    if (queued != queued_.end() && !queued->second.empty()) {
      reply = queued->second.front();
      queued->second.erase(queued->second.begin());
    } else if (auto found = handlers_.find(key); found != handlers_.end()) {
      handler = found->second;
    } else if (auto standing = standing_.find(key); standing != standing_.end()) {
      reply = standing->second;
    } else {
      reply = built_in(recorded);
    }
  }
  if (handler) {
    reply = handler(recorded);  // outside the lock: a handler may wait for other requests
  }
  if (reply.delay.count() > 0) {
    std::this_thread::sleep_for(reply.delay);
  }
  if (reply.close_without_reply) {
    shut_connection(request.local_port, request.remote_port);
    return;
  }
  response.status = reply.status;
  if (reply.trickle_interval.count() <= 0) {
    response.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  // httplib calls the provider after handle() has returned and reply is gone, so body and interval
  // are captured by value.
  response.set_chunked_content_provider(
      reply.content_type,
      [body = reply.body, interval = reply.trickle_interval](std::size_t, httplib::DataSink& sink) {
        // Each byte is its own write followed by a pause: 10 bytes at 50 ms take about half a
        // second. A failed write means the client has gone, and returning false ends the sending.
        for (const char byte : body) {
          if (!sink.write(&byte, 1)) {
            return false;
          }
          std::this_thread::sleep_for(interval);
        }
        // Ends the chunked body; without it the client would keep waiting for more.
        sink.done();
        return true;
      });
}

// The origin is read once here, so the fake must already be running, and it should outlive this
// object or the variable names a server that is gone.
LocalCloudEnv::LocalCloudEnv(const FakeCloud& cloud)
    : local_dev_("VOSKETRA_LOCAL_DEV", "1"),
      base_url_("VOSKETRA_CLOUD_BASE_URL", cloud.origin()),
      desktop_("VOSKETRA_DESKTOP", std::nullopt) {}

}  // namespace vosketra::testing
