// The local API's settings routes: credentials, anchors, video preferences, product watermarks
// and custom products. Registered once by default_routes(); handlers run on the request threads.
#include "roles/local_api.hpp"
#include "roles/local_settings_api.hpp"

namespace vosketra::local_api {

void add_settings_routes(RouteTable& routes) { local_settings_api::add_routes(routes); }

}  // namespace vosketra::local_api
