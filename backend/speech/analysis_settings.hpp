// The analysis section of the configuration as the clip analysis reads it: the model asked,
// its limits, the clip count and score it must meet, the preferred clip lengths and the local
// fallback. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.hpp"

namespace vosketra::analysis_settings {

// config.analysis, its defaults written once. The settings without a default are the ones a
// model request cannot do without; they are nullopt when missing or unreadable, and
// `required` says so in the product's words.
struct AnalysisSettings {
  // As stored, a number or null in its JSON text ("" for null); nullopt when missing.
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string thinking = "enabled";
  // Numbers or numeric texts, cut toward zero.
  std::optional<std::int64_t> retry_attempts;
  std::optional<std::int64_t> max_output_tokens;
  // Numbers or numeric texts.
  std::optional<double> maximum_clips_per_segment;
  std::optional<double> minimum_score;
  double preferred_minimum_clip_seconds = 60;
  double preferred_maximum_clip_seconds = 180;
  std::int64_t cross_segment_context_segments = 20;
  bool fallback_to_local_rules = true;
};

inline constexpr std::string_view kDefaultProvider = "doubao";
// What the local fallback asks of a clip when no minimum score is configured.
inline constexpr double kDefaultMinimumScore = 70;

// config.analysis (a missing or non-object section reads as empty). Texts: missing stays
// nullopt, anything else as_text; `thinking` takes its default when missing, null or empty.
// Numbers that may be written as text (the counts, scores and preferred lengths) take a JSON
// number or a numeric text and nothing else; cross_segment_context_segments takes a JSON
// number only; fallback_to_local_rules counts only as a JSON boolean. Never throws.
AnalysisSettings analysis_settings(const Json& config);

// The provider asked for: trimmed, lower case, "doubao" when missing or empty.
std::string requested_provider(const AnalysisSettings& settings);

// The model asked for, "" when missing.
std::string requested_model(const AnalysisSettings& settings);

// The value of a setting a model request cannot do without. Throws ValueError
// "配置缺少analysis.<key>" when it is nullopt.
template <class T>
T required(const std::optional<T>& value, std::string_view key);

}  // namespace vosketra::analysis_settings
