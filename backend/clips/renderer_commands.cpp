/*
 * Turns a clip's settings into FFmpeg argument lists; nothing here runs FFmpeg or touches a file.
 * One builder takes a single video and seeks into it, the other opens one input per source range
 * and joins them with cuts or crossfades. Both add the layer pictures as further inputs after the
 * video, get the overlay chains from build_filter_graph and the quality options from
 * encoder_arguments. The input order is the contract between the list and the graph: a filter
 * label such as [2:v] counts the -i options, so inputs and indices must change together.
 */
#include "clips/renderer_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace vosketra::renderer {
namespace {

constexpr double kMaximumAudioFadeSeconds = 0.25;
// The normaliser evens out the level of the joined sound, then the limiter holds down the peaks
// that remain; swapping them would let the normaliser raise sound after it was limited.
constexpr std::string_view kMixedAudioFilter = "dynaudnorm=f=150:g=7:p=0.9,alimiter=limit=0.95";

std::string fixed3(double value) { return numbers::fixed_text(value, 3); }

using json_text::member_or;

// Kept apart from fixed3 because three decimals would bend a rate such as 30000/1001.
std::string frame_rate_text(double fps) { return numbers::shortest_text(fps); }

void append(std::vector<std::string>& command, std::initializer_list<std::string> items) {
  command.insert(command.end(), items.begin(), items.end());
}

// Each picture is read once: its overlay repeats the one frame to the end of the video
// (eof_action=repeat), so no looped input is decoded and copied frame after frame.
void append_layer_inputs(std::vector<std::string>& command, const std::vector<Layer>& layers) {
  // The order is binding: build_filter_graph finds layer k at input first_layer_input + k - 1.
  for (const Layer& layer : layers) {
    append(command, {"-i", layer.path.string()});
  }
}

// The audio fade at one side of a join: the crossfade of that join in seconds, within 0 to
// 0.25 s and a third of the range.
double join_fade(const Json& range, double length) {
  // The transition stored in a range describes the join before it. The cap of a third keeps a
  // range's fade-in and fade-out from overlapping: 500 ms on a 0.6 s range gives 0.2 s. The length
  // must not be negative, as std::clamp needs an upper bound no lower than 0.
  const Json transition = member_or(range, "transition", Json::object());
  const double seconds =
      numbers::to_float(member_or(transition, "audio_crossfade_ms", 0)).value_or(0.0) / 1000.0;
  return std::clamp(seconds, 0.0, std::min(kMaximumAudioFadeSeconds, length / 3.0));
}

// Seconds of source material in the range; a bound that is missing or not a number counts as 0.
double range_length(const Json& range) {
  return numbers::to_float(member_or(range, "source_end", 0)).value_or(0.0) -
         numbers::to_float(member_or(range, "source_start", 0)).value_or(0.0);
}

}  // namespace

// Judges the shorter side, so 1280x720 and 720x1280 get the same answer. The limit is inclusive,
// and a size of 0 never qualifies.
bool source_enhancement_applies(int input_width, int input_height,
                                const clip_settings::EnhancementSettings& enhancement) {
  if (!enhancement.enabled) {
    return false;
  }
  const int short_side = std::min(input_width, input_height);
  return short_side > 0 && short_side <= enhancement.maximum_input_short_side;
}

// Fits the picture inside the output without distortion and centres it on black: 1280x960 into
// 1920x1080 becomes 1440x1080 with 240 pixels at each side. The fixed size and square pixels also
// let differing sources be joined later.
SourceFilter build_source_video_filter(int input_width, int input_height, int output_width,
                                       int output_height,
                                       const clip_settings::EnhancementSettings& enhancement) {
  SourceFilter result;
  result.filter = fmt::format(
      "scale={0}:{1}:force_original_aspect_ratio=decrease:flags=lanczos,"
      "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1",
      output_width, output_height);
  if (source_enhancement_applies(input_width, input_height, enhancement)) {
    // Runs after scaling, so it sharpens output pixels, although the input size decided whether it
    // applies. The chroma amount stays 0.0, so only brightness is sharpened.
    result.filter += fmt::format(",unsharp=5:5:{}:5:5:0.0,eq=contrast={}:saturation={}",
                                 fixed3(enhancement.unsharp_luma_amount),
                                 fixed3(enhancement.contrast), fixed3(enhancement.saturation));
    result.enhancement_applied = true;
  }
  return result;
}

