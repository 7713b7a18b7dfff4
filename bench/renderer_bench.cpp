// The cost of the final render over a bare encode. Run by hand, one process per measurement:
//   renderer_bench prepare DIR   writes a 62 s 1080x1920 recording and a 60 s clip record
//   renderer_bench renderer DIR  renders that clip (subtitles every few seconds, label) again
//   renderer_bench ffmpeg DIR    encodes the same 60 s with the same settings, no overlays
//   renderer_bench compare DIR [ROUNDS] [PRESET]
//                                runs the last two side by side, ROUNDS times (3), as child
//                                processes and prints the CPU time (user + system, FFmpeg
//                                included) of each, their ratio and the machine's load; CPU
//                                time rather than wall time, and side by side, so both meet
//                                the same load on a busy machine. PRESET replaces the x264
//                                preset (veryfast). Pin it: taskset -c 0-3 renderer_bench ...
// The goal is a render costing at most 1.10 times the bare encode. Linux only (getrusage).
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_cpu.hpp"
#include "bench_media.hpp"
#include "capture/media_probe.hpp"
#include "clips/renderer.hpp"
#include "config/utils.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vosketra;

constexpr double kClipStart = 1.0;
constexpr double kClipSeconds = 60.0;

constexpr const char* kDefaultPreset = "veryfast";

Json bench_config(const fs::path& dir, const std::string& preset) {
  return Json{
      {"paths",
       {{"recordings", (dir / "recordings").string()},
        {"outputs", (dir / "outputs").string()},
        {"logs", (dir / "logs").string()},
        {"account_runtime", (dir / "runtime").string()}}},
      {"output", {{"width", 1080}, {"height", 1920}, {"fps", 30}}},
      {"rendering", {{"encoder_preference", "libx264"}, {"libx264_preset", preset}}},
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
  const auto rendering = clip_settings::RenderSettings::from_config(config);
  renderer::SingleSourceOptions options;
  options.encoder = "libx264";
  options.duration = kClipSeconds;
  options.has_audio = true;
  // The recording carries AAC (see test_recording_command), which the render copies; so does
  // the bare encode, or the ratio would credit the render with an audio encode it never does.
  options.audio_codec = "aac";
  options.start = kClipStart;
  options.base_filter =
      renderer::build_source_video_filter(1080, 1920, 1080, 1920, rendering.source_enhancement)
          .filter;
  options.output_fps = 30;
  media_probe::run_captured_command<renderer::RendererError>(
      renderer::build_render_command("ffmpeg", source, {}, dir / "bare.mp4", options, rendering),
      "基准编码");
}

void compare(const std::string& self, const fs::path& dir, int rounds, const std::string& preset) {
  double render_cpu = 0.0;
  double bare_cpu = 0.0;
  double render_wall = 0.0;
  double bare_wall = 0.0;
  for (int round = 1; round <= rounds; ++round) {
    auto render_run = bench::measure_async({self, "renderer", dir.string(), preset});
    auto bare_run = bench::measure_async({self, "ffmpeg", dir.string(), preset});
    const bench::CpuSplit render = render_run.get();
    const bench::CpuSplit bare = bare_run.get();
    std::cout << fmt::format(
                     "round {}: render {:.2f} s CPU ({:.2f} s wall), bare encode {:.2f} s CPU "
                     "({:.2f} s wall), ratio {:.3f}, {}",
                     round, render.total(), render.wall_seconds, bare.total(), bare.wall_seconds,
                     render.total() / bare.total(), bench::load_text())
              << std::endl;
    render_cpu += render.total();
    bare_cpu += bare.total();
    render_wall += render.wall_seconds;
    bare_wall += bare.wall_seconds;
  }
  std::cout << fmt::format(
      "preset {}: render / bare encode = {:.3f} CPU, {:.3f} wall (goal: at most 1.10 CPU)\n",
      preset, render_cpu / bare_cpu, render_wall / bare_wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::cerr << "usage: renderer_bench prepare|renderer|ffmpeg|compare DIR [ROUNDS] [PRESET]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = fs::absolute(argv[2]);
  const bool comparing = mode == "compare";
  const int rounds = comparing && argc >= 4 ? std::stoi(argv[3]) : 3;
  const int preset_at = comparing ? 4 : 3;
  const std::string preset = argc > preset_at ? argv[preset_at] : kDefaultPreset;
  const Json config = bench_config(dir, preset);
  const bench::CpuMeter meter;
  try {
    if (comparing) {
      compare(fs::absolute(argv[0]).string(), dir, rounds, preset);
    } else if (mode == "prepare") {
      prepare(dir);
    } else if (mode == "renderer") {
      renderer::render_clip(dir / "clips/clip_001.json", config, nullptr, std::nullopt,
                            {.encoder = "libx264", .force = true});
      meter.print();
    } else if (mode == "ffmpeg") {
      bare_ffmpeg(dir, config);
      meter.print();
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
