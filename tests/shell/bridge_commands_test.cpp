/*
 * Checks the commands that carry the page's reads, writes and status requests to the local
 * backend's HTTP API. A command needs a path on its allow list and a token from runtime/api.json
 * under data_root before a request leaves; the answer, or the lack of one, is then mapped to a
 * result or to a text for the user. The fixture's tests use a real curl client against
 * FakeLocalApi. The transport and token tests use ScriptedHttpClient instead, which forces
 * timeouts and refusals and records what was sent.
 */
#include "desktop/shell/bridge_commands.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_local_api.hpp"
#include "shell/shell_test_support.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace {

using shell::BridgeCommands;
using shell::Json;
using shell::kSnapshotTagMember;
using shell::kUnchangedMembersMember;
using shell::StatusDelta;

// Tests search URLs and error texts for this token, so it must be a string that cannot turn up
// there by chance.
constexpr const char* kToken = "tok-Distinctive-7Qx9-ZZ";

class BridgeCommandsTest : public ::testing::Test {
 protected:
  // bridge is built from state before this body fills state in, so it has to read data_root and
  // api_base_url when a command runs. The fake demands the same token that is written to api.json,
  // so a test starts with a token that is accepted.
  BridgeCommandsTest() {
    state.data_root = temp / "data";
    state.api_base_url = api.base_url();
    api.require_token(kToken);
    api.write_api_json(state.data_root, kToken);
  }

  // Members are built in this order and destroyed in reverse: state and client must come before
  // bridge, which is built from them.
  TempDir temp;
  FakeLocalApi api;
  shell::CommandState state;
  shell::CurlHttpClient client;
  BridgeCommands bridge{state, client};
};

TEST(BridgeAllowLists, ReadListMatchesWholePathsOnly) {
  // A path must match to the letter: a trailing slash, other case, a query or a missing first
  // slash is enough to refuse it. Query values go in through the separate map argument of
  // backend_get. /api/update-status is a route the updater asks itself, yet the page may not read
  // it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api/status", true},
      {"/api/legal", true},
      {"/api/account/session-status", true},
      {"/api/account/captcha", true},
      {"/api/review/item", true},
      {"/api/review/list", true},
      {"/api/session/report", true},
      {"/api/account/admin/operations", true},
      {"/api/account/admin/ai-costs", true},
      {"/api/status/", false},
      {"/API/status", false},
      {"/api/review/list?page=2", false},
      {"/health", false},
      {"/api/update-status", false},
      {"/api/media", false},
      {"", false},
      {"api/status", false},
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(shell::is_readable_path(path), allowed) << path;
  }
}

TEST(BridgeAllowLists, WriteListGivesEachRouteItsTimeout) {
  using std::chrono::seconds;
  // One lookup gives both permission and time limit: nullopt means the route may not be written to
  // at all, not that it has no limit. 43200 s is the 12 hours that EachCommandSetsItsRouteTimeout
  // sees on the request.
  const std::vector<std::pair<std::string, std::optional<seconds>>> cases = {
      {"/api/review/accept", seconds(43200)},
      {"/api/review/batch", seconds(43200)},
      {"/api/session/intake-review", seconds(20)},
      {"/api/session/intake-delete", seconds(120)},
      {"/api/backend/restart", seconds(210)},
      {"/api/service/start", seconds(210)},
      {"/api/vocabulary/learn", seconds(210)},
      {"/api/settings/anchor", seconds(210)},
      {"/api/account/admin/ai-bills/import", seconds(210)},
      {"/api/review/delete", std::nullopt},
      {"/api/settings/credentials", std::nullopt},
      {"/api/review/accept/", std::nullopt},
      {"/API/review/accept", std::nullopt},
      {"/api/service/start?x=1", std::nullopt},
  };
  for (const auto& [path, timeout] : cases) {
    EXPECT_EQ(shell::write_timeout(path), timeout) << path;
  }
}

