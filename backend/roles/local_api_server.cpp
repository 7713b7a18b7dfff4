#include "roles/local_api_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "vosketra/platform/tcp_socket.hpp"

namespace vosketra::local_api {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct HttpServer::Connections {
  // Where a connection is: only one being served holds work worth keeping when room runs out.
  enum class Phase { awaiting_head, served, lingering, evicted };
  struct Entry {
    std::uint64_t order = 0;  // acceptance order: the oldest idle one goes first
    Phase phase = Phase::awaiting_head;
    // Since when the connection has been waiting on its client to send or to read; none while
    // the server itself is working on it.
    std::optional<Clock::time_point> waiting_since;
  };
  std::mutex mutex;
  // A connection left, or began waiting on its client.
  std::condition_variable changed;
  // Shared with their connection threads, which leave the map before closing them.
  std::map<const platform::TcpConnection*, Entry> open;
  std::uint64_t accepted = 0;

  // Moves a connection on, unless it was evicted meanwhile; false then.
  bool enter(const platform::TcpConnection* connection, Phase phase) {
    std::lock_guard guard(mutex);
    Entry& entry = open.at(connection);
    if (entry.phase == Phase::evicted) {
      return false;
    }
    entry.phase = phase;
    return true;
  }

  void set_waiting(const platform::TcpConnection* connection, bool waiting) {
    std::lock_guard guard(mutex);
    open.at(connection).waiting_since =
        waiting ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
    if (waiting) {
      changed.notify_all();
    }
  }
};

namespace {

// How soon the accept loop notices a stop that arrives only as a flag (the caller's `also_stop`,
// set from a signal); shutdown() wakes it at once. An idle API otherwise sleeps in between.
constexpr auto kShutdownPoll = std::chrono::milliseconds(2000);
// Pauses after failed accepts (out of descriptors or memory), doubling up to the shutdown
// poll, so a pending connection that cannot be taken does not spin a core.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(10);
constexpr auto kDrainWait = std::chrono::seconds(2);
// Descriptors kept for the process itself (logs, the task database, child programs' pipes)
// and, per connection, what serving it may open besides its socket.
constexpr std::size_t kReservedDescriptors = 32;
constexpr std::size_t kDescriptorsPerConnection = 3;
constexpr std::size_t kFewestConnections = 4;
// The request line and header fields together, as the HTTP parser's own default.
constexpr std::size_t kHeadLimit = 8192;
// What a malformed head is answered with: the parser's own texts are English jargon.
constexpr std::string_view kHeadTooLongMessage = "请求头过长";
constexpr std::string_view kMalformedHeadMessage = "请求格式无效";
// After the reply, unread request bytes are drained for a moment before closing, so the
// kernel does not reset the connection and destroy a reply the client has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(2);

// A blocking read stream over a socket with one deadline, for Beast's synchronous reads.
class DeadlineStream {
 public:
  DeadlineStream(const platform::TcpConnection& connection, Clock::time_point deadline)
      : connection_(connection), deadline_(deadline) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& error) {
    error = {};
    const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    if (buffer.size() == 0) {
      return 0;
    }
    for (;;) {
      if (!connection_.wait_readable(deadline_)) {
        error = boost::beast::error::timeout;
        return 0;
      }
      const platform::ReceiveResult received =
          connection_.receive_now(static_cast<char*>(buffer.data()), buffer.size());
      switch (received.kind) {
        case platform::ReceiveResult::Kind::data:
          return received.bytes;
        case platform::ReceiveResult::Kind::closed:
          error = boost::asio::error::eof;
          return 0;
        case platform::ReceiveResult::Kind::failed:
          error = boost::system::error_code(received.error, boost::system::system_category());
          return 0;
        case platform::ReceiveResult::Kind::nothing_yet:
          break;
      }
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code error;
    const std::size_t count = read_some(buffers, error);
    if (error) {
      throw boost::system::system_error(error);
    }
    return count;
  }

 private:
  const platform::TcpConnection& connection_;
  Clock::time_point deadline_;
};

// The head (ending with its blank line) without its Content-Length fields, which go to `lengths` as
// received. The length belongs to the routes that read a body: the parser would refuse a malformed
// one before the token check and before routes that never read a body could ignore it.
std::string without_content_length(std::string_view head,
                                   std::vector<std::pair<std::string, std::string>>& lengths) {
  std::string kept;
  kept.reserve(head.size());
  bool dropping = false;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = head.find("\r\n", start) + 2;  // the head ends with a blank line
    const std::string_view line = head.substr(start, end - start);
    const bool first = start == 0;
    start = end;
    const bool continued = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (continued && dropping) {
      continue;
    }
    const auto colon = line.find(':');
    dropping =
        !first && !continued && colon != std::string_view::npos &&
        boost::beast::iequals(boost::beast::string_view(line.data(), colon), "Content-Length");
    if (dropping) {
      lengths.emplace_back(std::string(line.substr(0, colon)),
                           text::trim(line.substr(colon + 1, line.size() - colon - 3)));
      continue;
    }
    kept.append(line);
  }
  return kept;
}

bool is_http_syntax_error(const boost::system::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// Tells the server whether a connection is waiting on its client (true) or not (false).
using WaitingMark = std::function<void(bool)>;

// Marks the connection as waiting on its client for as long as it lives.
class ClientWait {
 public:
  explicit ClientWait(const WaitingMark& mark) : mark_(mark) { mark_(true); }
  ~ClientWait() { mark_(false); }
  ClientWait(const ClientWait&) = delete;
  ClientWait& operator=(const ClientWait&) = delete;

 private:
  const WaitingMark& mark_;
};

class Exchange final : public HttpExchange {
 public:
  Exchange(const platform::TcpConnection& connection, const ConnectionLimits& limits,
           WaitingMark waiting)
      : connection_(connection), limits_(limits), waiting_(std::move(waiting)) {}

  // Reads and parses the head; false when there is nothing to answer (nothing sent within the
  // idle limit, the whole head not within the head limit, EOF). Both count from `accepted`.
  bool read_head(Clock::time_point accepted) {
    if (!connection_.wait_readable(accepted + limits_.idle)) {
      return false;
    }
    DeadlineStream stream(connection_, accepted + limits_.head);
    std::size_t head_size = 0;
    for (;;) {
      const std::string_view received(static_cast<const char*>(buffer_.data().data()),
                                      buffer_.size());
      if (const auto end = received.find("\r\n\r\n"); end != std::string_view::npos) {
        head_size = end + 4;
        break;
      }
      if (received.size() > kHeadLimit) {
        break;
      }
      boost::system::error_code error;
      const std::size_t got = stream.read_some(buffer_.prepare(4096), error);
      if (error) {
        return false;
      }
      buffer_.commit(got);
    }
    if (head_size == 0 || head_size > kHeadLimit) {
      // A request line as long as a header block is refused the same way, with a reply.
      request_.parse_error = kHeadTooLongMessage;
      return true;
    }
    const std::string head(static_cast<const char*>(buffer_.data().data()), head_size);
    buffer_.consume(head_size);
    std::vector<std::pair<std::string, std::string>> lengths;
    const std::string parsed_head = without_content_length(head, lengths);
    http::request_parser<http::empty_body> parser;
    boost::system::error_code error;
    parser.put(boost::asio::buffer(parsed_head), error);
    const auto& message = parser.get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    if (error) {
      if (!is_http_syntax_error(error) || request_.method.empty()) {
        return false;
      }
      request_.parse_error = kMalformedHeadMessage;
    }
    for (const auto& field : message) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request_.headers.insert(request_.headers.end(), lengths.begin(), lengths.end());
    const auto question = request_.target.find('?');
    request_.path = request_.target.substr(0, question);
    if (question != std::string::npos) {
      request_.query = parse_query(std::string_view(request_.target).substr(question + 1));
    }
    return true;
  }

  const HttpRequest& request() const override { return request_; }

  std::string read_body(std::size_t length) override {
    std::string body;
    body.reserve(length);
    const auto buffered = buffer_.data();
    const std::size_t from_buffer = std::min(length, buffered.size());
    body.append(static_cast<const char*>(buffered.data()), from_buffer);
    buffer_.consume(from_buffer);
    DeadlineStream stream(connection_, Clock::now() + limits_.body);
    char chunk[16384];
    while (body.size() < length) {
      boost::system::error_code error;
      const std::size_t want = std::min(sizeof(chunk), length - body.size());
      std::size_t got = 0;
      {
        const ClientWait wait(waiting_);
        got = stream.read_some(boost::asio::buffer(chunk, want), error);
      }
      if (error == boost::beast::error::timeout) {
        throw BodyReadError("请求内容读取超时");
      }
      if (error) {
        throw BodyReadError("请求内容不完整");
      }
      body.append(chunk, got);
    }
    return body;
  }

  bool send_head(int status, const HeaderList& headers) override {
    head_sent_ = true;
    std::string head = "HTTP/1.0 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                       "\r\n";
    for (const auto& [name, value] : headers) {
      head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    return send(head);
  }

  bool head_sent() const override { return head_sent_; }

  bool send(std::string_view bytes) override {
    if (!gone_) {
      const ClientWait wait(waiting_);
      gone_ = !connection_.send_all(bytes, limits_.send_stall);
    }
    return !gone_;
  }

 private:
  const platform::TcpConnection& connection_;
  const ConnectionLimits& limits_;
  WaitingMark waiting_;
  boost::beast::flat_buffer buffer_;
  HttpRequest request_;
  bool gone_ = false;
  bool head_sent_ = false;
};

void linger(const platform::TcpConnection& connection) {
  connection.shutdown_sending();
  const auto deadline = Clock::now() + kLingerTime;
  char sink[16384];
  while (connection.wait_readable(deadline)) {
    const auto kind = connection.receive_now(sink, sizeof(sink)).kind;
    if (kind == platform::ReceiveResult::Kind::closed ||
        kind == platform::ReceiveResult::Kind::failed) {
      break;
    }
  }
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'a' && digit <= 'f') {
    return digit - 'a' + 10;
  }
  if (digit >= 'A' && digit <= 'F') {
    return digit - 'A' + 10;
  }
  return -1;
}

std::string decode_component(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char current = text[index];
    if (current == '+') {
      decoded += ' ';
    } else if (current == '%' && index + 2 < text.size() && hex_value(text[index + 1]) >= 0 &&
               hex_value(text[index + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[index + 1]) * 16 + hex_value(text[index + 2]));
      index += 2;
    } else {
      decoded += current;
    }
  }
  return text::sanitize_utf8(decoded);
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (boost::beast::iequals(field, boost::beast::string_view(name.data(), name.size()))) {
      return value;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) {
      continue;
    }
    const auto equals = pair.find('=');
    std::string name = decode_component(pair.substr(0, equals));
    std::string value = equals == std::string_view::npos
                            ? std::string()
                            : decode_component(pair.substr(equals + 1));
    values.emplace(std::move(name), std::move(value));
  }
  return values;
}

