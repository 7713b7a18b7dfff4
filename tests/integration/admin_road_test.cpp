// The administrator's road in the real window: an administrator who is also an approved
// affiliate signs in against the fake vendor cloud, sees the affiliate centre's commissions,
// binds an Alipay payout account and asks for a payout, lists the affiliates, reads the
// operations and cost figures for a period and imports a provider bill through the page's file
// input. The cloud's back office is scripted here as a small model whose requests the test
// reads back; each step leaves a picture in <build>/test-output/admin_road.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_cloud.hpp"
#include "support/desktop_road.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using testing::CloudReply;
using testing::DesktopRoad;
using testing::RecordedCloudRequest;

constexpr const char* kPhone = "13800000001";
constexpr const char* kPassword = "admin-pass-2026";
// Must stay the masked form of kPhone, its first three and last four digits around four stars,
// because the checks on page texts spell out the same value.
constexpr const char* kPhoneMasked = "138****0001";
// The page script that fills in the binding form types this code as a literal, so both have to
// change together.
constexpr const char* kSmsCode = "246810";
// More than 50, so that the page has to split the import into two calls, of 50 and 10 lines. The
// expected texts further down (60 rows read, 54 reconciled, ¥18.3000) are worked out from this
// number, and the "0.%02d" amounts stay below one yuan only up to row 99.
constexpr int kBillRows = 60;

// Amounts are in fen, a hundredth of a yuan: 4200 is shown on the page as ¥42.00.
Json bucket(long long fen, int orders) { return Json{{"amount_fen", fen}, {"orders", orders}}; }

