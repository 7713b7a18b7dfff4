// The account operations of CloudGateway against the fake vendor cloud: what each one sends,
// and what it leaves in the session store.
#include <gtest/gtest.h>

#include <functional>

#include "core/cloud_gateway.hpp"
#include "core/cloud_gateway_commerce.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::cloud_gateway {
namespace {

using testing::CloudReply;
using testing::FakeCloud;
using testing::ScopedEnv;
using testing::TempDir;

// Turns the outcome into text, so a call that unexpectedly succeeds shows up as "<no error>" in
// the comparison. Exceptions other than CloudGatewayError pass through and fail the test.
template <class Call>
std::string error_text(Call&& call) {
  try {
    call();
  } catch (const CloudGatewayError& error) {
    return error.what();
  }
  return "<no error>";
}

// Member order matters here: the environment variables are set before the gateway is constructed,
// and gateway_ comes last because it is built from config_ and transport_. Destruction runs in
// reverse, so the temporary directory and the fake cloud outlast it.
class CloudGatewayAccountTest : public ::testing::Test {
 protected:
  CloudGatewayAccountTest() {
    // Waiting goes through the scripted clock. The transport holds only a pointer, so time_ is
    // declared before it and destroyed after it.
    transport_.sleeper = &time_;
    // The cached snapshots as the cloud would answer them for whoever is signed in.
    cloud_.set_handler("GET", "/v1/invites/me", [this](const testing::CloudRequest&) {
      return CloudReply::json(200, Json{{"invite_code", "INV-" + user_of_bearer()}});
    });
    cloud_.set_handler("GET", "/v1/affiliate/me", [this](const testing::CloudRequest&) {
      return CloudReply::json(200, Json{{"user_id", user_of_bearer()}});
    });
  }
  // The signed-in user of the fake (its tokens are the only ones it accepts).
  std::string user_of_bearer() {
    // Reads the session store, not the request, so the snapshot handlers answer for whoever is
    // stored at the moment of the call. A login therefore gets its own snapshots only if the new
    // session is saved before they are fetched.
    const auto session = account_session::load_session();
    return account_session::session_user_id(session);
  }

