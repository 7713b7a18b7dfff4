// The opening review: the first seconds of the top-ranked final clips of a segment are
// sampled with FFmpeg and judged by a multimodal model through the vendor cloud; the verdict
// is written into each clip's quality report and, under fail-closed, fails it. One clip and
// one cloud call at a time; reports are rewritten without a lock (the last writer wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::opening_review {

// Every expected failure of the review; the message is the Chinese text shown to the user.
VOSKETRA_DECLARE_ERROR(OpeningReviewError, ::vosketra::Error);

inline constexpr std::string_view kSampleFolderPrefix = "vosketra-opening-";
inline constexpr std::string_view kSampleFileName = "opening.mp4";
inline constexpr std::uintmax_t kMaximumSampleBytes = 2'500'000;

// The model's answer text parsed (code fences dropped, else the outermost {...} cut out)
// and checked into the review result without the reply's provider fields. Throws
// OpeningReviewError with the first problem.
Json parse_review_answer(std::string_view answer);

// Reviews the top-ranked finals of a clips folder (fast mode 1, quality mode 2, widened to
// 3 when those disagree), writes each verdict into its quality report and returns the folder
// summary; {status "disabled", total_videos} when the review is off. A clip that cannot be
// reviewed gets the `unavailable` result. Throws OpeningReviewError for an unreadable
// analysis or final record or a missing quality report, and CloudGatewayError when the
// gateway cannot be built. Blocks for FFmpeg and the cloud call.
Json opening_review_directory(const std::filesystem::path& clips_dir,
                              const std::filesystem::path& analysis_path, const Json& config,
                              const logging::Logger& logger);

// The folder review of every clips/segment_* folder with a `final` folder, with
// processed/<segment>/analysis.json; returns the session summary. Throws OpeningReviewError
// "会话中没有可复核的最终成片" when there is none, or a folder's error.
Json opening_review_session(const std::filesystem::path& session_dir, const Json& config,
                            const logging::Logger& logger);

}  // namespace vosketra::opening_review
