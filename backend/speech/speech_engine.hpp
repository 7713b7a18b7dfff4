// The speech-recognition engine object: anything that turns an audio file into an engine
// result. Cloud, direct and local engines and the fallback wrapper all implement it.
// An engine is used from one thread at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json_text.hpp"
#include "base/logging.hpp"

namespace vosketra::speech_engine {

class SpeechEngine {
 public:
  SpeechEngine() = default;
  SpeechEngine(const SpeechEngine&) = delete;
  SpeechEngine& operator=(const SpeechEngine&) = delete;
  virtual ~SpeechEngine() = default;

  // Recognises `audio` and returns the engine result {`text`, `segments` (each `id`,
  // `start`, `end`, `text`, `avg_logprob`, `no_speech_prob`, `words`), `language`, and
  // `cloud_ai_task_id` from the managed cloud only}. Blocks; throws the engine's own error.
  virtual Json transcribe(const std::filesystem::path& audio, const Json& options) = 0;

  // The engine record of the engine that served the last call, when the engine can tell
  // (the fallback wrapper can); nullopt otherwise.
  virtual std::optional<Json> active_model_info() const { return std::nullopt; }

  // Frees what the engine holds; the engine is not used afterwards.
  virtual void release(const logging::Logger& /*logger*/) {}
};

}  // namespace vosketra::speech_engine
