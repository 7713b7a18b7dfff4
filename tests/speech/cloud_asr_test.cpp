// Direct cloud speech recognition: reply normalisation, key shape and lookup, the request the
// adapter sends to the fake speech service, retries on the scripted sleeper, refusals.
#include "speech/cloud_asr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_speech_service.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/credential_store.hpp"

namespace vosketra::cloud_asr {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::FakeSpeechService;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::ScriptedTime;
using testing::TempDir;

constexpr const char* kKey = "fake-key-0123456789";

// Turns a refusal into its text so that tables can compare messages. Success gives the fixed
// marker instead, which lets accepted inputs sit in the same table. An exception of another type
// passes through and fails the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CloudASRError& error) {
    return error.what();
  }
  return "(no CloudASRError)";
}

// ---- Reply normalisation ---------------------------------------------------------------------

TEST(NormalizeCloudResponse, UtteranceTimesComeFromWordsOrAMinimumSpan) {
  // The first utterance has no text or times of its own, so both come from its words: the blank
  // word is dropped, "今天" and "好" are joined, and the span runs from 1200 ms to 2500 ms, giving
  // 1.2 to 2.5. The second starts and ends at 500 ms and is stretched by 0.1 s to 0.6. The string
  // entry and the empty utterance yield no segment, so the ids are 0 and 1.
  const Json reply = Json::parse(R"({"result": {"utterances": [
      {"text": "", "start_time": 0, "end_time": 0, "words": [
          {"text": "今天", "start_time": 1200, "end_time": 1800, "confidence": 0.9},
          {"text": " ", "start_time": 1800, "end_time": 1900},
          {"text": "好", "start_time": "2000", "end_time": 2500}]},
      {"text": " 嗯 ", "start_time": 500, "end_time": 500},
      "not an object",
      {"text": "", "start_time": 0, "end_time": 10, "words": []}]}})");
  const Json result = normalize_cloud_response(reply);
  EXPECT_EQ(result["text"], "今天好嗯");
  EXPECT_EQ(result["language"], "zh");
  ASSERT_EQ(result["segments"].size(), 2u);
  const Json& first = result["segments"][0];
  // Comparing the dump pins the order of the fields as well as their values. It also shows that a
  // word without confidence gets a null probability rather than zero, and that the string "2000"
  // is read as a number.
  EXPECT_EQ(first.dump(),
            R"({"id":0,"start":1.2,"end":2.5,"text":"今天好","avg_logprob":null,)"
            R"("no_speech_prob":null,"words":[{"start":1.2,"end":1.8,"word":"今天",)"
            R"("probability":0.9},{"start":2.0,"end":2.5,"word":"好","probability":null}]})");
  const Json& second = result["segments"][1];
  EXPECT_EQ(second["id"], 1);
  EXPECT_EQ(second["start"], 0.5);
  EXPECT_EQ(second["end"], 0.6);
  EXPECT_EQ(second["text"], "嗯");
}

TEST(NormalizeCloudResponse, WholeTextWithoutUtterancesSpansTheAudio) {
  // Without utterances the trimmed text becomes one segment from 0 to the audio length, 12345 ms
  // giving 12.345, with an empty word list.
  const Json result = normalize_cloud_response(
      Json::parse(R"({"audio_info": {"duration": 12345}, "result": {"text": " 全文 "}})"));
  ASSERT_EQ(result["segments"].size(), 1u);
  EXPECT_EQ(result["text"], "全文");
  EXPECT_EQ(result["segments"][0]["start"], 0.0);
  EXPECT_EQ(result["segments"][0]["end"], 12.345);
  EXPECT_EQ(result["segments"][0]["words"], Json::array());
  // No duration is given here, so the end falls back to the 0.1 s minimum span.
  const Json short_audio = normalize_cloud_response(Json::parse(R"({"result": {"text": "短"}})"));
  EXPECT_EQ(short_audio["segments"][0]["end"], 0.1);
}

