// What makes a model's clip candidates safe to cut: snapping to subtitle boundaries,
// rejection and overlap de-duplication, the independent review by a second model, and the
// keyword-rule candidates used when the analysis model keeps failing.
// Stateless apart from the review's model calls; safe from any thread on distinct inputs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::analyzer {

// The clock that times each model request and the sleeper of the back-off between attempts.
struct Timing {
  platform::Clock* clock = &platform::real_clock();
  platform::Sleeper* sleeper = &platform::real_sleeper();
};

// A transcript.json as analysed: the document with `segments` replaced by the usable lines,
// each {start, end, text}, times to 3 decimals.
struct AnalysisTranscript {
  std::filesystem::path path;  // resolved
  Json document;
  // The previous segment's last lines (context::previous_transcript_segments); empty if none.
  Json previous_context = Json::array();

  const Json& lines() const { return document["segments"]; }
  // `cloud_ai_task_id` as text, "" when missing.
  std::string cloud_ai_task_id() const;
};

// The reply's usage {prompt_tokens, completion_tokens, total_tokens}, null where missing.
Json reply_usage(const Json& reply);

// One line per subtitle, "[12.000-15.500] text", joined by line feeds.
std::string transcript_prompt_text(const Json& lines);

// The boundary closest to `time`; on a tie the earlier one. `boundaries` sorted, not empty.
double nearest_boundary(double time, const std::vector<double>& boundaries);

// The overlap of two {start, end} clips divided by the shorter duration; 0 when that
// duration is not positive.
double overlap_ratio(const Json& first, const Json& second);

// (kept clips numbered 1.. in start order, rejected candidates) of a validated
// ModelAnalysis. Throws ValueError when analysis.minimum_score or
// analysis.maximum_clips_per_segment is missing; never rejects by throwing.
std::pair<Json, Json> validate_and_deduplicate(const Json& model_analysis,
                                               const AnalysisTranscript& transcript,
                                               const Json& config);

// The independent review of the kept clips: (kept clips, rejected clips, review record);
// every clip gets its `independent_review` unless the review is off. Model failures end in
// the `unavailable` record after candidate_review.retry_attempts; only the client's creation
// (e.g. no direct-mode key) throws.
std::tuple<Json, Json, Json> review_candidates(Json clips, const AnalysisTranscript& transcript,
                                               const Json& config, const logging::Logger& logger,
                                               const Timing& timing = {});

// Up to 3 conservative keyword-rule candidates as a ModelAnalysis-shaped object, product
// from `locked_product` ({key, name}) else unknown. Never calls a model; never throws on a
// usable transcript.
Json local_fallback_analysis(const AnalysisTranscript& transcript, const Json& config,
                             const std::optional<Json>& locked_product = {});

}  // namespace vosketra::analyzer
