/*
 * Runs an httplib server on a loopback port for the lifetime of one object, and copies the parts
 * of a request that outlive its handler. The constructor configures, binds and only then starts
 * the accept thread; the destructor undoes this by stopping and joining.
 */
#include "fakes/loopback_server.hpp"

#include <httplib.h>

#include <stdexcept>
#include <utility>

#include "fakes/accept_loop.hpp"

namespace vosketra::testing {
namespace {

// The shell's fakes link no backend library, so the one helper they would take from it lives here.
std::string lower_ascii(std::string_view input) {
  std::string output(input);
  for (char& ch : output) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return output;
}

}  // namespace

LoopbackServer::LoopbackServer(std::string_view name,
                               const std::function<void(httplib::Server&)>& configure)
    : server_(std::make_unique<httplib::Server>()) {
  configure(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists, so a failed bind leaves nothing to join.
  if (port_ <= 0) {
    throw std::runtime_error(std::string(name) + " could not bind 127.0.0.1");
  }
  thread_ = start_accept_loop(*server_);
}

LoopbackServer::~LoopbackServer() {
  // Must come before join(): the accept loop runs until the server is stopped.
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RecordedRequestHead::header(const std::string& name) const {
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (lower_ascii(key) == wanted) {
      return value;
    }
  }
  return {};
}

void RecordedRequestHead::record_head(const httplib::Request& request, std::string request_path) {
  method = request.method;
  path = std::move(request_path);
  // Repeated headers are all kept. Entries are added to those already there, so this expects a
  // fresh record.
  for (const auto& [key, value] : request.headers) {
    headers.emplace(key, value);
  }
}

}  // namespace vosketra::testing
