/*
 * Runs the chat, opening review and speech upload clients against a fake cloud and compares their
 * JSON bodies, error texts and timeouts with exact expectations. The fixture signs in a user and
 * points the data and config roots into a temporary folder, so each test starts with a saved
 * session. Requests pass through a transport that notes the timeout and then really sends them,
 * after which the tests read back what the fake cloud received. The audio tests also start FFmpeg
 * and check the compressed file kept beside the WAV.
 */
#include "speech/cloud_proxies.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "fakes/fake_cloud.hpp"
#include "speech/cloud_asr.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::cloud_proxies {
namespace {

namespace fs = std::filesystem;
using account_session::CloudGatewayError;
using testing::CloudReply;
using testing::FakeCloud;
using testing::ScopedEnv;
using testing::TempDir;

// Only ErrorType is caught, so an exception of an unrelated type escapes and fails the test. When
// nothing is thrown, ADD_FAILURE records it and the function still returns an empty string; FAIL
// could not be used here because it returns no value.
template <class ErrorType = CloudGatewayError, class Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const ErrorType& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this function. The
// caller carries on, so make_wav still returns its path when FFmpeg failed.
void run(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  const auto result = platform::run_capture(std::move(options), std::chrono::minutes(1));
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
}

// A sine tone as WAV, made by FFmpeg.
fs::path make_wav(const fs::path& path, double seconds, const std::string& codec = "pcm_s16le") {
  // The tone is mono at 16 kHz, so 2.5 seconds make 40000 frames. -y lets FFmpeg overwrite an
  // existing file instead of asking.
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=16000", "-t", std::to_string(seconds), "-ac", "1", "-c:a",
       codec, path.string()});
  return path;
}

// Returns the keys in the order the object iterates them. The expected lists are not alphabetical,
// so these checks rely on Json keeping insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

class CloudProxiesTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the environment already points into the temporary folder
  // when the session is saved.
  void SetUp() override { account_session::save_session(cloud_.sign_in("u1")); }

  // The lambda captures the fixture, so clients holding this transport must not outlive the test.
  // The timeout is noted before sending, which means a request that fails is recorded as well.
  cloud_gateway::Transport transport() {
    cloud_gateway::Transport transport;
    transport.send = [this](const http_client::Request& request) {
      read_timeouts_.push_back(request.timeout);
      return http_client::send(request);
    };
    return transport;
  }

  // Declaration order matters: data_ and xdg_ build their paths from temp_, and env_ takes cloud_,
  // so each must come after what it uses. Destruction runs in reverse order.
  TempDir temp_;
  ScopedEnv data_{"VOSKETRA_DATA_ROOT", (temp_ / "data").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  // With an empty transcription section the adapters fall back to their defaults, seen below as a
  // 630 second timeout and a 32k bitrate.
  Json config_ = {{"transcription", Json::object()}};
  std::vector<std::chrono::seconds> read_timeouts_;
};