// `format` must hold exactly one int conversion. Results longer than 63 characters would be cut by
// snprintf, which the short formats used here never reach.
std::string numbered(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// The cloud's side of the affiliate centre and the back office for one administrator who is
// an approved affiliate too; the bill lines it received are kept to be read back.
class BackOffice {
 public:
  // The handlers registered below keep `this`, so the object must stay in place and outlive the
  // cloud that calls them; the fixture's member order sees to that.
  explicit BackOffice(testing::FakeCloud& cloud) : cloud_(cloud) {
    cloud.set_handler("GET", "/v1/affiliate/me", guarded([this](const RecordedCloudRequest&) {
                        return CloudReply::json(200, affiliate());
                      }));
    cloud.set_handler(
        "POST", "/v1/affiliate/alipay/bind-code", guarded([](const RecordedCloudRequest& request) {
          // The comparison is case-sensitive and the test types "7k2p", so getting past this check
          // shows that the page sent the answer in upper case.
          if (request.json().value("captcha_answer", "") != "7K2P") {
            return CloudReply::error(400, "图形验证码错误", "captcha_invalid");
          }
          return CloudReply::json(200, Json{{"sent", true}, {"phone_masked", kPhoneMasked}});
        }));
    cloud.set_handler("POST", "/v1/affiliate/alipay/bind",
                      guarded([this](const RecordedCloudRequest& request) {
                        if (request.json().value("verification_code", "") != kSmsCode) {
                          return CloudReply::error(400, "短信验证码错误", "code_invalid");
                        }
                        // Held across both the change and the reply, so the answer already
                        // describes the bound account. payout_account_locked() relies on this lock
                        // and takes none itself.
                        std::lock_guard lock(mutex_);
                        bound_ = true;
                        return CloudReply::json(200, payout_account_locked());
                      }));
    cloud.set_handler("GET", "/v1/admin/affiliates", guarded([](const RecordedCloudRequest&) {
                        return CloudReply::json(200, affiliate_list());
                      }));
    cloud.set_handler("GET", "/v1/admin/operations", guarded([this](const RecordedCloudRequest&) {
                        return CloudReply::json(200, operations());
                      }));
    cloud.set_handler("POST", "/v1/admin/ai-bills/import",
                      guarded([this](const RecordedCloudRequest& request) {
                        // A body without lines counts as an empty import and answers 0 and 0.
                        const Json lines = request.json().value("lines", Json::array());
                        int reconciled = 0;
                        std::lock_guard lock(mutex_);
                        for (const Json& line : lines) {
                          bill_lines_.push_back(line);
                          // Counts this call only. Rows 10, 20, 30, 40 and 50 lack a request
                          // number, so the first call of 50 lines gives 45; the second lacks it in
                          // row 60 and gives 9, which makes the 54 the page reports.
                          reconciled += line.contains("upstream_request_id") ? 1 : 0;
                        }
                        return CloudReply::json(
                            200, Json{{"imported", lines.size()}, {"reconciled", reconciled}});
                      }));
  }

  // Every bill line the import calls brought, in the order received.
  std::vector<Json> bill_lines() const {
    std::lock_guard lock(mutex_);
    return bill_lines_;
  }

 private:
  // Only the signed-in account's current token reaches the model, as on the real server.
  template <typename Handler>
  testing::FakeCloud::Handler guarded(Handler handler) {
    // The handler is captured by value because the returned function is stored by the cloud and
    // called long after the constructor's lambda expressions are gone. The token is read anew on
    // each request, so it is compared with the one valid at that moment.
    return [this, handler](const RecordedCloudRequest& request) {
      // The empty check comes first so that a request without a token cannot match an
      // access_token() that is itself empty.
      if (request.bearer().empty() || request.bearer() != cloud_.access_token()) {
        return CloudReply::error(401, "访问令牌无效", "token_invalid");
      }
      try {
        return handler(request);
      } catch (const std::exception&) {  // a body that is no JSON object
        return CloudReply::error(400, "请求格式无效", "invalid_request");
      }
    };
  }

  // The caller must hold mutex_. Both callers, the bind handler and affiliate(), already do, and
  // locking again here would deadlock.
  Json payout_account_locked() const {
    if (!bound_) {
      return Json{{"configured", false}};
    }
    return Json{{"configured", true},
                {"masked_identity", "sel***@example.cn"},
                {"masked_name", "*三"},
                {"frozen", false},
                {"verified_at", "2026-12-01T04:00:00Z"}};
  }

  Json affiliate() const {
    // One lock covers the whole answer, as payout_account at its end depends on bound_. The other
    // figures are fixed: 12345 fen available is above the 10000 fen minimum, so once an account is
    // bound the amount does not stand in the way of a payout.
    std::lock_guard lock(mutex_);
    return Json{{"status", "approved"},
                {"settlement_name", "华南优选"},
                {"pending", bucket(4200, 3)},
                {"available", bucket(12345, 5)},
                {"paid", bucket(50000, 10)},
                {"clawback_pending", bucket(0, 0)},
                {"minimum_payout_fen", 10000},
                {"payouts", Json::array({{{"payout_id", "payout-7"},
                                          {"requested_at", "2026-11-20T02:30:00Z"},
                                          {"amount_fen", 50000},
                                          {"status", "paid"}}})},
                {"automatic_payout", {{"enabled", true}, {"ready", true}}},
                {"payout_account", payout_account_locked()}};
  }

  // Static and without a lock, as it reads no changing state. The second affiliate has no display
  // name and no phone, so that the page's substitutes for both are tested. The page's cards must
  // show the sums over both entries: pending 4200 + 1000 = 5200 fen, or ¥52.00, and paid 50000 +
  // 20000 = 70000 fen, or ¥700.00.
  static Json affiliate_list() {
    return Json{{"affiliate_count", 2},
                {"commission_rule", {{"rate_percent", 30}}},
                {"affiliates", Json::array({{{"user_id", "admin-1"},
                                             {"display_name", "运营管理员"},
                                             {"phone", kPhoneMasked},
                                             {"email", ""},
                                             {"settlement_name", "华南优选"},
                                             {"status", "approved"},
                                             {"pending", bucket(4200, 3)},
                                             {"available", bucket(12345, 5)},
                                             {"paid", bucket(50000, 10)},
                                             {"approved_at", "2026-10-01T01:00:00Z"}},
                                            {{"user_id", "aff-2"},
                                             {"display_name", ""},
                                             {"phone", ""},
                                             {"email", "east@example.cn"},
                                             {"settlement_name", "华东分销"},
                                             {"status", "suspended"},
                                             {"pending", bucket(1000, 1)},
                                             {"available", bucket(0, 0)},
                                             {"paid", bucket(20000, 4)},
                                             {"approved_at", "2026-10-15T08:00:00Z"}}})}};
  }

  Json operations() const {
    std::lock_guard lock(mutex_);
    Json bills = Json::array();
    // No bill entry exists until an import has arrived, so the test can tell a fresh read after
    // the import from the figures loaded before it.
    if (!bill_lines_.empty()) {
      double actual = 0;
      int reconciled = 0;
      for (const Json& line : bill_lines_) {
        // Rows cost 0.01 to 0.60 yuan, so the full bill adds up to 1830 fen, or 18.30 yuan.
        actual += line.value("actual_cost_cny", 0.0);
        reconciled += line.contains("upstream_request_id") ? 1 : 0;
      }
      bills.push_back(Json{{"provider", "deepseek"},
                           {"model", "deepseek-chat"},
                           {"reconciled_lines", reconciled},
                           {"total_lines", bill_lines_.size()},
                           {"actual_cost_cny", actual}});
    }
    // Everything but provider_bills is fixed. Several costs have more decimals than the page's
    // figures show, so rounding is tested as well: 0.8512 must appear as ¥0.85 and 0.8034 as
    // ¥0.80.
    return Json{{"period", {{"admin_data_excluded", true}}},
                {"users", {{"active", 37}}},
                {"ai_cost",
                 {{"estimated_cost_cny_per_reviewed_clip", 0.8512},
                  {"alert_threshold_cny_per_clip", 1.45},
                  {"reviewed_clips", 120},
                  {"provider_actual_cost_cny", 96.3},
                  {"provider_cost_cny_per_reviewed_clip", 0.8034},
                  {"deepseek_provisional_cost_cny", 3.2},
                  {"alert", false},
                  {"line_items", Json::array({{{"provider", "deepseek"},
                                               {"model", "deepseek-chat"},
                                               {"purpose", "analysis"},
                                               {"fulfilled_calls", 118},
                                               {"total_calls", 120},
                                               {"estimated_cost_cny", 12.3456},
                                               {"provider_actual_cost_cny", 0}}})},
                  {"provider_bills", bills},
                  {"daily_costs", Json::array({{{"date", "2026-12-14"},
                                                {"provider_actual_cost_cny", 3.5},
                                                {"deepseek_balance_delta_cny", nullptr},
                                                {"deepseek_balance_adjustment_detected", false},
                                                {"deepseek_provisional_cost_cny", 0},
                                                {"reviewed_clips", 4},
                                                {"cost_cny_per_reviewed_clip", 0.875}}})}}},
                {"recent_audit_events", Json::array({{{"id", 1},
                                                      {"action", "affiliate.promote"},
                                                      {"actor_name", "运营管理员"},
                                                      {"actor_phone", kPhoneMasked},
                                                      {"created_at", "2026-12-14T02:00:00Z"},
                                                      {"target_type", "user"},
                                                      {"target_id", "aff-2"},
                                                      {"request_ip", "127.0.0.1"},
                                                      {"metadata", {{"status", "success"}}}}})}};
  }

  testing::FakeCloud& cloud_;
  // Guards bound_ and bill_lines_, which the handlers change while answering and the test reads
  // through bill_lines().
  mutable std::mutex mutex_;
  bool bound_ = false;
  std::vector<Json> bill_lines_;
};

// A DeepSeek amount export of `kBillRows` rows; every tenth row carries no request number.
std::string generated_bill() {
  std::string csv = "line_id,billed_at,model,amount,currency,request_id,prompt_tokens\n";
  for (int row = 1; row <= kBillRows; ++row) {
    // Row 10 becomes "ds-2026-11-0010,2026-11-11 10:30:00,deepseek-chat,0.10,CNY,,1010", with the
    // request number left empty. The day is 1 + row % 28, which stays within 1 to 28 and so is a
    // valid date for any row; row 28 wraps round to day 1.
    csv += numbered("ds-2026-11-%04d", row) + "," +
           numbered("2026-11-%02d 10:30:00", 1 + row % 28) + ",deepseek-chat," +
           numbered("0.%02d", row) + ",CNY," +
           (row % 10 == 0 ? std::string() : numbered("req-%04d", row)) + "," +
           std::to_string(1000 + row) + "\n";
  }
  return csv;
}

// The line the page must send for `row` of the generated bill, members in the page's order.
Json expected_line(int row) {
  // Must mirror generated_bill() column by column. For row 7 the time "2026-11-08 10:30:00" turns
  // into "2026-11-08T10:30:00+08:00", the amount becomes the number 0.07, and the token count
  // remains the string "1007".
  Json line = {{"line_id", numbered("ds-2026-11-%04d", row)},
               {"billed_at", numbered("2026-11-%02dT10:30:00+08:00", 1 + row % 28)},
               {"model", "deepseek-chat"},
               {"currency", "CNY"},
               {"actual_cost_cny", Json::parse(numbered("0.%02d", row))},
               {"usage", {{"prompt_tokens", std::to_string(1000 + row)}}}};
  // For every tenth row the member has to be absent, not empty, since the back office counts a
  // line as reconciled whenever the member exists.
  if (row % 10 != 0) {
    line["upstream_request_id"] = numbered("req-%04d", row);
  }
  return line;
}

// Seconds since the epoch of an instant written "YYYY-MM-DDTHH:MM:SS(.mmm)Z"; -1 otherwise.
long long utc_seconds(const std::string& text) {
  std::tm parts{};
  // The last %d stops at a decimal point, so milliseconds are accepted and ignored. The count is
  // tested before back() is called, which keeps an empty string from reaching back().
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6 ||
      text.back() != 'Z') {
    return -1;
  }
  // std::tm counts years from 1900 and months from 0. timegm() then reads the fields as UTC
  // whatever the machine's time zone, where mktime() would use local time;
  // "1970-01-02T00:00:00.000Z" gives 86400.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<long long>(timegm(&parts));
}