TEST(NormalizeCloudResponse, UnusableRepliesAreRefusedWithTheirMessages) {
  // A result of the wrong type, here an array, is reported like a missing one. The last reply has
  // the right shape but blank text and an empty utterance, which leaves nothing to make a segment
  // from.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1, 2])", "云端字幕响应不是 JSON 对象"},
      {R"({"text": "x"})", "云端字幕响应缺少 result"},
      {R"({"result": []})", "云端字幕响应缺少 result"},
      {R"({"result": {"text": "  ", "utterances": [{"text": ""}]}})", "云端字幕响应中没有可用文字"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(error_of([&] { normalize_cloud_response(Json::parse(body)); }), message) << body;
  }
}

TEST(ParseMilliseconds, SecondsRoundedToThreeDecimalsNeverNegative) {
  // 1234.4 ms rounds down to 1.234 and 1234.6 ms up to 1.235, while -40 is clamped to zero. Values
  // that are not numbers give 0.0 instead of an error, and true is not taken as 1.
  const std::vector<std::pair<Json, double>> cases = {
      {1200, 1.2}, {"2500", 2.5}, {1234.4, 1.234}, {1234.6, 1.235},     {-40, 0.0},
      {"x", 0.0},  {Json(), 0.0}, {true, 0.0},     {Json::array(), 0.0}};
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(parse_milliseconds(value), seconds) << value.dump();
  }
}

// ---- Key shape, lookup and storage -------------------------------------------------------------

class KeyTest : public ::testing::Test {
 protected:
  // Declared first because the next member builds its path from it. The key store is kept below
  // that path, so these tests work on a store of their own.
  TempDir root;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  // Cleared because a key in the environment would win over the store and hide what these tests
  // put there.
  ScopedEnv environment{std::string(ENVIRONMENT_KEY), std::nullopt};
};

TEST_F(KeyTest, ShapeMessages) {
  // Length is judged after trimming: seven characters fail with or without padding, eight pass.
  // The keys with inner white space are long enough, so it is the space, newline or U+3000 that
  // gets them refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1234567", "火山引擎 API Key 长度异常"},
      {"   1234567  ", "火山引擎 API Key 长度异常"},
      {"abcd efgh", "火山引擎 API Key 不能包含空格或换行"},
      {"abcd\nefgh", "火山引擎 API Key 不能包含空格或换行"},
      {"abcd\u3000efgh", "火山引擎 API Key 不能包含空格或换行"},
      {"  12345678  ", "(no CloudASRError)"},
  };
  for (const auto& [key, message] : cases) {
    EXPECT_EQ(error_of([&] { validate_key_shape(key); }), message) << key;
  }
}

TEST_F(KeyTest, EnvironmentWinsOverTheStoreAndNoStatusShowsTheKey) {
  EXPECT_EQ(cloud_status().dump(),
            R"({"configured":false,"provider":"volcengine","credential_source":null})");
  EXPECT_EQ(error_of([] { require_api_key(); }),
            "没有找到火山引擎语音识别 API Key。请运行：vosketra-dev cloud_asr --configure-key");

  // Stored with padding and read back without it. The source name returned next to the key is also
  // what the status reports.
  store_api_key("  stored-key-123456  ");
  EXPECT_EQ(resolve_api_key_with_source(),
            std::make_pair(std::string("stored-key-123456"), std::string("linux_secret_store")));
  EXPECT_EQ(cloud_status()["credential_source"], "linux_secret_store");

  // Set while the stored key is still present, so the lookup has to choose between the two. This
  // value is trimmed as well.
  ScopedEnv from_environment{std::string(ENVIRONMENT_KEY), " env-key-abcdefgh "};
  EXPECT_EQ(resolve_api_key(), "env-key-abcdefgh");
  EXPECT_EQ(cloud_status().dump(),
            R"({"configured":true,"provider":"volcengine","credential_source":"environment"})");

  // The stored entry is sealed: no file of the store holds the key's text.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::read_file(entry.path()).find("stored-key-123456"), std::string::npos)
          << entry.path();
    }
  }
}

TEST_F(KeyTest, AStoreThatCannotOpenItsEntryCountsAsNoKey) {
  store_api_key("stored-key-123456");
  // Removes the file the store needs to open its entry, while the entry itself stays. The lookup
  // must then answer as if no key existed, without throwing.
  fs::remove(root / "xdg" / "vosketra" / "secret-store.key");
  EXPECT_EQ(load_key_from_windows_store(), std::nullopt);
  EXPECT_FALSE(cloud_status()["configured"].get<bool>());
}

