/*
 * Turns the JSON configuration into plain settings structs whose values already have their
 * defaults and limits. Each from_config picks its own section out of the whole configuration, and
 * ClipSettings::from_config brings the results together. Defaults live in the structs' member
 * initialisers: a freshly made struct hands its own field as the fallback to a small reader, which
 * looks the key up and gives back the value to store. The readers differ in what they make of null
 * and of values of the wrong type, so swapping one for another changes what an existing
 * configuration means.
 */
#include "clips/clip_settings.hpp"

#include <algorithm>
#include <cmath>

#include "base/numbers.hpp"

namespace vosketra::clip_settings {
namespace {

using json_text::member;
using json_text::object_or_empty;

// A text setting as written; missing or null takes the default ("" stays "").
std::string text_setting(const Json& section, std::string_view key, std::string_view fallback) {
  // Null counts as missing here, while clamped_number and number_setting read it as 0.
  const Json* value = member(section, key);
  return value == nullptr || value->is_null() ? std::string(fallback) : json_text::as_text(*value);
}

// A whole-pixel setting: missing or null takes the default, anything else is truncated and
// reads 0 when it is no number.
int pixel_setting(const Json& section, std::string_view key, int fallback) {
  const Json* value = member(section, key);
  if (value == nullptr || value->is_null()) {
    return fallback;
  }
  // Truncated, not rounded: 58.9 gives 58.
  return static_cast<int>(numbers::to_int_truncated(*value).value_or(0));
}

// The switches of the source enhancement have always read 0, "" and null as off and any
// other value (an empty list too) as on.
bool switch_setting(const Json& section, std::string_view key, bool fallback) {
  const Json* found = member(section, key);
  const Json value = found == nullptr ? Json(fallback) : *found;
  // Booleans are answered first: a JSON false is of another type than 0 and "", so it would differ
  // from both and read as on.
  return value.is_boolean() ? value.get<bool>() : !value.is_null() && value != 0 && value != "";
}

// A present value that is no number reads as 0 before the clamp; a missing one takes the
// default.
double clamped_number(const Json& section, std::string_view key, double fallback, double low,
                      double high) {
  const Json* value = member(section, key);
  // With limits 0.5 and 2.0 a contrast of 3 gives 2.0, and the text "high" first becomes 0 and
  // then 0.5. The fallback passes through the clamp too.
  const double number = value == nullptr ? fallback : numbers::to_float(*value).value_or(0.0);
  return std::clamp(number, low, high);
}

// A present value that is no number reads as 0; a missing one takes the default.
double number_setting(const Json& section, std::string_view key, double fallback) {
  const Json* value = member(section, key);
  return value == nullptr ? fallback : numbers::to_float(*value).value_or(0.0);
}

// The reflow's numbers: numbers and numeric text count, any other value is absent.
std::optional<double> reflow_number(const Json& section, std::string_view key) {
  const Json* value = member(section, key);
  return value == nullptr ? std::nullopt : numbers::to_float(*value);
}

int reflow_integer(const Json& section, std::string_view key, int fallback) {
  const auto value = reflow_number(section, key);
  // Truncation goes towards zero, so 15.9 gives 15. Text that is no number keeps the fallback
  // instead of reading 0 as in pixel_setting.
  return value ? static_cast<int>(std::trunc(*value)) : fallback;
}

// The target must be settled before the maximum, which it bounds from below. A target_characters
// of 30 without a maximum_characters gives max(30, 22) = 30, and a target of 3 is raised to 8.
ReflowSettings reflow_settings(const Json& section) {
  ReflowSettings settings;
  if (const Json* enabled = member(section, "enabled"); enabled && enabled->is_boolean()) {
    settings.enabled = enabled->get<bool>();
  }
  settings.target = std::max(8, reflow_integer(section, "target_characters", settings.target));
  settings.minimum = std::max(4, reflow_integer(section, "minimum_characters", settings.minimum));
  settings.maximum =
      std::max(settings.target, reflow_integer(section, "maximum_characters", settings.maximum));
  settings.lines_per_cue =
      std::clamp(reflow_integer(section, "lines_per_cue", settings.lines_per_cue), 1, 2);
  settings.merge_gap_seconds = std::max(
      0.0, reflow_number(section, "merge_gap_seconds").value_or(settings.merge_gap_seconds));
  return settings;
}

// Unlike the three clamped amounts, the short side limit is taken as it stands, so a value that is
// no number sets it to 0 instead of the default 720.
EnhancementSettings enhancement_settings(const Json& section) {
  EnhancementSettings settings;
  settings.enabled = switch_setting(section, "enabled", settings.enabled);
  settings.maximum_input_short_side =
      number_setting(section, "maximum_input_short_side", settings.maximum_input_short_side);
  settings.unsharp_luma_amount =
      clamped_number(section, "unsharp_luma_amount", settings.unsharp_luma_amount, 0.0, 1.5);
  settings.contrast = clamped_number(section, "contrast", settings.contrast, 0.5, 2.0);
  settings.saturation = clamped_number(section, "saturation", settings.saturation, 0.0, 3.0);
  return settings;
}

// A number such as 18.7 gives "18"; a value that cannot be read as a whole number is passed on as
// its own text. Null is not taken as missing here.
std::string crf_text(const Json& section, std::string_view fallback) {
  const Json* value = member(section, "libx264_crf");
  if (value == nullptr) {
    return std::string(fallback);
  }
  const auto whole = numbers::to_int_truncated(*value);
  return whole ? std::to_string(*whole) : json_text::as_text(*value);
}

}  // namespace

// The frame rate is kept twice, as a double and as the configured text, so a rate written "29.97"
// keeps its exact spelling. A missing size or rate is not refused here but reads 0.
OutputSettings OutputSettings::from_config(const Json& config) {
  const Json& section = object_or_empty(config, "output");
  const Json& fps = json_text::member_or_null(section, "fps");
  OutputSettings settings;
  settings.width = static_cast<int>(
      numbers::to_int_truncated(json_text::member_or_null(section, "width")).value_or(0));
  settings.height = static_cast<int>(
      numbers::to_int_truncated(json_text::member_or_null(section, "height")).value_or(0));
  settings.fps = numbers::to_float(fps).value_or(0.0);
  settings.fps_text = json_text::as_text(fps);
  return settings;
}

// The match is exact, so "Keep" yields nullopt.
std::optional<PunctuationMode> punctuation_mode(std::string_view text) {
  if (text == "space") {
    return PunctuationMode::space;
  }
  if (text == "keep") {
    return PunctuationMode::keep;
  }
  return std::nullopt;
}

RenderSettings RenderSettings::from_config(const Json& config) {
  const Json& section = object_or_empty(config, "rendering");
  RenderSettings settings;
  settings.encoder_preference =
      text_setting(section, "encoder_preference", settings.encoder_preference);
  // The text "true" or the number 1 does not count; anything but a JSON true leaves the flag
  // false.
  const Json* preference_auto = member(section, "encoder_preference_auto");
  settings.encoder_preference_auto =
      preference_auto != nullptr && preference_auto->is_boolean() && preference_auto->get<bool>();

  settings.hardware_bitrate = text_setting(section, "hardware_bitrate", settings.hardware_bitrate);
  settings.hardware_maxrate = text_setting(section, "hardware_maxrate", settings.hardware_maxrate);
  settings.hardware_bufsize = text_setting(section, "hardware_bufsize", settings.hardware_bufsize);
  settings.nvenc_preset = text_setting(section, "nvenc_preset", settings.nvenc_preset);
  settings.qsv_preset = text_setting(section, "qsv_preset", settings.qsv_preset);
  settings.amf_quality = text_setting(section, "amf_quality", settings.amf_quality);
  settings.libx264_preset = text_setting(section, "libx264_preset", settings.libx264_preset);
  settings.libx264_crf = crf_text(section, settings.libx264_crf);

  settings.source_enhancement =
      enhancement_settings(object_or_empty(section, "source_enhancement"));
  settings.normalize_mixed_audio =
      switch_setting(section, "normalize_mixed_audio", settings.normalize_mixed_audio);

  settings.font_file = json_text::member_or_null(section, "font_file");
  settings.subtitle_font = json_text::member_or_null(section, "subtitle_font");

  settings.subtitle_font_size =
      pixel_setting(section, "subtitle_font_size", settings.subtitle_font_size);
  settings.subtitle_max_width =
      pixel_setting(section, "subtitle_max_width", settings.subtitle_max_width);
  settings.subtitle_stroke_width =
      pixel_setting(section, "subtitle_stroke_width", settings.subtitle_stroke_width);
  settings.subtitle_margin_bottom =
      pixel_setting(section, "subtitle_margin_bottom", settings.subtitle_margin_bottom);
  settings.product_label_font_size =
      pixel_setting(section, "product_label_font_size", settings.product_label_font_size);
  settings.product_label_max_width =
      pixel_setting(section, "product_label_max_width", settings.product_label_max_width);
  settings.product_label_stroke_width =
      pixel_setting(section, "product_label_stroke_width", settings.product_label_stroke_width);
  settings.product_label_margin_bottom =
      pixel_setting(section, "product_label_margin_bottom", settings.product_label_margin_bottom);

  // Only a missing or null mode falls back to space. Any other value is judged by its text, so a
  // misspelt mode stays visible as nullopt instead of quietly turning into the default.
  const Json* mode = member(section, "subtitle_punctuation");
  settings.subtitle_punctuation = mode == nullptr || mode->is_null()
                                      ? PunctuationMode::space
                                      : punctuation_mode(json_text::as_text(*mode));
  if (const Json* remove = member(section, "remove_spoken_fillers");
      remove && remove->is_boolean()) {
    settings.remove_spoken_fillers = remove->get<bool>();
  }
  // Entries that are not strings are skipped. A list without strings leaves the vector empty,
  // which stands for the default fillers.
  if (const Json* words = member(section, "spoken_filler_words"); words && words->is_array()) {
    for (const Json& word : *words) {
      if (word.is_string()) {
        settings.spoken_filler_words.push_back(word.get<std::string>());
      }
    }
  }

  settings.subtitle_reflow = reflow_settings(object_or_empty(section, "subtitle_reflow"));
  return settings;
}

CutSettings CutSettings::from_config(const Json& config) {
  const Json& section = object_or_empty(config, "cutting");
  CutSettings settings;
  // Looser than switch_setting: 0 and "" count as true here, and only false and null turn the
  // single pass off.
  if (const Json* single_pass = member(section, "single_pass_final_render")) {
    settings.single_pass_final_render =
        single_pass->is_boolean() ? single_pass->get<bool>() : !single_pass->is_null();
  }
  // A negative value becomes exactly 0, the value extend_to_sentence_boundary tests for to leave
  // the clip ends alone.
  settings.semantic_end_extension_seconds =
      std::max(0.0, number_setting(section, "semantic_end_extension_seconds",
                                   settings.semantic_end_extension_seconds));
  settings.tail_padding_seconds =
      std::max(0.0, number_setting(section, "tail_padding_seconds", settings.tail_padding_seconds));
  settings.audio_fade_out_seconds =
      number_setting(section, "audio_fade_out_seconds", settings.audio_fade_out_seconds);
  return settings;
}

// The two duration bounds serve different moments: the core bounds judge a clip as the analysis
// gave it, before its end is extended or padded, and the final bounds limit the finished length.
ClipSettings ClipSettings::from_config(const Json& config) {
  return ClipSettings{.output = OutputSettings::from_config(config),
                      .rendering = RenderSettings::from_config(config),
                      .cutting = CutSettings::from_config(config),
                      .final_duration = clip_duration::clip_duration_bounds(config, "analysis"),
                      .core_duration = clip_duration::analysis_core_duration_bounds(config)};
}

}  // namespace vosketra::clip_settings
