// Asking a chat model until a caller can use the answer: each attempt is logged, a reply the
// caller rejects brings the repair text into the prompt, failures back off and try again.
// Stateless; the client and the request belong to the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "speech/chat_client.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::model_retry {

// A caller's log lines, each written as "{text}：{detail}".
struct Messages {
  std::string calling;         // info before each attempt; detail "{model} | 尝试{n}/{attempts}"
  std::string rejected;        // warning after a reply the caller rejected
  std::string request_failed;  // warning after a failed request (status, rate limit, lost link)
  std::string cloud_failed;    // warning after a failure of the cloud gateway
};

// How one caller retries.
struct Policy {
  std::int64_t attempts = 1;             // no request at all below 1
  std::chrono::seconds longest_wait{8};  // waits between attempts: 2 s, 4 s, 8 s... up to this
  std::string_view repair;  // added after a blank line to the user prompt once a reply failed
  Messages messages;
  // The failures of the reply reader that ask the model to answer again with the repair text;
  // the reader's other failures are handled as failures of the request.
  bool (*rejects)(const std::exception& error) = nullptr;
  // Called on a refused key (ChatAuthenticationError) and expected to throw the caller's own
  // error, which ends the attempts; without it a refused key is retried as a failed request.
  std::function<void()> refused_key;
  // True: every failure is retried (a step that must never stop its caller). False: only the
  // client's and the cloud gateway's failures are; any other reaches the caller at once.
  bool retry_any_failure = false;
};

// One reply as the reader sees it.
struct Reply {
  const Json& body;
  std::int64_t attempt = 0;      // counted from 1
  double elapsed_seconds = 0.0;  // the request alone, not the reading
};

struct Outcome {
  bool answered = false;   // the reader accepted a reply
  std::string last_error;  // when not answered: the last failure's text ("" after no attempt)
};

// The `rejects` of a caller whose reader throws `Errors` for answers the model must repair.
template <typename... Errors>
bool is_any_of(const std::exception& error) {
  return ((dynamic_cast<const Errors*>(&error) != nullptr) || ...);
}

// Sends `request` with the system and user prompts, up to policy.attempts times, until `read`
// returns normally for a reply; sleeps between attempts. Blocks for every request and wait.
// Exceptions the policy does not retry (a refused key's, the reader's others when
// retry_any_failure is false) reach the caller unchanged.
[[nodiscard]] Outcome ask(chat_client::ChatClient& client, chat_client::ChatRequest request,
                          const std::string& system, const std::string& user, const Policy& policy,
                          const std::function<void(const Reply&)>& read,
                          const logging::Logger& logger, const platform::Clock& clock,
                          platform::Sleeper& sleeper);

}  // namespace vosketra::model_retry
