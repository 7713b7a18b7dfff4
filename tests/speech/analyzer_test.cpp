/*
 * Runs the transcript analyzer against a fake chat service, with scripted time and a captured log,
 * from subtitle file to stored record. A typical test writes a transcript, queues replies per
 * model, calls analyze, and then compares the returned record, the file on disk and the requests
 * received. The analysis model proposes clips, validation snaps and filters them, and the review
 * model keeps or rejects what is left; when analysis fails, local rules take over or the run ends
 * in an error. Replies have to be in place before the call that uses them. Other tests call
 * validation, the local rules, the session run or the key check directly.
 */
#include "speech/analyzer.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/captured_log.hpp"
#include "support/direct_model_test.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::analyzer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeChatReply;
using testing::ScopedEnv;

// The two ids must differ, because the fake service queues replies by model and the tests count
// requests by model. Both start with "deepseek", which is why the provenance reports the
// reviewer's provider as not distinct.
constexpr std::string_view kAnalysisModel = "deepseek-analysis";
constexpr std::string_view kReviewModel = "deepseek-review";
// Expected in the second review request, after the first review answer was refused.
constexpr std::string_view kReviewRepair =
    "上一次复审输出未通过JSON结构校验。请重新返回完整reviews JSON，不得添加Markdown。";

// `count` subtitle lines of `seconds` each, every line saying `text`.
Json lines_of(int count, double seconds, const std::string& text) {
  Json lines = Json::array();
  // Each line starts where the one before ends, so clip boundaries fall on multiples of `seconds`:
  // 30 lines of 10 s cover 0 to 300 s. The snapping results in the tests depend on this grid.
  for (int i = 0; i < count; ++i) {
    lines.push_back({{"start", i * seconds}, {"end", (i + 1) * seconds}, {"text", text}});
  }
  return lines;
}

Json clip(double start, double end, int score, const std::string& title = "标题") {
  return {{"start", start}, {"end", end},        {"score", score},   {"types", {"痛点"}},
          {"title", title}, {"summary", "摘要"}, {"reason", "理由"}, {"recommended_use", "千川"}};
}

// The fence makes each analysis answer pass through object extraction as well as parsing.
std::string answer_of(const std::vector<Json>& clips, const std::string& product_key = "unknown") {
  return "```json\n" +
         json_text::dump_compact(Json{{"product_key", product_key},
                                      {"product_name", "测试产品"},
                                      {"overall_summary", "概述"},
                                      {"clips", Json(clips)}}) +
         "\n```";
}

std::string reviews_of(const std::vector<Json>& reviews) {
  return json_text::dump_compact(Json{{"reviews", Json(reviews)}});
}

// The id is the one-based number given to a clip that passed validation, not a position in the
// review answer.
Json decision(int id, const std::string& verdict, int score, const std::string& reason = "理由") {
  return {{"id", id}, {"decision", verdict}, {"score", score}, {"reason", reason}};
}

// Builds on the inherited fake service, temporary directory, scripted time and log, and adds a
// session folder with the calls that fill and analyze it. The config it hands out allows three
// attempts and needs a score of 70, numbers on which many expectations below rest.
class AnalyzerTest : public testing::DirectModelTest {
 protected:
  // Keys in `review` are laid over the default review section, so a test can switch the review off
  // or change its minimum while keeping the model id.
  Json config(const Json& review = Json::object()) const {
    Json candidate_review = {{"model", kReviewModel}};
    candidate_review.update(review);
    return {{"commercial", {{"mode", "direct_dev"}}},
            {"analysis",
             {{"provider", "deepseek"},
              {"model", kAnalysisModel},
              {"base_url", service_.base_url()},
              {"retry_attempts", 3},
              {"max_output_tokens", 4000},
              {"maximum_clips_per_segment", 3},
              {"minimum_score", 70}}},
            {"candidate_review", candidate_review}};
  }

  // Uses the processed/<segment>/transcript.json layout that the session run searches, so the same
  // helper serves tests of single transcripts and of whole sessions.
  fs::path write_transcript(const std::string& segment, const Json& lines) {
    const fs::path folder = session_ / "processed" / segment;
    fs::create_directories(folder);
    testing::write_file(folder / "transcript.json",
                        json_text::dump_pretty(Json{{"segments", lines}}));
    return folder / "transcript.json";
  }

