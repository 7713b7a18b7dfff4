/*
 * Exports a support bundle over HTTP: the handler takes the server's configuration when the
 * request arrives, builds the bundle before it answers, and lets an exception from the build pass
 * to its caller.
 */
#include "core/local_diagnostics_api.hpp"

#include "core/support_bundle.hpp"

namespace vosketra::local_diagnostics_api {
namespace {

Json export_diagnostics(local_api::DashboardHandler& handler) {
  const auto config = handler.server().config();
  const auto path = support_bundle::create_support_bundle(*config);
  Json answer = Json::object();
  answer["message"] = "诊断包已生成";
  answer["path"] = path.string();
  return answer;
}

}  // namespace

void add_diagnostics_routes(local_api::RouteTable& routes) {
  routes.post.push_back({"/api/diagnostics/export", export_diagnostics});
}

}  // namespace vosketra::local_diagnostics_api
