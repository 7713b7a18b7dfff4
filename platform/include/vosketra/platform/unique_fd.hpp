// The one owner type for an open descriptor (a file, pipe, lock file or process handle),
// with whole reads and writes that survive interruption by signals. A UniqueFd object
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vosketra::platform {

// How a transfer ended: the bytes moved, and the errno of the call that failed (0 when none
// failed; a write that moved nothing also ends the transfer with 0 here).
struct IoResult {
  std::size_t bytes = 0;
  int error = 0;
};

// Closes its descriptor exactly once, when destroyed or reset. Movable, never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value means "none".
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned by this object; -1 when there is none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing; the caller closes what it returns.
  int release() noexcept;
  // Closes the current descriptor (errors ignored) and owns `fd` instead.
  void reset(int fd = -1) noexcept;

  // Appends to `sink` what is read from the current position until the end of the file or
  // until `limit` bytes were read. Interrupted reads are retried; any other failure ends the
  // read with its errno in the result, keeping what came before.
  IoResult read_all(std::string& sink,
                    std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  // Writes every byte at the current position, retrying interrupted and short writes. The
  // result counts fewer bytes when a write failed (its errno) or moved nothing (error 0).
  IoResult write_all(std::string_view bytes) const;
  // Flushes what was written to the disk (fsync). False on failure, errno saying why.
  bool sync() const noexcept;

 private:
  int fd_ = -1;
};

// Reads what `fd` (a pipe or file this process owns) has, waiting until something arrives,
// retrying interrupted reads. bytes 0 with error 0 at the end of the stream.
IoResult read_some(int fd, char* buffer, std::size_t size);

// Reads up to `size` bytes of the open file `file` from byte `offset` on, without moving its
// position, retrying interrupted reads. bytes 0 with error 0 at or beyond the end.
IoResult read_at(const UniqueFd& file, char* buffer, std::size_t size, std::uint64_t offset);

}  // namespace vosketra::platform
