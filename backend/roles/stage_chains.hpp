// The two stage chains the segment processing queue runs for each segment: preparation
// through clip analysis (preprocess worker) and cutting through publishing and cleanup
// (render worker). Each chain runs on one worker thread; the queue serialises its jobs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "roles/processing_queue.hpp"
#include "speech/speech_engine.hpp"

namespace vosketra::stage_chains {

// The chains, with the speech model loaded through the transcriber's engine selection and
// segments judged by segment_check (through the probe cache, so an unchanged file is probed
// once per process).
processing_queue::StageChains make_stage_chains();

// Preparation, transcription, correction (skipped while correction.enabled is false), the
// product lock and filter and the analysis in the mode pinned for the session. The clip count
// to render, or nullopt when the segment ended early (filtered product, no clips) and its
// final status is written. Every stage error reaches the caller.
std::optional<int> run_preprocess_chain(processing_queue::SegmentProcessingQueue& queue,
                                        const processing_queue::PreprocessJob& job);

// Cutting, rendering, quality checks, opening review, publishing and, in fast mode, the
// delayed cleanup; writes `completed` with the counts. Throws the stage errors and
// SegmentProcessingError for a failed check, no durable final or nothing published when
// publishing does not wait for acceptance. A cleanup error is only logged.
void run_render_chain(processing_queue::SegmentProcessingQueue& queue,
                      const processing_queue::RenderJob& job);

// The speech model the queue keeps loaded: the transcriber's chosen engine, released through
// the transcriber when the queue lets it go. Throws TranscriptionError.
std::unique_ptr<speech_engine::SpeechEngine> load_speech_model(const Json& config,
                                                               const logging::Logger& logger);

// The details of a segment whose analysis kept no clip: clip_count 0, rejected_count,
// rejection_reasons (up to three, trimmed, cut to 500 characters) and no_clip_reason.
Json no_clip_details(const Json& analysis);

}  // namespace vosketra::stage_chains
