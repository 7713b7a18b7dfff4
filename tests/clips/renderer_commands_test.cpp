/*
 * Checks the ffmpeg filter graphs and argument lists that the renderer builds, mostly by comparing
 * them with literal text. Small helpers make layers, settings, media facts and source ranges, so
 * these comparisons need no media files. The last test does run ffmpeg: it renders one generated
 * source with the current graph, without layers, and with a reference graph that loops its
 * pictures in RGBA. It then measures the similarity of the frames in separate bands of the picture
 * to tell where subtitles show and whether the two graphs agree.
 */
#include "clips/renderer_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "capture/media_probe.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::renderer {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Sets just the fields that the graph text uses: the picture, its time window in seconds and its
// top left corner. The rest keep their defaults.
Layer layer_at(const std::string& path, double start, double end, int x, int y) {
  Layer layer;
  layer.path = path;
  layer.start = start;
  layer.end = end;
  layer.x = x;
  layer.y = y;
  return layer;
}

// The rendering settings of a configuration whose rendering section is `rendering`.
clip_settings::RenderSettings settings(const Json& rendering) {
  return clip_settings::RenderSettings::from_config(Json{{"rendering", rendering}});
}

// Without audio the optional stream stays empty, which is how the command builder learns that it
// has to supply silence.
cutter::MediaInfo media(int width, int height, bool audio) {
  cutter::MediaInfo info;
  info.video.width = width;
  info.video.height = height;
  if (audio) {
    info.audio = cutter::AudioStreamInfo{"aac", 48000, 2};
  }
  return info;
}

TEST(RendererCommands, SourceFilterFitsPadsAndSharpensOnlySmallSources) {
  const std::string fit =
      "scale=1080:1920:force_original_aspect_ratio=decrease:flags=lanczos,"
      "pad=1080:1920:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1";
  const Json enabled{{"source_enhancement", {{"enabled", true}}}};
  struct Row {
    int width, height;
    Json rendering;
    std::string filter;
    bool applied;
  };
  // The last row holds values out of range: a sharpening amount of 4 is held to 1.5 and a
  // saturation of 9 to 3.0, while a contrast that is no number ends at 0.5 and not at the usual
  // 1.025. The 1920x1080 row shows that a large source is left alone even with enhancement
  // enabled.
  const std::vector<Row> rows = {
      {1280, 720, Json::object(), fit, false},
      {1280, 720, enabled, fit + ",unsharp=5:5:0.550:5:5:0.0,eq=contrast=1.025:saturation=1.025",
       true},
      {1920, 1080, enabled, fit, false},
      {1280, 720,
       Json{
           {"source_enhancement",
            {{"enabled", true}, {"unsharp_luma_amount", 4}, {"contrast", "x"}, {"saturation", 9}}}},
       fit + ",unsharp=5:5:1.500:5:5:0.0,eq=contrast=0.500:saturation=3.000", true},
  };
  for (const Row& row : rows) {
    const SourceFilter filter = build_source_video_filter(
        row.width, row.height, 1080, 1920, settings(row.rendering).source_enhancement);
    EXPECT_EQ(filter.filter, row.filter) << row.rendering.dump();
    EXPECT_EQ(filter.enhancement_applied, row.applied) << row.rendering.dump();
  }
}

TEST(RendererCommands, OverlayGraphChainsEveryLayerOverTheLast) {
  // Without layers the base filter feeds [vout] directly; no format conversion or overlay stage is
  // added.
  EXPECT_EQ(build_filter_graph({}, std::string("scale=2:2")),
            "[0:v]setpts=PTS-STARTPTS,scale=2:2[vout]");
  // Input 0 is the video, so layer 1 is input 1 and so on. Each stage draws over the one before,
  // which puts later layers on top, and the last stage must be named vout because the command maps
  // that label. Times are rounded to milliseconds: 12.3456 becomes 12.346.
  const std::vector<Layer> layers = {layer_at("a.png", 3.5, 6.25, 90, 1522),
                                     layer_at("b.png", 12.3456, 15, 0, 1809)};
  EXPECT_EQ(build_filter_graph(layers),
            "[0:v]setpts=PTS-STARTPTS,format=yuv420p[base];"
            "[1:v]format=yuva420p[overlay_1];"
            "[base][overlay_1]overlay=x=90:y=1522:format=yuv420:eof_action=repeat:shortest=0:"
            "enable='between(t\\,3.500\\,6.250)'[stage_1];"
            "[2:v]format=yuva420p[overlay_2];"
            "[stage_1][overlay_2]overlay=x=0:y=1809:format=yuv420:eof_action=repeat:shortest=0:"
            "enable='between(t\\,12.346\\,15.000)'[vout]");
}

