// The media route's file checks and its single-range streaming of video files to the web
// view's video element. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roles/local_api_server.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::media_stream {

inline constexpr std::string_view kInvalidMediaMessage = "视频文件无效";
inline constexpr std::string_view kUnreadableMediaMessage = "无法读取视频文件";
inline constexpr std::size_t kChunkBytes = 1048576;

// What a Range header asks of a file of a given size.
struct ByteRange {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive; meaningless for an empty whole file
};

// Judges the Range header (nullopt when absent) against `size`: only one "bytes=" range
// (either bound may be empty) is served as 206; a malformed or unsatisfiable "bytes=" range
// is unsatisfiable; any other unit, or no header, means the whole file.
ByteRange parse_byte_range(const std::optional<std::string>& header, std::uint64_t size);

// An accepted media file: its resolved path (for the content type) and the file itself, open,
// so that what is served is what was checked.
struct MediaFile {
  std::filesystem::path path;
  platform::UniqueFd file;
};

// Opens the file that a client-given path names, resolved ("~", "..", links), when it is a
// regular file inside one of `roots` with extension .mp4, .m4v or .mov (any case). The file
// is reached from the root through the folders of the resolved path, never through a link,
// and checked on the open descriptor, so a folder or the file swapped for a link meanwhile
// is refused. Throws ValueError "视频文件无效" otherwise, or "无法读取视频文件" when the
// system refuses to open it for another reason (permission, I/O).
MediaFile open_media_file(std::string_view path_text,
                          const std::vector<std::filesystem::path>& roots);

// "video/mp4", "video/x-m4v", "video/quicktime" by extension, else
// "application/octet-stream".
std::string media_content_type(const std::filesystem::path& path);

// Writes the whole reply for an accepted file: 200 or 206 with the bytes read from its open
// descriptor in chunks of at most 1 MiB, or 416 with only Content-Range. Stops quietly when
// the client goes away or the file cannot be read further. Throws ValueError
// "无法读取视频文件" when the file cannot be inspected before anything was sent.
void send_media_file(local_api::HttpExchange& exchange, const MediaFile& media);

}  // namespace vosketra::media_stream
