// Engine selection, local engine components, the fallback wrapper and the recognition
// prompt. Line building and the transcript files live in transcriber_files.cpp.
#include "speech/transcriber.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/cloud_proxies.hpp"
#include "speech/vocabulary.hpp"

namespace vosketra::transcriber {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpenAIWhisperInstall = "pip install -U openai-whisper";
constexpr std::string_view kReleasedLine = "字幕引擎已在队列空闲后释放内存";

// Guards the three registries below. Users copy what they need under the lock and call it after
// unlocking; the mutex is not recursive, so a callback that registers something would otherwise
// deadlock.
std::mutex registry_mutex;

// Built on first use, so a registration during static initialisation finds a live map. The
// transparent comparator allows lookups by string_view without building a string.
std::map<std::string, LocalEngineComponent, std::less<>>& local_engines() {
  static std::map<std::string, LocalEngineComponent, std::less<>> engines;
  return engines;
}

ManagedEngineFactory& managed_factory() {
  static ManagedEngineFactory factory;
  return factory;
}

LearnedTermsSource& learned_terms_source() {
  static LearnedTermsSource source;
  return source;
}

// Returns a copy, so the caller's component stays valid when the entry is replaced or removed
// after the lock is released.
std::optional<LocalEngineComponent> find_local_engine(std::string_view name) {
  std::lock_guard<std::mutex> guard(registry_mutex);
  const auto found = local_engines().find(name);
  if (found == local_engines().end()) {
    return std::nullopt;
  }
  return found->second;
}

using json_text::member;
using transcription_settings::CloudSettings;

// The direct cloud's provider: trimmed, lower case, volcengine when missing.
std::string cloud_provider(const TranscriptionSettings& settings) {
  return text::to_lower(
      settings.cloud.provider.value_or(std::string(transcription_settings::kCloudProvider)));
}

// The steady clock ignores changes of the wall clock. The result keeps three decimals: 1.23456 s
// becomes 1.235.
double seconds_since(std::chrono::steady_clock::time_point started) {
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
  return numbers::round_decimals(spent.count(), 3);
}

// Describes a cloud engine without contacting it. In managed mode the provider and resource id are
// fixed texts, so values set for the direct mode do not show up in the record. Nothing is loaded
// locally, hence zero load seconds.
Json cloud_record(const TranscriptionSettings& settings, bool managed) {
  const CloudSettings& cloud = settings.cloud;
  Json record = Json::object();
  record["engine"] = managed ? "ostrak-cloud-asr" : "volcengine-asr";
  record["provider"] = managed ? std::string("volcengine") : cloud_provider(settings);
  record["model"] = settings.model.value_or(std::string(transcription_settings::kCloudModel));
  record["device"] = "cloud";
  record["resource_id"] =
      managed ? std::string("managed_by_ostrak")
              : cloud.resource_id.value_or(std::string(cloud_asr::kDefaultResourceId));
  record["fallback_to_local"] = cloud.fallback_to_local;
  record["load_seconds"] = 0.0;
  return record;
}

// Loads a registered local component and builds the record that describes it. Settings are checked
// and the component looked up before the model folder is created, so a missing component leaves no
// folder behind. Exceptions from the component's load() come out as TranscriptionError.
LoadedEngine load_local_engine(const Json& config, const TranscriptionSettings& transcription,
                               const std::string& engine_name, const logging::Logger& logger) {
  const std::string model =
      transcription.model.value_or(std::string(transcription_settings::kLocalModel));
  // The default replaces only a missing model; one that is present but empty is refused here.
  if (model.empty()) {
    throw TranscriptionError("transcription.model 不能为空");
  }
  LocalEngineSettings settings;
  settings.model = model;
  settings.device =
      transcription.device.value_or(std::string(transcription_settings::kLocalDevice));
  settings.compute_type =
      transcription.compute_type.value_or(std::string(transcription_settings::kLocalComputeType));
  const auto component = find_local_engine(engine_name);
  LoadedEngine loaded;
  if (engine_name == kFasterWhisper) {
    if (!component) {
      throw TranscriptionError("Windows字幕引擎未安装；请安装faster-whisper");
    }
    settings.download_folder = model_directory(config);
    logger->info("加载Faster-Whisper：{} | 设备：{} | 精度：{}", settings.model, settings.device,
                 settings.compute_type);
    const auto started = std::chrono::steady_clock::now();
    try {
      // The adapter filters the options and fills gaps in the results, so callers need not know
      // which local engine is behind it.
      loaded.engine = std::make_unique<FasterWhisperAdapter>(component->load(settings));
    } catch (const std::exception& error) {
      throw TranscriptionError(std::string("Faster-Whisper模型加载失败：") + error.what());
    }
    loaded.record = Json::object();
    loaded.record["engine"] = engine_name;
    // Null in the record means that the component reported no version.
    loaded.record["package_version"] = component->version ? Json(*component->version) : Json();
    loaded.record["model"] = settings.model;
    loaded.record["device"] = settings.device;
    loaded.record["compute_type"] = settings.compute_type;
    loaded.record["model_directory"] = settings.download_folder.string();
    loaded.record["load_seconds"] = seconds_since(started);
    return loaded;
  }
  if (!component) {
    throw TranscriptionError("没有安装 openai-whisper；请在项目虚拟环境运行：" +
                             std::string(kOpenAIWhisperInstall));
  }
  // Only this engine limits the device to two values; the branch above hands the device to its
  // component as configured.
  if (settings.device != "cpu" && settings.device != "cuda") {
    throw TranscriptionError("transcription.device 必须是cpu或cuda");
  }
  settings.download_folder = model_directory(config);
  logger->info("加载Whisper模型：{} | 设备：{}", settings.model, settings.device);
  logger->info("模型目录：{}", settings.download_folder.string());
  const auto started = std::chrono::steady_clock::now();
  try {
    loaded.engine = component->load(settings);
  } catch (const std::exception& error) {
    throw TranscriptionError(std::string("Whisper模型加载失败：") + error.what());
  }
  // Taken once, so the log line and the record show the same figure.
  const double load_seconds = seconds_since(started);
  logger->info("Whisper模型加载完成：{:.3f}秒", load_seconds);
  loaded.record = Json::object();
  loaded.record["engine"] = engine_name;
  loaded.record["package_version"] = component->version ? Json(*component->version) : Json();
  loaded.record["model"] = settings.model;
  loaded.record["device"] = settings.device;
  loaded.record["model_directory"] = settings.download_folder.string();
  loaded.record["load_seconds"] = load_seconds;
  return loaded;
}

// The fallback's local engine, loaded from an already computed fallback configuration.
FallbackTranscriptionAdapter::Factory local_factory(Json fallback_config,
                                                    const logging::Logger& logger) {
  // The closure owns its configuration and a copy of the logger, because it may run long after the
  // loading call has returned.
  return [fallback_config = std::move(fallback_config), logger]() {
    return load_whisper_model(fallback_config, logger);
  };
}

// Uses the registered factory, or the gateway adapter when none is set. The factory is copied
// under the lock and runs outside it.
std::unique_ptr<SpeechEngine> create_managed_engine(const Json& config,
                                                    const logging::Logger& logger) {
  ManagedEngineFactory factory;
  {
    std::lock_guard<std::mutex> guard(registry_mutex);
    factory = managed_factory();
  }
  if (!factory) {
    return std::make_unique<cloud_proxies::GatewayASRAdapter>(config, logger);
  }
  return factory(config, logger);
}

// Chooses between the managed cloud, the direct cloud and, when the direct cloud has no key, a
// local engine. With fallback enabled, a cloud engine is wrapped so that later cloud failures
// switch to a local one; without it the bare cloud engine is returned.
LoadedEngine load_cloud_engine(const Json& config, const TranscriptionSettings& transcription,
                               const std::string& engine_name, const logging::Logger& logger) {
  if (!transcription.cloud.valid) {
    throw TranscriptionError("transcription.cloud 配置无效");
  }
  const bool fallback_to_local = transcription.cloud.fallback_to_local;

  // Decided before the provider and key checks, so managed mode needs neither a direct provider
  // nor a direct key.
  if (account_session::cloud_mode_enabled(config)) {
    std::unique_ptr<SpeechEngine> managed;
    try {
      managed = create_managed_engine(config, logger);
    } catch (const account_session::CloudGatewayError& error) {
      // Only gateway errors are reworded; any other exception reaches the caller unchanged.
      throw TranscriptionError(std::string("Ostrak云端字幕初始化失败：") + error.what());
    }
    logger->info("字幕引擎：Ostrak云端字幕服务");
    Json record = cloud_record(transcription, true);
    if (!fallback_to_local) {
      return {std::move(managed), std::move(record)};
    }
    // The fallback setting is checked only when the first cloud failure needs it.
    auto factory = [config, logger]() {
      // This cannot lead back to the cloud, since local_fallback_config() refuses both cloud
      // engine names.
      return load_whisper_model(local_fallback_config(config), logger);
    };
    // The wrapper gets its own copy of the record. The returned one keeps describing the cloud
    // engine after a switch, so the engine in use has to be asked for through active_model_info().
    auto wrapper = std::make_unique<FallbackTranscriptionAdapter>(std::move(managed), record,
                                                                  std::move(factory), logger);
    return {std::move(wrapper), std::move(record)};
  }

  if (cloud_provider(transcription) != "volcengine") {
    throw TranscriptionError("当前直连云端字幕只支持 provider=volcengine");
  }
  auto key = cloud_asr::resolve_api_key();
  if (!key) {
    // cloud-auto accepts a local engine even with fallback off; volcengine-asr does so only with
    // fallback on. The result is the plain local engine without a wrapper, so a key configured
    // later takes effect at the next load.
    if (engine_name == kCloudAuto || fallback_to_local) {
      logger->warn("云端ASR尚未配置，自动使用本地字幕引擎");
      return load_whisper_model(local_fallback_config(config), logger);
    }
    throw TranscriptionError("未配置火山引擎语音识别 API Key；请运行 " +
                             std::string(cloud_asr::kConfigureKeyCommand));
  }
  std::unique_ptr<SpeechEngine> direct;
  try {
    direct = std::make_unique<cloud_asr::VolcengineASRAdapter>(config, logger, std::move(*key));
  } catch (const cloud_asr::CloudASRError& error) {
    // Building the adapter is the only step translated here; a bad fallback setting below reports
    // its own error.
    throw TranscriptionError(std::string("云端字幕初始化失败：") + error.what());
  }
  logger->info("字幕引擎：火山引擎大模型录音文件极速版");
  Json record = cloud_record(transcription, false);
  if (!fallback_to_local) {
    return {std::move(direct), std::move(record)};
  }
  // Computed now: an unusable fallback setting fails the load at once.
  auto factory = local_factory(local_fallback_config(config), logger);
  auto wrapper = std::make_unique<FallbackTranscriptionAdapter>(std::move(direct), record,
                                                                std::move(factory), logger);
  return {std::move(wrapper), std::move(record)};
}

}  // namespace