TEST_F(CloudProxiesTest, ChatSendsItsMembersInOrderAndReturnsTheResponse) {
  GatewayOpenAIClient client(config_, "correction", "task-9", transport());
  chat_client::ChatRequest request;
  // Model and stream are set here, yet neither is among the expected body keys: the gateway client
  // does not forward them.
  request.model = "some-model";
  request.stream = true;
  request.messages = {{"system", "规则"}, {"user", "字幕"}};
  const Json reply = client.create_chat_completion(request);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], R"({"ok": true})");
  EXPECT_EQ(reply["usage"]["total_tokens"], 15);

  // The first request left both fields alone and got 8000 tokens and enabled thinking. An explicit
  // limit replaces the default, and an explicit null is sent as null rather than being taken for
  // unset.
  request.max_tokens = 1200;
  request.thinking = nullptr;
  client.create_chat_completion(request);

  const auto calls = cloud_.requests_for("POST", "/v1/ai/chat");
  ASSERT_EQ(calls.size(), 2u);
  const Json first = calls[0].json();
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"request_id", "ai_task_id", "purpose", "messages",
                                      "max_tokens", "response_format", "thinking"}));
  // The fixed 4 marks a version 4 UUID, and the digit from 8 to b is its variant.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first["request_id"].get<std::string>(), uuid4));
  EXPECT_EQ(first["ai_task_id"], "task-9");
  EXPECT_EQ(first["purpose"], "correction");
  EXPECT_EQ(first["messages"], (Json::array({{{"role", "system"}, {"content", "规则"}},
                                             {{"role", "user"}, {"content", "字幕"}}})));
  EXPECT_EQ(first["max_tokens"], 8000);
  EXPECT_EQ(first["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(first["thinking"], (Json{{"type", "enabled"}}));
  const Json second = calls[1].json();
  // Each chat call gets a fresh id, even when the same request object is reused.
  EXPECT_NE(second["request_id"], first["request_id"]);
  EXPECT_EQ(second["max_tokens"], 1200);
  EXPECT_TRUE(second["thinking"].is_null());
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(read_timeouts_, (std::vector<std::chrono::seconds>(2, std::chrono::seconds(210))));

  // Here the response member is plain text where an object is needed, so an HTTP 200 still ends in
  // an error.
  cloud_.set_reply("POST", "/v1/ai/chat", CloudReply::json(200, {{"response", "文本"}}));
  EXPECT_EQ(error_of([&] { client.create_chat_completion(request); }), "云端模型响应格式无效");
  // Removing the stored session comes last, because calls that need a signed-in user fail from
  // here on.
  account_session::delete_secret();
  EXPECT_EQ(error_of([&] { client.create_chat_completion(request); }), "请先登录Vosketra账号");
}

TEST_F(CloudProxiesTest, OpeningReviewChecksTheSampleSizeBeforeAnyRequest) {
  cloud_gateway::CloudGateway gateway(config_, transport());
  const fs::path sample = temp_ / "sample.mp4";
  // Both sizes lie just outside the accepted range: empty, and one byte above the maximum.
  for (const std::size_t size : {std::size_t{0}, cloud_gateway::kOpeningReviewMaxBytes + 1}) {
    testing::write_file(sample, std::string(size, 'v'));
    EXPECT_EQ(error_of([&] { gateway.opening_review(sample, "上下文", ""); }),
              "片头复核样本大小无效");
  }
  // Only the start of the message is compared, as the rest depends on the file that could not be
  // read.
  EXPECT_TRUE(error_of([&] {
                gateway.opening_review(temp_ / "missing.mp4", "", "");
              }).starts_with("无法读取片头复核样本："));
  EXPECT_TRUE(cloud_.requests().empty());

  // Exactly the maximum size is accepted. Multiplying by 7 steps through all 256 byte values
  // before repeating (0, 7, 14, up to 252, then 3), so zero and high bytes must survive hashing
  // and Base64.
  std::string bytes(cloud_gateway::kOpeningReviewMaxBytes, '\0');
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    bytes[index] = static_cast<char>(index * 7);
  }
  testing::write_file(sample, bytes);
  // The spaces and line break around the context are trimmed before sending, while the text itself
  // stays as it is.
  const Json reply = gateway.opening_review(sample, "  开头几秒的字幕 \n", "task-3");
  EXPECT_EQ(reply["video_sha256"], digest::sha256_hex(bytes));
  EXPECT_EQ(reply["provider"], "fake");
  const auto calls = cloud_.requests_for("POST", "/v1/ai/opening-review");
  ASSERT_EQ(calls.size(), 1u);
  const Json body = calls[0].json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"request_id", "ai_task_id",
                                                     "transcript_context", "video_data"}));
  EXPECT_EQ(body["ai_task_id"], "task-3");
  EXPECT_EQ(body["transcript_context"], "开头几秒的字幕");
  EXPECT_EQ(body["video_data"], base64::encode(bytes));
  EXPECT_EQ(read_timeouts_.back(), std::chrono::seconds(210));
}

TEST_F(CloudProxiesTest, SpeechUploadTimeOutFollowsTheSetting) {
  // A setting of 900 gives 930, thus 30 seconds on top. A setting of 10 gives 60 rather than 40,
  // which shows the lower bound, and no setting gives 630.
  const std::vector<std::pair<Json, int>> cases = {
      {Json{{"transcription", Json::object()}}, 630},
      {Json{{"transcription", {{"cloud", {{"timeout_seconds", 10}}}}}}, 60},
      {Json{{"transcription", {{"cloud", {{"timeout_seconds", 900}}}}}}, 930},
  };
  for (const auto& [config, expected] : cases) {
    EXPECT_EQ(GatewayASRAdapter(config, logging::get_logger("test")).request_timeout_seconds(),
              expected);
  }
}