std::size_t connection_bound(std::size_t requested, std::optional<std::size_t> descriptor_limit) {
  std::size_t bound = requested;
  if (descriptor_limit) {
    const std::size_t spare =
        *descriptor_limit > kReservedDescriptors ? *descriptor_limit - kReservedDescriptors : 0;
    bound = std::min(bound, std::max(spare / kDescriptorsPerConnection, kFewestConnections));
  }
  return bound;
}

HttpServer::HttpServer(const std::string& host, int port, ConnectionLimits limits,
                       platform::Sleeper& sleeper)
    : host_(host),
      limits_(limits),
      max_connections_(connection_bound(limits.max_connections, platform::open_descriptor_limit())),
      sleeper_(sleeper),
      connections_(std::make_shared<Connections>()) {
  try {
    listener_ = platform::TcpListener(host, port);
  } catch (const platform::SocketError& error) {
    throw HttpServerError(error.what());
  }
  port_ = listener_.port();
}

HttpServer::~HttpServer() { close(); }

void HttpServer::close() noexcept { listener_.close(); }

void HttpServer::shutdown() noexcept {
  stopping_.store(true);
  listener_.wake();
}

std::string HttpServer::url() const {
  const std::string shown = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + shown + ":" + std::to_string(port_) + "/";
}

