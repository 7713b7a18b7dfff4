// Subtitle lines from engine results, SRT and readable text against golden files, one audio's
// transcript files with a scripted engine, and the session run end to end: the fake speech
// service failing with 500 while a fake local engine serves.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "config/utils.hpp"
#include "fakes/fake_local_engine.hpp"
#include "fakes/fake_speech_service.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/transcriber.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"

namespace vosketra::transcriber {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::EngineScript;
using testing::FakeSpeechService;
using testing::ScopedEnv;
using testing::ScopedLocalEngine;
using testing::ScriptedEngine;
using testing::TempDir;

const fs::path kGolden =
    fs::path(VOSKETRA_SOURCE_DIR) / "tests" / "speech" / "golden" / "transcriber";

// Times are seconds from the start of the audio. The probability is a constant because the tests
// using this helper check text and times, not confidence.
Json word(const std::string& text, double start, double end) {
  return {{"word", text}, {"start", start}, {"end", end}, {"probability", 0.5}};
}

// One engine segment holding the words.
Json words_segment(const std::vector<Json>& words) {
  // The segment's own text is "x" and its times are zero, so a result built from the segment
  // instead of its words shows up at once as a wrong line.
  return Json::array({{{"id", 0}, {"start", 0.0}, {"end", 0.0}, {"text", "x"}, {"words", words}}});
}

std::vector<std::string> texts(const Json& lines) {
  std::vector<std::string> result;
  for (const Json& line : lines) {
    result.push_back(line["text"].get<std::string>());
  }
  return result;
}

// Runs under the default LineLimits, so a changed default may move an expected break here.
TEST(NormalizeSegments, WordRegroupingTable) {
  struct Row {
    std::string name;
    std::vector<Json> words;
    std::vector<std::string> lines;
  };
  // The numbers sit on either side of a rule. Pauses of 0.7 s and 0.6 s follow lines of 0.8 s and
  // 1.1 s, and only the second splits. In the character row 10 + 8 = 18 closes the line; in the
  // English row 9 + 8 + 1 = 18 letters do, whereas counting the blank would reach 18 before "R"
  // and leave it out. In the last row a missing start is accepted, while empty text, zero length,
  // negative times and a start given as a string drop the word.
  const std::vector<Row> rows = {
      {"a pause in a line under the minimum does not split",
       {word("今天", 0.0, 0.4), word("我们", 0.4, 0.8), word("来", 1.5, 1.7)},
       {"今天我们来"}},
      {"a pause after the minimum splits",
       {word("今天", 0.0, 0.6), word("我们", 0.6, 1.1), word("来", 1.7, 1.9)},
       {"今天我们", "来"}},
      {"a sentence end closes a line of 1.2 s",
       {word("好的。", 0.0, 1.2), word("下一个", 1.2, 1.5)},
       {"好的。", "下一个"}},
      {"a sentence end does not close a line of 0.8 s",
       {word("好的。", 0.0, 0.8), word("下一个", 0.8, 1.5)},
       {"好的。下一个"}},
      {"18 visible characters close a line mid-sentence",
       {word("一二三四五六七八九十", 0.0, 1.0), word("一二三四五六七八", 1.0, 2.0),
        word("续", 2.0, 2.2)},
       {"一二三四五六七八九十一二三四五六七八", "续"}},
      {"blanks between English words do not count",
       {word("ABCDEFGHI", 0.0, 0.5), word("JKLMNOPQ", 0.5, 1.0), word("R", 1.0, 1.1),
        word("下", 1.1, 1.2)},
       {"ABCDEFGHI JKLMNOPQ R", "下"}},
      {"English next to Chinese joins without a blank",
       {word("OK", 0.0, 0.2), word("的", 0.2, 0.4), word(" 3 ", 0.4, 0.5), word("件", 0.5, 0.6)},
       {"OK的3件"}},
      {"the maximum duration closes a line; a long word stands alone",
       {word("长", 0.0, 7.0), word("短", 7.0, 7.2)},
       {"长", "短"}},
      {"unusable words are skipped",
       {Json{{"word", "缺"}, {"end", 0.2}}, word("", 0.0, 0.5), word("零", 1.0, 1.0),
        word("负", -2.0, -1.0), word("好", 1.0, 1.5),
        Json{{"word", "坏"}, {"start", "1.5"}, {"end", 2.0}}},
       {"缺好"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts(normalize_segments(words_segment(row.words), true, LineLimits())), row.lines);
  }
}

TEST(NormalizeSegments, ACommaClosesOnlyPastTheSoftBreakMinimum) {
  // Raising the hard maximum to 30 keeps it out of the way: the whole text has 4 + 3 + 1 = 8
  // visible characters, so a break here can come only from a comma.
  LineLimits limits;
  limits.max_characters = 30;
  limits.soft_break_minimum_characters = 4;
  const Json segments =
      words_segment({word("一二三，", 0.0, 1.2), word("四五，", 1.2, 1.4), word("六", 1.4, 1.6)});
  // With a minimum of 4, "一二三，" counts four characters including its comma and closes. "四五，" has
  // three, so it stays open and takes "六".
  EXPECT_EQ(texts(normalize_segments(segments, true, limits)),
            (std::vector<std::string>{"一二三，", "四五，六"}));
  // At 20 neither comma is far enough into the line, so the same words come out as one line.
  limits.soft_break_minimum_characters = 20;
  EXPECT_EQ(texts(normalize_segments(segments, true, limits)),
            (std::vector<std::string>{"一二三，四五，六"}));
}

TEST(NormalizeSegments, WordLinesCarryRoundedTimesAndMeanProbability) {
  Json words =
      Json::array({{{"word", "你"}, {"start", 0.12345}, {"end", 0.5}, {"probability", 0.9}},
                   {{"word", "好"}, {"start", 0.5}, {"end", 1.00049}, {"probability", 0.6}},
                   {{"word", "呀"}, {"start", 1.00049}, {"end", 1.2}}});
  const Json lines = normalize_segments(Json::array({{{"words", words}}}), true, LineLimits());
  ASSERT_EQ(lines.size(), 1u);
  // The duration is 1.2 - 0.12345 = 1.07655, rounded to 1.077. The mean takes just the two given
  // probabilities, (0.9 + 0.6) / 2 = 0.75; counting the third word as zero would give 0.5.
  // Comparing dump() also fixes the key order.
  EXPECT_EQ(lines[0].dump(),
            R"({"id":1,"start":0.123,"end":1.2,"duration":1.077,"text":"你好呀",)"
            R"("avg_logprob":null,"avg_word_probability":0.75,"no_speech_prob":null})");
}

TEST(NormalizeSegments, EngineSegmentLinesWithoutWordTimes) {
  // The first segment ends before it starts and has inner blanks, the second starts below zero and
  // has no end; both are repaired. The other three, with a string as start, blank text and a
  // non-object, are dropped.
  const Json segments = Json::parse(R"([
      {"start": 1.5, "end": 1.0, "text": "  第一  句 ", "avg_logprob": -0.1234567, "no_speech_prob": 0.01,
       "words": [{"word": "第一", "start": 1.5, "end": 1.7}]},
      {"start": -3, "text": "第二句"},
      {"start": "x", "end": 2, "text": "坏"},
      {"start": 2, "end": 3, "text": "   "},
      "not an object"])");
  const Json lines = normalize_segments(segments, false, LineLimits());
  // An end before the start is raised to it, so 1.5 to 1.0 becomes 1.5 to 1.5 with duration 0. The
  // start of -3 and the missing end both become 0.0. avg_logprob keeps six decimals, and ids count
  // the kept lines from 1.
  EXPECT_EQ(
      lines.dump(),
      R"([{"id":1,"start":1.5,"end":1.5,"duration":0.0,"text":"第一 句","avg_logprob":-0.123457,)"
      R"("no_speech_prob":0.01},{"id":2,"start":0.0,"end":0.0,"duration":0.0,"text":"第二句",)"
      R"("avg_logprob":null,"no_speech_prob":null}])");
  // With word timestamps on but no usable word, the engine segments are used as well.
  EXPECT_EQ(texts(normalize_segments(Json::array({segments[1]}), true, LineLimits())),
            (std::vector<std::string>{"第二句"}));
  // Engine output that is not an array yields no lines instead of an exception.
  EXPECT_EQ(normalize_segments(Json::object(), true, LineLimits()), Json::array());
}

TEST(SrtTimestamp, MillisecondsRoundHalfToEven) {
  // 0.5 ms goes to 0 and 1.5 ms to 2, the nearest even values. Negative, NaN and infinite input
  // give zero, but a finite value that is too large is held at 9999:59:59,999; 9.3e18 is already
  // beyond a signed 64-bit integer, so the limit has to apply before any conversion to one. Hours
  // may take three digits: 360000 / 3600 = 100.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0005, "00:00:00,000"},   {0.0015, "00:00:00,002"},       {-1.0, "00:00:00,000"},
      {3725.5, "01:02:05,500"},   {1.2, "00:00:01,200"},          {360000.0, "100:00:00,000"},
      {9.3e18, "9999:59:59,999"}, {std::nan(""), "00:00:00,000"}, {HUGE_VAL, "00:00:00,000"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(srt_timestamp(seconds), text) << seconds;
  }
}

TEST(TranscriptTexts, MatchTheGoldenFiles) {
  // The ids start at 3 and have a gap, and the last line lies past one hour, so numbering and the
  // hours field both matter to the golden text.
  const Json lines = Json::parse(R"([
      {"id": 3, "start": 0.0, "end": 1.7, "text": "今天我们来"},
      {"id": 4, "start": 2.0015, "end": 4.5, "text": "OK的3件"},
      {"id": 9, "start": 3725.5, "end": 3727.25, "text": "最后一句。"}])");
  EXPECT_EQ(build_srt(lines), testing::read_file(kGolden / "subtitle.srt"));
  EXPECT_EQ(build_readable_text(lines), testing::read_file(kGolden / "transcript.txt"));
  EXPECT_EQ(build_srt(Json::array()), "");
  EXPECT_EQ(build_readable_text(Json::array()), "");
}

