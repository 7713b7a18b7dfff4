/*
 * Turns a local audio file into an engine result through a speech service reached over HTTP, and
 * looks after the API key that service needs. A recognition shrinks the audio with FFmpeg, checks
 * its size, builds one JSON body, then sends and normalises it in a loop until a reply is usable
 * or the attempts run out. Failures on that path are rewrapped as CloudASRError, the type the
 * retry loop catches. The key comes from the constructor argument, the environment or the
 * credential store, in that order, and its shape is checked before the adapter keeps it for its
 * lifetime.
 */
#include "speech/cloud_asr.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "capture/media_probe.hpp"
#include "config/utils.hpp"
#include "speech/transcription_settings.hpp"
#include "vosketra/platform/credential_store.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/random.hpp"
#include "vosketra/platform/terminal.hpp"

namespace vosketra::cloud_asr {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuccessStatus = "20000000";
constexpr std::string_view kTemporaryPrefix = "vosket-cloud-asr-";
constexpr std::uint64_t kMebibyte = 1048576;
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// Returns a pointer into `object`, valid only while that JSON value stays unchanged. A non-object
// and a missing key both give nullptr, so callers can walk a reply without checking its shape
// first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_plain_number(const Json* value) {
  return value != nullptr && value->is_number() && !value->is_boolean();
}

// Unlike json_text::text_or, the text is trimmed and a blank one takes the fallback too.
std::string trimmed_text_or(const Json& object, const char* key, std::string_view fallback) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return std::string(fallback);
  }
  const std::string text = text::trim(json_text::as_text(*value));
  return text.empty() ? std::string(fallback) : text;
}

// The key must never reach a log or an error, not even when a reply echoes it.
std::string without_key(std::string message, const std::string& key) {
  // An empty key would be found at every position, and the loop below would insert masks without
  // end.
  if (key.empty()) {
    return message;
  }
  for (auto at = message.find(key); at != std::string::npos; at = message.find(key, at)) {
    message.replace(at, key.size(), "[已隐藏]");
  }
  return message;
}

// Overwrites the characters first, because clear() alone sets the length to zero and leaves the
// old text in the buffer.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

bool loopback_host(std::string host) {
  host = text::to_lower_ascii(host);
  // A URL writes an IPv6 host in brackets, so "[::1]" is reduced to "::1" before the comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Sizes in messages are binary megabytes with two decimals: 1572864 bytes gives "1.50".
std::string format_mib(std::uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / static_cast<double>(kMebibyte));
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(input)), {});
  // A file that could not be opened has its fail bit set without end-of-file, and that is the
  // state caught here; an empty file that opened normally gives an empty string.
  if (!input.good() && !input.eof()) {
    throw CloudASRError("无法读取云端音频：" + path.string());
  }
  return bytes;
}

// Converts one recognised word, or returns null for an entry without text so that the caller can
// drop it. Unreadable times become 0.0, and the probability stays null unless the service sent a
// real number.
Json word_of(const Json& item) {
  const Json* text_value = member(item, "text");
  if (text_value == nullptr || text_value->is_null()) {
    return Json();
  }
  const std::string word = text::trim(json_text::as_text(*text_value));
  if (word.empty()) {
    return Json();
  }
  Json result = Json::object();
  result["start"] = parse_milliseconds(item.value("start_time", Json()));
  result["end"] = parse_milliseconds(item.value("end_time", Json()));
  result["word"] = word;
  const Json* confidence = member(item, "confidence");
  result["probability"] = is_plain_number(confidence) ? *confidence : Json();
  return result;
}

}  // namespace

