// The one call shape every language-model caller uses: create a chat completion. The direct
// OpenAI-compatible client and the vendor cloud's gateway client both implement it.
// An implementation may be used from one thread at a time unless it says otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::chat_client {

// Failures of the direct client, told apart so callers can react (a refused key is not
// retried, a rate limit is). The cloud client raises CloudGatewayError instead.
VOSKETRA_DECLARE_ERROR(ChatClientError, ::vosketra::Error);
VOSKETRA_DECLARE_ERROR(ChatAuthenticationError, ChatClientError);
VOSKETRA_DECLARE_ERROR(ChatRateLimitError, ChatClientError);
VOSKETRA_DECLARE_ERROR(ChatConnectionError, ChatClientError);

// A reply with an HTTP status other than success; status() keeps the code.
class ChatStatusError : public ChatClientError {
 public:
  ChatStatusError(int status, const std::string& message)
      : ChatClientError(message), status_(status) {}
  int status() const noexcept { return status_; }
  const char* type_name() const noexcept override { return "ChatStatusError"; }

 private:
  int status_;
};

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

struct ChatRequest {
  std::string model;  // not sent by the cloud client: the cloud picks the model
  std::vector<ChatMessage> messages;
  std::optional<int> max_tokens;  // the cloud client sends 8000 when absent
  Json response_format = Json{{"type", "json_object"}};
  Json thinking = Json{{"type", "enabled"}};  // forwarded as the extra option `thinking`
  bool stream = false;                        // not sent by the cloud client
};

class ChatClient {
 public:
  ChatClient() = default;
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;
  virtual ~ChatClient() = default;

  // Sends one request and returns the reply in the chat-completion form: `choices` (each
  // with `message.content`), `id`, `model`, `usage`. Blocks for the whole exchange; throws
  // the implementation's error type on any failure, never returns a partial reply.
  virtual Json create_chat_completion(const ChatRequest& request) = 0;
};

}  // namespace vosketra::chat_client
