/*
 * Runs one chat request through a bounded loop of attempts. ask() sends the prompts, passes the
 * reply to the caller's reader and returns once the reader finishes normally. Failures either get
 * logged and lead to the next attempt or leave as exceptions, as the policy decides. The messages
 * are rebuilt each round, because a rejected reply switches on the repair text.
 */
#include "speech/model_retry.hpp"

#include <algorithm>

#include "base/support_sanitizer.hpp"
#include "config/account_session.hpp"

namespace vosketra::model_retry {
namespace {

// 2 s after the first attempt, doubling up to `longest`.
std::chrono::seconds wait_after(std::int64_t attempt, std::chrono::seconds longest) {
  // With a limit of 8 s, attempts 1 to 4 wait 2, 4, 8 and 8 s. Stopping at the limit also keeps a
  // high attempt number from overflowing the doubling.
  std::chrono::seconds wait{1};
  for (std::int64_t doubled = 0; doubled < attempt && wait < longest; ++doubled) {
    wait *= 2;
  }
  return std::min(wait, longest);
}

}  // namespace

Outcome ask(chat_client::ChatClient& client, chat_client::ChatRequest request,
            const std::string& system, const std::string& user, const Policy& policy,
            const std::function<void(const Reply&)>& read, const logging::Logger& logger,
            const platform::Clock& clock, platform::Sleeper& sleeper) {
  const Messages& messages = policy.messages;
  Outcome outcome;
  const auto failed = [&](const std::string& message, const std::exception& error) {
    // A failure's text may carry the model's or the cloud's own words, which reach the log
    // once per attempt and the callers' records after the last one.
    outcome.last_error = support_sanitizer::sanitize_outside_text(error.what());
    logger->warn("{}：{}", message, outcome.last_error);
  };
  bool repairing = false;
  for (std::int64_t attempt = 1; attempt <= policy.attempts; ++attempt) {
    logger->info("{}：{} | 尝试{}/{}", messages.calling, request.model, attempt, policy.attempts);
    request.messages = {{"system", system},
                        {"user", repairing ? user + "\n\n" + std::string(policy.repair) : user}};
    const auto started = clock.monotonic();
    try {
      const Json reply = client.create_chat_completion(request);
      const double elapsed = std::chrono::duration<double>(clock.monotonic() - started).count();
      try {
        read(Reply{reply, attempt, elapsed});
        outcome.answered = true;
        // Drops the text left by an earlier failed attempt.
        outcome.last_error.clear();
        return outcome;
      } catch (const std::exception& error) {
        if (policy.rejects == nullptr || !policy.rejects(error)) {
          throw;  // to the handlers below: a failure, not an answer to repair
        }
        // Stays set for all later attempts, even when a request failure comes in between.
        repairing = true;
        failed(messages.rejected, error);
      }
    } catch (const chat_client::ChatAuthenticationError& error) {
      if (policy.refused_key) {
        // An exception thrown here leaves ask() at once, since the sibling handlers do not catch
        // it.
        policy.refused_key();
      }
      failed(messages.request_failed, error);
    } catch (const chat_client::ChatClientError& error) {
      failed(messages.request_failed, error);
    } catch (const account_session::CloudGatewayError& error) {
      failed(messages.cloud_failed, error);
    } catch (const std::exception& error) {
      if (!policy.retry_any_failure) {
        throw;
      }
      failed(messages.request_failed, error);
    }
    // No wait follows the last attempt.
    if (attempt < policy.attempts) {
      sleeper.sleep_for(wait_after(attempt, policy.longest_wait));
    }
  }
  // Reached when the attempts are used up or policy.attempts is below 1.
  return outcome;
}

}  // namespace vosketra::model_retry
