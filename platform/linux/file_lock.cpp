#include "vosketra/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "posix_mode.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

FileLock::FileLock(std::filesystem::path path, FileAccess access) : path_(std::move(path)) {
  // The folder is opened once and the file reached from it, so a folder swapped for a link
  // meanwhile cannot send the lock (or, under ContainedWrites, the new file) elsewhere.
  std::optional<ContainedDir> folder;
  try {
    folder.emplace(open_parent_for_writing(path_));
  } catch (const PathEscapeError&) {
    throw;
  } catch (const PlatformError& failure) {
    throw PlatformError("打开锁文件失败 " + path_.string(), failure.code());
  }
  open_in(*folder, access);
}

FileLock::FileLock(const ContainedDir& folder, std::string_view name, FileAccess access)
    : path_(folder.path() / std::string(name)) {
  open_in(folder, access);
}

void FileLock::open_in(const ContainedDir& folder, FileAccess access) {
  const mode_t mode = posix_mode(access);
  const int folder_fd = folder.descriptor().get();
  const std::string name = path_.filename().string();
  fd_ = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) {
    throw_system_error("打开锁文件失败 " + path_.string());
  }
  // Whoever can swap the file under the path, or plant one of their own, could otherwise
  // make us lock (and write the owner text into) a file of their choosing.
  struct stat opened {};
  struct stat at_path {};
  const bool trusted = ::fstat(fd_, &opened) == 0 && S_ISREG(opened.st_mode) &&
                       opened.st_uid == ::geteuid() &&
                       ::fstatat(folder_fd, name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0 &&
                       opened.st_dev == at_path.st_dev && opened.st_ino == at_path.st_ino;
  // open() applied the umask to a new file, and an old one may carry wider bits.
  if (!trusted || ::fchmod(fd_, mode) != 0) {
    ::close(fd_);
    fd_ = -1;
    if (trusted) {
      throw_system_error("设置锁文件权限失败 " + path_.string());
    }
    throw LockFileIdentityError("锁文件类型、属主或身份异常 " + path_.string(), EPERM);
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

void FileLock::lock() {
  while (!locked_ && ::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw_system_error("锁定文件失败 " + path_.string());
    }
  }
  locked_ = true;
}

bool FileLock::lock_for(std::chrono::milliseconds timeout,
                        std::chrono::milliseconds poll_interval) {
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
    if (written == 0) {
      throw PlatformError("写入锁文件未取得进展 " + path_.string(), EIO);
    }
    offset += static_cast<std::size_t>(written);
  }
  // The owner text is what other processes read after a crash: it must reach the disk.
  if (::fsync(fd_) != 0) {
    throw_system_error("写入锁文件失败 " + path_.string());
  }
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

namespace {

// Whether process `pid` has the file (device, inode) open, judged by stat() through its
// descriptors, which shows the file as our stat() of the path does.
bool process_has_file_open(pid_t pid, dev_t device, ino_t inode) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    struct stat info {};
    if (::stat(entry->path().c_str(), &info) == 0 && info.st_dev == device &&
        info.st_ino == inode) {
      return true;
    }
  }
  return false;
}

// The whole of /proc/locks, or "" when it cannot be read.
// nullopt when the table cannot be opened.
std::optional<std::string> read_lock_table() {
  const UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string table;
  // A failed read keeps what came before it, as a short table.
  fd.read_all(table);
  return table;
}

// Holders of (device, inode) listed in one reading of the lock table.
std::vector<pid_t> holders_in_table(const std::string& table, const struct stat& info) {
  // /proc/locks names the file as MAJOR:MINOR:INODE with the device numbers in hex, from
  // the file system's own device. That matches stat() on ext4, tmpfs and overlayfs, but not
  // on btrfs subvolumes, whose stat() device is a per-subvolume one: an entry with our
  // inode on another device is confirmed through the holder's open descriptors instead.
  std::vector<pid_t> holders;
  std::istringstream locks(table);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string ordinal, kind, mode, access, pid_text, file_id;
    fields >> ordinal;
    if (ordinal == "->") {
      continue;  // a waiter, not a holder
    }
    fields >> kind >> mode >> access >> pid_text >> file_id;
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    unsigned long long inode = 0;
    if (kind != "FLOCK" ||
        std::sscanf(file_id.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3 ||
        inode != info.st_ino) {
      continue;
    }
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(pid_text));
    } catch (const std::exception&) {
      continue;
    }
    const bool same_device =
        major_number == major(info.st_dev) && minor_number == minor(info.st_dev);
    if ((same_device || (pid > 0 && process_has_file_open(pid, info.st_dev, info.st_ino))) &&
        std::find(holders.begin(), holders.end(), pid) == holders.end()) {
      holders.push_back(pid);
    }
  }
  return holders;
}

// Whether /proc/<pid>/fdinfo/<fd> lists a flock taken through that descriptor.
bool descriptor_holds_flock(pid_t pid, const std::string& fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool process_holds_file_lock(pid_t pid, const std::filesystem::path& path) {
  struct stat info {};
  if (pid <= 0 || ::lstat(path.c_str(), &info) != 0) {
    return false;
  }
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    struct stat opened {};
    if (::stat(entry->path().c_str(), &opened) == 0 && opened.st_dev == info.st_dev &&
        opened.st_ino == info.st_ino &&
        descriptor_holds_flock(pid, entry->path().filename().string())) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<pid_t>> checked_file_lock_holders(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::vector<pid_t>{};
    }
    return std::nullopt;
  }
  // The kernel produces the table a few kilobytes per read() and walks its lock list anew
  // for each piece, so entries can shift between pieces while other processes lock and
  // unlock. A held lock missed that way is caught by reading again.
  constexpr int kReadings = 3;
  for (int reading = 1;; ++reading) {
    const auto table = read_lock_table();
    if (!table) {
      return std::nullopt;
    }
    auto holders = holders_in_table(*table, info);
    if (!holders.empty() || reading == kReadings) {
      return holders;
    }
  }
}

std::vector<pid_t> file_lock_holders(const std::filesystem::path& path) {
  return checked_file_lock_holders(path).value_or(std::vector<pid_t>{});
}

}  // namespace vosketra::platform