// ---- One audio ------------------------------------------------------------------------------

class TranscribeAudioTest : public ::testing::Test {
 protected:
  // Two seconds: every scripted line below ends within the audio.
  TranscribeAudioTest() { testing::make_test_wav(audio, 2.0); }

  // Each call makes a new engine over the same shared script, so steps and recorded audios carry
  // on from one run to the next. config is read at the call, which lets a test change it between
  // runs.
  Json run(bool force = false) {
    ScriptedEngine engine(script);
    return transcribe_audio(audio, config, engine, record, logger, {.force = force});
  }

  // Declared before audio, whose path is built from it: members are initialised in declaration
  // order, and the constructor body writes the file afterwards.
  TempDir root;
  fs::path audio = root / "processed" / "segment_001" / "audio.wav";
  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  Json config = {{"transcription", {{"language", " zh "}}}};
  Json record = {{"engine", "faster-whisper"}, {"device", "cpu"}};
  std::pair<logging::Logger, std::shared_ptr<CapturedLog>> captured = CapturedLog::make();
  logging::Logger logger = captured.first;
};

TEST_F(TranscribeAudioTest, WritesTheThreeFilesAndReusesThem) {
  // One step covers one engine call, the only one the first two runs may make. The top-level text
  // has blanks that the words lack, so the document's text and its line text can be told apart.
  script->steps = {[] {
    return Json{{"text", " 今天  我们来 "},
                {"segments", words_segment({word("今天", 0.0, 0.4), word("我们来", 0.4, 1.7)})},
                {"language", "zh"},
                {"cloud_ai_task_id", "task-1"}};
  }};
  const Json document = run();
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "status", "audio", "engine",
                                            "requested_language", "detected_language", "started_at",
                                            "started_at_utc", "ended_at", "ended_at_utc",
                                            "transcription_seconds", "text", "segment_count",
                                            "segments", "outputs", "error", "cloud_ai_task_id"}));
  EXPECT_EQ(document["status"], "completed");
  EXPECT_EQ(document["audio"]["name"], "audio.wav");
  EXPECT_EQ(document["audio"]["path"], audio.string());
  EXPECT_EQ(document["audio"]["size_bytes"], fs::file_size(audio));
  EXPECT_EQ(document["engine"], record);
  EXPECT_EQ(document["requested_language"], "zh");
  EXPECT_EQ(document["detected_language"], "zh");
  // This is the engine's own text with its blanks reduced, not the line text "今天我们来" that the word
  // times produce.
  EXPECT_EQ(document["text"], "今天 我们来");
  EXPECT_EQ(document["segment_count"], 1);
  EXPECT_EQ(
      document["outputs"],
      (Json{{"json", "transcript.json"}, {"txt", "transcript.txt"}, {"srt", "subtitle.srt"}}));
  EXPECT_EQ(document["cloud_ai_task_id"], "task-1");
  const OutputPaths paths = output_paths(audio);
  EXPECT_EQ(json_text::read_file(paths.json), document);
  EXPECT_EQ(testing::read_file(paths.srt), "1\n00:00:00,000 --> 00:00:01,700\n今天我们来\n");
  EXPECT_EQ(testing::read_file(paths.txt), "[00:00:00,000 --> 00:00:01,700] 今天我们来\n");

  // Reused as stored, even under other limits; --force builds it again.
  config["transcription"]["subtitle_max_characters"] = 2;
  EXPECT_EQ(run(), document);
  EXPECT_EQ(script->audios.size(), 1u);
  EXPECT_EQ(run(true)["segment_count"], 0);  // the engine now answers without lines
  EXPECT_EQ(script->audios.size(), 2u);
}

