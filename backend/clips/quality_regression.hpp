// The quality regression report: every final clip a person accepted is checked again
// against the structural rules (video, passed quality report, subtitles, product, duration,
// tail margin), and the share that still holds is reported. Reads only; stateless and safe
// from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json_text.hpp"

namespace vosketra::quality_regression {

inline constexpr std::string_view kReportFileName = "quality_regression.json";

// The clip entry of one review state: {review, metadata, video, product_key,
// duration_seconds, subtitle_count, passed, errors, warnings}. Unreadable files count as
// empty records. Never throws for the files' sake.
Json inspect_accepted_clip(const std::filesystem::path& review_path, const Json& config);

// The report over every accepted review state at
// */*/*/clips/segment_*/final/clip_*_final.review.json under the recordings root (backups
// of the acceptance migration left out), in path order. Writes nothing.
Json build_quality_regression_report(const std::filesystem::path& recordings_root,
                                     const Json& config);

}  // namespace vosketra::quality_regression
