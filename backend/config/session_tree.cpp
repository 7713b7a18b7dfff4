#include "config/session_tree.hpp"

#include <algorithm>
#include <cerrno>
#include "config/session_layout.hpp"

namespace vosketra::session_tree {
namespace {

namespace fs = std::filesystem;

// A listing failure that only means the entry is gone (or was replaced by a file).
bool vanished(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

template <typename Visit>
void for_each_entry(const fs::path& folder, Visit visit) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    if (vanished(error)) {
      return;
    }
    throw fs::filesystem_error("无法列出目录", folder, error);
  }
  for (auto it = entries; it != fs::directory_iterator();) {
    visit(*it);
    it.increment(error);
    if (error) {
      if (vanished(error)) {
        return;
      }
      throw fs::filesystem_error("无法列出目录", folder, error);
    }
  }
}

std::vector<fs::path> child_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    std::error_code error;
    if (entry.is_directory(error)) {
      found.push_back(entry.path());
    }
  });
  return found;
}

}  // namespace

bool matches_glob(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

std::vector<fs::path> session_folders(const fs::path& root) {
  std::vector<fs::path> sessions;
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return sessions;
  }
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
  std::vector<StampedFile> files;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (!wanted(name)) {
      return;
    }
    std::error_code error;
    if (!entry.is_regular_file(error)) {
      return;
    }
    const auto modified = entry.last_write_time(error);
    if (error) {
      return;  // gone between listing and stat
    }
    files.push_back({entry.path(), modified});
  });
  return files;
}

std::vector<fs::path> subfolders_with_prefix(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    if (!entry.path().filename().string().starts_with(prefix)) {
      return;
    }
    std::error_code error;
    if (entry.is_directory(error)) {
      found.push_back(entry.path());
    }
  });
  return found;
}

std::vector<StampedFile> final_records(const fs::path& session) {
  std::vector<StampedFile> records;
  for (const auto& segment : subfolders_with_prefix(session_layout::clips_folder(session),
                                                    session_layout::kSegmentPrefix)) {
    auto found = stamped_files(session_layout::final_folder(segment), [](std::string_view name) {
      return session_layout::is_final_record_name(name);
    });
    std::move(found.begin(), found.end(), std::back_inserter(records));
  }
  return records;
}

std::vector<StampedFile> segment_records(const fs::path& session, std::string_view name) {
  std::vector<StampedFile> records;
  for (const auto& segment : subfolders_with_prefix(session_layout::processed_folder(session),
                                                    session_layout::kSegmentPrefix)) {
    std::error_code error;
    const fs::path file = segment / name;
    const auto status = fs::status(file, error);
    if (error || !fs::is_regular_file(status)) {
      continue;
    }
    const auto modified = fs::last_write_time(file, error);
    if (!error) {
      records.push_back({file, modified});
    }
  }
  return records;
}

void sort_newest_first(std::vector<StampedFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const StampedFile& a, const StampedFile& b) {
    return a.modified > b.modified;
  });
}

}  // namespace vosketra::session_tree
