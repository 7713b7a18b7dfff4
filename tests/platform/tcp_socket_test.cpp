#include "vosketra/platform/tcp_socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vosketra::platform {
namespace {

using namespace std::chrono_literals;

// A plain client socket connected to 127.0.0.1:`port`.
UniqueFd connect_to(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TcpConnection accept_one(const TcpListener& listener) {
  EXPECT_TRUE(listener.wait_pending(60s));
  AcceptResult accepted = listener.accept();
  EXPECT_TRUE(accepted.connection.has_value());
  EXPECT_FALSE(accepted.lasting_failure);
  return accepted.connection ? std::move(*accepted.connection) : TcpConnection();
}

// Everything that arrives until `expected` bytes are there or the peer closes.
std::string receive_until(const TcpConnection& connection, std::size_t expected) {
  std::string received;
  char buffer[256];
  while (received.size() < expected &&
         connection.wait_readable(std::chrono::steady_clock::now() + 60s)) {
    const ReceiveResult result = connection.receive_now(buffer, sizeof buffer);
    if (result.kind == ReceiveResult::Kind::data) {
      received.append(buffer, result.bytes);
    } else if (result.kind != ReceiveResult::Kind::nothing_yet) {
      break;
    }
  }
  return received;
}

TEST(TcpSocket, AcceptsExchangesAndSeesThePeersEnd) {
  TcpListener listener("127.0.0.1", 0);
  ASSERT_GT(listener.port(), 0);
  UniqueFd client = connect_to(listener.port());
  const TcpConnection server = accept_one(listener);
  ASSERT_TRUE(server.valid());

  // Nothing sent yet: a receive does not wait, and a deadline already passed is a time-out.
  char byte = 0;
  EXPECT_EQ(server.receive_now(&byte, 1).kind, ReceiveResult::Kind::nothing_yet);
  EXPECT_FALSE(server.wait_readable(std::chrono::steady_clock::now() - 1s));

  EXPECT_EQ(client.write_all("GET / HTTP/1.0\r\n\r\n").bytes, 18u);
  EXPECT_EQ(receive_until(server, 18), "GET / HTTP/1.0\r\n\r\n");

  EXPECT_TRUE(server.send_all("HTTP/1.0 200 OK\r\n\r\n", 60s));
  server.shutdown_sending();
  std::string reply;
  client.read_all(reply);
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n");

  client.reset();
  ASSERT_TRUE(server.wait_readable(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(server.receive_now(&byte, 1).kind, ReceiveResult::Kind::closed);
}

TEST(TcpSocket, SendingToAGonePeerFailsWithoutASignal) {
  TcpListener listener("127.0.0.1", 0);
  UniqueFd client = connect_to(listener.port());
  const TcpConnection server = accept_one(listener);
  client.reset();
  const std::string block(1 << 16, 'x');
  bool sent = true;
  for (int round = 0; round < 1000 && sent; ++round) {
    sent = server.send_all(block, 60s);
  }
  EXPECT_FALSE(sent);
}

// A peer that stays connected but never reads cannot hold a sender for longer than the stall
// limit, however much is left to send.
TEST(TcpSocket, SendingToAPeerThatNeverReadsGivesUpAfterTheStallLimit) {
  TcpListener listener("127.0.0.1", 0);
  UniqueFd client = connect_to(listener.port());
  const TcpConnection server = accept_one(listener);
  const std::string block(64 << 20, 'x');  // more than both sockets' buffers hold
  EXPECT_FALSE(server.send_all(block, 100ms));
}

TEST(TcpSocket, ShutdownWakesAReaderOfTheConnection) {
  TcpListener listener("127.0.0.1", 0);
  UniqueFd client = connect_to(listener.port());
  const TcpConnection server = accept_one(listener);
  server.shutdown();
  ASSERT_TRUE(server.wait_readable(std::chrono::steady_clock::now() + 60s));
  char byte = 0;
  EXPECT_EQ(server.receive_now(&byte, 1).kind, ReceiveResult::Kind::closed);
}

// A wake ends the wait that runs (or the next one) without a connection, and is used up by it;
// a connection that waits is still there to accept afterwards.
TEST(TcpListener, AWakeEndsAWaitWithoutAConnection) {
  TcpListener listener("127.0.0.1", 0);
  listener.wake();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(listener.wait_pending(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(listener.wait_pending(20ms));
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);  // the other thread's pause before it wakes
    listener.wake();
  });
  EXPECT_FALSE(listener.wait_pending(60s));
  waker.join();
  UniqueFd client = connect_to(listener.port());
  EXPECT_TRUE(accept_one(listener).valid());
}

TEST(TcpListener, ReportsTheSystemsTextWhenThePortIsTaken) {
  TcpListener first("127.0.0.1", 0);
  try {
    TcpListener second("127.0.0.1", first.port());
    FAIL() << "a second listener bound the same port";
  } catch (const SocketError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("[Errno " + std::to_string(EADDRINUSE) + "] ", 0), 0u)
        << error.what();
  }
  EXPECT_THROW(TcpListener("not-an-address", 0), SocketError);
  EXPECT_FALSE(first.wait_pending(0ms));
}

}  // namespace
}  // namespace vosketra::platform
