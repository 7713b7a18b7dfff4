/*
 * Sends chat requests and audio to the cloud through a CloudGateway and hands back the model's
 * part of the reply. Both clients unwrap the reply's response object and throw CloudGatewayError
 * when there is none. For speech, transcribe resolves the path, lets prepare_upload find or make a
 * compressed copy named after the WAV's content and the bitrate, and posts its bytes with a
 * duration read from the WAV header. The copy is built in a temporary folder beside the WAV and
 * renamed under a process-wide mutex, so a cache name appears only once its file is complete.
 */
#include "speech/cloud_proxies.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "speech/cloud_asr.hpp"
#include "vosketra/platform/random.hpp"

namespace vosketra::cloud_proxies {
namespace {

namespace fs = std::filesystem;
using account_session::CloudGatewayError;

// Part of every cache key, so changing this text makes all existing cache files miss.
constexpr std::string_view kCacheVersionLabel = "gateway-asr-cache-v1";
constexpr std::string_view kTempFolderPrefix = ".vosket-gateway-asr-";
constexpr std::size_t kHashChunkBytes = 1'048'576;
constexpr int kDefaultSpeechTimeoutSeconds = 600;
constexpr int kUploadTimeoutMarginSeconds = 30;
constexpr int kMinimumUploadTimeoutSeconds = 60;
constexpr int kUploadAttempts = 3;
constexpr std::uint32_t kPcmFormat = 1;
constexpr std::uint32_t kExtensibleFormat = 0xFFFE;

// One compression at a time in this process, held from the cache test to the end of the
// move, so the same audio is never compressed twice at once.
std::mutex cache_mutex;

// The pointer refers into object and lasts only as long as it does. A missing key and a non-object
// both give null, so callers need one test.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Returns a copy, or an empty object for anything else, so lookups can be chained through absent
// sections.
Json object_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_object() ? *value : Json::object();
}

int integer_or(const Json* value, int fallback) {
  if (value != nullptr && value->is_number_integer()) {
    return value->get<int>();
  }
  if (value != nullptr && value->is_number_float()) {
    return static_cast<int>(value->get<double>());
  }
  return fallback;
}

std::string hash_file(const fs::path& path) {
  errno = 0;
  std::ifstream input(path, std::ios::binary);
  digest::Sha256 hash;
  std::string chunk(kHashChunkBytes, '\0');
  // The last read is usually short and sets both eof and fail, but gcount still gives its bytes: a
  // file of 2.5 chunks is hashed as 1, 1 and 0.5.
  while (input) {
    input.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(input.gcount())));
  }
  // Ending without eof means the file did not open or a read broke off, and a partial hash must
  // not become a cache key.
  if (!input.eof() || input.bad()) {
    const int error_number = errno;
    throw CloudGatewayError("无法读取待转写音频：" + std::string(std::strerror(error_number)) +
                            ": " + path.string());
  }
  return hash.hex_digest();
}

std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  // Starts from the highest byte: 0x80 0x3E gives 0x3E80, which is 16000.
  for (int index = count - 1; index >= 0; --index) {
    value = (value << 8) | bytes[index];
  }
  return value;
}

