// The invite, affiliate and administrator part of the cloud client: the member names of the
// snapshots the stored session caches for the account screens, and the query encoding of the
// administrator's GETs. The calls themselves are CloudGateway methods (defined in
// cloud_gateway_commerce.cpp). Thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vosketra::cloud_gateway_commerce {

inline constexpr std::string_view kInviteMember = "invite";
inline constexpr std::string_view kAffiliateMember = "affiliate";
inline constexpr std::string_view kAdminAffiliatesMember = "admin_affiliates";
inline constexpr std::string_view kAdminOperationsMember = "admin_operations";

// The cached snapshots only an administrator keeps.
inline constexpr std::array<std::string_view, 2> kAdminMembers = {kAdminAffiliatesMember,
                                                                  kAdminOperationsMember};

inline constexpr long long kDefaultOperationsLimit = 30;
inline constexpr std::string_view kDefaultPayoutIdentityType = "ALIPAY_LOGON_ID";

// "a=1&b=x+y": pairs form-encoded in order (blank as "+", everything outside A-Z a-z 0-9
// "-._~" percent-encoded), pairs with an empty value left out.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vosketra::cloud_gateway_commerce
