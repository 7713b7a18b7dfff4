/*
 * Runs the opening review against a fake cloud, and in one test a fake ffmpeg, then checks the
 * summary it returns and the verdict it stores in a clip's quality report. The fixture lays out a
 * session on disk: a transcript, an analysis that points to it, and final clips that have been
 * through the quality check. The review ranks the finals, cuts a short sample from the chosen
 * ones, sends it with the nearby transcript and merges the answer into the report. That report
 * must exist beforehand, so the clip helper runs the quality check first, and tests run it again
 * when they need a clean starting state. The parser for the model's answer is also tested alone,
 * without files or cloud.
 */
#include "clips/opening_review.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "clips/quality_control.hpp"
#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/captured_log.hpp"
#include "support/fake_programs.hpp"
#include "support/final_clips.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::opening_review {
namespace {

namespace fs = std::filesystem;
using testing::CloudReply;
using testing::FinalMedia;

// The reason follows this prefix directly, and the two together form the one entry expected in the
// report's errors.
constexpr std::string_view kPrefix = "前5秒商业钩子与音画复核未通过：";

// Returns JSON as text, because the model's answer travels as a string inside the cloud's own JSON
// and is parsed separately. The three flags are true, so the decision and score are what vary
// between answers.
std::string answer(const std::string& decision, int score, const std::string& reason = "开头有力") {
  return Json{{"decision", decision}, {"opening_score", score}, {"speech_complete", true},
              {"audio_clear", true},  {"visual_stable", true},  {"reason", reason}}
      .dump();
}

// The extra braces around `message` make `choices` an array with one object, the shape from which
// the answer text is taken.
CloudReply review_reply(const std::string& content) {
  return CloudReply::json(200,
                          Json{{"response", {{"choices", {{{"message", {{"content", content}}}}}}}},
                               {"provider", "fake"},
                               {"model", "fake-vision"}});
}

// Other exception types are not caught and fail the test by themselves. When nothing is thrown,
// the failure is recorded and an empty string returned, so the caller's comparison still runs.
template <class Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const OpeningReviewError& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an OpeningReviewError";
  return {};
}

class OpeningReviewTest : public ::testing::Test {
 protected:
  // The shared media are made before TMPDIR points into the test's own folder.
  static void SetUpTestSuite() { testing::final_media(FinalMedia::good); }

  void SetUp() override {
    // TMPDIR already names this folder, but it doesn't exist until now, and samples are made
    // inside it.
    fs::create_directories(temp_ / "tmp");
    account_session::save_session(cloud_.sign_in("u1"));
    const fs::path processed = session_ / "processed" / "segment_0001";
    // The spaces around the task id and the first text check trimming. The third segment is blank
    // and the fourth starts at 8 s, so neither may reach the cloud; the second starts at 3 s and
    // is kept whole although it ends at 6.5 s.
    utils::write_json(processed / "transcript.json",
                      Json{{"cloud_ai_task_id", " task-asr-1 "},
                           {"segments",
                            {{{"start", 0.5}, {"end", 2.0}, {"text", " 大家好 "}},
                             {{"start", 3.0}, {"end", 6.5}, {"text", "今天讲面霜"}},
                             {{"start", 6.5}, {"end", 7.0}, {"text", "  "}},
                             {{"start", 8.0}, {"end", 12.0}, {"text", "太远了"}}}}});
    utils::write_json(analysis_,
                      Json{{"source_transcript", (processed / "transcript.json").string()}});
  }

  // A final with a passed quality report.
  fs::path final_clip(int id, double score = 80.0) {
    const fs::path record =
        testing::write_final_clip(clips_, id, testing::final_media(FinalMedia::good), score);
    quality_control::check_final_metadata(record, config_, nullptr);
    return record;
  }

  // Reads from disk on every call, so a value fetched before a review does not change with it and
  // must be fetched again.
  Json report_of(const fs::path& record) {
    return json_text::read_file(quality_control::qc_path_for_metadata(record));
  }

  Json review() { return opening_review_directory(clips_, analysis_, config_, logger_); }

