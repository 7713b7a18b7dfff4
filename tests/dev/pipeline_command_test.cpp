// `vosketra-dev pipeline` as a developer runs it in direct mode: a recorded session of two
// real segments goes through every stage against the fake speech and chat services (opening
// review off) until its passed clips are published into the outputs tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_live_site.hpp"
#include "fakes/fake_speech_service.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

// File stems of the recordings; the pipeline reuses them as directory names under processed and
// clips, where the tests look for results.
constexpr const char* kSegments[] = {"segment_0001", "segment_0002"};

// The recogniser mishears the product every few sentences; the correction model puts it right.
SpeechReply recognised_segment() {
  std::vector<Json> utterances;
  // Utterances start every 5 seconds, in milliseconds. The last, index 12, runs from 60200 to
  // 64600 and so ends inside the 66000 reported as the total. Indexes 0, 3, 6, 9 and 12 carry the
  // misheard word.
  for (int index = 0; index < 13; ++index) {
    const long long start = index * 5000;
    utterances.push_back(FakeSpeechService::utterance(
        index % 3 == 0 ? "这款发模特别修护。" : "今天直播间给大家讲解发膜。", start + 200,
        start + 4600));
  }
  return FakeSpeechService::recognized(utterances, std::nullopt, 66000);
}

// Echoes the lines the correction request asks for, with the misheard product put right.
FakeChatReply corrected(const std::string& prompt) {
  // The prompt must contain this marker: without it begin is npos and substr throws
  // std::out_of_range. The block ends at the first blank line after the marker, or at the end of
  // the prompt when there is none.
  const std::size_t begin = prompt.find("需要校对并返回的字幕：");
  const std::size_t end = prompt.find("\n\n", begin);
  const std::string block = prompt.substr(begin, end == std::string::npos ? end : end - begin);
  // Captures the id and the text and drops the second bracket, so "[3] [x] abc" gives id 3 and
  // "abc".
  static const std::regex line(R"(\[(\d+)\] \[[^\]]*\] ([^\n]*))");
  Json lines = Json::array();
  // The iterators refer to block and line without copying them, so both must be named objects that
  // outlive the loop. Taking ids from the prompt makes the reply cover just the lines asked for; a
  // line without the misheard word comes back unchanged.
  for (std::sregex_iterator match(block.begin(), block.end(), line), last; match != last; ++match) {
    lines.push_back({{"id", std::stoi((*match)[1])},
                     {"text", std::regex_replace((*match)[2].str(), std::regex("发模"), "发膜")}});
  }
  return FakeChatReply::content(Json{{"segments", lines}}.dump());
}

// Measures the file itself instead of trusting what the pipeline recorded. The ffprobe options
// leave only the bare number on standard output; if nothing numeric is printed, std::stod throws
// and the test fails.
double media_seconds(const fs::path& video) {
  platform::SpawnOptions options;
  options.argv = {"ffprobe",         "-v",  "error",   "-show_entries",
                  "format=duration", "-of", "csv=p=0", video.string()};
  return std::stod(
      platform::run_capture(std::move(options), std::chrono::minutes(1)).standard_output);
}

class PipelineCommandTest : public ::testing::Test {
 protected:
  // Both fakes are members, so they are already listening when this body writes their addresses
  // into the configuration. A test can still add segments or change the scripted replies before it
  // calls run().
  PipelineCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["commercial"]["mode"] = "direct_dev";
    config["transcription"]["engine"] = "volcengine-asr";
    config["transcription"]["cloud"]["endpoint"] = speech.endpoint();
    config["transcription"]["cloud"]["retry_attempts"] = 1;
    // The responder below picks its answer by these model names, so a name changed here must be
    // changed there too.
    config["correction"]["model"] = "deepseek-correction";
    config["analysis"]["provider"] = "deepseek";
    config["analysis"]["model"] = "deepseek-analysis";
    config["analysis"]["base_url"] = chat.base_url();
    config["candidate_review"]["model"] = "deepseek-review";
    config["opening_review"]["enabled"] = false;
    config["output"] = Json{{"width", 180}, {"height", 320}, {"fps", 20}};
    config["rendering"]["libx264_preset"] = "ultrafast";
    config["rendering"]["subtitle_font_size"] = 32;
    config["rendering"]["subtitle_max_width"] = 160;
    config["rendering"]["subtitle_margin_bottom"] = 16;
    // Clips of 180x320 encoded from synthetic pictures are small, so the size floor is set to a
    // hundredth of a megabyte.
    config["quality_control"]["minimum_file_size_mb"] = 0.01;
    config["products"]["catalog"] = Json{{"hair_repair_mask", {{"display_name", "发膜"}}}};
    config["publishing"]["prefer_hard_links"] = false;
    write_file(root / "config.json", json_text::dump_pretty(config));
    // TMPDIR names this directory for the child, and setting the variable does not create it.
    fs::create_directories(root / "tmp");