TEST_F(BridgeCommandsTest, PathsOffTheListsAreRefusedWithoutARequest) {
  EXPECT_EQ(shell_error_of([&] { bridge.backend_get("/api/status/", std::nullopt); }),
            "不支持的读取操作");
  EXPECT_EQ(shell_error_of([&] { bridge.backend_get("/API/status", std::nullopt); }),
            "不支持的读取操作");
  EXPECT_EQ(shell_error_of([&] { bridge.backend_get("/api/review/list?page=2", std::nullopt); }),
            "不支持的读取操作");
  EXPECT_EQ(shell_error_of([&] { bridge.backend_post("/api/review/delete", Json::object()); }),
            "不支持的写入操作");
  // The refusals alone would not show that nothing was sent; the fake's empty request list does.
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(BridgeCommandsTest, GetBuildsTheQueryAndSendsTheTokenInTheHeader) {
  api.set_reply("GET", "/api/review/list", FakeApiReply::json(200, {{"items", Json::array()}}));
  // The parameters come as a map and are joined to the path only after the list has accepted the
  // bare path.
  const Json answer =
      bridge.backend_get("/api/review/list", std::map<std::string, std::string>{{"page", "2"}});
  EXPECT_EQ(answer, Json({{"items", Json::array()}}));
  const auto sent = api.requests_for("/api/review/list");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_target, "/api/review/list?page=2");
  EXPECT_EQ(sent[0].header("X-Vosket-Token"), kToken);

  bridge.backend_get("/api/review/list", std::map<std::string, std::string>{{"q", "a b&c"}});
  // The space becomes + and the & becomes %26; a bare & would end the value of q and start a
  // second parameter.
  EXPECT_EQ(api.requests_for("/api/review/list").back().raw_target, "/api/review/list?q=a+b%26c");
  // Without a map the target has no question mark either.
  bridge.backend_get("/api/review/list", std::nullopt);
  EXPECT_EQ(api.requests_for("/api/review/list").back().raw_target, "/api/review/list");
}

TEST_F(BridgeCommandsTest, PostSendsJsonWithTheTokenAndAnEmptyObjectForNull) {
  api.set_reply("POST", "/api/service/start", FakeApiReply::json(200, {{"message", "ok"}}));
  EXPECT_EQ(bridge.backend_post("/api/service/start", nullptr), Json({{"message", "ok"}}));
  bridge.backend_post("/api/service/start", Json{{"anchor", "店铺一"}});
  const auto sent = api.requests_for("/api/service/start");
  ASSERT_EQ(sent.size(), 2u);
  // A null argument is sent as an empty object, so the API still gets a JSON object as the body.
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("X-Vosket-Token"), kToken);
  // Compared after parsing, so neither spacing nor the way non-ASCII text is escaped matters.
  EXPECT_EQ(Json::parse(sent[1].body), Json({{"anchor", "店铺一"}}));
  EXPECT_EQ(sent[1].raw_target.find("token"), std::string::npos);
}

TEST_F(BridgeCommandsTest, AnswersOfTheApiMapToTheirTexts) {
  struct Case {
    FakeApiReply reply;
    std::string expected;  // "" for success
  };
  // An error string in a JSON object is shown as it is. An array, a number under error or a
  // missing error gives the general text. A body that is no JSON is invalid whatever its status,
  // 200 as well as 502, and 201 counts as success even with an array.
  const std::vector<Case> cases = {
      {FakeApiReply::json(409, {{"error", "后台仍在录制或处理任务"}}), "后台仍在录制或处理任务"},
      {FakeApiReply::json(400, Json::array({1, 2})), "生产后台操作失败"},
      {FakeApiReply::json(400, {{"error", 7}}), "生产后台操作失败"},
      {FakeApiReply::json(500, {{"detail", "x"}}), "生产后台操作失败"},
      {FakeApiReply::text(200, "<html>ok</html>"), "生产后台返回内容无效："},
      {FakeApiReply::text(502, "<html>bad gateway</html>"), "生产后台返回内容无效："},
      {FakeApiReply::json(201, Json::array({"x"})), ""},
  };
  for (const auto& item : cases) {
    // The same reply is set for a read and a write, since both must map it to the same text.
    api.set_reply("GET", "/api/legal", item.reply);
    api.set_reply("POST", "/api/task/retry", item.reply);
    const std::string get_error =
        shell_error_of([&] { bridge.backend_get("/api/legal", std::nullopt); });
    const std::string post_error =
        shell_error_of([&] { bridge.backend_post("/api/task/retry", Json::object()); });
    for (const auto& error : {get_error, post_error}) {
      // This text ends in a colon and a detail follows it. Only the beginning is compared and the
      // rest must not be empty, so the detail's wording stays free.
      if (item.expected == "生产后台返回内容无效：") {
        EXPECT_EQ(error.rfind(item.expected, 0), 0u) << error;
        EXPECT_GT(error.size(), item.expected.size());
      } else {
        EXPECT_EQ(error, item.expected) << item.reply.body;
      }
    }
  }
}