fs::path compress_audio_for_upload(const fs::path& audio, const fs::path& output,
                                   const std::string& bitrate) {
  const auto ffmpeg = platform::find_program("ffmpeg");
  if (!ffmpeg) {
    throw CloudASRError("没有找到 FFmpeg，无法准备云端音频");
  }
  auto options = utils::subprocess_no_window_kwargs();
  // The arguments go as a list, so spaces in a path need no quoting. "-y" lets FFmpeg overwrite an
  // existing output instead of asking, and "-map 0:a:0" with "-vn" keeps just the first audio
  // stream of a video.
  options.argv = {
      ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y",   "-i",  audio.string(),
      "-map",           "0:a:0",        "-vn",       "-ac",   "1",    "-ar", "16000",
      "-c:a",           "libopus",      "-b:a",      bitrate, "-vbr", "on",  "-application",
      "voip",           output.string()};
  platform::CaptureResult result;
  try {
    result = platform::run_capture(std::move(options),
                                   std::chrono::seconds(CLOUD_AUDIO_COMPRESSION_TIMEOUT_SECONDS));
  } catch (const std::exception& error) {
    throw CloudASRError(std::string("云端音频压缩失败：") + error.what());
  }
  if (result.timed_out) {
    throw CloudASRError("云端音频压缩失败：FFmpeg 超过" +
                        std::to_string(CLOUD_AUDIO_COMPRESSION_TIMEOUT_SECONDS) + "秒没有结束");
  }
  std::error_code error;
  // An exit status of 0 is not enough: a missing or empty output counts as a failure too. The
  // error_code overloads keep a missing file from throwing a filesystem error here.
  const bool written = fs::is_regular_file(output, error) && fs::file_size(output, error) > 0;
  if (result.exit_status != 0 || !written) {
    // The explanation is taken from standard error, then standard output, then a fixed sentence,
    // so the message never ends in an empty detail.
    std::string detail = text::trim(text::sanitize_utf8(result.standard_error));
    if (detail.empty()) {
      detail = text::trim(text::sanitize_utf8(result.standard_output));
    }
    // FFmpeg's error output names its input; it goes through the shared masking first.
    detail = detail.empty() ? std::string("FFmpeg 没有生成音频")
                            : media_probe::sanitize_process_detail(detail);
    throw CloudASRError("云端音频压缩失败：" + detail);
  }
  return output;
}

// Accepts 1500 or " 1500 " and gives 1.5 for both. A boolean, null, array or object gives 0.0, as
// does text that is not wholly a number.
double parse_milliseconds(const Json& value) {
  double milliseconds = 0.0;
  if (value.is_number() && !value.is_boolean()) {
    milliseconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = text::trim(value.get<std::string>());
    try {
      std::size_t used = 0;
      milliseconds = std::stod(text, &used);
      // stod stops at the first character it cannot use: for "12ms" it reads 2 of 4 characters,
      // and the value is refused rather than taken as 12.
      if (used != text.size()) {
        return 0.0;
      }
    } catch (const std::exception&) {
      return 0.0;
    }
  } else {
    return 0.0;
  }
  // stod also accepts "inf" and "nan", which must not become segment times.
  if (!std::isfinite(milliseconds)) {
    return 0.0;
  }
  // Rounding comes before the lower bound, so -40 ms becomes -0.04 and then 0.0.
  return std::max(numbers::round_decimals(milliseconds / 1000.0, 3), 0.0);
}

