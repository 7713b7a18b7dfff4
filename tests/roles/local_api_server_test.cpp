#include "roles/local_api_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/local_api_client.hpp"

namespace vosketra::local_api {
namespace {

using testing::http_get;
using testing::raw_http;

// Runs an HttpServer on a free loopback port for one test.
class RunningServer {
 public:
  explicit RunningServer(RequestHandler handler, ConnectionLimits limits = {},
                         platform::Sleeper& sleeper = platform::real_sleeper())
      : server_("127.0.0.1", 0, limits, sleeper),
        thread_([this, handler] { server_.serve(handler); }) {}
  ~RunningServer() { stop(); }
  void stop() {
    server_.shutdown();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int port() const { return server_.port(); }

 private:
  HttpServer server_;
  std::thread thread_;
};

ConnectionLimits limits(std::chrono::milliseconds body,
                        std::size_t max_connections = kMaxConnections,
                        std::chrono::milliseconds idle = kIdleTimeLimit) {
  ConnectionLimits limits;
  limits.body = body;
  limits.max_connections = max_connections;
  limits.idle = idle;
  return limits;
}

void reply_text(HttpExchange& exchange, int status, const std::string& text) {
  exchange.send_head(status, {{"Content-Length", std::to_string(text.size())}});
  exchange.send(text);
}

TEST(ParseQuery, DecodesPairsKeepsBlanksAndFirstValueWins) {
  const auto query =
      parse_query("path=%2Fa%20b%2Fc.mp4&token=x&token=y&empty=&flag&p=1+2&&bad=%zz");
  EXPECT_EQ(query.at("path"), "/a b/c.mp4");
  EXPECT_EQ(query.at("token"), "x");
  EXPECT_EQ(query.at("empty"), "");
  EXPECT_EQ(query.at("flag"), "");
  EXPECT_EQ(query.at("p"), "1 2");
  EXPECT_EQ(query.at("bad"), "%zz");
  EXPECT_EQ(parse_query("name=%E4%B8%AD").at("name"), "中");
}

TEST(HttpServer, ParsesTheHeadAndWritesHeadersInOrder) {
  RunningServer server(
      [](HttpExchange& exchange) {
        const auto& request = exchange.request();
        const std::string text = request.method + "|" + request.path + "|" + request.query.at("a") +
                                 "|" + request.header("x-vosket-token").value_or("-");
        exchange.send_head(
            200,
            {{"Z-First", "1"}, {"A-Second", "2"}, {"Content-Length", std::to_string(text.size())}});
        exchange.send(text);
      },
      limits(std::chrono::seconds(5)));
  const auto reply = http_get(server.port(), "/api/x?a=1", {"X-Vosket-Token:  tok  "});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "GET|/api/x|1|tok");
  EXPECT_EQ(reply.header_names(),
            (std::vector<std::string>{"Z-First", "A-Second", "Content-Length"}));
}

TEST(HttpServer, BodyReadGivesUpAfterTheTimeLimitAndStillAnswers) {
  RunningServer server(
      [](HttpExchange& exchange) {
        try {
          reply_text(exchange, 200, exchange.read_body(10));
        } catch (const BodyReadError& failure) {
          reply_text(exchange, 400, failure.what());
        }
      },
      limits(std::chrono::milliseconds(300)));
  // Whole body, split between the head's packet and a later one.
  EXPECT_EQ(raw_http(server.port(), "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789").body,
            "0123456789");

  // Only 3 of 10 bytes, connection kept open: the server must not wait for ever.
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string partial = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n012";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  const auto reply = testing::read_reply(fd);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "请求内容读取超时");

  // Client closes its side before the body is complete.
  const int closing = testing::connect_loopback(server.port());
  ASSERT_EQ(::send(closing, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  ::shutdown(closing, SHUT_WR);
  EXPECT_EQ(testing::read_reply(closing).body, "请求内容不完整");
}

TEST(HttpServer, MalformedHeadReachesTheHandlerWithItsError) {
  RunningServer server(
      [](HttpExchange& exchange) {
        reply_text(exchange, 400, exchange.request().parse_error.empty() ? "ok" : "malformed");
      },
      limits(std::chrono::seconds(5)));
  EXPECT_EQ(raw_http(server.port(), "GET / HTTP/1.0\r\nno colon here\r\n\r\n").body, "malformed");
  EXPECT_EQ(raw_http(server.port(), "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n").body,
            "malformed");
}

TEST(HttpServer, ContentLengthIsLeftToTheHandlerAsReceived) {
  RunningServer server(
      [](HttpExchange& exchange) {
        const auto& request = exchange.request();
        reply_text(exchange, 200,
                   request.parse_error + "|" + request.header("content-length").value_or("-") +
                       "|" + request.header("X-After").value_or("-"));
      },
      limits(std::chrono::seconds(5)));
  EXPECT_EQ(
      raw_http(server.port(), "POST / HTTP/1.0\r\nContent-Length:  abc \r\nX-After: 1\r\n\r\n")
          .body,
      "|abc|1");
}

TEST(HttpServer, ShutdownCutsIdleConnectionsAndReturns) {
  auto server =
      std::make_unique<RunningServer>([](HttpExchange&) {}, limits(std::chrono::seconds(60)));
  const int idle = testing::connect_loopback(server->port());
  ASSERT_GE(idle, 0);
  server->stop();  // must return although a connection is still waiting for its head
  EXPECT_EQ(testing::read_reply(idle).status, 0);
}

// Whether the server has closed `fd` (it reads the end of the stream) within ten seconds.
bool closed_by_server(int fd) {
  pollfd entry{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&entry, 1, 10'000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
}

// Past the bound, a new connection takes the place of the oldest idle one, so idle
// connections never lock out a real request.
TEST(HttpServer, PastTheConnectionBoundTheOldestIdleConnectionMakesRoom) {
  RunningServer server([](HttpExchange& exchange) { reply_text(exchange, 200, "ok"); },
                       limits(std::chrono::seconds(5), 2, std::chrono::minutes(5)));
  const int first_idle = testing::connect_loopback(server.port());
  const int second_idle = testing::connect_loopback(server.port());
  ASSERT_GE(first_idle, 0);
  ASSERT_GE(second_idle, 0);
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
  EXPECT_TRUE(closed_by_server(first_idle));
  const int third_idle = testing::connect_loopback(server.port());
  ASSERT_GE(third_idle, 0);
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
  EXPECT_TRUE(closed_by_server(second_idle));
  for (const int fd : {first_idle, second_idle, third_idle}) {
    ::close(fd);
  }
}

// Connections being served are never cut for a newcomer: past the bound it is closed unread.
TEST(HttpServer, PastTheBoundWithEveryConnectionServedNewOnesAreClosedAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int serving = 0;
  bool released = false;
  RunningServer server(
      [&](HttpExchange& exchange) {
        std::unique_lock lock(mutex);
        ++serving;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        lock.unlock();
        reply_text(exchange, 200, "ok");
      },
      limits(std::chrono::seconds(5), 2, std::chrono::minutes(5)));
  std::vector<std::thread> clients;
  std::vector<std::string> answers(2);
  for (std::size_t index = 0; index < 2; ++index) {
    clients.emplace_back([&, index] { answers[index] = http_get(server.port(), "/").body; });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return serving == 2; }));
  }
  const int refused = testing::connect_loopback(server.port());
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(closed_by_server(refused));
  ::close(refused);
  {
    std::lock_guard guard(mutex);
    released = true;
    changed.notify_all();
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok"}));
}

// The head limit runs from the connection's start: a client that keeps sending one byte at a
// time cannot stretch it.
TEST(HttpServer, AHeadTrickledPastTheHeadLimitIsClosedUnanswered) {
  ConnectionLimits short_head = limits(std::chrono::seconds(5));
  short_head.head = std::chrono::milliseconds(200);
  RunningServer server([](HttpExchange& exchange) { reply_text(exchange, 200, "ok"); }, short_head);
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string head = "GET / HTTP/1.0\r\nX-Padding: " + std::string(400, 'a') + "\r\n\r\n";
  std::size_t sent = 0;
  for (; sent < head.size(); ++sent) {
    if (::send(fd, &head[sent], 1, MSG_NOSIGNAL) != 1) {
      break;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20) == 1) {
      break;  // the server has given up on the head
    }
  }
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(testing::read_reply(fd).status, 0);
  ::close(fd);
}

// Replies with 64 MiB, more than the sockets' buffers hold; false when the reply was abandoned.
bool send_more_than_buffers_hold(HttpExchange& exchange) {
  exchange.send_head(200, {});
  const std::string block(1 << 20, 'x');
  bool sent = true;
  for (int round = 0; round < 64 && sent; ++round) {
    sent = exchange.send(block);
  }
  return sent;
}

// The accept queue of the listening socket `fd` is empty: the server has taken every
// connection that was waiting.
bool accept_queue_empty(int fd) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked == 0;
}

int listening_socket(int port);

// A newcomer whose request the server has taken from the listen queue, so it now waits for a
// place; -1 when any step fails.
int newcomer_taken_from_queue(int port) {
  const int newcomer = testing::connect_loopback(port);
  const int listener = listening_socket(port);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  if (newcomer >= 0 && listener >= 0 &&
      ::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size()) &&
      testing::eventually([&] { return accept_queue_empty(listener); })) {
    return newcomer;
  }
  if (newcomer >= 0) {
    ::close(newcomer);
  }
  return -1;
}

