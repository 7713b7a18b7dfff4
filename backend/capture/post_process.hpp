// Segment preparation: checks one recorded segment with ffprobe, extracts the 16 kHz mono
// WAV the speech engines read, takes one preview frame and records it all in info.json;
// the session run does every segment and writes processed/manifest.json.
// No locks: one worker prepares a given segment at a time; the probe cache has its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "capture/media_probe.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::post_process {

VOSKETRA_DECLARE_ERROR(PostProcessError, ::vosketra::Error);

inline constexpr std::string_view kLoggerName = "vosket.post_process";
inline constexpr std::string_view kInfoFile = "info.json";
inline constexpr std::string_view kAudioFile = "audio.wav";
inline constexpr std::string_view kThumbnailFile = "thumbnail.jpg";
inline constexpr std::string_view kManifestFile = "manifest.json";

// What ffprobe says about a segment (stored as `probe` in info.json). Integers read from
// ffprobe are truncated toward zero; anything unreadable is 0 (or 0.0, or null for texts).
struct SegmentMediaInfo {
  struct File {
    std::string name;
    std::int64_t size_bytes = 0;
    double duration_seconds = 0.0;  // 3 decimals
    std::optional<std::string> format_name;
    std::int64_t bitrate = 0;
  };
  struct Video {
    std::optional<std::string> codec;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double fps = 0.0;  // 3 decimals
    std::int64_t bitrate = 0;
    std::optional<std::string> pixel_format;
  };
  struct Audio {
    std::optional<std::string> codec;
    std::int64_t sample_rate = 0;
    std::int64_t channels = 0;
    std::optional<std::string> channel_layout;
    std::int64_t bitrate = 0;
  };
  File file;
  Video video;
  std::optional<Audio> audio;
  bool has_audio() const { return audio.has_value(); }
  // {file, video, audio (null without one), has_audio}, keys in that order.
  Json to_json() const;
};

// Probes the segment (through the per-process ffprobe cache: an unchanged file starts no
// program). Throws PostProcessError for a missing or empty file, an ffprobe failure, output
// that stays undecodable after one repeat, or a file without a video stream. Blocks up to
// 30 s per ffprobe run; once `stop_requested` says yes, ffprobe is ended and the probe fails.
SegmentMediaInfo probe_media(const std::filesystem::path& segment,
                             const media_probe::StopQuestion& stop_requested = nullptr);

// Writes the first audio stream as 16 kHz mono PCM s16le to `target` through a temporary
// file beside it; `target` appears only complete, and an older one stays until replaced.
// Returns `target`. Throws PostProcessError. Blocks until FFmpeg ends.
std::filesystem::path extract_whisper_audio(const std::filesystem::path& segment,
                                            const std::filesystem::path& target);

// Writes one JPEG frame taken at min(25 % of `duration_seconds`, 5 s) (0 without a positive
// duration) to `target`, the same way. Returns `target`. Throws PostProcessError.
std::filesystem::path create_thumbnail(const std::filesystem::path& segment,
                                       const std::filesystem::path& target,
                                       double duration_seconds);

// How a processing call treats segments already prepared.
struct ProcessOptions {
  // Prepare again even when a completed record with its three files exists.
  bool force = false;
};

// Prepares one segment of `session_dir` into processed/<stem>/ and returns its info.json
// document; a completed record whose three files exist is returned as stored unless
// forced. On failure the record says "failed" with the error text and the error is thrown
// again (PostProcessError, or a file-system error of the folder or record writes).
Json process_segment(const std::filesystem::path& segment, const std::filesystem::path& session_dir,
                     const logging::Logger& logger, const ProcessOptions& options = {},
                     const platform::Clock& clock = platform::real_clock());

// The session's segments/segment_*.mkv files of more than 0 bytes, sorted by path. Throws
// PostProcessError when the session folder or its segments folder is missing, or when
// there is no such file.
std::vector<std::filesystem::path> find_session_segments(const std::filesystem::path& session_dir);

// Prepares every segment in order, going on past failures, and returns the manifest
// (processed/manifest.json, rewritten after each segment). Throws PostProcessError only
// when there is nothing to process, and file-system errors of the manifest writes.
Json process_session(const std::filesystem::path& session_dir, const logging::Logger& logger,
                     const ProcessOptions& options = {},
                     const platform::Clock& clock = platform::real_clock());

// The session folder of a segment that lies in the standard <session>/segments/ folder.
// Throws PostProcessError otherwise.
std::filesystem::path infer_session_directory(const std::filesystem::path& segment);

}  // namespace vosketra::post_process
