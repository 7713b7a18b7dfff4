/*
 * Looks up, lists, creates, marks, removes and reads files and folders through direct system
 * calls. Many path lookups start from a LookupStart, which supplies the folder descriptor and name
 * for the call, and the stat results are then turned into EntryStatus or FileFacts by shared
 * helpers. Failed system calls come back as false, nullopt or an invalid descriptor instead of a
 * PlatformError.
 */
#include "vosketra/platform/file_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "folder_reading.hpp"
#include "posix_mode.hpp"
#include "regular_open.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/nearby_lookups.hpp"

namespace vosketra::platform {
namespace {

// Mode 0640 leaves 040 under this mask, so the entry counts as open to others; 0600 leaves 0.
constexpr mode_t kGroupOrOtherBits = 0077;

// Folders need the execute bit to be entered, so they have modes of their own beside posix_mode.
mode_t folder_mode(FileAccess access) { return access == FileAccess::owner_only ? 0700 : 0755; }

EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) {
    return EntryKind::link;
  }
  if (S_ISREG(mode)) {
    return EntryKind::regular;
  }
  if (S_ISDIR(mode)) {
    return EntryKind::directory;
  }
  return EntryKind::other;
}

// The kind a listing's type tells; a file system that does not tell is asked about the entry.
EntryKind listed_kind(int folder, const char* name, unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::regular;
    case DT_DIR:
      return EntryKind::directory;
    case DT_LNK:
      return EntryKind::link;
    case DT_UNKNOWN: {
      struct stat info {};
      // Any failure here reads as missing, which makes read_listing drop the entry.
      if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::missing;
      }
      return kind_of(info.st_mode);
    }
    default:
      return EntryKind::other;
  }
}

EntryStatus status_of(const struct stat& info) {
  return EntryStatus{kind_of(info.st_mode), (info.st_mode & kGroupOrOtherBits) != 0,
                     info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0};
}

}  // namespace

FileFacts facts_of(const struct stat& info) {
  // The time is folded into one nanosecond count: 5 s and 7 ns become 5000000007.
  return FileFacts{
      static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
      kind_of(info.st_mode)};
}

// Reads from the descriptor's current position to the end and leaves closing it to the caller. An
// error midway discards the entries gathered so far, so a partial listing is never returned.
std::optional<std::vector<FolderEntry>> read_listing(int listing) {
  std::vector<FolderEntry> entries;
  // The kernel fills the buffer with variable-length records that are read in place as dirent64,
  // hence the alignment.
  alignas(dirent64) char buffer[32768];
  for (;;) {
    const ssize_t read = ::getdents64(listing, buffer, sizeof buffer);
    if (read < 0) {
      return std::nullopt;
    }
    if (read == 0) {
      return entries;
    }
    for (ssize_t offset = 0; offset < read;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      // Advanced before the "." and ".." check, so that skipping an entry still moves on.
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      const EntryKind kind = listed_kind(listing, entry->d_name, entry->d_type);
      if (kind != EntryKind::missing) {  // gone since the listing
        entries.push_back({std::string(name), kind});
      }
    }
  }
}

std::optional<EntryStatus> entry_status(const std::filesystem::path& path) noexcept {
  struct stat info {};
  const LookupStart start(path);
  if (::fstatat(start.folder, start.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is an answer, not a failure: no such name, or a parent that is no folder, gives a
    // default status. nullopt is left for lookups that could not be decided, such as a denied one.
    if (errno == ENOENT || errno == ENOTDIR) {
      return EntryStatus{};
    }
    return std::nullopt;
  }
  return status_of(info);
}

std::optional<EntryStatus> entry_status(const UniqueFd& file) noexcept {
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0) {
    return std::nullopt;
  }
  return status_of(info);
}

// A link counts as existing even when its target is gone, since entry_status does not follow it. A
// lookup that failed counts as not existing.
bool entry_exists(const std::filesystem::path& path) noexcept {
  const auto status = entry_status(path);
  return status && status->kind != EntryKind::missing;
}

std::optional<FileFacts> file_facts(const UniqueFd& file) noexcept {
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0) {
    return std::nullopt;
  }
  return facts_of(info);
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path) noexcept {
  struct stat info {};
  const LookupStart start(path);
  // Without AT_SYMLINK_NOFOLLOW a final link is followed, so these facts describe its target,
  // unlike entry_status, and a dangling link gives nullopt.
  if (::fstatat(start.folder, start.name, &info, 0) != 0) {
    return std::nullopt;
  }
  return facts_of(info);
}

