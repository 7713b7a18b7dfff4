/*
 * Works on files and folders through an open descriptor of a containing folder instead of by full
 * path, so a rename or a link planted on the way does not redirect the work. ContainedDir::walk
 * takes a relative path down to another held folder, and opening, reading and removing by relative
 * path build on it. A ContainedWrites object makes one root the current scope of its thread. The
 * free functions at the end turn a path into its part below that root and go through the held
 * root; otherwise they use the plain name. Refusals surface as PathEscapeError and are also
 * remembered in the scope.
 */
#include "vosketra/platform/contained_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <vector>

#include "folder_reading.hpp"
#include "posix_mode.hpp"
#include "regular_open.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/nearby_lookups.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

// The innermost ContainedWrites of this thread, null when there is none. Scopes nest through
// outer_, and work handed to another thread does not see the scope of the thread that started it.
thread_local ContainedWrites* active_scope = nullptr;

// A link or a plain file in the last place fails with ELOOP or ENOTDIR instead of being opened,
// and throw_step_error turns both into a refusal. O_NOFOLLOW covers just the last component, so
// these flags suit single names.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A failed step below a held folder: the ones that mean "not a plain folder or file here"
// are refusals; the rest (access denied, too many open files) are ordinary failures.
[[noreturn]] void throw_step_error(const fs::path& where, int error_number) {
  // The error number travels in the exception because callers tell refusals apart by it:
  // read_whole_file, checked_entry_kind and ProgramInput::open take ENOENT as "a folder on the way
  // is missing", not as an escape.
  switch (error_number) {
    case ELOOP:
    case ENOTDIR:
    case ENOENT:
    case EXDEV:
      throw PathEscapeError("路径中途不是所在目录里的文件夹：" + where.string(), error_number);
    default:
      // throw_system_error is given just a message, so the number has to be back in errno before
      // the call.
      errno = error_number;
      throw_system_error("打开目录失败 " + where.string());
  }
}

// Judges a single component: "a/b" would pass, as it is none of the three refused forms. Code that
// splits a path first needs no more than this; make_private_folder and remove_file_if also look
// for a slash.
bool plain_name(const fs::path& part) { return !part.empty() && part != "." && part != ".."; }

// The kernel's own resolution; -1 with errno ENOSYS where the kernel lacks it.
int open_beneath(int folder, const fs::path& relative) {
  // Zeroed because the kernel rejects the call when the mode is set without a creating flag.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFolderFlags);
  // Leaving the folder gives EXDEV and a link anywhere on the way gives ELOOP. Both are in the
  // refusal list of throw_step_error.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere on the volume raced the kernel's check; it asks to retry.
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) {
      return static_cast<int>(fd);
    }
  }
}

// Gives the same answer without openat2: for "a/b" it opens "a" in the folder, then "b" in the
// descriptor of "a", so a link at either step is refused by kFolderFlags. An empty `relative`
// yields a plain duplicate, which walk uses for the folder itself.
UniqueFd open_one_step_at_a_time(int folder, const fs::path& relative, const fs::path& where) {
  // A duplicate, because `current` is replaced and closed along the way while the caller's
  // descriptor must stay open.
  UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) {
    throw_system_error("打开目录失败 " + where.string());
  }
  for (const fs::path& part : relative) {
    UniqueFd next(::openat(current.get(), part.c_str(), kFolderFlags));
    if (!next.valid()) {
      throw_step_error(where, errno);
    }
    current = std::move(next);
  }
  return current;
}

// An inode number is unique within one file system, so where a mix-up across volumes matters the
// device has to be compared as well, as remove_tree does.
std::uint64_t id_of(const struct stat& info) { return static_cast<std::uint64_t>(info.st_ino); }

std::vector<std::string> entry_names(int folder, const fs::path& where) {
  // Opening "." gives a listing with its own read position; a duplicate would share the position
  // of `folder`, and a second listing would start where the first ended.
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // fdopendir takes over the descriptor on success, and closedir then closes it. After a failure
    // it is still ours to close.
    if (listing_fd >= 0) {
      ::close(listing_fd);
    }
    throw_system_error("读取目录失败 " + where.string());
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  return names;
}

