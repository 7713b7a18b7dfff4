// The local API's the account routes: session status, legal texts, captcha, the administrator's
// reads, and every POST under /api/account/. Registered once by default_routes(); handlers run on
// the request threads.
#include "core/local_api.hpp"

namespace vosketra::local_api {

// Until these routes land, their paths answer as unregistered ones do.
void add_account_routes(RouteTable& /*routes*/) {}

}  // namespace vosketra::local_api