TEST_F(BridgeCommandsTest, AWrongTokenIsAStatusFailureButAnEnvelopeForReads) {
  // api.json still holds the old token, so the fake now turns the requests down. Status reports
  // the HTTP code and reason, while a read gives a text without the code.
  api.require_token("another-token");
  EXPECT_EQ(shell_error_of([&] { bridge.backend_status(); }), "生产后台返回 403 Forbidden");
  EXPECT_EQ(shell_error_of([&] { bridge.backend_get("/api/legal", std::nullopt); }),
            "操作验证失败");
}

TEST_F(BridgeCommandsTest, StatusChecksTheVersionOfTheSnapshot) {
  const Json good = {{"app", {{"version", "1.1.1"}}}, {"service", {{"running", false}}}};
  api.set_reply("GET", "/api/status", FakeApiReply::json(200, good));
  EXPECT_EQ(bridge.backend_status(), good);
  EXPECT_EQ(api.requests_for("/api/status").back().header("X-Vosket-Token"), kToken);

  const std::string mismatch = "内置后台版本与桌面客户端不一致，请重新启动应用";
  // Each of these is valid JSON with status 200, so only the version check can refuse it: an older
  // version, a number, no version, and two snapshots that are not objects, one of them the bare
  // string with the right number.
  for (const Json& snapshot :
       {Json{{"app", {{"version", "1.1.0"}}}}, Json{{"app", {{"version", 111}}}},
        Json{{"app", Json::object()}}, Json::array(), Json("1.1.1")}) {
    api.set_reply("GET", "/api/status", FakeApiReply::json(200, snapshot));
    EXPECT_EQ(shell_error_of([&] { bridge.backend_status(); }), mismatch) << snapshot.dump();
  }
  // On a failed status the body's error text is not used; the message is made from the code and
  // its reason phrase.
  api.set_reply("GET", "/api/status", FakeApiReply::json(503, {{"error", "x"}}));
  EXPECT_EQ(shell_error_of([&] { bridge.backend_status(); }),
            "生产后台返回 503 Service Unavailable");
  // 599 has no standard reason phrase, so a placeholder takes its place.
  api.set_reply("GET", "/api/status", FakeApiReply::json(599, {{"error", "x"}}));
  EXPECT_EQ(shell_error_of([&] { bridge.backend_status(); }),
            "生产后台返回 599 <unknown status code>");
  api.set_reply("GET", "/api/status", FakeApiReply::text(200, "<html>"));
  EXPECT_FALSE(shell_error_of([&] { bridge.backend_status(); }).empty());
}

