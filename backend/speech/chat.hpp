// Choosing and calling the chat model: the direct OpenAI-compatible client, the choice
// between it and the cloud gateway's client by mode and purpose, and reading a reply's text.
// A client belongs to one thread at a time; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "speech/chat_client.hpp"

namespace vosketra::chat {

using chat_client::ChatClient;
using chat_client::ChatRequest;

// A success status whose body is not a JSON object: the service answered, but not usably.
VOSKETRA_DECLARE_ERROR(ChatResponseError, chat_client::ChatClientError);

inline constexpr std::string_view kDefaultBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kDirectProvider = "deepseek";
inline constexpr std::chrono::seconds kDirectTimeout{120};

// The OpenAI-compatible service reached with the user's own key. One attempt per call.
class DirectChatClient : public ChatClient {
 public:
  // `base_url` without trailing slashes is prefixed to /chat/completions and /models. The
  // key is sent only in the Authorization header and is never part of an error text.
  DirectChatClient(std::string base_url, std::string api_key,
                   std::chrono::seconds timeout = kDirectTimeout);
  ~DirectChatClient() override;

  // POSTs {base}/chat/completions and returns the reply object. Throws
  // ChatAuthenticationError (401), ChatRateLimitError (429), ChatStatusError (any other
  // status outside 2xx), ChatConnectionError (no answer, time-out included) and
  // ChatResponseError (an answer that is not a JSON object).
  Json create_chat_completion(const ChatRequest& request) override;

  // GETs {base}/models and returns the ids of `data`, in the service's order. Same errors.
  std::vector<std::string> list_models();

  const std::string& base_url() const { return base_url_; }

 private:
  Json exchange(std::string_view path, const std::string* body);

  std::string base_url_;
  std::string api_key_;
  std::chrono::seconds timeout_;
};

// The provider named for a purpose ("analysis", "review", "correction"; trimmed, lower
// case): correction.provider, candidate_review.provider for review, else analysis.provider;
// "deepseek" by default for review and correction.
std::string provider_for(const Json& config, std::string_view purpose);

// The direct client for a purpose, cloud mode aside: AnalyzerError when the purpose's
// provider is not deepseek or no usable key is found; base URL analysis.base_url (default
// kDefaultBaseUrl) less trailing slashes; 120 s; no retries.
std::unique_ptr<DirectChatClient> create_direct_client(const Json& config,
                                                       std::string_view purpose = "analysis");

// The client for a purpose: the cloud gateway's client in cloud mode, else the direct one.
// Throws AnalyzerError (provider guard, key) or the gateway client's own errors.
std::unique_ptr<ChatClient> create_client(const Json& config, std::string_view purpose = "analysis",
                                          std::string_view ai_task_id = "");

// The first choice's message content, trimmed. Throws AnalyzerError "DeepSeek响应中没有可用内容"
// when there is none, "DeepSeek返回了空内容" when it is not text or empty.
std::string response_content(const Json& reply);

}  // namespace vosketra::chat