// Undoes form encoding byte by byte: "00%3A00" becomes "00:00" and '+' becomes a space. A '%' with
// fewer than two characters after it is copied as it stands, while one followed by characters that
// are not hexadecimal makes std::stoi throw.
std::string decoded(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The value of `name` in a form-encoded query, decoded; "" when absent.
std::string query_value(const std::string& target, const std::string& name) {
  // The leading [?&] keeps a longer name that merely ends in `name` from matching. `name` goes
  // into the pattern unescaped, so it must hold no regex characters.
  const std::regex pair("[?&]" + name + "=([^&]*)");
  std::smatch found;
  return std::regex_search(target, found, pair) ? decoded(found[1].str()) : std::string();
}

// The Beijing calendar day of an epoch second, "YYYY-MM-DD".
std::string beijing_day(long long seconds) {
  // Adds the eight hours first and then formats as UTC, so the result does not depend on the
  // machine's time zone. Second 57600, 16:00 UTC on 1970-01-01, becomes 86400 and gives
  // "1970-01-02".
  const std::time_t shifted = static_cast<std::time_t>(seconds + 8 * 3600);
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &parts);
  return text;
}

// Label → [value, detail] of every metric card, and label → value of every figure, on the page.
constexpr const char* kCards = R"JS(
  return Object.fromEntries([...document.querySelectorAll(".page .metric-card")].map((card) => [
    card.querySelector(".metric-label").textContent,
    [card.querySelector(".metric-value").textContent, card.querySelector(".metric-detail").textContent],
  ]));
)JS";
// Labels become object keys, so two figures with the same label would collapse into the later one.
// Looking only inside .operations-page keeps figures elsewhere out of the comparison.
constexpr const char* kFigures = R"JS(
  return Object.fromEntries([...document.querySelectorAll(".operations-page .figure")].map((figure) => [
    figure.querySelector("span").textContent, figure.querySelector("strong").textContent,
  ]));
)JS";

class AdminRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    VOSKETRA_SKIP_WITHOUT_DISPLAY();
    road_.emplace("admin_road");
    // cloud_ is a member and so already exists here. The routes are scripted before the test body
    // starts the backend, so no request can arrive ahead of them.
    office_.emplace(cloud_);
    cloud_.add_account(
        kPhone, kPassword, "admin-1", "access-a1", "refresh-a1",
        Json{{"display_name", "运营管理员"}, {"is_admin", true}, {"phone_masked", kPhoneMasked}});
  }
  // Also runs after a failed assertion or a skipped set-up; resetting an optional that was never
  // filled does nothing.
  void TearDown() override { road_.reset(); }

  // Waits until the cloud has received `count` requests for the route and returns them.
  std::vector<RecordedCloudRequest> received(const std::string& method, const std::string& path,
                                             std::size_t count = 1) {
    // The result of the wait is dropped on purpose: after a timeout the caller gets what did
    // arrive, and its own check on the size reports the shortage. More than `count` requests may
    // come back too, which is how a request sent twice is noticed.
    testing::eventually([&] { return cloud_.requests_for(method, path).size() >= count; },
                        DesktopRoad::kLimit);
    return cloud_.requests_for(method, path);
  }

  // Waits until `script` returns `expected` in the page (object members in any order: the
  // driver's answers come back with their members sorted).
  bool page_returns(const std::string& script, const Json& expected) {
    // Parsing into plain nlohmann::json sorts object members by name, so only their content is
    // compared. Arrays keep their order, and a different order there still fails.
    const auto unordered = [](const Json& value) { return nlohmann::json::parse(value.dump()); };
    return testing::eventually(
        [&] { return unordered(road_->page(script)) == unordered(expected); }, DesktopRoad::kLimit);
  }

  // Declared first so that it goes last, after the cloud's server and its handlers.
  std::optional<BackOffice> office_;
  testing::FakeCloud cloud_;
  // Last member, so it would be destroyed before the cloud it talks to, even if TearDown() had not
  // already reset it.
  std::optional<DesktopRoad> road_;
};

