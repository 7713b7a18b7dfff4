// Speech recognition to timed subtitles: choosing and loading the engine (managed cloud,
// direct cloud, or a local engine with fallback), building subtitle lines from the engine
// result, and writing transcript.json, transcript.txt, subtitle.srt and the session manifest.
// The registries are safe from any thread; an engine is used by one thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/session_layout.hpp"
#include "speech/speech_engine.hpp"
#include "speech/transcription_settings.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::transcriber {

VOSKETRA_DECLARE_ERROR(TranscriptionError, ::vosketra::Error);

using speech_engine::SpeechEngine;
using transcription_settings::LineLimits;
using transcription_settings::TranscriptionSettings;

inline constexpr std::string_view kLoggerName = "vosket.transcriber";
inline constexpr std::string_view kCloudAuto = "cloud-auto";
inline constexpr std::string_view kVolcengineAsr = "volcengine-asr";
inline constexpr std::string_view kFasterWhisper = "faster-whisper";
inline constexpr std::string_view kOpenAIWhisper = transcription_settings::kOpenAIWhisper;
inline constexpr std::string_view kTranscriptJson = session_layout::kTranscriptFileName;
inline constexpr std::string_view kTranscriptTxt = "transcript.txt";
inline constexpr std::string_view kSubtitleSrt = "subtitle.srt";
inline constexpr std::string_view kManifestName = "transcription_manifest.json";

// An engine object with the engine record it was loaded with.
struct LoadedEngine {
  std::unique_ptr<SpeechEngine> engine;
  Json record;
};

// ---- Local engines: outside components, plugged in by name -------------------------------

// What a local engine component is asked to load.
struct LocalEngineSettings {
  std::string model;
  std::string device;
  std::string compute_type;               // faster-whisper only
  std::filesystem::path download_folder;  // model_directory(config)
};

// An installed local engine component. `load` returns the loaded model as an engine; for
// faster-whisper its transcribe returns {segments, language} as the component yields them,
// which FasterWhisperAdapter turns into the engine result. `load` throws on failure.
struct LocalEngineComponent {
  std::optional<std::string> version;
  std::function<std::unique_ptr<SpeechEngine>(const LocalEngineSettings&)> load;
};

// Installs (or replaces) the component named `name` for this process.
void register_local_engine(std::string_view name, LocalEngineComponent component);
// Removes it; loading that engine then fails with its "not installed" message.
void unregister_local_engine(std::string_view name);
// The installed version of the component, or nullopt when it is not installed or unversioned.
std::optional<std::string> package_version(std::string_view component);

// ---- Seams filled by neighbouring modules ---------------------------------------------------

// Creates the vendor cloud's managed recognition engine; may throw the cloud client's error.
using ManagedEngineFactory =
    std::function<std::unique_ptr<SpeechEngine>(const Json& config, const logging::Logger&)>;
// Replaces the factory used in cloud mode (tests); an empty function restores the vendor
// cloud's GatewayASRAdapter.
void set_managed_engine_factory(ManagedEngineFactory factory);

// The learned correct terms of the correction vocabulary for a configuration.
using LearnedTermsSource = std::function<std::vector<std::string>(const Json& config)>;
// Installs the source; an empty function means no learned terms.
void set_learned_terms_source(LearnedTermsSource source);
// Installs the workspace's learned correction vocabulary as the source. Every program that
// builds speech engines (the monitor, the developer command line) calls it once at start.
void use_learned_vocabulary();

// The recognition prompt: the configured initial prompt, then "人工确认专有词：" and the
// learned terms (longest first, then by character codes) joined with "、"; "" when neither.
std::string recognition_prompt(const Json& config);
// The same from settings already read; `config` names the learned vocabulary.
std::string recognition_prompt(const TranscriptionSettings& settings, const Json& config);

// ---- Engine selection and lifetime --------------------------------------------------------

// Picks and loads the engine named by transcription.engine (see the selection rules in the
// .cpp). Throws TranscriptionError with the product's messages. Blocks while a local model
// loads.
LoadedEngine load_whisper_model(const Json& config, const logging::Logger& logger);

// Releases the engine (a fallback wrapper first releases its local engine the same way),
// drops it and logs that the memory is free. `engine` is empty afterwards.
void release_whisper_model(std::unique_ptr<SpeechEngine>& engine, const Json* record,
                           const logging::Logger& logger);

