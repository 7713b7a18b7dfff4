/*
 * Opens a regular file for reading under a byte limit and reads it whole. open_for_reading
 * resolves the path through LookupStart, lets open_regular_at open and examine the entry, and
 * turns its errno into a result: an invalid descriptor for a missing file, UnreadableFile for a
 * wrong type or size, a system error for the rest. read_opened then takes that descriptor and
 * checks the limit again, because the file may have grown since it was opened.
 */
#include "vosketra/platform/file_reading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "regular_open.hpp"
#include "vosketra/platform/nearby_lookups.hpp"

namespace vosketra::platform {
namespace {

std::string unreadable(const std::filesystem::path& path, const std::string& why) {
  return "文件不可读取 " + path.string() + "：" + why;
}

void refuse_larger(std::uintmax_t size, std::size_t max_bytes, const std::filesystem::path& path) {
  if (size > max_bytes) {
    throw UnreadableFile(unreadable(path, "有 " + std::to_string(size) + " 字节，超过读取上限 " +
                                              std::to_string(max_bytes) + " 字节"),
                         EFBIG);
  }
}

}  // namespace

// Failure is an invalid descriptor with the reason in errno. For an entry that is not a regular
// file that is EINVAL, and `info` is then filled, so the caller can tell what the entry was.
UniqueFd open_regular_at(int folder, const char* name, int flags, mode_t mode, struct stat& info) {
  // Non-blocking: opening a pipe that nobody writes to, or reads from, would otherwise wait for
  // one for ever; a device could hand out bytes without end.
  UniqueFd file(::openat(folder, name, flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!file.valid()) {
    return file;
  }
  if (::fstat(file.get(), &info) != 0) {
    return UniqueFd();
  }
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  // Only the opening had to be non-blocking; the other status flags are read first and kept.
  if (::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return UniqueFd();
  }
  return file;
}

std::string not_regular_words(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "是文件夹，不是普通文件";
  }
  if (S_ISFIFO(mode)) {
    return "是命名管道，不是普通文件";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "是设备，不是普通文件";
  }
  if (S_ISSOCK(mode)) {
    return "是套接字，不是普通文件";
  }
  // fstat on a file opened for reading describes what a link leads to, so open_for_reading passes
  // S_IFLNK itself.
  if (S_ISLNK(mode)) {
    return "是链接，不是普通文件";
  }
  return "不是普通文件";
}

UniqueFd open_for_reading(const std::filesystem::path& path, std::size_t max_bytes,
                          FinalLink final_link) {
  const LookupStart start(path);
  struct stat info {};
  const int link_flag = final_link == FinalLink::refused ? O_NOFOLLOW : 0;
  UniqueFd file = open_regular_at(start.folder, start.name, O_RDONLY | link_flag, 0, info);
  if (!file.valid()) {
    const int error_number = errno;
    // ENOTDIR means that something along the path is not a folder, so the file is just as absent.
    if (error_number == ENOENT || error_number == ENOTDIR) {
      return file;
    }
    if (error_number == EINVAL) {
      throw UnreadableFile(unreadable(path, not_regular_words(info.st_mode)), EINVAL);
    }
    // Without O_NOFOLLOW, ELOOP means a circular or overlong chain of links and goes to the system
    // error below.
    if (error_number == ELOOP && link_flag != 0) {
      throw UnreadableFile(unreadable(path, not_regular_words(S_IFLNK)), EINVAL);
    }
    errno = error_number;
    throw_system_error("打开文件失败 " + path.string());
  }
  refuse_larger(static_cast<std::uintmax_t>(info.st_size), max_bytes, path);
  return file;
}

std::string read_opened(const UniqueFd& file, std::size_t max_bytes,
                        const std::filesystem::path& path) {
  struct stat info {};
  // A failed fstat is passed over: the check after reading still holds the limit.
  if (::fstat(file.get(), &info) == 0) {
    refuse_larger(static_cast<std::uintmax_t>(info.st_size), max_bytes, path);
  }
  std::string content;
  // One byte more than the limit tells a file that grew past it since it was measured.
  const std::size_t wanted =
      max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
  // With a limit of 10, 11 bytes are asked for: a file of 10 passes, one grown to 15 yields 11 and
  // is refused. At the largest size_t, adding one would wrap to 0.
  if (const IoResult read = file.read_all(content, wanted); read.error != 0) {
    errno = read.error;
    throw_system_error("读取文件失败 " + path.string());
  }
  refuse_larger(content.size(), max_bytes, path);
  return content;
}

}  // namespace vosketra::platform
