// Direct cloud speech recognition: the speech service's protocol, its key, and the audio
// compression and reply normalisation that the vendor cloud's managed recognition reuses.
// Stateless functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::cloud_asr {

// The module's error. The transcriber's fallback wrapper switches to a local engine on it.
VOSKETRA_DECLARE_ERROR(CloudASRError, ::vosketra::Error);

// Compresses `audio` with FFmpeg into mono 16 kHz Opus at `bitrate` (such as "32k") and
// returns `output`. Throws CloudASRError when FFmpeg fails or writes nothing.
std::filesystem::path compress_audio_for_upload(const std::filesystem::path& audio,
                                                const std::filesystem::path& output,
                                                const std::string& bitrate);

// Turns the speech service's reply body into the engine result (see speech_engine.hpp).
// Throws CloudASRError for a reply that carries no usable recognition.
Json normalize_cloud_response(const Json& reply);

}  // namespace vosketra::cloud_asr