  // Saves the session directly, without going through gateway_.login. Extra keys replace top-level
  // entries whole, so nested values cannot be merged in this way.
  void sign_in(const std::string& user_id, const Json& extra = Json::object()) {
    Json session = cloud_.sign_in(user_id);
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

// One row of the table below: a gateway call and the first request it must produce. The bearer
// flag says whether that request carries the stored access token.
struct Operation {
  const char* name;
  std::function<void(CloudGateway&)> call;
  const char* method;
  const char* target;
  const char* body;  // the exact bytes sent; nullptr for none
  bool bearer;
};

TEST_F(CloudGatewayAccountTest, EveryOperationSendsItsMethodTargetBodyAndBearer) {
  // Bodies are compared byte for byte, so key order and whitespace count. Trimming differs by
  // field: login trims the phone but not the password, requesting a code trims the phone and the
  // captcha fields but not the purpose, and registration trims nothing. Accepted documents given
  // as an array are sent as an empty object.
  const std::vector<Operation> operations = {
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
         // The 4 is sent as base_version; the user id is not sent, but serves to check who is
         // signed in.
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
    // Signing in again for each row is needed because logout empties the store and other rows may
    // replace or remove the session.
    sign_in("user-1");
    const auto before = cloud_.requests().size();
    try {
      operation.call(gateway_);
    } catch (const CloudGatewayError&) {
      // Only what was sent matters here (a refused sign-in still sent its call).
    }
    const auto requests = cloud_.requests();
    ASSERT_GT(requests.size(), before);
    // The count taken before the call is the index of its first request; later ones, such as
    // snapshot fetches, are not compared. The assertion above keeps this index within range.
    const auto& sent = requests[before];
    EXPECT_EQ(sent.method, operation.method);
    EXPECT_EQ(sent.target, operation.target);
    EXPECT_EQ(sent.body, operation.body == nullptr ? "" : operation.body);
    EXPECT_EQ(sent.header("Content-Type").empty(), operation.body == nullptr);
    // A session is stored for every row, so an empty bearer shows that the token was deliberately
    // left out, not that there was none to send.
    EXPECT_EQ(sent.bearer(), operation.bearer ? "access-1" : "");
  }
}

// The expected user id is compared with the stored session before anything is sent. Otherwise
// settings belonging to user-1 could be read or saved with the token of user-2.
TEST_F(CloudGatewayAccountTest, SettingsCallsForAnAccountNoLongerStoredSendNothing) {
  sign_in("user-2");
  const auto before = cloud_.requests().size();
  EXPECT_EQ(error_text([&] { gateway_.account_config("user-1"); }),
            "登录账号已切换，已取消旧账号操作");
  EXPECT_EQ(error_text([&] { gateway_.save_account_config(Json::object(), 1, "user-1"); }),
            "登录账号已切换，已取消旧账号操作");
  EXPECT_EQ(cloud_.requests().size(), before);
}

TEST_F(CloudGatewayAccountTest, SignInStoresTheReplyWholeReplacingAnotherUserAndItsSnapshots) {
  // The old session carries a stale invite and an administrator's snapshot, so merging the new
  // reply into it, instead of replacing it, would be noticed below.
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
  // The value comes from the handler, which looks up the stored user, so user-7 was already saved
  // when this snapshot was fetched.
  EXPECT_EQ((*session)["invite"]["invite_code"], "INV-user-7");
  EXPECT_EQ((*session)["affiliate"]["user_id"], "user-7");
  EXPECT_FALSE(session->contains("admin_affiliates"));
}

TEST_F(CloudGatewayAccountTest, IncompleteSignInReplyKeepsThePreviousSession) {
  sign_in("user-1");
  // The reply has a user and an access token but no refresh token. Nothing of it may be stored, or
  // user-2 would replace a session that still works.
  cloud_.queue_replies("POST", "/v1/auth/login",
                       {CloudReply::json(200, Json{{"account", {{"user", {{"id", "user-2"}}}}},
                                                   {"access_token", "access-2"}})});
  EXPECT_EQ(error_text([&] { gateway_.login("1", "p"); }), "登录服务返回内容不完整");
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  EXPECT_EQ((*stored())["access_token"], "access-1");
}

// The text of the refusal reaches the caller as the message of CloudGatewayError, and the earlier
// sign-in stays in place.
TEST_F(CloudGatewayAccountTest, RefusedSignInAnswersTheServersMessageAndKeepsTheSession) {
  sign_in("user-1");
  EXPECT_EQ(error_text([&] { gateway_.login("13800000000", "wrong"); }), "手机号或密码错误");
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
}

TEST_F(CloudGatewayAccountTest, LogoutEndsTheLocalSessionWhateverTheCloudSays) {
  const std::vector<std::pair<const char*, std::vector<CloudReply>>> cases = {
      {"accepted", {}},
      {"connection dropped", {CloudReply::closed()}},
      {"server error", {CloudReply::error(500, "内部错误")}},
      {"superseded", {CloudReply::error(401, "账号已在其他设备登录", "superseded_login")}},
  };
  for (const auto& [name, replies] : cases) {
    SCOPED_TRACE(name);
    sign_in("user-1");
    // An empty list queues nothing, so in the "accepted" case the fake gives its own answer.
    cloud_.queue_replies("POST", "/v1/auth/logout", replies);
    EXPECT_NO_THROW(gateway_.logout());
    // The local session goes even when the request fails; otherwise a user without a connection
    // could not sign out.
    EXPECT_FALSE(stored());
  }
  // Signed out already: nothing to send, nothing reported.
  EXPECT_NO_THROW(gateway_.logout());
  EXPECT_FALSE(stored());
}

// The two calls treat the same reply differently: validate_session tolerates it without storing
// it, while account() reports a mismatch. In both cases the signed-in user must remain.
TEST_F(CloudGatewayAccountTest, AccountReplyWithoutUserIdIsNeverStoredOverTheSignedInAccount) {
  sign_in("user-1");
  cloud_.set_reply("GET", "/v1/account",
                   CloudReply::json(200, Json{{"user", {{"display_name", "无编号"}}}}));
  EXPECT_NO_THROW(gateway_.validate_session());
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  EXPECT_EQ(error_text([&] { gateway_.account(); }), kAccountMismatchMessage);
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  // Checks that not even part of the reply was merged into the stored user.
  EXPECT_FALSE((*stored())["account"]["user"].contains("display_name"));
}

TEST_F(CloudGatewayAccountTest, AccountOfAnotherUserIsRefusedAndStoresNothing) {
  sign_in("user-1");
  cloud_.set_reply("GET", "/v1/account",
                   CloudReply::json(200, Json{{"user", {{"id", "user-2"}, {"x", 1}}}}));
  EXPECT_EQ(error_text([&] { gateway_.account(); }), kAccountMismatchMessage);
  // Comparing the whole account object also catches a stray "x" copied from the refused reply,
  // which a check of the id alone would miss.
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
  // One account() call stores the account reply and also fetches the invite snapshot for the
  // stored user.
  EXPECT_EQ((*stored())["invite"]["invite_code"], "INV-user-1");
}

TEST_F(CloudGatewayAccountTest, DeletionKeepsTheSessionUnlessTheCloudAccepted) {
  sign_in("user-1");
  // The wrong code has to be tried first, since the accepted deletion below removes the session
  // both checks depend on.
  EXPECT_EQ(error_text([&] { gateway_.delete_account("000000"); }), "验证码错误");
  EXPECT_EQ(account_session::session_user_id(stored()), "user-1");
  EXPECT_EQ(gateway_.delete_account(FakeCloud::kVerificationCode), Json({{"deleted", true}}));
  EXPECT_FALSE(stored());
}

TEST_F(CloudGatewayAccountTest, SnapshotRefreshKeepsWhatFailedAndDropsWithdrawnAdminSnapshots) {
  sign_in("user-1", Json{{"invite", {{"invite_code", "OLD"}}},
                         {"admin_affiliates", {{"items", Json::array()}}},
                         {"admin_operations", {{"items", Json::array()}}}});
  // Only the invite request is made to fail. The old invite must stay while the affiliate snapshot
  // is still stored, so one failure neither erases its own entry nor stops the other.
  cloud_.queue_replies("GET", "/v1/invites/me", {CloudReply::error(500, "x")});
  refresh_commerce_snapshot(gateway_);
  const auto session = stored();
  EXPECT_EQ((*session)["invite"]["invite_code"], "OLD");
  EXPECT_EQ((*session)["affiliate"]["user_id"], "user-1");
  // The stored user is not marked as an administrator, so both of these entries are removed during
  // the refresh.
  EXPECT_FALSE(session->contains("admin_affiliates"));
  EXPECT_FALSE(session->contains("admin_operations"));
}

TEST_F(CloudGatewayAccountTest, SnapshotRefreshOfAnAdministratorKeepsTheAdminSnapshots) {
  // The session is built by hand because is_admin sits inside the account's user object, which the
  // sign_in helper could change only by replacing the entire account.
  Json session = cloud_.sign_in("admin-1");
  session["account"]["user"]["is_admin"] = true;
  session["admin_affiliates"] = Json{{"items", Json::array()}};
  account_session::save_session(session);
  refresh_commerce_snapshot(gateway_);
  // The only relevant difference from the previous test is the is_admin flag, which decides
  // whether this entry survives; the ordinary snapshots are refreshed all the same.
  EXPECT_TRUE(stored()->contains("admin_affiliates"));
  EXPECT_EQ((*stored())["invite"]["invite_code"], "INV-admin-1");
}

}  // namespace
}  // namespace vosketra::cloud_gateway
