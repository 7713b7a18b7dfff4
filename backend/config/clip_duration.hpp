// The duration ranges every clip stage applies: the final range (60 to 180 s whatever the
// configuration says; configured values only narrow it) and the analysed core range that
// leaves room for the tail padding. Stateless; thread-safe.
#pragma once

#include <string_view>

#include "base/json_text.hpp"

namespace vosketra::clip_duration {

inline constexpr double HARD_MIN_CLIP_SECONDS = 60.0;
inline constexpr double HARD_MAX_CLIP_SECONDS = 180.0;

struct DurationBounds {
  double minimum = HARD_MIN_CLIP_SECONDS;
  double maximum = HARD_MAX_CLIP_SECONDS;
  bool operator==(const DurationBounds&) const = default;
};

// The final range from `section` of `config` (null or a non-object counts as empty):
// quality_control reads minimum_duration_seconds / maximum_duration_seconds, every other
// section minimum_clip_seconds / maximum_clip_seconds. A value counts only when it is a
// number (or numeric text) above 0; both are clamped into 60..180 and the maximum is never
// below the minimum. Never throws.
DurationBounds clip_duration_bounds(const Json& config = Json(),
                                    std::string_view section = "analysis");

// The core range: the analysis final range, its maximum less cutting.tail_padding_seconds
// (same reading rule, default 0) but never below the minimum. Never throws.
DurationBounds analysis_core_duration_bounds(const Json& config = Json());

}  // namespace vosketra::clip_duration
