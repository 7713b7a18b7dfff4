// Loopback TCP for the local API: a listening socket and the connected sockets it accepts,
// with waits bounded by a deadline. A TcpListener is used from one thread; a TcpConnection
// by one thread, except shutdown(), which any thread may call to cut it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

// A listening or connected socket could not be set up. The message is the system's own text
// ("[Errno <n>] <text>" when binding or listening failed); code() keeps errno when there is one.
VOSKETRA_DECLARE_ERROR(SocketError, PlatformError);

// What one receive did.
struct ReceiveResult {
  enum class Kind { data, closed, nothing_yet, failed };
  Kind kind = Kind::nothing_yet;
  std::size_t bytes = 0;
  int error = 0;  // errno, for failed
};

// One connected stream socket; closed when destroyed. Movable, never copied.
class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  bool valid() const noexcept { return fd_.valid(); }
  // Waits until data (or the peer's close) can be received or `deadline` passes; false on
  // time-out. A failing wait counts as ready, so the receive that follows reports the error.
  bool wait_readable(std::chrono::steady_clock::time_point deadline) const;
  // Takes what has arrived, up to `size` bytes, without waiting. nothing_yet when nothing
  // has arrived or the call was interrupted.
  ReceiveResult receive_now(char* buffer, std::size_t size) const;
  // Sends every byte, retrying interrupted calls; false as soon as the peer is gone (a
  // broken connection never raises a signal here), or when no byte could be handed to the
  // system for `stall_limit` (a peer that stopped reading).
  bool send_all(std::string_view bytes, std::chrono::milliseconds stall_limit) const;
  // Ends our sending side; the peer reads the end of the stream.
  void shutdown_sending() const noexcept;
  // Ends both directions: a thread blocked on this connection wakes up.
  void shutdown() const noexcept;
  void close() noexcept { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// What one accept did: a connection, or why there is none.
struct AcceptResult {
  std::optional<TcpConnection> connection;
  // The failure concerns more than the one pending connection (out of descriptors or
  // memory), so the next try may fail the same way at once.
  bool lasting_failure = false;
};

// How many descriptors (connections and files together) this process may hold open at once,
// as the system limits it now; nullopt when it sets no limit (Windows: sockets are handles
// without a per-process count of this kind).
std::optional<std::size_t> open_descriptor_limit();

class TcpListener {
 public:
  TcpListener() = default;
  // Listens on the numeric address `host` ("::1" for IPv6, anything else as IPv4) and `port`
  // (0 picks a free one), reusing the address of a recently closed listener. Throws SocketError.
  TcpListener(const std::string& host, int port);

  bool valid() const noexcept { return fd_.valid(); }
  // The port actually bound.
  int port() const noexcept { return port_; }
  // Waits up to `timeout` for a connection to accept; false when none came or wake() ended
  // the wait.
  bool wait_pending(std::chrono::milliseconds timeout) const;
  // Ends the current wait_pending(), or the next one when none is running, at once. Safe from
  // any thread; never throws.
  void wake() const noexcept;
  AcceptResult accept() const;
  void close() noexcept { fd_.reset(); }

 private:
  UniqueFd fd_;
  UniqueFd wakes_;
  int port_ = 0;
};

}  // namespace vosketra::platform
