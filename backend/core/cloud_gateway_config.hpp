// The account's versioned settings document on the cloud: reading its state and saving a new
// version against the version it was based on. Free functions over a CloudGateway, which
// belongs to the calling thread.
#pragma once

#include <string>

#include "core/cloud_gateway.hpp"

namespace vosketra::cloud_gateway {

inline constexpr std::string_view kAccountConfigPath = "/v1/account/config";

// The cloud's state of the document: `exists`, `version` (a whole number, 0 when missing or
// empty), `document` (null when none) and `content_hash` ("" when none).
struct AccountConfigState {
  bool exists = false;
  long long version = 0;
  Json document;
  std::string content_hash;
};

// GET /v1/account/config (up to 3 transport attempts) for the stored session. A non-empty
// `expected_user_id` that is no longer the stored user fails before sending with
// CloudGatewayError "登录账号已切换，已取消旧账号操作". Throws the CloudGatewayError family.
AccountConfigState account_config(CloudGateway& gateway, const std::string& expected_user_id = "");

// POST /v1/account/config {base_version, document} (one attempt). Returns the stored state
// the server answers ({version, content_hash, document}; `exists` true). A stale
// `base_version` comes back as CloudGatewayHTTPError 409; a member the server does not know
// as 400 or 422 whose text contains "不支持的字段".
AccountConfigState save_account_config(CloudGateway& gateway, const Json& document,
                                       long long base_version,
                                       const std::string& expected_user_id = "");

}  // namespace vosketra::cloud_gateway
