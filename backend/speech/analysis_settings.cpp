/*
 * Reads the analysis section into an AnalysisSettings in one pass without failing on it: a value
 * that is missing or unreadable becomes nullopt or its default. The check comes later, when a
 * caller hands one of the optional settings to required, which throws and names the key. Callers
 * that can do without a value use requested_provider and requested_model, which give a text for a
 * missing setting too.
 */
#include "speech/analysis_settings.hpp"

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"

namespace vosketra::analysis_settings {
namespace {

// Only a missing key gives nullopt. A stored null becomes "", so it counts as present and required
// lets it pass.
std::optional<std::string> stored_text(const Json& section, std::string_view key) {
  const Json* value = json_text::member(section, key);
  return value == nullptr ? std::nullopt : std::optional(json_text::as_text(*value));
}

std::optional<double> stored_number(const Json& section, std::string_view key) {
  const Json* value = json_text::member(section, key);
  return value == nullptr ? std::nullopt : numbers::to_float(*value);
}

std::optional<std::int64_t> stored_count(const Json& section, std::string_view key) {
  const Json* value = json_text::member(section, key);
  return value == nullptr ? std::nullopt : numbers::to_int_truncated(*value);
}

}  // namespace

AnalysisSettings analysis_settings(const Json& config) {
  const Json& section = json_text::object_or_empty(config, "analysis");
  // A default-made object supplies the fallback values, so a change to a member initialiser in the
  // header takes effect here by itself.
  const AnalysisSettings defaults;
  AnalysisSettings settings;
  settings.provider = stored_text(section, "provider");
  settings.model = stored_text(section, "model");
  settings.thinking = json_text::text_or(section, "thinking", defaults.thinking);
  settings.retry_attempts = stored_count(section, "retry_attempts");
  settings.max_output_tokens = stored_count(section, "max_output_tokens");
  settings.maximum_clips_per_segment = stored_number(section, "maximum_clips_per_segment");
  settings.minimum_score = stored_number(section, "minimum_score");
  settings.preferred_minimum_clip_seconds = stored_number(section, "preferred_minimum_clip_seconds")
                                                .value_or(defaults.preferred_minimum_clip_seconds);
  settings.preferred_maximum_clip_seconds = stored_number(section, "preferred_maximum_clip_seconds")
                                                .value_or(defaults.preferred_maximum_clip_seconds);
  // number_or works in double, so the default 20 goes there and back unchanged, and a fraction is
  // cut: 5.7 gives 5.
  settings.cross_segment_context_segments = static_cast<std::int64_t>(
      json_text::number_or(section, "cross_segment_context_segments",
                           static_cast<double>(defaults.cross_segment_context_segments)));
  const Json* fallback = json_text::member(section, "fallback_to_local_rules");
  settings.fallback_to_local_rules = fallback != nullptr && fallback->is_boolean()
                                         ? fallback->get<bool>()
                                         : defaults.fallback_to_local_rules;
  return settings;
}

std::string requested_provider(const AnalysisSettings& settings) {
  const std::string provider = settings.provider && !settings.provider->empty()
                                   ? *settings.provider
                                   : std::string(kDefaultProvider);
  return text::to_lower(text::trim(provider));
}

std::string requested_model(const AnalysisSettings& settings) {
  return settings.model.value_or("");
}

template <class T>
T required(const std::optional<T>& value, std::string_view key) {
  if (!value) {
    throw ValueError("配置缺少analysis." + std::string(key));
  }
  return *value;
}

// The template's body stands in this source file, so other sources can link only against the types
// instantiated here; a setting of a further type needs its own line.
template std::string required(const std::optional<std::string>&, std::string_view);
template std::int64_t required(const std::optional<std::int64_t>&, std::string_view);
template double required(const std::optional<double>&, std::string_view);

}  // namespace vosketra::analysis_settings
