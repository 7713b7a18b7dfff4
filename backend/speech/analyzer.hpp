// Clip candidate analysis of recording segments: one transcript.json gives the segment's
// analysis.json (model answer, validation, independent review, rule fallback, provenance);
// a session's transcripts give analysis_manifest.json; plus the model access check.
// No lock: one segment is analysed by one thread; files are replaced atomically.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/clip_duration.hpp"
#include "config/session_layout.hpp"
#include "speech/analysis_settings.hpp"
#include "speech/analyzer_error.hpp"
#include "speech/analyzer_records.hpp"
#include "speech/analyzer_review.hpp"

namespace vosketra::analyzer {

inline constexpr int ANALYSIS_STRATEGY_VERSION = 4;
inline constexpr int ANALYSIS_CACHE_SIGNATURE_VERSION = 1;
inline constexpr std::string_view kLoggerName = "vosket.analyzer";
inline constexpr std::string_view kAnalysisFile = session_layout::kAnalysisFileName;
inline constexpr std::string_view kManifestFile = "analysis_manifest.json";

// The resolved transcript with only its usable lines. Throws AnalyzerError "字幕文件不存在：…",
// "transcript.json格式错误：第N行", "无法读取字幕：…", "字幕根节点必须是JSON对象",
// "字幕缺少segments数组" or "字幕中没有可分析的有效内容".
AnalysisTranscript read_transcript(const std::filesystem::path& path);

// The core range the prompt asks for (clip_duration::analysis_core_duration_bounds).
clip_duration::DurationBounds analysis_clip_limits(const Json& config);

// (system prompt, user prompt); byte-stable for the same transcript, context, lock and
// settings. Throws ValueError when analysis.maximum_clips_per_segment or minimum_score is
// missing.
std::pair<std::string, std::string> build_prompts(
    const AnalysisTranscript& transcript, const analysis_settings::AnalysisSettings& settings,
    const Json& config, const std::optional<Json>& locked_product = {});

// SHA-256 (64 lower-case hex digits) of the canonical request: versions, both prompts and
// the whole analysis and candidate_review sections.
std::string analysis_request_signature(const std::string& system_prompt,
                                       const std::string& user_prompt, const Json& config);

// Asks the analysis model with retries: (validated ModelAnalysis, request record). Throws
// AnalyzerError when every attempt failed or the key was refused; ValueError for a missing
// analysis.retry_attempts or max_output_tokens; other failures as they are.
std::pair<Json, Json> request_model_analysis(const AnalysisTranscript& transcript,
                                             const analysis_settings::AnalysisSettings& settings,
                                             const Json& config, const logging::Logger& logger,
                                             const std::optional<Json>& locked_product = {},
                                             const Timing& timing = {});

// analysis.json beside the transcript.
std::filesystem::path output_path_for_transcript(const std::filesystem::path& transcript);

// Now, to the second: local with offset, and UTC.
std::string local_time_iso(const platform::Clock& clock = platform::real_clock());
std::string utc_time_iso(const platform::Clock& clock = platform::real_clock());

// How an analysis call treats a stored analysis and what it writes.
struct AnalyzeOptions {
  // Analyse again even when a completed record with the same request signature exists.
  bool force = false;
  // Return the prompt sizes and signature, call no model and write nothing.
  bool dry_run = false;
};

// Analyses one transcript and returns analysis.json as written; a completed record of this
// strategy with the same request signature is returned unchanged unless forced; a dry run
// returns {status dry_run, segment_count, system_prompt_characters, user_prompt_characters,
// request_signature} and writes nothing. A failure after the processing record marks it
// failed and propagates.
Json analyze_transcript(const std::filesystem::path& transcript, const Json& config,
                        const logging::Logger& logger, const AnalyzeOptions& options = {},
                        const std::optional<Json>& locked_product = {}, const Timing& timing = {});

// processed/segment_*/transcript.json of a session, sorted. Throws AnalyzerError
// "会话目录不存在：…", "会话还没有processed目录" or "没有找到可分析的transcript.json".
std::vector<std::filesystem::path> find_session_transcripts(const std::filesystem::path& session);

// Analyses every transcript of a session in order under one session product and returns
// the manifest (written to processed/analysis_manifest.json except in a dry run). A failed
// segment is counted and listed; the run goes on.
Json analyze_session(const std::filesystem::path& session, const Json& config,
                     const logging::Logger& logger, const AnalyzeOptions& options = {},
                     const Timing& timing = {});

// Checks model access: the signed-in cloud account in cloud mode, else the direct service's
// model list holding analysis.model. Returns true or throws AnalyzerError; never logs a key.
bool check_api_key(const Json& config, const logging::Logger& logger);

// Asks for the direct-mode key on the terminal without echo and stores it. Throws
// AnalyzerError for a refused key or a missing input.
void configure_api_key();

}  // namespace vosketra::analyzer
