/*
 * Opens a requested video file beneath a permitted root and streams all or one byte range of it
 * over HTTP. open_media_file turns the client's path into an open descriptor, and send_media_file
 * then takes size and content from that descriptor, so the path is not looked up again and serves
 * only to choose the content type. parse_byte_range settles status, offsets and length before the
 * head goes out. Failures found before the head become a ValueError or a 416, while later ones can
 * only end the body early.
 */
#include "roles/media_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/errors.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::media_stream {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBytesPrefix = "bytes=";

// One table decides both what open_media_file admits and which content type is sent, so a new
// entry changes both. Extensions must be lower case with their dot, because they are compared with
// the result of lower_extension.
struct MediaType {
  std::string_view extension;
  std::string_view content_type;
};
constexpr std::array<MediaType, 3> kMediaTypes = {{
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".mov", "video/quicktime"},
}};

// Digits as a number, saturating: a bound beyond any file size behaves like one.
std::optional<std::uint64_t> parse_bound(std::string_view digits) {
  // No digits is not the same as zero: "bytes=5-" has no end and runs to the last byte, while
  // "bytes=-0" asks for a suffix of zero bytes.
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char digit : digits) {
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(digit - '0');
    // The division test catches a multiplication that would wrap; the second test catches the
    // added digit wrapping past the maximum.
    if (value > std::numeric_limits<std::uint64_t>::max() / 10 || next < value * 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    value = next;
  }
  return value;
}

std::string lower_extension(const fs::path& path) {
  return text::to_lower_ascii(path.extension().string());
}

}  // namespace

// Traced for a size of 1000: "bytes=200-5000" gives 200 to 999, "bytes=-300" gives 700 to 999, and
// "bytes=1000-" is unsatisfiable.
ByteRange parse_byte_range(const std::optional<std::string>& header, std::uint64_t size) {
  ByteRange range{ByteRange::Kind::whole, 0, size == 0 ? 0 : size - 1};
  if (!header) {
    return range;
  }
  const std::string value = text::trim(*header);
  if (!value.starts_with(kBytesPrefix)) {
    return range;
  }
  const std::string_view spec = std::string_view(value).substr(kBytesPrefix.size());
  const auto dash = spec.find('-');
  const std::string_view first = spec.substr(0, dash);
  const std::string_view second =
      dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);
  const ByteRange unsatisfiable{ByteRange::Kind::unsatisfiable, 0, 0};
  // This check must precede parse_bound, which subtracts '0' without looking at the character. It
  // also rejects lists: "bytes=0-1,5-6" leaves "1,5-6" as the second bound, which is not all
  // digits.
  if (dash == std::string_view::npos || !(first.empty() || text::is_ascii_digits(first)) ||
      !(second.empty() || text::is_ascii_digits(second))) {
    return unsatisfiable;
  }
  const auto start = parse_bound(first);
  const auto end = parse_bound(second);
  // Signed arithmetic mirrors the rules for an empty file (last byte -1).
  const long double last = static_cast<long double>(size) - 1;
  long double from = 0;
  long double to = last;
  if (start) {
    from = static_cast<long double>(*start);
    if (end) {
      to = std::min(static_cast<long double>(*end), last);
    }
  } else if (end) {
    // With no first bound the second is a count from the end. A count above the size is clamped to
    // offset 0 and yields the entire file as a partial reply.
    from = std::max(static_cast<long double>(size) - static_cast<long double>(*end), 0.0L);
  }
  // An empty file always lands here when a well-formed byte range is asked for, since its last
  // position is -1 and the start is at least 0.
  if (from > to || from >= static_cast<long double>(size)) {
    return unsatisfiable;
  }
  return {ByteRange::Kind::partial, static_cast<std::uint64_t>(from),
          static_cast<std::uint64_t>(to)};
}

