// The fake cloud's invite, affiliate and administrator routes: a small model of one signed-in
// account's affiliate centre and of the administrator's back office.
#include "base/text.hpp"
#include "fakes/fake_cloud.hpp"

namespace vosketra::testing {
namespace {

// Only a JSON boolean true counts: a missing user, a missing flag or the text "true" means not an
// administrator.
bool is_admin(const Json& account) {
  const Json* user = json_text::member(account, "user");
  const Json* flag = user == nullptr ? nullptr : json_text::member(*user, "is_admin");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// A body that is not a JSON object becomes an empty one, because the value() calls in
// commerce_reply throw on other JSON types.
Json body_of(const RecordedCloudRequest& request) {
  try {
    const Json body = request.json();
    return body.is_object() ? body : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// Escapes are kept: "/v1/admin/ai-costs?from=1" gives "from=1", and a target without "?" gives "".
std::string query_of(const RecordedCloudRequest& request) {
  const auto mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

}  // namespace

void FakeCloud::set_admin(bool admin) {
  std::lock_guard lock(mutex_);
  account_["user"]["is_admin"] = admin;
}

// The token is checked before the administrator flag, so a bad token gets 401 on administrator
// routes too, and a non-administrator gets 403 even for an administrator path that matches no
// route below. Do not call set_admin from here: it would lock mutex_ a second time in the same
// thread.
std::optional<CloudReply> FakeCloud::commerce_reply(const RecordedCloudRequest& request) {
  const std::string& path = request.path;
  const bool admin_route = path.starts_with("/v1/admin/");
  const bool own_route = path == "/v1/invites/me" || path.starts_with("/v1/affiliate/");
  if (!admin_route && !own_route) {
    return std::nullopt;
  }
  // Without the empty check, a request with no token would match while nobody is signed in, as
  // both texts are "".
  if (access_token_.empty() || request.bearer() != access_token_) {
    return CloudReply::error(401, "访问令牌无效", "token_invalid");
  }
  const std::string user_id = json_text::text_or(account_["user"], "id");
  if (admin_route && !is_admin(account_)) {
    return CloudReply::error(403, "需要管理员权限", "admin_required");
  }
  const std::string key = request.method + " " + path;
  const Json body = body_of(request);
  // Built anew at each call, so the profile route answers with the name it has just stored. The
  // balance is fixed, 12345 against a minimum of 10000, however many payouts are made.
  const auto affiliate = [&] {
    return Json{{"user_id", user_id},
                {"settlement_name", settlement_name_},
                {"balance_fen", 12345},
                {"minimum_payout_fen", 10000},
                {"payout_account", payout_account_}};
  };
  if (key == "GET /v1/invites/me") {
    return CloudReply::json(200, Json{{"invite_code", "INV-" + user_id}, {"used_count", 2}});
  }
  if (key == "GET /v1/affiliate/me") {
    return CloudReply::json(200, affiliate());
  }
  if (key == "POST /v1/affiliate/profile") {
    settlement_name_ = json_text::text_or(body, "settlement_name");
    return CloudReply::json(200, affiliate());
  }
  if (key == "POST /v1/affiliate/payout") {
    ++payouts_;
    return CloudReply::json(200, Json{{"payout_id", "payout-" + std::to_string(payouts_)},
                                      {"amount_fen", 12345},
                                      {"status", "pending"}});
  }
  if (key == "POST /v1/affiliate/alipay/bind-code") {
    if (json_text::text_or(body, "captcha_answer") != "7K2P") {
      return CloudReply::error(400, "图形验证码错误", "captcha_invalid");
    }
    return CloudReply::json(200, Json{{"sent", true}, {"retry_after_seconds", 60}});
  }
  if (key == "POST /v1/affiliate/alipay/bind") {
    // This code is separate from kVerificationCode. No earlier bind-code call is needed, and a
    // wrong code keeps the account bound before.
    if (json_text::text_or(body, "verification_code") != "246810") {
      return CloudReply::error(400, "短信验证码错误", "code_invalid");
    }
    payout_account_ = Json{{"identity", json_text::text_or(body, "identity")},
                           {"identity_type", json_text::text_or(body, "identity_type")},
                           {"real_name", json_text::text_or(body, "real_name")}};
    return CloudReply::json(200, payout_account_);
  }
  const auto affiliate_list = [&] { return Json{{"affiliates", affiliates_}}; };
  if (key == "GET /v1/admin/affiliates") {
    return CloudReply::json(200, affiliate_list());
  }
  if (key == "GET /v1/admin/operations") {
    return CloudReply::json(200, Json{{"query", query_of(request)}, {"orders", Json::array()}});
  }
  if (key == "GET /v1/admin/ai-costs") {
    return CloudReply::json(200, Json{{"query", query_of(request)}, {"total_cost_cny", 1.25}});
  }
  if (key == "POST /v1/admin/affiliates/promote") {
    // Nothing looks for an earlier entry, so identifier "a" promoted twice lists "promoted-a"
    // twice.
    affiliates_.push_back(Json{{"user_id", "promoted-" + json_text::text_or(body, "identifier")},
                               {"settlement_name", json_text::text_or(body, "settlement_name")}});
    return CloudReply::json(200, affiliate_list());
  }
  if (key == "POST /v1/admin/affiliates/profile") {
    for (Json& entry : affiliates_) {
      // An unknown user_id changes nothing and still gets 200; a missing one reads as null, which
      // equals no promoted id.
      if (entry["user_id"] == body.value("user_id", Json())) {
        entry["settlement_name"] = body.value("settlement_name", Json());
      }
    }
    return CloudReply::json(200, affiliate_list());
  }
  if (key == "POST /v1/admin/ai-bills/import") {
    const Json* lines = json_text::member(body, "lines");
    // An empty array passes and reports 0 imported lines; lines are counted, not stored.
    if (lines == nullptr || !lines->is_array()) {
      return CloudReply::error(400, "账单明细无效", "lines_invalid");
    }
    return CloudReply::json(
        200, Json{{"provider", body.value("provider", Json())}, {"imported_lines", lines->size()}});
  }
  // A reply rather than nullopt, since the prefix has already claimed the route; a wrong method on
  // a known path ends here too.
  return CloudReply::error(404, "not found");
}

}  // namespace vosketra::testing
