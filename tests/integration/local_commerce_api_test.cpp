// The invite, affiliate and administrator routes and the support export, through a real
// `vosketra-backend api` process against the fake cloud.
#include <gtest/gtest.h>

#include "config/account_session.hpp"
#include "fakes/fake_cloud.hpp"
#include "roles/local_commerce_api.hpp"
#include "support/api_process.hpp"
#include "support/local_api_client.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_entries.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CloudReply;
using testing::http_get;
using testing::http_post;
using testing::RawReply;

// Sends HTTP requests to a spawned api process and checks both ends: the reply the local caller
// gets and the requests that reached the fake cloud. The test process and the child work on one
// data root, so a session saved by sign_in is there for the child, and what the child stores can
// be loaded back here. The tests that need an account sign in before start_api. get and post work
// only after start_api, because both take the port and the token from the record it waits for.
class CommerceRoutes : public ::testing::Test {
 protected:
  CommerceRoutes() { fs::create_directories(data_); }
  // Waits after the kill so that the child is gone before the members are destroyed: the fake
  // cloud it talks to and the temporary folder it writes in. api_ is empty if a test never got as
  // far as spawning.
  ~CommerceRoutes() override {
    if (api_ && api_->kill()) {
      api_->wait_for(30s);
    }
  }

  void start_api() {
    platform::Environment env = testing::backend_environment(root_.path(), data_);
    env["VOSKETRA_LOCAL_DEV"] = "1";
    // Points the child at the fake cloud, whose requests the tests count.
    env["VOSKETRA_CLOUD_BASE_URL"] = cloud_.origin();
    api_.emplace(testing::spawn_api(root_.path(), data_, env));
    record_ = testing::wait_for_api_json(data_ / "runtime", *api_);
    // Without a port no request can be sent, so the child's own error log becomes the failure
    // message.
    ASSERT_TRUE(record_.contains("port")) << testing::read_file(root_ / "err.log");
  }
  void sign_in(const std::string& user_id, bool admin) {
    Json session = cloud_.sign_in(user_id, "access-" + user_id, "refresh-" + user_id);
    cloud_.set_admin(admin);
    // The session was built before set_admin, so the flag is set in this copy too; the saved
    // session and the fake cloud then agree on the role.
    session["account"]["user"]["is_admin"] = admin;
    account_session::save_session(session);
  }
  std::string token() const { return "X-Vosket-Token: " + record_.at("token").get<std::string>(); }
  RawReply get(const std::string& target) {
    return http_get(record_.at("port").get<int>(), target, {token()});
  }
  RawReply post(const std::string& target, const Json& body) {
    return http_post(record_.at("port").get<int>(), target, json_text::dump_compact(body),
                     {token(), "Content-Type: application/json"});
  }
  // Filters on the path but returns method and full target, so a comparison also covers the query
  // string and the order of the calls.
  std::vector<std::string> cloud_targets(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& request : cloud_.requests()) {
      if (request.path.starts_with(prefix)) {
        found.push_back(request.method + " " + request.target);
      }
    }
    return found;
  }

  // Declaration order matters from here on: data_ and both environment overrides are built from
  // root_, and members are destroyed in reverse, so the folder goes last.
  testing::TempDir root_;
  fs::path data_ = root_ / "data";
  testing::ScopedEnv data_env_{"VOSKETRA_DATA_ROOT", data_.string()};
  testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
  testing::FakeCloud cloud_;
  std::optional<platform::ChildProcess> api_;
  Json record_;
};

// Throws on a body that is not JSON, which is why many tests assert the status first and print the
// raw body.
Json body_of(const RawReply& reply) { return Json::parse(reply.body); }

