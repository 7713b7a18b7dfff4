// The transcription section of the configuration as speech recognition reads it: the engine
// and its model, the cloud service, the subtitle line limits, the engine's call options and
// how long an idle engine is kept. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.hpp"

namespace vosketra::transcription_settings {

inline constexpr std::string_view kOpenAIWhisper = "openai-whisper";
inline constexpr std::string_view kCloudProvider = "volcengine";
inline constexpr std::string_view kCloudModel = "bigmodel";
inline constexpr std::string_view kLocalModel = "base";
inline constexpr std::string_view kLocalDevice = "cpu";
inline constexpr std::string_view kLocalComputeType = "int8";

// The limits of line building, from transcription.subtitle_* (any JSON number, never a
// boolean; anything else takes the default).
struct LineLimits {
  double max_characters = 18;
  double min_seconds = 1.0;
  double max_seconds = 6.5;
  double pause_seconds = 0.55;
  double soft_break_minimum_characters = 20;
};

// transcription.cloud. Texts are trimmed, nullopt when missing or null; where an empty text
// also falls back is each reader's rule, so the stored text is kept as it is.
struct CloudSettings {
  // False when `cloud` is present but no object: every cloud engine refuses to start then.
  bool valid = true;
  std::optional<std::string> provider;
  std::optional<std::string> endpoint;
  std::optional<std::string> resource_id;
  std::optional<std::string> upload_audio_bitrate;
  // Missing means on; a present value counts by its truth (null, false, 0, "" are off).
  bool fallback_to_local = true;
  double timeout_seconds = 600;   // any JSON number, at least 30
  double retry_attempts = 3;      // any JSON number, at least 1
  double maximum_upload_mb = 20;  // any JSON number, at least 0
};

// config.transcription, its defaults and floors written once.
struct TranscriptionSettings {
  // Trimmed; the default when missing or null (an empty text stays empty).
  std::string engine = std::string(kOpenAIWhisper);
  // Trimmed, nullopt when missing or null: the cloud and the local engines default apart.
  std::optional<std::string> model;
  std::optional<std::string> device;
  std::optional<std::string> compute_type;
  // Whitespace runs collapsed; "" when missing or null.
  std::string initial_prompt;
  // Trimmed; "zh" when missing, "" (detect) when null or blank.
  std::string language = "zh";
  // On when missing; a boolean as it is; any other value but null is on.
  bool word_timestamps = true;
  // The engine's own call options, as stored or their defaults, handed over unchanged.
  Json beam_size = 5;
  Json condition_on_previous_text = true;
  Json carry_initial_prompt = true;
  Json hallucination_silence_threshold = 2.0;
  Json word_timestamps_option = true;
  LineLimits line_limits;
  // Any JSON number, at least 30.
  double release_model_after_idle_seconds = 300;
  CloudSettings cloud;
};

// config.transcription (a missing or non-object section reads as empty). Never throws.
TranscriptionSettings transcription_settings(const Json& config);

// The trimmed `text`, or `fallback` when it is missing or empty.
std::string nonempty_or(const std::optional<std::string>& text, std::string_view fallback);

}  // namespace vosketra::transcription_settings
