/*
 * Turns requests for the commerce routes into cloud calls and JSON replies. add_commerce_routes
 * registers each handler wrapped in a read or write time budget. A handler first takes its input
 * from the query or the JSON body, then usually goes through with_gateway, which gives the call a
 * fresh client; several writes then pass the reply through confirmed. The bill import works
 * differently: it checks the announced length first and calls the billing proxy with the
 * configuration directly. Bad input ends a handler early by throwing ValueError.
 */
#include "roles/local_commerce_api.hpp"

#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "roles/local_account_api.hpp"
#include "speech/cloud_gateway.hpp"
#include "speech/cloud_gateway_commerce.hpp"
#include "speech/provider_billing_proxy.hpp"

namespace vosketra::local_commerce_api {
namespace {

using cloud_gateway::CloudGateway;
using cloud_gateway::CloudGatewayError;
using local_api::DashboardHandler;

// A whole number as the front end writes it in a query: digits, one sign, blanks around.
std::optional<long long> whole_number(std::string_view value) {
  std::string digits = text::trim(value);
  bool negative = false;
  // Only one sign is removed, so "-12" gives -12, while "+-5" leaves "-5", which fails the digit
  // check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.erase(0, 1);
  }
  // Eighteen digits reach at most 999999999999999999, which fits in a long long, so std::stoll
  // below cannot throw out_of_range. Leading zeros count towards the 18. A lone sign or a blank
  // value leaves nothing and gives nullopt.
  if (digits.empty() || digits.size() > 18 || !text::is_ascii_digits(digits)) {
    return std::nullopt;
  }
  return std::stoll(digits) * (negative ? -1 : 1);
}

std::string body_text(const Json& body, std::string_view key) {
  return json_text::text_or(body, key);
}

// Runs `call` on a new cloud client built on the configuration this request started with.
template <typename Call>
Json with_gateway(DashboardHandler& handler, Call&& call) {
  // Declared before the gateway built on it, and so destroyed after it.
  const auto config = handler.server().config();
  CloudGateway gateway(*config);
  return call(gateway);
}

// Checks the row limit before any cloud client is made, so a malformed one costs no cloud call.
Json admin_operations(DashboardHandler& handler) {
  const auto& query = handler.request().query;
  const auto given = query.find("limit");
  // An absent limit takes the default, but one present and blank ("limit=") goes to whole_number,
  // yields nullopt and is refused. Looking in the query map directly keeps the two cases apart.
  const auto limit = given == query.end()
                         ? std::optional<long long>(cloud_gateway::kDefaultOperationsLimit)
                         : whole_number(given->second);
  if (!limit) {
    throw ValueError(std::string(kBadLimitMessage));
  }
  const std::string start_at = handler.query_value("start_at");
  const std::string end_at = handler.query_value("end_at");
  // Capturing by reference holds because with_gateway runs the lambda before it returns, while
  // these locals are still alive.
  return with_gateway(handler, [&](CloudGateway& gateway) {
    return cloud_gateway::admin_operations_snapshot(gateway, start_at, end_at, *limit);
  });
}

Json admin_ai_costs(DashboardHandler& handler) {
  const std::string start_at = handler.query_value("start_at");
  const std::string end_at = handler.query_value("end_at");
  return with_gateway(handler, [&](CloudGateway& gateway) {
    return cloud_gateway::admin_ai_cost_snapshot(gateway, start_at, end_at);
  });
}

// The reply under `member` with the route's confirmation.
Json confirmed(std::string_view message, std::string_view member, Json reply) {
  Json answer = Json::object();
  answer["message"] = message;
  answer[std::string(member)] = std::move(reply);
  return answer;
}

Json payout(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  // The arguments of confirmed are evaluated first, so when the cloud call throws, no confirmation
  // message is built. The other confirmed routes rely on this too.
  return confirmed("结算申请已提交", "payout", with_gateway(handler, [&](CloudGateway& gateway) {
                     // The key is passed on from the body; none is generated here.
                     return cloud_gateway::request_affiliate_payout(
                         gateway, body_text(body, "idempotency_key"));
                   }));
}

Json affiliate_profile(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  return confirmed("分销商名称已保存", "affiliate",
                   with_gateway(handler, [&](CloudGateway& gateway) {
                     return cloud_gateway::update_affiliate_settlement_name(
                         gateway, body_text(body, "settlement_name"));
                   }));
}

// Answers the cloud reply bare, without a message or a wrapping member.
Json bind_code(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  return with_gateway(handler, [&](CloudGateway& gateway) {
    return cloud_gateway::request_affiliate_payout_bind_code(
        gateway, body_text(body, "captcha_token"), body_text(body, "captcha_answer"));
  });
}

Json bind_payout_account(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  return confirmed(
      "支付宝收款账号已通过短信验证", "payout_account",
      with_gateway(handler, [&](CloudGateway& gateway) {
        return cloud_gateway::bind_affiliate_payout_account(
            gateway, body_text(body, "identity"), body_text(body, "real_name"),
            body_text(body, "verification_code"),
            json_text::text_or(body, "identity_type", cloud_gateway::kDefaultPayoutIdentityType));
      }));
}

Json promote(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  std::string identifier = body_text(body, "identifier");
  // "phone" is read only when "identifier" comes out empty; if a body holds both, "identifier"
  // wins.
  if (identifier.empty()) {
    identifier = body_text(body, "phone");
  }
  return confirmed("分销商已直接开通", "admin_affiliates",
                   with_gateway(handler, [&](CloudGateway& gateway) {
                     return cloud_gateway::promote_affiliate(gateway, identifier,
                                                             body_text(body, "settlement_name"));
                   }));
}

Json admin_profile(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  return confirmed("结算主体已保存", "admin_affiliates",
                   with_gateway(handler, [&](CloudGateway& gateway) {
                     // The account to rename is named by the body's user_id, whereas
                     // affiliate_profile sends only the name.
                     return cloud_gateway::admin_update_affiliate_settlement_name(
                         gateway, body_text(body, "user_id"), body_text(body, "settlement_name"));
                   }));
}

// A bill larger than one request may carry is refused from its announced length, before any
// of it is read, with advice the administrator can act on.
Json import_bills(DashboardHandler& handler) {
  const auto length = handler.request().header("Content-Length");
  if (length) {
    const auto bytes = whole_number(*length);
    // A length of exactly kMaxBodyBytes passes. With no header, or one whole_number cannot read,
    // this check is skipped and read_json_body takes over.
    if (bytes && *bytes > static_cast<long long>(local_api::kMaxBodyBytes)) {
      throw ValueError(std::string(kBillImportTooLargeMessage));
    }
  }
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  return provider_billing_proxy::import_provider_bills(*config, body);
}

}  // namespace
}  // namespace vosketra::local_commerce_api