// Stacks the layers one by one, later ones on top. Two layers give base + overlay_1 -> stage_1,
// then stage_1 + overlay_2 -> vout. Whatever the number of layers, the result is labelled [vout],
// which both command builders map.
std::string build_filter_graph(const std::vector<Layer>& layers,
                               const std::optional<std::string>& base_filter,
                               std::string_view base_input, int first_layer_input) {
  // Time restarts at 0 here, so the layers' start and end count from the beginning of the clip.
  std::string base_chain = "setpts=PTS-STARTPTS";
  if (base_filter) {
    base_chain += "," + *base_filter;
  }
  if (layers.empty()) {
    return fmt::format("[{}]{}[vout]", base_input, base_chain);
  }
  // The layers are blended in the video's own 4:2:0 format: blending in RGBA converts every
  // whole frame at every layer, and blending in 4:4:4 costs two whole-frame conversions for
  // edges that the 4:2:0 output softens again anyway.
  std::vector<std::string> chains{
      fmt::format("[{}]{},format=yuv420p[base]", base_input, base_chain)};
  std::string current = "base";
  for (std::size_t k = 1; k <= layers.size(); ++k) {
    const Layer& layer = layers[k - 1];
    const std::string image = fmt::format("overlay_{}", k);
    // The alpha plane must survive this conversion, or the transparent parts of the picture would
    // cover the video.
    chains.push_back(fmt::format("[{}:v]format=yuva420p[{}]",
                                 first_layer_input + static_cast<int>(k) - 1, image));
    const std::string output = k == layers.size() ? "vout" : fmt::format("stage_{}", k);
    // The quotes and backslashes keep the commas of between() from being read as separators
    // between filters.
    chains.push_back(fmt::format(
        "[{}][{}]overlay=x={}:y={}:format=yuv420:eof_action=repeat:shortest=0:"
        "enable='between(t\\,{}\\,{})'[{}]",
        current, image, layer.x, layer.y, fixed3(layer.start), fixed3(layer.end), output));
    current = output;
  }
  std::string graph;
  for (const std::string& chain : chains) {
    graph += (graph.empty() ? "" : ";") + chain;
  }
  return graph;
}

// Hardware encoders are steered by bitrate, with each one's own name for the speed setting; every
// other encoder name gets the libx264 options, steered by constant quality.
std::vector<std::string> encoder_arguments(std::string_view encoder,
                                           const clip_settings::RenderSettings& rendering) {
  if (encoder == "h264_nvenc" || encoder == "h264_qsv" || encoder == "h264_amf") {
    std::vector<std::string> arguments = {
        "-b:v",     rendering.hardware_bitrate, "-maxrate",   rendering.hardware_maxrate,
        "-bufsize", rendering.hardware_bufsize, "-profile:v", "high"};
    if (encoder == "h264_nvenc") {
      append(arguments, {"-preset", rendering.nvenc_preset});
    } else if (encoder == "h264_qsv") {
      append(arguments, {"-preset", rendering.qsv_preset});
    } else {
      append(arguments, {"-quality", rendering.amf_quality});
    }
    return arguments;
  }
  return {"-preset", rendering.libx264_preset, "-crf", rendering.libx264_crf, "-profile:v", "high"};
}