// A handler that holds every request until released, counting the ones it holds.
class HeldRequests {
 public:
  RequestHandler handler() {
    return [this](HttpExchange& exchange) {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ > 0; });
      --released_;
      --held_;
      lock.unlock();
      reply_text(exchange, 200, "ok");
    };
  }
  bool wait_held(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ == count; });
  }
  void release(int count) {
    std::lock_guard guard(mutex_);
    released_ += count;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int released_ = 0;
};

// Every place taken by a request being worked on: a newcomer waits for the first to finish.
TEST(HttpServer, PastTheBoundANewcomerWaitsForAServedConnectionToFinish) {
  HeldRequests held;
  ConnectionLimits two = limits(std::chrono::seconds(5), 2, std::chrono::minutes(5));
  two.room_wait = std::chrono::seconds(30);
  RunningServer server(held.handler(), two);
  std::vector<std::thread> clients;
  std::vector<std::string> answers(3);
  for (std::size_t index = 0; index < 2; ++index) {
    clients.emplace_back([&, index] { answers[index] = http_get(server.port(), "/").body; });
  }
  ASSERT_TRUE(held.wait_held(2));
  const int newcomer = newcomer_taken_from_queue(server.port());
  ASSERT_GE(newcomer, 0);
  held.release(3);
  answers[2] = testing::read_reply(newcomer).body;
  ::close(newcomer);
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "ok"}));
}

