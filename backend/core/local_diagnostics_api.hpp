// The local API's support export: POST /api/diagnostics/export builds a support bundle from
// the server's configuration into the default folder. Thread-safe; the request blocks while
// the bundle is built.
#pragma once

#include "core/local_api.hpp"

namespace vosketra::local_diagnostics_api {

// Adds POST /api/diagnostics/export, answering {message "诊断包已生成", path}.
void add_diagnostics_routes(local_api::RouteTable& routes);

}  // namespace vosketra::local_diagnostics_api