// Empties the open folder: files and links are unlinked where they are, folders are entered
// through their descriptor (never through a link) and emptied first.
void remove_entries(int folder, const fs::path& where) {
  // The names are collected before the first removal, so deleting entries cannot disturb a listing
  // still in progress. Entries added afterwards are not seen, and the removal of the folder then
  // fails as not empty.
  for (const std::string& name : entry_names(folder, where)) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
      continue;
    }
    // Linux answers EISDIR for a folder and POSIX names EPERM. EPERM may also mean a file that
    // must not be deleted; the open below then fails on O_DIRECTORY and reports it.
    if (errno != EISDIR && errno != EPERM) {
      throw_system_error("删除文件失败 " + (where / name).string());
    }
    const UniqueFd child(::openat(folder, name.c_str(), kFolderFlags));
    if (!child.valid()) {
      throw_system_error("删除目录失败 " + (where / name).string());
    }
    // Each level keeps its descriptor open until its entries are gone, so the nesting depth of the
    // tree counts against the process's descriptor limit.
    remove_entries(child.get(), where / name);
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw_system_error("删除目录失败 " + (where / name).string());
    }
  }
}

// Kept apart because the callers differ: remove_file throws for no_regular_file, while
// remove_file_if answers false for everything but removed.
enum class Removal { removed, missing, no_regular_file, refused };

// Removes the regular file `name` of the open `folder` when `accept` (if any) takes its facts.
// The entry is examined and unlinked relative to the folder, never followed: whatever took
// the name between the two goes as an entry of this folder, never what a link points to.
Removal remove_regular_file(int folder, const std::string& name, const fs::path& where,
                            const std::function<bool(const FileFacts&)>* accept) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Removal::missing;
    }
    throw_system_error("读取文件信息失败 " + where.string());
  }
  if (!S_ISREG(info.st_mode)) {
    return Removal::no_regular_file;
  }
  // `accept` runs after the type check, so it is asked about regular files alone, and at most once
  // per call.
  if (accept != nullptr && !(*accept)(facts_of(info))) {
    return Removal::refused;
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    if (errno == ENOENT) {
      return Removal::missing;
    }
    throw_system_error("删除文件失败 " + where.string());
  }
  return Removal::removed;
}

// A path by which a program this process starts reaches what `fd` holds: the process's own
// descriptor entry names the held folder or file, not whatever has its name now. `fallback`
// where the system offers no such entry.
fs::path descriptor_path(int fd, const fs::path& fallback) {
  // The process number is spelled out because "/proc/self" would mean the started program itself
  // when that program opens it. Descriptor 7 of process 4321 becomes "/proc/4321/fd/7", which
  // works just as long as this process keeps the descriptor open.
  const fs::path held = fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd);
  struct stat through {};
  struct stat open {};
  // stat follows the entry to what it leads to. Equal device and inode numbers show that it
  // reaches the held object; a missing /proc fails the first call and gives the fallback.
  if (::stat(held.c_str(), &through) == 0 && ::fstat(fd, &open) == 0 &&
      through.st_dev == open.st_dev && through.st_ino == open.st_ino) {
    return held;
  }
  return fallback;
}

}  // namespace

