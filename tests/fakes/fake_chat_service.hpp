// A stand-in for an OpenAI-compatible chat-completions service on 127.0.0.1 (ephemeral
// port): POST /chat/completions and GET /models, scripted per request and per model id, and
// recording every request's method, path, headers and body. Point a configuration's
// analysis.base_url at base_url(). Thread-safe: the server runs on its own threads;
// scripting and reading the record may happen from the test thread at any time.
//
// Scripting: each completion request takes the first queued reply for its model id
// (enqueue_for_model), else the first of the common queue (enqueue), else the responder
// (set_responder), else the default reply (set_default_reply; at first HTTP 500).
// Replies are built with the static makers: content, empty_content, no_choices, status
// (401, 429, 500, ...), malformed_json; set `delay` on any of them for a slow answer.
#pragma once

#include <chrono>
#include <deque>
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

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vosketra::testing {

struct FakeChatReply {
  int status = 200;
  Json json;                           // sent as JSON when not null ("model": "" filled in)
  std::string body;                    // else sent as it stands
  std::chrono::milliseconds delay{0};  // before answering

  // A completion whose first choice's message content is `content`; `model` names who
  // answered (empty: the requested model), `usage` is sent when not null.
  static FakeChatReply content(const std::string& content, const std::string& model = "",
                               const Json& usage = Json{{"prompt_tokens", 11},
                                                        {"completion_tokens", 7},
                                                        {"total_tokens", 18}});
  // A completion whose content is "" (or any JSON value: null, a number).
  static FakeChatReply empty_content(const Json& content = "");
  // A completion with "choices": [].
  static FakeChatReply no_choices();
  // An error status with an OpenAI-style error body.
  static FakeChatReply status_error(int status, const std::string& message = "scripted error");
  // Status 200 with a body that is not JSON.
  static FakeChatReply malformed_json();
};

struct RecordedChatRequest : RecordedRequestHead {
  std::string body;
  // The body parsed; null when it is not JSON.
  Json json() const;
  // The content of the last message of the parsed body ("" when there is none).
  std::string last_message() const;
};

class FakeChatService {
 public:
  FakeChatService();  // listening when constructed
  ~FakeChatService();
  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string base_url() const;

  void enqueue(FakeChatReply reply);
  void enqueue_for_model(const std::string& model, FakeChatReply reply);
  // Answers a completion request from its parsed body when no queued reply applies.
  void set_responder(std::function<FakeChatReply(const Json& body)> responder);
  void set_default_reply(FakeChatReply reply);
  // The ids GET /models lists; `models_reply` replaces that answer (a status, say).
  void set_models(std::vector<std::string> ids);
  void set_models_reply(FakeChatReply reply);

  std::vector<RecordedChatRequest> requests() const;
  // Completion requests only.
  std::vector<RecordedChatRequest> completions() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  FakeChatReply next_completion_reply(const std::string& body);

  mutable std::mutex mutex_;
  std::deque<FakeChatReply> queue_;
  std::map<std::string, std::deque<FakeChatReply>> model_queues_;
  std::function<FakeChatReply(const Json&)> responder_;
  FakeChatReply default_reply_;
  std::vector<std::string> models_;
  std::optional<FakeChatReply> models_reply_;
  std::vector<RecordedChatRequest> requests_;
  // Last, so the server stops before the state its handler uses goes.
  LoopbackServer server_;
};

}  // namespace vosketra::testing