std::optional<FolderListing> folder_listing(const std::filesystem::path& folder) {
  FolderListing listed;
  // Opened as no link first: then the opening itself tells that no link leads there.
  const LookupStart start(folder);
  UniqueFd listing(
      ::openat(start.folder, start.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A link refused by O_NOFOLLOW and a plain file can both give ENOTDIR. The second opening tells
  // them apart: it succeeds for a link to a folder and fails again for a file.
  if (!listing.valid() && (errno == ENOTDIR || errno == ELOOP)) {
    listing = UniqueFd(::openat(start.folder, start.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    listed.through_link = true;
  }
  if (!listing.valid()) {
    return std::nullopt;
  }
  auto entries = read_listing(listing.get());
  if (!entries) {
    return std::nullopt;
  }
  listed.entries = std::move(*entries);
  return listed;
}

std::optional<std::vector<FolderEntry>> folder_entries(const std::filesystem::path& folder) {
  auto listed = folder_listing(folder);
  if (!listed) {
    return std::nullopt;
  }
  return std::move(listed->entries);
}

UniqueFd create_file_exclusive(const std::filesystem::path& path, FileAccess access) noexcept {
  // O_EXCL makes the call fail with EEXIST when the name is taken, even by a dangling link.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         posix_mode(access)));
}

UniqueFd open_for_append(const std::filesystem::path& path, FileAccess access) noexcept {
  struct stat info {};
  return open_regular_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, posix_mode(access),
                         info);
}

// Creates the file if needed and closes it at once. An existing file keeps its content and its
// modification time; mark_modified_now is what changes the time.
bool touch_file(const std::filesystem::path& path, FileAccess access) noexcept {
  return UniqueFd(
             ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, posix_mode(access)))
      .valid();
}

bool mark_modified_now(const std::filesystem::path& path, std::uint64_t id) noexcept {
  const LookupStart start(path);
  // Non-blocking, so a pipe put in the file's place is never waited on.
  const UniqueFd file(
      ::openat(start.folder, start.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0) {
    return false;
  }
  // `id` is the inode number, as in facts_of. A file replaced under the same name has another one
  // and is reported as ESTALE instead of being marked.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_ino) != id) {
    errno = ESTALE;
    return false;
  }
  return ::futimens(file.get(), nullptr) == 0;
}

bool remove_file(const std::filesystem::path& path) noexcept {
  // A file already gone counts as removed, so repeating the call does no harm.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool create_folder(const std::filesystem::path& path, FileAccess access) noexcept {
  // Makes a single level. Anything already at the name counts as success and keeps its mode.
  return ::mkdir(path.c_str(), folder_mode(access)) == 0 || errno == EEXIST;
}

bool set_folder_access(const UniqueFd& folder, FileAccess access) noexcept {
  // Unlike the mode given to mkdir, this one is not narrowed by the umask.
  return ::fchmod(folder.get(), folder_mode(access)) == 0;
}

bool set_owner_only_program(const std::filesystem::path& path) noexcept {
  return ::chmod(path.c_str(), 0700) == 0;
}

std::optional<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so `pattern` holds the real name afterwards; the
  // folder is made with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
  try {
    const UniqueFd fd = open_for_reading(path, max_bytes, FinalLink::refused);
    if (!fd.valid()) {
      return std::nullopt;
    }
    return read_opened(fd, max_bytes, path);
  } catch (const PlatformError&) {
    return std::nullopt;
  }
}

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat info {};
  const UniqueFd fd = open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY, 0, info);
  if (!fd.valid()) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // With max_bytes 300, a file of 1000 bytes is read from offset 700, and one of 200 bytes from 0
  // with from_start set.
  const std::size_t offset = size > max_bytes ? size - max_bytes : 0;
  FileTail tail;
  tail.from_start = offset == 0;
  tail.bytes.resize(size - offset);
  std::size_t filled = 0;
  while (filled < tail.bytes.size()) {
    const ssize_t got = ::pread(fd.get(), tail.bytes.data() + filled, tail.bytes.size() - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      // The file shrank after its size was taken; the resize below cuts off the part that was
      // never filled.
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  tail.bytes.resize(filled);
  return tail;
}

}  // namespace vosketra::platform