// Builds segments from the utterances, falls back to one segment holding the whole text when no
// utterance is usable, and throws when there is no text at all. Malformed entries are skipped
// rather than failing the reply.
Json normalize_cloud_response(const Json& reply) {
  if (!reply.is_object()) {
    throw CloudASRError("云端字幕响应不是 JSON 对象");
  }
  const Json* result = member(reply, "result");
  if (result == nullptr || !result->is_object()) {
    throw CloudASRError("云端字幕响应缺少 result");
  }
  Json lines = Json::array();
  std::string joined;
  const Json* utterances = member(*result, "utterances");
  if (utterances != nullptr && utterances->is_array()) {
    for (const Json& utterance : *utterances) {
      if (!utterance.is_object()) {
        continue;
      }
      Json words = Json::array();
      const Json* items = member(utterance, "words");
      if (items != nullptr && items->is_array()) {
        for (const Json& item : *items) {
          if (Json word = word_of(item); !word.is_null()) {
            words.push_back(std::move(word));
          }
        }
      }
      // The utterance's own text wins; without it the words are joined with no separator between
      // them. An utterance with neither is dropped.
      std::string line_text = trimmed_text_or(utterance, "text", "");
      if (line_text.empty()) {
        for (const Json& word : words) {
          line_text += word["word"].get<std::string>();
        }
      }
      if (line_text.empty()) {
        continue;
      }
      double start = parse_milliseconds(utterance.value("start_time", Json()));
      double end = parse_milliseconds(utterance.value("end_time", Json()));
      // Utterance times that are missing both read as 0.0, so the words supply the range: a first
      // word starting at 1.2 and a last one ending at 3.4 give 1.2 to 3.4.
      if (end <= start && !words.empty()) {
        start = words.front()["start"].get<double>();
        end = words.back()["end"].get<double>();
      }
      // Gives each segment a positive length even when the word times do not help either: start
      // 2.0 and end 2.0 become 2.0 to 2.1.
      if (end <= start) {
        end = numbers::round_decimals(start + 0.1, 3);
      }
      Json line = Json::object();
      // The id is the count of segments kept so far, so skipped utterances leave no gaps in the
      // numbering.
      line["id"] = lines.size();
      line["start"] = start;
      line["end"] = end;
      line["text"] = line_text;
      line["avg_logprob"] = nullptr;
      line["no_speech_prob"] = nullptr;
      line["words"] = std::move(words);
      joined += line_text;
      lines.push_back(std::move(line));
    }
  }
  std::string whole = trimmed_text_or(*result, "text", "");
  // Without an overall text, the result text is the kept segments' texts in order.
  if (whole.empty()) {
    whole = joined;
  }
  // Text without usable utterances still yields one segment, starting at 0 and lasting the
  // reported duration: 4200 ms gives 0.0 to 4.2, and an unknown duration gives 0.0 to 0.1.
  if (lines.empty() && !whole.empty()) {
    const Json* audio_info = member(reply, "audio_info");
    const double duration =
        audio_info != nullptr ? parse_milliseconds(audio_info->value("duration", Json())) : 0.0;
    Json line = Json::object();
    line["id"] = 0;
    line["start"] = 0.0;
    line["end"] = std::max(duration, 0.1);
    line["text"] = whole;
    line["avg_logprob"] = nullptr;
    line["no_speech_prob"] = nullptr;
    line["words"] = Json::array();
    lines.push_back(std::move(line));
  }
  if (lines.empty()) {
    throw CloudASRError("云端字幕响应中没有可用文字");
  }
  Json engine_result = Json::object();
  engine_result["text"] = whole;
  engine_result["segments"] = std::move(lines);
  engine_result["language"] = "zh";
  return engine_result;
}

void validate_key_shape(std::string_view key) {
  const std::string trimmed = text::trim(key);
  if (text::length(trimmed) < 8) {
    throw CloudASRError("火山引擎 API Key 长度异常");
  }
  // Collapsing changes text that holds tabs, line breaks or repeated spaces, while a lone inner
  // space can survive it unchanged; the second test is there for that case.
  const std::string collapsed = text::collapse_whitespace(trimmed);
  if (collapsed != trimmed || collapsed.find(' ') != std::string::npos) {
    throw CloudASRError("火山引擎 API Key 不能包含空格或换行");
  }
}

std::optional<std::string> load_key_from_windows_store() {
  try {
    auto stored = platform::read_credential(kCredentialService, platform::current_user_name());
    if (!stored) {
      return std::nullopt;
    }
    // The trimmed copy has to be taken before the stored text is wiped.
    std::string key = text::trim(*stored);
    wipe(*stored);
    if (key.empty()) {
      return std::nullopt;
    }
    return key;
  } catch (const std::exception&) {
    return std::nullopt;  // an unusable store counts as no key
  }
}

std::optional<std::pair<std::string, std::string>> resolve_api_key_with_source() {
  if (auto from_environment = platform::get_env(ENVIRONMENT_KEY)) {
    std::string key = text::trim(*from_environment);
    // A variable that is set but blank does not hide a key in the credential store.
    if (!key.empty()) {
      return std::make_pair(std::move(key), std::string(kSourceEnvironment));
    }
  }
  if (auto stored = load_key_from_windows_store()) {
    return std::make_pair(std::move(*stored), std::string(platform::credential_store_name()));
  }
  return std::nullopt;
}

std::optional<std::string> resolve_api_key() {
  auto resolved = resolve_api_key_with_source();
  if (!resolved) {
    return std::nullopt;
  }
  return std::move(resolved->first);
}

std::string require_api_key() {
  auto key = resolve_api_key();
  if (!key) {
    throw CloudASRError("没有找到火山引擎语音识别 API Key。请运行：" +
                        std::string(kConfigureKeyCommand));
  }
  validate_key_shape(*key);
  return *key;
}