  // The scripted time is passed for both time arguments, so the waits between attempts land in
  // time_.slept, where tests read them.
  Json analyze(const fs::path& transcript, const Json& settings, bool force = false) {
    return analyze_transcript(transcript, settings, logger_, {.force = force}, std::nullopt,
                              {&time_, &time_});
  }

  // Counts requests and not successes: a request answered with an error or with unusable content
  // is included.
  std::size_t completions_for(std::string_view model) const {
    std::size_t count = 0;
    for (const auto& request : service_.completions()) {
      count += request.json().value("model", "") == model ? 1 : 0;
    }
    return count;
  }

  // Built from the inherited dir_, which is constructed before this member. The folder itself
  // appears only once write_transcript creates it.
  fs::path session_ = dir_ / "session";
};

TEST_F(AnalyzerTest, FencedAnswerIsSnappedReviewedAndWrittenWithProvenance) {
  const fs::path transcript =
      write_transcript("segment_0001", lines_of(30, 10, "这个产品效果很好"));
  // The proposed bounds lie off the ten-second grid on purpose: 1.2 snaps to 0 and 78.9 to 80.
  service_.enqueue_for_model(std::string(kAnalysisModel),
                             FakeChatReply::content(answer_of({clip(1.2, 78.9, 88)})));
  // Capitals and surrounding spaces in the verdict must not matter.
  service_.enqueue_for_model(std::string(kReviewModel),
                             FakeChatReply::content(reviews_of({decision(1, " KEEP ", 90)})));

  const Json analysis = analyze(transcript, config());

  // The keys are collected in stored order, so this comparison fixes their sequence as well as
  // their names. A new field in the record has to be added at its exact place in the list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : analysis.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version",
                                            "strategy_version",
                                            "request_signature",
                                            "status",
                                            "source_transcript",
                                            "provider",
                                            "requested_model",
                                            "started_at",
                                            "started_at_utc",
                                            "ended_at",
                                            "ended_at_utc",
                                            "request",
                                            "product_key",
                                            "product_name",
                                            "overall_summary",
                                            "clip_count",
                                            "clips",
                                            "rejected_clips",
                                            "error",
                                            "product_resolution"}));
  EXPECT_EQ(analysis["status"], "completed");
  EXPECT_EQ(analysis["request_signature"].get<std::string>().size(), 64u);
  ASSERT_EQ(analysis["clip_count"], 1);
  const Json& kept = analysis["clips"][0];
  EXPECT_EQ(kept["start"], 0.0);
  EXPECT_EQ(kept["end"], 80.0);
  // The model's own bounds stay beside the snapped ones. The duration is taken from the snapped
  // pair, 80 - 0 = 80, and not from 78.9 - 1.2 = 77.7.
  EXPECT_EQ(kept["model_start"], 1.2);
  EXPECT_EQ(kept["model_end"], 78.9);
  EXPECT_EQ(kept["duration"], 80.0);
  // The config sets no preferred lengths, so the defaults of 60 and 180 seconds apply, and 80 lies
  // between them.
  EXPECT_EQ(kept["duration_preference"], "处于优选区间");
  EXPECT_EQ(kept["id"], 1);
  EXPECT_EQ(kept["independent_review"],
            (Json{{"status", "keep"}, {"score", 90}, {"reason", "理由"}}));
  EXPECT_EQ(kept["selection_provenance"], (Json{{"ranker", "pro_segment_ranker"},
                                                {"requested_provider", "deepseek"},
                                                {"requested_model", kAnalysisModel},
                                                {"actual_provider", "deepseek"},
                                                {"actual_model", kAnalysisModel},
                                                {"fallback", false},
                                                {"independent_review_provider", "deepseek"},
                                                {"independent_review_model", kReviewModel},
                                                {"independent_review_provider_distinct", false}}));
  EXPECT_EQ(analysis["request"]["candidate_review"]["status"], "completed");
  EXPECT_EQ(analysis["request"]["usage"]["total_tokens"], 18);
  EXPECT_EQ(analysis["product_resolution"], (Json{{"mode", "model_only"},
                                                  {"source", "deepseek"},
                                                  {"confidence", nullptr},
                                                  {"approval_safe", false}}));
  // The caller gets the same content that was stored, so a later run can return the file in place
  // of a new analysis.
  EXPECT_EQ(json_text::read_file(output_path_for_transcript(transcript)), analysis);

  const auto requests = service_.completions();
  // One request for analysis and one for review. The analysis goes first, which is why the body
  // checked below is requests[0].
  ASSERT_EQ(requests.size(), 2u);
  const Json body = requests[0].json();
  EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(body["max_tokens"], 4000);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find(
                "需要分析并生成剪辑时间点的当前分段字幕：\n[0.000-10.000] 这个产品效果很好"),
            std::string::npos);
}

