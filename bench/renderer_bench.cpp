// The cost of the final render over a bare encode. Run by hand, one process per measurement:
//   renderer_bench prepare DIR   writes a 62 s 1080x1920 recording and a 60 s clip record
//   renderer_bench renderer DIR  renders that clip (subtitles every few seconds, label) again
//   renderer_bench ffmpeg DIR    encodes the same 60 s with the same settings, no overlays
// Time the last two as whole processes (for example /usr/bin/time -v) and compare them.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_media.hpp"
#include "core/media_probe.hpp"
#include "core/renderer.hpp"
#include "core/utils.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vosketra;

constexpr double kClipStart = 1.0;
constexpr double kClipSeconds = 60.0;

Json bench_config(const fs::path& dir) {
  return Json{
      {"paths",
       {{"recordings", (dir / "recordings").string()},
        {"outputs", (dir / "outputs").string()},
        {"logs", (dir / "logs").string()},
        {"account_runtime", (dir / "runtime").string()}}},
      {"output", {{"width", 1080}, {"height", 1920}, {"fps", 30}}},
      {"rendering", {{"encoder_preference", "libx264"}, {"libx264_preset", "veryfast"}}},
      {"products",
       {{"approval_labels", {{"serum", {{"enabled", true}, {"text", "国妆特字G20240001"}}}}}}}};
}

void prepare(const fs::path& dir) {
  fs::create_directories(dir / "clips");
  const fs::path source = dir / "segment.mp4";
  media_probe::run_captured_command<renderer::RendererError>(
      bench::test_recording_command(source, 1080, 1920, 30, 62, "ultrafast"), "基准素材");
  std::string srt;
  for (int cue = 0; cue < 15; ++cue) {
    srt += fmt::format(
        "{}\n00:00:{:02d},000 --> 00:00:{:02d},500\n今天给大家带来一款精华液，第{}句\n\n", cue + 1,
        cue * 4, cue * 4 + 3, cue + 1);
  }
  std::ofstream(dir / "clips/clip_001.srt") << srt;
  utils::write_json(
      dir / "clips/clip_001.json",
      Json{{"schema_version", 1},
           {"status", "completed"},
           {"id", 1},
           {"start", kClipStart},
           {"end", kClipStart + kClipSeconds},
           {"duration", kClipSeconds},
           {"product_key", "serum"},
           {"product_resolution", {{"approval_safe", true}, {"source", "manual_override"}}},
           {"video", source.string()},
           {"direct_source", true},
           {"subtitle", (dir / "clips/clip_001.srt").string()}});
}

void bare_ffmpeg(const fs::path& dir, const Json& config) {
  const fs::path source = dir / "segment.mp4";
  renderer::SingleSourceOptions options;
  options.encoder = "libx264";
  options.duration = kClipSeconds;
  options.has_audio = true;
  options.start = kClipStart;
  options.base_filter =
      renderer::build_source_video_filter(1080, 1920, 1080, 1920, config["rendering"]).filter;
  options.output_fps = 30;
  media_probe::run_captured_command<renderer::RendererError>(
      renderer::build_render_command("ffmpeg", source, {}, dir / "bare.mp4", options,
                                     config["rendering"]),
      "基准编码");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: renderer_bench prepare|renderer|ffmpeg DIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = fs::absolute(argv[2]);
  const Json config = bench_config(dir);
  try {
    if (mode == "prepare") {
      prepare(dir);
    } else if (mode == "renderer") {
      renderer::render_clip(dir / "clips/clip_001.json", config, nullptr, std::nullopt, "libx264",
                            true, true);
    } else if (mode == "ffmpeg") {
      bare_ffmpeg(dir, config);
    } else {
      std::cerr << "unknown mode " << mode << "\n";
      return 2;
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
