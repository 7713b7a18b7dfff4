/*
 * Turns a call into one HttpRequest for a CurlHttpClient made just for it, so get and send share a
 * single path and this class keeps nothing but its time-out.
 */
#include "desktop/shell/loopback_http.hpp"

#include "desktop/shell/shell_http.hpp"

namespace vosketra::shell {

// One libcurl client serves the whole shell; this keeps the probe's narrower interface.
LoopbackHttpClient::LoopbackHttpClient(std::chrono::milliseconds total_timeout)
    : total_timeout_(total_timeout) {}

HttpReply LoopbackHttpClient::get(const std::string& url, const HttpHeaders& headers) {
  return send("GET", url, headers, nullptr);
}

HttpReply LoopbackHttpClient::send(const std::string& method, const std::string& url,
                                   const HttpHeaders& headers, const std::string* body) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  // A null pointer means no body; a pointer to an empty string still adds the Content-Type header.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.timeout = total_timeout_;
  // Only HttpRequestError is translated, so callers written against ProbeClient need not know the
  // underlying client's error type.
  try {
    const HttpResponse response = CurlHttpClient().send(request);
    return HttpReply{response.status, response.body};
  } catch (const HttpRequestError& error) {
    throw HttpTransportError(error.what());
  }
}

}  // namespace vosketra::shell
