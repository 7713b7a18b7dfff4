/*
 * Tests the loop that asks a model, passes the reply to a reader and decides whether to ask again.
 * A scripted client supplies replies or throws, the reader accepts or rejects them, and a policy
 * sets the number of attempts, the longest wait and which errors count as a rejection. Scripted
 * time and a captured log then show the waits and messages of each attempt. The main distinction
 * is between a rejected reply, which is repeated with a repair text, and a failed request, which
 * is repeated unchanged.
 */
#include "speech/model_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/account_session.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_time.hpp"

namespace vosketra::model_retry {
namespace {

using namespace std::chrono_literals;
using chat_client::ChatRequest;

// Stands for the calling module's own error type. The policy below treats it as a rejected reply,
// and the refused-key handler throws it as well.
VOSKETRA_DECLARE_ERROR(CallerError, ::vosketra::Error);

// Answers each request with the next scripted step: a reply body, or a throw.
class ScriptedClient : public chat_client::ChatClient {
 public:
  explicit ScriptedClient(std::deque<std::function<Json()>> steps) : steps_(std::move(steps)) {}

  Json create_chat_completion(const ChatRequest& request) override {
    // Message 0 is the system prompt and message 1 the user prompt. It is recorded before the step
    // runs, so requests that end in a throw are counted too.
    user_prompts.push_back(request.messages.at(1).content);
    if (steps_.empty()) {
      throw std::logic_error("no step left");
    }
    // The step is removed before it is called, because a step that throws must not be left in the
    // queue for the next attempt.
    auto step = std::move(steps_.front());
    steps_.pop_front();
    return step();
  }

  std::vector<std::string> user_prompts;

 private:
  std::deque<std::function<Json()>> steps_;
};

std::function<Json()> answer(const std::string& text) {
  return [text] { return Json{{"text", text}}; };
}
// The error type is a template argument so that the step throws exactly that type, which is what
// the loop decides on.
template <typename Error>
std::function<Json()> failure(const std::string& message) {
  return [message]() -> Json { throw Error(message); };
}

// The strict starting point: only CallerError asks for a repair, a refused key has no handler, and
// unexpected failures are not retried. Tests change single fields from here.
Policy policy_with(std::int64_t attempts, std::chrono::seconds longest_wait) {
  return Policy{.attempts = attempts,
                .longest_wait = longest_wait,
                .repair = "请修正",
                .messages = {.calling = "调用测试模型",
                             .rejected = "输出无效",
                             .request_failed = "请求失败",
                             .cloud_failed = "云端失败"},
                .rejects = &is_any_of<CallerError>,
                .refused_key = nullptr,
                .retry_any_failure = false};
}

// Accepts the reply "good", rejects "bad" with CallerError and fails "broken" otherwise.
struct Reader {
  std::vector<std::int64_t> attempts;
  std::string accepted;

  void operator()(const Reply& reply) {
    attempts.push_back(reply.attempt);
    const std::string text = reply.body["text"].get<std::string>();
    if (text == "bad") {
      throw CallerError("缺少字段");
    }
    if (text == "broken") {
      throw std::runtime_error("读取出错");
    }
    accepted = text;
  }
};

class ModelRetryTest : public ::testing::Test {
 protected:
  // The reader is passed by reference so that the attempts and text it records can be read from
  // reader_ afterwards. time_ is passed twice, as the loop takes two time arguments.
  Outcome run(ScriptedClient& client, const Policy& policy) {
    ChatRequest request;
    request.model = "m1";
    return ask(client, request, "系统", "用户", policy, std::ref(reader_), captured_.first, time_,
               time_);
  }

  std::vector<std::string> lines() {
    std::vector<std::string> texts;
    for (const auto& record : captured_.second->records()) {
      texts.push_back(record.second);
    }
    return texts;
  }

  testing::ScriptedTime time_;
  Reader reader_;
  const std::pair<logging::Logger, std::shared_ptr<testing::CapturedLog>> captured_ =
      testing::CapturedLog::make();
};

TEST_F(ModelRetryTest, ARejectedReplyIsAskedAgainWithTheRepairText) {
  ScriptedClient client({answer("bad"), answer("good")});
  const Outcome outcome = run(client, policy_with(3, 8s));

  EXPECT_TRUE(outcome.answered);
  EXPECT_EQ(reader_.accepted, "good");
  EXPECT_EQ(reader_.attempts, (std::vector<std::int64_t>{1, 2}));
  // The repair text follows the original prompt after a blank line.
  EXPECT_EQ(client.user_prompts, (std::vector<std::string>{"用户", "用户\n\n请修正"}));
  EXPECT_EQ(time_.slept, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"调用测试模型：m1 | 尝试1/3", "输出无效：缺少字段",
                                               "调用测试模型：m1 | 尝试2/3"}));
}

