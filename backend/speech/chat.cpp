/*
 * Builds chat-completion requests, sends them over HTTP with a bearer key, and turns each bad
 * outcome into a typed error. Both direct calls, completion and model listing, run through one
 * exchange routine that owns the headers, the status checks and the JSON parsing. Client creation
 * first asks whether cloud mode is on. Only the direct path resolves a provider and key from the
 * configuration. A caller creates a client, sends a request, then passes the reply to the content
 * reader, which raises AnalyzerError rather than the client's error types.
 */
#include "speech/chat.hpp"

#include <utility>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "config/account_session.hpp"
#include "speech/analyzer_error.hpp"
#include "speech/cloud_proxies.hpp"
#include "speech/model_key.hpp"

namespace vosketra::chat {
namespace {

using namespace chat_client;
using analyzer::AnalyzerError;

std::string normalized_purpose(std::string_view purpose) {
  return text::to_lower(text::trim(purpose));
}

const Json& section(const Json& config, const char* name) {
  // Static, so the returned reference stays valid after the call. A missing section and one that
  // is not an object both read as empty.
  static const Json empty = Json::object();
  if (config.is_object() && config.contains(name) && config[name].is_object()) {
    return config[name];
  }
  return empty;
}

std::string text_member(const Json& object, const char* key) {
  // An explicit null counts as missing, so both give "".
  if (object.contains(key) && !object[key].is_null()) {
    return json_text::as_text(object[key]);
  }
  return {};
}

// Lets paths that begin with a slash be appended directly: a base ending in "/v1//" becomes "/v1",
// and the models path then gives "/v1/models".
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url;
}

Json request_body(const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    messages.push_back({{"role", message.role}, {"content", message.content}});
  }
  Json body = {{"model", request.model}, {"messages", std::move(messages)}};
  // Left out of the body entirely when unset, instead of being sent as null.
  if (request.max_tokens) {
    body["max_tokens"] = *request.max_tokens;
  }
  body["response_format"] = request.response_format;
  body["stream"] = request.stream;
  body["thinking"] = request.thinking;
  return body;
}

}  // namespace

DirectChatClient::DirectChatClient(std::string base_url, std::string api_key,
                                   std::chrono::seconds timeout)
    : base_url_(without_trailing_slashes(std::move(base_url))),
      api_key_(std::move(api_key)),
      timeout_(timeout) {}

DirectChatClient::~DirectChatClient() {
  // Writing through volatile keeps the compiler from dropping these stores as dead just before the
  // string is destroyed.
  volatile char* bytes = api_key_.data();
  for (std::size_t i = 0; i < api_key_.size(); ++i) {
    bytes[i] = '\0';
  }
}

// A null `body` means GET and any other pointer means POST, even one to an empty string.
Json DirectChatClient::exchange(std::string_view path, const std::string* body) {
  http_client::Request request;
  request.url = base_url_ + std::string(path);
  request.timeout = timeout_;
  // The key travels in a header: a redirect must not hand it to another host.
  request.follow_redirects = false;
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Accept", "application/json"}};
  http_client::Response response;
  try {
    if (body != nullptr) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.method = "POST";
      request.body = *body;
      response = http_client::send(request);
    } else {
      response = http_client::get(request);
    }
  } catch (const http_client::HttpError& error) {
    throw ChatConnectionError(std::string("无法连接模型服务：") + error.what());
  }
  const long status = response.status;
  // 401 and 429 must be tested before the general range check, which would otherwise report them
  // as a plain ChatStatusError.
  if (status == 401) {
    throw ChatAuthenticationError("模型服务拒绝了API Key（HTTP 401）");
  }
  if (status == 429) {
    throw ChatRateLimitError("模型服务请求过于频繁（HTTP 429）");
  }
  // Redirects are not followed, so a 302 also ends here as an error.
  if (status < 200 || status >= 300) {
    throw ChatStatusError(static_cast<int>(status),
                          "模型服务返回错误：HTTP " + std::to_string(status));
  }
  Json reply;
  try {
    reply = json_text::parse(response.text());
  } catch (const json_text::JsonSyntaxError&) {
    throw ChatResponseError("模型服务返回的内容不是JSON");
  }
  // Valid JSON such as [] parses but is refused here, so callers can look up members without
  // checking the type again.
  if (!reply.is_object()) {
    throw ChatResponseError("模型服务返回的内容不是JSON对象");
  }
  return reply;
}

