// The invite and affiliate calls of the cloud client, and the refresh of the snapshots the
// account screens show without a network call. Each call is one authorised request of a
// CloudGateway (so it belongs to that gateway's thread); every store is a merge into the
// session for an expected user, safe across threads and processes.
#pragma once

#include "core/cloud_gateway.hpp"
#include "core/json_text.hpp"

namespace vosketra::cloud_gateway {

// GET /v1/invites/me and /v1/affiliate/me; the reply unchanged.
Json invite_snapshot(CloudGateway& gateway);
Json affiliate_snapshot(CloudGateway& gateway);

// Refreshes the cached snapshots of the signed-in user: invite, then affiliate; for a user
// who is no administrator the two admin snapshots are removed. A failing fetch leaves its
// member as it was; nothing is stored when the session is gone or belongs to another user
// by then. Never throws.
void refresh_commerce_snapshot(CloudGateway& gateway);

}  // namespace vosketra::cloud_gateway
