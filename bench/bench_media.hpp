// The recording the benchmarks work on, made by FFmpeg from its own sources. Header-only so
// each benchmark program stays one file plus this; stateless.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::bench {

// The FFmpeg command that writes `file`: the moving test pattern at `width`x`height` and `fps`
// with a 440 Hz tone, both `seconds` long, as H.264 (x264 `preset`) and AAC.
inline std::vector<std::string> test_recording_command(const std::filesystem::path& file, int width,
                                                       int height, int fps, int seconds,
                                                       std::string_view preset) {
  return {"ffmpeg",
          "-hide_banner",
          "-loglevel",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          fmt::format("testsrc2=s={}x{}:r={}:d={}", width, height, fps, seconds),
          "-f",
          "lavfi",
          "-i",
          fmt::format("sine=frequency=440:d={}", seconds),
          "-c:v",
          "libx264",
          "-preset",
          std::string(preset),
          "-c:a",
          "aac",
          "-shortest",
          file.string()};
}

}  // namespace vosketra::bench
