/*
 * TCP for a server whose waits have time limits. The listener is used as wait_pending() and then
 * accept(), and wake() ends such a wait from another thread through an eventfd. A connection waits
 * with poll and transfers without blocking: wait_readable() first, then receive_now(), whose
 * result tells data, a close, nothing yet and a failure apart. Setting up the listener reports
 * failures by throwing SocketError, while later calls return them as values.
 */
#include "vosketra/platform/tcp_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vosketra::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Failures that concern only the one connection that was pending; the next accept may work.
bool transient_accept_error(int error_number) {
  return error_number == EINTR || error_number == EAGAIN || error_number == EWOULDBLOCK ||
         error_number == ECONNABORTED || error_number == EPROTO;
}

}  // namespace

bool TcpConnection::wait_readable(SteadyClock::time_point deadline) const {
  for (;;) {
    // The time left is worked out anew on each turn, so interruptions do not extend the deadline.
    // The cast drops fractions, so less than a millisecond counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    if (left <= 0) {
      return false;
    }
    pollfd entry{fd_.get(), POLLIN, 0};
    // The cap keeps the value within an int. It is about 12 days, and a longer wait goes on in the
    // next turn.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready > 0) {
      return true;
    }
    // A failed poll counts as readable so that the receive which follows reports the actual error.
    if (ready < 0 && errno != EINTR) {
      return true;
    }
  }
}

ReceiveResult TcpConnection::receive_now(char* buffer, std::size_t size) const {
  // MSG_DONTWAIT makes this one call non-blocking without changing the socket's mode.
  const ssize_t received = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
  if (received > 0) {
    return {ReceiveResult::Kind::data, static_cast<std::size_t>(received), 0};
  }
  // Zero means the peer has finished sending. A size of zero would look the same, so the buffer
  // needs room for at least one byte.
  if (received == 0) {
    return {ReceiveResult::Kind::closed, 0, 0};
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
    return {ReceiveResult::Kind::nothing_yet, 0, 0};
  }
  return {ReceiveResult::Kind::failed, 0, errno};
}

// The limit is on time without progress, not on the whole transfer: at 5 seconds, a peer that
// takes some bytes every 4 seconds never runs into it. After false, part of the bytes may already
// have been sent.
bool TcpConnection::send_all(std::string_view bytes, std::chrono::milliseconds stall_limit) const {
  auto deadline = SteadyClock::now() + stall_limit;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      deadline = SteadyClock::now() + stall_limit;
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    // errno is set only when send returns a negative value, so the zero case has to be tested
    // first.
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    if (left <= 0) {
      return false;
    }
    pollfd entry{fd_.get(), POLLOUT, 0};
    // A failing or interrupted wait is followed by another send, which reports what it meant.
    ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
  }
  return true;
}

// The peer sees the end of the data, while this side can still receive.
void TcpConnection::shutdown_sending() const noexcept { ::shutdown(fd_.get(), SHUT_WR); }

// The descriptor stays open and owned, so its number cannot be reused while another thread still
// works with it.
void TcpConnection::shutdown() const noexcept { ::shutdown(fd_.get(), SHUT_RDWR); }

TcpListener::TcpListener(const std::string& host, int port) {
  addrinfo hints{};
  // Only the exact text "::1" selects IPv6; any other host is looked up as IPv4.
  hints.ai_family = host == "::1" ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      status != 0) {
    throw SocketError(::gai_strerror(status));
  }
  // Owns the address list from here on, so the throws below free it too. Only its first entry is
  // used.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  fd_.reset(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) {
    throw SocketError(std::strerror(errno));
  }
  wakes_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int enable = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
  if (::bind(fd_.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd_.get(), SOMAXCONN) != 0) {
    // errno is saved first because closing the socket may overwrite it.
    const int error_number = errno;
    fd_.reset();
    throw SocketError("[Errno " + std::to_string(error_number) + "] " +
                      std::strerror(error_number));
  }
  // Port 0 lets the kernel choose, so the real port is read back. sockaddr_storage has room for
  // either address family.
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// False covers a time-out, a failed or interrupted poll and a wake; a negative timeout waits
// without limit.
bool TcpListener::wait_pending(std::chrono::milliseconds timeout) const {
  pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {wakes_.get(), POLLIN, 0}};
  if (::poll(entries, 2, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  // A wake wins over a pending connection, which stays queued for the next call. Reading resets
  // the counter; otherwise each later wait would end at once.
  if (entries[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = ::read(wakes_.get(), &count, sizeof count);
    return false;
  }
  // Any event of the listening socket (an error or hang-up too) is for accept() to report.
  return entries[0].revents != 0;
}

// The counter keeps its value until it is read, so a wake sent before the wait begins is not lost.
// Several wakes before one read end just one wait.
void TcpListener::wake() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakes_.get(), &one, sizeof one);
}

AcceptResult TcpListener::accept() const {
  const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The flag is true only for errors outside the transient list, so a caller can tell a lost
    // connection from a listener in trouble.
    return AcceptResult{std::nullopt, !transient_accept_error(errno)};
  }
  return AcceptResult{TcpConnection(UniqueFd(fd)), false};
}

// This is the soft limit, the one the kernel enforces. No value means either unlimited or unknown.
std::optional<std::size_t> open_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace vosketra::platform
