// The local API's the commerce routes.
// Registered once by default_routes(); handlers run on the request threads.
#include "core/local_api.hpp"

namespace vosketra::local_api {

// Until these routes land, their paths answer as unregistered ones do.
void add_commerce_routes(RouteTable& /*routes*/) {}

}  // namespace vosketra::local_api
