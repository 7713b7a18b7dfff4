// The backend's HTTP client (libcurl): GET and POST requests with explicit connect and
// idle-read time-outs, never through a proxy, with bodies read as a stream that stops at a size
// cap; plus the URL splitting and joining the clients need. A Session belongs to one thread at a
// time; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vosketra/platform/error.hpp"

namespace vosketra::http_client {

// A request that got no HTTP answer (refused, name lookup, time-out, broken transfer).
// The message is the client's error text; it never holds the request's query.
class HttpError : public ::vosketra::Error {
 public:
  HttpError(const std::string& message, bool timed_out)
      : ::vosketra::Error(message), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }
  const char* type_name() const noexcept override { return "HttpError"; }

 private:
  bool timed_out_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  Headers headers;  // sent in this order
  // Both the connect limit and the longest pause between received bytes.
  std::chrono::seconds timeout{30};
  // The connect limit when it differs from `timeout`.
  std::optional<std::chrono::seconds> connect_timeout;
  // Off for requests carrying credentials in their headers: a redirect would hand them to
  // whatever host it names. A redirect answer is then returned as it is.
  bool follow_redirects = true;
  // The body is abandoned as soon as it would pass this many bytes; an answer announcing
  // a larger Content-Length is abandoned before any body byte is read.
  std::optional<std::size_t> max_body_bytes;
};

enum class BodyLimit { within, announced_over, received_over };

struct Response {
  long status = 0;
  Headers headers;   // of the final answer after redirects, names as sent
  std::string body;  // empty when the limit was passed
  BodyLimit limit = BodyLimit::within;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The body decoded with the charset of Content-Type, else UTF-8; undecodable bytes and
  // unknown charsets give U+FFFD replacements, never an error.
  std::string text() const;
};

// A cookie-keeping sequence of requests, like one browser tab: cookies set by one answer
// go with the later requests of the same session and die with it (memory only).
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Performs a GET, following redirects over http and https only. Any HTTP status is
  // returned; a request without an answer throws HttpError. Blocks.
  Response get(const Request& request);
  // Performs a POST of `body` (sent as given, with the request's headers). Blocks; any
  // HTTP status is returned, a request without an answer throws HttpError.
  Response post(const Request& request, std::string_view body);

 private:
  Response perform(const Request& request, const std::string_view* post_body);

  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// One GET in a fresh session (no cookies before or after). Throws HttpError.
Response get(const Request& request);
// One POST in a fresh session. Throws HttpError.
Response post(const Request& request, std::string_view body);

// "a=1&b=x%20y": form encoding of the pairs in the given order.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The five parts of a URL (RFC 3986 generic syntax), without decoding anything.
struct UrlParts {
  std::string scheme;  // as written
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The host of the authority: no user information, no port, brackets kept for IPv6.
  std::string host() const;
  // host[:port] of the authority, without user information.
  std::string host_and_port() const;
};
UrlParts split_url(std::string_view url);
std::string unsplit_url(const UrlParts& parts);

// `reference` resolved against `base` by the rules of relative references (RFC 3986 §5).
std::string join_url(std::string_view base, std::string_view reference);

}  // namespace vosketra::http_client
