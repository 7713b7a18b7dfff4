// Engine selection in cloud and direct mode, the local engine registry and its "not installed"
// messages, the fallback configuration, the fallback wrapper's states, release and the prompt.
#include "speech/transcriber.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "fakes/fake_local_engine.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/cloud_proxies.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::transcriber {
namespace {

namespace fs = std::filesystem;
using account_session::CloudGatewayError;
using cloud_asr::CloudASRError;
using testing::CapturedLog;
using testing::EngineScript;
using testing::ScopedEnv;
using testing::ScopedLocalEngine;
using testing::ScriptedEngine;
using testing::TempDir;

// Catches TranscriptionError alone; an unrelated exception type escapes and fails the test. The
// marker text makes a missing error show up as a plain mismatch.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const TranscriptionError& error) {
    return error.what();
  }
  return "(no TranscriptionError)";
}

Json result_with(const std::string& text) {
  return {{"text", text}, {"segments", Json::array()}, {"language", "zh"}};
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Keeps tests apart where they share process-wide state: the managed engine factory, the source of
// learned terms, the fixed paths and the environment. Cloud mode gets a scripted engine through
// the factory, and local engines are registered by the tests that need one.
class TranscriberTest : public ::testing::Test {
 protected:
  TranscriberTest() {
    utils::reset_fixed_paths_for_testing();
    // The factory captures this and looks at managed_failure when it is called, so a test can set
    // the failure after construction. Each engine it makes shares the managed script.
    set_managed_engine_factory([this](const Json&, const logging::Logger&) {
      if (managed_failure) {
        throw CloudGatewayError(*managed_failure);
      }
      return std::make_unique<ScriptedEngine>(managed);
    });
  }
  ~TranscriberTest() override {
    // The lambda installed by the constructor points into this fixture, so it has to be removed
    // before the object goes away.
    set_managed_engine_factory(nullptr);
    set_learned_terms_source(nullptr);
    utils::reset_fixed_paths_for_testing();
  }

  // A configuration in the given mode with the given engine and cloud fallback switch.
  static Json config_for(const std::string& mode, const std::string& engine, bool fallback,
                         const std::string& local_engine = "faster-whisper") {
    return {{"commercial", {{"mode", mode}}},
            {"transcription",
             {{"engine", engine},
              {"model", "bigmodel"},
              {"cloud", {{"fallback_to_local", fallback}, {"endpoint", "https://speech.test/x"}}},
              {"local_fallback",
               {{"engine", local_engine},
                {"model", "small"},
                {"device", "cpu"},
                {"compute_type", "int8"}}}}}};
  }

  TempDir root;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
  // No speech key at the start of a test; one that needs a key sets it with a further ScopedEnv.
  ScopedEnv key{std::string(cloud_asr::ENVIRONMENT_KEY), std::nullopt};
  std::shared_ptr<EngineScript> managed = std::make_shared<EngineScript>();
  std::shared_ptr<EngineScript> local = std::make_shared<EngineScript>();
  std::optional<std::string> managed_failure;
  std::pair<logging::Logger, std::shared_ptr<CapturedLog>> captured = CapturedLog::make();
  logging::Logger logger = captured.first;
};

// ---- Selection ----------------------------------------------------------------------------------

TEST_F(TranscriberTest, EngineSelectionTable) {
  ScopedLocalEngine faster("faster-whisper", local);
  struct Row {
    std::string name;
    std::string mode;
    std::string engine;
    bool fallback;
    bool with_key;
    std::string local_engine;
    std::string expected_engine;  // record's engine, or "" when the load fails
    bool wrapped;
    std::string error;
  };
  // In ostrak_cloud mode both cloud engine names lead to the managed engine without a key, and an
  // unresolved fallback still loads. In direct_dev mode the same unresolved fallback fails at
  // load. Without a key, cloud-auto goes to the local engine even with the fallback off, while
  // volcengine-asr does so only with it on and otherwise asks for the key. A local engine reached
  // this way stands alone and is not wrapped.
  const std::vector<Row> rows = {
      {"cloud, no fallback", "ostrak_cloud", "cloud-auto", false, false, "faster-whisper",
       "ostrak-cloud-asr", false, ""},
      {"cloud, fallback", "ostrak_cloud", "volcengine-asr", true, false, "faster-whisper",
       "ostrak-cloud-asr", true, ""},
      {"cloud, fallback unresolved loads", "ostrak_cloud", "cloud-auto", true, false, "auto",
       "ostrak-cloud-asr", true, ""},
      {"direct, key, no fallback", "direct_dev", "volcengine-asr", false, true, "faster-whisper",
       "volcengine-asr", false, ""},
      {"direct, key, fallback", "direct_dev", "cloud-auto", true, true, "faster-whisper",
       "volcengine-asr", true, ""},
      {"direct, key, fallback unresolved", "direct_dev", "volcengine-asr", true, true, "auto", "",
       false, "本地字幕回退引擎尚未按硬件档位解析"},
      {"direct, cloud-auto, no key, no fallback", "direct_dev", "cloud-auto", false, false,
       "faster-whisper", "faster-whisper", false, ""},
      {"direct, volcengine, no key, fallback", "direct_dev", "volcengine-asr", true, false,
       "faster-whisper", "faster-whisper", false, ""},
      {"direct, volcengine, no key, no fallback", "direct_dev", "volcengine-asr", false, false,
       "faster-whisper", "", false,
       "未配置火山引擎语音识别 API Key；请运行 vosketra-dev cloud_asr --configure-key"},
      {"direct, no key, unresolved fallback", "direct_dev", "cloud-auto", false, false, "auto", "",
       false, "本地字幕回退引擎尚未按硬件档位解析"},
      {"unknown engine", "direct_dev", "whisper", false, false, "faster-whisper", "", false,
       "transcription.engine只能是cloud-auto、volcengine-asr、openai-whisper或faster-whisper"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one pass of the loop, so a key set for one row is gone before the next.
    std::optional<ScopedEnv> key_env;
    if (row.with_key) {
      key_env.emplace(std::string(cloud_asr::ENVIRONMENT_KEY), "direct-key-123456");
    }
    const Json config = config_for(row.mode, row.engine, row.fallback, row.local_engine);
    if (!row.error.empty()) {
      EXPECT_EQ(error_of([&] { load_whisper_model(config, logger); }), row.error);
      continue;
    }
    const LoadedEngine loaded = load_whisper_model(config, logger);
    EXPECT_EQ(loaded.record["engine"], row.expected_engine);
    // The record names the primary whether or not it is wrapped, so the runtime type has to tell
    // the two apart.
    EXPECT_EQ(dynamic_cast<FallbackTranscriptionAdapter*>(loaded.engine.get()) != nullptr,
              row.wrapped);
  }
}

TEST_F(TranscriberTest, EngineRecordsHoldTheirFixedKeys) {
  ScopedLocalEngine faster("faster-whisper", local, "1.2.3");
  Json config = config_for("ostrak_cloud", "cloud-auto", true);
  EXPECT_EQ(load_whisper_model(config, logger).record.dump(),
            R"({"engine":"ostrak-cloud-asr","provider":"volcengine","model":"bigmodel",)"
            R"("device":"cloud","resource_id":"managed_by_ostrak","fallback_to_local":true,)"
            R"("load_seconds":0.0})");

  ScopedEnv key_env{std::string(cloud_asr::ENVIRONMENT_KEY), "direct-key-123456"};
  config = config_for("direct_dev", "volcengine-asr", false);
  // The provider is accepted in mixed case and recorded in lower case.
  config["transcription"]["cloud"]["provider"] = "VolcEngine";
  EXPECT_EQ(load_whisper_model(config, logger).record.dump(),
            R"({"engine":"volcengine-asr","provider":"volcengine","model":"bigmodel",)"
            R"("device":"cloud","resource_id":"volc.bigasr.auc_turbo","fallback_to_local":false,)"
            R"("load_seconds":0.0})");

  // No commercial section and no model: the local engine loads without the former and falls back
  // to "base" for the latter. The blanks around the name are trimmed.
  config = {{"transcription", {{"engine", " faster-whisper "}, {"device", "cpu"}}}};
  const Json record = load_whisper_model(config, logger).record;
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"engine", "package_version", "model", "device",
                                      "compute_type", "model_directory", "load_seconds"}));
  EXPECT_EQ(record["package_version"], "1.2.3");
  EXPECT_EQ(record["model"], "base");
  EXPECT_EQ(record["compute_type"], "int8");
  EXPECT_EQ(record["model_directory"], (root / "models" / "whisper").string());
  EXPECT_TRUE(fs::is_directory(root / "models" / "whisper"));

  ScopedLocalEngine openai("openai-whisper", local);
  config = {{"transcription", {{"engine", "openai-whisper"}, {"model", "tiny"}}}};
  // The same keys as for faster-whisper except compute_type, which this engine's record leaves
  // out.
  EXPECT_EQ(keys_of(load_whisper_model(config, logger).record),
            (std::vector<std::string>{"engine", "package_version", "model", "device",
                                      "model_directory", "load_seconds"}));
}