Json DirectChatClient::create_chat_completion(const ChatRequest& request) {
  const std::string body = json_text::dump_compact(request_body(request));
  return exchange("/chat/completions", &body);
}

std::vector<std::string> DirectChatClient::list_models() {
  const Json reply = exchange("/models", nullptr);
  std::vector<std::string> ids;
  // A reply without a `data` array yields an empty list, and entries lacking a text id are
  // skipped, not treated as errors.
  if (reply.contains("data") && reply["data"].is_array()) {
    for (const auto& model : reply["data"]) {
      if (model.is_object() && model.contains("id") && model["id"].is_string()) {
        ids.push_back(model["id"].get<std::string>());
      }
    }
  }
  return ids;
}

std::string provider_for(const Json& config, std::string_view purpose) {
  const std::string name = normalized_purpose(purpose);
  // An unrecognised or empty purpose is handled as analysis.
  const char* section_name = name == "correction" ? "correction"
                             : name == "review"   ? "candidate_review"
                                                  : "analysis";
  // Review does not inherit analysis.provider: with candidate_review.provider unset it gets
  // "deepseek" whatever analysis names. For analysis itself the fallback is "" when no provider is
  // set.
  const std::string fallback = name == "correction" || name == "review"
                                   ? std::string(kDirectProvider)
                                   : text_member(section(config, "analysis"), "provider");
  const Json& own = section(config, section_name);
  if (own.contains("provider") && !own["provider"].is_null()) {
    return json_text::as_text(own["provider"]);
  }
  return fallback;
}

std::unique_ptr<DirectChatClient> create_direct_client(const Json& config,
                                                       std::string_view purpose) {
  // provider_for returns the configured text as written, so it is normalised here: " DeepSeek "
  // passes, while "" is refused.
  const std::string provider = text::to_lower(text::trim(provider_for(config, purpose)));
  if (provider != kDirectProvider) {
    throw AnalyzerError("内部直连分析只支持provider=deepseek；豆包必须通过商业云代理调用");
  }
  // The address comes from the analysis section for review and correction too.
  std::string base_url = text::trim(text_member(section(config, "analysis"), "base_url"));
  if (base_url.empty()) {
    base_url = std::string(kDefaultBaseUrl);
  }
  return std::make_unique<DirectChatClient>(std::move(base_url), model_key::require_api_key());
}

std::unique_ptr<ChatClient> create_client(const Json& config, std::string_view purpose,
                                          std::string_view ai_task_id) {
  // Decided before the provider guard and the key lookup, so neither runs here in cloud mode.
  // `ai_task_id` is used only on this branch.
  if (account_session::cloud_mode_enabled(config)) {
    return std::make_unique<cloud_proxies::GatewayOpenAIClient>(config, normalized_purpose(purpose),
                                                                std::string(ai_task_id));
  }
  return create_direct_client(config, purpose);
}

std::string response_content(const Json& reply) {
  // The order matters: each test relies on the one before it, and the last makes index 0 valid.
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty()) {
    throw AnalyzerError("DeepSeek响应中没有可用内容");
  }
  const Json& choice = reply["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
    throw AnalyzerError("DeepSeek响应中没有可用内容");
  }
  // A static null stands in for missing content, so missing, null and non-text content all fail
  // the same string test.
  static const Json absent;
  const Json& message = choice["message"];
  const Json& content = message.contains("content") ? message["content"] : absent;
  if (!content.is_string()) {
    throw AnalyzerError("DeepSeek返回了空内容");
  }
  std::string trimmed = text::trim(content.get<std::string>());
  if (trimmed.empty()) {
    throw AnalyzerError("DeepSeek返回了空内容");
  }
  return trimmed;
}

}  // namespace vosketra::chat
