#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <optional>
#include <thread>

#include "fakes/fake_cloud.hpp"
#include "support/eventually.hpp"

namespace vosketra::http_client {
namespace {

using testing::CloudReply;
using testing::FakeCloud;

TEST(HttpClientSend, SendsTheMethodAndBodyAsGiven) {
  FakeCloud server;
  server.set_reply("POST", "/echo", CloudReply::json(201, {{"ok", true}}));
  server.set_reply("PUT", "/echo", CloudReply::json(200, {{"put", true}}));
  for (const std::string method : {"POST", "PUT"}) {
    Request request;
    request.url = server.origin() + "/echo?x=1";
    request.method = method;
    request.body = R"({"名":"值"})";
    request.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
    const Response response = send(request);
    EXPECT_EQ(response.status, method == "POST" ? 201 : 200);
    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, method);
    EXPECT_EQ(recorded.target, "/echo?x=1");
    EXPECT_EQ(recorded.body, R"({"名":"值"})");
    EXPECT_EQ(recorded.header("Content-Type"), "application/json");
    EXPECT_EQ(recorded.header("Expect"), "");
  }
}

// A peer that answers with gigabytes made the process hold them and its caller parse them: a
// request that names no limit of its own still gets one.
TEST(HttpClientSend, AnAnswerPastTheDefaultLimitIsAbandonedUnread) {
  FakeCloud server;
  CloudReply huge;
  huge.body = "[" + std::string(kDefaultMaxBodyBytes, '0') + "]";
  server.set_reply("GET", "/huge", huge);
  server.set_reply("GET", "/fits", CloudReply::json(200, {{"ok", true}}));
  Request request;
  request.url = server.origin() + "/huge";
  const Response abandoned = send(request);
  EXPECT_EQ(abandoned.limit, BodyLimit::announced_over);
  EXPECT_TRUE(abandoned.body.empty());
  request.url = server.origin() + "/fits";
  const Response kept = send(request);
  EXPECT_EQ(kept.limit, BodyLimit::within);
  EXPECT_NE(kept.body.find("true"), std::string::npos);
}

TEST(HttpClientSend, TellsTransportFailuresApart) {
  std::atomic<bool> client_gone{false};
  FakeCloud server;
  // Answers only once the client has given up waiting for it.
  server.set_handler("GET", "/slow", [&client_gone](const testing::RecordedCloudRequest&) {
    testing::eventually([&client_gone] { return client_gone.load(); });
    return CloudReply::json(200, {{"late", true}});
  });
  server.set_reply("GET", "/closed", CloudReply::closed());
  const std::vector<std::pair<std::string, HttpFailure>> cases = {
      {"/slow", HttpFailure::read_timeout},
      {"/closed", HttpFailure::closed_without_reply},
  };
  for (const auto& [path, expected] : cases) {
    Request request;
    request.url = server.origin() + path;
    request.timeout = std::chrono::seconds(1);
    request.connect_timeout = std::chrono::seconds(10);
    try {
      send(request);
      ADD_FAILURE() << path;
    } catch (const HttpError& error) {
      EXPECT_EQ(error.failure(), expected) << path << ": " << error.what();
    }
    client_gone = true;
  }
}

// Answers GET /trickle with two bytes every 100 ms, never idle for a whole read time-out,
// for a minute at most or until the client has gone.
class TricklingServer {
 public:
  TricklingServer() {
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "text/plain", [this](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 600 && !client_gone_; ++i) {
              if (!sink.write("ab", 2)) {
                return false;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            sink.done();
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TricklingServer() {
    client_gone_ = true;
    server_.stop();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/trickle"; }

 private:
  std::atomic<bool> client_gone_{false};
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// The failure that ends `request`, or nullopt when it was read to its end.
std::optional<HttpFailure> failure_of(const Request& request) {
  try {
    send(request);
  } catch (const HttpError& error) {
    return error.failure();
  }
  return std::nullopt;
}

TEST(HttpClientSend, ATricklingAnswerIsCutOffByTheWholeRequestDeadline) {
  const TricklingServer trickling;
  Request request;
  request.url = trickling.url();
  request.timeout = std::chrono::seconds(1);
  request.connect_timeout = std::chrono::seconds(10);
  EXPECT_EQ(failure_of(request), HttpFailure::read_timeout);
}

TEST(HttpClientSend, ATotalLimitEndsTheRequestBeforeItsOtherLimits) {
  const TricklingServer trickling;
  Request request;
  request.url = trickling.url();
  request.timeout = std::chrono::seconds(30);  // would let the whole minute in
  request.total_limit = std::chrono::milliseconds(500);
  EXPECT_EQ(failure_of(request), HttpFailure::read_timeout);
}

TEST(HttpClientSend, TheWholeRequestDeadlineAllowsForTheBodyAtASlowUplink) {
  // The answer comes after five seconds, past the connect limit plus three read time-outs
  // (four seconds) but within what a 640 KiB body adds at the slowest uplink (20 seconds).
  // Two bytes every 100 ms keep the connection from ever being idle for a read time-out.
  httplib::Server slow;
  slow.Post("/upload", [](const httplib::Request& request, httplib::Response& response) {
    response.set_chunked_content_provider(
        "text/plain", [received = request.body.size()](std::size_t, httplib::DataSink& sink) {
          for (int i = 0; i < 50; ++i) {
            if (!sink.write("ab", 2)) {
              return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          const std::string size = std::to_string(received);
          sink.write(size.data(), size.size());
          sink.done();
          return true;
        });
  });
  const int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serving([&slow] { slow.listen_after_bind(); });

  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  request.method = "POST";
  request.body = std::string(640 * 1024, 'x');
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.timeout = std::chrono::seconds(1);
  request.connect_timeout = std::chrono::seconds(1);
  try {
    const Response response = send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.ends_with(std::to_string(640 * 1024))) << response.body;
  } catch (const HttpError& error) {
    ADD_FAILURE() << "the body's allowance was not given: " << error.what();
  }
  slow.stop();
  serving.join();
}

}  // namespace
}  // namespace vosketra::http_client
