// The invite, affiliate and administrator calls of the cloud client, and the refresh of the
// snapshots the account screens show without a network call. Each call is one authorised
// request of a CloudGateway (so it belongs to that gateway's thread); every store is a merge
// into the session for an expected user, safe across threads and processes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "speech/cloud_gateway.hpp"

namespace vosketra::cloud_gateway {

inline constexpr int kDefaultOperationsLimit = 30;
inline constexpr std::string_view kDefaultPayoutIdentityType = "ALIPAY_LOGON_ID";

// "a=1&b=x+y": pairs form-encoded in order (blank as "+", everything outside A-Z a-z 0-9
// "-._~" percent-encoded), pairs with an empty value left out.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// GET /v1/invites/me, /v1/affiliate/me and /v1/admin/affiliates; the reply unchanged.
Json invite_snapshot(CloudGateway& gateway);
Json affiliate_snapshot(CloudGateway& gateway);
Json admin_affiliate_snapshot(CloudGateway& gateway);

// GET /v1/admin/operations?limit=..&start_at=..&end_at=.. (dates trimmed, blank ones left
// out); the reply unchanged. Stores nothing.
Json admin_operations_snapshot(CloudGateway& gateway, const std::string& start_at = "",
                               const std::string& end_at = "",
                               long long limit = kDefaultOperationsLimit);

// GET /v1/admin/ai-costs? plus the trimmed non-blank dates (a lone "?" without any).
Json admin_ai_cost_snapshot(CloudGateway& gateway, const std::string& start_at = "",
                            const std::string& end_at = "");

// POST /v1/admin/ai-bills/import {provider (trimmed, lower-cased), billing_period (trimmed),
// lines (unchanged, null when absent)}; the server judges the lines. Stores nothing.
Json import_admin_provider_bills(CloudGateway& gateway, const std::string& provider,
                                 const std::string& billing_period, const Json& lines);

// POST /v1/admin/affiliates/promote {identifier, settlement_name} (both unchanged). The
// reply becomes the cached admin_affiliates and a fresh operations snapshot the cached
// admin_operations (kept as it was when that fetch fails), for the user signed in before
// the call. Errors of the POST reach the caller and store nothing.
Json promote_affiliate(CloudGateway& gateway, const std::string& identifier,
                       const std::string& settlement_name = "");

// POST /v1/admin/affiliates/profile {user_id (trimmed), settlement_name (inner white space
// collapsed, ends trimmed)}; stores like promote_affiliate.
Json admin_update_affiliate_settlement_name(CloudGateway& gateway, const std::string& user_id,
                                            const std::string& settlement_name);

// POST /v1/affiliate/payout {idempotency_key (trimmed)}, sent exactly once: a payout must
// never be requested twice by the client. On success the cached snapshots are refreshed.
Json request_affiliate_payout(CloudGateway& gateway, const std::string& idempotency_key = "");

// POST /v1/affiliate/profile {settlement_name (trimmed)}; the reply becomes the cached
// affiliate snapshot of the user stored after the call.
Json update_affiliate_settlement_name(CloudGateway& gateway, const std::string& settlement_name);

// POST /v1/affiliate/alipay/bind-code {captcha_token, captcha_answer} (trimmed); the server
// texts a code to the signed-in account's own phone. Stores nothing.
Json request_affiliate_payout_bind_code(CloudGateway& gateway, const std::string& captcha_token,
                                        const std::string& captcha_answer);

// POST /v1/affiliate/alipay/bind {identity, identity_type (upper-cased; blank gives
// ALIPAY_LOGON_ID), real_name, verification_code}, all trimmed. On success the cached
// snapshots are refreshed.
Json bind_affiliate_payout_account(CloudGateway& gateway, const std::string& identity,
                                   const std::string& real_name,
                                   const std::string& verification_code,
                                   const std::string& identity_type = "ALIPAY_LOGON_ID");

// Refreshes the cached snapshots of the signed-in user: invite, then (administrators only)
// admin_affiliates and admin_operations, then affiliate; for anyone else the two admin
// snapshots are removed. A failing fetch leaves its member as it was; nothing is stored when
// the session is gone or belongs to another user by then. Never throws.
void refresh_commerce_snapshot(CloudGateway& gateway);

}  // namespace vosketra::cloud_gateway