// The video is input 0 and the layers start at input 1. FFmpeg applies options to the next file
// named, so the seek must stand before -i and the encoding options between the last input and the
// output path.
std::vector<std::string> build_render_command(std::string_view program,
                                              const std::filesystem::path& input_video,
                                              const std::vector<Layer>& layers,
                                              const std::filesystem::path& output_path,
                                              const SingleSourceOptions& options,
                                              const clip_settings::RenderSettings& rendering) {
  std::vector<std::string> command = {std::string(program), "-hide_banner", "-loglevel", "error",
                                      "-y"};
  if (options.start > 0) {
    // Before the input, so FFmpeg seeks in the file rather than decoding up to the start.
    append(command, {"-ss", fixed3(options.start)});
  }
  append(command, {"-i", input_video.string()});
  append_layer_inputs(command, layers);
  append(command, {"-filter_complex", build_filter_graph(layers, options.base_filter, "0:v", 1),
                   "-map", "[vout]"});
  if (options.has_audio) {
    // The question mark makes the stream optional, so a file without sound does not fail the
    // mapping.
    append(command, {"-map", "0:a:0?"});
  }
  append(command, {"-t", fixed3(options.duration), "-c:v", options.encoder});
  const auto quality = encoder_arguments(options.encoder, rendering);
  command.insert(command.end(), quality.begin(), quality.end());
  if (options.output_fps) {
    append(command, {"-r", frame_rate_text(*options.output_fps)});
  }
  append(command, {"-pix_fmt", "yuv420p", "-tag:v", "avc1"});
  if (options.has_audio) {
    // A fade changes the samples, so the sound must be encoded again. It is no longer than the
    // clip: 0.5 s on a 10 s clip starts at 9.500, while 2 s on a 1 s clip fades from 0.000.
    if (options.audio_fade_out_seconds > 0) {
      const double length = std::min(options.audio_fade_out_seconds, options.duration);
      append(command,
             {"-af",
              fmt::format("afade=t=out:st={}:d={}",
                          fixed3(std::max(0.0, options.duration - length)), fixed3(length)),
              "-c:a", "aac", "-b:a", "192k", "-ar", "48000"});
    } else if (options.audio_codec == "aac") {
      // Without a fade, AAC sound is passed on as it is and loses no quality.
      append(command, {"-c:a", "copy"});
    } else {
      append(command, {"-c:a", "aac", "-b:a", "192k", "-ar", "48000"});
    }
  } else {
    append(command, {"-an"});
  }
  // Faststart moves the MP4 index to the front, so playback can begin before the whole file has
  // loaded.
  append(command, {"-movflags", "+faststart", output_path.string()});
  return command;
}