// A second registration under the same name replaces the first.
void register_local_engine(std::string_view name, LocalEngineComponent component) {
  std::lock_guard<std::mutex> guard(registry_mutex);
  local_engines()[std::string(name)] = std::move(component);
}

void unregister_local_engine(std::string_view name) {
  std::lock_guard<std::mutex> guard(registry_mutex);
  // An unknown name is ignored, so unregistering twice does no harm.
  if (const auto found = local_engines().find(name); found != local_engines().end()) {
    local_engines().erase(found);
  }
}

// An unregistered component and one without a version both give nullopt; the caller cannot tell
// them apart.
std::optional<std::string> package_version(std::string_view component) {
  const auto found = find_local_engine(component);
  return found ? found->version : std::nullopt;
}

// An empty factory brings back the gateway adapter.
void set_managed_engine_factory(ManagedEngineFactory factory) {
  std::lock_guard<std::mutex> guard(registry_mutex);
  managed_factory() = std::move(factory);
}

// An empty source leaves recognition_prompt() with the configured prompt alone.
void set_learned_terms_source(LearnedTermsSource source) {
  std::lock_guard<std::mutex> guard(registry_mutex);
  learned_terms_source() = std::move(source);
}

// Affects only prompts built after this call. Exceptions other than VocabularyError pass through
// recognition_prompt() to its caller.
void use_learned_vocabulary() {
  set_learned_terms_source([](const Json& config) -> std::vector<std::string> {
    try {
      return vocabulary::learned_correct_terms(config);
    } catch (const vocabulary::VocabularyError&) {
      // A damaged rule file is the correction stage's to report; recognition goes on
      // with the configured prompt alone.
      return {};
    }
  });
}