TEST_F(TranscribeAudioTest, TimesPastTheAudioAreHeldToItsLength) {
  script->steps = {[] {
    return Json{{"segments", Json::array({{{"start", 0.5}, {"end", 9.3e18}, {"text", "很长"}},
                                          {{"start", 1e300}, {"end", 2e300}, {"text", "之后"}}})},
                {"language", "zh"}};
  }};
  const Json document = run();
  ASSERT_EQ(document["segment_count"], 1) << "a line wholly past the audio is dropped";
  EXPECT_EQ(document["segments"][0]["start"], 0.5);
  EXPECT_EQ(document["segments"][0]["end"], 2.0);
  // Worked out after the end is held: 2.0 - 0.5 = 1.5.
  EXPECT_EQ(document["segments"][0]["duration"], 1.5);
  EXPECT_EQ(testing::read_file(output_paths(audio).srt),
            "1\n00:00:00,500 --> 00:00:02,000\n很长\n");
}

TEST_F(TranscribeAudioTest, TextOnlyResultsAndMissingCompanionsAreTranscribedAgain) {
  // otherwise answers calls for which no step is left, so both runs get this text without
  // segments.
  script->otherwise = [] { return Json{{"text", "只有文字"}, {"language", "zh"}}; };
  const Json document = run();
  EXPECT_EQ(document["segment_count"], 0);
  EXPECT_EQ(document["text"], "只有文字");
  EXPECT_FALSE(document.contains("cloud_ai_task_id"));
  EXPECT_EQ(testing::read_file(output_paths(audio).srt), "");
  EXPECT_EQ(testing::read_file(output_paths(audio).txt), "");
  // Now the stored result has no lines and its text file is gone, so the next run calls the engine
  // a second time.
  fs::remove(output_paths(audio).txt);
  run();
  EXPECT_EQ(script->audios.size(), 2u);
}

