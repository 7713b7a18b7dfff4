// Short Matroska videos made by FFmpeg from a lavfi source, for tests that need real media.
#pragma once

#include <filesystem>

namespace vosketra::testing {

// Writes a 160x90 test picture of `seconds` whole seconds to `path` (folders made). With 0 it
// writes what FFmpeg leaves of a recording stopped before its first frame: the headers alone,
// which ffprobe rejects. Throws std::runtime_error when FFmpeg fails.
void make_test_video(const std::filesystem::path& path, int seconds);

}  // namespace vosketra::testing