namespace {

// The next name of `text` from `at` on (separators skipped), empty at the end; `at` moves past it.
std::string_view next_name(std::string_view text, std::size_t& at) {
  // With "/a//b" and `at` 0 the name is "a" and `at` becomes 2; the next call skips both slashes,
  // returns "b" and leaves `at` at 5, the size. std::min turns "not found" into the end of the
  // text.
  at = std::min(text.find_first_not_of('/', at), text.size());
  const std::size_t end = std::min(text.find('/', at), text.size());
  const std::string_view name = text.substr(at, end - at);
  at = end;
  return name;
}

// Where in `path` the parts below `root` begin, nullopt when `path` is neither `root` nor below
// it. Text, not path components: a season's listing asks this tens of thousands of times, and
// a path splits itself into components whenever one is made.
std::optional<std::size_t> offset_below(std::string_view path, std::string_view root) {
  // Whole names are compared: "/srv/media/x" below "/srv/media" gives 10, while "/srv/media2"
  // gives nullopt. ".." is not resolved, so "/srv/media/../x" counts as below; the descent through
  // descriptors refuses that part later.
  const bool root_absolute = root.starts_with('/');
  std::size_t at = 0;
  std::size_t root_at = 0;
  std::string_view root_name = next_name(root, root_at);
  // The root directory is a part of its own: an absolute root holds only absolute paths, and
  // a relative root that names a folder holds only relative ones.
  if (root_absolute ? !path.starts_with('/') : !root_name.empty() && path.starts_with('/')) {
    return std::nullopt;
  }
  for (; !root_name.empty(); root_name = next_name(root, root_at)) {
    if (next_name(path, at) != root_name) {
      return std::nullopt;
    }
  }
  return at;
}

}  // namespace

// Rebuilds the rest with single separators: "/r//a/b/" below "/r" becomes "a/b". A path equal to
// the root gives an empty path, which is a valid answer and differs from nullopt.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  std::optional<std::size_t> at = offset_below(path.native(), root.native());
  if (!at) {
    return std::nullopt;
  }
  // Only an empty root lets an absolute path through with its root directory unmatched.
  fs::path rest = root.empty() && path.native().starts_with('/') ? fs::path("/") : fs::path();
  for (std::string_view name = next_name(path.native(), *at); !name.empty();
       name = next_name(path.native(), *at)) {
    rest /= name;
  }
  return rest;
}

bool lies_below(const fs::path& path, const fs::path& root) {
  return text_lies_below(path.native(), root.native());
}

// Compares text without asking the disk, so links are not seen and a missing path can lie below.
bool text_lies_below(std::string_view path, std::string_view root) {
  return offset_below(path, root).has_value();
}

std::optional<std::string_view> text_below(std::string_view path, std::string_view root) {
  const std::optional<std::size_t> at = offset_below(path, root);
  if (!at) {
    return std::nullopt;
  }
  // The view points into the caller's text and lives no longer than it. Unlike relative_below it
  // leaves later separators as they are: "/r//a/b/" below "/r" gives "a/b/".
  return path.substr(std::min(path.find_first_not_of('/', *at), path.size()));
}

ContainedDir ContainedDir::open(const fs::path& folder) {
  // Without O_NOFOLLOW, since the folder itself may be reached through links; containment starts
  // from whatever was opened here.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    throw_system_error("打开目录失败 " + folder.string());
  }
  return ContainedDir(std::move(fd), folder);
}

ContainedDir ContainedDir::walk(const fs::path& relative, WalkMethod method) const {
  const fs::path where = path_ / relative;
  // An absolute path would make openat ignore the held folder altogether, so it is refused before
  // any call.
  if (relative.has_root_path()) {
    throw PathEscapeError("路径中途不是所在目录里的文件夹：" + where.string(), EXDEV);
  }
  fs::path parts;
  for (const fs::path& part : relative) {
    if (part.empty()) {
      continue;  // a trailing separator
    }
    if (!plain_name(part)) {
      throw PathEscapeError("路径中途不是所在目录里的文件夹：" + where.string(), EXDEV);
    }
    parts /= part;
  }
  // openat2 fails on an empty path, so the folder itself is handed out as a duplicate. Its path
  // stays path_, because joining an empty part would add a trailing slash.
  if (parts.empty()) {
    return ContainedDir(open_one_step_at_a_time(fd_.get(), parts, where), path_);
  }
  if (method == WalkMethod::best) {
    UniqueFd fd(open_beneath(fd_.get(), parts));
    if (fd.valid()) {
      return ContainedDir(std::move(fd), where);
    }
    // ENOSYS: an older kernel; EPERM: a sandbox that filters the call. Both fall back.
    if (errno != ENOSYS && errno != EPERM) {
      throw_step_error(where, errno);
    }
  }
  // Reached when another method than best was asked for, or when openat2 is not available.
  return ContainedDir(open_one_step_at_a_time(fd_.get(), parts, where), where);
}

