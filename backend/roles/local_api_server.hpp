// The loopback HTTP/1.0 server under the local API: one request per connection, each
// connection on its own thread, request heads parsed by Boost.Beast, bodies read on demand
// under a time limit. Thread-safe: shutdown() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/tcp_socket.hpp"

namespace vosketra::local_api {

// The listening socket could not be opened or bound; the message is the system's text.
VOSKETRA_DECLARE_ERROR(HttpServerError, ::vosketra::Error);
// A request body did not arrive whole within the time limit, or the client went away.
VOSKETRA_DECLARE_ERROR(BodyReadError, ::vosketra::Error);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parsed head of one request.
struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target (never logged: its query carries tokens)
  std::string path;    // the target up to "?", not decoded
  std::map<std::string, std::string> query;  // first value of each parameter, blanks kept
  HeaderList headers;                        // in arrival order
  // Non-empty when the head was malformed: the text to answer with ("请求头过长" or
  // "请求格式无效"); then only method and target are set.
  std::string parse_error;

  // The first header of that name (compared without regard to case), else nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Decodes an application/x-www-form-urlencoded query: "&"-separated pairs, "+" as blank,
// percent escapes, invalid UTF-8 replaced. The first value of each name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// One request and its reply on one connection. Belongs to the connection's thread.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const HttpRequest& request() const = 0;
  // Reads exactly `length` body bytes. Throws BodyReadError when they do not all arrive
  // within the server's body time limit or the client closes first. Blocks.
  virtual std::string read_body(std::size_t length) = 0;
  // Writes the status line and the headers in the given order, then the blank line.
  // False when the client has gone (the reply is then abandoned).
  virtual bool send_head(int status, const HeaderList& headers) = 0;
  // Whether send_head has been called: after that no second reply may be started.
  virtual bool head_sent() const = 0;
  // Writes payload bytes; false when the client has gone.
  virtual bool send(std::string_view bytes) = 0;
};

using RequestHandler = std::function<void(HttpExchange&)>;

// Connections served at once; one desktop shell never needs more.
inline constexpr std::size_t kMaxConnections = 256;
// A connection that has sent nothing by then is closed unanswered: the shell and the video
// element send their request at once.
inline constexpr std::chrono::milliseconds kIdleTimeLimit = std::chrono::seconds(5);

// How long a connection may keep its place while its client is slow or silent. Tests shorten
// them; the defaults are what the desktop shell and the video element never come near.
struct ConnectionLimits {
  // A request body must arrive whole within this.
  std::chrono::milliseconds body = std::chrono::seconds(30);
  // The first byte of the request head must arrive within this...
  std::chrono::milliseconds idle = kIdleTimeLimit;
  // ...and the whole head within this, counted from the connection's acceptance.
  std::chrono::milliseconds head = std::chrono::seconds(30);
  // A reply that hands no byte to the system for this long is abandoned: its client has
  // stopped reading.
  std::chrono::milliseconds send_stall = std::chrono::seconds(30);
  // A connection being served whose client has kept it waiting this long (a body that stopped
  // arriving, a reply nobody reads) gives its place to a newcomer when no place is free.
  std::chrono::milliseconds stall_grace = std::chrono::milliseconds(500);
  // How long a newcomer waits for a place to come free before it is closed unread.
  std::chrono::milliseconds room_wait = std::chrono::seconds(1);
  std::size_t max_connections = kMaxConnections;
};

// The connections a server holds open at once: `requested`, but no more than the descriptors
// that `descriptor_limit` leaves once the process's own files are set aside (each connection
// may open a file or two while it is served), though the limit never cuts it below 4.
std::size_t connection_bound(std::size_t requested, std::optional<std::size_t> descriptor_limit);

class HttpServer {
 public:
  // Binds `host` ("::1" listens on IPv6, anything else is resolved as IPv4) on `port`
  // (0 picks a free one). Throws HttpServerError with the system's message on failure.
  // At most connection_bound(`limits.max_connections`, the process's descriptor limit)
  // connections are open at once. When a new one finds them all taken, one that holds no work
  // worth keeping makes room: the oldest that is not being served (still waiting for its
  // request head, or lingering after its reply), else the one being served that has waited on
  // its client longest, once that wait passes `limits.stall_grace`. The newcomer waits up to
  // `limits.room_wait` for the place to come free and is closed unread when none does. Failed
  // accepts back off through `sleeper`, which must outlive the server.
  HttpServer(const std::string& host, int port, ConnectionLimits limits = {},
             platform::Sleeper& sleeper = platform::real_sleeper());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The connections held open at once, as the constructor settled it.
  std::size_t max_connections() const { return max_connections_; }

  // Accepts connections and runs `handler` for each on a thread of its own. Returns at once
  // after shutdown(), or within 2 s once `also_stop` (when given) is set: the listening socket
  // is closed, open connections are cut, and their threads get up to 2 s to finish.
  void serve(RequestHandler handler, const std::atomic<bool>* also_stop = nullptr);
  // Ends serve() from any thread; also valid before serve() starts.
  void shutdown() noexcept;
  // Closes the listening socket (serve() must not be running).
  void close() noexcept;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://<host>:<port>/", an IPv6 host in square brackets.
  std::string url() const;

 private:
  struct Connections;
  // Makes room for one more connection; false when no place came free in time.
  bool make_room();
  std::string host_;
  int port_ = 0;
  platform::TcpListener listener_;
  ConnectionLimits limits_;
  std::size_t max_connections_;
  platform::Sleeper& sleeper_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Connections> connections_;
};

}  // namespace vosketra::local_api