// The page's status goes the quick way through the API's text, and fails as the whole parse
// does: the same texts for a wrong version or a broken answer, and nothing delivered.
TEST_F(BridgeCommandsTest, ThePagesStatusFailsAsTheWholeSnapshotDoes) {
  // One object serves all the failing calls and the two good ones after them, so a change left by
  // a failure would show in the first tag.
  StatusDelta delivered;
  // The last body has the right version and breaks only in a later member, so the quick way may
  // not stop checking once it has found the version.
  const std::vector<std::string> bodies = {
      R"({"app":{"version":"1.1.0"},"b":1})",     R"({"b":1})", R"({"app":"1.1.1"})",
      R"([{"app":{"version":"1.1.1"}}])",         "<html>",     R"({"app":{"version":"1.1.1"]})",
      R"({"app":{"version":"1.1.1"},"b":[1,}]})",
  };
  for (const auto& body : bodies) {
    api.set_reply("GET", "/api/status", FakeApiReply::text(200, body, "application/json"));
    // The whole parse sets the expected text, so the two ways are compared with each other and not
    // with a fixed wording.
    const std::string whole = shell_error_of([&] { bridge.backend_status(); });
    EXPECT_FALSE(whole.empty()) << body;
    EXPECT_EQ(shell_error_of([&] { bridge.backend_status(delivered, std::nullopt); }), whole)
        << body;
  }
  api.set_reply(
      "GET", "/api/status",
      FakeApiReply::text(200, R"({"app":{"version":"1.1.1"},"b":1})", "application/json"));
  const Json first = bridge.backend_status(delivered, std::nullopt);
  EXPECT_EQ(first["b"], 1);
  EXPECT_EQ(first[kSnapshotTagMember], "1") << "no failed answer took a tag";
  // Handing back the tag of the first answer tells the bridge what the page already holds. Nothing
  // changed in between, so both members are only named in the list of unchanged ones.
  const Json next = bridge.backend_status(delivered, first[kSnapshotTagMember].get<std::string>());
  EXPECT_EQ(next[kUnchangedMembersMember], Json({"app", "b"}));
}

TEST(BridgeStatus, NoAnswerShowsTheRecordedStartErrorElseAPlainSentence) {
  TempDir temp;
  shell::CommandState state;
  state.data_root = temp / "com.ostrak.vosketra";
  state.api_base_url = "http://127.0.0.1:1";  // nothing listens on a privileged port
  // Used only to write api.json: with a token in place, the command gets as far as connecting and
  // fails there.
  FakeLocalApi writer;
  writer.write_api_json(state.data_root, kToken);
  shell::CurlHttpClient client;
  BridgeCommands bridge(state, client);
  // No port, library wording or machine path: the failure view lists the logs itself.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell_error_of([&] { bridge.backend_status(); }),
            "无法连接本机生产服务，请稍候或重启 Vosketra");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("/api/status: "), std::string::npos);
  // Set after the bridge was built and still seen by it; the recorded cause goes before the plain
  // connection text.
  state.backend_start_error->set("安装包缺少内置生产后台");
  EXPECT_EQ(shell_error_of([&] { bridge.backend_status(); }), "安装包缺少内置生产后台");
}

TEST(BridgeTransport, FailuresWithoutAnAnswerMapToTheirTexts) {
  TempDir temp;
  shell::CommandState state;
  state.data_root = temp / "data";
  state.api_base_url = "http://127.0.0.1:9";
  FakeLocalApi writer;
  writer.write_api_json(state.data_root, kToken);
  ScriptedHttpClient client;
  BridgeCommands bridge(state, client);
  struct Case {
    std::string command;
    std::string path;
    ScriptedHttpClient::Outcome outcome;
    std::string expected;
  };
  // After a timeout the backend may still be working on a review, so sending it again could do the
  // work twice. Only accept and batch get this text; other timeouts invite another try, and a
  // refused connection gets the connection text even for accept.
  const std::string review_text =
      "成片审核仍可能在本机后台处理中，请勿重复提交；请保持客户端运行，稍后点击同步查看结果";
  const std::vector<Case> cases = {
      {"post", "/api/review/accept", ScriptedHttpClient::timeout(), review_text},
      {"post", "/api/review/batch", ScriptedHttpClient::timeout(), review_text},
      {"post", "/api/session/intake-review", ScriptedHttpClient::timeout(),
       "本机生产服务响应超时，请稍后重试"},
      {"post", "/api/service/stop", ScriptedHttpClient::timeout(),
       "本机生产服务响应超时，请稍后重试"},
      // No library wording or port reaches the seller; the raw description goes to the log.
      {"post", "/api/review/accept", ScriptedHttpClient::refused(),
       "无法连接本机生产服务，请稍候或重启 Vosketra"},
      {"get", "/api/legal", ScriptedHttpClient::timeout(), "本机生产服务响应超时，请稍后重试"},
      {"get", "/api/legal", ScriptedHttpClient::refused(),
       "无法连接本机生产服务，请稍候或重启 Vosketra"},
      {"status", "/api/status", ScriptedHttpClient::timeout(), "本机生产服务响应超时，请稍后重试"},
      {"status", "/api/status", ScriptedHttpClient::refused(),
       "无法连接本机生产服务，请稍候或重启 Vosketra"},
  };
  for (const auto& item : cases) {
    // Set anew for each case, so its one request meets just this outcome.
    client.script = {item.outcome};
    ::testing::internal::CaptureStderr();
    const std::string error = shell_error_of([&] {
      if (item.command == "status") {
        bridge.backend_status();
      } else if (item.command == "get") {
        bridge.backend_get(item.path, std::nullopt);
      } else {
        bridge.backend_post(item.path, nullptr);
      }
    });
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, item.expected) << item.path;
    EXPECT_EQ(error.find(kToken), std::string::npos);
    EXPECT_NE(logged.find(item.path + ": "), std::string::npos) << logged;
    // The raw description must be in the log, since the user's text no longer holds it.
    EXPECT_NE(logged.find(item.outcome.description), std::string::npos) << logged;
  }
}