TEST(RendererCommands, EncoderArgumentsComeFromTheRenderingSettings) {
  // A CRF given as 18.0 has to reach ffmpeg as the plain integer 18.
  EXPECT_EQ(encoder_arguments("libx264", settings(Json{{"libx264_crf", 18.0}})),
            (Args{"-preset", "medium", "-crf", "18", "-profile:v", "high"}));
  // The hardware encoders are driven by bit rate instead of CRF, and each has its own speed or
  // quality option: -preset here and for QSV, -quality for AMF.
  EXPECT_EQ(encoder_arguments("h264_nvenc", settings(Json::object())),
            (Args{"-b:v", "12000k", "-maxrate", "16000k", "-bufsize", "24000k", "-profile:v",
                  "high", "-preset", "p5"}));
  EXPECT_EQ(encoder_arguments("h264_qsv", settings(Json{{"qsv_preset", "fast"}})).back(), "fast");
  EXPECT_EQ(encoder_arguments("h264_amf", settings(Json::object())),
            (Args{"-b:v", "12000k", "-maxrate", "16000k", "-bufsize", "24000k", "-profile:v",
                  "high", "-quality", "quality"}));
}

TEST(RendererCommands, SingleSourceCommandSeeksCopiesOrFadesTheAudio) {
  const std::vector<Layer> layers = {layer_at("/t/l.png", 0, 60, 10, 20)};
  // An AAC source with no fade is the one case here in which the audio stream can be copied.
  SingleSourceOptions options;
  options.encoder = "libx264";
  options.duration = 60;
  options.has_audio = true;
  options.audio_codec = "aac";
  options.start = 12.5;
  options.base_filter = "setsar=1";
  options.output_fps = 30;
  const Json rendering{{"libx264_preset", "ultrafast"}};
  // The window 0 to 60 counts from the start of the cut, not of the source file: setpts moves the
  // first decoded frame to zero after the seek to 12.5 s.
  const std::string graph =
      "[0:v]setpts=PTS-STARTPTS,setsar=1,format=yuv420p[base];[1:v]format=yuva420p[overlay_1];"
      "[base][overlay_1]overlay=x=10:y=20:format=yuv420:eof_action=repeat:shortest=0:"
      "enable='between(t\\,0.000\\,60.000)'[vout]";
  // -ss stands before -i, so ffmpeg seeks in the input instead of decoding and discarding the
  // first 12.5 s. The question mark in 0:a:0? lets the mapping pass if the file turns out to have
  // no audio.
  EXPECT_EQ(
      build_render_command("ffmpeg", "/in/seg.mp4", layers, "/out/o.mp4", options,
                           settings(rendering)),
      (Args{"ffmpeg",     "-hide_banner", "-loglevel",   "error",   "-y",        "-ss",
            "12.500",     "-i",           "/in/seg.mp4", "-i",      "/t/l.png",  "-filter_complex",
            graph,        "-map",         "[vout]",      "-map",    "0:a:0?",    "-t",
            "60.000",     "-c:v",         "libx264",     "-preset", "ultrafast", "-crf",
            "16",         "-profile:v",   "high",        "-r",      "30",        "-pix_fmt",
            "yuv420p",    "-tag:v",       "avc1",        "-c:a",    "copy",      "-movflags",
            "+faststart", "/out/o.mp4"}));

  // Only AAC goes into the MP4 as it is; anything else (Opus, PCM, none read) is encoded.
  for (const std::optional<std::string>& codec :
       {std::optional<std::string>("opus"), std::optional<std::string>("pcm_s16le"),
        std::optional<std::string>()}) {
    // A fresh copy for each codec keeps the AAC options intact for the fade case below.
    SingleSourceOptions other = options;
    other.audio_codec = codec;
    const Args encoded = build_render_command("ffmpeg", "/in/seg.mp4", layers, "/out/o.mp4", other,
                                              settings(rendering));
    // The last nine arguments run from the audio codec to the output path, so the comparison shows
    // both that the audio is encoded and that no filter slipped in between.
    EXPECT_EQ(Args(encoded.end() - 9, encoded.end()),
              (Args{"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-movflags", "+faststart",
                    "/out/o.mp4"}))
        << codec.value_or("(none)");
  }

  // A copied stream cannot pass through a filter, so the fade forces an encode although the source
  // is AAC. It begins at 60 - 1 = 59 s and ends with the clip.
  options.audio_fade_out_seconds = 1.0;
  const Args faded = build_render_command("ffmpeg", "/in/seg.mp4", layers, "/out/o.mp4", options,
                                          settings(rendering));
  EXPECT_EQ(Args(faded.end() - 11, faded.end()),
            (Args{"-af", "afade=t=out:st=59.000:d=1.000", "-c:a", "aac", "-b:a", "192k", "-ar",
                  "48000", "-movflags", "+faststart", "/out/o.mp4"}));

  // The bare minimum: no start gives no -ss, no frame rate gives no -r, and no audio gives -an in
  // place of an audio mapping. The duration is still limited with -t.
  SingleSourceOptions cut;
  cut.encoder = "libx264";
  cut.duration = 61.25;
  EXPECT_EQ(
      build_render_command("ffmpeg", "/in/c.mp4", {}, "/out/o.mp4", cut, settings(Json::object())),
      (Args{"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-i",
            "/in/c.mp4",
            "-filter_complex",
            "[0:v]setpts=PTS-STARTPTS[vout]",
            "-map",
            "[vout]",
            "-t",
            "61.250",
            "-c:v",
            "libx264",
            "-preset",
            "medium",
            "-crf",
            "16",
            "-profile:v",
            "high",
            "-pix_fmt",
            "yuv420p",
            "-tag:v",
            "avc1",
            "-an",
            "-movflags",
            "+faststart",
            "/out/o.mp4"}));
}