std::string recognition_prompt(const Json& config) {
  return recognition_prompt(transcription_settings::transcription_settings(config), config);
}

// Joins the configured prompt and the learned terms into one line. With the prompt "会议" and the
// terms "北京" and "人工智能" the result is "会议。人工确认专有词：人工智能、北京".
std::string recognition_prompt(const TranscriptionSettings& settings, const Json& config) {
  const std::string& configured = settings.initial_prompt;
  LearnedTermsSource source;
  {
    std::lock_guard<std::mutex> guard(registry_mutex);
    source = learned_terms_source();
  }
  std::vector<std::string> terms;
  if (source) {
    // The returned vector lives for the whole loop, so its terms can be trimmed in place and moved
    // out.
    for (auto& term : source(config)) {
      term = text::trim(term);
      if (!term.empty()) {
        terms.push_back(std::move(term));
      }
    }
  }
  // Longer terms come first. Ties are broken by content, so the prompt does not depend on the
  // order in which the source lists its terms. Duplicates are kept and end up side by side.
  std::sort(terms.begin(), terms.end(), [](const std::string& a, const std::string& b) {
    const auto length_a = text::length(a);
    const auto length_b = text::length(b);
    // UTF-8 byte order is code-point order, so equal lengths sort by character codes.
    return length_a != length_b ? length_a > length_b : a < b;
  });
  std::string vocabulary;
  for (const auto& term : terms) {
    vocabulary += (vocabulary.empty() ? "人工确认专有词：" : "、") + term;
  }
  std::string prompt = configured;
  if (!vocabulary.empty()) {
    // The full stop separates two parts, so it is left out when no prompt is configured.
    prompt += (prompt.empty() ? "" : "。") + vocabulary;
  }
  // Done last, so line breaks inside the configured prompt or a term are covered as well.
  return text::collapse_whitespace(prompt);
}

