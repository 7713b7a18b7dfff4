/*
 * Finds session folders and the record files inside them, pairing each file with its modification
 * time. Listings go through for_each_entry, which treats a vanished folder as empty and throws on
 * other failures, so a scan that races with a deletion returns less instead of stopping. The
 * helpers above it test an entry's name before they query the file itself. final_records searches
 * the clips side of a session by name pattern, while segment_records looks up fixed names on the
 * processed side.
 */
#include "config/session_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "config/session_layout.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::session_tree {
namespace {

namespace fs = std::filesystem;

// A listing failure that only means the entry is gone (or was replaced by a file).
bool vanished(const std::error_code& error) {
  // not_a_directory covers a path whose folder was replaced by a file between being found and
  // being listed.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Calls `visit` with each entry as the listing tells it (a link as a link). A visitor makes the
// entry's path only for the entries it keeps: a season's listing passes tens of thousands.
template <typename Visit>
void for_each_entry(const fs::path& folder, Visit visit, const ListingSeen& seen = nullptr) {
  const auto listing = platform::folder_listing(folder);
  if (!listing) {
    // errno has to be read straight after the failed listing, since a later call may change it.
    const std::error_code error(errno, std::generic_category());
    if (vanished(error)) {
      return;
    }
    throw fs::filesystem_error("无法列出目录", folder, error);
  }
  // The callback gets the complete listing before any entry is visited or filtered. A folder that
  // has vanished returned above, so it is not reported.
  if (seen) {
    seen(folder, *listing);
  }
  for (const platform::FolderEntry& entry : listing->entries) {
    visit(entry);
  }
}

// Whether a listed entry is a folder, a link followed.
bool is_folder(const fs::path& path, platform::EntryKind kind) {
  if (kind == platform::EntryKind::link) {
    std::error_code error;
    // The error is dropped on purpose: a link whose target is gone or unreadable counts as no
    // folder, and the scan goes on.
    return fs::is_directory(path, error);
  }
  return kind == platform::EntryKind::directory;
}

std::vector<fs::path> child_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for_each_entry(folder, [&](const platform::FolderEntry& entry) {
    fs::path path = folder / entry.name;
    if (is_folder(path, entry.kind)) {
      found.push_back(std::move(path));
    }
  });
  return found;
}

std::vector<StampedFile> stamped_files_seen(const fs::path& folder,
                                            const std::function<bool(std::string_view)>& wanted,
                                            const ListingSeen& seen) {
  std::vector<StampedFile> files;
  for_each_entry(
      folder,
      [&](const platform::FolderEntry& entry) {
        if (entry.kind != platform::EntryKind::regular && entry.kind != platform::EntryKind::link) {
          return;
        }
        // The name is tested before stamped_file runs, because that call queries the file system
        // for each file it is given.
        if (!wanted(entry.name)) {
          return;
        }
        // A file deleted since the listing gives nullopt here and is left out.
        if (auto file = stamped_file(folder / entry.name)) {
          files.push_back(std::move(*file));
        }
      },
      seen);
  return files;
}

std::vector<fs::path> subfolders_seen(const fs::path& folder, std::string_view prefix,
                                      const ListingSeen& seen) {
  std::vector<fs::path> found;
  for_each_entry(
      folder,
      [&](const platform::FolderEntry& entry) {
        // The prefix test comes first, so no path is built and no link is followed for entries
        // that cannot match. An empty prefix lets every name through.
        if (!std::string_view(entry.name).starts_with(prefix)) {
          return;
        }
        fs::path path = folder / entry.name;
        if (is_folder(path, entry.kind)) {
          found.push_back(std::move(path));
        }
      },
      seen);
  return found;
}

}  // namespace

std::optional<StampedFile> stamped_file(fs::path path) {
  const auto facts = platform::file_facts(path);
  // Folders and other kinds are refused as well as missing files, so a caller may pass a path it
  // has only guessed.
  if (!facts || facts->kind != platform::EntryKind::regular) {
    return std::nullopt;
  }
  // The count of nanoseconds since the Unix epoch moves to the file clock, whose epoch may differ.
  // The cast below then fits it to the precision of file_time_type, which is coarser on some
  // platforms.
  const auto written =
      std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(facts->modified_nanoseconds)));
  return StampedFile{std::move(path),
                     std::chrono::time_point_cast<fs::file_time_type::duration>(written)};
}

bool matches_glob(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Prefix and suffix may not overlap: with "ab" and "bc", "abc" fails because 3 is less than 4,
  // while "abbc" passes.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

std::vector<fs::path> session_folders(const fs::path& root) {
  std::vector<fs::path> sessions;
  std::error_code error;
  // A root that is missing or cannot be examined gives an empty result, but below it a folder that
  // exists and cannot be listed throws.
  if (!fs::is_directory(root, error)) {
    return sessions;
  }
  // Sessions lie exactly three levels below the root, <root>/<anchor>/<date>/<session>. The names
  // are not checked, so any folder at that depth counts as a session.
  for (const auto& anchor : child_folders(root)) {
    for (const auto& date : child_folders(anchor)) {
      for (auto& session : child_folders(date)) {
        sessions.push_back(std::move(session));
      }
    }
  }
  return sessions;
}

std::vector<StampedFile> stamped_files(const fs::path& folder,
                                       const std::function<bool(std::string_view)>& wanted) {
  return stamped_files_seen(folder, wanted, nullptr);
}

std::vector<fs::path> subfolders_with_prefix(const fs::path& folder, std::string_view prefix) {
  return subfolders_seen(folder, prefix, nullptr);
}

std::vector<StampedFile> final_records(const fs::path& session, const ListingSeen& seen) {
  std::vector<StampedFile> records;
  // `seen` goes to both levels, so it receives the clips folder's listing and that of each
  // segment's final folder. A segment without a final folder adds nothing.
  for (const auto& segment : subfolders_seen(session_layout::clips_folder(session),
                                             session_layout::kSegmentPrefix, seen)) {
    auto found = stamped_files_seen(
        session_layout::final_folder(segment),
        [](std::string_view name) { return session_layout::is_final_record_name(name); }, seen);
    std::move(found.begin(), found.end(), std::back_inserter(records));
  }
  return records;
}

std::vector<std::vector<StampedFile>> segment_records(
    const fs::path& session, std::initializer_list<std::string_view> names) {
  // One list per name, in the order of `names`. A segment lacking a file leaves no gap, so equal
  // positions in two lists need not mean the same segment: if only the second of two segments has
  // the second file, records[0] holds two entries and records[1] one.
  std::vector<std::vector<StampedFile>> records(names.size());
  for (const auto& segment : subfolders_with_prefix(session_layout::processed_folder(session),
                                                    session_layout::kSegmentPrefix)) {
    std::size_t index = 0;
    for (const std::string_view name : names) {
      if (auto file = stamped_file(segment / name)) {
        records[index].push_back(std::move(*file));
      }
      ++index;
    }
  }
  return records;
}

void sort_newest_first(std::vector<StampedFile>& files) {
  // A folder lists its entries in no fixed order: a tie needs an order of its own.
  std::sort(files.begin(), files.end(), [](const StampedFile& a, const StampedFile& b) {
    // Newer times sort first, and equal times fall back to ascending path, so the same set of
    // files gives the same order on each run.
    if (a.modified != b.modified) {
      return a.modified > b.modified;
    }
    return a.path < b.path;
  });
}

}  // namespace vosketra::session_tree