MediaFile open_media_file(std::string_view path_text, const std::vector<fs::path>& roots) {
  const ValueError invalid{std::string(kInvalidMediaMessage)};
  if (path_text.empty()) {
    throw invalid;
  }
  std::error_code error;
  const fs::path candidate = fs::absolute(platform::expand_user(fs::path(path_text)), error);
  if (error) {
    throw ValueError(std::string(kUnreadableMediaMessage));
  }
  for (const auto& root : roots) {
    const std::optional<fs::path> resolved_root = path_guard::resolve(root);
    const std::optional<fs::path> resolved = path_guard::resolve_within(candidate, root);
    const std::optional<fs::path> relative =
        resolved && resolved_root ? platform::relative_below(*resolved, *resolved_root)
                                  : std::nullopt;
    // Being outside this root is no error yet; a later root may still contain the file. Once a
    // root matches, the outcome is final: a wrong extension or a failed open throws without trying
    // the rest.
    if (!relative) {
      continue;
    }
    // The extension is taken from the resolved path, so a link named clip.mp4 that points to
    // notes.txt is refused.
    const std::string extension = lower_extension(*resolved);
    if (std::none_of(kMediaTypes.begin(), kMediaTypes.end(),
                     [&](const MediaType& type) { return type.extension == extension; })) {
      throw invalid;
    }
    try {
      return MediaFile{*resolved,
                       platform::ContainedDir::open(*resolved_root).open_regular_file(*relative)};
    } catch (const platform::PathEscapeError&) {
      throw invalid;
    } catch (const platform::PlatformError& failure) {
      // A name too long for the file system names no file there could be.
      if (failure.code() == ENOENT || failure.code() == ENOTDIR || failure.code() == ENAMETOOLONG) {
        throw invalid;
      }
      throw ValueError(std::string(kUnreadableMediaMessage));
    }
  }
  throw invalid;
}

std::string media_content_type(const fs::path& path) {
  const std::string extension = lower_extension(path);
  for (const auto& type : kMediaTypes) {
    if (type.extension == extension) {
      return std::string(type.content_type);
    }
  }
  return "application/octet-stream";
}

void send_media_file(local_api::HttpExchange& exchange, const MediaFile& media) {
  // The size comes from the open descriptor and must be known before the head, because the range,
  // Content-Length and Content-Range all depend on it.
  const std::optional<platform::FileFacts> facts = platform::file_facts(media.file);
  if (!facts) {
    throw ValueError(std::string(kUnreadableMediaMessage));
  }
  const std::uint64_t size = facts->size;
  const ByteRange range = parse_byte_range(exchange.request().header("Range"), size);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    exchange.send_head(416, {{"Content-Range", "bytes */" + std::to_string(size)}});
    return;
  }
  // Both ends are inclusive, so 200 to 999 is 800 bytes. The empty file needs its own case, as its
  // whole range of 0 to 0 would otherwise count as one byte.
  const std::uint64_t length = size == 0 ? 0 : range.end - range.start + 1;
  local_api::HeaderList headers = {{"Content-Type", media_content_type(media.path)},
                                   {"Accept-Ranges", "bytes"},
                                   {"Content-Length", std::to_string(length)}};
  if (range.kind == ByteRange::Kind::partial) {
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                              std::to_string(range.end) + "/" +
                                              std::to_string(size));
  }
  headers.emplace_back("Cache-Control", "no-store");
  const int status = range.kind == ByteRange::Kind::partial ? 206 : 200;
  if (!exchange.send_head(status, headers) || length == 0) {
    return;
  }
  std::string chunk(kChunkBytes, '\0');
  std::uint64_t offset = range.start;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkBytes));
    const platform::IoResult got = platform::read_at(media.file, chunk.data(), wanted, offset);
    // The head is already sent, so a read that yields nothing, for instance because the file
    // shrank, cannot become an error reply; the body just ends short of Content-Length.
    if (got.bytes == 0 || !exchange.send(std::string_view(chunk.data(), got.bytes))) {
      return;
    }
    // Advance by what was read, not by what was wanted, so a short read neither skips nor repeats
    // bytes.
    offset += got.bytes;
    remaining -= got.bytes;
  }
}

}  // namespace vosketra::media_stream