EntryKind ContainedDir::kind(std::string_view name) const {
  struct stat info {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return EntryKind::missing;
    }
    throw_system_error("读取文件信息失败 " + (path_ / name).string());
  }
  // A link is reported as such whatever it points to, leaving the decision to the caller;
  // checked_entry_kind refuses it.
  if (S_ISLNK(info.st_mode)) {
    return EntryKind::link;
  }
  if (S_ISDIR(info.st_mode)) {
    return EntryKind::directory;
  }
  return S_ISREG(info.st_mode) ? EntryKind::regular : EntryKind::other;
}

UniqueFd ContainedDir::open_for_append(std::string_view name, FileAccess access) const noexcept {
  struct stat info {};
  // Failure shows as an invalid descriptor rather than an exception. O_APPEND makes the system
  // place each write at the current end, also when several writers hold the file.
  return open_regular_at(fd_.get(), std::string(name).c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, posix_mode(access), info);
}

std::optional<FileFacts> ContainedDir::entry_facts(std::string_view name) const noexcept {
  struct stat info {};
  // Any failure gives nullopt, not just a missing entry. For a link the facts are those of the
  // link itself.
  if (::fstatat(fd_.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return facts_of(info);
}

UniqueFd ContainedDir::open_regular_file(const fs::path& relative) const {
  const fs::path where = path_ / relative;
  const fs::path name = relative.filename();
  if (!plain_name(name)) {
    throw PathEscapeError("路径不是所在目录里的文件：" + where.string(), EXDEV);
  }
  // For "a/b.txt" this holds "a", and the file is then opened by its bare name in it. A missing
  // "a" throws PathEscapeError with ENOENT, while a missing "b.txt" is an ordinary failure with
  // the same code.
  const ContainedDir folder = walk(relative.parent_path());
  struct stat info {};
  UniqueFd file = open_regular_at(folder.fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW, 0, info);
  if (!file.valid()) {
    if (errno == ELOOP || errno == EINVAL) {
      throw PathEscapeError("路径不是所在目录里的文件：" + where.string(), errno);
    }
    throw_system_error("打开文件失败 " + where.string());
  }
  return file;
}

std::optional<std::string> ContainedDir::read_file(const fs::path& relative,
                                                   std::size_t max_bytes) const {
  UniqueFd file;
  try {
    // The refusal is caught first so that its ENOENT, a missing folder on the way, is not mistaken
    // for a missing file; read_whole_file makes that choice for its own callers.
    file = open_regular_file(relative);
  } catch (const PathEscapeError&) {
    throw;
  } catch (const PlatformError& failure) {
    if (failure.code() == ENOENT) {
      return std::nullopt;
    }
    throw;
  }
  return read_opened(file, max_bytes, path_ / relative);
}

void ContainedDir::write_file_atomic(std::string_view name, std::string_view bytes,
                                     FileAccess access) const {
  // The temporary file takes ownership of the descriptor it is given, so it gets a duplicate and
  // this object keeps its own.
  UniqueFd folder(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) {
    throw_system_error("打开目录失败 " + path_.string());
  }
  UniqueTempFile temp(std::move(folder), path_ / name, access);
  temp.write(bytes);
  temp.commit();
}

void ContainedDir::rename(std::string_view from, std::string_view to) const {
  // An existing file called `to` is replaced in one step, as renameat does.
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) {
    throw_system_error("重命名失败 " + (path_ / from).string());
  }
}

void ContainedDir::move_to(std::string_view from, const ContainedDir& destination,
                           std::string_view to) const {
  // Works within one file system; across two, renameat fails with EXDEV and nothing is copied
  // instead.
  if (::renameat(fd_.get(), std::string(from).c_str(), destination.fd_.get(),
                 std::string(to).c_str()) != 0) {
    throw_system_error("移动文件失败 " + (path_ / from).string());
  }
}

ContainedDir ContainedDir::make_private_folder(std::string_view name) const {
  const fs::path where = path_ / name;
  const std::string entry(name);
  if (!plain_name(entry) || entry.find('/') != std::string::npos) {
    throw PathEscapeError("路径不是所在目录里的文件夹：" + where.string(), EXDEV);
  }
  // mkdirat fails when the name exists, so a folder that was already there is not taken over.
  if (::mkdirat(fd_.get(), entry.c_str(), 0700) != 0) {
    throw_system_error("创建目录失败 " + where.string());
  }
  UniqueFd folder(::openat(fd_.get(), entry.c_str(), kFolderFlags));
  if (!folder.valid()) {
    throw_step_error(where, errno);
  }
  // Another user who can write here could have put a folder of theirs in its place.
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) {
    throw_system_error("读取文件信息失败 " + where.string());
  }
  // 0077 covers the rights of group and others: mode 0700 leaves 0 and passes, 0750 leaves 0050
  // and is refused. The check reads the opened descriptor, so it concerns the folder that is
  // returned.
  if (info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    throw PathEscapeError("目录已被替换：" + where.string(), EXDEV);
  }
  return ContainedDir(std::move(folder), where);
}

