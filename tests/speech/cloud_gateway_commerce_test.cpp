/*
 * Checks the commerce calls of the cloud gateway by comparing the requests a fake cloud recorded
 * with the session left in storage. Tests sign in first, because the calls take their tokens and
 * administrator flag from that session and write fetched snapshots back into it. They cover which
 * requests go out and in what order, how text is trimmed and encoded, and what happens to cached
 * snapshots when a call fails or the account changes. The query encoder is tested alone, without
 * the cloud.
 */
#include "speech/cloud_gateway_commerce.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "speech/provider_billing_proxy.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::cloud_gateway {
namespace {

using testing::CloudReply;
using testing::FakeCloud;
using testing::RecordedCloudRequest;
using testing::ScopedEnv;
using testing::TempDir;

class CommerceTest : public ::testing::Test {
 protected:
  // Stores the fake's signed-in account as the session, with the administrator flag the
  // client last saw and any cached snapshots.
  void sign_in(const std::string& user_id, bool admin, const Json& cached = Json::object()) {
    // Both tokens carry the user id, so a test can tell whose session is stored.
    Json session = cloud_.sign_in(user_id, "access-" + user_id, "refresh-" + user_id);
    // Sets the server's view and the stored flag to the same value, so client and server agree on
    // the rights at the start.
    cloud_.set_admin(admin);
    session["account"]["user"]["is_admin"] = admin;
    // Merges by top-level key: cached snapshots are added beside the account, whereas a cached
    // "account" would replace the whole entry.
    session.update(cached);
    account_session::save_session(session);
  }
  // Reads from storage on every call, so it shows what was really saved. With no session it
  // returns a null value.
  Json stored() {
    const auto session = account_session::load_session();
    return session ? *session : Json();
  }
  // Keeps the order of arrival and the raw query text, so both the sequence and the encoding can
  // be compared.
  std::vector<std::string> targets() {
    std::vector<std::string> seen;
    for (const auto& request : cloud_.requests()) {
      seen.push_back(request.method + " " + request.target);
    }
    return seen;
  }

  // The order of these members matters: the directory comes before the variables that point into
  // it, the cloud before the environment made from it, and the gateway last, once its config and
  // surroundings exist.
  TempDir temp_;
  ScopedEnv data_{"VOSKETRA_DATA_ROOT", (temp_ / "data").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  Json config_ = Json::object();
  CloudGateway gateway_{config_};
};

TEST(FormQueryTest, EncodesLikeAFormAndDropsEmptyValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  // A space becomes "+", "中" is written as its three UTF-8 bytes, and "-._~" stay as they are.
  // Pairs with an empty value vanish together with their separator, so a list of nothing else
  // gives an empty string.
  const std::vector<Case> cases = {
      {{{"limit", "30"}, {"start_at", ""}, {"end_at", ""}}, "limit=30"},
      {{{"start_at", "2026-01-01 08:00"}}, "start_at=2026-01-01+08%3A00"},
      {{{"a", "x&y=z?"}, {"b", "中"}}, "a=x%26y%3Dz%3F&b=%E4%B8%AD"},
      {{{"a", "-._~+/"}}, "a=-._~%2B%2F"},
      {{{"a", ""}}, ""},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(form_query(test.pairs), test.expected);
  }
}

TEST_F(CommerceTest, AdminSnapshotsSendTheirQueriesAsRawTargets) {
  sign_in("admin-1", true);
  admin_operations_snapshot(gateway_);
  admin_operations_snapshot(gateway_, "  2026-01-01 00:00  ", "", 5);
  admin_operations_snapshot(gateway_, "", "2026-02-01+08:00", 30);
  admin_ai_cost_snapshot(gateway_);
  const Json costs = admin_ai_cost_snapshot(gateway_, " 2026-01 ", " 2026-02 ");
  // The limit comes first and defaults to 30, and dates are trimmed before encoding. The plus sign
  // of a time zone is sent as %2B, since a bare "+" would be read as a space. Without any dates
  // the cost query still keeps its question mark.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "GET /v1/admin/operations?limit=30",
                           "GET /v1/admin/operations?limit=5&start_at=2026-01-01+00%3A00",
                           "GET /v1/admin/operations?limit=30&end_at=2026-02-01%2B08%3A00",
                           "GET /v1/admin/ai-costs?",
                           "GET /v1/admin/ai-costs?start_at=2026-01&end_at=2026-02",
                       }));
  EXPECT_EQ(costs["total_cost_cny"], 1.25);
}

