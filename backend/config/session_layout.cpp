/*
 * Builds the paths inside a session folder and recognizes the names found there, from the
 * constants in the header, so that writers and readers agree on one layout. Apart from subfolders,
 * which lists a real folder, the functions work on text and do not check that anything exists.
 */
#include "config/session_layout.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vosketra::session_layout {
namespace fs = std::filesystem;
namespace {

bool matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test keeps prefix and suffix from sharing characters: "clip_final.json" starts with
  // "clip_" and ends with "_final.json", but has 15 characters where 16 are needed.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

}  // namespace

fs::path segments_folder(const fs::path& session) { return session / kSegmentsFolderName; }

fs::path processed_folder(const fs::path& session) { return session / kProcessedFolderName; }

fs::path processed_folder(const fs::path& session, std::string_view segment_stem) {
  return session / kProcessedFolderName / segment_stem;
}

fs::path clips_folder(const fs::path& session) { return session / kClipsFolderName; }

fs::path clips_folder(const fs::path& session, std::string_view segment_stem) {
  return session / kClipsFolderName / segment_stem;
}

fs::path final_folder(const fs::path& segment_clips_folder) {
  return segment_clips_folder / kFinalFolderName;
}

std::optional<RecordPathText> record_path_text(std::string_view path) {
  if (!path.starts_with('/') || path.ends_with('/') || path.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  // The separators before the file's and its three folders' names, last first.
  std::array<std::size_t, 4> separators{};
  std::size_t end = path.size();
  for (std::size_t& separator : separators) {
    // After a separator at 0 nothing is left to search, and end - 1 would wrap round to a search
    // of the whole path. "/a/f" yields 2, 0, then nullopt.
    separator = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
    if (separator == std::string_view::npos) {
      return std::nullopt;
    }
    end = separator;
  }
  const auto name_after = [&](std::size_t index) {
    const std::size_t start = separators[index] + 1;
    return path.substr(start, (index == 0 ? path.size() : separators[index - 1]) - start);
  };
  // For "/a/clips/seg/final/f" the separators are 18, 12, 8 and 2, so the session is "/a". The
  // views point into the text behind `path`, which must outlive them.
  return RecordPathText{
      .session = path.substr(0, std::max<std::size_t>(separators[3], 1)),
      .clips = name_after(3),
      .segment = name_after(2),
      .final_folder = name_after(1),
      .file = name_after(0),
  };
}

bool is_segment_name(std::string_view name) { return name.starts_with(kSegmentPrefix); }

bool is_segment_file_name(std::string_view name) {
  return is_segment_name(name) && fs::path(name).extension() == kSegmentExtension;
}

std::int64_t segment_number(std::string_view name) {
  if (!is_segment_name(name)) {
    return -1;
  }
  const std::string_view digits = name.substr(kSegmentPrefix.size());
  // from_chars alone would take a leading minus and stop without an error at trailing text such as
  // ".mkv".
  if (!text::is_ascii_digits(digits)) {
    return -1;
  }
  std::int64_t number = -1;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return result.ec == std::errc() ? number : -1;
}

std::string clip_stem(std::int64_t id) { return fmt::format("{}{:03}", kClipPrefix, id); }

std::string final_stem(std::int64_t id) { return clip_stem(id) + "_final"; }

bool is_final_record_name(std::string_view name) {
  return matches(name, kClipPrefix, kFinalRecordSuffix);
}

bool is_final_video_name(std::string_view name) {
  return matches(name, kClipPrefix, kFinalVideoSuffix);
}

std::vector<fs::path> subfolders(const fs::path& folder, Links links) {
  std::vector<fs::path> found;
  std::error_code error;
  // A successful increment clears `error`, so an entry whose type query failed is only left out; a
  // failed open or step ends the loop with what was found so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && (links == Links::follow || !it->is_symlink(error))) {
      found.push_back(it->path());
    }
  }
  return found;
}

}  // namespace vosketra::session_layout