TEST_F(TranscriberTest, LocalEngineMessages) {
  // No local engine is registered yet, so the first two cases meet the installation messages. The
  // blank model is reported for an engine that is not installed either, which means the model is
  // checked before the registry.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"engine", "faster-whisper"}}, "Windows字幕引擎未安装；请安装faster-whisper"},
      {{{"engine", "openai-whisper"}},
       "没有安装 openai-whisper；请在项目虚拟环境运行：pip install -U openai-whisper"},
      {{{"engine", "openai-whisper"}, {"model", "  "}}, "transcription.model 不能为空"},
  };
  for (const auto& [transcription, message] : cases) {
    EXPECT_EQ(error_of([&] {
                load_whisper_model({{"transcription", transcription}}, logger);
              }),
              message);
  }
  ScopedLocalEngine openai("openai-whisper", local);
  EXPECT_EQ(error_of([&] {
              load_whisper_model(
                  {{"transcription", {{"engine", "openai-whisper"}, {"device", "mps"}}}}, logger);
            }),
            "transcription.device 必须是cpu或cuda");
  // A factory that throws stands for a model that cannot be read. The plain runtime_error has to
  // arrive as a TranscriptionError with the engine's name in front, or error_of would not catch
  // it.
  register_local_engine(
      "faster-whisper",
      {std::nullopt, [](const LocalEngineSettings&) -> std::unique_ptr<SpeechEngine> {
         throw std::runtime_error("模型文件损坏");
       }});
  EXPECT_EQ(error_of([&] {
              load_whisper_model({{"transcription", {{"engine", "faster-whisper"}}}}, logger);
            }),
            "Faster-Whisper模型加载失败：模型文件损坏");
  // register_local_engine has no scope object behind it, so the entry is removed by hand before
  // later tests look at the same registry.
  unregister_local_engine("faster-whisper");
  EXPECT_EQ(package_version("faster-whisper"), std::nullopt);
}