TEST_F(AnalyzerTest, AnAnswerNamingACatalogueProductOutsideTheBuiltInsIsKept) {
  const fs::path transcript = write_transcript("segment_0001", lines_of(30, 10, "这款口红很好"));
  Json settings = config();
  // A synced catalogue entry whose key follows neither the built-in nor the custom form.
  settings["products"] = {{"catalog", {{"synced_lipstick_01", {{"display_name", "口红"}}}}}};
  service_.enqueue_for_model(
      std::string(kAnalysisModel),
      FakeChatReply::content(answer_of({clip(1.2, 78.9, 88)}, "synced_lipstick_01")));
  service_.enqueue_for_model(std::string(kReviewModel),
                             FakeChatReply::content(reviews_of({decision(1, "keep", 90)})));

  const Json analysis = analyze(transcript, settings);

  EXPECT_EQ(analysis["status"], "completed");
  // Had the key been refused, the run could still have completed through the local rules. The
  // provider shows that the model's answer itself was accepted, which requires the validator to
  // see the same catalogue as the normaliser.
  EXPECT_EQ(analysis["provider"], "deepseek");
  EXPECT_EQ(analysis["product_key"], "synced_lipstick_01");
}

TEST_F(AnalyzerTest, ACompletedAnalysisIsReusedUntilAReviewSettingChanges) {
  const fs::path transcript = write_transcript("segment_0001", lines_of(30, 10, "讲解"));
  // A responder answers any number of requests, where a queue holds a fixed number of replies.
  // Here the number of requests is the thing being measured, so the replies must not run out.
  service_.set_responder([](const Json& body) {
    return body["model"] == kReviewModel
               ? FakeChatReply::content(reviews_of({decision(1, "keep", 90)}))
               : FakeChatReply::content(answer_of({clip(0, 80, 88)}));
  });
  analyze(transcript, config());
  const std::string written = testing::read_file(output_path_for_transcript(transcript));
  ASSERT_EQ(service_.completions().size(), 2u);

  // Nothing changed between the runs, so the stored record is returned: the service still counts
  // two requests and the file keeps its exact text.
  const Json again = analyze(transcript, config());
  EXPECT_EQ(service_.completions().size(), 2u);
  EXPECT_EQ(testing::read_file(output_path_for_transcript(transcript)), written);
  // A dry run also finds the stored record and returns its "completed" status.
  const Json dry = analyze_transcript(transcript, config(), logger_, {.dry_run = true});
  EXPECT_EQ(dry["status"], "completed");

  // The review minimum is part of the request signature. Changing it makes the stored record
  // stale, and both models are asked again: 2 + 2 = 4 requests.
  const Json changed = analyze(transcript, config({{"minimum_score", 75}}));
  EXPECT_EQ(service_.completions().size(), 4u);
  EXPECT_NE(changed["request_signature"], again["request_signature"]);
}

TEST_F(AnalyzerTest, ARefusedKeyGoesToLocalRulesAfterOneRequest) {
  // Sixty lines of 10 s give the local rules ten minutes of text with selling words, enough for at
  // least one candidate.
  const fs::path transcript =
      write_transcript("segment_0001", lines_of(60, 10, "这款下单有优惠，效果看一下"));
  service_.enqueue_for_model(std::string(kAnalysisModel), FakeChatReply::status_error(401));

  // The review is switched off so that the request count below covers the analysis model alone.
  const Json analysis = analyze(transcript, config({{"enabled", false}}));

  // The config allows three attempts, but a refused key ends them after the first, since repeating
  // the request with the same key could not help. For the same reason no wait is recorded at the
  // end of the test.
  EXPECT_EQ(service_.completions().size(), 1u);
  EXPECT_EQ(analysis["provider"], "local_fallback");
  EXPECT_EQ(analysis["request"]["model"], "local_rules_v1");
  EXPECT_EQ(analysis["request"]["fallback_reason"], "云端分析模型密钥无效或已失效");
  EXPECT_EQ(analysis["request"]["candidate_review"], (Json{{"status", "disabled"}}));
  EXPECT_EQ(analysis["overall_summary"], "云端分析不可用，使用保守本地规则");
  ASSERT_GE(analysis["clip_count"].get<int>(), 1);
  // Clips from the local rules must be recognisable as such: both the ranker and a risk flag name
  // the fallback, and with the review disabled no review result is attached.
  for (const auto& kept : analysis["clips"]) {
    EXPECT_FALSE(kept.contains("independent_review"));
    EXPECT_EQ(kept["selection_provenance"]["ranker"], "local_fallback");
    EXPECT_EQ(kept["risk_flags"], Json::array({"local_fallback"}));
  }
  EXPECT_TRUE(time_.slept.empty());
}

