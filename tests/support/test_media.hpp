// Short media files made by FFmpeg from lavfi sources, for tests that need real media.
#pragma once

#include <filesystem>

namespace vosketra::testing {

// Writes a mono 16 kHz 16-bit WAV of a sine tone lasting `seconds` to `path` (folders made).
// Throws std::runtime_error when FFmpeg fails.
void make_test_wav(const std::filesystem::path& path, double seconds = 1.0);

// Writes a 160x90 Matroska test picture of `seconds` whole seconds to `path` (folders made). With
// 0 it writes what FFmpeg leaves of a recording stopped before its first frame: the headers
// alone, which ffprobe rejects. Throws std::runtime_error when FFmpeg fails.
void make_test_video(const std::filesystem::path& path, int seconds);

}  // namespace vosketra::testing
