/*
 * Replaces files so that a reader finds either the old content or the whole new one, and offers
 * smaller file system helpers beside that. UniqueTempFile does the main work: it creates a hidden
 * file in the target's folder, takes the bytes through write, and on commit syncs it, renames it
 * over the target and syncs the folder. write_file_atomic and copy_file_atomic both run that
 * sequence; without a commit, the destructor removes the temporary file. The rest covers renames
 * that replace nothing, hard links, free space and temporary folders.
 */
#include "vosketra/platform/fs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "posix_mode.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/random.hpp"
#include "vosketra/platform/temporary_root.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {
namespace {

constexpr std::size_t kTempRandomBytes = 16;
// Two hex digits for each byte. unique_temp_target recognises names by this exact count, so it and
// unique_temp_name must change together.
constexpr std::size_t kTempRandomDigits = 2 * kTempRandomBytes;
constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace

std::string unique_temp_name(std::string_view target_name) {
  return "." + std::string(target_name) + "." + random_hex(kTempRandomBytes) +
         std::string(kTempSuffix);
}

// The reverse of unique_temp_name: gives back the target's name, or nullopt for a name of another
// form, including one with upper-case digits.
std::optional<std::string> unique_temp_target(std::string_view entry_name) {
  // "." + target + "." + digits + ".tmp", with a target of at least one character.
  constexpr std::size_t kFixedLength = 1 + 1 + kTempRandomDigits + kTempSuffix.size();
  // The length check also keeps the subtraction below from wrapping. The fixed part is 1 + 1 + 32
  // + 4 = 38, so the shortest match has 39 characters.
  if (entry_name.size() <= kFixedLength || !entry_name.starts_with('.') ||
      !entry_name.ends_with(kTempSuffix)) {
    return std::nullopt;
  }
  // For a target "a.txt" the whole name has 43 characters: the digits start at 43 - 4 - 32 = 7,
  // the dot before them is at 6, and the 5 characters from 1 on are the target.
  const std::size_t digits_start = entry_name.size() - kTempSuffix.size() - kTempRandomDigits;
  if (entry_name[digits_start - 1] != '.') {
    return std::nullopt;
  }
  for (const char digit : entry_name.substr(digits_start, kTempRandomDigits)) {
    if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) {
      return std::nullopt;
    }
  }
  return std::string(entry_name.substr(1, digits_start - 2));
}

UniqueTempFile::UniqueTempFile(const std::filesystem::path& target, FileAccess access)
    : UniqueTempFile(open_parent_for_writing(target).take_descriptor(), target, access) {}

// Takes over `folder`. Creating, renaming and removing all go through this descriptor, so they
// stay in the same folder even if its path comes to mean another one meanwhile.
UniqueTempFile::UniqueTempFile(UniqueFd folder, const std::filesystem::path& target,
                               FileAccess access)
    : target_(target), folder_(std::move(folder)) {
  const mode_t mode = posix_mode(access);
  const auto folder_path =
      target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = unique_temp_name(target.filename().string());
    // O_EXCL refuses a name that exists, even as a link, so nobody else's file is ever written to.
    // Only that case is worth another random name; other errors throw at once.
    fd_ = ::openat(folder_.get(), candidate.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ >= 0) {
      temp_path_ = folder_path / candidate;
      temp_name_ = std::move(candidate);
      // open() applies the umask; the caller's mode is what the file must have.
      ::fchmod(fd_, mode);
      return;
    }
    if (errno != EEXIST) {
      throw_system_error("创建临时文件失败 " + (folder_path / candidate).string());
    }
  }
  throw PlatformError("创建临时文件失败 " + target.string(), EEXIST);
}

UniqueTempFile::~UniqueTempFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  // After a commit the temporary name is gone, and the file now belongs to the target.
  if (!committed_ && !temp_name_.empty()) {
    ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
  }
}

// write may accept only part: if 4 of 10 bytes go through, the loop goes on with the other 6.
void UniqueTempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_system_error("写入临时文件失败 " + temp_path_.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Call it after the last write, since writing sets the modification time anew.
void UniqueTempFile::take_mode_and_times(const UniqueFd& source) {
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) {
    throw_system_error("读取文件信息失败 " + target_.string());
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  if (::fchmod(fd_, info.st_mode & 07777) != 0) {
    throw_system_error("设置文件权限失败 " + target_.string());
  }
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(fd_, times) != 0) {
    throw_system_error("设置文件时间失败 " + target_.string());
  }
}

