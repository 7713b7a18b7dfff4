// The backend's HTTP client (libcurl): requests with explicit connect and idle-read
// time-outs, never through a proxy, TLS peers verified, with bodies read as a stream that
// stops at a size cap; plus the URL splitting and joining the clients need. A Session belongs to
// one thread at a time; the free functions are thread-safe.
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

// What kind of transport failure ended a request, for callers that word them apart.
enum class HttpFailure {
  transport,             // refused, reset, name lookup, TLS, broken transfer
  timeout,               // a time-out that could not be placed
  connect_timeout,       // no connection within the connect limit
  read_timeout,          // connected, but the answer stalled past the idle-read limit
  closed_without_reply,  // the server closed the connection before any answer
};

// A request that got no HTTP answer (refused, name lookup, time-out, broken transfer).
// The message is the client's error text; it never holds the request's query, headers or body.
class HttpError : public ::vosketra::Error {
 public:
  HttpError(const std::string& message, HttpFailure failure)
      : ::vosketra::Error(message), failure_(failure) {}
  bool timed_out() const noexcept {
    return failure_ == HttpFailure::timeout || failure_ == HttpFailure::connect_timeout ||
           failure_ == HttpFailure::read_timeout;
  }
  HttpFailure failure() const noexcept { return failure_; }
  const char* type_name() const noexcept override { return "HttpError"; }

 private:
  HttpFailure failure_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What an answer may hold when its request names no limit of its own: far above any answer of
// the cloud, the models or the live site, so that a broken or hostile peer cannot make a process
// hold (and then parse) gigabytes.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

struct Request {
  std::string url;
  Headers headers;  // sent in this order
  // The longest pause between transferred bytes, and the connect limit unless
  // connect_timeout is given. The whole request ends, a read time-out, after the connect
  // limit plus three times this (plus a second per 32 KiB of body, for slow uplinks),
  // however steadily bytes trickle in.
  std::chrono::seconds timeout{30};
  // The body is abandoned as soon as it would pass this many bytes (kDefaultMaxBodyBytes when
  // not given); an answer announcing a larger Content-Length is abandoned before any body byte
  // is read. An abandoned body comes back empty, with Response::limit saying why.
  std::optional<std::size_t> max_body_bytes;
  // Upper-case method of send(); get() always sends GET.
  std::string method = "GET";
  // The request body, sent as given (the caller names its Content-Type in `headers`).
  std::optional<std::string> body;
  std::optional<std::chrono::seconds> connect_timeout;
  // When given, the whole request (connecting included) ends by then at the latest, a
  // time-out like the others, whatever the limits above would still allow.
  std::optional<std::chrono::milliseconds> total_limit;
  // When false, a redirect is returned to the caller like any other answer.
  bool follow_redirects = true;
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
  // Performs request.method with request.body; otherwise as get().
  Response send(const Request& request);

 private:
  Response perform(const Request& request, const std::string& method);

  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// One GET in a fresh session (no cookies before or after). Throws HttpError.
Response get(const Request& request);
// One request of any method on a fresh connection (no cookies, no reuse). Throws HttpError.
Response send(const Request& request);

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