TEST_F(TranscribeAudioTest, AFailedCallLeavesAFailedRecordAndRaisesTheSameError) {
  // The first call throws and the second returns an array, which is valid JSON but not a result
  // object.
  script->steps = {
      []() -> Json { throw cloud_asr::CloudASRError("云端字幕网络请求失败：refused"); },
      [] { return Json::array(); }};
  EXPECT_THROW(run(), cloud_asr::CloudASRError);
  Json stored = json_text::read_file(output_paths(audio).json);
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_EQ(stored["error"], "云端字幕网络请求失败：refused");
  EXPECT_TRUE(stored["ended_at"].is_string());
  EXPECT_TRUE(stored["transcription_seconds"].is_number());
  // A failed record is not reused, so this run calls the engine again and meets the second step.
  try {
    run();
    FAIL() << "a result that is not an object must fail";
  } catch (const TranscriptionError& error) {
    EXPECT_STREQ(error.what(), "字幕引擎返回结果格式无效");
  }
  for (const auto& [name, message] : std::vector<std::pair<fs::path, std::string>>{
           {root / "none.wav", "音频文件不存在："}, {root / "empty.wav", "音频文件为空："}}) {
    testing::write_file(root / "empty.wav", "");
    ScriptedEngine engine(script);
    try {
      transcribe_audio(name, config, engine, record, logger);
      FAIL() << name;
    } catch (const TranscriptionError& error) {
      EXPECT_EQ(error.what(), message + name.string());
    }
  }
}

