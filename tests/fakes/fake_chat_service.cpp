/*
 * Answers HTTP requests with scripted chat completions and keeps a copy of each request for the
 * test to read. The server passes GET and POST requests to handle(), which records first and then
 * chooses by path: completions go to next_completion_reply(), the model list is built from models_
 * or replaced by models_reply_, and other requests get a 404. The test thread and the server's
 * threads share the script and the record under mutex_, which is free again before a responder
 * runs or a delay is slept.
 */
#include "fakes/fake_chat_service.hpp"

#include <httplib.h>

#include <stdexcept>

#include "base/text.hpp"

namespace vosketra::testing {
namespace {

FakeChatReply json_reply(int status, const Json& body) {
  FakeChatReply reply;
  reply.status = status;
  reply.json = body;
  return reply;
}

// The content is any JSON value, not just a string, so that empty_content() can send null or a
// number. A null usage leaves the member out instead of sending "usage": null.
Json completion(const Json& content, const std::string& model, const Json& usage) {
  Json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"model", model},
               {"choices", Json::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", "stop"}}})}};
  if (!usage.is_null()) {
    body["usage"] = usage;
  }
  return body;
}

}  // namespace

FakeChatReply FakeChatReply::content(const std::string& content, const std::string& model,
                                     const Json& usage) {
  return json_reply(200, completion(content, model, usage));
}

FakeChatReply FakeChatReply::empty_content(const Json& content) {
  // The empty model name is replaced by the requested one in next_completion_reply().
  return json_reply(200, completion(content, "", nullptr));
}

FakeChatReply FakeChatReply::no_choices() {
  return json_reply(200, {{"id", "chatcmpl-fake"}, {"model", ""}, {"choices", Json::array()}});
}

FakeChatReply FakeChatReply::status_error(int status, const std::string& message) {
  return json_reply(status, {{"error", {{"message", message}, {"type", "scripted"}}}});
}

FakeChatReply FakeChatReply::malformed_json() {
  FakeChatReply reply;
  // The array and the object are never closed, so parsing fails. The json member stays null, which
  // makes handle() send this text as it stands.
  reply.body = "{\"choices\": [";
  return reply;
}

Json RecordedChatRequest::json() const {
  try {
    return json_text::parse(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string RecordedChatRequest::last_message() const {
  const Json parsed = json();
  // The order of these checks matters: json() gives null for an unreadable body, operator[] on a
  // const value needs the key to exist, and back() needs an element.
  if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array() ||
      parsed["messages"].empty()) {
    return {};
  }
  const Json& last = parsed["messages"].back();
  return last.contains("content") && last["content"].is_string()
             ? last["content"].get<std::string>()
             : std::string();
}

FakeChatService::FakeChatService()
    : default_reply_(FakeChatReply::status_error(500, "no scripted reply")),
      server_("the fake chat service", [this](httplib::Server& server) {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
          handle(request, response);
        };
        // One handler takes every path, so a request to a wrong address is also recorded before
        // its 404.
        server.Get(".*", handler);
        server.Post(".*", handler);
      }) {}

FakeChatService::~FakeChatService() = default;

std::string FakeChatService::base_url() const { return server_.origin(); }

void FakeChatService::enqueue(FakeChatReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeChatService::enqueue_for_model(const std::string& model, FakeChatReply reply) {
  std::lock_guard lock(mutex_);
  model_queues_[model].push_back(std::move(reply));
}

void FakeChatService::set_responder(std::function<FakeChatReply(const Json& body)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeChatService::set_default_reply(FakeChatReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

void FakeChatService::set_models(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  models_ = std::move(ids);
}

void FakeChatService::set_models_reply(FakeChatReply reply) {
  std::lock_guard lock(mutex_);
  models_reply_ = std::move(reply);
}

std::vector<RecordedChatRequest> FakeChatService::requests() const {
  // The copy is made under the lock, so the caller can walk it while the server goes on adding
  // requests.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedChatRequest> FakeChatService::completions() const {
  std::vector<RecordedChatRequest> found;
  // The loop runs over the copy that requests() returned, so moving elements out of it leaves
  // requests_ whole.
  for (auto& request : requests()) {
    if (request.path.ends_with("/chat/completions")) {
      found.push_back(std::move(request));
    }
  }
  return found;
}

FakeChatReply FakeChatService::next_completion_reply(const std::string& body) {
  Json parsed;
  try {
    parsed = json_text::parse(body);
  } catch (const std::exception&) {
    // An unreadable body is still answered: the model name stays empty, and a responder would be
    // given null.
    parsed = nullptr;
  }
  const std::string model =
      parsed.is_object() && parsed.contains("model") && parsed["model"].is_string()
          ? parsed["model"].get<std::string>()
          : std::string();
  std::function<FakeChatReply(const Json&)> responder;
  FakeChatReply reply;
  {
    std::lock_guard lock(mutex_);
    auto own = model_queues_.find(model);
    if (own != model_queues_.end() && !own->second.empty()) {
      reply = std::move(own->second.front());
      own->second.pop_front();
    } else if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else if (responder_) {
      // Only a copy is taken here and the call waits until the lock is released, since a responder
      // that used requests() or enqueue() would otherwise block on the same mutex.
      responder = responder_;
    } else {
      // Copied, not moved, because the default serves any number of requests.
      reply = default_reply_;
    }
  }
  if (responder) {
    reply = responder(parsed);
  }
  // A completion that names no model answers with the requested one, as a service does.
  if (reply.json.is_object() && reply.json.contains("model") && reply.json["model"] == "") {
    reply.json["model"] = model;
  }
  return reply;
}

void FakeChatService::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedChatRequest record;
  record.record_head(request, request.path);
  record.body = request.body;
  {
    std::lock_guard lock(mutex_);
    // Recording comes before the reply is chosen, so a test can already see a request whose answer
    // is still delayed.
    requests_.push_back(record);
  }
  FakeChatReply reply;
  if (request.method == "POST" && request.path.ends_with("/chat/completions")) {
    reply = next_completion_reply(request.body);
  } else if (request.method == "GET" && request.path.ends_with("/models")) {
    std::lock_guard lock(mutex_);
    if (models_reply_) {
      reply = *models_reply_;
    } else {
      Json data = Json::array();
      for (const auto& id : models_) {
        data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
      }
      reply = json_reply(200, {{"object", "list"}, {"data", data}});
    }
  } else {
    reply = FakeChatReply::status_error(404, "unknown path");
  }
  if (reply.delay.count() > 0) {
    // No lock is held here, so one slow reply does not hold up other requests or the test thread.
    std::this_thread::sleep_for(reply.delay);
  }
  response.status = reply.status;
  response.set_content(reply.json.is_null() ? reply.body : json_text::dump_compact(reply.json),
                       "application/json");
}

}  // namespace vosketra::testing