// Does nothing when called again, as fd_ is -1 by then.
void UniqueTempFile::sync_and_close() {
  if (fd_ < 0) {
    return;
  }
  if (::fsync(fd_) != 0) {
    throw_system_error("同步临时文件失败 " + temp_path_.string());
  }
  const int fd = fd_;
  // Cleared before closing: Linux releases the descriptor even when close reports an error, and a
  // second close from the destructor could hit a file opened since.
  fd_ = -1;
  if (::close(fd) != 0) {
    throw_system_error("关闭临时文件失败 " + temp_path_.string());
  }
}

// The order matters: the content reaches the disk before the rename, or a crash could leave the
// target's name on an incomplete file. Syncing the folder afterwards makes the rename itself last.
void UniqueTempFile::commit() {
  sync_and_close();
  if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), target_.filename().c_str()) !=
      0) {
    throw_system_error("替换文件失败 " + target_.string());
  }
  committed_ = true;
  folder_.sync();
}

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       FileAccess access) {
  UniqueTempFile temp(target, access);
  temp.write(bytes);
  temp.commit();
}

// Returns false, with both entries left as they were, when `to` already exists; other failures
// throw.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call. The
  // fallback below works for files but not folders, which cannot be hard-linked, and for a moment
  // both names exist.
  if (errno != EINVAL && errno != ENOSYS) {
    throw_system_error("重命名失败 " + from.string());
  }
  // File systems without RENAME_NOREPLACE: a hard link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    throw_system_error("重命名失败 " + from.string());
  }
  ::unlink(from.c_str());
  return true;
}

// not_possible covers another file system, missing support and missing rights, where a caller may
// still choose to copy. An existing `link` is not among them and throws.
HardLinkResult try_hard_link(const std::filesystem::path& target,
                             const std::filesystem::path& link) {
  if (::link(target.c_str(), link.c_str()) == 0) {
    return HardLinkResult::linked;
  }
  switch (errno) {
    case EXDEV:
    case EPERM:
    case EACCES:
    case ENOTSUP:
      return HardLinkResult::not_possible;
    default:
      throw_system_error("创建硬链接失败 " + link.string());
  }
}

void copy_file_atomic(const std::filesystem::path& source,
                      const std::filesystem::path& destination) {
  const UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) {
    throw_system_error("打开文件失败 " + source.string());
  }
  // Only the owner may read the copy until it takes on the source's mode.
  UniqueTempFile temp(destination, FileAccess::owner_only);
  constexpr std::size_t kChunkBytes = 1 << 20;
  std::string chunk;
  // Holds at most one chunk of 1 MiB in memory: a file of 2.5 MiB passes as 1, 1 and 0.5, and the
  // empty fourth read ends the loop.
  for (;;) {
    chunk.clear();
    const IoResult read = input.read_all(chunk, kChunkBytes);
    if (read.error != 0) {
      errno = read.error;
      throw_system_error("读取文件失败 " + source.string());
    }
    if (chunk.empty()) {
      break;
    }
    temp.write(chunk);
  }
  // The copy takes the source's mode and times only once it is whole, so a reader that goes
  // by either never mistakes a copy in progress for the finished file.
  temp.take_mode_and_times(input);
  temp.commit();
}

// Best effort: a folder that cannot be opened or synced is passed over without a word to the
// caller.
void sync_directory(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::uint64_t free_space_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    throw_system_error("读取磁盘空间失败 " + path.string());
  }
  // Counts the blocks open to unprivileged users, without the reserve for root. The cast comes
  // before the multiplication so that it runs in 64 bits: 1000 blocks of 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::filesystem::path system_temporary_folder() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  // The lookup fails when the folder named by the environment, such as TMPDIR, does not exist or
  // is not a folder.
  if (error) {
    base = "/tmp";
  }
  return base;
}

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
  auto created = create_unique_folder(system_temporary_folder(), prefix);
  if (!created) {
    throw_system_error("mkdtemp");
  }
  path_ = std::move(*created);
}

// Removes the folder with all its content. Errors go into a code that is dropped, because a
// destructor must not throw.
TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vosketra::platform