// The single entry for loading an engine by its configured name. The fallback factories call it
// again with a configuration that names a local engine, so it can run a second time during a
// transcription.
LoadedEngine load_whisper_model(const Json& config, const logging::Logger& logger) {
  const TranscriptionSettings settings = transcription_settings::transcription_settings(config);
  const std::string& engine_name = settings.engine;
  if (engine_name == kCloudAuto || engine_name == kVolcengineAsr) {
    return load_cloud_engine(config, settings, engine_name, logger);
  }
  if (engine_name != kFasterWhisper && engine_name != kOpenAIWhisper) {
    throw TranscriptionError(
        "transcription.engine只能是cloud-auto、volcengine-asr、openai-whisper或faster-whisper");
  }
  return load_local_engine(config, settings, engine_name, logger);
}

// Takes the pointer by reference and leaves it null, so a second call releases nothing. The
// closing line is logged even when there was no engine.
void release_whisper_model(std::unique_ptr<SpeechEngine>& engine, const Json* /*record*/,
                           const logging::Logger& logger) {
  if (engine) {
    // Each engine frees what it holds (a wrapper its local engine, a GPU engine its cache).
    try {
      engine->release(logger);
    } catch (const std::exception&) {
      // Freeing is best effort; the engine is dropped either way.
    }
  }
  engine.reset();
  logger->info("{}", kReleasedLine);
}