std::vector<std::string> build_multi_source_render_command(
    std::string_view program, const Json& source_ranges,
    const std::vector<cutter::MediaInfo>& source_media, const std::vector<Layer>& layers,
    const std::filesystem::path& output_path, std::string_view encoder, double duration,
    int output_width, int output_height, double output_fps,
    const clip_settings::RenderSettings& rendering) {
  // Ranges and media are paired by index below, so their counts must match.
  if (!source_ranges.is_array() || source_ranges.empty() ||
      source_ranges.size() != source_media.size()) {
    throw RendererError("非连续混剪来源与媒体信息不一致");
  }
  const std::size_t count = source_ranges.size();
  std::vector<std::string> command = {std::string(program), "-hide_banner", "-loglevel", "error",
                                      "-y"};
  std::vector<double> lengths;
  for (const Json& range : source_ranges) {
    const double start = numbers::to_float(member_or(range, "source_start", 0)).value_or(0.0);
    const double length = range_length(range);
    lengths.push_back(length);
    const Json provenance = member_or(range, "provenance", Json::object());
    // Standing before -i, both options limit the reading of this input alone. Two ranges of one
    // file open it twice.
    append(command, {"-ss", fixed3(start), "-t", fixed3(length), "-i",
                     json_text::as_text(member_or(provenance, "source_path", ""))});
  }
  append_layer_inputs(command, layers);

  std::vector<std::string> chains;
  for (std::size_t i = 0; i < count; ++i) {
    const double length = lengths[i];
    // Size, pixel shape, frame rate and pixel format are made equal for every range, since concat
    // and xfade need matching parts.
    const SourceFilter filter =
        build_source_video_filter(source_media[i].video.width, source_media[i].video.height,
                                  output_width, output_height, rendering.source_enhancement);
    // Every range ends on FFmpeg's default time base, so a crossfade may follow a cut:
    // concat leaves a finer time base that xfade refuses to join with.
    chains.push_back(
        fmt::format("[{}:v:0]setpts=PTS-STARTPTS,{},fps={},format=yuv420p,"
                    "settb=AVTB[v{}]",
                    i, filter.filter, frame_rate_text(output_fps), i));
    // The fade-out comes from the next range, because that one holds the transition of the join
    // between them. The outer ends of the clip get no fade here.
    const double fade_in = i > 0 ? join_fade(source_ranges[i], length) : 0.0;
    const double fade_out = i + 1 < count ? join_fade(source_ranges[i + 1], length) : 0.0;
    // The trim also ends the generated silence below, which would otherwise run forever.
    std::string audio = fmt::format("atrim=duration={},asetpts=PTS-STARTPTS", fixed3(length));
    if (fade_in > 0) {
      audio += fmt::format(",afade=t=in:st=0:d={}", fixed3(fade_in));
    }
    if (fade_out > 0) {
      audio += fmt::format(",afade=t=out:st={}:d={}", fixed3(std::max(0.0, length - fade_out)),
                           fixed3(fade_out));
    }
    if (source_media[i].audio) {
      chains.push_back(fmt::format(
          "[{}:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,{}[a{}]", i,
          audio, i));
    } else {
      // A range without sound gets silence in the same layout, as every join expects an audio part
      // on both sides.
      chains.push_back(
          fmt::format("anullsrc=channel_layout=stereo:sample_rate=48000,{}[a{}]", audio, i));
    }
  }

  std::string video = "v0";
  std::string audio = "a0";
  // Length of everything joined so far, on the output timeline; crossfades place their start by
  // it.
  double elapsed = lengths[0];
  for (std::size_t i = 1; i < count; ++i) {
    const Json transition = member_or(source_ranges[i], "transition", Json::object());
    std::string type = text::to_lower(json_text::as_text(member_or(transition, "type", "cut")));
    if (type.empty()) {
      type = "cut";
    }
    const double requested = numbers::to_float(member_or(transition, "duration", 0)).value_or(0.0);
    // At most a third of either neighbour, so the overlaps at the two ends of a range cannot meet.
    // Ranges of 6 s and 3 s with 2 s requested give 1 s: the crossfade starts at 5.000 and elapsed
    // becomes 8.
    const double td = std::clamp(requested, 0.0, std::min(lengths[i] / 3.0, lengths[i - 1] / 3.0));
    const std::string joined_video = fmt::format("joined_v{}", i);
    const std::string joined_audio = fmt::format("joined_a{}", i);
    // Any other type, or an overlap of 0, is joined as a plain cut.
    if ((type == "crossfade" || type == "dip_to_black") && td > 0) {
      chains.push_back(fmt::format("[{}][v{}]xfade=transition={}:duration={}:offset={}[{}]", video,
                                   i, type == "crossfade" ? "fade" : "fadeblack", fixed3(td),
                                   fixed3(std::max(0.0, elapsed - td)), joined_video));
      // The sound overlaps by the same time as the picture, or the two would drift apart after the
      // join.
      chains.push_back(fmt::format("[{}][a{}]acrossfade=d={}:c1=tri:c2=tri[{}]", audio, i,
                                   fixed3(td), joined_audio));
      elapsed += lengths[i] - td;
    } else {
      chains.push_back(fmt::format("[{}][{}][v{}][a{}]concat=n=2:v=1:a=1[{}][{}]", video, audio, i,
                                   i, joined_video, joined_audio));
      elapsed += lengths[i];
    }
    video = joined_video;
    audio = joined_audio;
  }
  const bool normalize = rendering.normalize_mixed_audio;
  // anull passes the sound through unchanged, so [aout] exists either way.
  chains.push_back(fmt::format("[{}]{}[aout]", audio,
                               normalize ? std::string(kMixedAudioFilter) : std::string("anull")));
  // The layers go on after the joins, so their times count on the finished timeline and
  // transitions do not fade them. The base filter is absent because each range was already scaled.
  chains.push_back(build_filter_graph(layers, std::nullopt, video, static_cast<int>(count)));

  std::string graph;
  for (const std::string& chain : chains) {
    graph += (graph.empty() ? "" : ";") + chain;
  }
  append(command, {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]", "-t",
                   fixed3(duration), "-c:v", std::string(encoder)});
  const auto quality = encoder_arguments(encoder, rendering);
  command.insert(command.end(), quality.begin(), quality.end());
  // The sound comes out of the filter graph, so it cannot be copied and is always encoded.
  append(command,
         {"-r", frame_rate_text(output_fps), "-pix_fmt", "yuv420p", "-tag:v", "avc1", "-c:a", "aac",
          "-b:a", "192k", "-ar", "48000", "-movflags", "+faststart", output_path.string()});
  return command;
}

}  // namespace vosketra::renderer