TEST_F(CloudProxiesTest, WavDurationIsReadFromTheHeaderAndAtLeastOneSecond) {
  // An unreadable header and a missing file both give 1.0 instead of an error. The half-second
  // tone is raised to the same minimum, while 2.5 seconds come back unrounded.
  const fs::path garbage = temp_ / "garbage.wav";
  testing::write_file(garbage, "RIFF....WAVEnothing useful");
  EXPECT_EQ(wav_duration_seconds(garbage), 1.0);
  EXPECT_EQ(wav_duration_seconds(temp_ / "missing.wav"), 1.0);
  EXPECT_EQ(wav_duration_seconds(make_wav(temp_ / "short.wav", 0.5)), 1.0);
  EXPECT_DOUBLE_EQ(wav_duration_seconds(make_wav(temp_ / "long.wav", 2.5)), 2.5);
  // 24-bit PCM comes in the extensible header; float samples are not PCM frames.
  EXPECT_DOUBLE_EQ(wav_duration_seconds(make_wav(temp_ / "wide.wav", 2.5, "pcm_s24le")), 2.5);
  EXPECT_EQ(wav_duration_seconds(make_wav(temp_ / "float.wav", 2.5, "pcm_f32le")), 1.0);
}

// The directory iterator has no defined order, so the names are sorted to make them comparable
// with a fixed list.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    entries.push_back(entry.path().filename());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(CloudProxiesTest, SpeechIsCompressedOnceAndUploadedWithAStableRequestId) {
  // Utterance times are in milliseconds: the end_time of 800 comes back as a segment end of 0.8
  // seconds.
  cloud_.set_transcript({{"result",
                          {{"text", "你好"},
                           {"utterances", Json::array({{{"text", "你好"},
                                                        {"start_time", 0},
                                                        {"end_time", 800},
                                                        {"words", Json::array()}}})}}}});
  // A folder of its own keeps the listing below down to the WAV and the files the adapter makes.
  const fs::path segment = temp_ / "segment";
  fs::create_directories(segment);
  const fs::path wav = make_wav(segment / "audio.wav", 2.0);
  auto [logger, log] = testing::CapturedLog::make();
  GatewayASRAdapter adapter(config_, logger, transport());

  const Json transcript = adapter.transcribe(wav, Json::object());
  EXPECT_EQ(transcript["text"], "你好");
  EXPECT_EQ(transcript["cloud_ai_task_id"], "task-asr-1");
  EXPECT_EQ(transcript["segments"][0]["end"], 0.8);

  const std::string wav_sha = digest::sha256_hex(testing::read_file(wav));
  // The name holds the first 16 hex digits of a hash over a version tag, the WAV hash and the
  // bitrate, parted by zero bytes. A change to any of them leads to another cache file.
  const std::string expected_name =
      "audio.cloud-asr-" +
      digest::sha256_hex(std::string("gateway-asr-cache-v1") + '\0' + wav_sha + '\0' + "32k")
          .substr(0, 16) +
      ".ogg";
  // The bitrate is trimmed before hashing, so stray spaces in the setting do not cause a second
  // file.
  EXPECT_EQ(cache_file_name("audio", wav_sha, " 32k "), expected_name);
  const fs::path cache = segment / expected_name;
  EXPECT_EQ(folder_entries(segment), (std::vector<fs::path>{expected_name, "audio.wav"}));

  // A real mono Opus file whose header keeps the 16 kHz input rate.
  const std::string ogg = testing::read_file(cache);
  // Offsets count from the eight-byte OpusHead marker: byte 8 is the version, 9 the channel count,
  // and 12 to 15 the input rate, lowest byte first.
  const auto head = ogg.find("OpusHead");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(ogg[head + 9]), 1);  // channels
  // The cast keeps bytes above 127 from turning negative where char is signed. For 16000 the bytes
  // are 128, 62, 0 and 0, since 62 * 256 + 128 = 16000.
  const auto rate = [&](std::size_t at) { return static_cast<unsigned char>(ogg[head + at]); };
  EXPECT_EQ(rate(12) | (rate(13) << 8) | (rate(14) << 16) | (rate(15) << 24), 16000);

  const auto calls = cloud_.requests_for("POST", "/v1/ai/transcribe");
  ASSERT_EQ(calls.size(), 1u);
  const Json body = calls[0].json();
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"request_id", "duration_seconds", "audio_data"}));
  // The id comes from the bytes of the compressed file, so repeating an upload of the same file
  // repeats its id, unlike the random ids of chat.
  EXPECT_EQ(body["request_id"], std::string(kTranscribeRequestIdPrefix) + digest::sha256_hex(ogg));
  EXPECT_DOUBLE_EQ(body["duration_seconds"].get<double>(), 2.0);
  EXPECT_EQ(body["audio_data"], base64::encode(ogg));
  EXPECT_EQ(read_timeouts_.back(), std::chrono::seconds(630));

  // The second run reuses the file and repeats the id.
  const auto written = fs::last_write_time(cache);
  adapter.transcribe(wav, Json::object());
  // An unchanged write time shows that the file was not encoded again.
  EXPECT_EQ(fs::last_write_time(cache), written);
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/ai/transcribe")[1].json()["request_id"],
            body["request_id"]);
  // The log is read before the third run, so it holds one line for preparing the audio and one for
  // reusing it.
  const auto records = log->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].second.starts_with("云端ASR音频已准备：")) << records[0].second;
  EXPECT_TRUE(records[1].second.starts_with("云端ASR音频已复用：")) << records[1].second;
  EXPECT_TRUE(records[1].second.ends_with("MB | Ostrak云端")) << records[1].second;

  // A zero-byte cache file is made again; another bitrate is another file.
  testing::write_file(cache, "");
  // The WAV and bitrate are unchanged, so the name is the same. Existence alone does not count as
  // a hit; the file must also have content.
  adapter.transcribe(wav, Json::object());
  EXPECT_GT(fs::file_size(cache), 0u);
  GatewayASRAdapter other(Json{{"transcription", {{"cloud", {{"upload_audio_bitrate", "24k"}}}}}},
                          logger, transport());
  other.transcribe(wav, Json::object());
  // The three entries are the WAV, the 32k file and the 24k file.
  EXPECT_EQ(folder_entries(segment).size(), 3u);  // no temporary folder left behind
}