// Clients that stop sending their body, or stop reading their reply, keep their place only
// until someone else needs it.
TEST(HttpServer, ConnectionsStalledByTheirClientsGiveWayToANewcomer) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;  // requests whose handler began to wait on its client
  std::vector<bool> reply_sent;
  ConnectionLimits one = limits(std::chrono::minutes(5), 1, std::chrono::minutes(5));
  one.send_stall = std::chrono::minutes(5);
  one.stall_grace = std::chrono::milliseconds(50);
  one.room_wait = std::chrono::seconds(30);
  RunningServer server(
      [&](HttpExchange& exchange) {
        if (exchange.request().method == "POST" || exchange.request().path == "/big") {
          std::lock_guard guard(mutex);
          ++started;
          changed.notify_all();
        }
        if (exchange.request().method == "POST") {
          try {
            exchange.read_body(10);
          } catch (const BodyReadError&) {
            return;
          }
        }
        if (exchange.request().path == "/big") {
          const bool sent = send_more_than_buffers_hold(exchange);
          std::lock_guard guard(mutex);
          reply_sent.push_back(sent);
          return;
        }
        reply_text(exchange, 200, "ok");
      },
      one);
  // A request still waiting for its head is idle and would give way anyway.
  const auto wait_started = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == count; });
  };
  const int silent_body = testing::connect_loopback(server.port());
  const std::string partial = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n012";
  ASSERT_EQ(::send(silent_body, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  ASSERT_TRUE(wait_started(1));
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
  EXPECT_TRUE(closed_by_server(silent_body));

  const int not_reading = testing::connect_loopback(server.port());
  const std::string big = "GET /big HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(not_reading, big.data(), big.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(big.size()));
  ASSERT_TRUE(wait_started(2));
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard guard(mutex);
    return reply_sent == std::vector<bool>{false};
  }));
  ::close(silent_body);
  ::close(not_reading);
}