// ---- The session run, end to end with the fake speech service --------------------------------

class SessionRunTest : public ::testing::Test {
 protected:
  // The members below are ready before this body runs, so the environment variables are set when
  // the paths are reset and speech can already give its endpoint.
  SessionRunTest() {
    utils::reset_fixed_paths_for_testing();
    // Created in reverse so that the order of the results comes from the session run, not from the
    // order of creation.
    for (const char* segment : {"segment_002", "segment_001"}) {
      // Longer than any scripted speech, so no time is held to the audio's end.
      testing::make_test_wav(session / "processed" / segment / "audio.wav", 2.0);
    }
    fs::create_directories(session / "processed" / "segment_003");
    // An audio.wav of zero bytes: the manifest counts two segments, so this one is passed over and
    // not reported as failed.
    testing::write_file(session / "processed" / "segment_003" / "audio.wav", "");
    // Direct mode sends requests to the fake service with the key from the environment. With one
    // attempt a single scripted 500 is final and no retry uses up another reply. The relative
    // models path resolves under the data root.
    config = {
        {"commercial", {{"mode", "direct_dev"}}},
        {"paths", {{"models", "models"}}},
        {"transcription",
         {{"engine", "volcengine-asr"},
          {"model", "bigmodel"},
          {"cloud",
           {{"fallback_to_local", true}, {"endpoint", speech.endpoint()}, {"retry_attempts", 1}}},
          {"local_fallback",
           {{"engine", "faster-whisper"},
            {"model", "small"},
            {"device", "cpu"},
            {"compute_type", "int8"}}}}}};
  }
  ~SessionRunTest() override { utils::reset_fixed_paths_for_testing(); }

  TempDir root;
  fs::path session = root / "Recordings" / "主播" / "2026-12-14" / "session_1";
  FakeSpeechService speech;
  std::shared_ptr<EngineScript> local = std::make_shared<EngineScript>();
  ScopedLocalEngine faster{"faster-whisper", local, "1.1.0"};
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
  ScopedEnv key{std::string(cloud_asr::ENVIRONMENT_KEY), "session-key-secret-0042"};
  Json config;
  std::pair<logging::Logger, std::shared_ptr<CapturedLog>> captured = CapturedLog::make();
  logging::Logger logger = captured.first;
};

