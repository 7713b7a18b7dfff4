/*
 * Reads a file in chunks of up to 4096 bytes straight from the stream's file buffer, until the
 * limit, the end of the file or a failed read.
 */
#include "base/small_file.hpp"

#include <algorithm>
#include <array>
#include <fstream>

namespace vosketra::small_file {

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream stream;
  stream.rdbuf()->pubsetbuf(nullptr, 0);  // before opening: unbuffered
  stream.open(path, std::ios::binary);
  if (!stream) {
    return std::nullopt;
  }
  std::string bytes;
  std::array<char, 4096> chunk;
  try {
    while (bytes.size() < limit) {
      // With a limit of 5000 the first pass asks for 4096 bytes and the second for 904, so the
      // result never exceeds the limit.
      const auto wanted =
          static_cast<std::streamsize>(std::min(chunk.size(), limit - bytes.size()));
      const std::streamsize got = stream.rdbuf()->sgetn(chunk.data(), wanted);
      if (got <= 0) {
        break;
      }
      bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
  } catch (const std::ios_base::failure&) {
    // The bytes read so far stand.
  }
  return bytes;
}

}  // namespace vosketra::small_file
