// The shell's blocking HTTP client for the loopback API: one whole-request time-out, never a
// proxy. Thread-safe: every call uses its own connection.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/shell_error.hpp"

namespace vosketra::shell {

// A request that got no HTTP answer (refused, reset, time-out); what() is libcurl's text.
VOSKETRA_DECLARE_ERROR(HttpTransportError, ShellError);

struct HttpReply {
  long status = 0;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What the readiness probe needs of an HTTP client, so tests can answer it from a table.
class ProbeClient {
 public:
  virtual ~ProbeClient() = default;
  // GET `url` with `headers`. Any status is returned; no answer throws HttpTransportError.
  virtual HttpReply get(const std::string& url, const HttpHeaders& headers) = 0;
};

// libcurl with a total limit per request (2 s for the probe, 30 s for the bridge).
class LoopbackHttpClient : public ProbeClient {
 public:
  explicit LoopbackHttpClient(std::chrono::milliseconds total_timeout);
  HttpReply get(const std::string& url, const HttpHeaders& headers) override;
  // Sends `method` with `body` (Content-Type application/json when a body is given).
  HttpReply send(const std::string& method, const std::string& url, const HttpHeaders& headers,
                 const std::string* body);

 private:
  std::chrono::milliseconds total_timeout_;
};

}  // namespace vosketra::shell