TEST_F(TranscriberTest, CloudModeMessages) {
  managed_failure = "请先登录Vosketra账号";
  EXPECT_EQ(error_of([&] {
              load_whisper_model(config_for("ostrak_cloud", "cloud-auto", false), logger);
            }),
            "Ostrak云端字幕初始化失败：请先登录Vosketra账号");
  Json config = config_for("ostrak_cloud", "cloud-auto", false);
  // managed_failure is still set, yet the expected message is about the section: the cloud
  // settings are checked before the managed engine is created.
  config["transcription"]["cloud"] = Json::array();
  EXPECT_EQ(error_of([&] { load_whisper_model(config, logger); }), "transcription.cloud 配置无效");
  config = config_for("direct_dev", "cloud-auto", false);
  // Neither a key nor a local engine is available here, and the provider is still what gets
  // reported, so it is checked before either is looked for.
  config["transcription"]["cloud"]["provider"] = "aliyun";
  EXPECT_EQ(error_of([&] { load_whisper_model(config, logger); }),
            "当前直连云端字幕只支持 provider=volcengine");
  // Without a stand-in the vendor cloud's own managed engine is created.
  set_managed_engine_factory(nullptr);
  const LoadedEngine loaded =
      load_whisper_model(config_for("ostrak_cloud", "cloud-auto", false), logger);
  EXPECT_NE(dynamic_cast<cloud_proxies::GatewayASRAdapter*>(loaded.engine.get()), nullptr);
}

