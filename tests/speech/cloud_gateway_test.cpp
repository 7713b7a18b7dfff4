/*
 * Runs the cloud gateway against a FakeCloud that records requests and answers from fixed replies,
 * queued replies or handlers. Environment overrides point the gateway at the fake and the session
 * store at a temporary directory, so a test signs in by writing a session to the store, makes a
 * call, then compares the requests sent, the error thrown and the session left behind. The store
 * is the state shared between gateways, threads and processes, which is how the refresh tests make
 * two callers collide. Back-off and page deadlines are checked on a scripted clock, without
 * waiting.
 */
#include "speech/cloud_gateway.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "fakes/fake_cloud.hpp"
#include "speech/cloud_gateway_commerce.hpp"
#include "support/captured_log.hpp"
#include "support/loopback_port.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::cloud_gateway {
namespace {

namespace fs = std::filesystem;
using testing::CloudReply;
using testing::FakeCloud;
using testing::RecordedCloudRequest;
using testing::ScopedEnv;
using testing::TempDir;

// Carries the result file's path from the two-process test to its child. When it is unset, as in
// an ordinary run of the whole binary, the child test skips itself.
constexpr char kChildResultEnv[] = "VOSKETRA_TEST_GATEWAY_CHILD_RESULT";

// Runs `call` and returns the CloudGatewayError-family error it throws.
template <class ErrorType = CloudGatewayError, class Call>
ErrorType error_of(Call&& call) {
  // Other exception types pass through and fail the test. The error is returned by value as
  // ErrorType, so a derived error is cut down to that type: a test that reads status_code() has to
  // ask for CloudGatewayHTTPError, not the default.
  try {
    call();
  } catch (const ErrorType& error) {
    return error;
  }
  // Ends the test with a failure: there is no error to hand back.
  throw std::logic_error(std::string("expected ") + typeid(ErrorType).name());
}

// Gives the gateway tests a private session store, a fake cloud and a scripted clock. Gateways are
// built inside the tests, because many of them need their own configuration, transport or
// environment first.
class CloudGatewayTest : public ::testing::Test {
 protected:
  // Copies each request into sent_ before passing it to the real client. Timeouts and the redirect
  // flag do not show in what the fake receives, so the tests read them here. The lambda holds
  // `this` and must not outlive the fixture.
  Transport transport() {
    Transport transport;
    transport.sleeper = &time_;
    transport.send = [this](const http_client::Request& request) {
      {
        // Two threads can send through the same fixture at once. The lock ends before the send on
        // purpose: held any longer, it would keep the second request from leaving while the first
        // waits in hold_stale_calls_together for it to arrive.
        std::lock_guard lock(sent_mutex_);
        sent_.push_back(request);
      }
      return http_client::send(request);
    };
    return transport;
  }
  // The fake issues the tokens, but the stored access token is the caller's choice. With "stale"
  // the fake answers 401 while the stored refresh token stays valid, which is the starting point
  // of the refresh tests.
  void sign_in(const std::string& user_id, const std::string& stored_access = "access-1") {
    Json session = cloud_.sign_in(user_id);
    session["access_token"] = stored_access;
    account_session::save_session(session);
  }
  // Loads the store anew on each call, so it sees what the gateway or another process wrote last.
  // The marker for a missing session keeps "signed out" distinct from an empty token.
  std::string stored(const char* key) {
    const auto session = account_session::load_session();
    return session ? json_text::as_text((*session)[key]) : "<signed out>";
  }

  // Declaration order matters here: the two paths are built from temp_, and env_ is built from
  // cloud_. Destruction runs the other way, so the environment is restored before the fake and the
  // directory go away.
  TempDir temp_;
  ScopedEnv data_{"VOSKETRA_DATA_ROOT", (temp_ / "data").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  testing::ScriptedTime time_;
  Json config_ = Json::object();
  std::mutex sent_mutex_;
  std::vector<http_client::Request> sent_;
};

// Overrides count when local development is "1" and the desktop flag is unset. The same invalid
// ftp address is an error in that case, but is ignored in favour of the canonical address once
// local development is "0" or the desktop flag is "1".
TEST_F(CloudGatewayTest, BaseUrlFollowsTheDevelopmentOverridesOnlyInALocalDevelopmentRun) {
  const std::string canonical(build_info::kCanonicalCloudBaseUrl);
  struct Case {
    std::optional<std::string> local_dev, env_url, desktop;
    Json config;
    std::string expected;  // "" = 云端服务地址无效
  };
  const std::vector<Case> cases = {
      {"1", "http://127.0.0.1:9/", std::nullopt, {}, "http://127.0.0.1:9"},
      {"1",
       std::nullopt,
       std::nullopt,
       {{"commercial", {{"cloud_base_url", " https://dev.example.cn// "}}}},
       "https://dev.example.cn"},
      {"1", std::string(account_session::kRetiredCloudBaseUrl) + "/", std::nullopt, {}, canonical},
      {"1", "ftp://example.cn", std::nullopt, {}, ""},
      {"0", "ftp://example.cn", std::nullopt, {}, canonical},
      {"1", "ftp://example.cn", "1", {}, canonical},
  };
  for (const auto& test : cases) {
    // These replace, for one row, whatever the fixture's env_ has set, and end with the iteration.
    // The row that reads its address from the configuration depends on the fake's address being
    // out of the way.
    ScopedEnv local_dev("VOSKETRA_LOCAL_DEV", test.local_dev);
    ScopedEnv url("VOSKETRA_CLOUD_BASE_URL", test.env_url);
    ScopedEnv desktop("VOSKETRA_DESKTOP", test.desktop);
    // The address is worked out in the constructor, so an invalid one fails there, before there is
    // a gateway to call.
    if (test.expected.empty()) {
      EXPECT_STREQ(error_of([&] { CloudGateway gateway(test.config); }).what(), "云端服务地址无效");
    } else {
      EXPECT_EQ(CloudGateway(test.config).base_url(), test.expected);
    }
  }
}

TEST_F(CloudGatewayTest, EveryCallCarriesTheFixedHeadersAndTheJsonBody) {
  // The reply is registered without a query string and still answers the request for
  // "?scene=login" below, so the fake matches replies by path.
  cloud_.set_reply("POST", "/v1/auth/send-code", CloudReply::json(200, {{"sent", true}}));
  CloudGateway gateway(config_, transport());
  // The method is given in lower case on purpose; the fake must see "POST".
  EXPECT_EQ(gateway.public_request("post", "/v1/auth/send-code?scene=login",
                                   Json{{"phone", "13800000000"}, {"名", "值"}}),
            (Json{{"sent", true}}));
  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedCloudRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/auth/send-code?scene=login");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Accept-Encoding"), "identity");
  EXPECT_EQ(request.header("Connection"), "close");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "");
  // This is the body parsed and dumped again, so it checks keys and non-ASCII text rather than
  // exact bytes. EveryOperationSendsItsMethodTargetBodyAndBearer compares the raw bytes.
  EXPECT_EQ(request.json().dump(), R"({"phone":"13800000000","名":"值"})");
  // These values belong to the client's request and do not reach the fake, so they are read from
  // the recorded copy. The 180 seconds apply when neither the configuration nor the call names a
  // read timeout.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(sent_[0].timeout, std::chrono::seconds(180));
  EXPECT_FALSE(sent_[0].follow_redirects);
}