TEST_F(AnalyzerTest, ModelFailuresAreRetriedWithTheRepairTextAndTheBackOff) {
  const fs::path transcript = write_transcript("segment_0001", lines_of(30, 10, "讲解"));
  // One reply for each of the three allowed attempts. The first arrives but holds no JSON, while
  // the other two fail at the service, so both kinds of failure pass through the same retry loop.
  service_.enqueue_for_model(std::string(kAnalysisModel), FakeChatReply::content("不是JSON"));
  service_.enqueue_for_model(std::string(kAnalysisModel), FakeChatReply::status_error(500));
  service_.enqueue_for_model(std::string(kAnalysisModel), FakeChatReply::status_error(500));
  Json settings = config({{"enabled", false}});
  // With the fallback on, the failure would be covered by local clips and no exception would reach
  // the test.
  settings["analysis"]["fallback_to_local_rules"] = false;

  try {
    analyze(transcript, settings);
    ADD_FAILURE();
  } catch (const AnalyzerError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("豆包Seed 2.1 Pro分析失败，已重试3次：", 0), 0u);
  }
  const auto requests = service_.completions();
  ASSERT_EQ(requests.size(), 3u);
  // The repair text follows an answer that could not be used, so the first request must not have
  // it and the second must.
  EXPECT_EQ(requests[0].last_message().find("上一次输出未通过JSON结构校验"), std::string::npos);
  EXPECT_NE(requests[1].last_message().find("\n\n上一次输出未通过JSON结构校验。请重新独立生成完整JS"
                                            "ON，不得复述错误输出或添加Markdown。"),
            std::string::npos);
  // The wait doubles from 2 s to 4 s, and none follows the third attempt because nothing is left
  // to wait for.
  EXPECT_EQ(time_.slept, (std::vector<std::chrono::nanoseconds>{2s, 4s}));
  // The exception does not replace the record: a file with status "failed" and the error has been
  // written by the time the caller catches it.
  const Json stored = json_text::read_file(output_path_for_transcript(transcript));
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_NE(stored["error"], nullptr);
}