std::vector<std::string> ContainedDir::entry_names() const {
  // The qualifier is needed: inside the class the bare name would find this member, not the helper
  // above.
  return platform::entry_names(fd_.get(), path_);
}

std::vector<FolderEntry> ContainedDir::entries() const {
  // A listing of its own: the held descriptor's position stays where it was.
  const UniqueFd listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto entries = listing.valid() ? read_listing(listing.get()) : std::nullopt;
  if (!entries) {
    throw_system_error("读取目录失败 " + path_.string());
  }
  return std::move(*entries);
}

// The result is good while this object lives, since it may name its descriptor.
fs::path ContainedDir::path_for_programs() const { return descriptor_path(fd_.get(), path_); }

bool ContainedDir::remove_file(const fs::path& relative) const {
  const fs::path where = path_ / relative;
  const fs::path name = relative.filename();
  if (!plain_name(name)) {
    throw PathEscapeError("路径不是所在目录里的文件：" + where.string(), EXDEV);
  }
  const ContainedDir folder = walk(relative.parent_path());
  switch (remove_regular_file(folder.fd_.get(), name.native(), where, nullptr)) {
    case Removal::removed:
      return true;
    case Removal::no_regular_file:
      throw PathEscapeError("路径不是所在目录里的文件：" + where.string(), EINVAL);
    // With no `accept` given, what remains is a missing file. A missing folder on the way has
    // already thrown from walk.
    default:
      return false;
  }
}

bool ContainedDir::remove_file_if(std::string_view name,
                                  const std::function<bool(const FileFacts&)>& accept) const {
  const fs::path where = path_ / name;
  if (!plain_name(fs::path(name)) || name.find('/') != std::string_view::npos) {
    throw PathEscapeError("路径不是所在目录里的文件：" + where.string(), EXDEV);
  }
  // Missing, not a regular file and declined all come back as false, so the caller cannot tell
  // them apart.
  return remove_regular_file(fd_.get(), std::string(name), where, &accept) == Removal::removed;
}

void ContainedDir::remove_tree(std::string_view name,
                               std::optional<std::uint64_t> expected_id) const {
  const fs::path where = path_ / name;
  const std::string entry(name);
  if (!plain_name(entry)) {
    throw PathEscapeError("路径不是所在目录里的文件夹：" + where.string(), EXDEV);
  }
  const UniqueFd folder(::openat(fd_.get(), entry.c_str(), kFolderFlags));
  if (!folder.valid()) {
    throw_step_error(where, errno);
  }
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0) {
    throw_system_error("读取文件信息失败 " + where.string());
  }
  // Compared before the first deletion, so a folder other than the expected one keeps its
  // contents. Without an expected id, whatever folder has the name is emptied.
  if (expected_id && id_of(opened) != *expected_id) {
    throw PathEscapeError("目录已被替换：" + where.string(), EXDEV);
  }
  remove_entries(folder.get(), where);
  // The name may have been given to another folder while this one was emptied; only the
  // folder that was emptied goes.
  struct stat named {};
  if (::fstatat(fd_.get(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    throw PathEscapeError("目录已被替换：" + where.string(), EXDEV);
  }
  // Fails when an entry was added after the emptying; the folder then stays with that entry.
  if (::unlinkat(fd_.get(), entry.c_str(), AT_REMOVEDIR) != 0) {
    throw_system_error("删除目录失败 " + where.string());
  }
}

std::uint64_t ContainedDir::id() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) {
    throw_system_error("读取文件信息失败 " + path_.string());
  }
  return id_of(info);
}

