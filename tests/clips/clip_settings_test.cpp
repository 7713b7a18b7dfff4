// The clip production settings: every default, every clamp and how a value of the wrong type
// is read, one row per key and case.
#include "clips/clip_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vosketra::clip_settings {
namespace {

// A configuration with one section; the sections left out fall back to their defaults.
Json with(const char* section, const Json& values) { return Json{{section, values}}; }

// A configuration that is no object, and a section that is no object, must read exactly like one
// that is absent, without an exception.
TEST(ClipSettings, AnEmptyOrBrokenConfigurationGivesTheDefaults) {
  for (const Json& config : {Json::object(), Json(nullptr), Json("x"),
                             Json{{"rendering", 1}, {"cutting", "x"}, {"output", Json::array()}}}) {
    // The four configurations share the expectations below, so the trace is what tells which of
    // them failed.
    SCOPED_TRACE(config.dump());
    const ClipSettings settings = ClipSettings::from_config(config);
    // No frame size or rate is made up when none is configured: the numbers read 0 and the text
    // form of the rate stays empty.
    EXPECT_EQ(settings.output.width, 0);
    EXPECT_EQ(settings.output.height, 0);
    EXPECT_EQ(settings.output.fps, 0.0);
    EXPECT_EQ(settings.output.fps_text, "");

    const RenderSettings& rendering = settings.rendering;
    EXPECT_EQ(rendering.encoder_preference, "auto");
    // Separate from the text "auto" above: the flag marks a preference that was filled in
    // automatically, and a missing one does not count as that.
    EXPECT_FALSE(rendering.encoder_preference_auto);
    EXPECT_EQ(rendering.hardware_bitrate, "12000k");
    EXPECT_EQ(rendering.hardware_maxrate, "16000k");
    EXPECT_EQ(rendering.hardware_bufsize, "24000k");
    EXPECT_EQ(rendering.nvenc_preset, "p5");
    EXPECT_EQ(rendering.qsv_preset, "medium");
    EXPECT_EQ(rendering.amf_quality, "quality");
    EXPECT_EQ(rendering.libx264_preset, "medium");
    EXPECT_EQ(rendering.libx264_crf, "16");
    EXPECT_FALSE(rendering.source_enhancement.enabled);
    EXPECT_EQ(rendering.source_enhancement.maximum_input_short_side, 720.0);
    EXPECT_EQ(rendering.source_enhancement.unsharp_luma_amount, 0.55);
    EXPECT_EQ(rendering.source_enhancement.contrast, 1.025);
    EXPECT_EQ(rendering.source_enhancement.saturation, 1.025);
    EXPECT_TRUE(rendering.normalize_mixed_audio);
    // An unset font stays JSON null instead of becoming an empty text, so unset and "" can still
    // be told apart.
    EXPECT_TRUE(rendering.font_file.is_null());
    EXPECT_TRUE(rendering.subtitle_font.is_null());
    EXPECT_EQ(rendering.subtitle_font_size, 58);
    EXPECT_EQ(rendering.subtitle_max_width, 900);
    EXPECT_EQ(rendering.subtitle_stroke_width, 4);
    EXPECT_EQ(rendering.subtitle_margin_bottom, 220);
    EXPECT_EQ(rendering.product_label_font_size, 34);
    EXPECT_EQ(rendering.product_label_max_width, 900);
    EXPECT_EQ(rendering.product_label_stroke_width, 2);
    EXPECT_EQ(rendering.product_label_margin_bottom, 45);
    EXPECT_EQ(rendering.subtitle_punctuation, PunctuationMode::space);
    EXPECT_TRUE(rendering.remove_spoken_fillers);
    EXPECT_TRUE(rendering.spoken_filler_words.empty());
    EXPECT_TRUE(rendering.subtitle_reflow.enabled);
    // The default target of 16 characters lies between the minimum of 8 and the maximum of 22.
    EXPECT_EQ(rendering.subtitle_reflow.target, 16);
    EXPECT_EQ(rendering.subtitle_reflow.minimum, 8);
    EXPECT_EQ(rendering.subtitle_reflow.maximum, 22);
    EXPECT_EQ(rendering.subtitle_reflow.lines_per_cue, 2);
    EXPECT_EQ(rendering.subtitle_reflow.merge_gap_seconds, 0.22);

    EXPECT_TRUE(settings.cutting.single_pass_final_render);
    EXPECT_EQ(settings.cutting.semantic_end_extension_seconds, 6.0);
    EXPECT_EQ(settings.cutting.tail_padding_seconds, 0.0);
    EXPECT_EQ(settings.cutting.audio_fade_out_seconds, 0.0);
    // Compared with what clip_duration returns when called without a configuration, so the default
    // bounds are not written down a second time here.
    EXPECT_EQ(settings.final_duration, clip_duration::clip_duration_bounds());
    EXPECT_EQ(settings.core_duration, clip_duration::analysis_core_duration_bounds());
  }
}

// One key set per row; `read` picks the field and shows it as text, so numbers, switches and
// texts share one table.
struct Row {
  Json config;
  // Gives every row the same signature although the fields have different types: the lambdas made
  // in the test below each hold a member pointer and return text.
  std::function<std::string(const ClipSettings&)> read;
  std::string expected;
};

// The JSON form keeps the decimal point, so a double of zero prints "0.0" while an int prints "0".
// The expected column therefore also tells which type a field has.
std::string show(double value) { return Json(value).dump(); }
// Without this overload a bool would be promoted to int and print as "1" or "0".
std::string show(bool value) { return value ? "true" : "false"; }
std::string show(int value) { return std::to_string(value); }

TEST(ClipSettings, EachKeyIsReadClampedAndDefaultedOnce) {
  // Each of these helpers takes a pointer to a member and returns a reader for it. With auto as
  // the parameter type one helper serves int, double and bool members, and the overloads of show
  // turn the value into text.
  const auto output = [](auto member) {
    return [member](const ClipSettings& settings) { return show(settings.output.*member); };
  };
  const auto rendering = [](auto member) {
    return [member](const ClipSettings& settings) { return show(settings.rendering.*member); };
  };
  // Text members need a helper of their own, because show has no overload for a string and the
  // value is already what the row compares.
  const auto text = [](std::string RenderSettings::*member) {
    return [member](const ClipSettings& settings) { return settings.rendering.*member; };
  };
  // Reads one field of the nested enhancement settings. The rows show the clamps:
  // unsharp_luma_amount 4 becomes 1.5, saturation is held between 0.0 and 3.0, and a contrast of
  // "x" first reads as 0 and is then raised to 0.5.
  const auto enhancement = [](auto member) {
    return [member](const ClipSettings& settings) {
      return show(settings.rendering.source_enhancement.*member);
    };
  };
  // Reads one field of the nested reflow settings. Unlike in the enhancement, a value that is no
  // number takes the default here: maximum_characters "x" gives 22 and a null merge gap gives
  // 0.22. The maximum also follows the target, so a target of 30 with no maximum set raises the
  // maximum from 22 to 30.
  const auto reflow = [](auto member) {
    return [member](const ClipSettings& settings) {
      return show(settings.rendering.subtitle_reflow.*member);
    };
  };
  // Reads one field of the cutting section. A null number is not the same as a missing one:
  // semantic_end_extension_seconds is 6.0 when absent but 0.0 when null. Tail padding of -1 is
  // raised to 0.0, whereas a fade-out of -1 is kept as -1.0.
  const auto cutting = [](auto member) {
    return [member](const ClipSettings& settings) { return show(settings.cutting.*member); };
  };
  // The enhancement and the reflow are objects inside the rendering section, so their keys need
  // two levels of wrapping.
  const auto enhanced = [](const Json& values) {
    return with("rendering", Json{{"source_enhancement", values}});
  };
  const auto reflowed = [](const Json& values) {
    return with("rendering", Json{{"subtitle_reflow", values}});
  };
  // Already a reader and not a maker of readers, so the rows name it without an argument. It shows
  // the rate as text next to the number: 30 and "25" give "30" and "25".
  const auto fps_text = [](const ClipSettings& settings) { return settings.output.fps_text; };
  const auto punctuation = [](const ClipSettings& settings) {
    const auto& mode = settings.rendering.subtitle_punctuation;
    // The mode is optional, so the empty case has to be tested before it is dereferenced. An
    // unknown word reaches the settings as an empty value and is not replaced by the default.
    return !mode ? std::string("invalid") : *mode == PunctuationMode::keep ? "keep" : "space";
  };

  // The switches do not all read alike, so a new row should not assume the rule of its neighbour.
  // A 0 turns normalize_mixed_audio off, but leaves remove_spoken_fillers, the reflow and
  // single_pass_final_render on. The texts differ as well: a null encoder_preference gives the
  // default "auto", while a null libx264_crf gives "" and not the default "16". A fractional CRF
  // is truncated, so 18.7 becomes "18", but a word such as "fast" passes through unchanged.
  const Row rows[] = {
      // The output frame: truncated whole pixels, 0 for what is no number.
      {with("output", {{"width", 1080.9}}), output(&OutputSettings::width), "1080"},
      {with("output", {{"height", "1920"}}), output(&OutputSettings::height), "1920"},
      {with("output", {{"height", true}}), output(&OutputSettings::height), "0"},
      {with("output", {{"fps", 29.97}}), output(&OutputSettings::fps), "29.97"},
      {with("output", {{"fps", "x"}}), output(&OutputSettings::fps), "0.0"},
      {with("output", {{"fps", 30}}), fps_text, "30"},
      {with("output", {{"fps", "25"}}), fps_text, "25"},
      // Texts as written; null takes the default, "" stays "".
      {with("rendering", {{"encoder_preference", "h264_qsv"}}),
       text(&RenderSettings::encoder_preference), "h264_qsv"},
      {with("rendering", {{"encoder_preference", nullptr}}),
       text(&RenderSettings::encoder_preference), "auto"},
      {with("rendering", {{"encoder_preference", ""}}), text(&RenderSettings::encoder_preference),
       ""},
      {with("rendering", {{"hardware_bitrate", 8000}}), text(&RenderSettings::hardware_bitrate),
       "8000"},
      {with("rendering", {{"nvenc_preset", "p7"}}), text(&RenderSettings::nvenc_preset), "p7"},
      {with("rendering", {{"libx264_crf", 18.7}}), text(&RenderSettings::libx264_crf), "18"},
      {with("rendering", {{"libx264_crf", "20"}}), text(&RenderSettings::libx264_crf), "20"},
      {with("rendering", {{"libx264_crf", "fast"}}), text(&RenderSettings::libx264_crf), "fast"},
      {with("rendering", {{"libx264_crf", nullptr}}), text(&RenderSettings::libx264_crf), ""},
      // Only a JSON true marks a preference the hardware profile filled in.
      {with("rendering", {{"encoder_preference_auto", true}}),
       rendering(&RenderSettings::encoder_preference_auto), "true"},
      {with("rendering", {{"encoder_preference_auto", 1}}),
       rendering(&RenderSettings::encoder_preference_auto), "false"},
      // Pixel sizes: null takes the default, what is no number reads 0.
      {with("rendering", {{"subtitle_font_size", 45.6}}),
       rendering(&RenderSettings::subtitle_font_size), "45"},
      {with("rendering", {{"subtitle_font_size", nullptr}}),
       rendering(&RenderSettings::subtitle_font_size), "58"},
      {with("rendering", {{"subtitle_max_width", "wide"}}),
       rendering(&RenderSettings::subtitle_max_width), "0"},
      {with("rendering", {{"product_label_margin_bottom", 60}}),
       rendering(&RenderSettings::product_label_margin_bottom), "60"},
      // The mixing switch: 0, "" and null are off, anything else on.
      {with("rendering", {{"normalize_mixed_audio", 0}}),
       rendering(&RenderSettings::normalize_mixed_audio), "false"},
      {with("rendering", {{"normalize_mixed_audio", nullptr}}),
       rendering(&RenderSettings::normalize_mixed_audio), "false"},
      {with("rendering", {{"normalize_mixed_audio", Json::array()}}),
       rendering(&RenderSettings::normalize_mixed_audio), "true"},
      // The enhancement: its numbers clamped, a value that is no number read as 0 first.
      {enhanced({{"enabled", "yes"}}), enhancement(&EnhancementSettings::enabled), "true"},
      {enhanced({{"enabled", ""}}), enhancement(&EnhancementSettings::enabled), "false"},
      {enhanced({{"maximum_input_short_side", "x"}}),
       enhancement(&EnhancementSettings::maximum_input_short_side), "0.0"},
      {enhanced({{"unsharp_luma_amount", 4}}),
       enhancement(&EnhancementSettings::unsharp_luma_amount), "1.5"},
      {enhanced({{"contrast", "x"}}), enhancement(&EnhancementSettings::contrast), "0.5"},
      {enhanced({{"contrast", 1.5}}), enhancement(&EnhancementSettings::contrast), "1.5"},
      {enhanced({{"saturation", 9}}), enhancement(&EnhancementSettings::saturation), "3.0"},
      {enhanced({{"saturation", -1}}), enhancement(&EnhancementSettings::saturation), "0.0"},
      // The display text's settings.
      {with("rendering", {{"subtitle_punctuation", "keep"}}), punctuation, "keep"},
      {with("rendering", {{"subtitle_punctuation", nullptr}}), punctuation, "space"},
      {with("rendering", {{"subtitle_punctuation", "none"}}), punctuation, "invalid"},
      {with("rendering", {{"remove_spoken_fillers", false}}),
       rendering(&RenderSettings::remove_spoken_fillers), "false"},
      {with("rendering", {{"remove_spoken_fillers", 0}}),
       rendering(&RenderSettings::remove_spoken_fillers), "true"},
      // The reflow: numbers and numeric text count, each clamped.
      {reflowed({{"enabled", false}}), reflow(&ReflowSettings::enabled), "false"},
      {reflowed({{"enabled", 0}}), reflow(&ReflowSettings::enabled), "true"},
      {reflowed({{"target_characters", 3}}), reflow(&ReflowSettings::target), "8"},
      {reflowed({{"target_characters", "12.9"}}), reflow(&ReflowSettings::target), "12"},
      {reflowed({{"minimum_characters", 1}}), reflow(&ReflowSettings::minimum), "4"},
      {reflowed({{"target_characters", 30}}), reflow(&ReflowSettings::maximum), "30"},
      {reflowed({{"maximum_characters", "x"}}), reflow(&ReflowSettings::maximum), "22"},
      {reflowed({{"lines_per_cue", 5}}), reflow(&ReflowSettings::lines_per_cue), "2"},
      {reflowed({{"lines_per_cue", 0}}), reflow(&ReflowSettings::lines_per_cue), "1"},
      {reflowed({{"merge_gap_seconds", -1}}), reflow(&ReflowSettings::merge_gap_seconds), "0.0"},
      {reflowed({{"merge_gap_seconds", nullptr}}), reflow(&ReflowSettings::merge_gap_seconds),
       "0.22"},
      // The cutting section: a present value that is no number reads 0, then the clamp.
      {with("cutting", {{"single_pass_final_render", false}}),
       cutting(&CutSettings::single_pass_final_render), "false"},
      {with("cutting", {{"single_pass_final_render", nullptr}}),
       cutting(&CutSettings::single_pass_final_render), "false"},
      {with("cutting", {{"single_pass_final_render", 0}}),
       cutting(&CutSettings::single_pass_final_render), "true"},
      {with("cutting", {{"semantic_end_extension_seconds", 2.5}}),
       cutting(&CutSettings::semantic_end_extension_seconds), "2.5"},
      {with("cutting", {{"semantic_end_extension_seconds", -3}}),
       cutting(&CutSettings::semantic_end_extension_seconds), "0.0"},
      {with("cutting", {{"semantic_end_extension_seconds", nullptr}}),
       cutting(&CutSettings::semantic_end_extension_seconds), "0.0"},
      {with("cutting", {{"tail_padding_seconds", "2"}}),
       cutting(&CutSettings::tail_padding_seconds), "2.0"},
      {with("cutting", {{"tail_padding_seconds", -1}}), cutting(&CutSettings::tail_padding_seconds),
       "0.0"},
      {with("cutting", {{"audio_fade_out_seconds", 0.4}}),
       cutting(&CutSettings::audio_fade_out_seconds), "0.4"},
      {with("cutting", {{"audio_fade_out_seconds", -1}}),
       cutting(&CutSettings::audio_fade_out_seconds), "-1.0"},
  };
  // Each row goes through ClipSettings::from_config as a whole, so it also checks that the section
  // is found under its name in the configuration.
  for (const Row& row : rows) {
    // All rows fail at the same EXPECT line, so the configuration in the trace is what identifies
    // the row.
    SCOPED_TRACE(row.config.dump());
    EXPECT_EQ(row.read(ClipSettings::from_config(row.config)), row.expected);
  }
}

TEST(ClipSettings, FontsAndFillerWordsAreKeptAsConfigured) {
  // RenderSettings::from_config takes the whole configuration and looks up the rendering section
  // itself, which is why the values are wrapped here as well.
  const RenderSettings settings = RenderSettings::from_config(
      with("rendering", {{"font_file", "/fonts/a.ttf"},
                         {"subtitle_font", "vosket_sans"},
                         {"spoken_filler_words", Json::array({"那个", 3, "就是"})}}));
  EXPECT_EQ(settings.font_file, "/fonts/a.ttf");
  EXPECT_EQ(settings.subtitle_font, "vosket_sans");
  // An entry that is no text is dropped instead of being turned into "3", and the remaining words
  // keep their order.
  EXPECT_EQ(settings.spoken_filler_words, (std::vector<std::string>{"那个", "就是"}));
}

TEST(ClipSettings, DurationBoundsAreTheAnalysisSections) {
  const Json config{{"analysis", {{"minimum_clip_seconds", 70}, {"maximum_clip_seconds", 120}}},
                    {"cutting", {{"tail_padding_seconds", 10}}}};
  const ClipSettings settings = ClipSettings::from_config(config);
  // The final bounds come from the analysis section, and the core bounds from the whole
  // configuration, because the tail padding of the cutting section enters into them.
  EXPECT_EQ(settings.final_duration, clip_duration::clip_duration_bounds(config, "analysis"));
  EXPECT_EQ(settings.core_duration, clip_duration::analysis_core_duration_bounds(config));
  // The padding is taken off the maximum: 120 - 10 = 110. This fixed number guards the
  // subtraction, which the two comparisons with clip_duration would not notice if it changed
  // there.
  EXPECT_EQ(settings.core_duration.maximum, 110.0);
}

// The match is exact: another case, as in "Keep", and the empty text both give no value. The
// caller therefore has to handle the empty result, as the punctuation reader above does.
TEST(ClipSettings, PunctuationModesAreSpaceAndKeepOnly) {
  EXPECT_EQ(punctuation_mode("space"), PunctuationMode::space);
  EXPECT_EQ(punctuation_mode("keep"), PunctuationMode::keep);
  EXPECT_EQ(punctuation_mode("Keep"), std::nullopt);
  EXPECT_EQ(punctuation_mode(""), std::nullopt);
}

}  // namespace
}  // namespace vosketra::clip_settings
