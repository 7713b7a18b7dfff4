/*
 * Runs the chat client against a fake service and compares what it sent, returned or threw. A test
 * queues a reply on the fake, builds a client from a JSON config, sends the shared correction
 * request and reads the recorded requests back. The fixture redirects the config directory and
 * sets the key through the environment, so the machine's own settings stay out of the result. The
 * cloud-mode test brings its own fake cloud and session and checks that the direct service stays
 * unused. The last test needs no service, as it feeds reply objects straight to the content
 * extractor.
 */
#include "speech/chat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/account_session.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_cloud.hpp"
#include "speech/analyzer_error.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::chat {
namespace {

using testing::FakeChatReply;
using testing::FakeChatService;
using testing::FakeCloud;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kKey = "sk-test-0123456789abcdefXYZ";

class ChatTest : public ::testing::Test {
 protected:
  // Leaves the key out on purpose: it reaches the client through DEEPSEEK_API_KEY. The URL goes in
  // unchanged, so a test can add trailing slashes to it.
  Json direct_config(const std::string& base_url) {
    return {{"analysis", {{"provider", "deepseek"}, {"base_url", base_url}}}};
  }

  // Must stay ahead of config_home_, whose initialiser takes its path from here. Members are
  // destroyed in reverse order, so the directory also outlives the variable that points into it.
  TempDir home_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  ScopedEnv key_{"DEEPSEEK_API_KEY", kKey};
  ScopedEnv desktop_{"VOSKETRA_DESKTOP", std::nullopt};
  FakeChatService service_;
};

// Sets neither stream nor response_format, although both are expected in the posted body: they
// have to be filled in without the caller's help.
ChatRequest correction_request() {
  ChatRequest request;
  request.model = "deepseek-chat";
  request.messages = {{"system", "系统"}, {"user", "用户"}};
  request.max_tokens = 8000;
  request.thinking = Json{{"type", "disabled"}};
  return request;
}

TEST_F(ChatTest, PostsTheBodyAndBearerKeyToTheBaseWithoutTrailingSlashes) {
  // The replying model differs from the requested one, so the model check below cannot pass on an
  // echo of the request.
  service_.enqueue(FakeChatReply::content("{\"segments\": []}", "answering-model"));
  // Two slashes, because removing just one would still request "//chat/completions" instead of
  // "/chat/completions".
  auto client = create_client(direct_config(service_.base_url() + "//"), "correction");
  const Json reply = client->create_chat_completion(correction_request());

  EXPECT_EQ(reply["model"], "answering-model");
  EXPECT_EQ(response_content(reply), "{\"segments\": []}");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const Json expected = {{"model", "deepseek-chat"},
                         {"messages", Json::array({{{"role", "system"}, {"content", "系统"}},
                                                   {{"role", "user"}, {"content", "用户"}}})},
                         {"max_tokens", 8000},
                         {"response_format", {{"type", "json_object"}}},
                         {"stream", false},
                         {"thinking", {{"type", "disabled"}}}};
  // Compares serialised text rather than parsed values, so spacing and the form in which the
  // Chinese text is written count too.
  EXPECT_EQ(requests[0].body, json_text::dump_compact(expected));
}

TEST_F(ChatTest, TellsEachFailureApartWithoutTheKeyInItsText) {
  struct Case {
    FakeChatReply reply;
    // Takes the base class by reference, which keeps the thrown object's real type visible to the
    // dynamic_cast in each check.
    std::function<void(const chat_client::ChatClientError&)> check;
  };
  const std::vector<Case> cases = {
      {FakeChatReply::status_error(401),
       [](const auto& error) {
         EXPECT_NE(dynamic_cast<const chat_client::ChatAuthenticationError*>(&error), nullptr);
       }},
      {FakeChatReply::status_error(429),
       [](const auto& error) {
         EXPECT_NE(dynamic_cast<const chat_client::ChatRateLimitError*>(&error), nullptr);
       }},
      {FakeChatReply::status_error(500),
       [](const auto& error) {
         auto* status = dynamic_cast<const chat_client::ChatStatusError*>(&error);
         // A fatal assertion leaves just this lambda, and it has to come first because the next
         // line dereferences the pointer.
         ASSERT_NE(status, nullptr);
         EXPECT_EQ(status->status(), 500);
         EXPECT_EQ(std::string(error.what()), "模型服务返回错误：HTTP 500");
       }},
      {FakeChatReply::malformed_json(),
       [](const auto& error) {
         EXPECT_NE(dynamic_cast<const ChatResponseError*>(&error), nullptr);
       }},
  };
  // One client serves all four cases, so a failed call must leave it usable for the next.
  auto client = create_client(direct_config(service_.base_url()));
  for (const auto& item : cases) {
    service_.enqueue(item.reply);
    try {
      client->create_chat_completion(correction_request());
      ADD_FAILURE() << "no error for status " << item.reply.status;
    } catch (const chat_client::ChatClientError& error) {
      item.check(error);
      EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
    }
  }
  EXPECT_EQ(service_.requests().size(), cases.size());  // one attempt each, no retries
}

TEST_F(ChatTest, NoAnswerIsAConnectionFailure) {
  std::string closed_url;
  {
    // The inner scope destroys this service before the client is built. What remains is a
    // well-formed URL with no service behind it, which must surface as a connection error, not a
    // status error.
    FakeChatService gone;
    closed_url = gone.base_url();
  }
  auto client = create_client(direct_config(closed_url));
  EXPECT_THROW(client->create_chat_completion(correction_request()),
               chat_client::ChatConnectionError);
}

TEST_F(ChatTest, ListsTheServicesModelIds) {
  service_.set_models({"deepseek-chat", "deepseek-reasoner"});
  auto client = create_direct_client(direct_config(service_.base_url() + "/"));
  EXPECT_EQ(client->list_models(),
            (std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"}));
  EXPECT_EQ(service_.requests().back().path, "/models");
  // The same client now gets a refusal, showing that model listing maps 401 to the same error type
  // as a chat completion does.
  service_.set_models_reply(FakeChatReply::status_error(401));
  EXPECT_THROW(client->list_models(), chat_client::ChatAuthenticationError);
}

TEST_F(ChatTest, ProviderGuardAppliesToThePurposesOwnSection) {
  struct Case {
    Json config;
    std::string purpose;
    bool refused;
  };
  // The purpose selects the section: "review" reads candidate_review, and a doubao provider under
  // analysis does not affect it. A missing section is accepted for correction and review but
  // refused for analysis, as the empty config shows.
  const std::vector<Case> cases = {
      {{{"analysis", {{"provider", "doubao"}}}}, "analysis", true},
      {{{"analysis", {{"provider", "doubao"}}}}, " Correction ", false},
      {{{"analysis", {{"provider", "doubao"}}}}, "review", false},
      {{{"analysis", {{"provider", "deepseek"}}}, {"candidate_review", {{"provider", "doubao"}}}},
       "review",
       true},
      {{{"correction", {{"provider", "openai"}}}}, "correction", true},
      {Json::object(), "analysis", true},
  };
  for (const auto& item : cases) {
    if (item.refused) {
      try {
        create_client(item.config, item.purpose);
        ADD_FAILURE() << item.purpose;
      } catch (const analyzer::AnalyzerError& error) {
        EXPECT_STREQ(error.what(),
                     "内部直连分析只支持provider=deepseek；豆包必须通过商业云代理调用");
      }
    } else {
      EXPECT_NE(create_client(item.config, item.purpose), nullptr) << item.purpose;
    }
  }
}

TEST_F(ChatTest, CloudModeTalksToTheVendorCloudWithPurposeAndTaskIdAndNoOwnKey) {
  // Direct mode refuses this doubao provider for analysis; here commercial mode sends the request
  // to the cloud instead.
  const Json config = {{"commercial", {{"mode", "ostrak_cloud"}}},
                       {"analysis", {{"provider", "doubao"}}}};
  ScopedEnv data_root("VOSKETRA_DATA_ROOT", (home_ / "data").string());
  FakeCloud cloud;
  testing::LocalCloudEnv cloud_env(cloud);
  account_session::save_session(cloud.sign_in("u1"));
  cloud.set_chat_content("{\"ok\": true}");
  ScopedEnv no_key("DEEPSEEK_API_KEY", std::nullopt);  // the cloud never needs the own key

  // The padded upper-case purpose must arrive as "review", while the task id is passed on as
  // given.
  const auto client = create_client(config, " REVIEW ", "task-7");
  EXPECT_EQ(response_content(client->create_chat_completion(correction_request())),
            "{\"ok\": true}");
  const auto sent = cloud.requests_for("POST", "/v1/ai/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["purpose"], "review");
  EXPECT_EQ(sent[0].json()["ai_task_id"], "task-7");
  EXPECT_TRUE(service_.requests().empty());
}

TEST(ResponseContentTest, TrimsTheFirstChoiceOrNamesWhatIsMissing) {
  auto with_content = [](const Json& content) {
    return Json{{"choices", Json::array({{{"message", {{"content", content}}}}})}};
  };
  EXPECT_EQ(response_content(with_content("  {\"a\": 1}\n")), "{\"a\": 1}");
  // Two messages split the cases: the first when no choice with a message can be reached, the
  // second when the content is there but null, not a string, or blank after trimming. The
  // ideographic space U+3000 counts as blank.
  const std::vector<std::pair<Json, std::string>> failures = {
      {Json::object(), "DeepSeek响应中没有可用内容"},
      {{{"choices", Json::array()}}, "DeepSeek响应中没有可用内容"},
      {{{"choices", Json::array({{{"index", 0}}})}}, "DeepSeek响应中没有可用内容"},
      {with_content(nullptr), "DeepSeek返回了空内容"},
      {with_content(""), "DeepSeek返回了空内容"},
      {with_content(" \n\u3000"), "DeepSeek返回了空内容"},
      {with_content(5), "DeepSeek返回了空内容"},
  };
  for (const auto& [reply, message] : failures) {
    try {
      response_content(reply);
      ADD_FAILURE() << reply.dump();
    } catch (const analyzer::AnalyzerError& error) {
      EXPECT_EQ(error.what(), message) << reply.dump();
    }
  }
}

}  // namespace
}  // namespace vosketra::chat
