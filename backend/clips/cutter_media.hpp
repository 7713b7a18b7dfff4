// The cutter's view of media files and documents: the probe result `MediaInfo` that the
// renderer, quality control, review and cleanup share, the lenient number readers and the
// one reader of the JSON documents the cutter takes in. Safe from any thread (the probe
// cache is shared under its own lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "clips/cutter_error.hpp"

namespace vosketra::cutter {

struct VideoStreamInfo {
  std::optional<std::string> codec;  // ffprobe's codec name
  int width = 0;                     // 0 when unreadable
  int height = 0;
  double fps = 0.0;  // avg_frame_rate, else r_frame_rate; 3 decimals; 0 when unreadable
};

struct AudioStreamInfo {
  std::optional<std::string> codec;
  int sample_rate = 0;
  int channels = 0;
};

// What probe_media found in a file.
struct MediaInfo {
  std::filesystem::path path;  // absolute, resolved
  std::string name;
  std::uintmax_t size_bytes = 0;
  double duration_seconds = 0.0;  // 3 decimals
  std::optional<std::string> format_name;
  VideoStreamInfo video;
  std::optional<AudioStreamInfo> audio;  // nullopt: the file has no audio stream
};

// {path, name, size_bytes, duration_seconds, format_name, video, audio} as records store it.
Json to_json(const MediaInfo& info);

// Probes a media file through the shared probe cache (ffprobe on a miss, 30 s limit, one
// retry of output that does not decode). Throws CutterError when the file is missing or
// empty, ffprobe fails, there is no video stream or no duration can be read.
MediaInfo probe_media(const std::filesystem::path& path);

// Lenient readers of numbers from outside documents: anything unreadable gives 0; the
// integer form converts through a float and truncates (12.9 gives 12).
double float_value(const Json& value);
std::int64_t int_value(const Json& value);

// The JSON object in a document the cutter reads, the path resolved first. Throws
// CutterError "{label}不存在：…", "{label}JSON格式错误：第N行", "无法读取{label}：…" or
// "{label}根节点必须是JSON对象".
Json read_document(const std::filesystem::path& path, std::string_view label);

}  // namespace vosketra::cutter