TEST_F(CloudGatewayTest, ReadTimeOutsHaveAFloorOfTenSeconds) {
  struct Case {
    Json config;
    std::optional<int> read_timeout;
    int expected;
  };
  // The floor holds for both sources: a configured 5 and a per-call 3 both become 10. Larger
  // values pass unchanged, such as 300 from the configuration and 630 from the call.
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt, 180},
      {{{"commercial", {{"request_timeout_seconds", 5}}}}, std::nullopt, 10},
      {{{"commercial", {{"request_timeout_seconds", 300}}}}, std::nullopt, 300},
      {Json::object(), 3, 10},
      {Json::object(), 630, 630},
  };
  sign_in("u1");
  for (const auto& test : cases) {
    // Requests of earlier rows would otherwise still be in sent_, and both the size check and
    // sent_[0] are meant for this row's request.
    sent_.clear();
    CloudGateway gateway(test.config, transport());
    RequestOptions options;
    options.read_timeout_seconds = test.read_timeout;
    gateway.request("GET", "/v1/account", std::nullopt, options);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].timeout, std::chrono::seconds(test.expected));
  }
}

// The cloud's message travels on to logs, task errors and the page: it arrives cut, with the
// secrets it quotes hidden.
TEST_F(CloudGatewayTest, TheCloudsMessageArrivesCutAndWithoutSecrets) {
  const std::string secret = "Zq5Cs7Ts3Zm6Hs7Rh4Em";
  const struct {
    std::string message;
    std::string kept;  // the start that stays
  } cases[] = {
      {"拒绝 password=" + secret, "拒绝 password="},
      {"配置过长 " +
           [] {
             std::string words;
             for (int index = 0; index < 4000; ++index) {
               words += "word ";
             }
             return words;
           }(),
       "配置过长 word word"},
  };
  CloudGateway gateway(config_, transport());
  for (const auto& item : cases) {
    cloud_.set_reply("GET", "/v1/legal", CloudReply::error(400, item.message));
    try {
      gateway.public_request("GET", "/v1/legal");
      // Reached when the call returns normally, which would otherwise let the row pass without a
      // check.
      ADD_FAILURE() << item.kept;
    } catch (const CloudGatewayHTTPError& error) {
      const std::string message = error.what();
      // rfind with position 0 is a starts-with test: the readable start of the message must
      // survive both the hiding and the cutting.
      EXPECT_EQ(message.rfind(item.kept, 0), 0u) << message;
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
      EXPECT_LE(text::length(message), logging::kMaxLoggedTextLength) << item.kept;
    }
  }
}