void store_api_key(std::string key) {
  std::string trimmed = text::trim(key);
  // The parameter is this function's own copy. It is cleared before the shape check can throw,
  // which leaves `trimmed` as the one copy the handler below has to clean up.
  wipe(key);
  try {
    validate_key_shape(trimmed);
    platform::write_credential(kCredentialService, platform::current_user_name(), trimmed);
  } catch (...) {
    wipe(trimmed);
    throw;
  }
  wipe(trimmed);
}

void configure_api_key() {
  auto entered = platform::read_hidden_line("请输入火山引擎语音识别 API Key（输入内容不会显示）：");
  // Nothing entered fails the shape check like an empty line.
  store_api_key(entered ? std::move(*entered) : std::string());
}

Json cloud_status() {
  const auto resolved = resolve_api_key_with_source();
  Json status = Json::object();
  status["configured"] = resolved.has_value();
  status["provider"] = "volcengine";
  status["credential_source"] = resolved ? Json(resolved->second) : Json();
  return status;
}

// Settings and endpoint are checked before any key is looked up, so a bad configuration fails
// without touching the credential store. Blank settings take the defaults.
VolcengineASRAdapter::VolcengineASRAdapter(const Json& config, logging::Logger logger,
                                           std::optional<std::string> api_key,
                                           platform::Sleeper& sleeper)
    : logger_(std::move(logger)), sleeper_(sleeper) {
  using transcription_settings::nonempty_or;
  const auto transcription = transcription_settings::transcription_settings(config);
  const transcription_settings::CloudSettings& cloud = transcription.cloud;
  if (!cloud.valid) {
    throw CloudASRError("transcription.cloud 配置无效");
  }
  endpoint_ = nonempty_or(cloud.endpoint, kDefaultEndpoint);
  resource_id_ = nonempty_or(cloud.resource_id, kDefaultResourceId);
  model_ = nonempty_or(transcription.model, kDefaultModel);
  bitrate_ = nonempty_or(cloud.upload_audio_bitrate, "32k");
  timeout_ = std::chrono::seconds(static_cast<long long>(cloud.timeout_seconds));
  retry_attempts_ = static_cast<int>(cloud.retry_attempts);
  // The limit is configured in megabytes and compared in bytes: 20 becomes 20971520.
  maximum_upload_bytes_ =
      static_cast<std::uint64_t>(cloud.maximum_upload_mb * static_cast<double>(kMebibyte));

  const auto parts = http_client::split_url(endpoint_);
  const std::string scheme = text::to_lower_ascii(parts.scheme);
  const bool secure = scheme == "https" && !parts.host().empty();
  const bool local_plain = scheme == "http" && loopback_host(parts.host());
  if (!secure && !local_plain) {
    throw CloudASRError("云端字幕服务地址必须使用 HTTPS（仅本机地址可用 HTTP）");
  }

  // A key passed by the caller has priority; a blank one counts as none and starts the lookup. The
  // argument is wiped once its trimmed copy exists.
  std::string key = api_key ? text::trim(*api_key) : std::string();
  if (api_key) {
    wipe(*api_key);
  }
  if (key.empty()) {
    key = require_api_key();
  }
  // require_api_key has checked its own result already, but a key passed in has not been through
  // the check before this line.
  validate_key_shape(key);
  api_key_ = std::move(key);
}

VolcengineASRAdapter::~VolcengineASRAdapter() { wipe(api_key_); }

