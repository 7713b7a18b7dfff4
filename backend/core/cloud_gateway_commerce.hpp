// The invite, affiliate and admin snapshots that the stored session caches for the account
// screens: their member names in the session. The calls themselves are CloudGateway methods
// (defined in cloud_gateway_commerce.cpp). Constants only; thread-safe.
#pragma once

#include <array>
#include <string_view>

namespace vosketra::cloud_gateway_commerce {

inline constexpr std::string_view kInviteMember = "invite";
inline constexpr std::string_view kAffiliateMember = "affiliate";
inline constexpr std::string_view kAdminAffiliatesMember = "admin_affiliates";
inline constexpr std::string_view kAdminOperationsMember = "admin_operations";

// The cached snapshots only an administrator keeps.
inline constexpr std::array<std::string_view, 2> kAdminMembers = {kAdminAffiliatesMember,
                                                                  kAdminOperationsMember};

}  // namespace vosketra::cloud_gateway_commerce