TEST_F(CommerceRoutes, AnAdministratorReadsSnapshotsPromotesAndImportsBills) {
  sign_in("admin-1", true);
  start_api();

  RawReply reply = get("/api/account/admin/operations?limit=abc");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply), (Json{{"error", local_commerce_api::kBadLimitMessage}}));
  // The plus in the limit decodes to a space, so " 5" is accepted as 5. The empty end_at is
  // dropped, and the rest is encoded again with limit first.
  reply = get("/api/account/admin/operations?start_at=2026-01-01+08%3A00&limit=+5&end_at=");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["query"], "limit=5&start_at=2026-01-01+08%3A00");
  reply = get("/api/account/admin/ai-costs");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Two targets for three calls: the request with limit=abc was answered locally and never reached
  // the cloud.
  EXPECT_EQ(
      cloud_targets("/v1/admin/"),
      (std::vector<std::string>{"GET /v1/admin/operations?limit=5&start_at=2026-01-01+08%3A00",
                                "GET /v1/admin/ai-costs?"}));

  // With an empty identifier the phone number identifies the user, as the returned user_id shows.
  reply = post("/api/account/admin/affiliates/promote",
               Json{{"identifier", ""}, {"phone", "13800000000"}, {"settlement_name", "店"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["message"], "分销商已直接开通");
  EXPECT_EQ(body_of(reply)["admin_affiliates"]["affiliates"][0]["user_id"], "promoted-13800000000");
  // Outer spaces are trimmed and the inner double space becomes one.
  reply = post("/api/account/admin/affiliates/profile",
               Json{{"user_id", "promoted-13800000000"}, {"settlement_name", " 新  名 "}});
  EXPECT_EQ(body_of(reply)["message"], "结算主体已保存");
  EXPECT_EQ(body_of(reply)["admin_affiliates"]["affiliates"][0]["settlement_name"], "新 名");
  // The child must have written the same affiliates to the stored session that it returned, not
  // just passed the reply on.
  EXPECT_EQ(account_session::load_session()->at("admin_affiliates"),
            body_of(reply)["admin_affiliates"]);

  reply = post("/api/account/admin/ai-bills/import",
               Json{{"provider", "DeepSeek"},
                    {"billing_period", "2026-01"},
                    {"lines", Json::array({{{"amount_cny", 1.5}}})}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply), (Json{{"provider", "deepseek"}, {"imported_lines", 1}}));

  const std::size_t before = cloud_.requests().size();
  // 70 * 1024 is 71680 characters in one field, enough to pass the import limit. The unchanged
  // request count proves that the refusal comes before anything is sent.
  const Json huge = {{"provider", "x"}, {"lines", std::string(70 * 1024, 'x')}};
  reply = post("/api/account/admin/ai-bills/import", huge);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply), (Json{{"error", local_commerce_api::kBillImportTooLargeMessage}}));
  EXPECT_EQ(cloud_.requests().size(), before);
}

TEST_F(CommerceRoutes, AnAffiliateRequestsAPayoutAndBindsAnAccount) {
  sign_in("user-1", false);
  start_api();

  RawReply reply = get("/api/account/admin/operations");
  // A missing administrator role is reported as 400 with a message, like the other refusals here,
  // not as 403.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply), (Json{{"error", "需要管理员权限"}}));

  reply = post("/api/account/affiliate/profile", Json{{"settlement_name", "  小店  "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["message"], "分销商名称已保存");
  EXPECT_EQ(body_of(reply)["affiliate"]["settlement_name"], "小店");

  reply = post("/api/account/affiliate/alipay/bind-code",
               Json{{"captcha_token", "t"}, {"captcha_answer", "wrong"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply), (Json{{"error", "图形验证码错误"}}));
  reply = post("/api/account/affiliate/alipay/bind-code",
               Json{{"captcha_token", "t"}, {"captcha_answer", "7K2P"}});
  EXPECT_EQ(body_of(reply), (Json{{"sent", true}, {"retry_after_seconds", 60}}));

  // An empty identity_type is filled in as ALIPAY_LOGON_ID.
  reply = post("/api/account/affiliate/alipay/bind", Json{{"identity", "a@b.cn"},
                                                          {"identity_type", ""},
                                                          {"real_name", "张三"},
                                                          {"verification_code", "246810"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["message"], "支付宝收款账号已通过短信验证");
  EXPECT_EQ(body_of(reply)["payout_account"]["identity_type"], "ALIPAY_LOGON_ID");

  // The connection closes without an answer, so the caller cannot know whether the payout was
  // taken. The count of one shows that the child does not resend by itself; the caller repeats the
  // call with the same key k-1, and that one succeeds.
  cloud_.queue_replies("POST", "/v1/affiliate/payout", {CloudReply::closed()});
  reply = post("/api/account/affiliate/payout", Json{{"idempotency_key", "k-1"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/affiliate/payout").size(), 1u);
  reply = post("/api/account/affiliate/payout", Json{{"idempotency_key", "k-1"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["message"], "结算申请已提交");
  EXPECT_EQ(body_of(reply)["payout"]["status"], "pending");
  const Json session = *account_session::load_session();
  EXPECT_EQ(session["affiliate"]["payout_account"]["identity"], "a@b.cn");
  // The refused administrator read at the start must leave no administrator data in the stored
  // session.
  EXPECT_FALSE(session.contains("admin_operations"));

  reply = post("/api/account/affiliate/unknown", Json::object());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply), (Json{{"error", "不支持的账号写入操作"}}));
}

// Nobody signs in here, so the export has to work without an account.
TEST_F(CommerceRoutes, TheSupportExportAnswersTheBundlesPath) {
  start_api();
  const RawReply reply = post("/api/diagnostics/export", Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["message"], "诊断包已生成");
  const fs::path bundle = body_of(reply)["path"].get<std::string>();
  EXPECT_EQ(bundle.parent_path().filename(), "诊断报告");
  // The summary has to be the first entry of the archive, not merely present.
  EXPECT_EQ(testing::read_zip_entries(bundle).front().name, "summary.json");
}

}  // namespace
}  // namespace vosketra
