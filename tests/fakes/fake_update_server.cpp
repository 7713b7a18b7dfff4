/*
 * Serves a scripted manifest and named payloads over HTTP so that a download client can be tested.
 * serve() handles every GET under mutex_: it notes the path, then tries a manifest redirect, the
 * manifest itself and the payload map, in that order. The setters replace that state between
 * requests.
 */
#include "fakes/fake_update_server.hpp"

#include <httplib.h>

#include <algorithm>

namespace vosketra::testing {

FakeUpdateServer::FakeUpdateServer()
    : server_("the fake update server", [this](httplib::Server& server) {
        server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
          serve(request, response);
        });
      }) {}

FakeUpdateServer::~FakeUpdateServer() = default;

void FakeUpdateServer::serve(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  requested_.push_back(request.path);
  if (request.path == "/manifest" && !manifest_location_.empty()) {
    response.set_redirect(manifest_location_, 302);
    return;
  }
  if (request.path == "/manifest") {
    response.status = manifest_status_;
    response.set_content(manifest_, "application/json");
    return;
  }
  // Payloads are keyed without the leading slash: "/setup.exe" looks up "setup.exe".
  const auto found = payloads_.find(request.path.substr(1));
  if (found == payloads_.end()) {
    response.status = 404;
    response.set_content("missing", "text/plain");
    return;
  }
  // The chunk provider runs after serve() has returned and released mutex_, so it shares ownership
  // of a copy that a later set_payload() cannot change.
  auto bytes = std::make_shared<std::string>(found->second.bytes);
  if (found->second.declare_length) {
    response.set_content(*bytes, "application/octet-stream");
    return;
  }
  response.set_chunked_content_provider(
      "application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
        // Sends at most 1000 bytes a call: 2500 bytes go out as 1000, 1000 and 500, and the call
        // at offset 2500 ends the body.
        if (offset < bytes->size()) {
          const size_t length = std::min<size_t>(1000, bytes->size() - offset);
          sink.write(bytes->data() + offset, length);
        } else {
          sink.done();
        }
        return true;
      });
}

void FakeUpdateServer::set_manifest(std::string body, int status) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(body);
  manifest_status_ = status;
  // Needed because serve() tests the redirect first and would otherwise hide the new manifest.
  manifest_location_.clear();
}

void FakeUpdateServer::redirect_manifest(std::string location) {
  std::lock_guard lock(mutex_);
  manifest_location_ = std::move(location);
}

void FakeUpdateServer::set_payload(const std::string& name, std::string bytes,
                                   bool declare_length) {
  std::lock_guard lock(mutex_);
  payloads_[name] = Payload{std::move(bytes), declare_length};
}

std::vector<std::string> FakeUpdateServer::requested_paths() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace vosketra::testing
