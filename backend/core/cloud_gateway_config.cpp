/*
 * Turns the gateway's replies about the settings document into an AccountConfigState. Each call
 * sends its request through the gateway and hands the reply to state_of; the version found there
 * can serve as the base_version of the next save. Errors of the gateway pass through to the
 * caller.
 */
#include "core/cloud_gateway_config.hpp"

#include <string>

#include "core/text.hpp"

namespace vosketra::cloud_gateway {
namespace {

using json_text::member_or_null;

// Servers have sent the version as a number and as digits; anything else reads as 0.
long long version_of(const Json& value) {
  if (json_text::is_integer(value)) {
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    return static_cast<long long>(value.get<double>());
  }
  if (value.is_string()) {
    // At most 18 digits stay below the 19-digit maximum of long long, so stoll cannot overflow. "
    // 42 " reads as 42, while "-1" and "4a" fail the digit test and read as 0.
    const std::string digits = text::trim(value.get<std::string>());
    if (!digits.empty() && digits.size() <= 18 && text::is_ascii_digits(digits)) {
      return std::stoll(digits);
    }
  }
  return 0;
}

AccountConfigState state_of(const Json& reply, bool exists) {
  AccountConfigState state;
  state.exists = exists;
  state.version = version_of(member_or_null(reply, "version"));
  state.document = member_or_null(reply, "document");
  const Json& hash = member_or_null(reply, "content_hash");
  state.content_hash = hash.is_null() ? std::string() : json_text::as_text(hash);
  return state;
}

}  // namespace

AccountConfigState account_config(CloudGateway& gateway, const std::string& expected_user_id) {
  RequestOptions options;
  options.transport_attempts = 3;
  options.expected_user_id = expected_user_id;
  const Json reply = gateway.request("GET", std::string(kAccountConfigPath), std::nullopt, options);
  const Json& exists = member_or_null(reply, "exists");
  return state_of(reply, exists.is_boolean() && exists.get<bool>());
}

AccountConfigState save_account_config(CloudGateway& gateway, const Json& document,
                                       long long base_version,
                                       const std::string& expected_user_id) {
  // transport_attempts stays at 1 here: if a first attempt was stored but its answer got lost, a
  // second would carry a base_version that is already stale.
  RequestOptions options;
  options.expected_user_id = expected_user_id;
  Json body = Json::object();
  body["base_version"] = base_version;
  body["document"] = document;
  return state_of(gateway.request("POST", std::string(kAccountConfigPath), body, options), true);
}

}  // namespace vosketra::cloud_gateway
