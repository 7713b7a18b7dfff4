// A lowered file-size limit for one scope, so that a write past it fails with EFBIG the way a
// write onto a full disk fails, without needing a small file system. One test thread; the
// limit and the ignored SIGXFSZ apply to the whole process until the scope ends.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace vosketra::testing {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
      throw std::runtime_error("getrlimit failed");
    }
    // Past the limit the kernel also sends SIGXFSZ, which would end the test process.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
      std::signal(SIGXFSZ, previous_handler_);
      throw std::runtime_error("setrlimit failed");
    }
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

}  // namespace vosketra::testing