bool HttpServer::make_room() {
  using Phase = Connections::Phase;
  std::unique_lock lock(connections_->mutex);
  auto& open = connections_->open;
  const auto deadline = Clock::now() + limits_.room_wait;
  while (open.size() >= max_connections_) {
    const auto now = Clock::now();
    // Idle connections cost nobody anything to lose; one being served gives way only when its
    // client has kept it waiting past the grace, and then the one kept waiting longest.
    const platform::TcpConnection* idle = nullptr;
    const platform::TcpConnection* stalled = nullptr;
    bool leaving = false;
    std::uint64_t idle_order = std::numeric_limits<std::uint64_t>::max();
    Clock::time_point stalled_since = Clock::time_point::max();
    for (const auto& [connection, entry] : open) {
      leaving = leaving || entry.phase == Phase::evicted;
      if ((entry.phase == Phase::awaiting_head || entry.phase == Phase::lingering) &&
          entry.order < idle_order) {
        idle = connection;
        idle_order = entry.order;
      } else if (entry.phase == Phase::served && entry.waiting_since &&
                 *entry.waiting_since < stalled_since) {
        stalled = connection;
        stalled_since = *entry.waiting_since;
      }
    }
    const auto stall_ends = stalled ? stalled_since + limits_.stall_grace : deadline;
    const platform::TcpConnection* victim =
        leaving ? nullptr : (idle != nullptr ? idle : (stall_ends <= now ? stalled : nullptr));
    if (victim != nullptr) {
      open.at(victim).phase = Phase::evicted;
      victim->shutdown();  // its thread wakes, closes it and leaves the map
      leaving = true;
    }
    if (now >= deadline) {
      return false;
    }
    connections_->changed.wait_until(lock, leaving ? deadline : std::min(stall_ends, deadline));
  }
  return true;
}