// Whether the server leaves `fd` open for a moment: no end of stream arrives.
bool left_open(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 200) == 0;
}

// A client that pauses in the middle of its body for less than the grace keeps its place
// although a newcomer is waiting for one; the newcomer is served once it is done.
TEST(HttpServer, AClientPausingWithinTheStallGraceKeepsItsPlace) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  ConnectionLimits one = limits(std::chrono::minutes(5), 1, std::chrono::minutes(5));
  one.stall_grace = std::chrono::minutes(5);
  one.room_wait = std::chrono::minutes(5);
  RunningServer server(
      [&](HttpExchange& exchange) {
        if (exchange.request().method != "POST") {
          reply_text(exchange, 200, "ok");
          return;
        }
        {
          std::lock_guard guard(mutex);
          reading = true;
          changed.notify_all();
        }
        try {
          reply_text(exchange, 200, exchange.read_body(10));
        } catch (const BodyReadError&) {
        }
      },
      one);
  const int paused = testing::connect_loopback(server.port());
  ASSERT_GE(paused, 0);
  const std::string partial = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n012";
  ASSERT_EQ(::send(paused, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reading; }));
  }
  const int newcomer = newcomer_taken_from_queue(server.port());
  ASSERT_GE(newcomer, 0);
  const std::string rest = "3456789";
  ASSERT_EQ(::send(paused, rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(testing::read_reply(paused).body, "0123456789");
  EXPECT_EQ(testing::read_reply(newcomer).body, "ok");
}

// Past the bound a newcomer takes one place: the oldest idle connection goes, the others stay.
TEST(HttpServer, EachNewcomerPastTheBoundEvictsOneConnection) {
  RunningServer server([](HttpExchange& exchange) { reply_text(exchange, 200, "ok"); },
                       limits(std::chrono::seconds(5), 3, std::chrono::minutes(5)));
  const int listener = listening_socket(server.port());
  ASSERT_GE(listener, 0);
  std::vector<int> idle;
  for (int index = 0; index < 3; ++index) {
    idle.push_back(testing::connect_loopback(server.port()));
    ASSERT_GE(idle.back(), 0);
    // Accepted in the order they came.
    ASSERT_TRUE(testing::eventually([&] { return accept_queue_empty(listener); }));
  }
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
  EXPECT_TRUE(closed_by_server(idle[0]));
  EXPECT_TRUE(left_open(idle[1]));
  EXPECT_TRUE(left_open(idle[2]));
  for (const int fd : idle) {
    ::close(fd);
  }
}

TEST(HttpServer, AReplyNobodyReadsIsAbandonedAfterTheSendStallLimit) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> sent;
  ConnectionLimits stall = limits(std::chrono::seconds(5));
  stall.send_stall = std::chrono::milliseconds(100);
  RunningServer server(
      [&](HttpExchange& exchange) {
        const bool all = send_more_than_buffers_hold(exchange);
        std::lock_guard guard(mutex);
        sent = all;
        changed.notify_all();
      },
      stall);
  const int fd = testing::connect_loopback(server.port());
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return sent.has_value(); }));
  EXPECT_FALSE(*sent);
  ::close(fd);
}

// The send stall limit runs from the last progress, not from the reply's start: a client that
// reads slowly but steadily gets the whole of a reply that takes far longer than the limit.
TEST(HttpServer, ASlowButSteadyReaderGetsTheWholeReply) {
  const std::string reply(8 << 20, 'x');
  ConnectionLimits stall = limits(std::chrono::seconds(5));
  stall.send_stall = std::chrono::milliseconds(300);
  RunningServer server([&](HttpExchange& exchange) { reply_text(exchange, 200, reply); }, stall);
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  // A small receive buffer, so the reply cannot wait whole in the kernel's buffers.
  const int buffer = 32 << 10;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)), 0);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  std::vector<char> chunk(64 << 10);
  for (;;) {
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) {
      break;
    }
    received.append(chunk.data(), static_cast<std::size_t>(got));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  const auto blank = received.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(received.size() - blank - 4, reply.size());
}

