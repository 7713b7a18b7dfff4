/*
 * Reads the automation section into a plain struct that is complete whatever the configuration
 * holds. Each value goes through a typed reader that falls back to the struct's own default when
 * the stored type does not fit. Numbers are then raised to their floors, and the preview length is
 * held within a range, so callers need no checks of their own.
 */
#include "config/automation_settings.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/json_text.hpp"

namespace vosketra::automation_settings {
namespace {

constexpr double kMinimumPreviewSeconds = 5;
constexpr double kMaximumPreviewSeconds = 60;

// Nothing is converted: the text "false" or the number 0 leaves a switch at its fallback.
bool boolean_or(const Json& section, std::string_view key, bool fallback) {
  const Json* value = json_text::member(section, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// Fractions and texts are no whole numbers.
std::int64_t whole_or(const Json& section, std::string_view key, std::int64_t fallback) {
  const Json* value = json_text::member(section, key);
  return value != nullptr && json_text::is_integer(*value) ? value->get<std::int64_t>() : fallback;
}

}  // namespace

AutomationSettings automation_settings(const Json& config) {
  const Json& section = json_text::object_or_empty(config, "automation");
  // An untouched instance supplies the fallbacks, so a default is changed in the struct's
  // initialisers and nowhere here. The floors below still apply to it.
  const AutomationSettings defaults;
  AutomationSettings settings;
  settings.process_after_recording =
      boolean_or(section, "process_after_recording", defaults.process_after_recording);
  settings.process_completed_segments_immediately =
      boolean_or(section, "process_completed_segments_immediately",
                 defaults.process_completed_segments_immediately);
  settings.require_recording_confirmation = boolean_or(section, "require_recording_confirmation",
                                                       defaults.require_recording_confirmation);

  const double preview = json_text::number_or(section, "recording_preview_seconds",
                                              defaults.recording_preview_seconds);
  // The finite check comes first because clamp would pass NaN through. Stored values of 3, 12.5
  // and 90 give 5, 12.5 and 60.
  settings.recording_preview_seconds =
      std::clamp(std::isfinite(preview) ? preview : defaults.recording_preview_seconds,
                 kMinimumPreviewSeconds, kMaximumPreviewSeconds);
  settings.segment_poll_seconds = std::max(
      1.0, json_text::number_or(section, "segment_poll_seconds", defaults.segment_poll_seconds));
  settings.manual_import_poll_seconds =
      std::max(1.0, json_text::number_or(section, "manual_import_poll_seconds",
                                         defaults.manual_import_poll_seconds));
  // The floor differs from the default: a missing value gives 8, while a stored 1 gives 2.
  settings.manual_import_stable_seconds =
      std::max(2.0, json_text::number_or(section, "manual_import_stable_seconds",
                                         defaults.manual_import_stable_seconds));

  settings.recover_incomplete_segments_on_start =
      boolean_or(section, "recover_incomplete_segments_on_start",
                 defaults.recover_incomplete_segments_on_start);
  // The template argument is spelled out because the literal is an int and whole_or returns a
  // 64-bit value, which max cannot deduce together. A stored -4 becomes 0.
  settings.recovery_max_segments = std::max<std::int64_t>(
      0, whole_or(section, "recovery_max_segments", defaults.recovery_max_segments));
  settings.automatic_retry_max_attempts = std::max<std::int64_t>(
      1, whole_or(section, "automatic_retry_max_attempts", defaults.automatic_retry_max_attempts));
  settings.render_subtitles = boolean_or(section, "render_subtitles", defaults.render_subtitles);
  return settings;
}

}  // namespace vosketra::automation_settings