// The cloud answering every chat with a long error of its own: each attempt, the fallback and
// the review log it, and the record keeps it, each cut as a live page's text is.
TEST_F(AnalyzerTest, ALongCloudErrorIsCutInEveryLogLineAndRecord) {
  // The data root has to move to the temporary directory before the fixed paths are reset, and
  // both must happen before the session is saved, so that the account data lands under this test's
  // folder.
  ScopedEnv data{"VOSKETRA_DATA_ROOT", (dir_ / "data").string()};
  utils::reset_fixed_paths_for_testing();
  testing::FakeCloud cloud;
  testing::LocalCloudEnv env{cloud};
  account_session::save_session(cloud.sign_in("u1"));
  std::string message;
  // size() counts bytes, not characters. The sentence has 24 characters of 3 bytes each, so 114
  // rounds give 8208 bytes or 2736 characters.
  while (message.size() < 8192) {
    message += "上游模型服务暂时繁忙，请求未能完成，请稍后重试。";
  }
  // The same error answers each chat request, so analysis attempts and the review meet it alike.
  cloud.set_reply("POST", "/v1/ai/chat", testing::CloudReply::error(500, message));
  Json settings = config();
  settings["commercial"]["mode"] = "ostrak_cloud";
  settings["analysis"]["provider"] = "doubao";
  settings["analysis"]["fallback_to_local_rules"] = true;
  const fs::path transcript =
      write_transcript("segment_0001", lines_of(30, 10, "这款口红颜色很好看，大家可以看一下"));

  const Json record = analyze(transcript, settings);

  // A lower bound: three analysis attempts are certain from retry_attempts, and the review of the
  // fallback clips may add more.
  EXPECT_GE(cloud.requests_for("POST", "/v1/ai/chat").size(), 3u);
  // The first 100 characters serve as a fingerprint. They survive the cut, so a log line
  // containing them shows that the cloud's message was kept in part and not dropped.
  const std::string head = text::cut(message, 100);
  std::size_t carrying = 0;
  for (const auto& [level, line] : log_->records()) {
    // Lengths are measured in characters. A line gets 40 more than the limit for its own wording
    // around the cut message, while the stored fallback reason further down gets no such
    // allowance.
    EXPECT_LE(text::length(line), logging::kMaxLoggedTextLength + 40) << text::cut(line, 100);
    carrying += line.find(head) != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(carrying, 4u) << "each attempt and the fallback name the cloud's words";
  const Json& request = record["request"];
  EXPECT_EQ(request["fallback"], true);
  EXPECT_LE(text::length(request["fallback_reason"].get<std::string>()),
            logging::kMaxLoggedTextLength);
  // Bounds the record as a whole, in bytes, so that a long error copied into several fields would
  // also be noticed.
  EXPECT_LE(json_text::dump_compact(record).size(), 64u * 1024);
  utils::reset_fixed_paths_for_testing();
}

TEST_F(AnalyzerTest, ReviewAnsweringSomeClipsKeepsTheOthersAsMissing) {
  const fs::path transcript = write_transcript("segment_0001", lines_of(40, 10, "讲解"));
  // The three clips lie 20 seconds apart and sit on the line grid, so validation neither moves nor
  // merges them and they reach the review as ids 1, 2 and 3.
  service_.enqueue_for_model(
      std::string(kAnalysisModel),
      FakeChatReply::content(answer_of({clip(0, 80, 80), clip(100, 180, 85), clip(200, 280, 90)})));
  // Only clip 2 gets a real answer. Id 9 matches no candidate and must be ignored, while clips 1
  // and 3 are left without a decision.
  service_.enqueue_for_model(
      std::string(kReviewModel),
      FakeChatReply::content(reviews_of({decision(2, "reject", 40, ""), decision(9, "keep", 99)})));

  const Json analysis = analyze(transcript, config());

  ASSERT_EQ(analysis["clip_count"], 2);
  // Silence from the reviewer does not reject a clip. It stays, marked "missing", so that a later
  // step can still judge it.
  EXPECT_EQ(analysis["clips"][0]["independent_review"]["status"], "missing");
  EXPECT_EQ(analysis["clips"][0]["independent_review"]["reason"],
            "模型未返回该候选，保留供后续片头复核");
  // Removing clip 2 closes the gap in the numbering: the former clip 3 becomes id 2 and remembers
  // its old number in analysis_candidate_id. Clip 1 keeps its number, so it has no such field.
  EXPECT_EQ(analysis["clips"][1]["id"], 2);
  EXPECT_EQ(analysis["clips"][1]["analysis_candidate_id"], 3);
  EXPECT_FALSE(analysis["clips"][0].contains("analysis_candidate_id"));
  ASSERT_EQ(analysis["rejected_clips"].size(), 1u);
  // The reviewer gave an empty reason, so a stock text fills in after the prefix. The rejected
  // clip also keeps id 2, which means an id is unique only within its own list.
  EXPECT_EQ(analysis["rejected_clips"][0]["rejection_reason"], "独立复核拒绝：质量不足");
  EXPECT_EQ(analysis["rejected_clips"][0]["id"], 2);
}

TEST_F(AnalyzerTest, ReviewKeepingBelowItsMinimumEndsUnavailable) {
  const fs::path transcript = write_transcript("segment_0001", lines_of(30, 10, "讲解"));
  service_.enqueue_for_model(std::string(kAnalysisModel),
                             FakeChatReply::content(answer_of({clip(0, 80, 88)})));
  // A verdict of keep with a score of 70 contradicts the review's own minimum, which the config
  // leaves at its default. The answer is valid JSON but is refused as a whole, and the second
  // reply repeats the mistake to use up the attempts.
  for (int i = 0; i < 2; ++i) {
    service_.enqueue_for_model(std::string(kReviewModel),
                               FakeChatReply::content(reviews_of({decision(1, "keep", 70)})));
  }

  const Json analysis = analyze(transcript, config());

  EXPECT_EQ(completions_for(kReviewModel), 2u);
  // The retry tells the model about the refused answer, although the fault lay in the score and
  // not in the JSON.
  EXPECT_NE(service_.completions().back().last_message().find(std::string(kReviewRepair)),
            std::string::npos);
  // Two review attempts mean a single wait of 2 s between them; the analysis succeeded at once and
  // adds none.
  EXPECT_EQ(time_.slept, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_EQ(analysis["request"]["candidate_review"],
            (Json{{"status", "unavailable"}, {"error", "独立复核返回keep但评分低于门槛"}}));
  // A review that fails altogether costs no clips. The analysis result stands, and each clip says
  // that the review was unavailable.
  ASSERT_EQ(analysis["clip_count"], 1);
  EXPECT_EQ(analysis["clips"][0]["independent_review"],
            (Json{{"status", "unavailable"},
                  {"reason", "独立复核暂不可用，已交由片头音画复核继续把关"}}));
  // No review took place, so whether its provider was distinct cannot be answered: the field is
  // null, not false.
  EXPECT_EQ(analysis["clips"][0]["selection_provenance"]["independent_review_provider"], "unknown");
  EXPECT_EQ(analysis["clips"][0]["selection_provenance"]["independent_review_provider_distinct"],
            nullptr);
}

TEST_F(AnalyzerTest, ValidationSnapsRejectsAndDeduplicates) {
  // The lines are handed over directly, and no file is written at the given path.
  AnalysisTranscript transcript{dir_ / "t.json", Json{{"segments", lines_of(40, 10, "讲解")}}};
  // 12.5 is equally far from both boundaries; a tie goes to the earlier one.
  EXPECT_EQ(nearest_boundary(12.5, {12, 13}), 12);
  Json settings = config();
  settings["analysis"]["maximum_clips_per_segment"] = 2;
  const Json answer = {
      {"clips",
       {clip(0, 30, 60),                         // low score and too short: the score wins
        clip(0, 60, 86),                         // overlaps the best one by 40 of 60 s
        clip(21, 81, 90),                        // 20..80 after snapping
        clip(100, 170, 85), clip(200, 396, 75),  // 200..400 after snapping: too long
        clip(300, 370, 71),                      // cut off by the limit
        clip(50, 50, 99)}}};                     // ends not after the start
  // Candidates are checked singly first, and the survivors are then compared from the highest
  // score down. The 90-point clip snaps to 20..80 and wins; 0..60 shares 40 of 60 seconds with it,
  // about 0.67, and is dropped; 100..170 takes the second and last place.
  const auto [kept, rejected] = validate_and_deduplicate(answer, transcript, settings);

  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["start"], 20.0);
  EXPECT_EQ(kept[0]["id"], 1);
  EXPECT_EQ(kept[1]["start"], 100.0);
  std::vector<std::string> reasons;
  for (const auto& candidate : rejected) {
    reasons.push_back(candidate["rejection_reason"].get<std::string>());
  }
  // Overlap comes last because it is judged after the single checks. There are four reasons for
  // five clips that were not kept: the one cut off by the limit is left out of both lists.
  EXPECT_EQ(reasons, (std::vector<std::string>{"评分低于阈值", "片段过长", "结束时间不晚于开始时间",
                                               "与更高分片段高度重叠"}));
  // The shared part runs from 21 to 60, so 39 of 60 seconds give 0.65.
  EXPECT_DOUBLE_EQ(overlap_ratio(Json{{"start", 0}, {"end", 60}}, Json{{"start", 21}, {"end", 81}}),
                   0.65);

  // Sharing exactly 0.65 of the shorter clip is already too much.
  AnalysisTranscript seconds{dir_ / "s.json", Json{{"segments", lines_of(100, 1, "讲解")}}};
  // Lines of one second leave 21 and 81 where they are. On the ten-second grid they would snap to
  // 20 and 80, and the ratio would no longer sit exactly on the limit.
  const auto [alone, overlapping] = validate_and_deduplicate(
      Json{{"clips", {clip(0, 60, 90), clip(21, 81, 85)}}}, seconds, settings);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0]["start"], 0.0);
  ASSERT_EQ(overlapping.size(), 1u);
  EXPECT_EQ(overlapping[0]["start"], 21.0);
  EXPECT_EQ(overlapping[0]["rejection_reason"], "与更高分片段高度重叠");
}