TEST_F(KeyTest, ABadKeyIsNeverStored) {
  EXPECT_EQ(error_of([] { store_api_key("short"); }), "火山引擎 API Key 长度异常");
  // An empty store after the refusal shows that the shape is checked before anything is written.
  EXPECT_EQ(load_key_from_windows_store(), std::nullopt);
}

// ---- The adapter against the fake speech service ---------------------------------------------

class AdapterTest : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so the audio path and the service endpoint are
  // ready to use here. No retry count or upload limit is set, which leaves the defaults in force.
  AdapterTest() {
    testing::make_test_wav(audio, 1.0);
    config = {{"transcription",
               {{"model", "bigmodel"},
                {"cloud", {{"endpoint", speech.endpoint()}, {"resource_id", "res-1"}}}}}};
  }

  // Builds a new adapter on each call, so a test can edit config and have the change apply to its
  // next call. The key is passed in directly, which keeps environment and store out of these
  // tests.
  VolcengineASRAdapter adapter() { return VolcengineASRAdapter(config, logger, kKey, time); }

  TempDir root;
  fs::path audio = root / "segment_001" / "audio.wav";
  FakeSpeechService speech;
  Json config;
  // Counts the sleeps and adds up their length, so the back-off can be checked exactly.
  ScriptedTime time;
  // Must come before logger, which is copied from the first half of this pair; the second half
  // gives access to the recorded lines.
  std::pair<logging::Logger, std::shared_ptr<CapturedLog>> captured = CapturedLog::make();
  logging::Logger logger = captured.first;
};

TEST_F(AdapterTest, SendsTheCompressedAudioWithTheServiceHeaders) {
  speech.push_reply(FakeSpeechService::recognized({FakeSpeechService::utterance(
      "今天来", 0, 1700, {{"今天", 0, 400, 0.8}, {"来", 1500, 1700}})}));
  const Json result = adapter().transcribe(audio, Json::object());
  EXPECT_EQ(result["text"], "今天来");
  ASSERT_EQ(result["segments"].size(), 1u);
  EXPECT_EQ(result["segments"][0]["words"].size(), 2u);

  const auto requests = speech.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, FakeSpeechService::kPath);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Api-Key"), kKey);
  EXPECT_EQ(request.header("X-Api-Resource-Id"), "res-1");
  EXPECT_EQ(request.header("X-Api-Sequence"), "-1");
  // The pattern is that of a random UUID, version 4: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      request.header("X-Api-Request-Id"),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Collects the keys in the order they appear, so an extra, missing or moved top-level field
  // fails the comparison.
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.body.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "audio", "request"}));
  EXPECT_EQ(request.body["user"], (Json{{"uid", "vosket-ai"}}));
  EXPECT_EQ(request.body["request"], (Json{{"model_name", "bigmodel"}}));
  // Every Ogg page begins with these four bytes, so the WAV file was converted before the upload.
  EXPECT_EQ(request.audio_head, "OggS");
  EXPECT_GT(request.audio_bytes, 0u);
  EXPECT_EQ(time.sleeps, 0);
  // Nothing the adapter logged names the key.
  for (const auto& [level, line] : captured.second->records()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

TEST_F(AdapterTest, EveryFailingAttemptIsRetriedWithBackOffThenTheLastErrorIsRaised) {
  // Three different kinds of failure are queued: an HTTP error, an error status from the service,
  // and a body that is not JSON. All are retried, and the caller sees the message of the third.
  speech.push_reply(FakeSpeechService::http_error(500, "busy"));
  speech.push_reply(FakeSpeechService::service_error("45000001", "bad audio"));
  speech.push_reply(FakeSpeechService::malformed());
  const std::string message = error_of([&] { adapter().transcribe(audio, Json::object()); });
  EXPECT_EQ(message, "云端字幕返回的内容不是有效 JSON | logid=fake-logid");
  EXPECT_EQ(speech.requests().size(), 3u);
  // Three attempts have two waits between them; there is none after the last failure.
  EXPECT_EQ(time.sleeps, 2);
  EXPECT_EQ(time.elapsed, std::chrono::seconds(3));  // 1 s, then 2 s
  // Just the two failures that lead to a retry are logged as warnings. The third reaches the
  // caller as the exception instead.
  std::vector<std::string> warnings;
  for (const auto& [level, line] : captured.second->records()) {
    if (level == spdlog::level::warn) {
      warnings.push_back(line);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "云端ASR失败，1秒后重试：云端字幕 HTTP 错误：500 | busy | logid=fake-logid",
                "云端ASR失败，2秒后重试：云端字幕服务错误：45000001 | bad audio | "
                "logid=fake-logid"}));
  // Each attempt is a request of its own.
  const auto requests = speech.requests();
  EXPECT_NE(requests[0].header("X-Api-Request-Id"), requests[1].header("X-Api-Request-Id"));
}

