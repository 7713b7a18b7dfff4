/*
 * Turns the transcription section of a configuration into a typed settings value, keeping nothing
 * between calls. Fallbacks come from default-constructed structs, so a default is changed in the
 * struct and not in the reading code. Texts go through a helper that tells a missing value from an
 * empty one, call options are copied as raw JSON, and some numbers get a floor after their default
 * is applied. The cloud part is read from the transcription section already selected, not from the
 * whole configuration.
 */
#include "speech/transcription_settings.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/text.hpp"

namespace vosketra::transcription_settings {
namespace {

// A missing key and a null both give nullopt, while a blank text such as "  " gives an engaged "",
// so callers can still treat the two differently.
std::optional<std::string> trimmed_text(const Json& section, std::string_view key) {
  const Json* value = json_text::member(section, key);
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  return text::trim(json_text::as_text(*value));
}

// A present value, null included, as it is stored.
Json stored_or(const Json& section, std::string_view key, Json fallback) {
  const Json* value = json_text::member(section, key);
  return value != nullptr ? *value : std::move(fallback);
}

LineLimits read_line_limits(const Json& section) {
  const LineLimits defaults;
  LineLimits limits;
  limits.max_characters =
      json_text::number_or(section, "subtitle_max_characters", defaults.max_characters);
  limits.min_seconds = json_text::number_or(section, "subtitle_min_seconds", defaults.min_seconds);
  limits.max_seconds = json_text::number_or(section, "subtitle_max_seconds", defaults.max_seconds);
  limits.pause_seconds =
      json_text::number_or(section, "subtitle_pause_seconds", defaults.pause_seconds);
  limits.soft_break_minimum_characters = json_text::number_or(
      section, "subtitle_soft_break_minimum_characters", defaults.soft_break_minimum_characters);
  return limits;
}

CloudSettings read_cloud(const Json& transcription) {
  const CloudSettings defaults;
  CloudSettings cloud;
  const Json* stored = json_text::member(transcription, "cloud");
  // A present null counts as a non-object and clears the flag. The fields below are still filled,
  // since such a section reads as empty and yields the defaults.
  cloud.valid = stored == nullptr || stored->is_object();
  const Json& section = json_text::object_or_empty(transcription, "cloud");
  cloud.provider = trimmed_text(section, "provider");
  cloud.endpoint = trimmed_text(section, "endpoint");
  cloud.resource_id = trimmed_text(section, "resource_id");
  cloud.upload_audio_bitrate = trimmed_text(section, "upload_audio_bitrate");
  const Json* fallback = json_text::member(section, "fallback_to_local");
  // The missing case is split off first so that it takes the default; a stored null goes on to the
  // truth test and turns the fallback off.
  cloud.fallback_to_local =
      fallback == nullptr ? defaults.fallback_to_local : json_text::truthy(fallback);
  // The floor comes after the default, so a stored 5 becomes 30 while a stored 90 stays 90.
  cloud.timeout_seconds =
      std::max(30.0, json_text::number_or(section, "timeout_seconds", defaults.timeout_seconds));
  cloud.retry_attempts =
      std::max(1.0, json_text::number_or(section, "retry_attempts", defaults.retry_attempts));
  cloud.maximum_upload_mb =
      std::max(0.0, json_text::number_or(section, "maximum_upload_mb", defaults.maximum_upload_mb));
  return cloud;
}

}  // namespace

TranscriptionSettings transcription_settings(const Json& config) {
  const Json& section = json_text::object_or_empty(config, "transcription");
  const TranscriptionSettings defaults;
  TranscriptionSettings settings;
  settings.engine = trimmed_text(section, "engine").value_or(defaults.engine);
  settings.model = trimmed_text(section, "model");
  settings.device = trimmed_text(section, "device");
  settings.compute_type = trimmed_text(section, "compute_type");
  settings.initial_prompt =
      text::collapse_whitespace(trimmed_text(section, "initial_prompt").value_or(""));
  // stored_or passes a stored null on, so null ends as "" and a missing key as "zh"; trimmed_text
  // would merge the two cases.
  settings.language =
      text::trim(json_text::as_text(stored_or(section, "language", defaults.language)));

  // This key is read twice: here as a plain switch, below as the raw option. A stored 0 is on
  // here, unlike in fallback_to_local, where 0 is off.
  const Json* switch_value = json_text::member(section, "word_timestamps");
  settings.word_timestamps =
      switch_value == nullptr ||
      (switch_value->is_boolean() ? switch_value->get<bool>() : !switch_value->is_null());
  settings.beam_size = stored_or(section, "beam_size", defaults.beam_size);
  settings.condition_on_previous_text =
      stored_or(section, "condition_on_previous_text", defaults.condition_on_previous_text);
  settings.carry_initial_prompt =
      stored_or(section, "carry_initial_prompt", defaults.carry_initial_prompt);
  settings.hallucination_silence_threshold = stored_or(section, "hallucination_silence_threshold",
                                                       defaults.hallucination_silence_threshold);
  settings.word_timestamps_option =
      stored_or(section, "word_timestamps", defaults.word_timestamps_option);

  settings.line_limits = read_line_limits(section);
  settings.release_model_after_idle_seconds =
      std::max(30.0, json_text::number_or(section, "release_model_after_idle_seconds",
                                          defaults.release_model_after_idle_seconds));
  settings.cloud = read_cloud(section);
  return settings;
}

// Does no trimming, so a text of blanks counts as non-empty; pass text that is already trimmed, as
// the optional settings are.
std::string nonempty_or(const std::optional<std::string>& text, std::string_view fallback) {
  return text && !text->empty() ? *text : std::string(fallback);
}

}  // namespace vosketra::transcription_settings