TEST_F(AnalyzerTest, RuleFallbackWindowsAndScores) {
  // Ten minutes of "下单" and "效果": many windows, at most three candidates.
  AnalysisTranscript busy{dir_ / "t.json",
                          Json{{"segments", lines_of(120, 5, "马上下单，效果看得见，下单")}}};
  Json settings = config();
  const Json answer = local_fallback_analysis(busy, settings);
  ASSERT_EQ(answer["clips"].size(), 3u);
  // All candidates come from the same repeated text, so they agree in types and score. The title
  // is built from the first type, which makes the order of the types matter.
  for (const auto& candidate : answer["clips"]) {
    EXPECT_EQ(candidate["types"], Json::array({"成交话术", "产品演示"}));
    // At 68 plus 3 for each count, eight counts would already make 92, so this much repetition
    // shows the score being held at 90.
    EXPECT_EQ(candidate["score"], 90);
    // The windows grow to the default preferred maximum of 180 seconds and then stop.
    EXPECT_EQ(candidate["end"].get<double>() - candidate["start"].get<double>(), 180.0);
    EXPECT_EQ(candidate["title"], "成交话术候选片段");
  }
  struct Case {
    std::string text;
    int lines;
    double seconds;
    std::size_t clips;
    int score;
  } cases[] = {
      {"适合吗", 1, 70, 1, 71},      // one count: 68 + 3
      {"今天天气好", 24, 10, 0, 0},  // no keyword
      {"下单", 5, 10, 0, 0},         // 50 s: shorter than the core minimum
  };
  for (const auto& item : cases) {
    AnalysisTranscript transcript{
        dir_ / "t.json", Json{{"segments", lines_of(item.lines, item.seconds, item.text)}}};
    const Json result = local_fallback_analysis(transcript, settings);
    ASSERT_EQ(result["clips"].size(), item.clips) << item.text;
    // The rows expecting no candidates have no first clip to look at, so their score of 0 is never
    // compared.
    if (item.clips > 0) {
      EXPECT_EQ(result["clips"][0]["score"], item.score) << item.text;
    }
  }
  // The local rules still return their three candidates, which score 90 at most; the threshold of
  // 95 is applied later, by validation, which grants them no exception.
  settings["analysis"]["minimum_score"] = 95;
  const auto [kept, rejected] =
      validate_and_deduplicate(local_fallback_analysis(busy, settings), busy, settings);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(rejected.size(), 3u);
  // No lines at all is a normal result with an explaining summary here, not an error.
  AnalysisTranscript empty{dir_ / "t.json", Json{{"segments", Json::array()}}};
  EXPECT_EQ(local_fallback_analysis(empty, settings)["overall_summary"], "字幕为空，未生成候选");
}

