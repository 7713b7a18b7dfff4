#include "core/cloud_gateway_commerce.hpp"

#include <string>
#include <vector>

#include "core/cloud_gateway.hpp"

namespace vosketra::cloud_gateway {

namespace commerce = cloud_gateway_commerce;

Json CloudGateway::invite_snapshot() { return request("GET", "/v1/invites/me"); }

Json CloudGateway::affiliate_snapshot() { return request("GET", "/v1/affiliate/me"); }

void CloudGateway::refresh_commerce_snapshot() noexcept {
  try {
    const auto session = account_session::load_session();
    if (!session) {
      return;
    }
    const std::string user_id = account_session::session_user_id(session);
    Json updates = Json::object();
    std::vector<std::string> removals;
    // Each snapshot stands alone: one that cannot be fetched keeps its cached value.
    const auto fetch = [&](std::string_view member, Json (CloudGateway::*call)()) {
      try {
        updates[std::string(member)] = (this->*call)();
      } catch (const CloudGatewayError&) {
      }
    };
    fetch(commerce::kInviteMember, &CloudGateway::invite_snapshot);
    const Json& account = json_text::object_or_empty(*session, "account");
    const Json* admin_flag =
        json_text::member(json_text::object_or_empty(account, "user"), "is_admin");
    const bool is_admin = admin_flag != nullptr && admin_flag->is_boolean() && admin_flag->get<bool>();
    if (!is_admin) {
      // Rights withdrawn since the last refresh must not leave the back office on screen.
      removals.assign(commerce::kAdminMembers.begin(), commerce::kAdminMembers.end());
    }
    fetch(commerce::kAffiliateMember, &CloudGateway::affiliate_snapshot);
    account_session::merge_session_fields(updates, removals, user_id);
  } catch (const std::exception&) {
    // The snapshots are a convenience of the account screens; their refresh never fails.
  }
}

}  // namespace vosketra::cloud_gateway
