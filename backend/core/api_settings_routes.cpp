// The local API's the settings routes: credentials, anchors, video preferences, product watermarks
// and custom products. Registered once by default_routes(); handlers run on the request threads.
#include "core/local_api.hpp"

namespace vosketra::local_api {

// Until these routes land, their paths answer as unregistered ones do.
void add_settings_routes(RouteTable& /*routes*/) {}

}  // namespace vosketra::local_api
