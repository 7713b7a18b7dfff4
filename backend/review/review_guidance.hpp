// The review recommendation split into its parts: the stored scores and verdicts it is decided
// from, and the decision itself, a pure function of them. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::review {

using Score = std::optional<int>;

// What the recommendation is decided from, read once from the clip record, its quality report
// and the configuration. Scores are guidance_score() values; texts are trimmed and lowered.
struct GuidanceInputs {
  Score primary;      // the analysis' own score
  Score independent;  // the independent candidate review's score
  std::string independent_status;
  bool fallback = false;                  // the selection used a fallback ranker
  std::optional<bool> provider_distinct;  // whether the reviewer's provider differs; unknown
  std::string report_status;              // the quality report's status
  Score opening_score;
  std::string opening_decision;
  Score opening_confidence;
  Score subtitle_readability;
  Score hook;
  Score product;
  Score evidence;
  Score audiovisual;
  Score coherence;
  Score duplicate;
  Score compliance;
  std::vector<std::string> risk_flags;  // at most 8, each cut to 80 characters
  int minimum_score = 75;               // analysis.minimum_score within 0..100
};

// The recommendation decided from GuidanceInputs.
struct GuidanceDecision {
  Score recommendation;
  Score content;
  Score business;
  Score technical;
  int confidence = 35;
  bool multimodal = false;
  std::string_view level;
  std::string_view label;
  std::vector<std::string> strengths;
  std::vector<std::string> deductions;
  std::vector<std::string> sources;
};

// The inputs stored in `clip_record`, its `quality_report` (an object, maybe empty) and
// `config`. Never throws for the records' own values.
GuidanceInputs gather_guidance_inputs(const Json& clip_record, const Json& quality_report,
                                      const Json& config);

// The weighted blend, its penalties and caps, and the level it earns. Pure.
GuidanceDecision decide_guidance(const GuidanceInputs& inputs);

}  // namespace vosketra::review