// The scope is set in the body, after the root has been opened: a failing open throws and leaves
// the previous scope in force.
ContainedWrites::ContainedWrites(const fs::path& root, Outside outside)
    : root_(ContainedDir::open(root)), outside_(outside), outer_(active_scope) {
  active_scope = this;
}

// Restores the scope that was active at construction, so scopes must end on the thread that made
// them and in reverse order.
ContainedWrites::~ContainedWrites() { active_scope = outer_; }

// Makes the path absolute as text and compares it with the root path as it was given, so a root
// given as a relative path matches no absolute one. A path that cannot be made absolute counts as
// outside. Depending on `outside` that means nullopt, or a recorded refusal and an exception.
std::optional<fs::path> ContainedWrites::below_root(const fs::path& path, Outside outside) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  auto below = error ? std::nullopt : relative_below(absolute, root_.path());
  if (!below && outside == Outside::refused) {
    refused_ = true;
    throw PathEscapeError("路径不在所在目录里：" + path.string(), EXDEV);
  }
  return below;
}

ContainedDir open_parent_for_writing(const fs::path& target) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  ContainedWrites* scope = active_scope;
  if (scope != nullptr) {
    if (const auto below = scope->below_root(parent, scope->outside_)) {
      try {
        return scope->root_.walk(*below);
      } catch (const PathEscapeError&) {
        // Recorded before rethrowing, so the scope still knows of the refusal when a caller
        // swallows the exception. A missing parent folder counts here too, as walk reports it the
        // same way.
        scope->refused_ = true;
        throw;
      }
    }
  }
  return ContainedDir::open(parent);
}

std::optional<std::string> read_whole_file(const fs::path& path, std::size_t max_bytes) {
  ContainedWrites* scope = active_scope;
  if (scope != nullptr) {
    // Reads outside the root go by plain name whatever the scope says about writes, which follow
    // its outside_ setting.
    if (const auto below = scope->below_root(path, ContainedWrites::Outside::by_name)) {
      try {
        return scope->root_.read_file(*below, max_bytes);
      } catch (const PathEscapeError& refusal) {
        if (refusal.code() == ENOENT) {
          return std::nullopt;  // a folder on the way is missing: nothing is there
        }
        scope->refused_ = true;
        throw;
      }
    }
  }
  const UniqueFd file = open_for_reading(path, max_bytes);
  if (!file.valid()) {
    return std::nullopt;
  }
  return read_opened(file, max_bytes, path);
}

std::optional<fs::path> held_form(const fs::path& path) {
  // Asks relative_below directly instead of below_root, so the question does not mark the scope as
  // refused.
  const ContainedWrites* scope = active_scope;
  if (scope == nullptr) {
    return std::nullopt;
  }
  std::error_code error;
  fs::path normal = fs::absolute(path, error).lexically_normal();
  if (error) {
    return std::nullopt;
  }
  // "/r/a/" has an empty file name and becomes "/r/a". The second test keeps "/" as it is.
  if (normal.filename().empty() && normal.has_relative_path()) {
    normal = normal.parent_path();  // a trailing separator
  }
  if (!relative_below(normal, scope->root_.path())) {
    return std::nullopt;
  }
  return normal;
}