// A deep copy of `config` whose transcription carries the local fallback engine's settings.
// Throws TranscriptionError when local_fallback is not an object or names no local engine.
Json local_fallback_config(const Json& config);

// paths.models (default "models") under the data root, then "whisper"; created when missing.
std::filesystem::path model_directory(const Json& config);

// A loaded faster-whisper model as an engine object.
class FasterWhisperAdapter : public SpeechEngine {
 public:
  explicit FasterWhisperAdapter(std::unique_ptr<SpeechEngine> model);
  // Drops the options verbose, fp16 and carry_initial_prompt, and collects the model's
  // segments into the engine result. The model's errors reach the caller.
  Json transcribe(const std::filesystem::path& audio, const Json& options) override;
  void release(const logging::Logger& logger) override;

 private:
  std::unique_ptr<SpeechEngine> model_;
};

// A cloud engine whose first cloud failure (CloudASRError or CloudGatewayError) switches to
// a local engine for the rest of the wrapper's life. The factory runs on the first switch
// and again on the next call while it keeps failing.
class FallbackTranscriptionAdapter : public SpeechEngine {
 public:
  using Factory = std::function<LoadedEngine()>;

  FallbackTranscriptionAdapter(std::unique_ptr<SpeechEngine> primary, Json primary_record,
                               Factory fallback_factory, logging::Logger logger);

  // Other errors of the primary, and every error of the factory or the local engine, reach
  // the caller unchanged.
  Json transcribe(const std::filesystem::path& audio, const Json& options) override;
  std::optional<Json> active_model_info() const override;
  // Releases a loaded local engine (through release_whisper_model) and forgets it.
  void release(const logging::Logger& logger) override;

  bool primary_disabled() const { return primary_disabled_; }

 private:
  std::unique_ptr<SpeechEngine> primary_;
  Json primary_record_;
  Factory fallback_factory_;
  logging::Logger logger_;
  bool primary_disabled_ = false;
  std::unique_ptr<SpeechEngine> local_;
  Json local_record_;
  std::optional<Json> active_;
};

// ---- Subtitle lines and transcript files --------------------------------------------------

// The named options of every engine call, in the product's order.
Json engine_options(const Json& config);
Json engine_options(const TranscriptionSettings& settings, const Json& config);

// Subtitle lines from the engine's segments: regrouped words when `word_timestamps` is on and
// any word is usable, else one line per engine segment. Never throws for bad entries.
Json normalize_segments(const Json& segments, bool word_timestamps, const LineLimits& limits);
// The word regrouping alone (empty when no word is usable).
Json normalize_word_segments(const Json& segments, const LineLimits& limits);

struct OutputPaths {
  std::filesystem::path json;
  std::filesystem::path txt;
  std::filesystem::path srt;
};
OutputPaths output_paths(const std::filesystem::path& audio);

// The stored transcript when all three files exist and transcript.json is a completed
// object; nullopt otherwise. Never throws.
std::optional<Json> read_completed_transcript(const OutputPaths& paths);

// "HH:MM:SS,mmm": milliseconds rounded half to even, negative times as 0, hours widen.
std::string srt_timestamp(double seconds);
std::string build_srt(const Json& lines);
std::string build_readable_text(const Json& lines);

// How a transcription call treats finished transcripts.
struct TranscribeOptions {
  // Transcribe again even when the three finished files are there.
  bool force = false;
};

// Transcribes one audio.wav with `engine` and writes the three files beside it (reused
// unless forced). Returns the transcript.json document. Throws TranscriptionError for a
// missing or empty audio or a malformed result, and the engine's errors unchanged, after
// writing a failed record.
Json transcribe_audio(const std::filesystem::path& audio, const Json& config, SpeechEngine& engine,
                      const Json& engine_record, const logging::Logger& logger,
                      const TranscribeOptions& options = {});

// processed/segment_*/audio.wav files of more than 0 bytes, sorted by path.
std::vector<std::filesystem::path> find_session_audio(const std::filesystem::path& session);

// Transcribes every audio of the session with one engine, continuing past failures, and
// writes processed/transcription_manifest.json after each. Returns the manifest. Throws
// TranscriptionError for a missing session, processed folder or audio, or a failed load.
Json transcribe_session(const std::filesystem::path& session, const Json& config,
                        const logging::Logger& logger, const TranscribeOptions& options = {});

}  // namespace vosketra::transcriber