TEST_F(TranscriberTest, LocalFallbackConfigCopiesOnlySetValues) {
  Json config = config_for("direct_dev", "cloud-auto", true);
  // A null in the fallback section counts as not set: the key is skipped and does not appear in
  // the copy with a null value.
  config["transcription"]["local_fallback"]["device"] = nullptr;
  const Json copy = local_fallback_config(config);
  EXPECT_EQ(copy["transcription"]["engine"], "faster-whisper");
  EXPECT_EQ(copy["transcription"]["model"], "small");
  EXPECT_FALSE(copy["transcription"].contains("device"));
  EXPECT_EQ(config["transcription"]["engine"], "cloud-auto");  // a deep copy

  // The engine name is trimmed and compared without regard to case, so " AUTO " is unresolved. A
  // cloud engine or an empty name is refused as well, since a fallback has to be a local engine.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"faster", "transcription.local_fallback 配置无效"},
      {{{"engine", " AUTO "}}, "本地字幕回退引擎尚未按硬件档位解析"},
      {{{"engine", "volcengine-asr"}}, "本地字幕回退引擎尚未按硬件档位解析"},
      {{{"engine", ""}}, "本地字幕回退引擎尚未按硬件档位解析"},
      {Json::object(), "本地字幕回退引擎尚未按硬件档位解析"},  // engine stays cloud-auto
  };
  for (const auto& [fallback, message] : cases) {
    config["transcription"]["local_fallback"] = fallback;
    EXPECT_EQ(error_of([&] { local_fallback_config(config); }), message) << fallback.dump();
  }
}

// ---- The fallback wrapper -----------------------------------------------------------------------

class FallbackTest : public TranscriberTest {
 protected:
  // A wrapper around a scripted primary whose factory hands out the scripted local engine, or
  // fails while `factory_failures` is positive.
  std::unique_ptr<FallbackTranscriptionAdapter> wrapper(Json local_record = {
                                                            {"engine", "faster-whisper"},
                                                            {"device", "cpu"}}) {
    // The factory copies local_record but reaches the counters through this, so the wrapper must
    // not outlive the fixture.
    return std::make_unique<FallbackTranscriptionAdapter>(
        std::make_unique<ScriptedEngine>(managed), primary_record,
        [this, local_record]() {
          // Counted before the possible failure, so factory_calls includes failed attempts.
          ++factory_calls;
          if (factory_failures > 0) {
            --factory_failures;
            throw TranscriptionError("本地字幕回退引擎尚未按硬件档位解析");
          }
          return LoadedEngine{std::make_unique<ScriptedEngine>(local), local_record};
        },
        logger);
  }

  static EngineScript::Step fails_with_cloud_asr() {
    return []() -> Json { throw CloudASRError("云端字幕 HTTP 错误：500 | busy | logid=x"); };
  }

  Json primary_record = {{"engine", "ostrak-cloud-asr"}, {"device", "cloud"}};
  int factory_calls = 0;
  int factory_failures = 0;
  fs::path audio = "/tmp/a.wav";
};

TEST_F(FallbackTest, TheFirstCloudErrorSwitchesForTheWrappersLife) {
  // The third step is a trap: its text would appear if the wrapper asked the cloud again after the
  // error in the second.
  managed->steps = {[] { return result_with("云端"); }, fails_with_cloud_asr(),
                    [] { return result_with("不会再调用"); }};
  local->otherwise = [] { return result_with("本地"); };
  auto engine = wrapper();
  // Before the first call no engine has answered, so there is no record to give, not even the
  // primary's.
  EXPECT_EQ(engine->active_model_info(), std::nullopt);
  EXPECT_EQ(engine->transcribe(audio, {{"beam_size", 5}})["text"], "云端");
  EXPECT_EQ(engine->active_model_info(), primary_record);

  // The cloud fails within this call and the local engine answers it, so the caller sees a result
  // and no exception.
  EXPECT_EQ(engine->transcribe(audio, {{"beam_size", 5}})["text"], "本地");
  EXPECT_TRUE(engine->primary_disabled());
  EXPECT_EQ((*engine->active_model_info())["engine"], "faster-whisper");
  EXPECT_EQ(local->options.back(), (Json{{"beam_size", 5}}));  // same audio and options

  EXPECT_EQ(engine->transcribe(audio, Json::object())["text"], "本地");
  // One success and one failure; the third call went straight to the local engine, which was built
  // once and kept.
  EXPECT_EQ(managed->audios.size(), 2u);
  EXPECT_EQ(factory_calls, 1);
  const auto records = captured.second->records();
  EXPECT_NE(
      std::find(records.begin(), records.end(),
                CapturedLog::Record{spdlog::level::warn,
                                    "云端ASR不可用，自动切换本地字幕：云端字幕 HTTP 错误：500 | "
                                    "busy | logid=x"}),
      records.end());
}