TEST_F(AdminRoad, ManagesAffiliatesReadsOperationsAndImportsABill) {
  ASSERT_TRUE(road_->start_backend({{"VOSKETRA_CLOUD_BASE_URL", cloud_.origin()}}));
  road_->start_shell();
  ASSERT_TRUE(road_->sign_in_at_gate(kPhone, kPassword));
  // The first set-up is for recording; the administrator looks at the back office first.
  ASSERT_TRUE(road_->press(".first-setup", "暂时跳过，先查看客户端")) << road_->diagnostics();
  ASSERT_TRUE(road_->page_shows("return document.querySelector('.first-setup') === null;"));
  // The five entries must stand next to each other in exactly this order; others may come before
  // or after them.
  ASSERT_TRUE(road_->page_shows(R"JS(
    const entries = [...document.querySelectorAll("nav[aria-label='主导航'] button")].map((b) => b.textContent.trim());
    return ["字幕词库", "分销中心", "分销管理", "运营与统计", "账户"].every((name, i) => entries.indexOf(name) === entries.indexOf("字幕词库") + i);
  )JS"))
      << road_->diagnostics();

  // 1. The affiliate centre: the affiliate's own commissions from the cloud.
  ASSERT_TRUE(road_->open_page("分销中心")) << road_->diagnostics();
  // The whole map is compared, so an extra or missing card fails as well as a wrong figure. The
  // values are the buckets from affiliate(): 12345 fen in 5 orders must read "5 笔" and ¥123.45.
  ASSERT_TRUE(page_returns(kCards, Json{{"待结算佣金", {"3 笔", "¥42.00 正在结算周期内"}},
                                        {"可提现佣金", {"5 笔", "¥123.45 已满足提现条件"}},
                                        {"累计已提现", {"10 笔", "¥500.00 已完成结算"}},
                                        {"退款追缴中", {"0 笔", "¥0.00 待核对"}}}))
      << road_->page(kCards).dump() << road_->diagnostics();
  EXPECT_TRUE(road_->text_shown("最低提现金额 ¥100.00"));
  // The cloud sent 02:30 UTC; the page has to show Beijing time, eight hours later.
  EXPECT_TRUE(road_->text_shown("2026-11-20 10:30 · ¥500.00"));
  EXPECT_TRUE(road_->text_shown("已到账"));
  EXPECT_TRUE(road_->text_shown("验证码只发送到当前账号手机号 138****0001"));
  // The account is not bound yet, so the payout button must be present but disabled.
  EXPECT_TRUE(
      road_->page_shows("return buttonNamed(document, '请先绑定支付宝')?.disabled === true;"));
  ASSERT_TRUE(road_->picture("01-affiliate-centre", "我的分销运营情况"));

  // 2. Binding the payout account: the SMS code, then the binding, with the bodies the
  // cloud must receive.
  ASSERT_TRUE(road_->page_shows(
      "return document.querySelector(\"button[aria-label='刷新提现绑定图形验证码'] img\") !== "
      "null;"))
      << road_->diagnostics();
  // Typed in lower case on purpose; the request checked below must carry "7K2P".
  ASSERT_EQ(road_->page(R"JS(
    const form = document.querySelector(".payout-binding");
    form.scrollIntoView({ block: "start" });
    setValue(form.querySelector("input[placeholder='输入图中4位字符']"), "7k2p");
    return true;
  )JS"),
            true);
  ASSERT_TRUE(road_->press(".payout-binding", "发送验证码")) << road_->diagnostics();
  ASSERT_TRUE(road_->text_shown("验证码已发送到当前账号手机号 138****0001"))
      << road_->diagnostics();
  auto requests = received("POST", "/v1/affiliate/alipay/bind-code");
  // Exactly one: a second code request from the same press would fail here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json(), (Json{{"captcha_token", "captcha-1"}, {"captcha_answer", "7K2P"}}));
  // The blanks around the identity and the name are deliberate. The body the cloud receives must
  // have them trimmed.
  ASSERT_EQ(road_->page(R"JS(
    const form = document.querySelector(".payout-binding");
    setValue(form.querySelector("input[placeholder='支付宝登录手机号或邮箱']"), "  seller@example.cn ");
    setValue(form.querySelector("input[placeholder='必须与支付宝实名认证一致']"), " 张三 ");
    setValue(form.querySelector("input[placeholder='6位短信验证码']"), "246810");
    return true;
  )JS"),
            true);
  ASSERT_TRUE(road_->picture("02-payout-binding", "绑定支付宝收款资料"));
  ASSERT_TRUE(road_->press(".payout-binding", "短信验证并保存")) << road_->diagnostics();
  ASSERT_TRUE(road_->text_shown("支付宝收款账号已通过短信验证")) << road_->diagnostics();
  requests = received("POST", "/v1/affiliate/alipay/bind");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json(), (Json{{"identity", "seller@example.cn"},
                                      {"identity_type", "ALIPAY_LOGON_ID"},
                                      {"real_name", "张三"},
                                      {"verification_code", kSmsCode}}));
  // The masked text comes from the cloud's answer, not from what was typed, so it shows that the
  // page took over the account the bind call returned.
  ASSERT_TRUE(road_->text_shown("sel***@example.cn · *三")) << road_->diagnostics();
  EXPECT_TRUE(road_->text_shown("已于 2026-12-01 12:00 通过当前账号手机号验证"));
  EXPECT_TRUE(road_->page_shows("return document.querySelector('.payout-binding') === null;"));
  ASSERT_TRUE(road_->page_shows(
      "document.querySelector('.payout-account').scrollIntoView({ block: 'start' });"
      "return true;"));
  ASSERT_TRUE(road_->picture("03-payout-account-bound", "已验证的支付宝收款资料"));

  // 3. A payout, once the account is bound: one call carrying a fresh idempotency key.
  ASSERT_TRUE(road_->press("#affiliate-withdrawal", "申请支付宝自动提现")) << road_->diagnostics();
  // BackOffice scripts no handler for the payout route, so this success does not come from its
  // model and leaves the available amount there unchanged.
  ASSERT_TRUE(road_->text_shown("结算申请已提交")) << road_->diagnostics();
  requests = received("POST", "/v1/affiliate/payout");
  ASSERT_EQ(requests.size(), 1u);
  const Json payout = requests[0].json();
  // The key must be the only member: the page sends no amount along with it.
  ASSERT_EQ(payout.size(), 1u) << payout.dump();
  EXPECT_TRUE(std::regex_match(
      payout.value("idempotency_key", ""),
      std::regex("affiliate-payout-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << payout.dump();

  // 4. Affiliate management: every affiliate's figures and their sums.
  ASSERT_TRUE(road_->open_page("分销管理")) << road_->diagnostics();
  ASSERT_TRUE(page_returns(kCards, Json{{"已开通分销商", {"2 位", "仅支持直接开通已注册账号"}},
                                        {"冻结佣金", {"¥52.00", "佣金入账后冻结 48 小时"}},
                                        {"可提现佣金", {"¥123.45", "等待分销商发起提现"}},
                                        {"累计已结算", {"¥700.00", "30% 单层佣金"}}}))
      << road_->page(kCards).dump() << road_->diagnostics();
  // Joins a cell's child nodes with "|", so that a main value and the small text beside it stay
  // apart: "¥42.00|3 笔".
  const std::string rows = R"JS(
    return [...document.querySelectorAll(".affiliates-admin-page tbody tr")].map((row) =>
      [...row.querySelectorAll("td")].map((cell) => [...cell.childNodes].map((node) => node.textContent).join("|")));
  )JS";
  // The second row checks the substitutes: an empty name is shown as 未命名 and the email stands in
  // for the missing phone. Its status is expected as the raw word "suspended".
  EXPECT_EQ(road_->page(rows),
            (Json{{"运营管理员|138****0001", "华南优选", "已开通", "¥42.00|3 笔", "¥123.45|5 笔",
                   "¥500.00|10 笔", "2026-10-01 09:00"},
                  {"未命名|east@example.cn", "华东分销", "suspended", "¥10.00|1 笔", "¥0.00|0 笔",
                   "¥200.00|4 笔", "2026-10-15 16:00"}}));
  // For the affiliate without a name the button's label must say 分销商 and must not fall back to the
  // email.
  EXPECT_TRUE(road_->page_shows(
      "return document.querySelector(\"button[aria-label='编辑运营管理员的结算主体']\") !== null "
      "&& document.querySelector(\"button[aria-label='编辑east@example.cn的结算主体']\") === null "
      "&& document.querySelector(\"button[aria-label='编辑分销商的结算主体']\") !== null;"));
  ASSERT_TRUE(road_->picture("04-affiliates", "分销商数据"));

  // 5. Operations and statistics for the last seven days.
  ASSERT_TRUE(road_->open_page("运营与统计")) << road_->diagnostics();
  ASSERT_TRUE(road_->press("[aria-label='运营数据时间范围']", "近7天")) << road_->diagnostics();
  std::string seven_days;
  // Looks through every read so far, because opening the page may already have caused one for
  // another period. Only a read that spans exactly 7 * 86400 = 604800 seconds with limit 100
  // counts.
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& request : cloud_.requests_for("GET", "/v1/admin/operations")) {
          const long long start = utc_seconds(query_value(request.target, "start_at"));
          const long long end = utc_seconds(query_value(request.target, "end_at"));
          if (query_value(request.target, "limit") == "100" && start > 0 &&
              end - start == 7 * 86400) {
            // The end instant is exclusive, so the last day shown is one day earlier. A read from
            // 2026-12-08 to 2026-12-15, both at midnight in Beijing, must be labelled 2026-12-08 至
            // 2026-12-14.
            seven_days = "统计范围：" + beijing_day(start) + " 至 " + beijing_day(end - 86400) +
                         "，已排除管理员账号产生的数据。";
            return true;
          }
        }
        return false;
      },
      DesktopRoad::kLimit))
      << "no seven-day read reached the cloud";
  EXPECT_TRUE(road_->text_shown(seven_days)) << seven_days << "\n" << road_->diagnostics();
  ASSERT_TRUE(page_returns(kFigures, Json{{"活跃客户", "37"}})) << road_->diagnostics();
  ASSERT_TRUE(road_->picture("05-operations", "活跃客户"));

  ASSERT_TRUE(road_->press("[aria-label='管理员运营二级菜单']", "模型与账单"));
  // The same script now has to return the cost figures alone: 活跃客户 must be gone, since an
  // additional label would make the maps differ.
  ASSERT_TRUE(page_returns(kFigures, Json{{"所选区间每条AI成本", "¥0.85"},
                                          {"成本告警线", "¥1.45"},
                                          {"成本样本成片", "120"},
                                          {"官方账单实付", "¥96.30"},
                                          {"每条供应商成本", "¥0.80"},
                                          {"DeepSeek 余额差额（临时）", "¥3.20"}}))
      << road_->page(kFigures).dump() << road_->diagnostics();
  EXPECT_TRUE(road_->text_shown("deepseek · deepseek-chat · 卖点分析 · 118/120 次成功 · 北京时间"));
  EXPECT_TRUE(road_->text_shown("¥12.3456 估算"));
  EXPECT_TRUE(road_->text_shown("待次日快照"));
  ASSERT_TRUE(road_->picture("06-costs", "导入供应商官方账单"));

  // 6. A provider bill, generated as a file and chosen through the page's file input.
  const fs::path bill = road_->output() / "deepseek-amount-2026-11.csv";
  // Written to the output directory, next to the pictures, so the exact bill can be looked at
  // after a failed run.
  testing::write_file(bill, generated_bill());
  ASSERT_EQ(road_->page(R"JS(
    const month = document.querySelector("input[aria-label='账期']");
    setValue(month, "2026-11");
    return true;
  )JS"),
            true);
  // Waits for the month to hold before a file is chosen, because choosing one starts the import
  // and both calls must carry this billing period.
  ASSERT_TRUE(road_->page_shows(
      "return document.querySelector(\"input[aria-label='账期']\").value === '2026-11';"));
  // A script cannot open the file dialog, so the file is built in the page and handed over through
  // a DataTransfer, whose list the input accepts. Assigning files fires no event, hence the
  // explicit change event. Dumping the text as a JSON string escapes its quotes and line breaks,
  // which makes it a valid JavaScript literal.
  ASSERT_EQ(road_->page(R"JS(
    const input = document.querySelector(".bill-import input[type=file]");
    input.scrollIntoView({ block: "center" });
    const transfer = new DataTransfer();
    transfer.items.add(new File([)JS" +
                        Json(testing::read_file(bill)).dump() +
                        R"JS(], "deepseek-amount-2026-11.csv", { type: "text/csv" }));
    input.files = transfer.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    return true;
  )JS"),
            true)
      << road_->diagnostics();
  ASSERT_TRUE(road_->text_shown("已读取 60 行，新增 60 行，按上游请求号对账 54 行"))
      << road_->diagnostics();
  // Waits for both calls, as the first alone would already satisfy the default count of one.
  requests = received("POST", "/v1/admin/ai-bills/import", 2);
  ASSERT_EQ(requests.size(), 2u);
  std::vector<Json> lines;
  for (std::size_t call = 0; call < requests.size(); ++call) {
    const Json body = requests[call].json();
    EXPECT_EQ(body.value("provider", ""), "deepseek");
    EXPECT_EQ(body.value("billing_period", ""), "2026-11");
    // The calls are taken in the order they arrived: the first must hold rows 1 to 50 and the
    // second rows 51 to 60.
    ASSERT_EQ(body["lines"].size(), call == 0 ? 50u : 10u);
    for (const Json& line : body["lines"]) {
      lines.push_back(line);
    }
  }
  // An assertion that stops the test, since the loop below indexes up to kBillRows - 1.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBillRows));
  for (int row = 1; row <= kBillRows; ++row) {
    EXPECT_EQ(lines[row - 1], expected_line(row)) << "row " << row;
  }
  // Checks the model's side too: every line was accepted once and none was stored twice.
  EXPECT_EQ(office_->bill_lines().size(), static_cast<std::size_t>(kBillRows));
  // The figures are read again after the import and show the bill.
  ASSERT_TRUE(road_->text_shown("官方账单 · deepseek · deepseek-chat · 54/60 行已对账"))
      << road_->diagnostics();
  // The sum of 0.01 to 0.60 yuan, counted by the model from the lines it received, so a lost or
  // altered amount would show here.
  EXPECT_TRUE(road_->text_shown("¥18.3000 实际"));
  // The input has to be emptied after the import; a browser fires no change event when the same
  // file is chosen again while it is still selected.
  EXPECT_TRUE(road_->page_shows(
      "return document.querySelector(\".bill-import input[type=file]\").value === '';"));
  ASSERT_TRUE(road_->picture("07-bill-imported", "按上游请求号对账 54 行"));

  // 7. The audit record of the same period.
  ASSERT_TRUE(road_->press("[aria-label='管理员运营二级菜单']", "操作审计"));
  // The scripted operations answer holds a single audit event, which is why the picture below
  // waits for "1 / 1".
  ASSERT_TRUE(road_->text_shown("用户与管理员操作")) << road_->diagnostics();
  EXPECT_TRUE(road_->text_shown("affiliate.promote"));
  ASSERT_TRUE(road_->picture("08-audit", "按时间倒序显示 1 / 1 条"));
}

}  // namespace
}  // namespace vosketra
