/*
 * Keeps a file descriptor under a single owner, with -1 for none, and wraps reads and writes so
 * that EINTR is retried and other errors come back as errno beside the byte count. The member
 * functions loop until the work is done or stops, while read_some() and read_at() return after one
 * successful call.
 */
#include "vosketra/platform/unique_fd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vosketra::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // release() empties the other object before reset() closes what this one held, so the
    // descriptor never has two owners.
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// The argument must not be the descriptor already held: it would be closed and then kept.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close() is interrupted: never retry it.
    ::close(fd_);
  }
  fd_ = fd;
}

// Appends to sink and stops at the limit, the end of the file or an error; bytes read before an
// error stay in sink and are counted.
IoResult UniqueFd::read_all(std::string& sink, std::size_t limit) const {
  IoResult result;
  char buffer[65536];
  while (result.bytes < limit) {
    // With a limit of 100000, the first read asks for 65536 bytes and, if it gets them all, the
    // next for 34464.
    const std::size_t wanted = std::min(sizeof(buffer), limit - result.bytes);
    const ssize_t got = ::read(fd_, buffer, wanted);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      result.error = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    sink.append(buffer, static_cast<std::size_t>(got));
    result.bytes += static_cast<std::size_t>(got);
  }
  return result;
}

IoResult UniqueFd::write_all(std::string_view bytes) const {
  IoResult result;
  while (result.bytes < bytes.size()) {
    const ssize_t written = ::write(fd_, bytes.data() + result.bytes, bytes.size() - result.bytes);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      result.error = errno;
      break;
    }
    // This ends the loop with no error set, so callers must compare the byte count with the size
    // they passed.
    if (written == 0) {
      break;
    }
    result.bytes += static_cast<std::size_t>(written);
  }
  return result;
}

bool UniqueFd::sync() const noexcept { return ::fsync(fd_) == 0; }

// May return fewer bytes than asked for; zero bytes without an error means end of file when size
// is not zero.
IoResult read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) {
      return IoResult{static_cast<std::size_t>(got), 0};
    }
    if (errno != EINTR) {
      return IoResult{0, errno};
    }
  }
}

IoResult read_at(const UniqueFd& file, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    // pread leaves the file position alone, so it does not disturb sequential reads on the same
    // descriptor.
    const ssize_t got = ::pread(file.get(), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) {
      return {static_cast<std::size_t>(got), 0};
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

}  // namespace vosketra::platform
