// Direct cloud speech recognition: the speech service's protocol, its key, and the audio
// compression and reply normalisation that the vendor cloud's managed recognition reuses.
// The free functions are safe from any thread; an adapter is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "speech/speech_engine.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::cloud_asr {

// The module's error. The transcriber's fallback wrapper switches to a local engine on it.
VOSKETRA_DECLARE_ERROR(CloudASRError, ::vosketra::Error);

inline constexpr std::string_view ENVIRONMENT_KEY = "VOLCENGINE_ASR_API_KEY";
// The credential-store entry of the key; its account is the operating-system user name.
inline constexpr std::string_view kCredentialService = "com.vosket-ai.volcengine-asr-api-key";
inline constexpr int CLOUD_AUDIO_COMPRESSION_TIMEOUT_SECONDS = 900;
inline constexpr std::string_view kLoggerName = "vosket.cloud_asr";
// The developer command that stores the key, named in the messages that ask for it.
inline constexpr std::string_view kConfigureKeyCommand = "vosketra-dev cloud_asr --configure-key";
inline constexpr std::string_view kSourceEnvironment = "environment";
inline constexpr std::string_view kDefaultEndpoint =
    "https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash";
inline constexpr std::string_view kDefaultResourceId = "volc.bigasr.auc_turbo";
inline constexpr std::string_view kDefaultModel = "bigmodel";

// Compresses `audio` with FFmpeg into mono 16 kHz Opus at `bitrate` (such as "32k") and
// returns `output`. Throws CloudASRError when FFmpeg is missing, fails, outlives its time
// limit or writes nothing. Blocks.
std::filesystem::path compress_audio_for_upload(const std::filesystem::path& audio,
                                                const std::filesystem::path& output,
                                                const std::string& bitrate);

// Turns the speech service's reply body into the engine result (see speech_engine.hpp).
// Throws CloudASRError for a reply that carries no usable recognition.
Json normalize_cloud_response(const Json& reply);

// Milliseconds (a number or numeric text) as seconds rounded to 3 decimals, at least 0;
// anything unreadable gives 0.0.
double parse_milliseconds(const Json& value);

// Throws CloudASRError when the trimmed key is shorter than 8 characters or holds whitespace.
void validate_key_shape(std::string_view key);

// The trimmed key of the credential store, or nullopt when there is none or the store fails.
std::optional<std::string> load_key_from_windows_store();

// The key and where it came from: the trimmed environment variable when not blank
// ("environment"), else the credential store (platform::credential_store_name()); nullopt when
// neither has one. Never throws for the store's sake.
std::optional<std::pair<std::string, std::string>> resolve_api_key_with_source();
std::optional<std::string> resolve_api_key();

// A key of valid shape. Throws CloudASRError naming the key command when none is found, or
// the shape error.
std::string require_api_key();

// Checks the shape of the trimmed key and stores it in the credential store; the local copy
// is wiped in every case. Throws CloudASRError for a bad shape; store failures
// (platform::CredentialStoreError) reach the caller unchanged.
void store_api_key(std::string key);

// Asks for the key on the terminal without echo and stores it (store_api_key). Throws
// CloudASRError when nothing was entered.
void configure_api_key();

// {configured, provider "volcengine", credential_source}: never the key itself.
Json cloud_status();

// The engine of the speech service for direct mode. Holds its settings and the key from
// construction; each recognition compresses afresh in its own temporary folder. Back-offs
// between attempts go through the sleeper, which must outlive the adapter.
class VolcengineASRAdapter : public speech_engine::SpeechEngine {
 public:
  // Reads transcription.model and transcription.cloud of `config`. Throws CloudASRError when
  // transcription.cloud is not an object, when no key is given and none is found, for a key
  // of bad shape, and for an endpoint that is not HTTPS (plain HTTP only to this machine:
  // the key travels in a header).
  VolcengineASRAdapter(const Json& config, logging::Logger logger,
                       std::optional<std::string> api_key = std::nullopt,
                       platform::Sleeper& sleeper = platform::real_sleeper());
  ~VolcengineASRAdapter() override;

  // Recognises `audio`; `options` are ignored. Every failure is a CloudASRError; request and
  // reply failures are retried up to cloud.retry_attempts with back-off. Blocks.
  Json transcribe(const std::filesystem::path& audio, const Json& options) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& resource_id() const { return resource_id_; }
  const std::string& model() const { return model_; }

 private:
  Json request_once(const std::string& body) const;

  logging::Logger logger_;
  std::string api_key_;
  platform::Sleeper& sleeper_;
  std::string endpoint_;
  std::string resource_id_;
  std::string model_;
  std::string bitrate_;
  std::chrono::seconds timeout_{600};
  int retry_attempts_ = 3;
  std::uint64_t maximum_upload_bytes_ = 0;
};

}  // namespace vosketra::cloud_asr
