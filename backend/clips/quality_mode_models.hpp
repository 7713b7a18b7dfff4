// The two model steps of the quality-mode planner: the global rank of plans over recalled
// candidate ids and the independent review of the assembled clips. Each step retries with a
// back-off and a repair request after an unusable answer. Safe from any thread on distinct
// inputs; each call makes its own client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "speech/analyzer_review.hpp"

namespace vosketra::quality_mode {

// A whole-number setting of `section` clamped to minimum..maximum; `fallback` when it is
// missing or holds no number.
std::int64_t clamped_setting(const Json& config, std::string_view section, std::string_view key,
                             std::int64_t fallback, std::int64_t minimum, std::int64_t maximum);

struct RankResult {
  Json clips = Json::array();  // the answer's `clips` entries that are objects
  Json record;                 // request.rank, status completed
};

// Asks the ranking model (purpose analysis, thinking disabled) for plans over the recalled
// candidates. Throws QualityModeError "高质量模式全局主选失败：…" when every attempt failed;
// the client's creation failing reaches the caller as it is.
RankResult request_global_rank(const Json& candidates, const Json& product, const Json& config,
                               std::string_view ai_task_id, const logging::Logger& logger,
                               const analyzer::Timing& timing);

struct ReviewResult {
  Json kept = Json::array();
  Json rejected = Json::array();  // each with its rejection_reason
  Json record;                    // request.independent_review, without distinctness
};

// The independent review of the assembled clips: not_needed without clips, disabled when
// candidate_review.enabled is false, else every clip gets its independent_review and is kept
// or rejected. Every attempt failing keeps all clips as unavailable. Only the client's
// creation throws.
ReviewResult review_plans(Json clips, const Json& product, const Json& config,
                          std::string_view ai_task_id, const logging::Logger& logger,
                          const analyzer::Timing& timing);

}  // namespace vosketra::quality_mode
