// Folders held open while work is done in them, so that a path checked once stays the path
// acted on: every step below a trusted folder is taken from the folder's descriptor (handle),
// never by name through a link, and a folder swapped for a link while a request runs is
// refused instead of followed. A ContainedDir object belongs to one thread at a time; the
// functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

// A step below a held folder that would leave it: a link, "..", something other than a
// folder where one is needed (or other than a regular file where a file is), or a name that
// is gone. The message names the step, never the system's text.
class PathEscapeError : public PlatformError {
 public:
  using PlatformError::PlatformError;
  const char* type_name() const noexcept override { return "PathEscapeError"; }
};

// The parts of `path` below `root`, compared by text component by component (so
// ".../Recordings2" is never below ".../Recordings"); empty when `path` is `root`; nullopt when
// it is neither. Neither path is resolved: callers compare paths they resolved themselves.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// Whether `path` is `root` or lies below it, by the rule of relative_below.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& root);
// lies_below for paths given as text in their native form, for a caller that has no path objects
// to hand (making one splits the text into its components).
bool text_lies_below(std::string_view path, std::string_view root);
// The text of `path` after `root` and the separators that follow it, by the rule of
// relative_below: empty when `path` is `root`, nullopt when it lies neither there nor below.
// A view into `path`'s text, so it ends where `path` ends.
std::optional<std::string_view> text_below(std::string_view path, std::string_view root);

// How a walk resolves its steps: the kernel's own beneath-and-no-links resolution where it
// has one (falling back when it does not), or one folder at a time.
enum class WalkMethod { best, one_step_at_a_time };

// One open folder.
class ContainedDir {
 public:
  // Opens the folder `folder` itself; links in its path are followed (it is the trusted root
  // the caller resolved). Throws PlatformError when it is no folder or cannot be opened.
  static ContainedDir open(const std::filesystem::path& folder);

  ContainedDir(ContainedDir&&) noexcept = default;
  ContainedDir& operator=(ContainedDir&&) noexcept = default;
  ContainedDir(const ContainedDir&) = delete;
  ContainedDir& operator=(const ContainedDir&) = delete;

  // The folder `relative` below this one (this one again when it is empty). Every part must
  // be a plain name of a real folder: "..", ".", a link or a file on the way, a missing part
  // or an absolute `relative` throw PathEscapeError.
  ContainedDir walk(const std::filesystem::path& relative,
                    WalkMethod method = WalkMethod::best) const;