TEST_F(SessionRunTest, ACloudFailureSwitchesToTheLocalEngineAndTheRecordNamesIt) {
  // One error reply is enough: segment_001 meets it, and from then on the local engine serves both
  // segments.
  speech.push_reply(FakeSpeechService::http_error(500));
  local->otherwise = [] {
    Json segments = words_segment({word("本地", 0.0, 0.3), word("字幕", 0.3, 0.9)});
    // words_segment leaves "x" as the segment text, and the adapter would join that into the
    // transcript's text.
    segments[0]["text"] = "本地字幕";
    // Faster-Whisper yields segments only; its adapter joins their texts.
    return Json{{"segments", segments}, {"language", "zh"}};
  };
  const Json manifest = transcribe_session(session, config, logger);

  EXPECT_EQ(speech.requests().size(), 1u);  // the cloud is not asked again after the switch
  EXPECT_EQ(local->audios.size(), 2u);
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["total_segments"], 2);
  EXPECT_EQ(manifest["completed_segments"], 2);
  EXPECT_EQ(manifest["failed_segments"], 0);
  // The manifest keeps the record of the engine chosen at load, even though both transcripts came
  // from the local one. The engine that did the work is named in the transcript itself.
  EXPECT_EQ(manifest["engine"].dump(),
            R"({"engine":"volcengine-asr","provider":"volcengine","model":"bigmodel",)"
            R"("device":"cloud","resource_id":"volc.bigasr.auc_turbo","fallback_to_local":true,)"
            R"("load_seconds":0.0})");
  // The path is pasted into the expected JSON as it stands, which works while it holds no
  // character that JSON escapes.
  EXPECT_EQ(manifest["results"][0].dump(),
            R"({"segment":"segment_001","status":"completed","transcript":")" +
                (session / "processed" / "segment_001" / "transcript.json").string() +
                R"(","segment_count":1})");
  EXPECT_EQ(json_text::read_file(session / "processed" / "transcription_manifest.json"), manifest);

  const Json transcript =
      json_text::read_file(session / "processed" / "segment_001" / "transcript.json");
  EXPECT_EQ(transcript["status"], "completed");
  EXPECT_EQ(transcript["engine"]["engine"], "faster-whisper");
  EXPECT_EQ(transcript["engine"]["package_version"], "1.1.0");
  EXPECT_EQ(transcript["engine"]["model"], "small");
  EXPECT_EQ(transcript["engine"]["device"], "cpu");
  EXPECT_EQ(transcript["engine"]["compute_type"], "int8");
  EXPECT_EQ(transcript["engine"]["model_directory"], (root / "models" / "whisper").string());
  EXPECT_EQ(transcript["text"], "本地字幕");

  // The key reached the service in its header and nowhere under the data root.
  EXPECT_EQ(speech.requests()[0].header("X-Api-Key"), "session-key-secret-0042");
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::read_file(entry.path()).find("session-key-secret-0042"), std::string::npos)
          << entry.path();
    }
  }
}

TEST_F(SessionRunTest, OneFailedSegmentDoesNotStopTheOthers) {
  config["transcription"]["cloud"]["fallback_to_local"] = false;
  // Times here are in milliseconds, so 1200 is 1.2 s and fits the two-second audio. Replies are
  // served in the order pushed: this one for segment_001, the error for segment_002.
  speech.push_reply(FakeSpeechService::recognized({FakeSpeechService::utterance(
      "云端字幕。", 0, 1200, {{"云端", 0, 500, 0.9}, {"字幕。", 500, 1200, 0.7}})}));
  speech.push_reply(FakeSpeechService::service_error("55000031", "server busy"));
  const Json manifest = transcribe_session(session, config, logger);
  EXPECT_EQ(manifest["status"], "completed_with_errors");
  EXPECT_EQ(manifest["completed_segments"], 1);
  EXPECT_EQ(manifest["failed_segments"], 1);
  // A failed entry has error in place of transcript and segment_count. The message joins the
  // service's code, its text and the log id with bars.
  EXPECT_EQ(manifest["results"][1].dump(),
            R"({"segment":"segment_002","status":"failed","error":"云端字幕服务错误：55000031 | )"
            R"(server busy | logid=fake-logid"})");
  const Json transcript =
      json_text::read_file(session / "processed" / "segment_001" / "transcript.json");
  EXPECT_EQ(transcript["engine"]["engine"], "volcengine-asr");
  // The mean of the two word confidences, (0.9 + 0.7) / 2 = 0.8.
  EXPECT_EQ(transcript["segments"][0]["avg_word_probability"], 0.8);
}

TEST_F(SessionRunTest, SessionMessages) {
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {root / "missing", "会话目录不存在：" + (root / "missing").string()},
      {root.path(), "会话还没有 processed 目录；请先运行 core.post_process"},
  };
  for (const auto& [folder, message] : cases) {
    try {
      transcribe_session(folder, config, logger);
      FAIL() << folder;
    } catch (const TranscriptionError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // Now processed and a segment folder are there but hold no audio, which gets a message of its
  // own.
  fs::create_directories(root / "empty" / "processed" / "segment_001");
  try {
    transcribe_session(root / "empty", config, logger);
    FAIL();
  } catch (const TranscriptionError& error) {
    EXPECT_STREQ(error.what(), "没有找到可转写的 audio.wav");
  }
}

}  // namespace
}  // namespace vosketra::transcriber
