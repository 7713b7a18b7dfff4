// Walks the recordings tree (<root>/<anchor>/<date>/<session>) and the record files inside a
// session, with modification times. Entries that vanish while a folder is listed are
// skipped. Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "vosketra/platform/file_entry.hpp"

namespace vosketra::session_tree {

// A file and its modification time as read while listing.
struct StampedFile {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};

// Folders exactly three levels below `root` (anchor, date, session), in listing order.
// Empty when `root` is not a folder. Entries that vanish or stop being folders meanwhile
// are skipped; any other listing failure throws std::filesystem::filesystem_error.
std::vector<std::filesystem::path> session_folders(const std::filesystem::path& root);

// `path` with its modification time when it is a regular file (a link followed): one look tells
// both. nullopt when it is something else or gone.
std::optional<StampedFile> stamped_file(std::filesystem::path path);

// Regular files directly in `folder` whose name passes `wanted`, with their modification
// times; a missing folder gives none, a file that vanishes meanwhile is skipped.
std::vector<StampedFile> stamped_files(const std::filesystem::path& folder,
                                       const std::function<bool(std::string_view)>& wanted);

// Subfolders of `folder` whose name starts with `prefix`; a missing folder gives none.
std::vector<std::filesystem::path> subfolders_with_prefix(const std::filesystem::path& folder,
                                                          std::string_view prefix);

// Told each folder a walk listed, with what the listing said of it and its entries.
using ListingSeen = std::function<void(const std::filesystem::path& folder,
                                       const platform::FolderListing& listing)>;

// The session's final clip records clips/segment_*/final/clip_*_final.json; `seen` (when set)
// is told the clips folder's and each final folder's listing.
std::vector<StampedFile> final_records(const std::filesystem::path& session,
                                       const ListingSeen& seen = nullptr);

// The session's processed/segment_*/<name> files for each name of `names` (analysis.json,
// transcript.json, ...), in the order of `names`: the segment folders are listed once for all.
std::vector<std::vector<StampedFile>> segment_records(
    const std::filesystem::path& session, std::initializer_list<std::string_view> names);

// Newest modification first; equal times in path order, whatever order the files came in.
void sort_newest_first(std::vector<StampedFile>& files);

// Whether `name` matches "<prefix>*<suffix>" (prefix and suffix may not overlap).
bool matches_glob(std::string_view name, std::string_view prefix, std::string_view suffix);

}  // namespace vosketra::session_tree