// The transition describes how this range joins the one before it, so the first range of a plan
// has none. The source file is named under provenance, while start and end are seconds in that
// file.
Json range(const std::string& source, double start, double end, const std::string& type,
           double duration, int crossfade_ms) {
  return Json{{"source_start", start},
              {"source_end", end},
              {"transition",
               {{"type", type}, {"duration", duration}, {"audio_crossfade_ms", crossfade_ms}}},
              {"provenance", {{"source_path", source}}}};
}

TEST(RendererCommands, MultiSourceCommandJoinsCutThenCrossfadeWithSilenceForAMuteSource) {
  const Json ranges =
      Json::array({range("/s/a.mp4", 10, 16, "none", 0, 0), range("/s/b.mp4", 0, 1.2, "cut", 0, 80),
                   range("/s/a.mp4", 30, 36, "crossfade", 0.5, 80)});
  // One entry for each range, in the same order, not one for each file: a.mp4 appears twice
  // because it is opened twice, as inputs 0 and 2.
  const std::vector<cutter::MediaInfo> sources = {media(1280, 720, true), media(1280, 720, false),
                                                  media(1280, 720, true)};
  // The layer picture follows the three ranges, which makes it input 3 in the graph.
  const std::vector<Layer> layers = {layer_at("/t/l.png", 1, 2, 5, 6)};
  // The length of 12.8 s is 6 + 1.2 + 6 less the 0.4 s during which the crossfade overlaps two
  // ranges.
  const Args command = build_multi_source_render_command(
      "ffmpeg", ranges, sources, layers, "/out/o.mp4", "libx264", 12.8, 180, 320, 5,
      settings(Json{{"libx264_preset", "ultrafast"}}));
  const std::string fit =
      "scale=180:320:force_original_aspect_ratio=decrease:flags=lanczos,"
      "pad=180:320:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1";
  const std::string audio_format =
      "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";
  // The pieces are brought to the same size, frame rate, pixel format, time base and audio layout
  // first, since concat and xfade need matching inputs. The mute range gets generated silence of
  // its own length, 1.2 s, because concat with a=1 wants an audio stream for each piece. The 80 ms
  // fades sit at the joins: the first range fades out from 6 - 0.08 = 5.92 s, and the silent one
  // from 1.2 - 0.08 = 1.12 s.
  const std::string graph =
      "[0:v:0]setpts=PTS-STARTPTS," + fit + ",fps=5,format=yuv420p,settb=AVTB[v0];" + "[0:a:0]" +
      audio_format +
      ",atrim=duration=6.000,asetpts=PTS-STARTPTS,afade=t=out:st=5.920:d=0.080[a0];" +
      "[1:v:0]setpts=PTS-STARTPTS," + fit + ",fps=5,format=yuv420p,settb=AVTB[v1];" +
      "anullsrc=channel_layout=stereo:sample_rate=48000,atrim=duration=1.200,"
      "asetpts=PTS-STARTPTS,afade=t=in:st=0:d=0.080,afade=t=out:st=1.120:d=0.080[a1];" +
      "[2:v:0]setpts=PTS-STARTPTS," + fit + ",fps=5,format=yuv420p,settb=AVTB[v2];" + "[2:a:0]" +
      audio_format + ",atrim=duration=6.000,asetpts=PTS-STARTPTS,afade=t=in:st=0:d=0.080[a2];" +
      "[v0][a0][v1][a1]concat=n=2:v=1:a=1[joined_v1][joined_a1];" +
      // The crossfade is held to a third of the 1.2 s range before it: 0.4 s, from 7.2 - 0.4.
      "[joined_v1][v2]xfade=transition=fade:duration=0.400:offset=6.800[joined_v2];" +
      "[joined_a1][a2]acrossfade=d=0.400:c1=tri:c2=tri[joined_a2];" +
      "[joined_a2]dynaudnorm=f=150:g=7:p=0.9,alimiter=limit=0.95[aout];" +
      "[joined_v2]setpts=PTS-STARTPTS,format=yuv420p[base];[3:v]format=yuva420p[overlay_1];" +
      "[base][overlay_1]overlay=x=5:y=6:format=yuv420:eof_action=repeat:shortest=0:"
      "enable='between(t\\,1.000\\,2.000)'[vout]";
  // The -ss and -t before an -i limit that input alone; the last -t, after the maps, limits the
  // output. Here [aout] is mapped without a question mark, as the graph produces it in any case.
  EXPECT_EQ(command, (Args{"ffmpeg",     "-hide_banner",
                           "-loglevel",  "error",
                           "-y",         "-ss",
                           "10.000",     "-t",
                           "6.000",      "-i",
                           "/s/a.mp4",   "-ss",
                           "0.000",      "-t",
                           "1.200",      "-i",
                           "/s/b.mp4",   "-ss",
                           "30.000",     "-t",
                           "6.000",      "-i",
                           "/s/a.mp4",   "-i",
                           "/t/l.png",   "-filter_complex",
                           graph,        "-map",
                           "[vout]",     "-map",
                           "[aout]",     "-t",
                           "12.800",     "-c:v",
                           "libx264",    "-preset",
                           "ultrafast",  "-crf",
                           "16",         "-profile:v",
                           "high",       "-r",
                           "5",          "-pix_fmt",
                           "yuv420p",    "-tag:v",
                           "avc1",       "-c:a",
                           "aac",        "-b:a",
                           "192k",       "-ar",
                           "48000",      "-movflags",
                           "+faststart", "/out/o.mp4"}));

  // A single range needs no join, so its streams go straight to the end of the graph. With
  // normalization off, anull passes the sound through unchanged and still provides the [aout]
  // label that the command maps.
  const Args plain = build_multi_source_render_command(
      "ffmpeg", Json::array({ranges[0]}), {sources[0]}, {}, "/o.mp4", "libx264", 6, 180, 320, 5,
      settings(Json{{"normalize_mixed_audio", false}}));
  const auto graph_at = std::find(plain.begin(), plain.end(), "-filter_complex") + 1;
  ASSERT_LT(graph_at, plain.end());
  EXPECT_TRUE(graph_at->ends_with("[a0]anull[aout];[v0]setpts=PTS-STARTPTS[vout]")) << *graph_at;
}

