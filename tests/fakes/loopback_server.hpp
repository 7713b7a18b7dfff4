// What every loopback fake shares: an HTTP server on 127.0.0.1 at a port the system picks,
// its accept loop on a thread of its own, stopped and joined when it goes; and the part of a
// request every fake records. For the loopback fakes only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace vosketra::testing {

class LoopbackServer {
 public:
  // `configure` registers the routes and options before the server binds; `name` says which
  // fake could not bind. Listening when constructed. A fake declares its LoopbackServer after
  // the state its handlers use, so the server stops before that state goes.
  LoopbackServer(std::string_view name, const std::function<void(httplib::Server&)>& configure);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string origin() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// The method, path and headers of a request, as every fake records them.
struct RecordedRequestHead {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> headers;

  // The first header of that name (case-insensitive), else "".
  std::string header(const std::string& name) const;
  // Fills method and headers from `request`, and path with `request_path` (each fake
  // decides whether the path is the decoded one or the target as sent).
  void record_head(const httplib::Request& request, std::string request_path);
};

// Those of `requests` made to `path`, and with `method` when one is given, in their order.
template <typename Record>
std::vector<Record> requests_to(std::vector<Record> requests, std::string_view path,
                                std::string_view method = {}) {
  std::erase_if(requests, [&](const Record& request) {
    return request.path != path || (!method.empty() && request.method != method);
  });
  return requests;
}

}  // namespace vosketra::testing