    write_file(session / "session.json",
               json_text::dump_pretty(Json{{"session_id", "session_1"},
                                           {"status", "completed"},
                                           {"created_at", "2026-12-14T20:00:00+08:00"},
                                           {"anchor", {{"name", "主播"}, {"room_id", "9001"}}}}));
    // The product is fixed before the run. Its key must agree with the catalog entry above and
    // with the analysis reply below, and it is the key expected in the clip records.
    write_file(session / "session_product.json",
               json_text::dump_pretty(Json{{"schema_version", 2},
                                           {"locked", true},
                                           {"key", "hair_repair_mask"},
                                           {"name", "发膜"},
                                           {"source", "manual_override"},
                                           {"approval_safe", true}}));
    fs::create_directories(session / "segments");
    for (const char* segment : kSegments) {
      // 66 seconds matches the length the recogniser reports and leaves room for a clip that ends
      // at 61.6.
      write_fake_media_file(FakeMediaSpec{.width = 96, .height = 160, .fps = 20, .seconds = 66.0},
                            session / "segments" / (std::string(segment) + ".mkv"));
    }
    speech.set_default_reply(recognised_segment());
    // Runs on the fake server's thread and captures nothing, so it shares no fixture state with
    // the test thread. Correction and review are matched by model name; a request for another
    // model gets the analysis reply.
    chat.set_responder([](const Json& body) {
      const std::string prompt = body["messages"].back()["content"].get<std::string>();
      if (body["model"] == "deepseek-correction") {
        return corrected(prompt);
      }
      if (body["model"] == "deepseek-review") {
        // Refers to candidate 1 alone, which fits the single clip the analysis reply proposes for
        // a segment.
        return FakeChatReply::content(
            R"({"reviews": [{"id": 1, "decision": "keep", "score": 88, "reason": "完整"}]})");
      }
      // The clip starts with the first utterance at 0.2 and ends at 61.6, inside the last one
      // (60.2 to 64.6). That is 61.4 seconds, just above the 60-second minimum asserted on the
      // finished video, so a shorter range here would break that check.
      return FakeChatReply::content(
          R"({"product_key": "hair_repair_mask", "product_name": "发膜", "overall_summary": "发膜讲解",
              "clips": [{"start": 0.2, "end": 61.6, "score": 86, "types": ["痛点"],
                         "recommended_use": "千川", "title": "修护发膜", "summary": "讲解发膜",
                         "reason": "完整讲解", "risk_flags": []}]})");
    });
  }

  // Hands back the captured output as well as the exit status, so a failed assertion can print
  // what the child said. The child is given five minutes for all stages.
  platform::CaptureResult run(std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "pipeline"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(5));
  }

  TempDir root;
  // Initialised from root, so it has to stay below it; the constructor body then fills this
  // directory.
  fs::path session = root / "Recordings" / "主播" / "2026-12-14" / "session_1";
  FakeSpeechService speech;
  FakeChatService chat;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  // Keeps per-user configuration lookups inside the temporary root, away from the home directory
  // of whoever runs the test.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv chat_key{"DEEPSEEK_API_KEY", "sk-test-0123456789abcdefXYZ"};
  ScopedEnv speech_key{"VOLCENGINE_ASR_API_KEY", "speech-key-0123456789"};
  ScopedEnv service{"VOSKET_SERVICE", "1"};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
  ScopedEnv temporary{"TMPDIR", (root / "tmp").string()};
};

