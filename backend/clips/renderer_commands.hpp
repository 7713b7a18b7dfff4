// The FFmpeg argument lists of the final render: the filter that fits a source frame into
// the output canvas, the overlay graph of the text layers, the encoders' quality arguments,
// and the single-source and multi-source commands. They only build text; nothing runs here.
// Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "clips/clip_settings.hpp"
#include "clips/cutter_media.hpp"
#include "clips/renderer_layers.hpp"

namespace vosketra::renderer {

// The source filter and whether the optional sharpening and colour lift is part of it.
struct SourceFilter {
  std::string filter;
  bool enhancement_applied = false;
};

// scale to fit, pad black and centred, square pixels, and the enhancement when it is enabled
// and the source's short side is small enough.
SourceFilter build_source_video_filter(int input_width, int input_height, int output_width,
                                       int output_height,
                                       const clip_settings::EnhancementSettings& enhancement);

// The overlay graph: the base chain from `base_input` (with `base_filter` after its
// timestamp reset), then one overlay per layer read from input `first_layer_input` on, each
// a single still picture blended in 4:2:0 and shown only inside its time window; the video
// output is labelled [vout].
std::string build_filter_graph(const std::vector<Layer>& layers,
                               const std::optional<std::string>& base_filter = std::nullopt,
                               std::string_view base_input = "0:v", int first_layer_input = 1);

// The quality arguments of `encoder` from the rendering settings.
std::vector<std::string> encoder_arguments(std::string_view encoder,
                                           const clip_settings::RenderSettings& rendering);

// What the single-source command takes beyond the program, input, layers and output.
struct SingleSourceOptions {
  std::string encoder;
  double duration = 0.0;
  bool has_audio = false;
  // ffprobe's name of the source's audio codec: only AAC is copied, since the MP4 must carry
  // AAC (Opus from a .webm fails the checks, PCM from a .mov cannot even be written).
  std::optional<std::string> audio_codec;
  double start = 0.0;
  std::optional<std::string> base_filter;
  std::optional<double> output_fps;
  double audio_fade_out_seconds = 0.0;
};

std::vector<std::string> build_render_command(std::string_view program,
                                              const std::filesystem::path& input_video,
                                              const std::vector<Layer>& layers,
                                              const std::filesystem::path& output_path,
                                              const SingleSourceOptions& options,
                                              const clip_settings::RenderSettings& rendering);

// The multi-source command: every range seeked and trimmed as its own input, scaled into
// the canvas, joined by cuts, crossfades or dips to black, audio evened out, layers laid on
// top and encoded once. Throws RendererError "非连续混剪来源与媒体信息不一致" when the ranges
// and media do not pair up.
std::vector<std::string> build_multi_source_render_command(
    std::string_view program, const Json& source_ranges,
    const std::vector<cutter::MediaInfo>& source_media, const std::vector<Layer>& layers,
    const std::filesystem::path& output_path, std::string_view encoder, double duration,
    int output_width, int output_height, double output_fps,
    const clip_settings::RenderSettings& rendering);

// Whether the source enhancement applies to a source of this size.
bool source_enhancement_applies(int input_width, int input_height,
                                const clip_settings::EnhancementSettings& enhancement);

}  // namespace vosketra::renderer