TEST_F(CommerceTest, RefreshForAnAdministratorFetchesInOrderAndStoresEverySnapshot) {
  sign_in("admin-1", true);
  refresh_commerce_snapshot(gateway_);
  // The affiliate call comes last; the account-switch test below relies on that.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/invites/me", "GET /v1/admin/affiliates",
                                                 "GET /v1/admin/operations?limit=30",
                                                 "GET /v1/affiliate/me"}));
  const Json session = stored();
  EXPECT_EQ(session["invite"]["invite_code"], "INV-admin-1");
  EXPECT_EQ(session["admin_affiliates"], (Json{{"affiliates", Json::array()}}));
  EXPECT_EQ(session["admin_operations"]["query"], "limit=30");
  EXPECT_EQ(session["affiliate"]["user_id"], "admin-1");
  EXPECT_EQ(session["access_token"], "access-admin-1");  // tokens untouched
}

TEST_F(CommerceTest, RefreshForANonAdministratorRemovesCachedAdminSnapshots) {
  // Rights withdrawn since the last refresh: the cached back-office data must go.
  sign_in("user-1", false,
          Json{{"admin_affiliates", {{"affiliates", {{{"user_id", "secret-partner"}}}}}},
               {"admin_operations", {{"orders", {1, 2}}}}});
  refresh_commerce_snapshot(gateway_);
  // Neither admin endpoint is asked, so the cached data is dropped because of the account's flag
  // and not after a refusal by the server.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/invites/me", "GET /v1/affiliate/me"}));
  const Json session = stored();
  EXPECT_FALSE(session.contains("admin_affiliates"));
  EXPECT_FALSE(session.contains("admin_operations"));
  EXPECT_TRUE(session.contains("invite"));
  EXPECT_TRUE(session.contains("affiliate"));
}

TEST_F(CommerceTest, AFailingFetchIsSkippedAndKeepsItsCachedValue) {
  sign_in("user-1", false, Json{{"invite", {{"invite_code", "OLD"}}}});
  // Fails the first fetch of the refresh, so the affiliate value checked below proves that the
  // later one still ran.
  cloud_.queue_replies("GET", "/v1/invites/me", {CloudReply::error(500, "boom")});
  refresh_commerce_snapshot(gateway_);
  EXPECT_EQ(stored()["invite"]["invite_code"], "OLD");
  EXPECT_EQ(stored()["affiliate"]["user_id"], "user-1");

  // Signed out: nothing is fetched and nothing raised.
  account_session::delete_secret();
  // The recorded list keeps growing across calls, so the count is taken just before the signed-out
  // refresh.
  const auto before = cloud_.requests().size();
  refresh_commerce_snapshot(gateway_);
  EXPECT_EQ(cloud_.requests().size(), before);
}

TEST_F(CommerceTest, ARefreshNeverWritesIntoAnotherAccountsSession) {
  // The administrator's refresh is under way when the next account signs in on the same
  // computer: what was fetched for the administrator must not land in the new session.
  sign_in("admin-1", true);
  // Holds no snapshots at all, so anything written for the administrator would break the full
  // comparison at the end.
  const Json next = Json{{"account", {{"user", {{"id", "user-2"}}}}},
                         {"access_token", "access-user-2"},
                         {"refresh_token", "refresh-user-2"}};
  // Swaps the session while the last fetch is still being answered. Checking the account at the
  // start of the refresh would not be enough: it has to be compared again when storing.
  cloud_.set_handler("GET", "/v1/affiliate/me", [&](const RecordedCloudRequest&) {
    account_session::save_session(next);
    return CloudReply::json(200, Json{{"user_id", "admin-1"}});
  });
  refresh_commerce_snapshot(gateway_);
  EXPECT_EQ(stored(), next);
}

TEST_F(CommerceTest, ThePayoutRequestIsSentExactlyOnce) {
  sign_in("user-1", false);
  // The connection closes without an answer, so the client cannot know whether the payout was
  // accepted. It must report the failure and leave any repeat to the caller.
  cloud_.queue_replies("POST", "/v1/affiliate/payout", {CloudReply::closed()});
  EXPECT_THROW(request_affiliate_payout(gateway_, "  key-1  "), CloudGatewayError);
  ASSERT_EQ(cloud_.requests_for("POST", "/v1/affiliate/payout").size(), 1u);
  EXPECT_TRUE(cloud_.requests_for("GET", "/v1/invites/me").empty());  // no refresh on failure

  cloud_.queue_replies("POST", "/v1/affiliate/payout", {CloudReply::error(502, "")});
  // An answer with an error status throws the more specific HTTP error. The recorded count goes
  // from one to two, so this call was not repeated either.
  EXPECT_THROW(request_affiliate_payout(gateway_, "key-2"), CloudGatewayHTTPError);
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/affiliate/payout").size(), 2u);

  const Json reply = request_affiliate_payout(gateway_, " key-3 ");
  const auto payouts = cloud_.requests_for("POST", "/v1/affiliate/payout");
  ASSERT_EQ(payouts.size(), 3u);
  EXPECT_EQ(payouts[0].json(), (Json{{"idempotency_key", "key-1"}}));
  EXPECT_EQ(payouts[2].json(), (Json{{"idempotency_key", "key-3"}}));
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_EQ(stored()["affiliate"]["user_id"], "user-1");  // refreshed after success
}

