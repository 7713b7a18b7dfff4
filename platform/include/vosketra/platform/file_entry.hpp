// One entry of the file system examined or changed by name, never through a final link:
// what is there, exclusive creation, removal, access bits, and reads of a whole or the tail
// of a regular file. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/unique_fd.hpp"

// Functions that report failure by their result leave errno set to why, so callers can keep
// their own messages and still log the system's reason.
namespace vosketra::platform {

enum class EntryKind { missing, regular, directory, link, other };

// What is at a path itself (a link is reported as a link, not followed).
struct EntryStatus {
  EntryKind kind = EntryKind::missing;
  // Someone besides the owner has any access (group or other permission bits).
  bool shared = false;
  std::uint64_t size = 0;
};

// kind missing when nothing is there (or a folder on the way is not one); nullopt when the
// entry cannot be examined (errno).
std::optional<EntryStatus> entry_status(const std::filesystem::path& path) noexcept;
// What the open file or folder `file` is; nullopt when it cannot be examined (errno).
std::optional<EntryStatus> entry_status(const UniqueFd& file) noexcept;
// Whether anything is at `path` itself (a link counts, not followed); false also when it
// cannot be examined.
bool entry_exists(const std::filesystem::path& path) noexcept;

// Facts about an open file, or about the file a path leads to (links followed).
struct FileFacts {
  // Names the file on its volume: a file renamed away and replaced shows a different id.
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  // Last modification, nanoseconds since the Unix epoch.
  long long modified_nanoseconds = 0;
  // What the file is (regular, directory or other; never a link).
  EntryKind kind = EntryKind::other;
};
std::optional<FileFacts> file_facts(const UniqueFd& file) noexcept;
std::optional<FileFacts> file_facts(const std::filesystem::path& path) noexcept;

// One entry of a folder as its listing tells it: a link is reported as a link.
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
};

// What one listing of a folder tells: its entries, and whether the folder itself was reached
// through a link at its own name.
struct FolderListing {
  std::vector<FolderEntry> entries;
  bool through_link = false;
};

// The entries of `folder` (a link to a folder is followed), "." and ".." left out, in listing
// order; nullopt when it cannot be listed (errno: ENOENT or ENOTDIR when it is gone or no
// folder). One pass over the folder, with no look at each entry where the listing tells what
// it is, nor at the folder itself.
std::optional<FolderListing> folder_listing(const std::filesystem::path& folder);
// The entries alone.
std::optional<std::vector<FolderEntry>> folder_entries(const std::filesystem::path& folder);

// Creates `path` exclusively with `access`, never through a link, open for writing. An
// invalid descriptor on failure; errno is EEXIST when anything already sits at `path`.
UniqueFd create_file_exclusive(const std::filesystem::path& path, FileAccess access) noexcept;

// Opens `path` for appending, creating it with `access` when missing. Anything there but a
// regular file (a pipe, a device, also through a link) is refused without waiting on it.
// Invalid on failure, errno saying why (EINVAL for another kind of file).
UniqueFd open_for_append(const std::filesystem::path& path, FileAccess access) noexcept;

// Creates `path` with `access` when missing (never through a link); an existing file keeps
// its content. False on failure.
bool touch_file(const std::filesystem::path& path, FileAccess access) noexcept;

// Sets the last modification of the regular file at `path` (never through a final link) to now,
// only while it is still the file `id` (FileFacts::id) names: a file that replaced it is left
// as it is. Nothing else of the file changes. False when it is another file or none, or the time
// cannot be set (errno).
bool mark_modified_now(const std::filesystem::path& path, std::uint64_t id) noexcept;

// Deletes the entry at `path` (a link itself, never its target; not a folder). True when
// nothing is there afterwards, also when nothing was there; false on failure.
bool remove_file(const std::filesystem::path& path) noexcept;

// Creates the folder `path` (its parent must exist) with `access`: owner_only admits the
// owner alone, everyone_reads lets others list and enter it. True also when something
// already sits at `path`; the caller examines what it is. False on failure.
bool create_folder(const std::filesystem::path& path, FileAccess access) noexcept;

// Sets the access bits of the open folder `folder`, the very one that was examined, whatever its
// path names by now. False on failure.
bool set_folder_access(const UniqueFd& folder, FileAccess access) noexcept;
// Lets the owner alone read, write and run the program file `path`. False on failure.
bool set_owner_only_program(const std::filesystem::path& path) noexcept;

// Creates a new folder "<prefix><random characters>" in `parent` that only the owner may
// use, and returns its path; nullopt on failure.
std::optional<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent,
                                                          std::string_view prefix);

// The whole content of a regular file that is not a link (file_reading.hpp's open_for_reading
// with the final link refused); nullopt when it is something else, holds more than `max_bytes`
// or cannot be read. Never waits on a pipe or device planted under the name.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// The last bytes of a regular file (links followed).
struct FileTail {
  std::string bytes;
  // The tail is the whole file.
  bool from_start = false;
};
// At most the last `max_bytes` of the file, read through one descriptor, so a rotation
// between measuring and reading never mixes two files; a file shortened meanwhile gives
// what arrived. nullopt when it is no regular file (opened without waiting on it, as
// file_reading.hpp says) or a read fails.
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vosketra::platform
