// A stand-in for the speech service's recording-file flash recognition on 127.0.0.1
// (ephemeral port), answering POSTs to its recognition path with scripted replies and
// recording what it received. Thread-safe: the server runs on its own thread; scripting and
// reading the record may happen from the test thread at any time.
//
// API in brief:
//   FakeSpeechService speech;                       // listening once constructed
//   config["transcription"]["cloud"]["endpoint"] = speech.endpoint();
//   speech.push_reply(FakeSpeechService::http_error(500));       // answers the 1st request
//   speech.push_reply(FakeSpeechService::recognized({FakeSpeechService::utterance(
//       "今天来", 0, 1700, {{"今天", 0, 400}, {"来", 1500, 1700}})}));  // the 2nd
//   speech.set_default_reply(...);                  // every request after the queue is empty
//   speech.requests()                               // headers, parsed body, decoded audio size
// Without any script every request is answered with a recognition of "测试字幕" (0-1000 ms),
// whatever audio was sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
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

// One scripted answer of the speech service.
struct SpeechReply {
  int status = 200;
  std::optional<std::string> status_code = std::string("20000000");  // X-Api-Status-Code
  std::optional<std::string> message;                                // X-Api-Message
  std::optional<std::string> log_id = std::string("fake-logid");     // X-Tt-Logid
  std::string body;                                                  // sent as it is
  std::chrono::milliseconds delay{0};                                // before answering
};

// One word of a scripted utterance, times in milliseconds.
struct SpeechWord {
  std::string text;
  long long start_ms = 0;
  long long end_ms = 0;
  std::optional<double> confidence = std::nullopt;
};

struct RecordedSpeechRequest : RecordedRequestHead {
  Json body;                    // the parsed body; null when it was not JSON
  std::size_t audio_bytes = 0;  // size of the Base64-decoded audio.data
  std::string audio_head;       // its first 4 bytes ("OggS" for Ogg)
};

class FakeSpeechService {
 public:
  static constexpr const char* kPath = "/api/v3/auc/bigmodel/recognize/flash";

  FakeSpeechService();
  ~FakeSpeechService();
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>" + kPath, the value for transcription.cloud.endpoint.
  std::string endpoint() const;

  // Queues a reply for the next unanswered request (first in, first out).
  void push_reply(SpeechReply reply);
  // The reply once the queue is empty.
  void set_default_reply(SpeechReply reply);

  // {"audio_info": {"duration": duration_ms}, "result": {"text": text, "utterances": [...]}};
  // the whole text is the utterance texts joined when `text` is not given.
  static SpeechReply recognized(const std::vector<Json>& utterances,
                                std::optional<std::string> text = std::nullopt,
                                long long duration_ms = 10000);
  static Json utterance(const std::string& text, long long start_ms, long long end_ms,
                        const std::vector<SpeechWord>& words = {});
  // An HTTP failure with a plain body and no service status header.
  static SpeechReply http_error(int status, std::string body = "fake failure");
  // HTTP 200 whose service status is `code`, with `message`.
  static SpeechReply service_error(std::string code, std::string message);
  // HTTP 200 with the success status and a body that is not JSON.
  static SpeechReply malformed(std::string body = "<html>not json</html>");

  std::vector<RecordedSpeechRequest> requests() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::deque<SpeechReply> queue_;
  SpeechReply default_reply_;
  std::vector<RecordedSpeechRequest> requests_;
  // Last, so the server stops before the state its handler uses goes.
  LoopbackServer server_;
};

}  // namespace vosketra::testing
