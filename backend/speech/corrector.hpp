// Subtitle correction: proofreads the lines of one transcript.json with a chat model while
// every line keeps its id and timing, after applying the learned vocabulary; writes the
// corrected .json, .txt and .srt, a one-time backup and the correction.json report.
// No lock: one transcript is corrected by one thread; batches run one after another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::corrector {

VOSKETRA_DECLARE_ERROR(CorrectionError, ::vosketra::Error);

inline constexpr std::string_view kLoggerName = "vosket.corrector";
inline constexpr std::string_view kBackupFile = "transcript_whisper.json";
inline constexpr std::string_view kReportFile = "correction.json";
inline constexpr std::string_view kManifestFile = "correction_manifest.json";
inline constexpr int kStrategyVersion = 2;

// The clock that times each request and the sleeper of the back-off between attempts.
struct Timing {
  platform::Clock* clock = &platform::real_clock();
  platform::Sleeper* sleeper = &platform::real_sleeper();
};

struct OutputPaths {
  std::filesystem::path source_backup;
  std::filesystem::path report;
  std::filesystem::path txt;
  std::filesystem::path srt;
};

// Which lines go to the model: every line, or only the risky ones.
enum class SelectionMode { all, selective };

// The correction section as the proofreader reads it, its defaults written once.
struct CorrectionSettings {
  bool enabled = true;
  std::string provider;
  std::string model;
  std::string thinking = "enabled";
  SelectionMode mode = SelectionMode::all;
  double confidence_threshold = 0.9;
  double maximum_selected_ratio = 0.45;        // within 0..1
  std::int64_t minimum_selected_segments = 0;  // at least 0
  std::vector<std::string> risk_keywords;      // trimmed, none empty
  std::vector<std::string> glossary;           // each entry's trimmed text, empty ones kept
  std::int64_t retry_attempts = 3;
  std::int64_t max_output_tokens = 8000;
  std::int64_t batch_segments = 100;  // unchecked: a batch size of 0 or less is refused on use
  std::int64_t cross_segment_context_segments = 16;
  std::int64_t context_segments = 12;  // at least 0
};

// config.correction (a missing or non-object section reads as empty). `enabled` counts only
// as a JSON boolean; texts are taken as they stand (a number in its JSON form), null or
// missing takes the default; `mode` is selective only when it says so (any case, spaces
// around); the fractions take any JSON number; the counts take integers and the whole part
// of floats. Never throws.
CorrectionSettings correction_settings(const Json& config);

// The files beside a transcript.json.
OutputPaths output_paths(const std::filesystem::path& transcript);

// Whitespace runs collapsed, trimmed, and , ? ! : ; replaced by their full-width marks.
std::string normalize_text(std::string_view text);

// The resolved path and the document whose `segments` hold only usable lines, each with
// `id` = its position among the stored entries. Throws CorrectionError.
std::pair<std::filesystem::path, Json> read_transcript(const std::filesystem::path& path);

// (selected lines in transcript order, selection record) for the settings' mode.
std::pair<Json, Json> select_segments_for_correction(const Json& lines,
                                                     const CorrectionSettings& settings);

// A batch document: {"segments": lines to correct, "context_before": lines,
// "context_after": lines, "cloud_ai_task_id": text}. Returns (system text, user text). The
// glossary is the configured one, then the learned correct terms of `config`'s vocabulary.
std::pair<std::string, std::string> build_prompts(const Json& batch,
                                                  const CorrectionSettings& settings,
                                                  const Json& config);

// The normalised corrected text by id. Throws CorrectionError unless the reply is exactly
// {"segments": [{"id", "text"}, ...]} with the batch's ids in the batch's order.
std::map<std::int64_t, std::string> validate_response(const Json& reply, const Json& batch_lines);

// Requests one batch with retries; returns (text by id, request record). Throws
// CorrectionError, or the errors of the client's creation.
// `config` names the chat service (cloud mode, keys).
std::pair<std::map<std::int64_t, std::string>, Json> request_correction(
    const Json& batch, const CorrectionSettings& settings, const Json& config,
    const logging::Logger& logger, const Timing& timing = {});

// correction.enabled as a boolean; true when missing or not a boolean.
bool correction_enabled(const Json& config);

// How a correction call treats finished corrections.
struct CorrectOptions {
  // Correct again even when a completed report of this strategy is there.
  bool force = false;
};

// Corrects one transcript (or returns the stored report unless forced). Throws
// CorrectionError and the vocabulary's and file system's errors; a failure writes nothing
// but the backup.
Json correct_transcript(const std::filesystem::path& transcript, const Json& config,
                        const logging::Logger& logger, const CorrectOptions& options = {},
                        const Timing& timing = {});

// Corrects every processed/segment_*/transcript.json of a session in order and returns
// the correction_manifest.json document. Throws CorrectionError when there is nothing to do.
Json correct_session(const std::filesystem::path& session, const Json& config,
                     const logging::Logger& logger, const CorrectOptions& options = {},
                     const Timing& timing = {});

}  // namespace vosketra::corrector