TEST_F(FallbackTest, AGatewayErrorSwitchesAndOtherErrorsPassThrough) {
  // The first two errors leave the primary in use and pass to the caller; the third, like
  // CloudASRError, switches to the local engine.
  managed->steps = {[]() -> Json { throw std::runtime_error("音频文件不可读"); },
                    []() -> Json { throw TranscriptionError("字幕引擎返回结果格式无效"); },
                    []() -> Json { throw CloudGatewayError("云端字幕响应格式无效"); }};
  local->otherwise = [] { return result_with("本地"); };
  auto engine = wrapper();
  EXPECT_THROW(engine->transcribe(audio, Json::object()), std::runtime_error);
  EXPECT_FALSE(engine->primary_disabled());
  EXPECT_THROW(engine->transcribe(audio, Json::object()), TranscriptionError);
  EXPECT_FALSE(engine->primary_disabled());
  EXPECT_EQ(factory_calls, 0);
  EXPECT_EQ(engine->transcribe(audio, Json::object())["text"], "本地");
  EXPECT_TRUE(engine->primary_disabled());
}

TEST_F(FallbackTest, AFailingFactoryIsTriedAgainWithoutTheCloud) {
  managed->steps = {fails_with_cloud_asr()};
  local->otherwise = [] { return result_with("本地"); };
  factory_failures = 1;
  auto engine = wrapper();
  // The cloud error has already disabled the primary when the factory fails, and the caller gets
  // the factory's message.
  EXPECT_EQ(error_of([&] { engine->transcribe(audio, Json::object()); }),
            "本地字幕回退引擎尚未按硬件档位解析");
  // Goes to the factory directly: the managed count stays at 1 while the factory count reaches 2.
  EXPECT_EQ(engine->transcribe(audio, Json::object())["text"], "本地");
  EXPECT_EQ(managed->audios.size(), 1u);
  EXPECT_EQ(factory_calls, 2);
}

TEST_F(FallbackTest, ALocalEngineWithoutRecordIsRefused) {
  managed->steps = {fails_with_cloud_asr()};
  // A null record in place of the usual object. active_model_info would have nothing to report for
  // such an engine, and the call fails instead of using it.
  auto engine = wrapper(Json());
  EXPECT_EQ(error_of([&] { engine->transcribe(audio, Json::object()); }),
            "本地字幕回退引擎没有返回模型信息");
}

TEST_F(FallbackTest, CloudModeWithAnUnresolvedFallbackFailsOnlyAtTheFirstCloudError) {
  // Fails however often it is asked, so the count at the end, not a used-up script, shows that the
  // second call left the cloud alone.
  managed->otherwise = []() -> Json { throw CloudGatewayError("云端字幕响应格式无效"); };
  // Goes through the real selection, where the unresolved "auto" is accepted at load because the
  // local configuration is not worked out until it is needed.
  LoadedEngine loaded =
      load_whisper_model(config_for("ostrak_cloud", "cloud-auto", true, "auto"), logger);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(error_of([&] { loaded.engine->transcribe(audio, Json::object()); }),
              "本地字幕回退引擎尚未按硬件档位解析");
  }
  EXPECT_EQ(managed->audios.size(), 1u);
}

TEST_F(FallbackTest, ReleaseFreesTheLocalEngineAndLogs) {
  managed->steps = {fails_with_cloud_asr()};
  std::unique_ptr<SpeechEngine> engine = wrapper();
  // This call triggers the switch; without it there would be no local engine to release.
  engine->transcribe(audio, Json::object());
  release_whisper_model(engine, &primary_record, logger);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(local->releases, 1);
  int released_lines = 0;
  for (const auto& [level, line] : captured.second->records()) {
    released_lines += line == "字幕引擎已在队列空闲后释放内存" ? 1 : 0;
  }
  EXPECT_EQ(released_lines, 2);  // the local engine's release, then the wrapper's
}

// ---- Prompt and call options --------------------------------------------------------------------