  // What sits at `name` in this folder, the entry itself (a link is reported as a link).
  EntryKind kind(std::string_view name) const;
  // Opens the regular file at `relative` for reading, never through a link; PathEscapeError
  // when a step is a link or the file is anything but a regular file, PlatformError when it
  // cannot be opened (errno kept: ENOENT for a missing file).
  UniqueFd open_regular_file(const std::filesystem::path& relative) const;
  // The whole content of the regular file at `relative`, nullopt when nothing is there. Throws
  // as open_regular_file, UnreadableFile when it holds more than `max_bytes`, and PlatformError
  // when a read fails.
  std::optional<std::string> read_file(const std::filesystem::path& relative,
                                       std::size_t max_bytes) const;
  // Opens the file `name` of this folder for appending, creating it with `access` when missing;
  // a link at `name` is never followed, and anything there but a regular file is refused without
  // waiting on it (a pipe, a device: EINVAL). Invalid on failure, errno kept (ENOENT also when
  // this folder has been removed).
  UniqueFd open_for_append(std::string_view name, FileAccess access) const noexcept;
  // Facts about what sits at `name` in this folder, a link never followed; nullopt when nothing
  // is there or it cannot be examined.
  std::optional<FileFacts> entry_facts(std::string_view name) const noexcept;
  // Replaces `name` in this folder with `bytes` (unique temporary, flushed, renamed), so
  // readers see the old or the new content; the temporary never outlives a failure.
  void write_file_atomic(std::string_view name, std::string_view bytes,
                         FileAccess access = FileAccess::everyone_reads) const;
  // Renames `from` to `to`, both in this folder, replacing `to`.
  void rename(std::string_view from, std::string_view to) const;
  // Moves `from` in this folder to `to` in `destination`, replacing `to`; both folders are the
  // held ones, wherever they have been moved meanwhile. Throws PlatformError (EXDEV when the
  // two lie on different volumes).
  void move_to(std::string_view from, const ContainedDir& destination, std::string_view to) const;
  // Makes the new folder `name` here, open to this process's user only, and opens it. Throws
  // PlatformError when something is already there (EEXIST), PathEscapeError when what is then
  // found at `name` is not the folder just made.
  ContainedDir make_private_folder(std::string_view name) const;
  // The names of the entries in this folder, "." and ".." left out.
  std::vector<std::string> entry_names() const;
  // The entries of this folder with what each one is, from one listing ("." and ".." left
  // out; a link is reported as a link). Throws PlatformError when it cannot be read.
  std::vector<FolderEntry> entries() const;
  // A path by which a program this process starts (one that only takes paths) reaches this
  // very folder while the object lives, whatever is renamed or swapped for a link around it
  // meanwhile; the path it was reached by where the system offers no such path.
  std::filesystem::path path_for_programs() const;
  // Removes the regular file at `relative`; false when nothing is there. A link or anything
  // but a regular file there, or a link on the way, throws PathEscapeError; a file that cannot
  // be removed throws PlatformError.
  bool remove_file(const std::filesystem::path& relative) const;
  // Removes the entry `name` of this folder when it is a regular file whose facts, read from
  // the entry itself, `accept` takes; false when nothing is there, it is anything else (a link
  // included, never followed) or `accept` refuses it. Throws PathEscapeError for a name that is
  // not a plain one, PlatformError when the entry cannot be examined or removed.
  bool remove_file_if(std::string_view name,
                      const std::function<bool(const FileFacts&)>& accept) const;
  // Removes the folder `name` in this folder and everything in it. Links inside are removed
  // as links and never followed; a link or file at `name` itself, or a folder other than
  // the one with `expected_id` when that is given, throws PathEscapeError. Nothing outside
  // this folder is ever touched. Throws PlatformError when an entry cannot be removed
  // (something added meanwhile: ENOTEMPTY).
  void remove_tree(std::string_view name,
                   std::optional<std::uint64_t> expected_id = std::nullopt) const;

  // Names this folder on its volume: a folder renamed away and replaced shows another id.
  std::uint64_t id() const;
  const UniqueFd& descriptor() const { return fd_; }
  // Gives up the descriptor to the caller; the object is empty afterwards.
  UniqueFd take_descriptor() && { return std::move(fd_); }
  // The path the folder was reached by, for messages only: the folder may have moved.
  const std::filesystem::path& path() const { return path_; }

