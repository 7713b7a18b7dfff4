// The cloud-mode model and speech clients: GatewayOpenAIClient (the chat client through
// /v1/ai/chat) and GatewayASRAdapter (speech recognition through /v1/ai/transcribe, with a
// compressed-audio cache beside the WAV). Each object belongs to one thread; the audio cache
// is guarded process-wide, and across processes by an atomic move.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "speech/chat_client.hpp"
#include "speech/cloud_gateway.hpp"
#include "speech/speech_engine.hpp"

namespace vosketra::cloud_proxies {

inline constexpr int kDefaultMaxTokens = 8000;
inline constexpr std::string_view kSpeechModelName = "bigmodel";
// Every transcription's request_id starts with this, followed by the SHA-256 of the upload.
inline constexpr std::string_view kTranscribeRequestIdPrefix = "vosket-gateway-asr-";

class GatewayOpenAIClient : public chat_client::ChatClient {
 public:
  // `purpose` is "analysis", "review" or "correction"; `ai_task_id` may be empty. Builds the
  // gateway, so it throws CloudGatewayError for an unusable development base URL.
  explicit GatewayOpenAIClient(Json config, std::string purpose = "analysis",
                               std::string ai_task_id = "",
                               cloud_gateway::Transport transport = {});

  // Posts messages, max_tokens (8000 when absent), response_format and thinking (model and
  // stream are not sent: the cloud picks the model) and returns the reply's `response`.
  // Throws the CloudGatewayError family; "云端模型响应格式无效" when `response` is no object.
  Json create_chat_completion(const chat_client::ChatRequest& request) override;

 private:
  Json config_;
  cloud_gateway::CloudGateway gateway_;
  std::string purpose_;
  std::string ai_task_id_;
};

// The cache file beside the WAV: "<stem>.cloud-asr-<16 hex>.ogg", the hex digits from the
// WAV's SHA-256 and the trimmed bitrate, so other audio or another bitrate gets another file.
std::string cache_file_name(std::string_view stem, std::string_view wav_sha256,
                            std::string_view bitrate);

// Frames divided by the frame rate of a PCM WAV, at least 1.0; 1.0 when the header cannot be
// read or the rate is not positive. Never throws.
double wav_duration_seconds(const std::filesystem::path& wav);
// The same without the floor: frames divided by the frame rate, or nullopt when the file is
// not a PCM WAV whose header can be read. Never throws.
std::optional<double> pcm_wav_duration_seconds(const std::filesystem::path& wav);

class GatewayASRAdapter : public speech_engine::SpeechEngine {
 public:
  // Reads transcription.cloud.upload_audio_bitrate ("32k") and timeout_seconds (600; the
  // upload's read time-out is that plus 30, at least 60). Throws CloudGatewayError for an
  // unusable development base URL.
  GatewayASRAdapter(Json config, logging::Logger logger, cloud_gateway::Transport transport = {});

  // Compresses the WAV once per content and bitrate (reused while the cache file is not
  // empty), uploads it with a request_id derived from the uploaded bytes (3 attempts) and
  // returns the normalised transcript with `cloud_ai_task_id`. `options` are ignored.
  // Throws the CloudGatewayError family, or cloud_asr::CloudASRError for a failed
  // compression or an unusable recognition.
  Json transcribe(const std::filesystem::path& audio, const Json& options) override;

  std::string_view model_name() const { return kSpeechModelName; }
  const std::string& upload_audio_bitrate() const { return upload_audio_bitrate_; }
  int request_timeout_seconds() const { return request_timeout_seconds_; }

 private:
  // The compressed copy's path, and whether it was already there.
  std::pair<std::filesystem::path, bool> prepare_upload(const std::filesystem::path& wav);

  Json config_;
  logging::Logger logger_;
  cloud_gateway::CloudGateway gateway_;
  std::string upload_audio_bitrate_;
  int request_timeout_seconds_;
};

}  // namespace vosketra::cloud_proxies