TEST(RendererCommands, MultiSourceCommandRefusesRangesWithoutTheirMedia) {
  // Two ways to mismatch: no ranges at all, where the counts agree at zero but nothing can be
  // rendered, and one range with no media description.
  for (const Json& ranges : {Json::array(), Json::array({range("/a", 0, 5, "none", 0, 0)})}) {
    // Caught by hand so that the message can be compared too; ADD_FAILURE lets the loop go on to
    // the next case.
    try {
      build_multi_source_render_command("ffmpeg", ranges, {}, {}, "/o.mp4", "libx264", 5, 180, 320,
                                        5, settings(Json::object()));
      ADD_FAILURE() << "accepted " << ranges.dump();
    } catch (const RendererError& error) {
      EXPECT_STREQ(error.what(), "非连续混剪来源与媒体信息不一致");
    }
  }
}

// The reference render: every picture looped at 1 fps and every overlay negotiated in RGBA.
// The frames of the graph that reads each still picture once and blends it in 4:2:0 are held
// to it.
Args looped_rgba_render_command(const fs::path& source, const std::vector<Layer>& layers,
                                const std::string& base_filter, const fs::path& output,
                                double duration, int fps, const Json& rendering) {
  Args command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", source.string()};
  std::string graph = "[0:v]setpts=PTS-STARTPTS," + base_filter + "[base]";
  std::string current = "base";
  // Counts from 1 so that k is both the layer's input number and its stage number; input 0 is the
  // source.
  for (std::size_t k = 1; k <= layers.size(); ++k) {
    const Layer& layer = layers[k - 1];
    // These are input options and must stand before the -i of their picture. They turn one picture
    // into an endless stream of one frame per second.
    command.insert(command.end(), {"-loop", "1", "-framerate", "1", "-i", layer.path.string()});
    const std::string next = k == layers.size() ? "vout" : fmt::format("stage_{}", k);
    graph += fmt::format(
        ";[{0}:v]format=rgba,setpts=PTS-STARTPTS[overlay_{0}];[{1}][overlay_{0}]overlay=x={2}:"
        "y={3}:format=auto:eof_action=repeat:shortest=0:enable='between(t\\,{4:.3f}\\,{5:.3f})'"
        "[{6}]",
        k, current, layer.x, layer.y, layer.start, layer.end, next);
    current = next;
  }
  // The looped pictures never end by themselves, so -t has to set where the output stops.
  command.insert(command.end(), {"-filter_complex", graph, "-map", "[vout]", "-t",
                                 fmt::format("{:.3f}", duration), "-c:v", "libx264"});
  // The same encoder arguments as for the current graph, so the encoder settings do not add a
  // difference of their own.
  const Args quality = encoder_arguments("libx264", settings(rendering));
  command.insert(command.end(), quality.begin(), quality.end());
  command.insert(command.end(), {"-r", std::to_string(fps), "-pix_fmt", "yuv420p", "-tag:v", "avc1",
                                 "-an", "-movflags", "+faststart", output.string()});
  return command;
}

