// Clip records from analysis: every candidate of a segment's analysis.json becomes one
// clip_NNN.json and one clip_NNN.srt (and, with single-pass rendering off, a cut
// clip_NNN.mp4), for one segment or for a whole session, with their manifests.
// Runs one clip after another and takes no lock; records are replaced atomically.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "clips/clip_settings.hpp"
#include "clips/cutter_encoding.hpp"
#include "clips/cutter_media.hpp"
#include "clips/cutter_subtitles.hpp"

namespace vosketra::cutter {

// Single-source candidates of the analysis, checked against the source's duration and the
// analysis core bounds, as normalised copies (start and end to 3 decimals, end clamped to
// the source, duration, integer id). Throws CutterError with the first problem.
std::vector<Json> validate_analysis(const Json& analysis, double source_duration,
                                    const clip_settings::ClipSettings& settings);

// Multi-source (quality-mode) candidates: ranges normalised with every source file probed,
// the clip duration within the final bounds. Throws CutterError with the first problem.
std::vector<Json> validate_source_range_analysis(const Json& analysis,
                                                 const clip_settings::ClipSettings& settings);

// Moves each candidate's end to the end of a spoken sentence, at most
// `cutting.semantic_end_extension_seconds` later, within the source and the final maximum.
void extend_to_sentence_boundary(std::vector<Json>& candidates, const std::vector<Cue>& lines,
                                 double source_duration,
                                 const clip_settings::ClipSettings& settings);

// Appends up to `cutting.tail_padding_seconds` after each candidate's spoken end and sets
// analysis_end, core_duration, tail_padding_seconds, end and duration.
void add_tail_padding(std::vector<Json>& candidates, double source_duration,
                      const clip_settings::ClipSettings& settings);

// The lines of the analysis's source transcript in file order; empty (never an error) when
// the transcript is missing or unreadable.
std::vector<Cue> read_transcript_segments(const Json& analysis);

// The lines that overlap [clip_start, clip_end), cut to it and moved to clip time.
std::vector<Cue> clip_subtitles(const std::vector<Cue>& lines, double clip_start, double clip_end);

// How one clip record is written: the encoder, and whether a completed record is made again.
struct ClipWrite {
  std::string encoder;
  // Write the record again even when a completed one exists.
  bool force = false;
  // Only an automatic encoder choice may fall back to libx264 (single-source cuts).
  Fallback fallback = Fallback::allowed;
};

// Writes (or reuses, unless forced) the single-source record of `candidate` and its SRT in
// `output_dir`; encodes clip_NNN.mp4 when single-pass rendering is off, with the source's
// audio when `has_audio`. Returns the record. A failure leaves the record "failed" and is
// raised; the temporary cut never stays.
Json render_clip(const std::filesystem::path& source, const Json& candidate,
                 const std::vector<Cue>& cues, const std::filesystem::path& output_dir,
                 const clip_settings::ClipSettings& settings, const ClipWrite& write,
                 bool has_audio, const logging::Logger& logger);

// Writes (or reuses when the ranges' fingerprint is unchanged, unless forced) the
// multi-source record of `candidate` and its SRT, completed at once. Returns the record.
Json prepare_multi_source_clip(const Json& candidate, const std::vector<Cue>& cues,
                               const std::filesystem::path& output_dir,
                               const clip_settings::ClipSettings& settings, const ClipWrite& write,
                               const logging::Logger& logger);

// How a cutting call treats finished clips and what it writes.
struct CutOptions {
  std::string encoder = std::string(kAutoEncoder);
  // Cut again even when a completed clip exists.
  bool force = false;
  // Validate and choose the encoder, creating nothing.
  bool dry_run = false;
};

// Cuts one analysis.json from `source` into `output_dir` (default: "clips" beside the
// analysis) and returns the folder manifest; a dry run only validates, chooses the encoder
// and returns the manifest with status "dry_run", creating nothing. Stops at the first
// failing clip and raises its error after the manifest has counted it.
Json cut_analysis(const std::filesystem::path& analysis_path, const std::filesystem::path& source,
                  const Json& config, const logging::Logger& logger,
                  const std::optional<std::filesystem::path>& output_dir = std::nullopt,
                  const CutOptions& options = {});

// One segment's work in a session: its analysis, its recording and its clips folder.
struct SessionJob {
  std::filesystem::path analysis;
  std::filesystem::path source;
  std::filesystem::path output_dir;
};

// Every processed/segment_*/analysis.json of the session in sorted order. Throws
// CutterError when the folders, a recording or every analysis are missing.
std::vector<SessionJob> find_session_jobs(const std::filesystem::path& session_dir);

// Cuts every analysed segment of the session and returns the session manifest
// (clips/manifest.json, not written in a dry run). Stops at the first failing segment.
Json cut_session(const std::filesystem::path& session_dir, const Json& config,
                 const logging::Logger& logger, const CutOptions& options = {});

}  // namespace vosketra::cutter