TEST_F(CloudProxiesTest, SpeechRepliesAreChecked) {
  const fs::path wav = make_wav(temp_ / "audio.wav", 1.0, "pcm_f32le");
  GatewayASRAdapter adapter(config_, logging::get_logger("test"), transport());
  const Json good = {{"result", {{"text", "好"}}}};
  struct Case {
    Json reply;
    std::string message;
  };
  // The first case has text in place of the response object. The other two have a usable response
  // but a blank or absent task id, and both count as missing.
  const std::vector<Case> cases = {
      {{{"response", "文本"}, {"ai_task_id", "t"}}, "云端字幕响应格式无效"},
      {{{"response", good}, {"ai_task_id", "  "}}, "云端字幕响应缺少受控 AI 任务编号"},
      {{{"response", good}}, "云端字幕响应缺少受控 AI 任务编号"},
  };
  for (const auto& test : cases) {
    cloud_.set_reply("POST", "/v1/ai/transcribe", CloudReply::json(200, test.reply));
    EXPECT_EQ(error_of([&] { adapter.transcribe(wav, Json::object()); }), test.message);
  }
  // This reply passes the format and task id checks but holds no text, so the failure is a
  // CloudASRError instead of the gateway's own error type.
  cloud_.set_reply(
      "POST", "/v1/ai/transcribe",
      CloudReply::json(200, {{"response", {{"result", Json::object()}}}, {"ai_task_id", "t"}}));
  EXPECT_EQ(error_of<cloud_asr::CloudASRError>([&] { adapter.transcribe(wav, Json::object()); }),
            "云端字幕响应中没有可用文字");
  // A WAV header that cannot be read as PCM still uploads, as one second.
  EXPECT_DOUBLE_EQ(cloud_.requests().back().json()["duration_seconds"].get<double>(), 1.0);
  EXPECT_EQ(error_of([&] { adapter.transcribe(temp_ / "missing.wav", Json::object()); }),
            "待上传音频不存在：" + (temp_ / "missing.wav").string());
}

}  // namespace
}  // namespace vosketra::cloud_proxies
