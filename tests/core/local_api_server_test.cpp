/*
 * Exercises the query parser and then `HttpServer` over real loopback connections. `RunningServer`
 * serves on a thread of its own while the test acts as the client, and each request reaches the
 * test's handler as an `HttpExchange`. The handler reads the request or its body, sends the head
 * and then the text. Parse errors and body failures are handed to the handler, which picks the
 * answer, so the tests can read them from the reply.
 */
#include "core/local_api_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/local_api_client.hpp"

namespace vosketra::local_api {
namespace {

using testing::http_get;
using testing::raw_http;

// Runs an HttpServer on a free loopback port for one test.
class RunningServer {
 public:
  // Port 0 lets the system choose a free port, which `port()` then reports. The handler is copied
  // into the thread's lambda, so a temporary passed by the test may go away.
  RunningServer(RequestHandler handler, std::chrono::milliseconds body_limit)
      : server_("127.0.0.1", 0, body_limit), thread_([this, handler] { server_.serve(handler); }) {}
  ~RunningServer() { stop(); }
  // `shutdown` has to come first, because `join` waits until `serve` returns. After an explicit
  // call the destructor comes here again, and the `joinable` test skips the second join.
  void stop() {
    server_.shutdown();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int port() const { return server_.port(); }

 private:
  // Must stay declared before `thread_`: members are built in this order, and the thread uses the
  // server at once.
  HttpServer server_;
  std::thread thread_;
};

// `size()` counts bytes, as Content-Length requires, so Chinese texts get the right length too.
void reply_text(HttpExchange& exchange, int status, const std::string& text) {
  exchange.send_head(status, {{"Content-Length", std::to_string(text.size())}});
  exchange.send(text);
}

// A name without `=` gets an empty value, `+` decodes to a blank, and the invalid escape `%zz`
// stays as written instead of failing the whole query.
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
        // The token is sent as `X-Vosket-Token` with blanks around the value and asked for in
        // lower case, so lookup must ignore case and values must arrive trimmed.
        const std::string text = request.method + "|" + request.path + "|" + request.query.at("a") +
                                 "|" + request.header("x-vosket-token").value_or("-");
        exchange.send_head(
            200,
            {{"Z-First", "1"}, {"A-Second", "2"}, {"Content-Length", std::to_string(text.size())}});
        exchange.send(text);
      },
      std::chrono::seconds(5));
  const auto reply = http_get(server.port(), "/api/x?a=1", {"X-Vosket-Token:  tok  "});
  EXPECT_EQ(reply.status, 200);
  // Z before A would be lost if the headers passed through a sorted map. The exact comparison also
  // shows that the server adds none of its own.
  EXPECT_EQ(reply.body, "GET|/api/x|1|tok");
  EXPECT_EQ(reply.header_names(),
            (std::vector<std::string>{"Z-First", "A-Second", "Content-Length"}));
}

TEST(HttpServer, BodyReadGivesUpAfterTheTimeLimitAndStillAnswers) {
  RunningServer server(
      [](HttpExchange& exchange) {
        // `read_body` reports failure by throwing, and the exchange can still be answered
        // afterwards.
        try {
          reply_text(exchange, 200, exchange.read_body(10));
        } catch (const BodyReadError& failure) {
          reply_text(exchange, 400, failure.what());
        }
      },
      std::chrono::milliseconds(300));
  // Whole body, split between the head's packet and a later one.
  EXPECT_EQ(raw_http(server.port(), "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789").body,
            "0123456789");

  // Only 3 of 10 bytes, connection kept open: the server must not wait for ever.
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  // The head announces 10 bytes but only 3 follow, so `read_body(10)` keeps waiting for 7 more
  // until the 300 ms limit ends it.
  const std::string partial = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n012";
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
  // end the whole test program.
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
  // SHUT_WR closes only the sending direction, so the reply can still be read. The server sees the
  // end of the data and names an incomplete body, not a time-out.
  EXPECT_EQ(testing::read_reply(closing).body, "请求内容不完整");
}

TEST(HttpServer, MalformedHeadReachesTheHandlerWithItsError) {
  RunningServer server(
      [](HttpExchange& exchange) {
        // The server does not answer a bad head by itself. A line without a colon and a request
        // line of over 9000 bytes both arrive here with `parse_error` set.
        reply_text(exchange, 400, exchange.request().parse_error.empty() ? "ok" : "malformed");
      },
      std::chrono::seconds(5));
  EXPECT_EQ(raw_http(server.port(), "GET / HTTP/1.0\r\nno colon here\r\n\r\n").body, "malformed");
  EXPECT_EQ(raw_http(server.port(), "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n").body,
            "malformed");
}

// A length of "abc" is no parse error: the reply starts with an empty `parse_error`, then the
// trimmed value, and the header after it is still read.
TEST(HttpServer, ContentLengthIsLeftToTheHandlerAsReceived) {
  RunningServer server(
      [](HttpExchange& exchange) {
        const auto& request = exchange.request();
        reply_text(exchange, 200,
                   request.parse_error + "|" + request.header("content-length").value_or("-") +
                       "|" + request.header("X-After").value_or("-"));
      },
      std::chrono::seconds(5));
  EXPECT_EQ(
      raw_http(server.port(), "POST / HTTP/1.0\r\nContent-Length:  abc \r\nX-After: 1\r\n\r\n")
          .body,
      "|abc|1");
}

TEST(HttpServer, ShutdownCutsIdleConnectionsAndReturns) {
  // The 60 second limit is long enough that a quick return from `stop` cannot come from a
  // time-out.
  auto server = std::make_unique<RunningServer>([](HttpExchange&) {}, std::chrono::seconds(60));
  const int idle = testing::connect_loopback(server->port());
  ASSERT_GE(idle, 0);
  server->stop();  // must return although a connection is still waiting for its head
  // Status 0 stands for a connection that ended without any reply.
  EXPECT_EQ(testing::read_reply(idle).status, 0);
}

TEST(HttpServer, BindingATakenPortFailsWithTheSystemText) {
  // The constructor already binds the port, so the clash appears without either server calling
  // `serve`.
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
  // The IPv6 address needs brackets, or its colons could not be told from the one before the port.
  EXPECT_EQ(server.url(), "http://[::1]:" + std::to_string(server.port()) + "/");
}

}  // namespace
}  // namespace vosketra::local_api