TEST_F(CloudGatewayTest, RepliesDecodeIntoObjectsOrTheErrorFamily) {
  // One answer of the cloud and the error it must become. Answers that cannot be decoded to an
  // object give the plain error whatever their status: the 500 with "not json" carries no HTTP
  // status to the caller.
  struct Case {
    int status;
    std::string body;
    std::string message;
    int http_status;  // 0: a plain CloudGatewayError
    std::string reason;
  };
  // The rows fix which field wins. A blank message falls back to the status wording. For the
  // reason, the top-level "reason" beats the nested code "bad", the nested " r1 " is trimmed and
  // beats "c1", and the 422 row takes "E1" from error_code because its "code" is empty.
  const std::vector<Case> cases = {
      {500, "{}", "Ostrak云端请求失败 HTTP 500", 500, ""},
      {200, "<html>busy</html>", "Ostrak云端返回了无效内容", 0, ""},
      {500, "not json", "Ostrak云端返回了无效内容", 0, ""},
      {200, "[1, 2]", "Ostrak云端返回格式无效", 0, ""},
      {403, R"({"error": " 无权访问 "})", "无权访问", 403, ""},
      {502, R"({"error": {"message": "  "}})", "Ostrak云端请求失败 HTTP 502", 502, ""},
      {400, R"({"error": {"message": "坏请求", "code": "bad"}, "reason": "top"})", "坏请求", 400,
       "top"},
      {409, R"({"error": {"message": "冲突", "code": "c1"}})", "冲突", 409, "c1"},
      {409, R"({"error": {"message": "冲突", "reason": " r1 ", "code": "c1"}})", "冲突", 409, "r1"},
      {422, R"({"error": {"message": "无效"}, "error_code": "E1", "code": ""})", "无效", 422, "E1"},
      // Deeper than any walk over an answer may go: as unreadable as no JSON at all.
      {200, R"({"account": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "Ostrak云端返回了无效内容", 0, ""},
      // Larger than any answer may be: abandoned unread, never held and parsed whole.
      {200, R"({"account": ")" + std::string(http_client::kDefaultMaxBodyBytes, 'x') + R"("})",
       "Ostrak云端返回了无效内容", 0, ""},
  };
  CloudGateway gateway(config_, transport());
  for (const auto& test : cases) {
    CloudReply reply;
    reply.status = test.status;
    reply.body = test.body;
    cloud_.set_reply("GET", "/v1/legal", reply);
    // The request log grows over the whole loop, so each row is measured against its own starting
    // count.
    const auto before = cloud_.requests().size();
    try {
      gateway.public_request("GET", "/v1/legal");
      // Bodies are cut to 40 bytes in failure output because two of the rows are huge, one of them
      // with 200,000 brackets.
      ADD_FAILURE() << test.body.substr(0, 40);
    } catch (const CloudGatewayHTTPError& error) {
      // The HTTP error is caught ahead of the plain one because it belongs to the same family;
      // with the handlers swapped, the status and reason of these rows would go unchecked.
      EXPECT_EQ(error.what(), test.message) << test.body;
      EXPECT_EQ(error.status_code(), test.http_status) << test.body;
      EXPECT_EQ(error.reason(), test.reason) << test.body;
    } catch (const CloudGatewayError& error) {
      EXPECT_EQ(error.what(), test.message) << test.body.substr(0, 40);
      // A row that expects an HTTP status must not end up here: its non-zero http_status makes
      // this check fail.
      EXPECT_EQ(test.http_status, 0) << test.body.substr(0, 40);
    }
    // An answer, whatever its status, is never sent again.
    EXPECT_EQ(cloud_.requests().size(), before + 1) << test.body.substr(0, 40);
  }
  // The same gateway goes on to decode a good answer, so the failures above leave nothing behind
  // that would spoil later calls.
  cloud_.set_reply("GET", "/v1/legal", CloudReply::json(200, {{"documents", Json::array()}}));
  EXPECT_EQ(gateway.public_request("GET", "/v1/legal"), (Json{{"documents", Json::array()}}));
}

TEST_F(CloudGatewayTest, TransportFailuresAreWordedAndGetsAreTriedThreeTimes) {
  CloudGateway gateway(config_, transport());
  // One dropped connection for each of the three attempts. With fewer queued, the fake's standing
  // reply would answer and the call would not fail.
  cloud_.queue_replies("GET", "/v1/legal",
                       {CloudReply::closed(), CloudReply::closed(), CloudReply::closed()});
  EXPECT_STREQ(error_of([&] { gateway.public_request("GET", "/v1/legal"); }).what(),
               "云服务连接被重置，请稍后重试；若持续发生，请联系管理员检查域名接入状态"
               "（已尝试3次）");
  EXPECT_EQ(cloud_.requests_for("GET", "/v1/legal").size(), 3u);
  // There is a pause between attempts but none after the last, so three attempts sleep twice. The
  // pause doubles from 350 ms to 700 ms, 1050 ms in all.
  EXPECT_EQ(time_.sleeps, 2);
  EXPECT_EQ(time_.elapsed, std::chrono::milliseconds(350 + 700));

  // Two failures, then an answer.
  cloud_.queue_replies("GET", "/v1/legal", {CloudReply::closed(), CloudReply::closed()});
  // Queued replies are used up before this standing reply, so the third attempt is the one that
  // succeeds.
  cloud_.set_reply("GET", "/v1/legal", CloudReply::json(200, {{"ok", true}}));
  EXPECT_EQ(gateway.public_request("GET", "/v1/legal"), (Json{{"ok", true}}));
  // The clock runs on from the first call. Success on the third attempt costs the same two pauses,
  // so the total is 2 * 1050 = 2100 ms.
  EXPECT_EQ(time_.elapsed, std::chrono::milliseconds(2 * (350 + 700)));

  // One attempt for a POST: no suffix.
  cloud_.queue_replies("POST", "/v1/auth/login", {CloudReply::closed()});
  EXPECT_STREQ(
      error_of([&] { gateway.public_request("POST", "/v1/auth/login", Json::object()); }).what(),
      "云服务连接被重置，请稍后重试；若持续发生，请联系管理员检查域名接入状态");

  // A port with no listener refuses the connection at once, which gives a connect failure without
  // leaving the machine.
  ScopedEnv dead("VOSKETRA_CLOUD_BASE_URL",
                 "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()));
  // A second gateway is needed because the address is fixed at construction; the one above still
  // points at the fake.
  CloudGateway refused(config_, transport());
  EXPECT_STREQ(error_of([&] { refused.public_request("GET", "/v1/legal"); }).what(),
               "无法连接云服务，请检查网络后重试（已尝试3次）");
}

TEST_F(CloudGatewayTest, TransportFailureWordingTable) {
  using http_client::HttpError;
  using http_client::HttpFailure;
  const std::string reset =
      "云服务连接被重置，请稍后重试；若持续发生，请联系管理员检查域名接入状态";
  // Both the failure kind and the client's text decide the wording. A connect_timeout normally
  // reads as a connection timeout, but the one whose text mentions SSL gets the reset message. An
  // unrecognised or empty text falls back to the general "cannot connect" message.
  const std::vector<std::pair<HttpError, std::string>> cases = {
      {HttpError("Recv failure: Connection reset by peer", HttpFailure::transport), reset},
      {HttpError("SSL certificate problem: self-signed certificate", HttpFailure::transport),
       reset},
      {HttpError("Empty reply from server", HttpFailure::closed_without_reply), reset},
      {HttpError("SSL connection timeout", HttpFailure::connect_timeout), reset},
      {HttpError("Connection timed out after 10001 ms", HttpFailure::connect_timeout),
       "连接云服务超时，请检查网络后重试"},
      {HttpError("Operation too slow", HttpFailure::read_timeout),
       "等待云服务处理结果超时，请稍后重试"},
      {HttpError("Timeout", HttpFailure::timeout), "云服务响应超时，请检查网络后重试"},
      // No library English, host names or port numbers reach the seller.
      {HttpError("Could not resolve host: x", HttpFailure::transport),
       "无法连接云服务，请检查网络后重试"},
      {HttpError("Failed to connect to 127.0.0.1 port 9: Connection refused",
                 HttpFailure::transport),
       "无法连接云服务，请检查网络后重试"},
      {HttpError("", HttpFailure::transport), "无法连接云服务，请检查网络后重试"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(connection_error_message(error), expected) << error.what();
  }
}

TEST_F(CloudGatewayTest, TheClientsOwnTextOfATransportFailureGoesToTheLog) {
  ScopedEnv dead("VOSKETRA_CLOUD_BASE_URL",
                 "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()));
  const auto [logger, log] = testing::CapturedLog::make();
  // The scope brings the logger along with the deadline, and the gateway writes to it while the
  // scope is open on this thread. The two pauses of 1.05 s in all fit well inside the budget, so
  // all three attempts are made.
  const PageCallScope scope(kPageReadCloudBudget, time_, logger);
  CloudGateway refused(config_, transport());
  EXPECT_STREQ(error_of([&] { refused.public_request("GET", "/v1/legal"); }).what(),
               "无法连接云服务，请检查网络后重试（已尝试3次）");
  const auto records = log->records();
  // One warning per attempt. The address must appear in these lines even though the message handed
  // to the caller leaves it out.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& [level, line] : records) {
    EXPECT_EQ(level, spdlog::level::warn);
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
  }
}

// A scope sets a deadline for the thread that opens it, and nested scopes can shorten the time
// left but not lengthen it. No scope at all gives nullopt, which is different from the 0 ms of a
// deadline that has passed.
TEST(PageCallScope, TheEarliestDeadlineOfTheThreadsScopesHolds) {
  using namespace std::chrono_literals;
  testing::ScriptedTime time;
  EXPECT_EQ(PageCallScope::remaining(), std::nullopt);
  {
    const PageCallScope outer(20s, time);
    EXPECT_EQ(PageCallScope::remaining(), 20000ms);
    // At 5 s the outer deadline is 15 s away. The inner scope would run to 105 s, so the outer one
    // still decides; the tighter one ends at 6 s and takes over with 1000 ms.
    time.sleep_for(5s);
    {
      const PageCallScope inner(100s, time);
      EXPECT_EQ(PageCallScope::remaining(), 15000ms);  // never extended
      const PageCallScope tighter(1s, time);
      EXPECT_EQ(PageCallScope::remaining(), 1000ms);
    }
    // Starts as a value on purpose, so that nullopt afterwards proves the other thread wrote its
    // own answer.
    std::optional<std::chrono::milliseconds> elsewhere = 0ms;
    std::thread([&] { elsewhere = PageCallScope::remaining(); }).join();
    EXPECT_EQ(elsewhere, std::nullopt);  // other threads are not the page's
    // The clock now stands at 35 s, past the deadline at 20 s. The time left stops at zero instead
    // of turning into -15 s.
    time.sleep_for(30s);
    EXPECT_EQ(PageCallScope::remaining(), 0ms);
  }
  EXPECT_EQ(PageCallScope::remaining(), std::nullopt);
}

TEST_F(CloudGatewayTest, APageCallEndsByItsDeadlineWhateverItsAttemptsAllow) {
  using namespace std::chrono_literals;
  // Every attempt stalls for 8 s (or until its whole-request limit) and then fails.
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  Transport stalling;
  // This transport replaces the sending altogether, so nothing reaches the fake and stalls cost
  // scripted time alone. It uses the same clock as the page scope, which lets pauses and stalls
  // count against the deadline.
  stalling.sleeper = &time_;
  stalling.send = [&](const http_client::Request& request) -> http_client::Response {
    limits.push_back(request.total_limit);
    // An attempt with a limit stops at that limit. The third one has 2950 ms, less than the 8 s
    // stall, so the clock stops at exactly 20 s instead of running to 25.05 s.
    time_.elapsed += request.total_limit
                         ? std::min<std::chrono::nanoseconds>(8s, *request.total_limit)
                         : std::chrono::nanoseconds(8s);
    throw http_client::HttpError("Operation too slow", http_client::HttpFailure::read_timeout);
  };
  CloudGateway gateway(config_, stalling);
  {
    const PageCallScope scope(kPageReadCloudBudget, time_);
    // The caller is told about the page's deadline, not about the read timeout that ended the last
    // attempt.
    EXPECT_STREQ(error_of([&] { gateway.public_request("GET", "/v1/legal"); }).what(),
                 kCloudDeadlineMessage.data());
  }
  // Attempts at 0 s, 8.35 s and 17.05 s, each limited to what is left of the 20 s.
  EXPECT_EQ(limits,
            (std::vector<std::optional<std::chrono::milliseconds>>{20000ms, 11650ms, 2950ms}));
  EXPECT_EQ(time_.elapsed, 20s);

  // Outside a page's request the attempts run their course.
  limits.clear();
  EXPECT_STREQ(error_of([&] { gateway.public_request("GET", "/v1/legal"); }).what(),
               "等待云服务处理结果超时，请稍后重试（已尝试3次）");
  // With no scope open there is no whole-request limit to pass on, so all three requests carry
  // nullopt.
  EXPECT_EQ(limits, (std::vector<std::optional<std::chrono::milliseconds>>(3, std::nullopt)));

  // Once the deadline has passed, nothing more is sent.
  const PageCallScope spent(0ms, time_);
  limits.clear();
  EXPECT_STREQ(error_of([&] { gateway.public_request("GET", "/v1/legal"); }).what(),
               kCloudDeadlineMessage.data());
  EXPECT_TRUE(limits.empty());
}

TEST_F(CloudGatewayTest, ASignInAnsweredAfterThePagesDeadlineStoresNothing) {
  using namespace std::chrono_literals;
  // An earlier session has to exist, so the test can tell "stored nothing" apart from "deleted
  // what was there".
  sign_in("user-before");
  cloud_.add_account("13800000000", "pw", "user-late", "access-late", "refresh-late");
  Transport late = transport();
  // The original send is copied into the capture before late.send is replaced. Calling late.send
  // from inside the lambda would call the lambda itself without end. The real exchange happens
  // first, so the cloud has accepted the login by the time the clock jumps.
  late.send = [&, send = late.send](const http_client::Request& request) {
    http_client::Response response = send(request);
    time_.elapsed += kPageWriteCloudBudget + 1s;  // the answer arrives after the deadline
    return response;
  };
  CloudGateway gateway(config_, late);
  const PageCallScope scope(kPageWriteCloudBudget, time_);
  EXPECT_STREQ(error_of([&] { gateway.login("13800000000", "pw"); }).what(),
               kCloudDeadlineMessage.data());
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/auth/login").size(), 1u);
  // A login that succeeds in time goes on to fetch the invite and affiliate snapshots, so a total
  // of one request shows that the gateway stopped right after the late answer.
  EXPECT_EQ(cloud_.requests().size(), 1u);  // no snapshot refresh after it
  EXPECT_EQ(account_session::session_user_id(account_session::load_session()), "user-before");
  EXPECT_EQ(stored("access_token"), "access-1");
}

TEST_F(CloudGatewayTest, ATokenRefreshAnsweredAfterTheDeadlineIsStillKept) {
  using namespace std::chrono_literals;
  sign_in("u1", "stale");
  Transport late = transport();
  late.send = [&, send = late.send](const http_client::Request& request) {
    http_client::Response response = send(request);
    // The whole page budget is spent on the refresh answer alone. The 401 before it arrives in
    // time, so the gateway does start the refresh, and the deadline has passed when the new tokens
    // come in.
    if (request.url.ends_with("/v1/auth/refresh")) {
      time_.elapsed += kPageReadCloudBudget;
    }
    return response;
  };
  CloudGateway gateway(config_, late);
  const PageCallScope scope(kPageReadCloudBudget, time_);
  EXPECT_STREQ(error_of([&] { gateway.request("GET", "/v1/account"); }).what(),
               kCloudDeadlineMessage.data());
  // The server has retired the old tokens: losing the new ones would end the sign-in.
  EXPECT_EQ(stored("refresh_token"), cloud_.refresh_token());
  // This is the call that met the 401. Unlike the late login above, the reply is stored, but the
  // caller still gets the deadline error and the repeat is dropped.
  EXPECT_EQ(cloud_.requests_for("GET", "/v1/account").size(), 1u);  // no repeat after it
}

// Sending a POST again could carry out its work twice, so asking for several attempts is refused
// unless the body has a request_id. The refusal comes before any request leaves.
TEST_F(CloudGatewayTest, PostsAreRepeatedOnlyWithARequestId) {
  sign_in("u1");
  CloudGateway gateway(config_, transport());
  RequestOptions options;
  options.transport_attempts = 3;
  EXPECT_STREQ(error_of([&] {
                 gateway.request("POST", "/v1/ai/chat", Json{{"a", 1}}, options);
               }).what(),
               "非幂等云请求禁止自动重试");
  EXPECT_STREQ(error_of([&] {
                 // An id made of spaces counts as no id.
                 gateway.request("POST", "/v1/ai/chat", Json{{"request_id", "  "}}, options);
               }).what(),
               "非幂等云请求禁止自动重试");
  EXPECT_TRUE(cloud_.requests().empty());

  options.transport_attempts = 7;  // counts as 3
  cloud_.queue_replies("POST", "/v1/ai/chat",
                       {CloudReply::closed(), CloudReply::closed(), CloudReply::closed()});
  EXPECT_TRUE(
      std::string(error_of([&] {
                    gateway.request("POST", "/v1/ai/chat", Json{{"request_id", "r-1"}}, options);
                  }).what())
          .ends_with("（已尝试3次）"));
  const auto attempts = cloud_.requests_for("POST", "/v1/ai/chat");
  ASSERT_EQ(attempts.size(), 3u);
  for (const auto& attempt : attempts) {
    // The id must stay the same over all three attempts; a fresh one on a repeat would make it
    // look like a new request.
    EXPECT_EQ(attempt.json()["request_id"], "r-1");
  }
}

TEST_F(CloudGatewayTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // Nothing listens on this port, so a client that obeyed any of the proxy variables would fail to
  // connect.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  std::vector<std::unique_ptr<ScopedEnv>> proxies;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    proxies.push_back(std::make_unique<ScopedEnv>(name, dead));
  }
  // An exemption for loopback inherited from the machine would let the call succeed even if
  // proxies were honoured, so both spellings are cleared.
  ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  sign_in("u1");
  CloudGateway gateway(config_, transport());
  EXPECT_EQ(gateway.request("GET", "/v1/account")["user"]["id"], "u1");
}

TEST_F(CloudGatewayTest, AuthorisedCallsNeedTheSignedInAccountTheCallerExpects) {
  CloudGateway gateway(config_, transport());
  EXPECT_STREQ(error_of([&] { gateway.request("GET", "/v1/account"); }).what(),
               "请先登录Vosketra账号");
  sign_in("u1");
  RequestOptions options;
  options.expected_user_id = "u2";
  EXPECT_STREQ(
      error_of([&] { gateway.request("GET", "/v1/account", std::nullopt, options); }).what(),
      "登录账号已切换，已取消旧账号操作");
  // Both refusals above, the missing session and the wrong account, are decided from the local
  // store before anything is sent.
  EXPECT_TRUE(cloud_.requests().empty());
  options.expected_user_id = "u1";
  gateway.request("GET", "/v1/account", std::nullopt, options);
  EXPECT_EQ(cloud_.requests()[0].header("Authorization"), "Bearer access-1");
}

TEST_F(CloudGatewayTest, A401RefreshesOnceAndRepeatsTheCallWithTheNewToken) {
  sign_in("u1", "stale");
  CloudGateway gateway(config_, transport());
  const Json reply = gateway.request("GET", "/v1/account");
  EXPECT_EQ(reply["user"]["id"], "u1");
  const auto requests = cloud_.requests();
  // The order is the call with the old token, the refresh, then the same call with the new token.
  // The refresh goes without a bearer header, since the refresh token in its body is what
  // identifies the session.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].bearer(), "stale");
  EXPECT_EQ(requests[1].target, "/v1/auth/refresh");
  EXPECT_EQ(requests[1].header("Authorization"), "");
  EXPECT_EQ(requests[1].body, R"({"refresh_token":"refresh-1"})");
  EXPECT_EQ(requests[2].bearer(), "access-r1");
  EXPECT_EQ(stored("access_token"), "access-r1");
  EXPECT_EQ(stored("refresh_token"), "refresh-r1");

  // A second 401 after the refresh is an ordinary error: no second refresh.
  cloud_.queue_replies("GET", "/v1/account",
                       {CloudReply::error(401, "无效"), CloudReply::error(401, "仍然无效")});
  const auto error =
      error_of<CloudGatewayHTTPError>([&] { gateway.request("GET", "/v1/account"); });
  EXPECT_STREQ(error.what(), "仍然无效");
  // The count covers the whole test: one refresh from the first part and one from this part.
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/auth/refresh").size(), 2u);
}

TEST_F(CloudGatewayTest, ARejectedRefreshEndsTheSession) {
  // The two runs differ in the reason sent with the rejected refresh. It selects the error type
  // and its fixed wording; the server's own text, "refresh rejected", does not reach the caller.
  for (const bool superseded : {false, true}) {
    sign_in("u1", "stale");
    cloud_.queue_replies(
        "POST", "/v1/auth/refresh",
        {CloudReply::error(401, "refresh rejected", superseded ? "superseded_login" : "")});
    CloudGateway gateway(config_, transport());
    try {
      gateway.request("GET", "/v1/account");
      ADD_FAILURE();
    } catch (const CloudGatewaySessionSupersededError& error) {
      // The handlers check which run they are in, so an error of the wrong type fails the test
      // instead of passing through the other branch.
      EXPECT_TRUE(superseded);
      EXPECT_STREQ(error.what(), "账号已在其他设备登录");
      EXPECT_EQ(error.reason_code(), "superseded_login");
    } catch (const CloudGatewaySessionExpiredError& error) {
      EXPECT_FALSE(superseded);
      EXPECT_STREQ(error.what(), "登录已过期，请重新登录");
      EXPECT_EQ(error.reason(), "expired");
    }
    // Both kinds of rejection remove the stored session, since its tokens can no longer be
    // renewed.
    EXPECT_EQ(stored("access_token"), "<signed out>");
  }
}

TEST_F(CloudGatewayTest, ARejectedRefreshAdoptsTokensAnotherProcessStoredMeanwhile) {
  sign_in("u1", "stale");
  // The handler saves newer tokens while the refresh is under way and then rejects it, as if
  // another process had used the old refresh token first. The gateway has to look at the store
  // again before it treats the rejection as the end of the session.
  cloud_.set_handler("POST", "/v1/auth/refresh", [](const RecordedCloudRequest&) {
    Json newer = {{"account", {{"user", {{"id", "u1"}}}}},
                  {"access_token", "from-elsewhere"},
                  {"refresh_token", "refresh-elsewhere"}};
    account_session::save_session(newer);
    return CloudReply::error(401, "refresh token already used");
  });
  CloudGateway gateway(config_, transport());
  const Json session = gateway.refresh_session();
  EXPECT_EQ(session["access_token"], "from-elsewhere");
  EXPECT_EQ(stored("refresh_token"), "refresh-elsewhere");
}

TEST_F(CloudGatewayTest, ASupersededLoginDeletesOnlyTheSessionItWasReportedFor) {
  RequestOptions no_retry;
  // Without refresh-and-retry the first 401 is final, so these checks see how that answer itself
  // is treated.
  no_retry.retry_auth = false;
  CloudGateway gateway(config_, transport());

  sign_in("u1");
  // No reason code is given here: the message alone is enough for the 401 to count as a superseded
  // login. The next case uses the code instead, with a different message.
  cloud_.set_reply("GET", "/v1/account", CloudReply::error(401, "账号已在其他设备登录"));
  // The returned error is not needed. error_of throws if the expected type does not appear, so the
  // call is still a check.
  error_of<CloudGatewaySessionSupersededError>(
      [&] { gateway.request("GET", "/v1/account", std::nullopt, no_retry); });
  EXPECT_EQ(stored("access_token"), "<signed out>");

  // A new sign-in lands while the call is under way: it stays.
  sign_in("u1");
  cloud_.set_handler("GET", "/v1/account", [](const RecordedCloudRequest&) {
    // The user id is the same as before and only the tokens differ, so comparing users would not
    // be enough to protect this session: the gateway has to notice that the stored tokens are not
    // the ones it sent.
    account_session::save_session({{"account", {{"user", {{"id", "u1"}}}}},
                                   {"access_token", "new-access"},
                                   {"refresh_token", "new-refresh"}});
    return CloudReply::error(401, "replaced", "superseded_login");
  });
  error_of<CloudGatewaySessionSupersededError>(
      [&] { gateway.request("GET", "/v1/account", std::nullopt, no_retry); });
  EXPECT_EQ(stored("refresh_token"), "new-refresh");

  // Any other 401 without refresh-and-retry is the plain HTTP error; the session stays.
  cloud_.set_handler("GET", "/v1/account", [](const RecordedCloudRequest&) {
    return CloudReply::error(401, "令牌无效");
  });
  EXPECT_EQ(error_of<CloudGatewayHTTPError>([&] {
              gateway.request("GET", "/v1/account", std::nullopt, no_retry);
            }).status_code(),
            401);
  EXPECT_EQ(stored("refresh_token"), "new-refresh");
}

TEST_F(CloudGatewayTest, AccountSnapshotsAreStoredOnlyForTheSignedInUser) {
  sign_in("u1");
  CloudGateway gateway(config_, transport());
  // For /v1/account the reply itself is the snapshot, with "user" at the top. The other endpoint
  // below delivers one under an "account" key.
  cloud_.set_reply("GET", "/v1/account",
                   CloudReply::json(200, {{"user", {{"id", "u1"}, {"nickname", "新名"}}}}));
  gateway.request("GET", "/v1/account");
  EXPECT_EQ((*account_session::load_session())["account"]["user"]["nickname"], "新名");

  cloud_.set_reply("GET", "/v1/invite",
                   CloudReply::json(200, {{"account", {{"user", {{"id", "u1"}, {"vip", 1}}}}}}));
  gateway.request("GET", "/v1/invite");
  EXPECT_EQ((*account_session::load_session())["account"]["user"]["vip"], 1);

  // Another user's snapshot, or a bare user outside /v1/account, changes nothing.
  cloud_.set_reply("GET", "/v1/invite",
                   CloudReply::json(200, {{"account", {{"user", {{"id", "u9"}}}}}}));
  gateway.request("GET", "/v1/invite");
  cloud_.set_reply("GET", "/v1/other", CloudReply::json(200, {{"user", {{"id", "u1"}}}}));
  gateway.request("GET", "/v1/other");
  // The nickname stored first is gone, so a new snapshot replaces the earlier one whole rather
  // than being merged into it.
  EXPECT_EQ((*account_session::load_session())["account"],
            (Json{{"user", {{"id", "u1"}, {"vip", 1}}}}));
}

// Holds the first two requests that carry `token` until both have arrived, so two callers
// meet the 401 with the same tokens.
void hold_stale_calls_together(FakeCloud& cloud, const std::string& path) {
  // The meeting point of the two callers. The handler keeps it alive through a shared pointer,
  // because this function returns before the first request arrives.
  struct Gate {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
  };
  auto gate = std::make_shared<Gate>();
  cloud.set_handler("GET", path, [gate, &cloud](const RecordedCloudRequest& request) {
    // Calls with any other token skip the gate, so the repeats after the refresh are answered at
    // once. They succeed when they carry the fake's current access token.
    if (request.bearer() != "stale") {
      return request.bearer() == cloud.access_token()
                 ? CloudReply::json(200, {{"user", {{"id", "u1"}}}})
                 : CloudReply::error(401, "令牌无效");
    }
    std::unique_lock lock(gate->mutex);
    ++gate->count;
    gate->arrived.notify_all();
    // The condition guards against early wake-ups. If the second caller does not arrive, the wait
    // ends after 20 seconds with a 401, and the test fails on its counts instead of hanging.
    gate->arrived.wait_for(lock, std::chrono::seconds(20), [&] { return gate->count >= 2; });
    return CloudReply::error(401, "令牌无效");
  });
}

TEST_F(CloudGatewayTest, TwoThreadsMeeting401RefreshOnce) {
  sign_in("u1", "stale");
  hold_stale_calls_together(cloud_, "/v1/account");
  // Sized before the threads start, so each thread writes its own element and needs no lock. The
  // elements are read after both joins.
  std::vector<Json> replies(2);
  std::vector<std::thread> threads;
  for (int index = 0; index < 2; ++index) {
    threads.emplace_back([&, index] {
      // Each thread builds its own gateway, so keeping the refresh to one cannot depend on state
      // inside a single gateway object.
      CloudGateway gateway(config_, transport());
      replies[index] = gateway.request("GET", "/v1/account");
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/auth/refresh").size(), 1u);
  for (const auto& reply : replies) {
    EXPECT_EQ(reply["user"]["id"], "u1");
  }
  const auto calls = cloud_.requests_for("GET", "/v1/account");
  // Two calls with the stale token and two repeats. Both repeats carry access-r1, so the thread
  // that did not refresh picked up the tokens the other one stored.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].bearer(), "access-r1");
  EXPECT_EQ(calls[3].bearer(), "access-r1");
}

TEST_F(CloudGatewayTest, TwoProcessesMeeting401RefreshOnce) {
  sign_in("u1", "stale");
  hold_stale_calls_together(cloud_, "/v1/account");
  std::vector<platform::ChildProcess> children;
  for (int index = 0; index < 2; ++index) {
    platform::SpawnOptions options;
    // The child is this same test binary, narrowed by the filter to the single test that plays the
    // child's part.
    options.argv = {platform::executable_path().string(),
                    "--gtest_filter=CloudGatewayChild.CallsTheAccountOnce"};
    // The snapshot takes along the data root and cloud address set by the fixture, so both
    // children use this test's session store and its fake. The result path is added to the copy,
    // leaving the parent's environment alone.
    options.environment = platform::environment_snapshot();
    (*options.environment)[kChildResultEnv] = (temp_ / ("child" + std::to_string(index))).string();
    children.push_back(platform::ChildProcess::spawn(std::move(options)));
  }
  for (auto& child : children) {
    // A child may spend up to 20 seconds at the gate, so the limit here has to be well above that.
    const auto status = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/auth/refresh").size(), 1u);
  for (int index = 0; index < 2; ++index) {
    // An exit status of 0 is not proof enough, because a skipped test also ends with 0. The file
    // is written after the call has returned, so its content shows that the child did its work.
    EXPECT_EQ(testing::read_file(temp_ / ("child" + std::to_string(index))), "u1");
  }
  EXPECT_EQ(stored("access_token"), "access-r1");
}

// The child side of the test above: one authorised call, its user id written to a file.
TEST(CloudGatewayChild, CallsTheAccountOnce) {
  const auto result = platform::get_env(kChildResultEnv);
  if (!result) {
    GTEST_SKIP() << "runs only as a child of TwoProcessesMeeting401RefreshOnce";
  }
  const Json config = Json::object();
  // The child has no fixture, so it uses the default transport, and finds the cloud and the
  // session through the inherited environment.
  CloudGateway gateway(config);
  const Json reply = gateway.request("GET", "/v1/account");
  testing::write_file(*result, json_text::as_text(reply["user"]["id"]));
}

// ---------------------------------------------------------------------------------------
// Account operations: what each one sends, and what it leaves in the session store.

template <class Call>
std::string error_text(Call&& call) {
  // Unlike error_of, a call that succeeds gives a marker string, so a missing error shows up as a
  // plain mismatch in the comparison. Exceptions outside the gateway's family still escape.
  try {
    call();
  } catch (const CloudGatewayError& error) {
    return error.what();
  }
  return "<no error>";
}

// Serves the account operations, which are judged by what they send and by the whole session they
// leave. The invite and affiliate endpoints answer from the start, because several operations
// fetch both snapshots after their main call.
class CloudGatewayAccountTest : public ::testing::Test {
 protected:
  CloudGatewayAccountTest() {
    transport_.sleeper = &time_;
    // The cached snapshots as the cloud would answer them for whoever is signed in.
    cloud_.set_handler("GET", "/v1/invites/me", [this](const testing::RecordedCloudRequest&) {
      return CloudReply::json(200, Json{{"invite_code", "INV-" + user_of_bearer()}});
    });
    cloud_.set_handler("GET", "/v1/affiliate/me", [this](const testing::RecordedCloudRequest&) {
      return CloudReply::json(200, Json{{"user_id", user_of_bearer()}});
    });
  }
  // The signed-in user of the fake (its tokens are the only ones it accepts).
  std::string user_of_bearer() {
    // The user comes from the session store, not from the request's header. The answer thus names
    // whoever is stored when the request arrives: after user-7 has signed in, the invite code is
    // "INV-user-7".
    const auto session = account_session::load_session();
    return account_session::session_user_id(session);
  }

  void sign_in(const std::string& user_id, const Json& extra = Json::object()) {
    Json session = cloud_.sign_in(user_id);
    // Extra keys are placed at the top level of the session, beside the account and tokens, and
    // replace a key of the same name. The tests use them to plant old snapshots.
    for (const auto& [key, value] : extra.items()) {
      session[key] = value;
    }
    account_session::save_session(session);
  }
  std::optional<Json> stored() { return account_session::load_session(); }

  TempDir temp_;
  ScopedEnv data_{"VOSKETRA_DATA_ROOT", (temp_ / "data").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  testing::ScriptedTime time_;
  Transport transport_;
  Json config_ = Json::object();
  CloudGateway gateway_{config_, transport_};
};

// One row of the table below: the operation to run and the first request it must produce.
struct AccountOperation {
  const char* name;
  std::function<void(CloudGateway&)> call;
  const char* method;
  const char* target;
  const char* body;  // the exact bytes sent; nullptr for none
  bool bearer;
};

TEST_F(CloudGatewayAccountTest, EveryOperationSendsItsMethodTargetBodyAndBearer) {
  // The odd spaces in the arguments show what is trimmed. Login trims the phone but not the
  // password; the code request trims the phone and both captcha fields but not the purpose;
  // registration sends its texts untouched. Accepted documents given as an array go out as an
  // empty object.
  const std::vector<AccountOperation> operations = {
      {"register",
       [](CloudGateway& g) {
         g.register_account(" 13800000000 ", " pw ", " 店主 ", " 123456 ", " INV-1 ",
                            Json{{"terms", "2026-01"}});
       },
       "POST", "/v1/auth/register",
       R"({"phone":" 13800000000 ","password":" pw ","display_name":" 店主 ","verification_code":" 123456 ","invite_code":" INV-1 ","accepted_documents":{"terms":"2026-01"}})",
       false},
      {"register without documents",
       [](CloudGateway& g) { g.register_account("1", "p", "n", "c", "", Json::array()); }, "POST",
       "/v1/auth/register",
       R"({"phone":"1","password":"p","display_name":"n","verification_code":"c","invite_code":"","accepted_documents":{}})",
       false},
      {"login", [](CloudGateway& g) { g.login(" 13800000000\t", " pw "); }, "POST",
       "/v1/auth/login", R"({"phone":"13800000000","password":" pw "})", false},
      {"verification code",
       [](CloudGateway& g) { g.request_verification_code(" 138 ", " register ", " tok ", " ab "); },
       "POST", "/v1/auth/sms-code",
       R"({"phone":"138","purpose":" register ","captcha_token":"tok","captcha_answer":"ab"})",
       false},
      {"captcha", [](CloudGateway& g) { g.request_captcha(); }, "GET", "/v1/auth/captcha", nullptr,
       false},
      {"legal", [](CloudGateway& g) { g.legal_catalog(); }, "GET", "/v1/legal", nullptr, false},
      {"password reset", [](CloudGateway& g) { g.reset_password(" 138 ", " 9 ", " new "); }, "POST",
       "/v1/auth/password-reset",
       R"({"phone":"138","verification_code":" 9 ","new_password":" new "})", false},
      {"logout", [](CloudGateway& g) { g.logout(); }, "POST", "/v1/auth/logout", "{}", true},
      {"validate", [](CloudGateway& g) { g.validate_session(); }, "GET", "/v1/account", nullptr,
       true},
      {"settings document", [](CloudGateway& g) { g.account_config("user-1"); }, "GET",
       "/v1/account/config", nullptr, true},
      {"settings save",
       [](CloudGateway& g) {
         g.save_account_config(Json{{"anchors", Json::array()}}, 4, "user-1");
       },
       "POST", "/v1/account/config", R"({"base_version":4,"document":{"anchors":[]}})", true},
      {"export", [](CloudGateway& g) { g.export_account_data(); }, "GET", "/v1/account/export",
       nullptr, true},
      {"deletion code", [](CloudGateway& g) { g.request_account_deletion_code(); }, "POST",
       "/v1/account/deletion-code", "{}", true},
      {"delete", [](CloudGateway& g) { g.delete_account(" 123456 ", "不再使用"); }, "POST",
       "/v1/account/delete", R"({"verification_code":" 123456 ","reason":"不再使用"})", true},
      {"invite", [](CloudGateway& g) { invite_snapshot(g); }, "GET", "/v1/invites/me", nullptr,
       true},
      {"affiliate", [](CloudGateway& g) { affiliate_snapshot(g); }, "GET", "/v1/affiliate/me",
       nullptr, true},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    // Needed in each round, because operations such as logout end the session and login may
    // replace it.
    sign_in("user-1");
    const auto before = cloud_.requests().size();
    try {
      operation.call(gateway_);
    } catch (const CloudGatewayError&) {
      // Only what was sent matters here (a refused sign-in still sent its call).
    }
    const auto requests = cloud_.requests();
    // More than one request is allowed, since an operation can fetch snapshots after its main
    // call. The entry at index `before` is the operation's own request.
    ASSERT_GT(requests.size(), before);
    const auto& sent = requests[before];
    EXPECT_EQ(sent.method, operation.method);
    EXPECT_EQ(sent.target, operation.target);
    EXPECT_EQ(sent.body, operation.body == nullptr ? "" : operation.body);
    // A content type must be present exactly when there is a body: "{}" counts as one, a GET
    // without a body does not.
    EXPECT_EQ(sent.header("Content-Type").empty(), operation.body == nullptr);
    // A session is stored for all rows, so an empty bearer shows that the public operations leave
    // the token out although one is available.
    EXPECT_EQ(sent.bearer(), operation.bearer ? "access-1" : "");
  }
}

TEST_F(CloudGatewayAccountTest, SettingsCallsForAnAccountNoLongerStoredSendNothing) {
  // The stored account differs from the "user-1" the calls below are made for, as after a switch
  // of accounts while a settings page was open.
  sign_in("user-2");
  const auto before = cloud_.requests().size();
  EXPECT_EQ(error_text([&] { gateway_.account_config("user-1"); }),
            "登录账号已切换，已取消旧账号操作");
  EXPECT_EQ(error_text([&] { gateway_.save_account_config(Json::object(), 1, "user-1"); }),
            "登录账号已切换，已取消旧账号操作");
  EXPECT_EQ(cloud_.requests().size(), before);
}

TEST_F(CloudGatewayAccountTest, SignInStoresTheReplyWholeReplacingAnotherUserAndItsSnapshots) {
  // Leaves the previous user's invite and administrator snapshots in the store, so the checks
  // below can tell a full replacement from a merge.
  sign_in("user-old", Json{{"invite", {{"invite_code", "OLD"}}}, {"admin_affiliates", {}}});
  cloud_.add_account("13800000000", "pw", "user-7", "access-7", "refresh-7",
                     Json{{"display_name", "小店"}});
  const Json reply = gateway_.login("13800000000", "pw");
  EXPECT_EQ(reply["account"]["user"]["id"], "user-7");
  const auto session = stored();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["access_token"], "access-7");
  EXPECT_EQ((*session)["refresh_token"], "refresh-7");
  EXPECT_EQ((*session)["account"]["user"]["display_name"], "小店");
  // The login reply brings the account and tokens; these two snapshots come from the requests that
  // follow it, made when user-7 is already stored.
  EXPECT_EQ((*session)["invite"]["invite_code"], "INV-user-7");
  EXPECT_EQ((*session)["affiliate"]["user_id"], "user-7");
  EXPECT_FALSE(session->contains("admin_affiliates"));
}

TEST_F(CloudGatewayAccountTest, IncompleteSignInReplyKeepsThePreviousSession) {
  sign_in("user-1");
  // The reply has an account and an access token but no refresh token. The gateway must reject it
  // as a whole, so neither user-2 nor access-2 may appear in the store.
  cloud_.queue_replies("POST", "/v1/auth/login",
                       {CloudReply::json(200, Json{{"account", {{"user", {{"id", "user-2"}}}}},
                                                   {"access_token", "access-2"}})});
  EXPECT_EQ(error_text([&] { gateway_.login("1", "p"); }), "登录服务返回内容不完整");
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  EXPECT_EQ((*stored())["access_token"], "access-1");
}

TEST_F(CloudGatewayAccountTest, RefusedSignInAnswersTheServersMessageAndKeepsTheSession) {
  sign_in("user-1");
  EXPECT_EQ(error_text([&] { gateway_.login("13800000000", "wrong"); }), "手机号或密码错误");
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
}

TEST_F(CloudGatewayAccountTest, LogoutEndsTheLocalSessionWhateverTheCloudSays) {
  // An empty list queues nothing, so the fake gives its normal answer. The others cover a lost
  // connection, a server error and a session already replaced elsewhere; logout must swallow all
  // three.
  const std::vector<std::pair<const char*, std::vector<CloudReply>>> cases = {
      {"accepted", {}},
      {"connection dropped", {CloudReply::closed()}},
      {"server error", {CloudReply::error(500, "内部错误")}},
      {"superseded", {CloudReply::error(401, "账号已在其他设备登录", "superseded_login")}},
  };
  for (const auto& [name, replies] : cases) {
    SCOPED_TRACE(name);
    sign_in("user-1");
    cloud_.queue_replies("POST", "/v1/auth/logout", replies);
    EXPECT_NO_THROW(gateway_.logout());
    EXPECT_FALSE(stored());
  }
  // Signed out already: nothing to send, nothing reported.
  EXPECT_NO_THROW(gateway_.logout());
  EXPECT_FALSE(stored());
}

TEST_F(CloudGatewayAccountTest, AccountReplyWithoutUserIdIsNeverStoredOverTheSignedInAccount) {
  sign_in("user-1");
  // A standing reply, so validate_session and account both get it. The first lets the missing id
  // pass without storing anything; the second reports a mismatch.
  cloud_.set_reply("GET", "/v1/account",
                   CloudReply::json(200, Json{{"user", {{"display_name", "无编号"}}}}));
  EXPECT_NO_THROW(gateway_.validate_session());
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  EXPECT_EQ(error_text([&] { gateway_.account(); }), kAccountMismatchMessage);
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  EXPECT_FALSE((*stored())["account"]["user"].contains("display_name"));
}

TEST_F(CloudGatewayAccountTest, AccountOfAnotherUserIsRefusedAndStoresNothing) {
  sign_in("user-1");
  cloud_.set_reply("GET", "/v1/account",
                   CloudReply::json(200, Json{{"user", {{"id", "user-2"}, {"x", 1}}}}));
  EXPECT_EQ(error_text([&] { gateway_.account(); }), kAccountMismatchMessage);
  // Compares the complete account as the fake issued it at sign-in, so a partial merge of the
  // other user's fields, such as "x", would be noticed.
  EXPECT_EQ((*stored())["account"],
            Json({{"user", {{"id", "user-1"}, {"email", "user-1@example.com"}}}}));
}

TEST_F(CloudGatewayAccountTest, AccountStoresTheSnapshotAndRefreshesTheCachedOnes) {
  sign_in("user-1");
  cloud_.set_reply(
      "GET", "/v1/account",
      CloudReply::json(200, Json{{"user", {{"id", "user-1"}, {"display_name", "新"}}}}));
  const Json reply = gateway_.account();
  EXPECT_EQ(reply["user"]["display_name"], "新");
  EXPECT_EQ((*stored())["account"]["user"]["display_name"], "新");
  // The sign-in stored no invite, so this value shows that account() went on to fetch the
  // snapshots after storing the account.
  EXPECT_EQ((*stored())["invite"]["invite_code"], "INV-user-1");
}

TEST_F(CloudGatewayAccountTest, DeletionKeepsTheSessionUnlessTheCloudAccepted) {
  sign_in("user-1");
  // The refused code must leave the user signed in, so that another code can be tried. The session
  // is removed once the cloud has confirmed the deletion.
  EXPECT_EQ(error_text([&] { gateway_.delete_account("000000"); }), "验证码错误");
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  EXPECT_EQ(gateway_.delete_account(FakeCloud::kVerificationCode), Json({{"deleted", true}}));
  EXPECT_FALSE(stored());
}

TEST_F(CloudGatewayAccountTest, SnapshotRefreshKeepsWhatFailedAndDropsWithdrawnAdminSnapshots) {
  sign_in("user-1", Json{{"invite", {{"invite_code", "OLD"}}},
                         {"admin_affiliates", {{"items", Json::array()}}},
                         {"admin_operations", {{"items", Json::array()}}}});
  // One queued error is enough: a 500 is an answer and is not tried again. A repeat would reach
  // the fixture's handler and replace "OLD" with "INV-user-1".
  cloud_.queue_replies("GET", "/v1/invites/me", {CloudReply::error(500, "x")});
  refresh_commerce_snapshot(gateway_);
  const auto session = stored();
  EXPECT_EQ((*session)["invite"]["invite_code"], "OLD");
  // The two snapshots are handled separately, so the failed invite does not stop the affiliate
  // data from being updated.
  EXPECT_EQ((*session)["affiliate"]["user_id"], "user-1");
  // The stored account has no is_admin flag, so lists that only an administrator may see are
  // dropped instead of being kept as old data.
  EXPECT_FALSE(session->contains("admin_affiliates"));
  EXPECT_FALSE(session->contains("admin_operations"));
}

TEST_F(CloudGatewayAccountTest, SnapshotRefreshOfAnAdministratorKeepsTheAdminSnapshots) {
  Json session = cloud_.sign_in("admin-1");
  // The flag sits in the account's user object and has to be saved before the refresh, which
  // decides from it whether the administrator snapshots stay.
  session["account"]["user"]["is_admin"] = true;
  session["admin_affiliates"] = Json{{"items", Json::array()}};
  account_session::save_session(session);
  refresh_commerce_snapshot(gateway_);
  EXPECT_TRUE(stored()->contains("admin_affiliates"));
  EXPECT_EQ((*stored())["invite"]["invite_code"], "INV-admin-1");
}

}  // namespace
}  // namespace vosketra::cloud_gateway