void HttpServer::serve(RequestHandler handler, const std::atomic<bool>* also_stop) {
  auto connections = connections_;
  auto stopped = [&] { return stopping_.load() || (also_stop && also_stop->load()); };
  std::chrono::milliseconds backoff{0};
  while (!stopped() && listener_.valid()) {
    if (!listener_.wait_pending(kShutdownPoll) || stopped()) {
      continue;
    }
    platform::AcceptResult accepted = listener_.accept();
    if (!accepted.connection) {
      if (accepted.lasting_failure) {
        backoff = std::min<std::chrono::milliseconds>(
            backoff.count() == 0 ? kFirstAcceptBackoff : backoff * 2, kShutdownPoll);
        sleeper_.sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    const auto accepted_at = Clock::now();
    if (!make_room()) {
      continue;  // the connection closes as it goes out of scope
    }
    auto connection = std::make_shared<platform::TcpConnection>(std::move(*accepted.connection));
    {
      std::lock_guard guard(connections->mutex);
      connections->open[connection.get()] = {connections->accepted++,
                                             Connections::Phase::awaiting_head, std::nullopt};
    }
    // Connection threads are detached: an in-flight request never keeps the role alive.
    std::thread([connection, handler, connections, limits = limits_, accepted_at] {
      using Phase = Connections::Phase;
      try {
        Exchange exchange(*connection, limits, [&](bool waiting) {
          connections->set_waiting(connection.get(), waiting);
        });
        if (exchange.read_head(accepted_at) &&
            connections->enter(connection.get(), Phase::served)) {
          handler(exchange);
        }
      } catch (...) {
        // The handler answers its own failures; anything left only ends this connection.
      }
      if (connections->enter(connection.get(), Phase::lingering)) {
        linger(*connection);
      }
      std::lock_guard guard(connections->mutex);
      connections->open.erase(connection.get());
      connection->close();
      connections->changed.notify_all();
    }).detach();
  }
  close();
  std::unique_lock lock(connections->mutex);
  for (const auto& [connection, entry] : connections->open) {
    connection->shutdown();
  }
  connections->changed.wait_for(lock, kDrainWait, [&] { return connections->open.empty(); });
}

}  // namespace vosketra::local_api