 private:
  ContainedDir(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

// While an object lives on this thread, the platform layer's writers (UniqueTempFile and so
// write_file_atomic and copy_file_atomic, FileLock, create_folders) and its reader
// read_whole_file reach every target below `root` through the folders held from `root` down,
// never through a link, and throw PathEscapeError instead. For work that reads and writes
// through modules that take paths: the caller checks refused() after a failure, whatever those
// modules made of the error on its way up. Nested objects: the innermost rules.
class ContainedWrites {
 public:
  // What becomes of a write whose target does not lie below the root by its text: taken by
  // name as without a scope, or refused like an escape (for work that writes only below the
  // root, where such a target can only come from a path resolved again through a link).
  // Reads outside the root are always taken by name: the work reads its own settings there.
  enum class Outside { by_name, refused };

  // `root` as resolved by the caller (links followed once, here).
  explicit ContainedWrites(const std::filesystem::path& root, Outside outside = Outside::by_name);
  ~ContainedWrites();
  ContainedWrites(const ContainedWrites&) = delete;
  ContainedWrites& operator=(const ContainedWrites&) = delete;

  // A write below the root was refused since construction.
  bool refused() const noexcept { return refused_; }

 private:
  friend ContainedDir open_parent_for_writing(const std::filesystem::path& target);
  friend std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes);
  friend void create_folders(const std::filesystem::path& folder);
  friend EntryKind checked_entry_kind(const std::filesystem::path& path);
  friend std::optional<std::filesystem::path> held_form(const std::filesystem::path& path);
  friend class ProgramInput;

  // The parts of the absolute form of `path` below the root; nullopt when it lies outside and
  // is taken by name. Throws PathEscapeError (marking the scope) when it is refused.
  std::optional<std::filesystem::path> below_root(const std::filesystem::path& path,
                                                  Outside outside);

  ContainedDir root_;
  Outside outside_;
  ContainedWrites* outer_ = nullptr;
  bool refused_ = false;
};

// The folder that holds `target`, open: reached from the active ContainedWrites' root when
// `target` lies below it, else opened by name (or refused, as the scope says). Throws
// PathEscapeError (and marks the scope refused) when a step below the root is not a plain folder;
// PlatformError when the folder cannot be opened.
ContainedDir open_parent_for_writing(const std::filesystem::path& target);

// The whole content of the file `path`; nullopt when nothing is there (a folder on the way
// missing included). Below the active ContainedWrites' root it is reached from the root and must
// be a regular file with no link on the way (PathEscapeError otherwise, the scope marked
// refused); elsewhere it is opened by name the one way of open_for_reading, never waited on.
// Throws UnreadableFile for anything but a regular file there or one larger than `max_bytes`
// (choose the limit of what the file is: file_reading.hpp), PlatformError when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = kDocumentReadLimit);

// The absolute, lexically normal form of `path` when a ContainedWrites is active on this thread
// and that form lies below its root; nullopt otherwise. Such a path is reached through the
// folders held from the root, so a caller making it absolute must not resolve its links by
// name: that would follow a folder swapped for a link to wherever it points.
std::optional<std::filesystem::path> held_form(const std::filesystem::path& path);

// What is at `path`, for a check made before work that acts on it. Below the active
// ContainedWrites' root it is looked at from the folders held from the root: a link on the way
// or at `path` itself throws PathEscapeError (the scope marked refused), so a folder swapped for
// a link never answers for what lies outside; a folder missing on the way is missing. Elsewhere
// links are followed by name; missing also when it cannot be examined.
EntryKind checked_entry_kind(const std::filesystem::path& path);

// A file that a program started from here reads (a program that only takes paths), held open
// while the object lives: keep it until the program has exited. Below the active
// ContainedWrites' root the file is reached from the root, a regular file with no link on the
// way or at its name, and the program is given a path through the held descriptor, so a folder
// swapped for a link after the check cannot hand it another file. Elsewhere, or with no
// ContainedWrites active, the program is given the path itself, to open by name.
class ProgramInput {
 public:
  // Throws PathEscapeError (the scope marked refused) when a step below the root is no plain
  // folder or the file no regular file; PlatformError when it cannot be opened (errno kept:
  // ENOENT when nothing is there).
  static ProgramInput open(const std::filesystem::path& path);

  // The path to hand the program.
  const std::filesystem::path& path() const { return path_; }
  // Facts about the held file, or about the file at the path when none is held; nullopt when
  // they cannot be read.
  std::optional<FileFacts> facts() const;

 private:
  ProgramInput(UniqueFd file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  UniqueFd file_;
  std::filesystem::path path_;
};

// Creates the folder `folder` and the folders above it that are missing. Below the active
// ContainedWrites' root each step is made and entered from the folder above, never through a
// link (PathEscapeError, the scope marked refused); elsewhere by name, or refused as the scope
// says. Throws PlatformError when a folder cannot be made.
void create_folders(const std::filesystem::path& folder);

}  // namespace vosketra::platform
