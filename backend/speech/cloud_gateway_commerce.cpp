/*
 * Sends the invite, affiliate, payout and administrator calls through CloudGateway::request and
 * keeps copies of some replies in the stored session. The GET helpers just return the reply;
 * storing it is left to their callers. Writes that change affiliate data send first and touch the
 * stored copies only once the request has returned, either by a direct merge or through
 * refresh_commerce_snapshot. Each merge carries a user id taken from the session, and a follow-up
 * fetch that fails leaves its member out of the merge.
 */
#include "speech/cloud_gateway_commerce.hpp"

#include <functional>
#include <optional>

#include "base/text.hpp"
#include "config/account_session.hpp"

namespace vosketra::cloud_gateway {
namespace {

using account_session::load_session;
using account_session::merge_session_fields;
using account_session::session_user_id;

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Tests fixed ASCII ranges, so the result doesn't depend on the locale and every byte from 0x80 up
// is escaped.
bool unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b+é" gives
// "a+b%2B%C3%A9". A literal plus has to be escaped because a bare one stands for a space.
std::string form_encode(std::string_view value) {
  std::string encoded;
  for (const char raw : value) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and ch >> 4
    // would index before the start of kHexDigits.
    const auto ch = static_cast<unsigned char>(raw);
    if (unreserved(ch)) {
      encoded.push_back(raw);
    } else if (ch == ' ') {
      encoded.push_back('+');
    } else {
      encoded.push_back('%');
      encoded.push_back(kHexDigits[ch >> 4]);
      encoded.push_back(kHexDigits[ch & 0x0F]);
    }
  }
  return encoded;
}

// Walks account, user, is_admin and answers false as soon as a level is missing. The type is
// checked before get<bool>, which throws on other types, so 1 or "true" doesn't count as
// administrator.
bool is_admin(const std::optional<Json>& session) {
  if (!session) {
    return false;
  }
  const Json* account = json_text::member(*session, "account");
  const Json* user = account == nullptr ? nullptr : json_text::member(*account, "user");
  const Json* flag = user == nullptr ? nullptr : json_text::member(*user, "is_admin");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

std::string current_user_id() { return session_user_id(load_session()); }

// A snapshot fetch inside a refresh: any cloud failure (an ended session included) leaves
// the cached member as it was.
std::optional<Json> fetch_quietly(const std::function<Json()>& fetch) {
  try {
    return fetch();
  } catch (const CloudGatewayError&) {
    return std::nullopt;
  }
}

// After an administrator's write: the reply is the new affiliate list, and the operations
// snapshot is fetched afresh to go with it.
Json store_admin_write(CloudGateway& gateway, const std::string& user_id, Json reply) {
  // The reply is copied here because it is also the return value. If the operations fetch fails,
  // its key stays out of the updates and the new affiliate list is merged alone.
  Json updates = Json::object();
  updates["admin_affiliates"] = reply;
  if (auto operations = fetch_quietly([&] { return admin_operations_snapshot(gateway); })) {
    updates["admin_operations"] = std::move(*operations);
  }
  merge_session_fields(updates, {}, user_id);
  return reply;
}

}  // namespace

// Keeps the order of the pairs and drops those with an empty value: limit=50, an empty start_at
// and end_at="a b" give "limit=50&end_at=a+b". The separator depends on the text built so far, so
// a dropped first pair leaves no leading ampersand.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (value.empty()) {
      continue;
    }
    if (!query.empty()) {
      query.push_back('&');
    }
    query += form_encode(name) + "=" + form_encode(value);
  }
  return query;
}

Json invite_snapshot(CloudGateway& gateway) { return gateway.request("GET", "/v1/invites/me"); }

Json affiliate_snapshot(CloudGateway& gateway) {
  return gateway.request("GET", "/v1/affiliate/me");
}

Json admin_affiliate_snapshot(CloudGateway& gateway) {
  return gateway.request("GET", "/v1/admin/affiliates");
}

Json admin_operations_snapshot(CloudGateway& gateway, const std::string& start_at,
                               const std::string& end_at, long long limit) {
  // The limit is sent as given, zero included, since its text is never empty; a blank time bound
  // disappears from the query after trimming.
  const std::string query = form_query({{"limit", std::to_string(limit)},
                                        {"start_at", text::trim(start_at)},
                                        {"end_at", text::trim(end_at)}});
  return gateway.request("GET", "/v1/admin/operations?" + query);
}

Json admin_ai_cost_snapshot(CloudGateway& gateway, const std::string& start_at,
                            const std::string& end_at) {
  const std::string query =
      form_query({{"start_at", text::trim(start_at)}, {"end_at", text::trim(end_at)}});
  return gateway.request("GET", "/v1/admin/ai-costs?" + query);
}

Json import_admin_provider_bills(CloudGateway& gateway, const std::string& provider,
                                 const std::string& billing_period, const Json& lines) {
  Json body = Json::object();
  body["provider"] = text::to_lower(text::trim(provider));
  body["billing_period"] = text::trim(billing_period);
  body["lines"] = lines;
  return gateway.request("POST", "/v1/admin/ai-bills/import", body);
}

