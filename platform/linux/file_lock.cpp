#include "vosketra/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "vosketra/platform/error.hpp"

namespace vosketra::platform {

FileLock::FileLock(std::filesystem::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    throw_system_error("打开锁文件失败 " + path_.string());
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw PlatformError("锁文件不是普通文件 " + path_.string(), EINVAL);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    locked_ = other.locked_;
    other.fd_ = -1;
    other.locked_ = false;
  }
  return *this;
}

bool FileLock::try_lock() {
  if (locked_) {
    return true;
  }
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return false;
    }
    throw_system_error("锁定文件失败 " + path_.string());
  }
  locked_ = true;
  return true;
}

bool FileLock::lock_for(std::chrono::milliseconds timeout, std::chrono::milliseconds poll_interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

void FileLock::unlock() noexcept {
  if (locked_ && fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
  }
  locked_ = false;
}

void FileLock::write_content(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) {
    throw_system_error("写入锁文件失败 " + path_.string());
  }
  std::size_t offset = 0;
  while (offset < text.size()) {
    const ssize_t written =
        ::pwrite(fd_, text.data() + offset, text.size() - offset, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_system_error("写入锁文件失败 " + path_.string());
    }
    offset += static_cast<std::size_t>(written);
  }
  ::fsync(fd_);
}

std::string FileLock::read_content() const {
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd_, buffer, sizeof(buffer), offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return content;
}

std::vector<pid_t> file_lock_holders(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return {};
  }
  std::ostringstream key;
  key << std::hex;
  // /proc/locks names the file as MAJOR:MINOR:INODE, the device numbers in hex.
  key.width(2);
  key.fill('0');
  key << major(info.st_dev) << ':';
  key.width(2);
  key << minor(info.st_dev) << ':' << std::dec << info.st_ino;
  const std::string wanted = key.str();
  std::vector<pid_t> holders;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string ordinal, kind, mode, access, pid_text, file_id;
    fields >> ordinal;
    if (ordinal == "->") {
      continue;  // a waiter, not a holder
    }
    fields >> kind >> mode >> access >> pid_text >> file_id;
    if (kind != "FLOCK" || file_id != wanted) {
      continue;
    }
    try {
      holders.push_back(static_cast<pid_t>(std::stol(pid_text)));
    } catch (const std::exception&) {
    }
  }
  return holders;
}

}  // namespace vosketra::platform
