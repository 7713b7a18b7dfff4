// The administrator's import of model providers' bills: the local API hands the screen's
// parsed bill lines to the cloud, which judges them. Nothing of a bill is written to disk
// here. Thread-safe: every call builds its own cloud client.
#pragma once

#include "base/json_text.hpp"

namespace vosketra::provider_billing_proxy {

// Sends the body's provider and billing_period (as text, "" when missing) and its lines
// (unchanged, null when missing) through a new CloudGateway on `config`, and returns the
// cloud's reply. Throws the CloudGatewayError family; blocks for the call.
Json import_provider_bills(const Json& config, const Json& body);

}  // namespace vosketra::provider_billing_proxy
