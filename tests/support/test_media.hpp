// Short media files made by FFmpeg from lavfi sources, for tests that need real media.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vosketra::testing {

// Writes a mono 16 kHz 16-bit WAV of a sine tone lasting `seconds` to `path` (folders made).
// Throws std::runtime_error when FFmpeg fails.
void make_test_wav(const std::filesystem::path& path, double seconds = 1.0);

// Writes a 160x90 Matroska test picture of `seconds` whole seconds to `path` (folders made). With
// 0 it writes what FFmpeg leaves of a recording stopped before its first frame: the headers
// alone, which ffprobe rejects. Throws std::runtime_error when FFmpeg fails.
void make_test_video(const std::filesystem::path& path, int seconds);

// Writes what a recording FFmpeg leaves when it is killed (kill -9) mid-segment: a real FFmpeg
// records a 320x240 test picture with sound into the Matroska file `path` and is killed once
// the file holds at least `at_least_bytes`, so the container states no duration and its last
// cluster may be cut. The file grows by clusters of about 5 s (some 250 KB): 1 byte leaves
// about 5 s, 300 KB about 11 s. Throws std::runtime_error when FFmpeg fails or writes too
// little within a minute.
void make_killed_recording(const std::filesystem::path& path, std::uintmax_t at_least_bytes);

// The length of the video in `path` as a full decode finds it: frames decoded over the frame
// rate. Throws std::runtime_error when ffprobe fails.
double decoded_video_seconds(const std::filesystem::path& path);

}  // namespace vosketra::testing
