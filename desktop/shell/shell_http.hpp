// The shell's HTTP client (libcurl): one request with a whole-request time-out, never through a
// proxy, and a streaming download for updates. The interface lets tests stand in for the
// transport. CurlHttpClient is safe to use from several threads at once (a handle per call).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vosketra/platform/error.hpp"

namespace vosketra::shell {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  // The whole request, connection to last byte.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  bool follow_redirects = false;
  // Only https, for the request and every redirect. Without it plain http is allowed, but a
  // redirect from an https address still never leads to http.
  bool https_only = false;
};

// The schemes libcurl may use for `request` itself and for the redirects it follows.
struct AllowedProtocols {
  const char* request;
  const char* redirects;
};
AllowedProtocols allowed_protocols(const HttpRequest& request);

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Why a request got no usable answer: its time ran out, or anything else.
enum class RequestFailure { other, timeout };

// A request that got no HTTP answer. The message is the client's description; it never holds
// the request's headers or body.
class HttpRequestError : public ::vosketra::Error {
 public:
  HttpRequestError(const std::string& message, RequestFailure failure)
      : ::vosketra::Error(message), failure_(failure) {}
  bool timed_out() const noexcept { return failure_ == RequestFailure::timeout; }
  const char* type_name() const noexcept override { return "HttpRequestError"; }

 private:
  RequestFailure failure_;
};

// Called per received body chunk with the length the answer declares (nullopt: none).
using ChunkSink = std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any HTTP status is returned. Throws HttpRequestError when no answer arrives. Blocks.
  virtual HttpResponse send(const HttpRequest& request) = 0;
  // Streams a 2xx answer's body into `sink` as it arrives. Throws HttpRequestError on a
  // transport failure or a status outside 200..299 (no body chunk reaches the sink then).
  virtual void download(const HttpRequest& request, const ChunkSink& sink) = 0;
};

class CurlHttpClient final : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& request) override;
  void download(const HttpRequest& request, const ChunkSink& sink) override;
};

// application/x-www-form-urlencoded: "a+b%26c" for "a b&c".
std::string form_encode(std::string_view text);
// "k=v&k2=v2" with both sides form-encoded, in the given order.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vosketra::shell
