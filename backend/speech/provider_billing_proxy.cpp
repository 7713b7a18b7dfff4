/*
 * Passes one bill import from a request body to the cloud gateway and hands back the gateway's
 * reply.
 */
#include "speech/provider_billing_proxy.hpp"

#include "speech/cloud_gateway.hpp"
#include "speech/cloud_gateway_commerce.hpp"

namespace vosketra::provider_billing_proxy {

Json import_provider_bills(const Json& config, const Json& body) {
  // Local to the call, so concurrent imports share no gateway object.
  cloud_gateway::CloudGateway gateway(config);
  return cloud_gateway::import_admin_provider_bills(gateway, json_text::text_or(body, "provider"),
                                                    json_text::text_or(body, "billing_period"),
                                                    json_text::member_or(body, "lines", Json()));
}

}  // namespace vosketra::provider_billing_proxy
