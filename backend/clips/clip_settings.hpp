// The settings of clip production as the cutter and the final render obey them: the output
// frame, the rendering section and the cutting section, each read once with its defaults and
// clamps written here. Plain values; safe to share between threads once read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "config/clip_duration.hpp"

namespace vosketra::clip_settings {

// config.output: the frame every encode produces.
struct OutputSettings {
  // output.width / output.height, truncated; 0 when missing or no number.
  int width = 0;
  int height = 0;
  // output.fps as a number; 0 when missing or no number.
  double fps = 0.0;
  // output.fps as written ("30", "29.97"), for the cut's frame rate; "" when missing.
  std::string fps_text;

  static OutputSettings from_config(const Json& config);
};

// How the display text shows punctuation (`rendering.subtitle_punctuation`).
enum class PunctuationMode { space, keep };

// "space" or "keep"; nullopt for any other text.
std::optional<PunctuationMode> punctuation_mode(std::string_view text);

// The subtitle text a viewer sees: the punctuation mode, and which spoken fillers go.
struct SubtitleDisplay {
  PunctuationMode punctuation = PunctuationMode::space;
  bool remove_fillers = true;
  std::vector<std::string> filler_words;  // empty: the default fillers
};

// rendering.subtitle_reflow: how recogniser pieces become screens.
struct ReflowSettings {
  bool enabled = true;              // only a JSON boolean counts
  int target = 16;                  // target_characters, at least 8
  int minimum = 8;                  // minimum_characters, at least 4
  int maximum = 22;                 // maximum_characters, at least the target
  int lines_per_cue = 2;            // lines_per_cue, 1 or 2
  double merge_gap_seconds = 0.22;  // at least 0
};

// rendering.source_enhancement: the sharpening and colour lift of small sources.
struct EnhancementSettings {
  bool enabled = false;
  // A source whose short side is at most this is enhanced; 0 when the value is no number.
  double maximum_input_short_side = 720.0;
  double unsharp_luma_amount = 0.55;  // 0..1.5
  double contrast = 1.025;            // 0.5..2
  double saturation = 1.025;          // 0..3
};

// config.rendering. Texts are read as written ("" stays ""), a null setting takes the
// default; sizes are truncated to whole pixels and read 0 when they are no number.
struct RenderSettings {
  std::string encoder_preference = "auto";
  // True only for a JSON true: the hardware profile filled the preference in for "auto".
  bool encoder_preference_auto = false;

  // The quality arguments of the final render's encoders.
  std::string hardware_bitrate = "12000k";
  std::string hardware_maxrate = "16000k";
  std::string hardware_bufsize = "24000k";
  std::string nvenc_preset = "p5";
  std::string qsv_preset = "medium";
  std::string amf_quality = "quality";
  std::string libx264_preset = "medium";
  std::string libx264_crf = "16";  // a number truncated to an integer, other values as written

  EnhancementSettings source_enhancement;
  // A multi-source render evens out the loudness of its ranges; 0, "" and null are off.
  bool normalize_mixed_audio = true;

  // The fonts as configured; they are looked up when a render needs them, so a missing font
  // fails that render and not the reading of the settings. Null when missing.
  Json font_file;
  Json subtitle_font;

  int subtitle_font_size = 58;
  int subtitle_max_width = 900;
  int subtitle_stroke_width = 4;
  int subtitle_margin_bottom = 220;
  int product_label_font_size = 34;
  int product_label_max_width = 900;
  int product_label_stroke_width = 2;
  int product_label_margin_bottom = 45;

  // nullopt: the configured mode is neither "space" nor "keep"; whoever writes subtitles
  // refuses it then.
  std::optional<PunctuationMode> subtitle_punctuation = PunctuationMode::space;
  bool remove_spoken_fillers = true;             // only a JSON boolean counts
  std::vector<std::string> spoken_filler_words;  // the texts of the list; empty: the defaults

  ReflowSettings subtitle_reflow;

  static RenderSettings from_config(const Json& config);
};

// config.cutting. A present value that is no number reads as 0 before it is clamped.
struct CutSettings {
  // Cut records point at the source and the final render encodes once; a present value counts
  // unless it is false or null.
  bool single_pass_final_render = true;
  double semantic_end_extension_seconds = 6.0;  // at least 0
  double tail_padding_seconds = 0.0;            // at least 0
  // The fade at a clip's end, never longer than the clip's padded tail; not clamped here.
  double audio_fade_out_seconds = 0.0;

  static CutSettings from_config(const Json& config);
};

// Everything clip production reads from the configuration, read in one go at the top of a
// stage. The duration bounds are the analysis section's, as clip_duration reads them.
struct ClipSettings {
  OutputSettings output;
  RenderSettings rendering;
  CutSettings cutting;
  clip_duration::DurationBounds final_duration;
  clip_duration::DurationBounds core_duration;

  // Never throws: every setting that cannot be read takes its default.
  static ClipSettings from_config(const Json& config);
};

}  // namespace vosketra::clip_settings