TEST_F(AdapterTest, ReplyFailureMessages) {
  // With a single attempt each call uses up exactly one queued reply, which keeps replies and
  // expected messages in step.
  config["transcription"]["cloud"]["retry_attempts"] = 1;
  testing::SpeechReply no_status = FakeSpeechService::recognized({});
  no_status.status_code.reset();
  no_status.log_id.reset();
  testing::SpeechReply array_body = FakeSpeechService::malformed("[1]");
  testing::SpeechReply echoing = FakeSpeechService::http_error(401, std::string("bad key ") + kKey);
  // The long body shows the cut, with 300 of its 400 characters kept. The 401 body repeats the
  // key, which must be masked before the text becomes part of an error message.
  const std::vector<std::pair<testing::SpeechReply, std::string>> cases = {
      {FakeSpeechService::http_error(503, std::string(400, 'x')),
       "云端字幕 HTTP 错误：503 | " + std::string(300, 'x') + " | logid=fake-logid"},
      {array_body, "云端字幕返回格式无效 | logid=fake-logid"},
      {echoing, "云端字幕 HTTP 错误：401 | bad key [已隐藏] | logid=fake-logid"},
  };
  for (const auto& [reply, message] : cases) {
    speech.push_reply(reply);
    EXPECT_EQ(error_of([&] { adapter().transcribe(audio, Json::object()); }), message);
  }
  // Kept out of the table because this message ends in a request id generated during the call,
  // which is known only afterwards from the recorded request.
  speech.push_reply(no_status);
  const std::string unknown = error_of([&] { adapter().transcribe(audio, Json::object()); });
  EXPECT_THAT(unknown, ::testing::StartsWith("云端字幕服务错误：未知状态 | 无错误说明 | logid="));
  // Without X-Tt-Logid the request id stands in.
  EXPECT_THAT(unknown, HasSubstr(speech.requests().back().header("X-Api-Request-Id")));
}

TEST_F(AdapterTest, ASlowReplyWithinTheTimeOutIsAwaited) {
  testing::SpeechReply slow =
      FakeSpeechService::recognized({FakeSpeechService::utterance("慢", 0, 500)});
  slow.delay = std::chrono::milliseconds(300);
  speech.push_reply(slow);
  EXPECT_EQ(adapter().transcribe(audio, Json::object())["text"], "慢");
}