  std::vector<fs::path> leftover_samples() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp_ / "tmp")) {
      if (entry.path().filename().string().starts_with(kSampleFolderPrefix)) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // Members are built in this order, so the folder must come first: the variables and paths below
  // are made from it. Likewise cloud_ must precede env_, and session_ must precede clips_ and
  // analysis_. Destruction runs in reverse, so the environment guards go before the folder they
  // point into.
  testing::TempDir temp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", (temp_ / "tmp").string()};
  testing::ScopedEnv data_{"VOSKETRA_DATA_ROOT", (temp_ / "data").string()};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  testing::FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  fs::path session_ = temp_ / "session";
  fs::path clips_ = session_ / "clips" / "segment_0001";
  fs::path analysis_ = session_ / "processed" / "segment_0001" / "analysis.json";
  Json config_ = testing::final_clip_config();
  // Keeps the logger and drops the sink; a test that checks the log makes its own pair.
  logging::Logger logger_ = testing::CapturedLog::make().first;
};

TEST_F(OpeningReviewTest, PassIsWrittenIntoTheReportFromTheCloudReply) {
  const fs::path record = final_clip(1);
  cloud_.set_review_content(answer("pass", 88));
  auto [logger, log] = testing::CapturedLog::make();
  const Json summary = opening_review_directory(clips_, analysis_, config_, logger);

  // The results entry is taken from the summary itself, so this comparison covers the counts and
  // the set of keys; the entry's content is checked further down.
  EXPECT_EQ(summary, (Json{{"status", "completed"},
                           {"total_videos", 1},
                           {"reviewed_videos", 1},
                           {"skipped_videos", 0},
                           {"passed_videos", 1},
                           {"blocked_videos", 0},
                           {"results", summary["results"]}}));
  const Json report = report_of(record);
  EXPECT_EQ(report["status"], "passed");
  EXPECT_EQ(report["errors"], Json::array());
  const Json& result = report["opening_review"];
  // Comparing a vector checks the order of the keys as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "status", "decision", "opening_score", "speech_complete", "audio_clear",
                      "visual_stable", "commercial_hook_score", "audiovisual_quality", "reason",
                      "provider", "model", "sample_duration_seconds", "sample_sha256"}));
  EXPECT_EQ(result["status"], "passed");
  // The answer holds no such field, so the value comes from opening_score, 88.
  EXPECT_EQ(result["commercial_hook_score"], 88);
  EXPECT_EQ(result["provider"], "fake");
  EXPECT_EQ(result["sample_duration_seconds"], 1.5);
  EXPECT_TRUE(
      std::regex_match(result["sample_sha256"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(summary["results"][0]["metadata"], record.string());
  EXPECT_EQ(summary["results"][0]["decision"], "pass");

  const auto calls = cloud_.requests_for("POST", "/v1/ai/opening-review");
  ASSERT_EQ(calls.size(), 1u);
  // The transcript stores this id with a space on either side; it must arrive trimmed.
  EXPECT_EQ(calls[0].json()["ai_task_id"], "task-asr-1");
  EXPECT_EQ(calls[0].json()["transcript_context"],
            "[0.500-2.000] 大家好\n[3.000-6.500] 今天讲面霜");
  EXPECT_TRUE(leftover_samples().empty());
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].second,
            "前5秒商业钩子与音画复核通过：clip_001_final.json | 开头有力");
}

TEST_F(OpeningReviewTest, RejectFailsTheReportOnceUnderFailClosed) {
  const fs::path record = final_clip(1);
  cloud_.set_review_content(answer("reject", 40, "开头太平淡"));
  // The second round reviews a report that already holds the error, which must still be listed
  // once.
  for (int round = 0; round < 2; ++round) {
    const Json summary = review();
    EXPECT_EQ(summary["status"], "completed_with_blocks");
    EXPECT_EQ(summary["blocked_videos"], 1);
  }
  Json report = report_of(record);
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["errors"], Json::array({std::string(kPrefix) + "开头太平淡"}));
  EXPECT_EQ(report["opening_review"]["status"], "reject");

  // Puts the report back to passed, so the next checks show the effect of fail_closed alone.
  quality_control::check_final_metadata(record, config_, nullptr);
  config_["opening_review"]["fail_closed"] = false;
  // The clip still counts as blocked and the decision is still stored; with fail_closed off, the
  // report's status and errors are simply left as they were.
  EXPECT_EQ(review()["blocked_videos"], 1);
  report = report_of(record);
  EXPECT_EQ(report["status"], "passed");
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(report["opening_review"]["decision"], "reject");
}

