// The layout of a session folder, owned in one place: the names of its folders and record
// files, how segments and clips are named, and what counts as a final clip. Pure names and
// paths, plus one listing helper; stateless and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::session_layout {

// <session>/session.json, the recorder's record of the session.
inline constexpr std::string_view kSessionFileName = "session.json";
// <session>/segments/segment_0001.mkv ..., the recorded segments.
inline constexpr std::string_view kSegmentsFolderName = "segments";
inline constexpr std::string_view kSegmentPattern = "segment_%04d.mkv";
inline constexpr std::string_view kSegmentPrefix = "segment_";
inline constexpr std::string_view kSegmentExtension = ".mkv";
// <session>/processed/<segment stem>/..., what the stages derive from one segment.
inline constexpr std::string_view kProcessedFolderName = "processed";
inline constexpr std::string_view kAnalysisFileName = "analysis.json";
inline constexpr std::string_view kTranscriptFileName = "transcript.json";
// <session>/clips/<segment stem>/clip_001.json and final/clip_001_final.{mp4,json}.
inline constexpr std::string_view kClipsFolderName = "clips";
inline constexpr std::string_view kFinalFolderName = "final";
inline constexpr std::string_view kClipPrefix = "clip_";
inline constexpr std::string_view kFinalRecordSuffix = "_final.json";
inline constexpr std::string_view kFinalVideoSuffix = "_final.mp4";
// The member of session.json that only the product confirmation writes; the recorder keeps
// it when it rewrites the record.
inline constexpr std::string_view kProductOverrideKey = "product_override";

// <session>/segments.
std::filesystem::path segments_folder(const std::filesystem::path& session);
// <session>/processed, and <session>/processed/<segment_stem>.
std::filesystem::path processed_folder(const std::filesystem::path& session);
std::filesystem::path processed_folder(const std::filesystem::path& session,
                                       std::string_view segment_stem);
// <session>/clips, and <session>/clips/<segment_stem>.
std::filesystem::path clips_folder(const std::filesystem::path& session);
std::filesystem::path clips_folder(const std::filesystem::path& session,
                                   std::string_view segment_stem);
// <clips_folder>/final, where a segment's final clips are rendered.
std::filesystem::path final_folder(const std::filesystem::path& segment_clips_folder);

// The folders a final record's path <session>/clips/<segment>/final/<file> names, read from its
// text where it takes the form a resolved path has (absolute, single separators, no trailing
// one); nullopt for any other form, which std::filesystem's parent_path must read. The names
// are not checked. A season's listing reads every record's: text spares making each parent.
struct RecordPathText {
  std::string_view session;  // "/" where the clips folder lies in the root
  std::string_view clips;
  std::string_view segment;
  std::string_view final_folder;
  std::string_view file;
};
std::optional<RecordPathText> record_path_text(std::string_view path);

// Whether `name` (a file or folder name) starts "segment_".
bool is_segment_name(std::string_view name);
// Whether `name` is a recorded segment file: "segment_" ... ".mkv".
bool is_segment_file_name(std::string_view name);
// The number of a name "segment_" and ASCII digits only (segment_0002 -> 2), else -1.
std::int64_t segment_number(std::string_view name);

// The stem of clip `id`'s record, "clip_001" (at least three digits).
std::string clip_stem(std::int64_t id);
// The stem of clip `id`'s final files, "clip_001_final".
std::string final_stem(std::int64_t id);
// Whether `name` is "clip_" <anything> "_final.json" (prefix and suffix not overlapping).
bool is_final_record_name(std::string_view name);
// Whether `name` is "clip_" <anything> "_final.mp4" (prefix and suffix not overlapping).
bool is_final_video_name(std::string_view name);

// How subfolders() treats a symbolic link to a folder.
enum class Links { follow, skip };

// The folders directly in `folder`, in listing order. A folder that cannot be listed, or an
// entry that fails meanwhile, ends the listing quietly: callers scan for work, and a folder
// they cannot see holds none for them.
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& folder,
                                              Links links = Links::follow);

}  // namespace vosketra::session_layout
