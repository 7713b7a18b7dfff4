// Short WAV files made by FFmpeg from lavfi sources, for tests of speech recognition.
#pragma once

#include <filesystem>

namespace vosketra::testing {

// Writes a mono 16 kHz 16-bit WAV of a sine tone lasting `seconds` to `path` (folders made).
// Throws std::runtime_error when FFmpeg fails.
void make_test_wav(const std::filesystem::path& path, double seconds = 1.0);

}  // namespace vosketra::testing