TEST_F(ModelRetryTest, FailedRequestsBackOffUpToTheLongestWaitWithoutRepairing) {
  // The wait doubles from 2 seconds until the limit: 2, 4, 8, 8 with a limit of 8, and 2, 4, 6, 6
  // with a limit of 6. Five attempts have four waits, as none follows the last failure.
  const struct {
    std::chrono::seconds longest_wait;
    std::vector<std::chrono::nanoseconds> slept;
  } cases[] = {{8s, {2s, 4s, 8s, 8s}}, {6s, {2s, 4s, 6s, 6s}}};
  for (const auto& item : cases) {
    // Time, client and log are new for each case, since the checks below compare full lists and
    // fixed positions.
    testing::ScriptedTime time;
    ScriptedClient client({failure<chat_client::ChatRateLimitError>("限流"),
                           failure<chat_client::ChatConnectionError>("断开"),
                           failure<account_session::CloudGatewayError>("云端不可用"),
                           failure<chat_client::ChatConnectionError>("断开"),
                           failure<chat_client::ChatRateLimitError>("最后一次")});
    ChatRequest request;
    request.model = "m1";
    const auto [logger, log] = testing::CapturedLog::make();
    const Outcome outcome = ask(client, request, "系统", "用户", policy_with(5, item.longest_wait),
                                std::ref(reader_), logger, time, time);

    EXPECT_FALSE(outcome.answered);
    EXPECT_EQ(outcome.last_error, "最后一次");
    EXPECT_EQ(time.slept, item.slept);
    EXPECT_EQ(client.user_prompts, std::vector<std::string>(5, "用户"));
    // Each attempt logs its call and then its failure, so record 3 belongs to the second attempt
    // and record 5 to the third. The cloud error has its own wording but is retried like the
    // others.
    EXPECT_EQ(log->records()[3].second, "请求失败：断开");
    EXPECT_EQ(log->records()[5].second, "云端失败：云端不可用");
  }
}

// A failure's text is the model's or the cloud's: each attempt logs it with its secrets hidden
// and cut, however long it is.
TEST_F(ModelRetryTest, AFailuresTextIsLoggedCutAndWithoutItsSecrets) {
  const std::string secret = "Zq5Cs7Ts3Zm6Hs7Rh4Em";
  // The secret stands near the front, where cutting the text would not remove it, so it has to be
  // masked as well.
  const std::string text = "模型拒绝 password=" + secret + " " + std::string(20000, 'x');
  ScriptedClient client({failure<chat_client::ChatConnectionError>(text),
                         failure<chat_client::ChatConnectionError>(text)});
  const Outcome outcome = run(client, policy_with(2, 8s));

  EXPECT_FALSE(outcome.answered);
  for (const std::string& line : lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_LE(line.size(), 2000u);
  }
  // The error handed back to the caller is masked too, while its readable beginning is kept.
  EXPECT_EQ(outcome.last_error.find(secret), std::string::npos);
  EXPECT_EQ(outcome.last_error.rfind("模型拒绝", 0), 0u);
}

TEST_F(ModelRetryTest, ARefusedKeyEndsWithTheCallersErrorOrIsRetriedWithoutAHandler) {
  Policy policy = policy_with(3, 8s);
  // The handler ends the run by throwing, so the caller sees its own error type instead of the
  // client's.
  policy.refused_key = [] { throw CallerError("密钥无效"); };
  ScriptedClient refused({failure<chat_client::ChatAuthenticationError>("401")});
  EXPECT_THROW(
      {
        try {
          (void)run(refused, policy);
        } catch (const CallerError& error) {
          EXPECT_STREQ(error.what(), "密钥无效");
          throw;
        }
      },
      CallerError);
  EXPECT_EQ(refused.user_prompts.size(), 1u);
  EXPECT_TRUE(time_.slept.empty());

  // With no handler set, a refused key is just another failed request and the second attempt can
  // succeed.
  ScriptedClient retried({failure<chat_client::ChatAuthenticationError>("401"), answer("good")});
  EXPECT_TRUE(run(retried, policy_with(3, 8s)).answered);
  EXPECT_EQ(retried.user_prompts.size(), 2u);
}

TEST_F(ModelRetryTest, OtherFailuresReachTheCallerUnlessEveryFailureIsRetried) {
  // The reader's runtime_error is neither a rejection nor a request failure, so it leaves the loop
  // after one request and the good answer stays unused.
  ScriptedClient stopped({answer("broken"), answer("good")});
  EXPECT_THROW((void)run(stopped, policy_with(3, 8s)), std::runtime_error);
  EXPECT_EQ(stopped.user_prompts.size(), 1u);

  Policy tolerant = policy_with(3, 8s);
  tolerant.retry_any_failure = true;
  ScriptedClient retried({answer("broken"), answer("good")});
  EXPECT_TRUE(run(retried, tolerant).answered);
  EXPECT_EQ(retried.user_prompts, (std::vector<std::string>{"用户", "用户"}))
      << "a reader's other failure asks for no repair";
  // Both runs write to the same log. The first line is from the run that stopped, which logged no
  // failure, and the other three are from the tolerant one.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"调用测试模型：m1 | 尝试1/3", "调用测试模型：m1 | 尝试1/3",
                                      "请求失败：读取出错", "调用测试模型：m1 | 尝试2/3"}));
}

TEST_F(ModelRetryTest, NoAttemptsSendNothing) {
  ScriptedClient client({answer("good")});
  // With no attempts there is no failure to report, so last_error stays empty and the caller has
  // to look at answered.
  const Outcome outcome = run(client, policy_with(0, 8s));
  EXPECT_FALSE(outcome.answered);
  EXPECT_EQ(outcome.last_error, "");
  EXPECT_TRUE(client.user_prompts.empty());
}

}  // namespace
}  // namespace vosketra::model_retry
