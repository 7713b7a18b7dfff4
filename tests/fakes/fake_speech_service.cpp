/*
 * Plays a speech recognition service for tests: handle() records a POST, decodes its audio far
 * enough to note the size and first bytes, and sends back a scripted reply. Replies come from
 * queue_ until it is empty, then from default_reply_, which is copied and so can be used again and
 * again. The static builders only shape SpeechReply values and touch no shared state; a test
 * passes their results to push_reply() or set_default_reply(), which share mutex_ with the
 * server's handler.
 */
#include "fakes/fake_speech_service.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "base/text.hpp"

namespace vosketra::testing {
namespace {

std::string base64_decode(const std::string& text) {
  // Padded Base64 comes in groups of four characters, each giving three bytes, so any other length
  // is rejected with an empty result.
  if (text.empty() || text.size() % 4 != 0) {
    return {};
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) {
    return {};
  }
  std::size_t size = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
    // Drops one byte for each trailing '='. For "TWE=" the decoder reports 3 bytes, one '=' takes
    // that to 2, and the result is "Ma".
    --size;
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

FakeSpeechService::FakeSpeechService()
    : default_reply_(recognized({utterance("测试字幕", 0, 1000)})),
      server_("the fake speech service", [this](httplib::Server& server) {
        // Base64 grows audio by a third, so this 64 MiB body limit leaves room for about 48 MiB of
        // audio.
        server.set_payload_max_length(64 * 1024 * 1024);
        server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
          handle(request, response);
        });
      }) {}

FakeSpeechService::~FakeSpeechService() = default;

std::string FakeSpeechService::endpoint() const { return server_.origin() + kPath; }

void FakeSpeechService::push_reply(SpeechReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeSpeechService::set_default_reply(SpeechReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

SpeechReply FakeSpeechService::recognized(const std::vector<Json>& utterances,
                                          std::optional<std::string> text, long long duration_ms) {
  std::string whole;
  Json list = Json::array();
  for (const Json& item : utterances) {
    // Joined with no separator: utterances "今天" and "来" give "今天来". A `text` passed by the caller
    // replaces this, even when it is empty.
    whole += item.value("text", "");
    list.push_back(item);
  }
  Json body = Json::object();
  body["audio_info"] = {{"duration", duration_ms}};
  body["result"] = {{"text", text.value_or(whole)}, {"utterances", list}};
  SpeechReply reply;
  reply.body = json_text::dump_compact(body);
  return reply;
}

Json FakeSpeechService::utterance(const std::string& text, long long start_ms, long long end_ms,
                                  const std::vector<SpeechWord>& words) {
  Json list = Json::array();
  for (const auto& word : words) {
    Json item = {{"text", word.text}, {"start_time", word.start_ms}, {"end_time", word.end_ms}};
    // The key is left out when there is no confidence, rather than sent as null.
    if (word.confidence) {
      item["confidence"] = *word.confidence;
    }
    list.push_back(std::move(item));
  }
  return {{"text", text}, {"start_time", start_ms}, {"end_time", end_ms}, {"words", list}};
}

SpeechReply FakeSpeechService::http_error(int status, std::string body) {
  SpeechReply reply;
  reply.status = status;
  // Without this the default success code would still go out as a header beside the HTTP error.
  reply.status_code.reset();
  reply.body = std::move(body);
  return reply;
}

SpeechReply FakeSpeechService::service_error(std::string code, std::string message) {
  SpeechReply reply;
  reply.status_code = std::move(code);
  reply.message = std::move(message);
  reply.body = "{}";
  return reply;
}

SpeechReply FakeSpeechService::malformed(std::string body) {
  SpeechReply reply;
  reply.body = std::move(body);
  return reply;
}

std::vector<RecordedSpeechRequest> FakeSpeechService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeSpeechService::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedSpeechRequest record;
  record.record_head(request, request.path);
  try {
    record.body = json_text::parse(request.body);
    // at() throws when a member is missing, so a body that is valid JSON but has no audio stays in
    // the record with audio_bytes 0.
    const std::string audio = base64_decode(record.body.at("audio").at("data").get<std::string>());
    record.audio_bytes = audio.size();
    record.audio_head = audio.substr(0, 4);
  } catch (const std::exception&) {
    // Recorded as received; the reply is the scripted one either way.
  }
  SpeechReply reply;
  {
    // Recording and choosing the reply share one lock, so concurrent requests cannot take the same
    // queued reply. The lock ends before the delay.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else {
      reply = default_reply_;
    }
  }
  if (request.path != kPath) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  if (reply.delay.count() > 0) {
    std::this_thread::sleep_for(reply.delay);
  }
  response.status = reply.status;
  if (reply.status_code) {
    response.set_header("X-Api-Status-Code", *reply.status_code);
  }
  if (reply.message) {
    response.set_header("X-Api-Message", *reply.message);
  }
  if (reply.log_id) {
    response.set_header("X-Tt-Logid", *reply.log_id);
  }
  response.set_content(reply.body, "application/json; charset=utf-8");
}

}  // namespace vosketra::testing