// Builds the configuration for the local engine: a copy of the input with the values of
// transcription.local_fallback laid over those of transcription. The caller's configuration stays
// untouched. Throws when the block is not an object or no concrete local engine results.
Json local_fallback_config(const Json& config) {
  // A configuration that is not an object counts as an empty one.
  Json copy = config.is_object() ? config : Json::object();
  if (!copy.contains("transcription") || !copy["transcription"].is_object()) {
    copy["transcription"] = Json::object();
  }
  Json& transcription = copy["transcription"];
  const Json* fallback = member(transcription, "local_fallback");
  if (fallback != nullptr && !fallback->is_object()) {
    throw TranscriptionError("transcription.local_fallback 配置无效");
  }
  if (fallback != nullptr) {
    // fallback points into the object that the loop writes to, and adding a key may move its
    // members, so the values are read from a copy.
    const Json settings = *fallback;
    for (const char* key : {"engine", "model", "device", "compute_type"}) {
      // A missing or null value keeps the outer one: with device "cpu" outside and null in the
      // fallback block, the local engine still gets "cpu".
      if (settings.contains(key) && !settings[key].is_null()) {
        transcription[key] = settings[key];
      }
    }
  }
  // Read through the settings parser rather than from the raw field, so an engine that is not set
  // is judged by what the parser makes of it.
  const std::string engine =
      text::to_lower(transcription_settings::transcription_settings(copy).engine);
  // A cloud name here would send the fallback back to the cloud that has just failed, and "auto"
  // does not name an engine that can be loaded.
  if (engine.empty() || engine == "auto" || engine == kCloudAuto || engine == kVolcengineAsr) {
    throw TranscriptionError("本地字幕回退引擎尚未按硬件档位解析");
  }
  return copy;
}

// Returns the "whisper" folder below the configured models path and creates it, so a mere query
// also touches the disk.
fs::path model_directory(const Json& config) {
  const Json* paths = member(config, "paths");
  const Json* stored = paths != nullptr && paths->is_object() ? member(*paths, "models") : nullptr;
  // A present value trimmed, even when that leaves it empty.
  const std::string models = stored != nullptr && !stored->is_null()
                                 ? text::trim(json_text::as_text(*stored))
                                 : std::string("models");
  const fs::path folder = utils::resolve_project_path(models) / "whisper";
  // An existing folder is fine; a failure to create one throws a filesystem error.
  fs::create_directories(folder);
  return folder;
}

FasterWhisperAdapter::FasterWhisperAdapter(std::unique_ptr<SpeechEngine> model)
    : model_(std::move(model)) {}

