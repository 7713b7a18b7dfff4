// `vosketra-dev transcriber` and `vosketra-dev cloud_asr` as a developer runs them: direct mode
// with the key in the environment, the fake speech service as the endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json_text.hpp"
#include "fakes/fake_speech_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

// The fixture puts this in the environment, and the tests then search files and output for the
// same text, so it has to be a string that nothing else would write.
constexpr const char* kKey = "command-key-secret-77";

// Members are initialised in declaration order before the constructor body runs, so root must stay
// ahead of session and of the paths built from it, and the body may already use speech.endpoint().
// Destruction goes in reverse, so the environment overrides end before the directory does.
class TranscriberCommandTest : public ::testing::Test {
 protected:
  TranscriberCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["commercial"]["mode"] = "direct_dev";
    config["transcription"]["engine"] = "volcengine-asr";
    config["transcription"]["cloud"]["endpoint"] = speech.endpoint();
    // A local fallback could cover up a failing service, and FailuresAndUsage needs that failure
    // to reach the manifest and the exit status.
    config["transcription"]["cloud"]["fallback_to_local"] = false;
    config["transcription"]["cloud"]["retry_attempts"] = 1;
    write_file(root / "config.json", json_text::dump_pretty(config));
    // Two segments set the numbers the tests count: one request each makes 2 for a run and 4 after
    // a forced second run.
    for (const char* segment : {"segment_001", "segment_002"}) {
      make_test_wav(session / "processed" / segment / "audio.wav", 2.0);  // longer than its speech
    }
  }

  // The options name no environment, so the tests rely on the child taking over the variables that
  // the ScopedEnv members set in this process.
  platform::CaptureResult run(std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }

  TempDir root;
  // The non-ASCII folder name sends a UTF-8 path through the command's arguments and file handling
  // in every session run.
  fs::path session = root / "Recordings" / "主播" / "2026-12-14" / "session_1";
  FakeSpeechService speech;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv key{"VOLCENGINE_ASR_API_KEY", kKey};
  ScopedEnv service{"VOSKET_SERVICE", std::nullopt};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
};

// Replies are pushed in segment order and each is expected in its own segment's files, so the test
// also relies on segment_001 being sent before segment_002.
TEST_F(TranscriberCommandTest, SessionWritesEverySegmentsFilesAndTheManifest) {
  speech.push_reply(FakeSpeechService::recognized({FakeSpeechService::utterance(
      "欢迎来到直播间。", 0, 1500,
      {{"欢迎", 0, 500}, {"来到", 500, 900}, {"直播间。", 900, 1500}})}));
  speech.push_reply(
      FakeSpeechService::recognized({FakeSpeechService::utterance("第二段", 0, 800)}));
  const auto result = run({"transcriber", "--session", session.string()});
  ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  EXPECT_EQ(speech.requests().size(), 2u);

  const fs::path first = session / "processed" / "segment_001";
  EXPECT_EQ(read_file(first / "subtitle.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\n欢迎来到直播间。\n");
  EXPECT_EQ(read_file(first / "transcript.txt"),
            "[00:00:00,000 --> 00:00:01,500] 欢迎来到直播间。\n");
  EXPECT_EQ(json_text::read_file(first / "transcript.json")["engine"]["engine"], "volcengine-asr");
  // Cue numbers and times start again in each segment: the end at 800 ms becomes 00:00:00,800
  // under cue 1, not a continuation of the first file.
  EXPECT_EQ(read_file(session / "processed" / "segment_002" / "subtitle.srt"),
            "1\n00:00:00,000 --> 00:00:00,800\n第二段\n");
  const Json manifest = json_text::read_file(session / "processed" / "transcription_manifest.json");
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["completed_segments"], 2);
  EXPECT_NE(result.standard_output.find("会话字幕结束：成功2，失败0"), std::string::npos)
      << result.standard_output;

  // A rerun reuses the files; --force asks the service again.
  EXPECT_EQ(run({"transcriber", "--session", session.string()}).exit_status, 0);
  // The total still stands at 2, so the rerun sent nothing.
  EXPECT_EQ(speech.requests().size(), 2u);
  EXPECT_EQ(run({"transcriber", "--session", session.string(), "--force"}).exit_status, 0);
  EXPECT_EQ(speech.requests().size(), 4u);

  // Nothing under the data root holds the key.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    // The walk also yields directories, which cannot be read as files. It covers the
    // configuration, the transcripts and the manifest.
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(kKey), std::string::npos) << entry.path();
    }
  }
}

