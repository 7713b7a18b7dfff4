/*
 * Works out the shortest and longest clip length from configured wishes and fixed hard limits.
 * clip_duration_bounds reads two wishes from one section and clamps them;
 * analysis_core_duration_bounds starts from that result for analysis and takes the tail padding
 * off the maximum. Both keep the minimum at or below the maximum.
 */
#include "config/clip_duration.hpp"

#include <algorithm>
#include <string>

#include "base/numbers.hpp"

namespace vosketra::clip_duration {
namespace {

// The result refers into config or to the static empty object, so it must not outlive config.
const Json& section_of(const Json& config, std::string_view name) {
  static const Json kEmpty = Json::object();
  if (!config.is_object()) {
    return kEmpty;
  }
  const auto found = config.find(std::string(name));
  return found != config.end() && found->is_object() ? *found : kEmpty;
}

// Older configurations carry zeros, negative numbers and texts; all of them mean "not set".
double positive_or(const Json& section, std::string_view key, double fallback) {
  const auto found = section.find(std::string(key));
  if (found == section.end()) {
    return fallback;
  }
  const auto value = numbers::to_float(*found);
  // A NaN fails the comparison and takes the fallback too.
  return value && *value > 0 ? *value : fallback;
}

}  // namespace

DurationBounds clip_duration_bounds(const Json& config, std::string_view section_name) {
  const Json& section = section_of(config, section_name);
  const bool quality = section_name == "quality_control";
  const double wished_minimum =
      positive_or(section, quality ? "minimum_duration_seconds" : "minimum_clip_seconds",
                  HARD_MIN_CLIP_SECONDS);
  const double wished_maximum =
      positive_or(section, quality ? "maximum_duration_seconds" : "maximum_clip_seconds",
                  HARD_MAX_CLIP_SECONDS);
  DurationBounds bounds;
  bounds.minimum = std::clamp(wished_minimum, HARD_MIN_CLIP_SECONDS, HARD_MAX_CLIP_SECONDS);
  bounds.maximum = std::clamp(wished_maximum, HARD_MIN_CLIP_SECONDS, HARD_MAX_CLIP_SECONDS);
  // On conflict the minimum wins: wishes of 120 and 90 give 120..120, and 30 and 45 both clamp to
  // 60.
  bounds.maximum = std::max(bounds.maximum, bounds.minimum);
  return bounds;
}

DurationBounds analysis_core_duration_bounds(const Json& config) {
  DurationBounds bounds = clip_duration_bounds(config, "analysis");
  const double tail_padding =
      positive_or(section_of(config, "cutting"), "tail_padding_seconds", 0.0);
  // With 60..180 and a padding of 5 the core is 60..175. With 100..110 and a padding of 20 the
  // maximum would be 90, so it is raised back to 100.
  bounds.maximum = std::max(bounds.maximum - tail_padding, bounds.minimum);
  return bounds;
}

}  // namespace vosketra::clip_duration