TEST_F(AnalyzerTest, BlankTranscriptsAndSessionsWithoutTranscriptsFail) {
  // Neither line is usable: the first holds only blanks, including a full-width space, and the
  // second ends before it starts.
  const fs::path blank = write_transcript(
      "segment_0001", Json::array({{{"start", 0}, {"end", 5}, {"text", " \u3000 "}},
                                   {{"start", 9}, {"end", 3}, {"text", "倒序"}}}));
  try {
    analyze(blank, config());
    ADD_FAILURE();
  } catch (const AnalyzerError& error) {
    EXPECT_STREQ(error.what(), "字幕中没有可分析的有效内容");
  }
  // Unlike a failed model call, this error leaves no record behind, because it is raised before
  // any request is made.
  EXPECT_FALSE(fs::exists(output_path_for_transcript(blank)));
  const fs::path bare = dir_ / "bare";
  fs::create_directories(bare);
  // A session without a processed folder fails as well as one whose processed folder is empty,
  // which is the case set up next.
  EXPECT_THROW(find_session_transcripts(bare), AnalyzerError);
  fs::create_directories(bare / "processed");
  try {
    find_session_transcripts(bare);
    ADD_FAILURE();
  } catch (const AnalyzerError& error) {
    EXPECT_STREQ(error.what(), "没有找到可分析的transcript.json");
  }
}