TEST(HttpServer, AConnectionThatSendsNothingIsClosedAfterTheIdleLimit) {
  // Long enough that the prompt request below, sent right after its connection is made, is
  // never idle that long even on a loaded machine.
  RunningServer server([](HttpExchange& exchange) { reply_text(exchange, 200, "ok"); },
                       limits(std::chrono::seconds(5), kMaxConnections, std::chrono::seconds(1)));
  const int idle = testing::connect_loopback(server.port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(closed_by_server(idle));
  ::close(idle);
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");  // a prompt request is still answered
}

TEST(ConnectionBound, LeavesDescriptorsForTheProcessItself) {
  struct Case {
    std::size_t requested;
    std::optional<std::size_t> limit;
    std::size_t bound;
  } cases[] = {
      {256, std::nullopt, 256},
      {256, 1024, 256},
      {256, 96, 21},
      {256, 20, 4},
      {2, 20, 2},
      {256, 0, 4},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(connection_bound(item.requested, item.limit), item.bound)
        << item.requested << " " << item.limit.value_or(0);
  }
}

// The limits the role serves with: a change here changes what the desktop shell may meet.
TEST(ConnectionLimits, DefaultsAreTheServedValues) {
  const ConnectionLimits defaults{};
  EXPECT_EQ(defaults.body, std::chrono::seconds(30));
  EXPECT_EQ(defaults.idle, std::chrono::seconds(5));
  EXPECT_EQ(defaults.head, std::chrono::seconds(30));
  EXPECT_EQ(defaults.send_stall, std::chrono::seconds(30));
  EXPECT_EQ(defaults.stall_grace, std::chrono::milliseconds(500));
  EXPECT_EQ(defaults.room_wait, std::chrono::seconds(1));
  EXPECT_EQ(defaults.max_connections, 256U);
}

// Records each back-off; from the fourth on it holds the accept loop until released, so
// the test can give the descriptors back before the loop goes on.
class HoldingSleeper : public platform::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::unique_lock lock(mutex_);
    pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || pauses_.size() < 4; });
  }
  std::vector<std::chrono::milliseconds> wait_for_pauses(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pauses_.size() >= count; });
    return pauses_;
  }
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> pauses_;
  bool released_ = false;
};

// The listening socket of this process bound to `port`; -1 when there is none.
int listening_socket(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof(listening);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(HttpServer, FailedAcceptsBackOffAndServingResumesOnceAcceptsWork) {
  HoldingSleeper sleeper;
  RunningServer server([](HttpExchange& exchange) { reply_text(exchange, 200, "ok"); },
                       limits(std::chrono::seconds(5)), sleeper);
  const int listener = listening_socket(server.port());
  ASSERT_GE(listener, 0);
  // A socket that stops listening stays ready and fails every accept at once, the way a
  // process out of descriptors does (which would also starve this test's sanitizers).
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  const std::vector<std::chrono::milliseconds> pauses = sleeper.wait_for_pauses(4);
  ASSERT_EQ(::listen(listener, SOMAXCONN), 0);
  sleeper.release();

  using std::chrono::milliseconds;
  ASSERT_GE(pauses.size(), 4U);
  EXPECT_EQ(std::vector<milliseconds>(pauses.begin(), pauses.begin() + 4),
            (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40),
                                       milliseconds(80)}));
  // Listening again may have taken a new port.
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(testing::http_get(ntohs(address.sin_port), "/").body, "ok");
}

TEST(HttpServer, BindingATakenPortFailsWithTheSystemText) {
  HttpServer first("127.0.0.1", 0);
  try {
    HttpServer second("127.0.0.1", first.port());
    FAIL() << "second bind succeeded";
  } catch (const HttpServerError& failure) {
    EXPECT_NE(std::string(failure.what()).find("Address already in use"), std::string::npos);
  }
}

TEST(HttpServer, ListensOnIpv6Loopback) {
  HttpServer server("::1", 0);
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.url(), "http://[::1]:" + std::to_string(server.port()) + "/");
}

}  // namespace
}  // namespace vosketra::local_api