Json promote_affiliate(CloudGateway& gateway, const std::string& identifier,
                       const std::string& settlement_name) {
  // Read before the write goes out, so the id given to the merge is that of the account that
  // started it, even if the sign-in changes during the call.
  const std::string user_id = current_user_id();
  Json body = Json::object();
  body["identifier"] = identifier;
  body["settlement_name"] = settlement_name;
  return store_admin_write(gateway, user_id,
                           gateway.request("POST", "/v1/admin/affiliates/promote", body));
}

Json admin_update_affiliate_settlement_name(CloudGateway& gateway, const std::string& user_id,
                                            const std::string& settlement_name) {
  // Two ids are in play: user_id names the affiliate being edited and goes into the body, while
  // signed_in names the administrator whose session receives the reply.
  const std::string signed_in = current_user_id();
  Json body = Json::object();
  body["user_id"] = text::trim(user_id);
  body["settlement_name"] = text::collapse_whitespace(settlement_name);
  return store_admin_write(gateway, signed_in,
                           gateway.request("POST", "/v1/admin/affiliates/profile", body));
}

Json request_affiliate_payout(CloudGateway& gateway, const std::string& idempotency_key) {
  Json body = Json::object();
  body["idempotency_key"] = text::trim(idempotency_key);
  // Limits the call to one transport attempt. retry_auth keeps its default of true, so a 401 can
  // still send the body again after a token refresh, with the same idempotency key.
  RequestOptions once;
  once.transport_attempts = 1;
  Json reply = gateway.request("POST", "/v1/affiliate/payout", body, once);
  refresh_commerce_snapshot(gateway);
  return reply;
}

Json update_affiliate_settlement_name(CloudGateway& gateway, const std::string& settlement_name) {
  Json body = Json::object();
  body["settlement_name"] = text::trim(settlement_name);
  Json reply = gateway.request("POST", "/v1/affiliate/profile", body);
  merge_session_fields(Json{{"affiliate", reply}}, {}, current_user_id());
  return reply;
}

Json request_affiliate_payout_bind_code(CloudGateway& gateway, const std::string& captcha_token,
                                        const std::string& captcha_answer) {
  Json body = Json::object();
  body["captcha_token"] = text::trim(captcha_token);
  body["captcha_answer"] = text::trim(captcha_answer);
  return gateway.request("POST", "/v1/affiliate/alipay/bind-code", body);
}

Json bind_affiliate_payout_account(CloudGateway& gateway, const std::string& identity,
                                   const std::string& real_name,
                                   const std::string& verification_code,
                                   const std::string& identity_type) {
  // Trimming comes before the empty test, so an identity type of blanks also falls back to the
  // default; " abc " is sent as "ABC".
  std::string type = text::to_upper_ascii(text::trim(identity_type));
  if (type.empty()) {
    type = kDefaultPayoutIdentityType;
  }
  Json body = Json::object();
  body["identity"] = text::trim(identity);
  body["identity_type"] = type;
  body["real_name"] = text::trim(real_name);
  body["verification_code"] = text::trim(verification_code);
  Json reply = gateway.request("POST", "/v1/affiliate/alipay/bind", body);
  refresh_commerce_snapshot(gateway);
  return reply;
}

// Gathers every reply first and merges once at the end. Without a stored session it returns before
// any request. Cloud errors are absorbed per fetch, so one failure doesn't stop the others; the
// outer handler takes the remaining standard exceptions, which lets callers return their own reply
// afterwards.
void refresh_commerce_snapshot(CloudGateway& gateway) {
  try {
    const auto session = load_session();
    if (!session) {
      return;
    }
    const std::string user_id = session_user_id(session);
    Json updates = Json::object();
    std::vector<std::string> removals;
    if (auto invite = fetch_quietly([&] { return invite_snapshot(gateway); })) {
      updates["invite"] = std::move(*invite);
    }
    // Decided from the session loaded above, so an administrator flag that changes during these
    // fetches takes effect at the next refresh.
    if (is_admin(session)) {
      if (auto affiliates = fetch_quietly([&] { return admin_affiliate_snapshot(gateway); })) {
        updates["admin_affiliates"] = std::move(*affiliates);
      }
      if (auto operations = fetch_quietly([&] { return admin_operations_snapshot(gateway); })) {
        updates["admin_operations"] = std::move(*operations);
      }
    } else {
      // Administrator rights are the server's to withdraw; an earlier administrator's data
      // must not stay on a computer the next account uses.
      removals = {"admin_affiliates", "admin_operations"};
    }
    if (auto affiliate = fetch_quietly([&] { return affiliate_snapshot(gateway); })) {
      updates["affiliate"] = std::move(*affiliate);
    }
    // Runs even when every fetch failed: updates is then empty, but for a non-administrator the
    // removals still have to be applied.
    merge_session_fields(updates, removals, user_id);
  } catch (const std::exception&) {
    // The refresh follows a change that has already succeeded; its own failure (a session
    // store that cannot be locked) must not turn that into an error.
  }
}

}  // namespace vosketra::cloud_gateway
