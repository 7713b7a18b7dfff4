// The one way to open a file the product did not just write (a synced or restored data folder,
// an unpacked archive, a file another program left): it is opened without waiting on it, taken
// only when it is a regular file, and refused unread when it is larger than what its reader
// takes of such a file. A pipe, a device, a socket, a folder or an oversized file is
// unreadable, said in words; nothing waits on it. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

// What a reader takes of a file before it calls the file unreadable, by what the file is.
// A record: a runtime record, heartbeat, marker, stamp, session record or account runtime file
// (the product's own stay far below; the support bundle has always left out larger ones).
inline constexpr std::size_t kRecordReadLimit = 2 * 1024 * 1024;
// A configuration: the product's, the shell's settings, the shipped template, a release file.
inline constexpr std::size_t kConfigurationReadLimit = 8 * 1024 * 1024;
// Any other document of the product's folders (a transcript, an analysis, a clip record).
inline constexpr std::size_t kDocumentReadLimit = 64 * 1024 * 1024;

// A file that is there but is nothing to read: a folder, a pipe, a device or a socket, or a
// file larger than its reader takes. The message names the file and why in words; code()
// is EFBIG for a file too large and EINVAL for one of another kind.
class UnreadableFile : public PlatformError {
 public:
  UnreadableFile(const std::string& words, int error_number)
      : PlatformError(words, error_number, InWords{}) {}
  const char* type_name() const noexcept override { return "UnreadableFile"; }
};

// Whether a link at the path's own name is followed to the file it names.
enum class FinalLink { followed, refused };

// `path` open for reading, positioned at its start: a regular file of at most `max_bytes`,
// never waited on (a pipe without a writer, a device). Links on the way are followed, and the
// one at the name itself as `final_link` says. An invalid descriptor when nothing is there
// (errno ENOENT or ENOTDIR). Throws UnreadableFile for anything but a regular file (a link at
// the name when refused included) or one larger than `max_bytes`, PlatformError when it cannot
// be opened.
UniqueFd open_for_reading(const std::filesystem::path& path, std::size_t max_bytes,
                          FinalLink final_link = FinalLink::followed);

// The rest of the open file `file` (from its position), at most `max_bytes`: a file that grew
// past that since it was opened throws UnreadableFile, a failed read PlatformError; `path`
// names it in messages only.
std::string read_opened(const UniqueFd& file, std::size_t max_bytes,
                        const std::filesystem::path& path);

}  // namespace vosketra::platform