TEST_F(OpeningReviewTest, UnusableRepliesMakeTheReviewUnavailable) {
  // The first three cases reach the answer text and fail on its content, the next two lack a
  // usable response around it, and the last is an HTTP error. Whatever the layer, the outcome has
  // to be the same kind of stored result rather than an exception. A score of 101 is the first
  // whole number above the accepted range.
  struct Case {
    std::string name;
    CloudReply reply;
    std::string reason;  // empty: any
  } cases[] = {
      {"malformed", review_reply("这不是结构化结果"), "豆包多模态返回的片头复核不是JSON"},
      {"out of range", review_reply(answer("pass", 101)), "片头复核opening_score超出范围"},
      {"empty answer", review_reply("  "), "豆包多模态返回了空结果"},
      {"no response", CloudReply::json(200, {{"provider", "fake"}}), "云端片头复核响应格式无效"},
      {"no choices", CloudReply::json(200, {{"response", Json::object()}}),
       "豆包多模态响应中没有文本结果"},
      {"cloud failure", CloudReply::error(503, "服务繁忙"), ""},
  };
  const fs::path record = final_clip(1);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Clears the error left by the previous case, so the errors list below can be compared with
    // exactly one entry.
    quality_control::check_final_metadata(record, config_, nullptr);
    cloud_.queue_replies("POST", "/v1/ai/opening-review", {item.reply});
    const Json summary = review();
    EXPECT_EQ(summary["blocked_videos"], 1);
    const Json result = report_of(record)["opening_review"];
    EXPECT_EQ(result["status"], "unavailable");
    EXPECT_EQ(result["decision"], "manual_review");
    // Some of these replies name "fake" as provider, yet an unavailable result carries its own
    // provider and model instead of the reply's.
    EXPECT_EQ(result["provider"], "doubao");
    EXPECT_EQ(result["model"], "doubao-seed-2-1-pro-260628");
    // Code that reads a stored review must allow for these keys being absent when the status is
    // unavailable.
    EXPECT_FALSE(result.contains("opening_score"));
    EXPECT_FALSE(result.contains("sample_sha256"));
    if (!item.reason.empty()) {
      EXPECT_EQ(result["reason"], item.reason);
      EXPECT_EQ(report_of(record)["errors"], Json::array({std::string(kPrefix) + item.reason}));
    }
    EXPECT_EQ(report_of(record)["status"], "failed");
  }
  EXPECT_TRUE(leftover_samples().empty());
}

TEST_F(OpeningReviewTest, TranscriptWithoutCloudTaskIdIsUnavailableWithoutACall) {
  const fs::path record = final_clip(1);
  const fs::path transcript = session_ / "processed" / "segment_0001" / "transcript.json";
  Json document = json_text::read_file(transcript);
  // The segments stay usable, so the missing id alone stops the review, and it does so before any
  // request is sent.
  document.erase("cloud_ai_task_id");
  utils::write_json(transcript, document);
  review();
  EXPECT_EQ(report_of(record)["opening_review"]["reason"], "原字幕缺少云端AI任务编号");
  EXPECT_TRUE(cloud_.requests_for("POST", "/v1/ai/opening-review").empty());
}

TEST_F(OpeningReviewTest, SampleIsMadeWithClampedArgumentsAndRefusedOverTheLimit) {
  const fs::path record = final_clip(1);
  const fs::path argv_file = temp_ / "ffmpeg-args.txt";
  testing::FakePrograms programs;
  programs.add("ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argv_file.string() +
                             "'\nfor last; do :; done\nhead -c 2500001 /dev/zero > \"$last\"\n");
  // Each value lies outside what is accepted: 9 seconds becomes 5.000, height 100 becomes 240, CRF
  // 40 becomes 36 and the empty bitrate becomes 48k.
  config_["opening_review"] = {
      {"seconds", 9}, {"height", 100}, {"video_crf", 40}, {"audio_bitrate", ""}};
  review();
  EXPECT_EQ(report_of(record)["opening_review"]["reason"], "片头复核样本超过2.5MB安全上限");
  const auto args = testing::read_lines(argv_file);
  // Thirty fixed arguments plus the output path. It has to be an ASSERT, since the lines below use
  // the last element.
  ASSERT_EQ(args.size(), 31u);
  // In the scale filter, -2 lets ffmpeg pick a width that keeps the aspect ratio and is even, as
  // yuv420p with libx264 requires.
  const std::vector<std::string> expected = {
      "-hide_banner", "-loglevel",    "error",
      "-y",           "-i",           testing::final_media(FinalMedia::good).string(),
      "-t",           "5.000",        "-map",
      "0:v:0",        "-map",         "0:a:0",
      "-vf",          "scale=-2:240", "-r",
      "12",           "-c:v",         "libx264",
      "-preset",      "veryfast",     "-crf",
      "36",           "-pix_fmt",     "yuv420p",
      "-c:a",         "aac",          "-b:a",
      "48k",          "-movflags",    "+faststart"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), expected);
  // The folder name has a part that varies between the prefix and the file name, so only the two
  // ends are compared.
  EXPECT_TRUE(args.back().starts_with((temp_ / "tmp" / "vosketra-opening-").string()));
  EXPECT_TRUE(args.back().ends_with("/opening.mp4"));
  EXPECT_TRUE(leftover_samples().empty());
  EXPECT_TRUE(cloud_.requests_for("POST", "/v1/ai/opening-review").empty());

  // The program's stderr becomes the tail of the reason with its outer spaces trimmed, and the
  // sample folder must be removed on this path too.
  programs.add("ffmpeg", "#!/bin/sh\necho ' 无法解码 ' >&2\nexit 1\n");
  review();
  EXPECT_EQ(report_of(record)["opening_review"]["reason"], "生成片头复核样本失败：无法解码");
  EXPECT_TRUE(leftover_samples().empty());
}

