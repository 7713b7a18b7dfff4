#include "core/cloud_gateway_commerce.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vosketra::cloud_gateway {
namespace {

using account_session::load_session;
using account_session::session_user_id;

bool is_admin(const std::optional<Json>& session) {
  const Json& account = json_text::object_or_empty(*session, "account");
  const Json* flag = json_text::member(json_text::object_or_empty(account, "user"), "is_admin");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

Json invite_snapshot(CloudGateway& gateway) { return gateway.request("GET", "/v1/invites/me"); }

Json affiliate_snapshot(CloudGateway& gateway) {
  return gateway.request("GET", "/v1/affiliate/me");
}

void refresh_commerce_snapshot(CloudGateway& gateway) {
  try {
    const auto session = load_session();
    if (!session) {
      return;
    }
    const std::string user_id = session_user_id(session);
    Json updates = Json::object();
    std::vector<std::string> removals;
    // Each snapshot stands alone: one that cannot be fetched keeps its cached value.
    const auto fetch = [&](const char* member, Json (*call)(CloudGateway&)) {
      try {
        updates[member] = call(gateway);
      } catch (const CloudGatewayError&) {
      }
    };
    fetch("invite", invite_snapshot);
    if (!is_admin(session)) {
      // Administrator rights are the server's to withdraw; an earlier administrator's data
      // must not stay on a computer the next account uses.
      removals = {"admin_affiliates", "admin_operations"};
    }
    fetch("affiliate", affiliate_snapshot);
    account_session::merge_session_fields(updates, removals, user_id);
  } catch (const std::exception&) {
    // The snapshots are a convenience of the account screens; their refresh never fails.
  }
}

}  // namespace vosketra::cloud_gateway
