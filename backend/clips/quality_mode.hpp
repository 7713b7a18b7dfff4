// The quality-mode planner: a whole session's transcripts so far become up to two montage
// clips of passages from anywhere in the session, ranked by one model over locally recalled
// candidate ids, checked by an independent second model, and written as the analysis.json of
// the segment just processed (schema 2). Model answers only ever pick among local candidates.
// No lock: one segment is planned by one thread; files are replaced atomically.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "clips/quality_mode_recall.hpp"
#include "speech/analyzer.hpp"
#include "speech/analyzer_review.hpp"

namespace vosketra::quality_mode {

inline constexpr int QUALITY_STRATEGY_VERSION = 5;
inline constexpr int QUALITY_CACHE_SIGNATURE_VERSION = 1;
inline constexpr int kMaximumClips = 2;

// The product the plan is made for: a copy of the locked product, or {key unknown,
// name 未知商品, approval_safe false} without one.
Json product_record(const std::optional<Json>& locked_product);

// SHA-256 (lower-case hex) of the canonical {signature_version, strategy_version,
// index_signature, product, analysis, candidate_review} of a plan.
std::string quality_request_signature(const std::string& index_signature, const Json& product,
                                      const Json& config);

// Plans the session of `transcript_path` and returns its analysis.json record, written beside
// the transcript. A completed record of this strategy with the same index and request
// signatures is returned unchanged unless forced. A dry run returns the unwritten record
// with status dry_run and calls no model. Throws QualityModeError for an empty index
// ("整场字幕索引为空，无法生成高质量混剪") or recall ("本地粗召回没有找到可用素材"); a
// failure after the processing record is written marks it failed and propagates. A failing
// rank or review never fails the plan.
Json analyze_quality_session(const std::filesystem::path& transcript_path,
                             const std::filesystem::path& session_dir, const Json& config,
                             const logging::Logger& logger,
                             const analyzer::AnalyzeOptions& options = {},
                             const std::optional<Json>& locked_product = {},
                             const analyzer::Timing& timing = {});

}  // namespace vosketra::quality_mode