TEST_F(PipelineCommandTest, RecordedSessionBecomesPublishedClipsAndARerunIsSkipped) {
  const auto result = run({"--session", session.string()});
  ASSERT_EQ(result.exit_status, 0)
      << result.standard_output << result.standard_error << read_file(root / "logs" / "vosket.log");

  // Kept for the whole test: the rerun at the end is compared with this snapshot.
  const Json state = json_text::read_file(session / "pipeline.json");
  EXPECT_EQ(state["schema_version"], 1);
  EXPECT_EQ(state["status"], "completed");
  EXPECT_TRUE(state["current_stage"].is_null());
  for (const auto& [name, stage] : state["stages"].items()) {
    EXPECT_EQ(stage["status"], "completed") << name << ": " << stage.dump();
  }
  EXPECT_EQ(state["stages"]["transcription"]["result"]["completed_segments"], 2);
  EXPECT_EQ(state["stages"]["correction"]["result"]["completed_segments"], 2);
  EXPECT_EQ(state["stages"]["quality_control"]["result"]["passed_videos"], 2);
  EXPECT_EQ(state["stages"]["publishing"]["result"]["published_videos"], 2);
  ASSERT_EQ(state["final_video_count"], 2);

  for (const char* segment : kSegments) {
    const fs::path processed = session / "processed" / segment;
    // The recogniser only ever returned the misheard form of this sentence, so finding the right
    // one shows that the correction reply reached the transcript.
    EXPECT_NE(read_file(processed / "transcript.txt").find("这款发膜特别修护。"),
              std::string::npos);
    EXPECT_EQ(read_file(processed / "transcript.txt").find("发模"), std::string::npos);

    const fs::path final_dir = session / "clips" / segment / "final";
    const fs::path video = final_dir / "clip_001_final.mp4";
    // Looks the path up anywhere in the list, so the order in which segments finish does not
    // matter.
    EXPECT_NE(
        std::find(state["final_videos"].begin(), state["final_videos"].end(), Json(video.string())),
        state["final_videos"].end());
    const Json record = json_text::read_file(final_dir / "clip_001_final.json");
    EXPECT_EQ(record["status"], "completed");
    EXPECT_GT(record["subtitle_count"].get<int>(), 0);
    EXPECT_EQ(record["product_key"], "hair_repair_mask");
    const Json report = json_text::read_file(final_dir / "clip_001_final.qc.json");
    EXPECT_EQ(report["status"], "passed") << report.dump();
    const double seconds = media_seconds(video);
    EXPECT_GE(seconds, 60.0);
    EXPECT_LE(seconds, 180.0);
  }

  const Json published = json_text::read_file(session / "publish.json");
  EXPECT_EQ(published["status"], "completed");
  EXPECT_EQ(published["published_videos"], 2);
  ASSERT_EQ(published["results"].size(), 2u);
  for (const auto& entry : published["results"]) {
    EXPECT_EQ(entry["status"], "published");
    EXPECT_EQ(entry["category"], "发膜");
    const fs::path copy = entry["video"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(copy)) << copy;
    // Equal sizes show that the published file is complete compared with its source clip.
    EXPECT_EQ(fs::file_size(copy), fs::file_size(entry["source"].get<std::string>()));
    // rfind with position 0 can only match at the very start, so a result of 0 means the path
    // begins with the outputs directory.
    EXPECT_EQ(copy.string().rfind((root / "成品").string(), 0), 0u) << copy;
  }
  EXPECT_EQ(speech.requests().size(), 2u);

  // A finished session is left as it is; nothing asks the services again.
  const auto requests = chat.completions().size();
  const auto again = run({"--session", session.string()});
  EXPECT_EQ(again.exit_status, 0);
  // Compares the entire document, so a rerun that rewrote even one field of the state would fail
  // here.
  EXPECT_EQ(json_text::read_file(session / "pipeline.json"), state);
  EXPECT_EQ(chat.completions().size(), requests);
  EXPECT_EQ(speech.requests().size(), 2u);
  EXPECT_NE(read_file(root / "logs" / "vosket.log").find("跳过已完成流水线："), std::string::npos);
}