void run(const Args& command) {
  media_probe::run_captured_command<RendererError>(command, "测试渲染");
}

// The SSIM of every frame of `a` and `b` inside the rows `top` to `bottom`.
std::vector<double> ssim_per_frame(const fs::path& a, const fs::path& b, int top, int bottom,
                                   const fs::path& stats) {
  // Keeps the full width and the rows from top up to, but not including, bottom: rows 780 to 960
  // become crop=iw:180:0:780.
  const std::string crop = fmt::format("crop=iw:{}:0:{}", bottom - top, top);
  // The decoded pictures go to the null muxer; what matters is the statistics file, which gets one
  // line for each compared frame.
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", a.string(), "-i", b.string(),
       "-filter_complex",
       fmt::format("[0:v]{0}[a];[1:v]{0}[b];[a][b]ssim=stats_file={1}", crop, stats.string()), "-f",
       "null", "-"});
  std::vector<double> values;
  std::ifstream lines(stats);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("All:");
    if (at != std::string::npos) {
      // Skips the four characters of "All:". std::stod stops at the blank after the number, so the
      // decibel value in brackets is ignored.
      values.push_back(std::stod(line.substr(at + 4)));
    }
  }
  return values;
}

// Which frames show a subtitle: those whose band differs clearly from the render without
// layers.
std::vector<bool> subtitle_shown(const std::vector<double>& band_against_bare) {
  std::vector<bool> shown;
  for (const double value : band_against_bare) {
    shown.push_back(value < 0.95);
  }
  return shown;
}