TEST_F(AdapterTest, AnUploadOverTheLimitFailsWithoutAnyRequest) {
  config["transcription"]["cloud"]["maximum_upload_mb"] = 0.0001;  // 104 bytes
  const std::string message = error_of([&] { adapter().transcribe(audio, Json::object()); });
  // The actual size depends on the encoder, so it is matched by pattern. The limit is printed with
  // two decimals, which turns 0.0001 into 0.00.
  EXPECT_THAT(message,
              ::testing::MatchesRegex("云端字幕临时音频为 [0-9]+\\.[0-9]{2}MB，超过配置上限 "
                                      "0\\.00MB"));
  EXPECT_TRUE(speech.requests().empty());

  // The limit holds to the byte: an upload of exactly the limit is sent, one byte more is not.
  config["transcription"]["cloud"]["maximum_upload_mb"] = 20;
  speech.push_reply(FakeSpeechService::recognized({FakeSpeechService::utterance("好", 0, 500)}));
  adapter().transcribe(audio, Json::object());
  ASSERT_EQ(speech.requests().size(), 1u);
  // Uses the size of the upload just sent as the limit for the next two calls, which relies on the
  // same audio compressing to the same size each time. Dividing by 1024 * 1024, a power of two, is
  // exact in a double, so converting back loses no byte.
  const double upload = static_cast<double>(speech.requests()[0].audio_bytes);
  config["transcription"]["cloud"]["maximum_upload_mb"] = upload / (1024 * 1024);
  speech.push_reply(FakeSpeechService::recognized({FakeSpeechService::utterance("好", 0, 500)}));
  EXPECT_EQ(adapter().transcribe(audio, Json::object())["text"], "好");
  EXPECT_EQ(speech.requests().size(), 2u);
  config["transcription"]["cloud"]["maximum_upload_mb"] = (upload - 1) / (1024 * 1024);
  EXPECT_THAT(error_of([&] { adapter().transcribe(audio, Json::object()); }),
              HasSubstr("超过配置上限"));
  // The count is still two, so the third upload was refused before a request went out.
  EXPECT_EQ(speech.requests().size(), 2u);
}

TEST_F(AdapterTest, MissingAudioAndFailedCompressionAreNotRetried) {
  EXPECT_EQ(error_of([&] { adapter().transcribe(root / "none.wav", Json::object()); }),
            "待上传音频不存在：" + (root / "none.wav").string());
  // This file exists, so it passes the check that stopped the previous call and fails in the
  // compression step instead.
  testing::write_file(root / "broken.wav", "not audio at all");
  EXPECT_THAT(error_of([&] { adapter().transcribe(root / "broken.wav", Json::object()); }),
              ::testing::StartsWith("云端音频压缩失败："));
  EXPECT_TRUE(speech.requests().empty());
  EXPECT_EQ(time.sleeps, 0);
}

TEST_F(AdapterTest, AKeyIsNeverSentOverPlainHttpToAnotherMachine) {
  // One endpoint for each reason to refuse: plain HTTP to another host, a different scheme even on
  // the local machine, and text that is no URL. The error comes from the constructor, before there
  // is any audio to send.
  for (const char* endpoint : {"http://example.com/api/v3/auc/bigmodel/recognize/flash",
                               "ftp://127.0.0.1/x", "not a url"}) {
    config["transcription"]["cloud"]["endpoint"] = endpoint;
    EXPECT_EQ(error_of([&] { adapter(); }), "云端字幕服务地址必须使用 HTTPS（仅本机地址可用 HTTP）")
        << endpoint;
  }
  config["transcription"]["cloud"]["endpoint"] = "https://speech.example.com/flash";
  EXPECT_EQ(error_of([&] { adapter(); }), "(no CloudASRError)");
  // A string where an object is expected gets a message of its own rather than falling back to
  // defaults.
  config["transcription"]["cloud"] = "volcengine";
  EXPECT_EQ(error_of([&] { adapter(); }), "transcription.cloud 配置无效");
}

TEST_F(AdapterTest, ConstructionNeedsAKeyOfValidShape) {
  // This fixture leaves the config directory and the key variable alone, so the test redirects
  // both itself. Otherwise a key on the machine would be found and the first construction would
  // succeed.
  TempDir xdg_root;
  ScopedEnv xdg{"XDG_CONFIG_HOME", xdg_root.path().string()};
  ScopedEnv environment{std::string(ENVIRONMENT_KEY), std::nullopt};
  EXPECT_THAT(error_of([&] { VolcengineASRAdapter(config, logger, std::nullopt, time); }),
              ::testing::StartsWith("没有找到火山引擎语音识别 API Key。请运行："));
  // Eleven characters pass the length check, so the spaces are what is refused. A key handed in by
  // the caller is checked like one that was looked up.
  EXPECT_EQ(error_of([&] { VolcengineASRAdapter(config, logger, "a b c d e f", time); }),
            "火山引擎 API Key 不能包含空格或换行");
}

}  // namespace
}  // namespace vosketra::cloud_asr