// Forwards the call without the options held back below, then rebuilds the result so that each
// segment has the same seven fields, whatever the model left out.
Json FasterWhisperAdapter::transcribe(const fs::path& audio, const Json& options) {
  Json passed = Json::object();
  for (const auto& [key, value] : options.items()) {
    if (key != "verbose" && key != "fp16" && key != "carry_initial_prompt") {
      passed[key] = value;
    }
  }
  const Json yielded = model_->transcribe(audio, passed);
  Json segments = Json::array();
  std::string whole;
  const Json* items = member(yielded, "segments");
  if (items != nullptr && items->is_array()) {
    std::size_t position = 0;
    for (const Json& item : *items) {
      // Null counts as missing, so both end in the fallback value.
      const auto value_or = [&](const char* key, Json fallback) {
        const Json* value = member(item, key);
        return value != nullptr && !value->is_null() ? *value : fallback;
      };
      Json segment = Json::object();
      // position counts the segments from 0, so a third segment without an id gets 2.
      segment["id"] = value_or("id", Json(position));
      segment["start"] = value_or("start", 0.0);
      segment["end"] = value_or("end", 0.0);
      segment["text"] = value_or("text", "");
      segment["avg_logprob"] = value_or("avg_logprob", Json());
      segment["no_speech_prob"] = value_or("no_speech_prob", Json());
      segment["words"] = value_or("words", Json::array());
      // The full text is the segment texts joined without a separator; a "text" field in the
      // model's own result is not used.
      whole += json_text::as_text(segment["text"]);
      segments.push_back(std::move(segment));
      ++position;
    }
  }
  Json result = Json::object();
  result["text"] = whole;
  result["segments"] = std::move(segments);
  result["language"] = member(yielded, "language") != nullptr ? yielded["language"] : Json();
  return result;
}

void FasterWhisperAdapter::release(const logging::Logger& logger) {
  if (model_) {
    model_->release(logger);
    // Makes a second release do nothing. transcribe() must not follow, as it uses the model
    // unconditionally.
    model_.reset();
  }
}

// Only stores its parts; the local engine is not loaded until a cloud failure calls for it.
FallbackTranscriptionAdapter::FallbackTranscriptionAdapter(std::unique_ptr<SpeechEngine> primary,
                                                           Json primary_record,
                                                           Factory fallback_factory,
                                                           logging::Logger logger)
    : primary_(std::move(primary)),
      primary_record_(std::move(primary_record)),
      fallback_factory_(std::move(fallback_factory)),
      logger_(std::move(logger)) {}

// Tries the cloud engine until its first cloud error, then serves that call and all later ones
// from the local engine. The failing audio is transcribed again from the start, so the caller sees
// one complete result.
Json FallbackTranscriptionAdapter::transcribe(const fs::path& audio, const Json& options) {
  if (!primary_disabled_) {
    try {
      Json result = primary_->transcribe(audio, options);
      // Set only after success, so an exception leaves the previous engine's record in place.
      active_ = primary_record_;
      return result;
    } catch (const cloud_asr::CloudASRError& error) {
      // Never reset, so later files do not wait for another cloud failure. Exceptions of other
      // types reach the caller and leave the cloud engine enabled.
      primary_disabled_ = true;
      logger_->warn("云端ASR不可用，自动切换本地字幕：{}", error.what());
    } catch (const account_session::CloudGatewayError& error) {
      primary_disabled_ = true;
      logger_->warn("云端ASR不可用，自动切换本地字幕：{}", error.what());
    }
  }
  // Loaded once and kept for later calls. When the factory throws, local_ stays null and the next
  // call tries again.
  if (!local_) {
    LoadedEngine loaded = fallback_factory_();
    local_ = std::move(loaded.engine);
    local_record_ = std::move(loaded.record);
  }
  // Refuses a null or empty record, because active_model_info() would then have nothing to tell
  // about the engine.
  if (local_record_.is_null() || (local_record_.is_object() && local_record_.empty())) {
    throw TranscriptionError("本地字幕回退引擎没有返回模型信息");
  }
  // Set before the call, so the local engine is named even when its transcription fails.
  active_ = local_record_;
  return local_->transcribe(audio, options);
}

std::optional<Json> FallbackTranscriptionAdapter::active_model_info() const { return active_; }

void FallbackTranscriptionAdapter::release(const logging::Logger& logger) {
  if (local_) {
    // Leaves local_ null, which together with the cleared record returns the local side to its
    // unloaded state.
    release_whisper_model(local_, &local_record_, logger);
  }
  local_record_ = Json();
}

}  // namespace vosketra::transcriber