// A folder of its own for one compression, removed with everything in it on every path.
class TempFolder {
 public:
  // Placed inside the WAV's own folder so that the later rename stays on one file system.
  explicit TempFolder(const fs::path& parent)
      : path_(parent / (std::string(kTempFolderPrefix) + platform::random_hex(8))) {
    fs::create_directory(path_);
  }
  ~TempFolder() {
    // A destructor must not throw, so a folder that cannot be removed is left behind without an
    // error.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// gateway_ is built from config_, which works because the class declares config_ first.
GatewayOpenAIClient::GatewayOpenAIClient(Json config, std::string purpose, std::string ai_task_id,
                                         cloud_gateway::Transport transport)
    : config_(std::move(config)),
      gateway_(config_, std::move(transport)),
      purpose_(std::move(purpose)),
      ai_task_id_(std::move(ai_task_id)) {}

Json GatewayOpenAIClient::create_chat_completion(const chat_client::ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    messages.push_back(Json{{"role", message.role}, {"content", message.content}});
  }
  Json reply = gateway_.chat(messages, request.max_tokens.value_or(kDefaultMaxTokens),
                             request.response_format, request.thinking, purpose_, ai_task_id_);
  const Json* response = member(reply, "response");
  if (response == nullptr || !response->is_object()) {
    throw CloudGatewayError("云端模型响应格式无效");
  }
  return *response;
}

std::string cache_file_name(std::string_view stem, std::string_view wav_sha256,
                            std::string_view bitrate) {
  std::string key(kCacheVersionLabel);
  // The NUL bytes keep the end of one field from passing for the start of the next.
  key += '\0';
  key += wav_sha256;
  key += '\0';
  key += text::trim(bitrate);
  return std::string(stem) + ".cloud-asr-" + digest::sha256_hex(key).substr(0, 16) + ".ogg";
}

std::optional<double> pcm_wav_duration_seconds(const fs::path& wav) {
  std::ifstream input(wav, std::ios::binary);
  std::array<unsigned char, 12> riff{};
  if (!input.read(reinterpret_cast<char*>(riff.data()), riff.size()) ||
      std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  std::uint32_t frame_rate = 0;
  std::uint32_t frame_bytes = 0;
  std::array<unsigned char, 8> header{};
  // Walks the chunks in file order until data is reached; each header is a four-byte name and a
  // little-endian size.
  while (input.read(reinterpret_cast<char*>(header.data()), header.size())) {
    const std::uint32_t size = little_endian(header.data() + 4, 4);
    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      std::array<unsigned char, 16> format{};
      if (size < format.size() ||
          !input.read(reinterpret_cast<char*>(format.data()), format.size())) {
        return std::nullopt;
      }
      std::uint32_t tag = little_endian(format.data(), 2);
      const std::uint32_t channels = little_endian(format.data() + 2, 2);
      const std::uint32_t bits = little_endian(format.data() + 14, 2);
      std::uint32_t read = format.size();
      if (tag == kExtensibleFormat) {
        // The real format code opens the sub-format GUID after cbSize, bits and mask.
        std::array<unsigned char, 10> extension{};
        if (size < format.size() + extension.size() ||
            !input.read(reinterpret_cast<char*>(extension.data()), extension.size())) {
          return std::nullopt;
        }
        tag = little_endian(extension.data() + 8, 2);
        read += extension.size();
      }
      if (tag != kPcmFormat) {
        return std::nullopt;  // only PCM is read as frames of a fixed size
      }
      frame_rate = little_endian(format.data() + 4, 4);
      // Bits are rounded up to whole bytes: two channels of 16 bits give 2 * 2 = 4 bytes a frame.
      frame_bytes = channels * ((bits + 7) / 8);
      // Skips the rest of the chunk and the pad byte that RIFF adds after an odd size: 18 bytes
      // with 16 read skips 2.
      input.seekg(static_cast<std::streamoff>(size - read + (size & 1)), std::ios::cur);
    } else if (std::memcmp(header.data(), "data", 4) == 0) {
      // A data chunk before any usable fmt chunk has no known frame size; the test also guards
      // both divisions below.
      if (frame_rate == 0 || frame_bytes == 0) {
        return std::nullopt;
      }
      // The inner division is on integers and drops a partial frame: 64001 bytes at 2 bytes a
      // frame and 16000 Hz give 32000 frames, 2.0 seconds.
      return static_cast<double>(size / frame_bytes) / frame_rate;
    } else {
      input.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
  }
  return std::nullopt;
}

double wav_duration_seconds(const fs::path& wav) {
  return std::max(1.0, pcm_wav_duration_seconds(wav).value_or(1.0));
}

GatewayASRAdapter::GatewayASRAdapter(Json config, logging::Logger logger,
                                     cloud_gateway::Transport transport)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      gateway_(config_, std::move(transport)) {
  const Json cloud = object_member(object_member(config_, "transcription"), "cloud");
  const Json* bitrate = member(cloud, "upload_audio_bitrate");
  upload_audio_bitrate_ = bitrate != nullptr && bitrate->is_string() && !bitrate->empty()
                              ? bitrate->get<std::string>()
                              : std::string("32k");
  // A configured 600 gives 630 seconds; a configured 10 gives 40, which is raised to 60.
  request_timeout_seconds_ =
      std::max(kMinimumUploadTimeoutSeconds,
               integer_or(member(cloud, "timeout_seconds"), kDefaultSpeechTimeoutSeconds) +
                   kUploadTimeoutMarginSeconds);
}

std::pair<fs::path, bool> GatewayASRAdapter::prepare_upload(const fs::path& wav) {
  // Hashed before the lock is taken, so a long file does not hold up other threads at this step.
  const std::string wav_sha256 = hash_file(wav);
  const fs::path cache =
      wav.parent_path() / cache_file_name(wav.stem().string(), wav_sha256, upload_audio_bitrate_);
  std::lock_guard guard(cache_mutex);
  std::error_code error;
  // An empty file or a failed size query counts as a miss, and the copy is made again.
  if (fs::is_regular_file(cache, error) && fs::file_size(cache, error) > 0 && !error) {
    return {cache, true};
  }
  // Declared after the guard, so it is destroyed first: the folder is cleared away before another
  // thread can enter.
  const TempFolder folder(wav.parent_path());
  const fs::path compressed = folder.path() / "audio.ogg";
  cloud_asr::compress_audio_for_upload(wav, compressed, text::trim(upload_audio_bitrate_));
  // The rename is atomic: another process never sees a half-written cache file.
  fs::rename(compressed, cache);
  return {cache, false};
}

Json GatewayASRAdapter::transcribe(const fs::path& audio, const Json& /*options*/) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(audio, error);
  const fs::path wav = error ? fs::absolute(audio) : resolved;
  if (!fs::is_regular_file(wav, error)) {
    throw CloudGatewayError("待上传音频不存在：" + wav.string());
  }
  const auto [cache, reused] = prepare_upload(wav);
  const std::string upload = cloud_gateway::read_file_or_raise(cache, "无法读取云端ASR压缩音频：");
  if (logger_) {
    logger_->info("云端ASR音频{}：{:.2f}MB | Ostrak云端", reused ? "已复用" : "已准备",
                  static_cast<double>(upload.size()) / 1024.0 / 1024.0);
  }

  Json body = Json::object();
  // The id depends only on the uploaded bytes, so transport retries and later runs that reuse the
  // cache file send the same one.
  body["request_id"] = std::string(kTranscribeRequestIdPrefix) + digest::sha256_hex(upload);
  // Measured on the WAV, because the header reader does not understand the Ogg copy.
  body["duration_seconds"] = wav_duration_seconds(wav);
  body["audio_data"] = base64::encode(upload);
  cloud_gateway::RequestOptions options;
  options.transport_attempts = kUploadAttempts;
  options.read_timeout_seconds = request_timeout_seconds_;
  const Json reply = gateway_.request("POST", "/v1/ai/transcribe", body, options);

  const Json* response = member(reply, "response");
  if (response == nullptr || !response->is_object()) {
    throw CloudGatewayError("云端字幕响应格式无效");
  }
  Json transcript = cloud_asr::normalize_cloud_response(*response);
  const Json* task = member(reply, "ai_task_id");
  const std::string ai_task_id = task == nullptr ? "" : text::trim(json_text::as_text(*task));
  // A transcript without a task id is refused even when the recognition itself was usable; the
  // corrector reads the id back from this member to send its own requests.
  if (ai_task_id.empty()) {
    throw CloudGatewayError("云端字幕响应缺少受控 AI 任务编号");
  }
  transcript["cloud_ai_task_id"] = ai_task_id;
  return transcript;
}

}  // namespace vosketra::cloud_proxies