TEST_F(CommerceTest, WritesSendTheirBodiesTrimmedAsEachFieldRequires) {
  sign_in("admin-1", true);
  // Trims the ends but keeps the three inner spaces, while the administrator's version below also
  // reduces each inner run, tabs and U+3000 included, to one space.
  update_affiliate_settlement_name(gateway_, "  Shop   One  ");
  admin_update_affiliate_settlement_name(gateway_, " u-9 ", "  Shop \t  One\u3000Two ");
  request_affiliate_payout_bind_code(gateway_, " tok ", " 7K2P ");
  // The identity type is trimmed and put in upper case; in the next call a blank one becomes
  // ALIPAY_LOGON_ID.
  bind_affiliate_payout_account(gateway_, " a@b.cn ", " 张三 ", " 246810 ", " alipay_user_id ");
  bind_affiliate_payout_account(gateway_, "a@b.cn", "张三", "246810", "   ");
  // Both values are sent exactly as given, padding included, unlike the other writes here.
  promote_affiliate(gateway_, " 13800000000 ", " Name ");
  // Without lines the server gives the verdict (here: a refusal).
  EXPECT_THROW(provider_billing_proxy::import_provider_bills(
                   config_, Json{{"provider", "  DeepSeek "}, {"billing_period", " 2026-01 "}}),
               CloudGatewayHTTPError);

  std::vector<Json> bodies;
  for (const auto& request : cloud_.requests()) {
    // The writes may be followed by fetches that refresh the session, so only POST requests are
    // counted and numbered.
    if (request.method == "POST") {
      bodies.push_back(request.json());
    }
  }
  ASSERT_EQ(bodies.size(), 7u);
  EXPECT_EQ(bodies[0], (Json{{"settlement_name", "Shop   One"}}));
  EXPECT_EQ(bodies[1], (Json{{"user_id", "u-9"}, {"settlement_name", "Shop One Two"}}));
  EXPECT_EQ(bodies[2], (Json{{"captcha_token", "tok"}, {"captcha_answer", "7K2P"}}));
  EXPECT_EQ(bodies[3], (Json{{"identity", "a@b.cn"},
                             {"identity_type", "ALIPAY_USER_ID"},
                             {"real_name", "张三"},
                             {"verification_code", "246810"}}));
  EXPECT_EQ(bodies[4]["identity_type"], "ALIPAY_LOGON_ID");
  EXPECT_EQ(bodies[5], (Json{{"identifier", " 13800000000 "}, {"settlement_name", " Name "}}));
  EXPECT_EQ(bodies[6],
            (Json{{"provider", "deepseek"}, {"billing_period", "2026-01"}, {"lines", nullptr}}));
  EXPECT_EQ(stored()["affiliate"]["settlement_name"], "Shop   One");
}

TEST_F(CommerceTest, AdminWritesStoreTheListAndKeepOldOperationsWhenTheirFetchFails) {
  sign_in("admin-1", true, Json{{"admin_operations", {{"orders", "old"}}}});
  // Fails the operations fetch that follows the promotion. The promotion still counts as done: its
  // reply is returned and stored as the list, and the old operations stay.
  cloud_.queue_replies("GET", "/v1/admin/operations", {CloudReply::error(500, "boom")});
  const Json reply = promote_affiliate(gateway_, "13800000000");
  EXPECT_EQ(reply["affiliates"].size(), 1u);
  EXPECT_EQ(stored()["admin_affiliates"], reply);
  EXPECT_EQ(stored()["admin_operations"], (Json{{"orders", "old"}}));

  admin_update_affiliate_settlement_name(gateway_, "promoted-13800000000", "New");
  EXPECT_EQ(stored()["admin_affiliates"]["affiliates"][0]["settlement_name"], "New");
  // The queued error was used up by the promotion, so this time the fetch succeeds and replaces
  // the old operations.
  EXPECT_EQ(stored()["admin_operations"]["query"], "limit=30");
}

TEST_F(CommerceTest, ARefusedAdminCallStoresNothingAndCarriesTheServersMessage) {
  sign_in("user-1", false, Json{{"invite", {{"invite_code", "KEEP"}}}});
  // Taken before the refused call, so the comparison below covers the whole session and not just
  // the invite.
  const Json before = stored();
  try {
    promote_affiliate(gateway_, "13800000000");
    FAIL() << "the promotion of a non-administrator went through";
  } catch (const CloudGatewayHTTPError& error) {
    EXPECT_STREQ(error.what(), "需要管理员权限");
    EXPECT_EQ(error.status_code(), 403);
  }
  EXPECT_EQ(stored(), before);
  EXPECT_THROW(import_admin_provider_bills(gateway_, "x", "y", Json::array()),
               CloudGatewayHTTPError);
}

}  // namespace
}  // namespace vosketra::cloud_gateway