TEST(RendererCommands, StillLayersShowTheSameCuesOnTheSameFramesAsTheLoopedRgbaGraph) {
  constexpr int kWidth = 540;
  constexpr int kHeight = 960;
  constexpr int kFps = 10;
  constexpr double kDuration = 4.0;
  constexpr int kMargin = 180;
  testing::TempDir dir;
  const fs::path source = dir / "source.mp4";
  // Five seconds of source for a four-second render, so the source does not run out before the
  // last compared frame. At 10 frames per second, frame n is shown at n / 10 s.
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=s=960x540:r=10:d=5", "-c:v", "libx264", "-preset", "ultrafast", source.string()});

  // Every window opens and closes between two frames, so each frame has one right answer.
  const std::vector<cutter::Cue> cues = {{0.45, 1.55, "今天给大家带来"},
                                         {1.75, 2.65, "一款修护精华液"},
                                         {2.85, 3.65, "直播间专属优惠"}};
  // The label lies 15 px above the bottom edge, well under the subtitle band, which ends 180 px
  // above it. That lets the two be compared separately.
  const Json config{
      {"rendering",
       {{"subtitle_font_size", 45},
        {"subtitle_max_width", 460},
        {"subtitle_stroke_width", 3},
        {"subtitle_margin_bottom", kMargin},
        {"product_label_font_size", 24},
        {"product_label_max_width", 460},
        {"product_label_margin_bottom", 15}}},
      {"products",
       {{"approval_labels", {{"serum", {{"enabled", true}, {"text", "国妆特字G20240001"}}}}}}}};
  // An approval-safe product that was confirmed by hand is what allows the label to be drawn.
  const Json clip{{"product_key", "serum"},
                  {"product_resolution", {{"approval_safe", true}, {"source", "manual_override"}}},
                  {"duration", kDuration}};
  // Both graphs get this one set of layer pictures, so a difference between their frames cannot
  // come from the text drawing.
  const Assets assets =
      build_assets(clip, cues, clip_settings::RenderSettings::from_config(config), dir / "layers",
                   {kWidth, kHeight, resolve_product_label(clip, config)},
                   /*include_subtitles=*/true);
  ASSERT_EQ(assets.layers.size(), 4U);  // three single-page cues and the label

  const std::string base_filter = build_source_video_filter(960, 540, kWidth, kHeight, {}).filter;
  SingleSourceOptions options;
  options.encoder = "libx264";
  options.duration = kDuration;
  options.base_filter = base_filter;
  options.output_fps = kFps;
  // Nearly lossless, so what differs is the blending and not the encoder's noise.
  const Json rendering{{"libx264_preset", "ultrafast"}, {"libx264_crf", 4}};
  run(build_render_command("ffmpeg", source, assets.layers, dir / "new.mp4", options,
                           settings(rendering)));
  // The same options without layers give the frames that count as showing no subtitle.
  run(build_render_command("ffmpeg", source, {}, dir / "bare.mp4", options, settings(rendering)));
  run(looped_rgba_render_command(source, assets.layers, base_filter, dir / "old.mp4", kDuration,
                                 kFps, rendering));

  // Finds the highest row that a subtitle picture touches. The label is left out, or the band
  // would not be limited to subtitles.
  int band_top = kHeight;
  for (const Layer& layer : assets.layers) {
    if (layer.kind == LayerKind::subtitle) {
      band_top = std::min(band_top, layer.y);
    }
  }
  const int band_bottom = kHeight - kMargin;
  // An empty band would give crop a height of zero or less.
  ASSERT_LT(band_top, band_bottom);
  // One file name serves the five measurements, because each call has read its numbers before the
  // next one writes.
  const fs::path stats = dir / "ssim.log";
  const auto old_shown = subtitle_shown(
      ssim_per_frame(dir / "old.mp4", dir / "bare.mp4", band_top, band_bottom, stats));
  const auto new_shown = subtitle_shown(
      ssim_per_frame(dir / "new.mp4", dir / "bare.mp4", band_top, band_bottom, stats));
  const auto band = ssim_per_frame(dir / "old.mp4", dir / "new.mp4", band_top, band_bottom, stats);
  const auto above = ssim_per_frame(dir / "old.mp4", dir / "new.mp4", 0, band_top, stats);
  const auto below = ssim_per_frame(dir / "old.mp4", dir / "new.mp4", band_bottom, kHeight, stats);
  const std::size_t frames = static_cast<std::size_t>(kDuration * kFps);
  // The sizes are asserted because the loops below index these lists by frame number: 4 s at 10
  // frames per second make 40.
  ASSERT_EQ(old_shown.size(), frames);
  ASSERT_EQ(new_shown.size(), frames);
  ASSERT_EQ(band.size(), frames);

  // Today's graph shows each cue on exactly the frames inside its window.
  std::vector<bool> expected;
  // For the first cue, 0.45 to 1.55 s, this marks frames 5 to 15: frame 4 at 0.4 s is too early
  // and frame 16 at 1.6 s too late.
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double t = static_cast<double>(frame) / kFps;
    expected.push_back(std::any_of(cues.begin(), cues.end(), [t](const cutter::Cue& cue) {
      return cue.start <= t && t <= cue.end;
    }));
  }
  EXPECT_EQ(new_shown, expected);
  // Both graphs switch every cue on and off on the same frames and show the same text there.
  // (The looped graph also had one-frame slips inside and between cues, which are gone.)
  for (const cutter::Cue& cue : cues) {
    // For the first cue ceil(4.5) is 5 and floor(15.5) is 15, so frames 4, 5, 15 and 16 are
    // compared. The cues stay clear of both ends of the clip, so first_on - 1 cannot wrap and
    // last_on + 1 stays below 40.
    const auto first_on = static_cast<std::size_t>(std::ceil(cue.start * kFps));
    const auto last_on = static_cast<std::size_t>(std::floor(cue.end * kFps));
    for (const std::size_t frame : {first_on - 1, first_on, last_on, last_on + 1}) {
      EXPECT_EQ(old_shown[frame], new_shown[frame]) << cue.text << " frame " << frame;
    }
    // The limit is looser than outside the band, since blending in 4:2:0 and in RGBA gives
    // slightly different edges around the letters.
    for (const std::size_t frame : {first_on, last_on}) {
      EXPECT_GE(band[frame], 0.9) << cue.text << " frame " << frame;
    }
  }
  // Outside the subtitles, label included, the pictures are the same.
  ASSERT_EQ(above.size(), frames);
  ASSERT_EQ(below.size(), frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    EXPECT_GE(above[frame], 0.99) << "frame " << frame;
    EXPECT_GE(below[frame], 0.99) << "frame " << frame;
  }
}

}  // namespace
}  // namespace vosketra::renderer
