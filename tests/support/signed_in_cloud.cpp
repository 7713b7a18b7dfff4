/*
 * Stands up a fake cloud holding one account and signs that account in through a running local
 * API. The constructor registers the account, add_to() points a backend's environment at the fake
 * cloud, and sign_in() then posts the same phone and password to the API. The environment has to
 * be filled before the backend starts from it.
 */
#include "support/signed_in_cloud.hpp"

#include <gtest/gtest.h>

#include "support/local_api_client.hpp"

namespace vosketra::testing {

SignedInCloud::SignedInCloud(CloudAccount account) : account_(std::move(account)) {
  // Reads from account_, since the parameter has already been moved from.
  cloud_.add_account(account_.phone, account_.password, account_.user_id, account_.access_token,
                     account_.refresh_token, account_.profile);
}

void SignedInCloud::add_to(platform::Environment& env) const {
  env["VOSKETRA_LOCAL_DEV"] = "1";
  env["VOSKETRA_CLOUD_BASE_URL"] = cloud_.origin();
}

Json SignedInCloud::sign_in(int port, const std::string& token) const {
  const Json body = {{"phone", account_.phone}, {"password", account_.password}};
  const RawReply reply = http_post(port, "/api/account/login", json_text::dump_compact(body),
                                   {"X-Vosket-Token: " + token, "Content-Type: application/json"});
  if (reply.status != 200) {
    ADD_FAILURE() << "sign-in through the local API answered " << reply.status << ": "
                  << reply.body;
  }
  try {
    return json_text::parse(reply.body);
  } catch (const std::exception&) {
    // A body that is not JSON, such as a plain error text, still reaches the caller, wrapped under
    // "error".
    return Json{{"error", reply.body}};
  }
}

}  // namespace vosketra::testing