// The runs share one session, so their order matters: the manifest is checked right after the
// failing run, and the good default reply is set only for the single-file run. Exit status 1 means
// the work failed, 2 that the arguments were refused.
TEST_F(TranscriberCommandTest, FailuresAndUsage) {
  speech.set_default_reply(FakeSpeechService::http_error(500, "down"));
  auto result = run({"transcriber", "--session", session.string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(json_text::read_file(session / "processed" / "transcription_manifest.json")["status"],
            "completed_with_errors");

  result = run({"transcriber", "--session", (root / "none").string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_output.find("字幕处理失败：会话目录不存在："), std::string::npos)
      << result.standard_output;

  speech.set_default_reply(
      FakeSpeechService::recognized({FakeSpeechService::utterance("单个", 0, 400)}));
  const fs::path audio = session / "processed" / "segment_002" / "audio.wav";
  // With --force, nothing the failed run may have left beside this audio can be reused instead of
  // asking the service.
  result = run({"transcriber", "--audio", audio.string(), "--force"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  EXPECT_EQ(json_text::read_file(audio.parent_path() / "transcript.json")["text"], "单个");

  EXPECT_EQ(run({"transcriber"}).exit_status, 2);
  // Neither path exists, yet the status is 2 and not the 1 that a missing session gives, so the
  // clash of options is found before the paths are looked at.
  EXPECT_EQ(run({"transcriber", "--session", "a", "--audio", "b"}).exit_status, 2);
}

TEST_F(TranscriberCommandTest, CloudAsrStatusNamesTheSourceNeverTheKey) {
  auto result = run({"cloud_asr", "--status"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("云端字幕已配置：火山引擎 | 凭据=environment"),
            std::string::npos)
      << result.standard_output;
  // Both streams are joined so that one search covers them.
  EXPECT_EQ((result.standard_output + result.standard_error).find(kKey), std::string::npos);

  // Overrides the fixture's key until the end of this test, so the next status call finds no key
  // in the environment.
  ScopedEnv no_key{"VOLCENGINE_ASR_API_KEY", std::nullopt};
  result = run({"cloud_asr", "--status"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_output.find("云端字幕尚未配置；系统会自动使用本地字幕引擎"),
            std::string::npos)
      << result.standard_output;
  EXPECT_NE(result.standard_output.find("vosketra-dev cloud_asr --configure-key"),
            std::string::npos);

  EXPECT_EQ(run({"cloud_asr"}).exit_status, 2);
  EXPECT_EQ(run({"cloud_asr", "--status", "--configure-key"}).exit_status, 2);
}

TEST_F(TranscriberCommandTest, ConfigureKeyStoresAKeyTypedOnTheTerminal) {
  // With no key in the environment, the status call below can only report the stored one.
  ScopedEnv no_key{"VOLCENGINE_ASR_API_KEY", std::nullopt};
  platform::SpawnOptions options;
  options.argv = {VOSKETRA_DEV_PATH, "cloud_asr", "--configure-key"};
  options.working_directory = root.path();
  // The options are passed as a copy because the second attempt below uses them again. The last
  // argument is the child's input, with the newline that ends the typed line.
  auto result = platform::run_capture(options, std::chrono::minutes(1), "typed-key-9876543\n");
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("火山引擎语音识别 API Key 已保存到系统安全凭据存储。"),
            std::string::npos);
  // This is a new process, so the key must have outlived the one that stored it.
  result = run({"cloud_asr", "--status"});
  EXPECT_NE(result.standard_output.find("凭据=linux_secret_store"), std::string::npos)
      << result.standard_output;

  // Five characters are refused for their length, where the 17 typed above were accepted.
  result = platform::run_capture(options, std::chrono::minutes(1), "short\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_output.find("云端字幕配置失败：火山引擎 API Key 长度异常"),
            std::string::npos)
      << result.standard_output;
}

}  // namespace
}  // namespace vosketra::testing