TEST_F(AnalyzerTest, SessionWithACorruptTranscriptCompletesWithErrors) {
  write_transcript("segment_0001", lines_of(30, 10, "讲解"));
  // The helper first creates the folder with a valid file, which is then overwritten with JSON
  // that breaks off. The damaged segment sits between two good ones, to show that the run goes on
  // past it.
  const fs::path corrupt = write_transcript("segment_0002", lines_of(1, 1, "x"));
  testing::write_file(corrupt, "{\"segments\": [");
  write_transcript("segment_0003", lines_of(30, 10, "讲解"));
  service_.set_responder([](const Json& body) {
    return body["model"] == kReviewModel
               ? FakeChatReply::content(reviews_of({decision(1, "keep", 90)}))
               : FakeChatReply::content(answer_of({clip(0, 80, 88)}));
  });

  // The dry run has to come first, while no output exists, or the checks for absent files would
  // mean nothing. It sends no requests and also gets past the damaged segment.
  const Json dry =
      analyze_session(session_, config(), logger_, {.dry_run = true}, {&time_, &time_});
  EXPECT_EQ(dry["status"], "dry_run");
  EXPECT_FALSE(fs::exists(session_ / "processed" / "analysis_manifest.json"));
  EXPECT_FALSE(fs::exists(session_ / "processed" / "segment_0001" / "analysis.json"));
  EXPECT_TRUE(service_.completions().empty());

  const Json manifest = analyze_session(session_, config(), logger_, {}, {&time_, &time_});
  // One bad segment changes the overall status but does not discard the others: the two good ones
  // add one clip each, which makes the total of 2.
  EXPECT_EQ(manifest["status"], "completed_with_errors");
  EXPECT_EQ(manifest["completed_segments"], 2);
  EXPECT_EQ(manifest["failed_segments"], 1);
  EXPECT_EQ(manifest["total_clips"], 2);
  EXPECT_EQ(manifest["provider"], "deepseek");
  // Results follow the segment order and include the failed one in its place, so index 1 is the
  // damaged segment and index 2 the good one after it.
  EXPECT_EQ(manifest["results"][1]["segment"], "segment_0002");
  EXPECT_EQ(manifest["results"][1]["status"], "failed");
  EXPECT_TRUE(manifest["results"][1]["error"].is_string());
  EXPECT_EQ(manifest["results"][2]["clip_count"], 1);
  EXPECT_EQ(json_text::read_file(session_ / "processed" / "analysis_manifest.json"), manifest);
}

TEST_F(AnalyzerTest, CheckKeyListsTheDirectServicesModels) {
  // The models are set in reverse order, while the expected log line lists them alphabetically.
  service_.set_models({"deepseek-review", std::string(kAnalysisModel)});
  EXPECT_TRUE(check_api_key(config(), logger_));
  bool listed = false;
  // The loop covers the whole log because the second check must hold for each line, not just for
  // the one that lists the models.
  for (const auto& [level, message] : log_->records()) {
    listed = listed || message == "可用模型：deepseek-analysis, deepseek-review";
    EXPECT_EQ(message.find("sk-test"), std::string::npos);
  }
  EXPECT_TRUE(listed);

  // The key itself works here, but the configured analysis model is not on offer. That alone is an
  // error, and the message names the model.
  service_.set_models({"other-model"});
  try {
    check_api_key(config(), logger_);
    ADD_FAILURE();
  } catch (const AnalyzerError& error) {
    EXPECT_STREQ(error.what(), "配置模型不在账户可用列表中：deepseek-analysis");
  }
  // A status of 401 gets its own message about the key, so it cannot be confused with a missing
  // model.
  service_.set_models_reply(FakeChatReply::status_error(401));
  try {
    check_api_key(config(), logger_);
    ADD_FAILURE();
  } catch (const AnalyzerError& error) {
    EXPECT_STREQ(error.what(), "DeepSeek拒绝了API Key，请确认复制完整");
  }
}

TEST_F(AnalyzerTest, CheckKeyInCloudModeNeedsOnlyTheSignedInAccount) {
  ScopedEnv data{"VOSKETRA_DATA_ROOT", (dir_ / "data").string()};
  utils::reset_fixed_paths_for_testing();
  // With the variable unset, the success further down can only come from the signed-in account.
  ScopedEnv no_key{"DEEPSEEK_API_KEY", std::nullopt};
  testing::FakeCloud cloud;
  testing::LocalCloudEnv env{cloud};
  // No analysis section is given: in cloud mode the check must not ask for a provider, a model or
  // a service address.
  const Json settings = {{"commercial", {{"mode", "ostrak_cloud"}}}};
  try {
    check_api_key(settings, logger_);
    ADD_FAILURE();
  } catch (const AnalyzerError& error) {
    EXPECT_STREQ(error.what(), "Vosketra账号验证失败：请先登录Vosketra账号");
  }
  // Signing in has to wait until the failing check above has run. The settings are the same for
  // both calls, so the saved session is what changes the outcome.
  account_session::save_session(cloud.sign_in("u1"));
  EXPECT_TRUE(check_api_key(settings, logger_));
  EXPECT_EQ(log_->records().back().second, "Vosketra云端账号验证成功：u1@example.com");
  utils::reset_fixed_paths_for_testing();
}

}  // namespace
}  // namespace vosketra::analyzer
