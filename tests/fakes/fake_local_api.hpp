// A stand-in for the backend's local API on 127.0.0.1 (ephemeral port), for the shell's
// tests: scripted replies per method and path, a token check like the real API's, and a record
// of every request. Thread-safe: the server runs on its own threads; scripting and reading the
// record may happen from the test thread at any time.
//
// Unscripted routes answer like a healthy backend of this release: /health with the version,
// supervisor_running true and the current boot nonce; /api/status with app.version;
// /api/update-status with activity "idle"; anything else 404 with an error envelope.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_server.hpp"

namespace vosketra::testing {

struct FakeApiReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering; other requests are answered meanwhile

  static FakeApiReply json(int status, const nlohmann::ordered_json& value);
  static FakeApiReply text(int status, std::string body, std::string content_type = "text/html");
};

// path is the decoded path.
struct RecordedApiRequest : RecordedRequestHead {
  std::multimap<std::string, std::string> params;  // decoded query
  std::string raw_target;                          // path and query as sent
  std::string body;
  std::chrono::steady_clock::time_point received;  // when it came in
};

class FakeLocalApi {
 public:
  FakeLocalApi();  // listening when constructed
  ~FakeLocalApi();
  FakeLocalApi(const FakeLocalApi&) = delete;
  FakeLocalApi& operator=(const FakeLocalApi&) = delete;

  std::string base_url() const { return server_.origin(); }  // "http://127.0.0.1:<port>"
  int port() const { return server_.port(); }

  // Requests other than to "/", "/health" and "/api/update-status" must carry this token in
  // the header (GET /api/media: or a valid media credential made with it), and no `token` in
  // the query, else 403 {"error": "操作验证失败"}. Empty: no check.
  void require_token(std::string token);
  // The nonce /health reports while unscripted.
  void set_boot_nonce(std::string nonce);
  // The lasting reply of a route, replacing the default.
  void set_reply(const std::string& method, const std::string& path, FakeApiReply reply);
  // One-shot replies, used before the lasting one, in order.
  void enqueue(const std::string& method, const std::string& path, FakeApiReply reply);

  std::vector<RecordedApiRequest> requests() const;
  // The recorded requests to one path.
  std::vector<RecordedApiRequest> requests_for(const std::string& path) const;

  // Writes runtime/api.json under `data_root` as the API would, with this port, `token` and
  // the nonce /health reports now.
  void write_api_json(const std::filesystem::path& data_root, const std::string& token) const;

 private:
  bool authorized(const RecordedApiRequest& request) const;  // called under mutex_
  FakeApiReply answer(const RecordedApiRequest& request);

  mutable std::mutex mutex_;
  std::string token_;
  std::string boot_nonce_ = "00000000000000000000000000000001";
  std::map<std::pair<std::string, std::string>, FakeApiReply> replies_;
  std::map<std::pair<std::string, std::string>, std::deque<FakeApiReply>> queued_;
  std::vector<RecordedApiRequest> requests_;
  LoopbackServer server_;
};

}  // namespace vosketra::testing
