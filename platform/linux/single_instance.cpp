/*
 * Lets one process per folder and name become the primary and makes later ones hand over to it. A
 * file lock decides the role, and a Unix socket beside it carries the request. A later process
 * connects, sends one line and waits for a one-line reply, while the primary answers from its own
 * thread, which polls the socket together with a stop pipe. The destructor writes to that pipe,
 * joins the thread and only then lets the shared state go.
 */
#include "vosketra/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "vosketra/platform/env.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {
namespace {

// Both ends compare the whole line, newline included, so a line cut short by a time-out or an
// early close does not match.
constexpr std::string_view kPresentRequest = "present\n";
constexpr std::string_view kPresentReply = "ok\n";
// A primary that holds the lock but does not listen yet is still starting; give it this long.
constexpr auto kConnectPatience = std::chrono::seconds(10);
// The primary replies only after its on_present has returned, so this wait has to cover that
// callback too.
constexpr auto kReplyPatience = std::chrono::seconds(10);

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // One byte of sun_path is kept for the terminating zero that the copy below includes: with
  // Linux's 108 bytes, a path of 107 fits and one of 108 throws.
  if (text.size() >= sizeof(address.sun_path)) {
    throw PlatformError("socket path too long: " + text, ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

UniqueFd new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    throw PlatformError("socket", errno);
  }
  return fd;
}

// Waits for `events` on `fd` up to `timeout`; false on time-out.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    // A positive result can also mean an error or a hang-up; the recv that follows is what reports
    // it.
    if (ready >= 0) {
      return ready > 0;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one line of at most 64 bytes within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  // Whatever has arrived is returned on a time-out, a close or an error, so callers must compare
  // the text. "ok\n" takes three turns, and reading byte by byte consumes nothing behind the
  // newline.
  while (line.size() < 64 && (line.empty() || line.back() != '\n')) {
    if (!wait_for(fd, POLLIN, timeout)) {
      break;
    }
    char ch = 0;
    const ssize_t got = ::recv(fd, &ch, 1, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    line.push_back(ch);
  }
  return line;
}

// A failed connect is retried every 50 ms until the deadline, as the primary may not have bound
// its socket yet. Once connected there is no second try: a failed send or a different reply gives
// false at once.
bool ask_primary_to_present(const std::filesystem::path& socket_path) {
  const sockaddr_un address = socket_address(socket_path);
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    // Each attempt gets a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    UniqueFd fd = new_socket();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      if (!send_all(fd.get(), kPresentRequest)) {
        return false;
      }
      return read_line(fd.get(), kReplyPatience) == kPresentReply;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::filesystem::path user_runtime_dir() {
  if (const auto runtime = get_env_nonblank("XDG_RUNTIME_DIR")) {
    const std::filesystem::path folder(*runtime);
    // A relative value is ignored: it would name a different folder for each working directory,
    // and two copies would not meet.
    if (folder.is_absolute()) {
      return folder;
    }
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vosketra-" + std::to_string(::getuid()));
  // An existing entry is accepted here because an earlier run may have made it; the checks below
  // decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw PlatformError("mkdir " + folder.string(), errno);
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &info) != 0) {
    throw PlatformError("stat " + folder.string(), errno);
  }
  // 077 selects the group and other bits: 0700 leaves 0 and passes, 0755 leaves 055 and throws.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    throw PlatformError("runtime folder is not private: " + folder.string(), EPERM);
  }
  return folder;
}

// The primary's state, shared with the serving thread through a raw pointer. It must keep its
// address and outlive that thread, so it lives on the heap and is freed only after the join.
struct SingleInstance::Listener {
  FileLock lock;
  std::filesystem::path socket_path;
  UniqueFd socket;
  UniqueFd stop_read;
  UniqueFd stop_write;
  // Runs on the serving thread, not on the one that constructed the object. It may be empty; the
  // peer still gets its reply.
  std::function<void()> on_present;
  std::thread thread;

  explicit Listener(std::filesystem::path lock_path)
      : lock(std::move(lock_path), FileAccess::owner_only) {}

  // Serves one peer at a time, so a slow peer or callback holds up those queued behind it. It
  // returns on a stop request or when poll fails for a reason other than EINTR.
  void serve() {
    for (;;) {
      pollfd entries[2] = {{socket.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // The stop pipe is looked at before the socket, so a waiting connection cannot put off the
      // shutdown.
      if (entries[1].revents != 0) {
        return;
      }
      UniqueFd peer(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) {
        continue;
      }
      ucred credentials{};
      socklen_t length = sizeof(credentials);
      // The kernel supplies these credentials, so the user id does not depend on anything the peer
      // writes.
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        continue;  // only the same user may ask us to present ourselves
      }
      if (read_line(peer.get(), std::chrono::seconds(5)) != kPresentRequest) {
        continue;
      }
      if (on_present) {
        on_present();
      }
      send_all(peer.get(), kPresentReply);
    }
  }
};

SingleInstance::SingleInstance(const std::filesystem::path& folder, std::string_view name,
                               std::function<void()> on_present) {
  const std::string stem(name);
  auto listener = std::make_unique<Listener>(folder / (stem + ".lock"));
  listener->socket_path = folder / (stem + ".sock");
  // The lock must be settled before the socket file is touched: without it, the unlink below could
  // remove the socket of a primary that is still serving.
  if (!listener->lock.try_lock()) {
    if (!ask_primary_to_present(listener->socket_path)) {
      throw PlatformError("the running copy did not answer on " + listener->socket_path.string(),
                          ETIMEDOUT);
    }
    // listener_ stays empty in this role, which tells the destructor that there is no thread to
    // stop.
    role_ = Role::handed_over;
    return;
  }
  // We hold the lock, so a socket file left here belongs to a copy that has ended.
  ::unlink(listener->socket_path.c_str());
  listener->socket = new_socket();
  const sockaddr_un address = socket_address(listener->socket_path);
  if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof(address)) != 0) {
    throw PlatformError("bind " + listener->socket_path.string(), errno);
  }
  // The mode is set before listen() because connections are refused until then, so no peer gets in
  // under the mode that bind() left. A refused peer simply tries again.
  if (::chmod(listener->socket_path.c_str(), 0600) != 0 ||
      ::listen(listener->socket.get(), 8) != 0) {
    throw PlatformError("listen " + listener->socket_path.string(), errno);
  }
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    throw PlatformError("pipe", errno);
  }
  listener->stop_read.reset(stop_pipe[0]);
  listener->stop_write.reset(stop_pipe[1]);
  listener->on_present = std::move(on_present);
  // The thread starts last, once the fields that serve() reads are set. The raw pointer stays
  // valid below, since moving the unique_ptr does not move the object.
  listener->thread = std::thread([raw = listener.get()] { raw->serve(); });
  listener_ = std::move(listener);
  role_ = Role::primary;
}

SingleInstance::~SingleInstance() {
  if (!listener_) {
    return;
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(listener_->stop_write.get(), &byte, 1);
  // The join waits for a callback that is still running, so on_present must not itself wait for
  // the thread that destroys this object.
  listener_->thread.join();
  ::unlink(listener_->socket_path.c_str());
}

}  // namespace vosketra::platform
