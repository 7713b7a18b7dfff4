// File-system operations whose exact semantics matter across processes:
// unique temporary files, replacing renames, no-replace renames, hard links and whole-file
// copies, free space.
// Functions are safe from any thread; a UniqueTempFile object belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

// Who may use a file the platform layer creates: everyone may read and only the owner write,
// or the owner alone.
enum class FileAccess { everyone_reads, owner_only };

// The name of a temporary file that is to become `target_name`: "." + target_name + "." +
// 32 random hex digits + ".tmp". Every atomic writer names its temporaries so; a writer killed
// before its rename leaves one behind.
std::string unique_temp_name(std::string_view target_name);
// The target name when `entry_name` has the form of unique_temp_name; nullopt otherwise.
std::optional<std::string> unique_temp_target(std::string_view entry_name);

// A new file named unique_temp_name(target name) in the target's folder, created
// exclusively with `access`. The destructor removes it unless commit() succeeded, so a
// failure at any step never leaves the temporary file behind. The folder is opened once
// (open_parent_for_writing, so under a ContainedWrites scope it is reached by descriptors)
// and the temporary is created, renamed and removed relative to it, never by name again.
class UniqueTempFile {
 public:
  UniqueTempFile(const std::filesystem::path& target, FileAccess access);
  // In the open folder `folder`, for the entry named by `target`'s file name (the rest of
  // `target` only names it in messages).
  UniqueTempFile(UniqueFd folder, const std::filesystem::path& target, FileAccess access);
  ~UniqueTempFile();
  UniqueTempFile(const UniqueTempFile&) = delete;
  UniqueTempFile& operator=(const UniqueTempFile&) = delete;
  UniqueTempFile(UniqueTempFile&&) = delete;
  UniqueTempFile& operator=(UniqueTempFile&&) = delete;

  // Writes all bytes (retrying short writes); throws PlatformError on failure.
  void write(std::string_view bytes);
  // Gives the temporary the access bits and the access and modification times of the open
  // file `source`, through its own descriptor. Call after the last write; throws PlatformError.
  void take_mode_and_times(const UniqueFd& source);
  // Flushes the data to disk (fsync) and closes the descriptor.
  void sync_and_close();
  // Renames onto the target, replacing it. Throws PlatformError (code() keeps errno, so
  // callers can retry EACCES/EPERM); the temporary file stays until destruction.
  void commit();

  const std::filesystem::path& path() const { return temp_path_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_path_;
  UniqueFd folder_;
  std::string temp_name_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes `bytes` to `target` atomically (unique temp file, fsync, rename) with `access`.
// Readers see the old or the new content, never a mix.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       FileAccess access = FileAccess::everyone_reads);

// Renames `from` to `to` only when `to` does not exist. Returns false when it exists;
// throws PlatformError for every other failure. Never replaces silently.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// What try_hard_link did.
enum class HardLinkResult { linked, not_possible };

// Makes `link` a second name of the file `target`. Returns not_possible when the file system
// refuses a link between the two places (another volume, not permitted, access denied, links
// not supported), so the caller can copy instead. Throws PlatformError for every other
// failure, an existing `link` included.
HardLinkResult try_hard_link(const std::filesystem::path& target,
                             const std::filesystem::path& link);

// Copies `source` to `destination` with its permission bits and its access and modification
// times, through a unique temporary file in the destination's folder that is flushed to disk
// and then renamed onto `destination`, replacing it. `destination` therefore never holds a
// partial copy: a failure (a full disk, a file-size limit, a crash) leaves it as it was,
// removes the temporary file (except after a crash) and throws PlatformError.
void copy_file_atomic(const std::filesystem::path& source,
                      const std::filesystem::path& destination);

// A new private folder (mode 0700) in the system's temporary folder, named `prefix` and
// random characters, removed with everything in it when the object is destroyed (removal
// failures are ignored). Throws PlatformError when it cannot be created.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  TemporaryFolder(TemporaryFolder&&) = delete;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Flushes a folder's entries to disk (after a rename). Failures are ignored.
void sync_directory(const std::filesystem::path& folder) noexcept;

// Bytes available to an unprivileged user on the file system holding `path`.
std::uint64_t free_space_bytes(const std::filesystem::path& path);

}  // namespace vosketra::platform
