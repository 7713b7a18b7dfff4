/*
 * Answers HTTP requests for tests and remembers them: the handler given to the server turns a GET
 * or POST into a record, asks answer() for a reply, and sends it after any delay. The reply is
 * chosen in a fixed order: the token refusal first, then a queued reply, then the lasting one,
 * then a built-in default. The scripting methods change the same maps and strings under mutex_, so
 * a change takes effect from the next request to be answered.
 */
#include "fakes/fake_local_api.hpp"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/media_credential.hpp"

namespace vosketra::testing {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

FakeApiReply FakeApiReply::json(int status, const nlohmann::ordered_json& value) {
  return FakeApiReply{status, value.dump(), "application/json"};
}

FakeApiReply FakeApiReply::text(int status, std::string body, std::string content_type) {
  return FakeApiReply{status, std::move(body), std::move(content_type)};
}

FakeLocalApi::FakeLocalApi()
    : server_("the fake local API", [this](httplib::Server& server) {
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
          RecordedApiRequest record;
          record.received = std::chrono::steady_clock::now();
          record.record_head(request, request.path);
          record.raw_target = request.target;
          record.body = request.body;
          for (const auto& [key, value] : request.params) {
            record.params.emplace(key, value);
          }
          const FakeApiReply reply = answer(record);
          // Sleeping here, after answer() has released mutex_, lets other requests be answered and
          // the test thread go on scripting while this reply is held back.
          if (reply.delay.count() > 0) {
            std::this_thread::sleep_for(reply.delay);
          }
          response.status = reply.status;
          response.set_content(reply.body, reply.content_type.c_str());
        };
        // Just GET and POST patterns are registered, so a PUT or DELETE gets no scripted reply and
        // leaves no record.
        server.Get(".*", handle);
        server.Post(".*", handle);
      }) {}

FakeLocalApi::~FakeLocalApi() = default;

void FakeLocalApi::require_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void FakeLocalApi::set_boot_nonce(std::string nonce) {
  std::lock_guard lock(mutex_);
  boot_nonce_ = std::move(nonce);
}

void FakeLocalApi::set_reply(const std::string& method, const std::string& path,
                             FakeApiReply reply) {
  std::lock_guard lock(mutex_);
  replies_[{method, path}] = std::move(reply);
}

void FakeLocalApi::enqueue(const std::string& method, const std::string& path, FakeApiReply reply) {
  std::lock_guard lock(mutex_);
  queued_[{method, path}].push_back(std::move(reply));
}

std::vector<RecordedApiRequest> FakeLocalApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedApiRequest> FakeLocalApi::requests_for(const std::string& path) const {
  // requests() takes the lock and hands back a copy, so the filtering needs no lock. Locking here
  // as well would deadlock, because std::mutex is not recursive.
  return requests_to(requests(), path);
}

void FakeLocalApi::write_api_json(const std::filesystem::path& data_root,
                                  const std::string& token) const {
  std::filesystem::create_directories(data_root / "runtime");
  std::string nonce;
  {
    std::lock_guard lock(mutex_);
    nonce = boot_nonce_;
  }
  const Json record = {{"pid", 4242},         {"host", "127.0.0.1"},
                       {"port", port()},      {"token", token},
                       {"boot_nonce", nonce}, {"started_at", "2026-12-15T08:00:00+08:00"}};
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the method returns.
  std::ofstream(data_root / "runtime" / "api.json", std::ios::binary) << record.dump(2);
}

// Like the real API: the token in the header, or for GET /api/media the address's own media
// credential; a token in the query refuses the request.
bool FakeLocalApi::authorized(const RecordedApiRequest& request) const {
  // Checked before the header, so a request carrying the right header is still refused when its
  // query has a token too.
  if (request.params.count("token") > 0) {
    return false;
  }
  if (request.header("X-Vosket-Token") == token_) {
    return true;
  }
  if (request.method != "GET" || request.path != "/api/media") {
    return false;
  }
  const auto first = [&](const std::string& name) {
    const auto found = request.params.find(name);
    return found == request.params.end() ? std::string() : found->second;
  };
  // Whole seconds of Unix time from the system clock. A missing query parameter reaches verify()
  // as an empty string.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  return media_credential::verify(token_, first("path"),
                                  first(std::string(media_credential::kExpiresParameter)),
                                  first(std::string(media_credential::kSignatureParameter)), now);
}

FakeApiReply FakeLocalApi::answer(const RecordedApiRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the token check, so requests answered 403 appear in the record too.
  requests_.push_back(request);
  const bool open_route =
      request.path == "/" || request.path == "/health" || request.path == "/api/update-status";
  if (!token_.empty() && !open_route && !authorized(request)) {
    return FakeApiReply::json(403, {{"error", "操作验证失败"}});
  }
  const auto key = std::make_pair(request.method, request.path);
  // A refused request never gets this far and leaves the queue as it was. With two replies queued,
  // the first two accepted requests take them in order and the third falls through to replies_.
  if (auto queued = queued_.find(key); queued != queued_.end() && !queued->second.empty()) {
    FakeApiReply reply = std::move(queued->second.front());
    queued->second.pop_front();
    return reply;
  }
  if (auto found = replies_.find(key); found != replies_.end()) {
    return found->second;
  }
  if (key == std::make_pair(std::string("GET"), std::string("/health"))) {
    return FakeApiReply::json(200, {{"status", "ok"},
                                    {"version", "1.1.1"},
                                    {"supervisor_running", true},
                                    {"boot_nonce", boot_nonce_}});
  }
  if (key == std::make_pair(std::string("GET"), std::string("/api/status"))) {
    return FakeApiReply::json(200,
                              {{"app", {{"version", "1.1.1"}}}, {"service", {{"running", true}}}});
  }
  if (key == std::make_pair(std::string("GET"), std::string("/api/update-status"))) {
    return FakeApiReply::json(200, {{"status", "ok"}, {"activity", "idle"}});
  }
  return FakeApiReply::json(404, {{"error", "接口不存在"}});
}

}  // namespace vosketra::testing