TEST_F(PipelineCommandTest, ASegmentWithoutAudioIsRecordedAndTheOthersStillBecomeClips) {
  // Joins the two segments of the fixture before the first run, which makes three in total: two to
  // complete and one to fail.
  write_fake_media_file(
      FakeMediaSpec{.width = 96, .height = 160, .fps = 20, .seconds = 66.0, .audio = false},
      session / "segments" / "segment_0003.mkv");
  // The same text is expected in the overall error, in the stage's own error, in the log with a
  // suffix, and again after the rerun.
  const std::string failure =
      "post_process存在1个失败任务：segment_0003.mkv（录制分段没有音频轨道，无法进入Whisper转写）";

  const auto result = run({"--session", session.string()});
  // A partial failure still exits with 0; the status and error in pipeline.json are what tell it
  // from a clean run.
  ASSERT_EQ(result.exit_status, 0)
      << result.standard_output << result.standard_error << read_file(root / "logs" / "vosket.log");
  const Json state = json_text::read_file(session / "pipeline.json");
  EXPECT_EQ(state["status"], "completed_with_errors");
  EXPECT_EQ(state["error"], failure);
  for (const auto& [name, stage] : state["stages"].items()) {
    EXPECT_EQ(stage["status"], "completed") << name << ": " << stage.dump();
    // Only post_process carries the message. Json() is null, so the other stages must have a null
    // error.
    EXPECT_EQ(stage["error"], name == "post_process" ? Json(failure) : Json()) << name;
  }
  EXPECT_EQ(state["stages"]["post_process"]["result"]["completed_segments"], 2);
  EXPECT_EQ(state["stages"]["post_process"]["result"]["failed_segments"], 1);
  EXPECT_EQ(state["stages"]["publishing"]["result"]["published_videos"], 2);
  ASSERT_EQ(state["final_video_count"], 2);
  for (const char* segment : kSegments) {
    EXPECT_TRUE(fs::is_regular_file(session / "clips" / segment / "final" / "clip_001_final.mp4"))
        << segment;
  }
  EXPECT_EQ(json_text::read_file(session / "processed" / "segment_0003" / "info.json")["status"],
            "failed");
  EXPECT_NE(read_file(root / "logs" / "vosket.log").find(failure + "；其余任务继续处理"),
            std::string::npos);

  // The next run tries the failed segment again and reuses everything else.
  const auto again = run({"--session", session.string()});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(json_text::read_file(session / "pipeline.json")["error"], failure);
  // Still one request for each segment with sound: the silent one never gets as far as
  // recognition, and the rerun does not send the others again.
  EXPECT_EQ(speech.requests().size(), 2u);
}

// Covers three endings: a missing session directory exits with 1, a call without arguments with 2,
// and a stage in which no segment succeeds with 1.
TEST_F(PipelineCommandTest, FailureIsLoggedRecordedAndEndsWithOne) {
  const auto missing = run({"--session", (root / "missing").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(read_file(root / "logs" / "vosket.log")
                .find("自动后处理失败：会话目录不存在：" + (root / "missing").string()),
            std::string::npos);
  EXPECT_EQ(run({}).exit_status, 2);

  // Every recognition fails: the run stops at transcription and says so in pipeline.json.
  speech.set_default_reply(FakeSpeechService::http_error(500));
  // Both segments fail here, so nothing is left to carry on with, unlike the run with one silent
  // segment, which continues and exits with 0.
  const auto failed = run({"--session", session.string()});
  EXPECT_EQ(failed.exit_status, 1);
  const Json state = json_text::read_file(session / "pipeline.json");
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["error"], "transcription存在2个失败任务");
  EXPECT_EQ(state["stages"]["post_process"]["status"], "completed");
  EXPECT_EQ(state["stages"]["transcription"]["status"], "failed");
  // Stages after the failed one stay pending in the state file.
  EXPECT_EQ(state["stages"]["correction"]["status"], "pending");
  EXPECT_NE(
      read_file(root / "logs" / "vosket.log").find("自动后处理失败：transcription存在2个失败任务"),
      std::string::npos);
  // Confirms from the service's side that no later stage ran, since correction, analysis and
  // review would all have called the chat service.
  EXPECT_TRUE(chat.completions().empty());
}

}  // namespace
}  // namespace vosketra::testing