TEST_F(TranscriberTest, PromptJoinsTheConfiguredPromptAndLearnedTermsLongestFirst) {
  Json config = {{"transcription", {{"initial_prompt", "  欢迎\n来到   直播间 "}}}};
  EXPECT_EQ(recognition_prompt(config), "欢迎 来到 直播间");
  // The blank term is dropped. "玻尿酸精华" has five characters and goes first; "AA" and "BB" have the
  // same length and are put in alphabetical order, though they arrive the other way round.
  set_learned_terms_source([](const Json&) {
    return std::vector<std::string>{"BB", "玻尿酸精华", " ", "AA"};
  });
  EXPECT_EQ(recognition_prompt(config), "欢迎 来到 直播间。人工确认专有词：玻尿酸精华、AA、BB");
  // Without a configured prompt the terms stand alone, with no leading full stop.
  config["transcription"]["initial_prompt"] = "";
  EXPECT_EQ(recognition_prompt(config), "人工确认专有词：玻尿酸精华、AA、BB");
}

TEST_F(TranscriberTest, TheLearnedVocabularyReachesThePrompt) {
  TempDir dir;
  // Just the correct form of a replacement becomes a term; the wrong form must stay out of the
  // prompt.
  testing::write_file(dir / "rules.json",
                      json_text::dump_pretty(
                          Json{{"schema_version", 1},
                               {"replacements", {{{"wrong", "玻尿算"}, {"correct", "玻尿酸"}}}}}));
  Json config = {{"transcription", {{"initial_prompt", "直播"}}},
                 {"correction", {{"learned_vocabulary_file", (dir / "rules.json").string()}}}};
  use_learned_vocabulary();
  EXPECT_EQ(recognition_prompt(config), "直播。人工确认专有词：玻尿酸");

  testing::write_file(dir / "rules.json", "[");  // damaged: the configured prompt alone
  // The source was not installed again, so the changed file is noticed at the next prompt.
  EXPECT_EQ(recognition_prompt(config), "直播");
}

TEST_F(TranscriberTest, CallOptionsInTheirOrder) {
  // A blank language becomes null, and the device cuda turns fp16 on. No prompt is configured, so
  // the options have no initial_prompt key at all.
  Json config = {{"transcription", {{"device", "cuda"}, {"language", " "}, {"beam_size", 3}}}};
  EXPECT_EQ(engine_options(config).dump(),
            R"({"language":null,"task":"transcribe","verbose":false,"fp16":true,)"
            R"("temperature":0.0,"beam_size":3,"condition_on_previous_text":true,)"
            R"("carry_initial_prompt":true,"hallucination_silence_threshold":2.0,)"
            R"("word_timestamps":true})");
  config["transcription"]["initial_prompt"] = "直播";
  config["transcription"].erase("device");
  const Json options = engine_options(config);
  EXPECT_EQ(options["fp16"], false);
  EXPECT_EQ(options["initial_prompt"], "直播");
}

TEST_F(TranscriberTest, FasterWhisperAdapterDropsOptionsAndFillsDefaults) {
  local->otherwise = [] {
    return Json::parse(R"({"segments": [{"text": "你好", "start": 1.0},
                                        {"id": 7, "text": "世界", "start": 2.0, "end": 3.0,
                                         "avg_logprob": -0.2}],
                           "language": "zh"})");
  };
  FasterWhisperAdapter adapter(std::make_unique<ScriptedEngine>(local));
  const Json result = adapter.transcribe("/tmp/a.wav", {{"language", "zh"},
                                                        {"verbose", false},
                                                        {"fp16", false},
                                                        {"carry_initial_prompt", true},
                                                        {"beam_size", 5}});
  // verbose, fp16 and carry_initial_prompt are removed before the inner engine is called; the
  // other two options pass unchanged.
  EXPECT_EQ(local->options.back(), (Json{{"language", "zh"}, {"beam_size", 5}}));
  EXPECT_EQ(result["text"], "你好世界");
  // The missing id becomes the position, 0. The missing end becomes 0.0 even though the start is
  // 1.0; normalize_segments later raises an end that lies before its start.
  EXPECT_EQ(result["segments"][0].dump(),
            R"({"id":0,"start":1.0,"end":0.0,"text":"你好","avg_logprob":null,)"
            R"("no_speech_prob":null,"words":[]})");
  // An id the engine gave is kept; the position would be 1.
  EXPECT_EQ(result["segments"][1]["id"], 7);
  EXPECT_EQ(result["language"], "zh");
}

}  // namespace
}  // namespace vosketra::transcriber