TEST_F(OpeningReviewTest, OnlyTheTopRankedFinalsAreReviewed) {
  const fs::path second = final_clip(1, 80);
  const fs::path first = final_clip(2, 90);
  const fs::path third = final_clip(3, 70);
  // A high model score capped by its independent review ranks by the lower one.
  const fs::path capped = final_clip(4, 95);
  // Lowers the clip from 95 to 60, so the ranking is 90, 80, 70, 60 and the clip with the highest
  // model score comes last.
  testing::amend_json(clips_ / "clip_004.json", {{"independent_review", {{"score", 60}}}});
  cloud_.set_review_content(answer("pass", 90));
  const Json summary = review();
  EXPECT_EQ(summary["reviewed_videos"], 1);
  EXPECT_EQ(summary["skipped_videos"], 3);
  EXPECT_EQ(summary["results"][0]["metadata"], first.string());
  // Listed by rank, not by clip id, because the summary's entries follow the ranking.
  const std::vector<fs::path> skipped = {second, third, capped};
  for (std::size_t index = 0; index < skipped.size(); ++index) {
    // Entry 0 is the reviewed clip, so the skipped ones start at 1.
    const Json& entry = summary["results"][index + 1];
    EXPECT_EQ(entry, (Json{{"metadata", skipped[index].string()},
                           {"status", "not_checked_budget"},
                           {"decision", "not_checked"},
                           {"reason", "仅对综合排序Top N执行多模态检查，避免重复计费"}}));
    // A skipped clip appears in the summary alone; its report on disk gains no review.
    EXPECT_FALSE(report_of(skipped[index]).contains("opening_review"));
  }
}

TEST_F(OpeningReviewTest, QualityModeWidensWhenTheFirstTwoDisagree) {
  config_ = testing::final_clip_config("quality");
  final_clip(1, 90);
  final_clip(2, 80);
  final_clip(3, 70);
  // Two clips are reviewed first, and a third only if they disagree. Pass against reject widens
  // even with equal scores; two passes widen at 85 - 64 = 21 points apart but not at 85 - 66 = 19.
  // The case that stops at two comes last, so its unused third reply can't reach a later case.
  struct Case {
    std::string first;
    std::string second;
    int reviewed;
  } cases[] = {
      {answer("pass", 85), answer("reject", 85), 3},
      {answer("pass", 85), answer("pass", 64), 3},
      {answer("pass", 85), answer("pass", 66), 2},
  };
  for (const auto& item : cases) {
    cloud_.queue_replies(
        "POST", "/v1/ai/opening-review",
        {review_reply(item.first), review_reply(item.second), review_reply(answer("pass", 70))});
    EXPECT_EQ(review()["reviewed_videos"], item.reviewed) << item.second;
  }
}