// Makes a single exchange and returns the reply object unprocessed. Success needs three things: an
// HTTP status in the 200 range, the service's own success code in a header, and a JSON object as
// body. Each call draws a new request id, so a retry is a separate request to the service.
Json VolcengineASRAdapter::request_once(const std::string& body) const {
  const std::string request_id = platform::random_uuid4();
  http_client::Request request;
  request.url = endpoint_;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Api-Key", api_key_},
                     {"X-Api-Resource-Id", resource_id_},
                     {"X-Api-Request-Id", request_id},
                     {"X-Api-Sequence", "-1"}};
  request.timeout = timeout_;
  request.connect_timeout = kConnectTimeout;
  // A followed redirect could carry the key header to another address.
  request.follow_redirects = false;
  request.method = "POST";
  request.body = body;
  http_client::Response response;
  try {
    response = http_client::send(request);
  } catch (const http_client::HttpError& error) {
    throw CloudASRError(
        without_key(std::string("云端字幕网络请求失败：") + error.what(), api_key_));
  }
  // Error messages quote the service's log id, or the request id when the reply has none, so a
  // failure can always be matched to one exchange.
  const std::string log_id = response.header("X-Tt-Logid").value_or(request_id);
  const auto message = response.header("X-Api-Message");
  if (response.status < 200 || response.status > 299) {
    const std::string detail = message ? *message : text::cut(response.text(), 300);
    throw CloudASRError(without_key("云端字幕 HTTP 错误：" + std::to_string(response.status) +
                                        " | " + detail + " | logid=" + log_id,
                                    api_key_));
  }
  const auto status_code = response.header("X-Api-Status-Code");
  // HTTP 200 can still carry a failed recognition; a missing status header is treated as a failure
  // as well.
  if (!status_code || *status_code != kSuccessStatus) {
    throw CloudASRError(without_key("云端字幕服务错误：" + status_code.value_or("未知状态") +
                                        " | " + message.value_or("无错误说明") +
                                        " | logid=" + log_id,
                                    api_key_));
  }
  Json reply;
  try {
    reply = json_text::parse(response.text());
  } catch (const std::exception&) {
    throw CloudASRError("云端字幕返回的内容不是有效 JSON | logid=" + log_id);
  }
  if (!reply.is_object()) {
    throw CloudASRError("云端字幕返回格式无效 | logid=" + log_id);
  }
  return reply;
}

// Prepares the audio once and then repeats only the network exchange. Preparation failures leave
// at once, since trying again would meet the same file and the same limit.
Json VolcengineASRAdapter::transcribe(const fs::path& audio, const Json& /*options*/) {
  std::error_code error;
  if (!fs::exists(audio, error)) {
    throw CloudASRError("待上传音频不存在：" + audio.string());
  }
  // The optional lets the folder be created inside the try block and still live until the function
  // returns, as the compressed file is read from it below.
  std::optional<platform::TemporaryFolder> folder;
  try {
    folder.emplace(kTemporaryPrefix);
  } catch (const std::exception& failure) {
    throw CloudASRError(std::string("云端音频压缩失败：") + failure.what());
  }
  const fs::path compressed =
      compress_audio_for_upload(audio, folder->path() / "audio.ogg", bitrate_);
  const std::uint64_t size = fs::file_size(compressed, error);
  // The limit applies to the compressed file, before base64 makes it about a third larger: 30 MB
  // of audio becomes 40 MB of text in the body.
  if (size > maximum_upload_bytes_) {
    throw CloudASRError("云端字幕临时音频为 " + format_mib(size) + "MB，超过配置上限 " +
                        format_mib(maximum_upload_bytes_) + "MB");
  }
  logger_->info("云端ASR音频已准备：{:.2f}MB | 火山引擎极速版",
                static_cast<double>(size) / static_cast<double>(kMebibyte));

  Json body = Json::object();
  body["user"] = {{"uid", "vosket-ai"}};
  body["audio"] = {{"data", base64::encode(read_whole_file(compressed))}};
  body["request"] = {{"model_name", model_}};
  const std::string body_text = json_text::dump_compact(body);
  // Frees the JSON copy of the encoded audio before the network waits; the attempts need just the
  // serialised text.
  body = Json();

  std::optional<CloudASRError> last_error;
  for (int attempt = 1; attempt <= retry_attempts_; ++attempt) {
    logger_->info("调用云端ASR：火山引擎 | 尝试{}/{}", attempt, retry_attempts_);
    const auto started = std::chrono::steady_clock::now();
    try {
      // Normalising inside the try block means that a reply without usable text is retried like a
      // network failure.
      Json result = normalize_cloud_response(request_once(body_text));
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
      logger_->info("云端ASR返回：{}段 | {:.3f}秒", result["segments"].size(), spent.count());
      return result;
    } catch (const CloudASRError& failure) {
      // The caught object ends with its handler, so a copy is kept for the throw after the loop.
      last_error = failure;
      if (attempt >= retry_attempts_) {
        break;
      }
      // Waits 1, 2, 4 and 8 seconds, then stays at 8: attempt 5 would give 1 << 4 = 16, which is
      // cut to 8. The inner limit keeps the shift small for any attempt count.
      const int wait_seconds = std::min(1 << std::min(attempt - 1, 4), 8);
      logger_->warn("云端ASR失败，{}秒后重试：{}", wait_seconds, failure.what());
      sleeper_.sleep_for(std::chrono::seconds(wait_seconds));
    }
  }
  throw *last_error;
}

}  // namespace vosketra::cloud_asr