TEST(BridgeTransport, EachCommandSetsItsRouteTimeout) {
  TempDir temp;
  shell::CommandState state;
  state.data_root = temp / "data";
  state.api_base_url = "http://127.0.0.1:9";
  FakeLocalApi writer;
  writer.write_api_json(state.data_root, kToken);
  ScriptedHttpClient client;
  // The body carries the version backend_status insists on; with any other, the first call below
  // would throw.
  client.fallback = ScriptedHttpClient::answer(200, R"({"app":{"version":"1.1.1"}})");
  BridgeCommands bridge(state, client);
  bridge.backend_status();
  bridge.backend_get("/api/legal", std::nullopt);
  bridge.backend_post("/api/review/batch", nullptr);
  bridge.backend_post("/api/session/intake-delete", nullptr);
  ASSERT_EQ(client.requests.size(), 4u);
  // The requests are in the order of the calls above: status 4 s, a read 30 s, then two writes
  // with the limits of their routes.
  EXPECT_EQ(client.requests[0].timeout, std::chrono::seconds(4));
  EXPECT_EQ(client.requests[1].timeout, std::chrono::seconds(30));
  EXPECT_EQ(client.requests[2].timeout, std::chrono::hours(12));
  EXPECT_EQ(client.requests[3].timeout, std::chrono::seconds(120));
  for (const auto& request : client.requests) {
    EXPECT_EQ(request.url.find(kToken), std::string::npos);
  }
}

TEST(BridgeToken, EveryCommandAnswersTheTokenReadersText) {
  TempDir temp;
  shell::CommandState state;
  state.data_root = temp / "data";
  state.api_base_url = "http://127.0.0.1:9";
  ScriptedHttpClient client;
  BridgeCommands bridge(state, client);
  // No content means no file, which reads as a backend still starting. Text that does not parse is
  // an invalid state, and JSON without a non-empty string as token is not ready yet.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "生产后台正在启动，请稍候"},
      {"{not json", "生产后台状态无效，请稍候重试"},
      {R"(["token"])", "生产后台验证信息尚未就绪"},
      {R"({"token": ""})", "生产后台验证信息尚未就绪"},
      {R"({"token": 12})", "生产后台验证信息尚未就绪"},
      {R"({"port": 1})", "生产后台验证信息尚未就绪"},
  };
  for (const auto& [content, expected] : cases) {
    // Removes the file of the case before, or the case without a file would read it.
    std::filesystem::remove_all(state.data_root);
    if (content) {
      std::filesystem::create_directories(state.data_root / "runtime");
      write_file(state.data_root / "runtime" / "api.json", *content);
    }
    EXPECT_EQ(shell_error_of([&] { bridge.backend_status(); }), expected);
    EXPECT_EQ(shell_error_of([&] { bridge.backend_get("/api/legal", std::nullopt); }), expected);
    EXPECT_EQ(shell_error_of([&] { bridge.backend_post("/api/task/retry", nullptr); }), expected);
  }
  // All three commands stop at the token, before the client is used.
  EXPECT_TRUE(client.requests.empty());
}

}  // namespace
}  // namespace vosketra::testing