TEST_F(OpeningReviewTest, FolderAndSessionEdges) {
  fs::create_directories(clips_ / "final");
  // An existing but empty folder of finals is a completed review with zero counts, not an error.
  EXPECT_EQ(review(), (Json{{"status", "completed"},
                            {"total_videos", 0},
                            {"reviewed_videos", 0},
                            {"skipped_videos", 0},
                            {"passed_videos", 0},
                            {"blocked_videos", 0},
                            {"results", Json::array()}}));
  final_clip(1);
  // With the review off, the clip still counts in total_videos but is neither passed nor blocked,
  // and the session as a whole is still completed.
  config_["opening_review"]["enabled"] = false;
  EXPECT_EQ(opening_review_session(session_, config_, logger_),
            (Json{{"status", "completed"},
                  {"total_videos", 1},
                  {"passed_videos", 0},
                  {"blocked_videos", 0},
                  {"segments", {{{"status", "disabled"}, {"total_videos", 1}}}}}));
  config_["opening_review"]["enabled"] = true;
  fs::remove(analysis_);
  // Only the start is compared, as the message may go on with details of the read failure.
  EXPECT_TRUE(error_of([&] { review(); }).starts_with("无法读取分析结果：" + analysis_.string()));
  fs::remove(quality_control::qc_path_for_metadata(clips_ / "final" / "clip_001_final.json"));
  // The analysis is readable again, so the review gets far enough to meet the missing quality
  // report. That is thrown to the caller, unlike an unusable transcript, which is stored as a
  // result.
  utils::write_json(analysis_, Json{{"source_transcript", ""}});
  EXPECT_TRUE(error_of([&] { review(); }).starts_with("无法读取成片质检报告："));
  // A session folder that doesn't exist gives the message for having no finals.
  EXPECT_EQ(error_of([&] { opening_review_session(temp_ / "none", config_, logger_); }),
            "会话中没有可复核的最终成片");
}

TEST(OpeningReviewAnswerTest, AnswersAreParsedStrictly) {
  // Upper case and a trailing space in the decision must be normalised, since the cases that parse
  // expect plain "pass".
  const std::string body = answer("PASS ", 88);
  // Code fences or prose around the object are tolerated, but its fields are strict. Decision is
  // checked before score and score before the flags, so an answer cut short after a bad field
  // still reports that field. Extending a case therefore means keeping the earlier fields valid.
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"```json\n" + body + "\n```", ""},
      {"结论如下：" + body + " 以上。", ""},
      {"[1, 2]", "片头复核结果必须是JSON对象"},
      {"{decision: pass}", "豆包多模态返回的片头复核JSON无效"},
      {answer("maybe", 88), "片头复核decision无效"},
      {R"({"decision": "pass", "opening_score": "88.5"})", "片头复核opening_score无效"},
      {R"({"decision": "pass", "opening_score": 88, "speech_complete": "yes"})",
       "片头复核speech_complete无效"},
      {R"({"decision": "pass", "opening_score": 88, "speech_complete": true, "audio_clear": true,
           "visual_stable": true, "confidence": 120})",
       "片头复核confidence超出范围"},
      {R"({"decision": "pass", "opening_score": 88, "speech_complete": true, "audio_clear": true,
           "visual_stable": false, "benefit_clarity": "x"})",
       "片头复核benefit_clarity无效"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text);
    if (item.error.empty()) {
      EXPECT_EQ(parse_review_answer(item.text)["decision"], "pass");
    } else {
      EXPECT_EQ(error_of([&] { parse_review_answer(item.text); }), item.error);
    }
  }
  // The raw string stops just after the opening quote of the reason; the 400 letters and the
  // closing quote and brace are appended to it.
  const Json result = parse_review_answer(
      R"({"decision": "reject", "opening_score": 70.9, "speech_complete": true,
          "audio_clear": false, "visual_stable": true, "commercial_hook_score": "55",
          "confidence": null, "compliance_risk": 10, "reason": ")" +
      std::string(400, 'a') + "\"}");
  EXPECT_EQ(result["status"], "reject");
  // A fractional number is cut, not rounded: 70.9 gives 70. A numeric string is also accepted if
  // it is whole, as "55" is here, while "88.5" is refused above.
  EXPECT_EQ(result["opening_score"], 70);
  EXPECT_EQ(result["commercial_hook_score"], 55);
  // Absent from the answer, so it takes the already cut opening_score of 70.
  EXPECT_EQ(result["audiovisual_quality"], 70);
  EXPECT_EQ(result["compliance_risk"], 10);
  // An explicit null counts as not given: the optional field is dropped instead of being refused
  // or stored as null.
  EXPECT_FALSE(result.contains("confidence"));
  // An overlong reason is shortened to 300 and does not make the answer invalid.
  EXPECT_EQ(result["reason"], std::string(300, 'a'));
}

}  // namespace
}  // namespace vosketra::opening_review