namespace vosketra::local_api {

// Writes that change a cached snapshot of the account screens empty the status snapshot,
// which shows them.
void add_commerce_routes(RouteTable& routes) {
  namespace commerce = local_commerce_api;
  using local_account_api::within_page_budget;
  // Takes a plain function pointer, so a handler must be a free function or a lambda without
  // captures.
  const auto read = [](Json (*serve)(DashboardHandler&)) {
    return within_page_budget(cloud_gateway::kPageReadCloudBudget, serve);
  };
  const auto write = [](Json (*serve)(DashboardHandler&)) {
    return within_page_budget(cloud_gateway::kPageWriteCloudBudget, serve);
  };
  routes.add_get_json("/api/account/admin/operations", read(commerce::admin_operations));
  routes.add_get_json("/api/account/admin/ai-costs", read(commerce::admin_ai_costs));
  routes.add_post("/api/account/affiliate/payout", write(commerce::payout), CacheEffect::empties);
  routes.add_post("/api/account/affiliate/profile", write(commerce::affiliate_profile),
                  CacheEffect::empties);
  // Registered without CacheEffect::empties, unlike the bind route below, which changes the payout
  // account.
  routes.add_post("/api/account/affiliate/alipay/bind-code", write(commerce::bind_code));
  routes.add_post("/api/account/affiliate/alipay/bind", write(commerce::bind_payout_account),
                  CacheEffect::empties);
  routes.add_post("/api/account/admin/affiliates/promote", write(commerce::promote),
                  CacheEffect::empties);
  routes.add_post("/api/account/admin/affiliates/profile", write(commerce::admin_profile),
                  CacheEffect::empties);
  routes.add_post("/api/account/admin/ai-bills/import", write(commerce::import_bills));
}

}  // namespace vosketra::local_api