EntryKind checked_entry_kind(const fs::path& path) {
  ContainedWrites* scope = active_scope;
  if (scope != nullptr) {
    if (const auto below = scope->below_root(path, ContainedWrites::Outside::by_name)) {
      // Has to come first: an empty path has no file name, and the plain_name check would refuse
      // the root.
      if (below->empty()) {
        return EntryKind::directory;  // the root itself
      }
      try {
        const fs::path name = below->filename();
        if (!plain_name(name)) {
          throw PathEscapeError("路径不是所在目录里的文件：" + path.string(), EXDEV);
        }
        const EntryKind kind = scope->root_.walk(below->parent_path()).kind(name.string());
        // Thrown inside the try on purpose: the handler below records the refusal. Outside a
        // scope, fs::status follows links and reports their target.
        if (kind == EntryKind::link) {
          throw PathEscapeError("路径不是所在目录里的文件：" + path.string(), ELOOP);
        }
        return kind;
      } catch (const PathEscapeError& refusal) {
        if (refusal.code() == ENOENT) {
          return EntryKind::missing;  // a folder on the way is missing
        }
        scope->refused_ = true;
        throw;
      }
    }
  }
  std::error_code error;
  switch (fs::status(path, error).type()) {
    case fs::file_type::regular:
      return EntryKind::regular;
    case fs::file_type::directory:
      return EntryKind::directory;
    case fs::file_type::none:
    case fs::file_type::not_found:
      return EntryKind::missing;
    default:
      // A path whose state could not be read counts as missing; devices, pipes and sockets come
      // here without an error and are other.
      return error ? EntryKind::missing : EntryKind::other;
  }
}

ProgramInput ProgramInput::open(const fs::path& path) {
  ContainedWrites* scope = active_scope;
  if (scope != nullptr) {
    if (const auto below = scope->below_root(path, ContainedWrites::Outside::by_name)) {
      UniqueFd file;
      try {
        file = scope->root_.open_regular_file(*below);
      } catch (const PathEscapeError& refusal) {
        if (refusal.code() == ENOENT) {
          // Turns the refusal into the ordinary "not found" failure, and the scope is not marked
          // as refused.
          errno = ENOENT;  // a folder on the way is missing: nothing is there
          throw_system_error("打开文件失败 " + path.string());
        }
        scope->refused_ = true;
        throw;
      }
      // Worked out in a statement of its own because `file` is moved from in the next one. The
      // returned object has to outlive the program that uses the path.
      fs::path reached = descriptor_path(file.get(), path);
      return ProgramInput(std::move(file), std::move(reached));
    }
  }
  // Nothing is opened or checked here, so a missing file shows up later, when the path is used.
  return ProgramInput(UniqueFd(), path);
}

std::optional<FileFacts> ProgramInput::facts() const {
  // Prefers the held file, whose facts stay those of the opened file even if its name has since
  // gone to another.
  return file_.valid() ? file_facts(file_) : file_facts(path_);
}

void create_folders(const fs::path& folder) {
  ContainedWrites* scope = active_scope;
  const auto below = scope == nullptr ? std::nullopt : scope->below_root(folder, scope->outside_);
  // Reached with no scope, or with a path outside the root that the scope lets through by name.
  if (!below) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      errno = error.value();
      throw_system_error("创建目录失败 " + folder.string());
    }
    return;
  }
  try {
    UniqueFd current(::fcntl(scope->root_.descriptor().get(), F_DUPFD_CLOEXEC, 0));
    fs::path where = scope->root_.path();
    if (!current.valid()) {
      throw_system_error("打开目录失败 " + where.string());
    }
    for (const fs::path& part : *below) {
      where /= part;
      if (!plain_name(part)) {
        throw PathEscapeError("路径中途不是所在目录里的文件夹：" + where.string(), EXDEV);
      }
      // For "a/b" this makes "a" in the root, opens it, then makes "b" in that descriptor. EEXIST
      // is accepted because the open that follows tests what is there: a folder is entered, a link
      // or file refused. The process's umask trims 0777.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        throw_system_error("创建目录失败 " + where.string());
      }
      UniqueFd next(::openat(current.get(), part.c_str(), kFolderFlags));
      if (!next.valid()) {
        throw_step_error(where, errno);
      }
      current = std::move(next);
    }
  } catch (const PathEscapeError&) {
    scope->refused_ = true;
    throw;
  }
}

}  // namespace vosketra::platform
