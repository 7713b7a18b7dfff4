// The quality-mode planner against the fake chat service on temporary session trees with
// generated source videos: rank and review, their fallbacks, reuse, dry runs, the empty
// index, and a plan carried through the cutter and the renderer into a final clip.
#include "clips/quality_mode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "clips/cutter.hpp"
#include "clips/renderer.hpp"
#include "config/utils.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/direct_model_test.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::quality_mode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeChatReply;
using testing::ScopedEnv;
using testing::TempDir;

// The two stages use different model names so that replies can be queued per stage and
// completions_for can tell rank requests from review requests.
constexpr std::string_view kRankModel = "deepseek-rank";
constexpr std::string_view kReviewModel = "deepseek-review";
constexpr std::string_view kSessionName = "2026-12-14_20-00-00_000000";

// Twenty lines of 3 s, cycling through sayings of every story role.
Json transcript_lines(int segment) {
  // Two lists of seven sayings, one line per role and in the same role order, so two segments
  // offer matching roles with different texts.
  static const std::vector<std::vector<std::string>> sayings = {
      {"家人们注意看这里", "头发毛躁真的很困扰", "用了以后更加顺滑方便", "现在给你们看操作",
       "实测对比看效果", "今天价格到手有优惠", "点击链接马上下单"},
      {"姐妹们一定要看", "担心染不上颜色的问题", "轻松持久还好看", "直接看这样使用",
       "成分检测数据证明", "福利包邮还送赠品", "购物车去拍别错过"}};
  Json lines = Json::array();
  // Segment numbers start at 1: segment 1 takes the first list, segment 2 the second, and segment
  // 3 would take the first again.
  const auto& texts = sayings[static_cast<std::size_t>(segment - 1) % sayings.size()];
  for (int i = 0; i < 20; ++i) {
    lines.push_back(Json{{"id", i + 1},
                         {"start", 3.0 * i},
                         {"end", 3.0 * (i + 1)},
                         {"text", texts[static_cast<std::size_t>(i) % texts.size()]}});
  }
  return lines;
}

// Keys come back in the object's own iteration order, so comparing the result with a list checks
// the order of the fields in the record as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Each test builds its own session tree under dir_, while the source video is generated once and
// shared. Tests call add_segment to lay out the inputs, then plan to run the planner on them, and
// afterwards read the recorded requests, sleeps and log lines from the fixture's fakes.
class QualityModeTest : public testing::DirectModelTest {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    // The size and frame rate match the output section of config, and 62 seconds cover the 60
    // seconds of generated transcript, so a range taken from any line exists in the video.
    testing::write_fake_media_file(
        testing::FakeMediaSpec{.width = 96, .height = 160, .fps = 10, .seconds = 62.0},
        media_->path() / "source.mkv");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // Segment `number` with its video and transcript; returns the transcript's path.
  fs::path add_segment(int number, Json lines = Json()) {
    const std::string id = fmt::format("segment_{:04d}", number);
    fs::create_directories(session_ / "segments");
    // Overwriting lets a test call this again for the same number to replace its transcript;
    // without the option the copy would fail because the video is already there.
    fs::copy_file(media_->path() / "source.mkv", session_ / "segments" / (id + ".mkv"),
                  fs::copy_options::overwrite_existing);
    const fs::path transcript = session_ / "processed" / id / "transcript.json";
    fs::create_directories(transcript.parent_path());
    utils::write_json(transcript,
                      Json{{"segments", lines.is_null() ? transcript_lines(number) : lines},
                           {"cloud_ai_task_id", "task-" + std::to_string(number)}});
    return transcript;
  }

  // Settings for a direct run against the fake service, with all output paths inside the test's
  // directory. `review` is merged over the candidate_review section, so config({{"enabled",
  // false}}) keeps the review model name and adds the switch.
  Json config(const Json& review = Json::object()) const {
    Json candidate_review = {{"model", kReviewModel}};
    candidate_review.update(review);
    return {{"commercial", {{"mode", "direct_dev"}}},
            {"analysis",
             {{"provider", "deepseek"}, {"model", kRankModel}, {"base_url", service_.base_url()}}},
            {"candidate_review", candidate_review},
            {"paths",
             {{"recordings", (dir_ / "recordings").string()},
              {"outputs", (dir_ / "outputs").string()},
              {"logs", (dir_ / "logs").string()},
              {"account_runtime", (dir_ / "runtime").string()}}},
            {"output", {{"width", 96}, {"height", 160}, {"fps", 10}}},
            {"cutting", {{"single_pass_final_render", true}}},
            {"rendering",
             {{"encoder_preference", "libx264"},
              {"libx264_preset", "ultrafast"},
              {"subtitle_font_size", 12},
              {"subtitle_max_width", 90}}}};
  }

  // Runs the planner with the scripted time in both slots of the last argument, so waits between
  // attempts are recorded in time_.slept and can be compared exactly.
  Json plan(const fs::path& transcript, const Json& settings,
            const analyzer::AnalyzeOptions& options = {},
            const std::optional<Json>& product = std::nullopt) {
    return analyze_quality_session(transcript, session_, settings, logger_, options, product,
                                   {&time_, &time_});
  }

  // Returns the request bodies in the order the service recorded them, so index 0 is the first
  // attempt and index 1 its retry. A body without a model counts as an empty name and matches
  // neither stage.
  std::vector<Json> completions_for(std::string_view model) const {
    std::vector<Json> bodies;
    for (const auto& request : service_.completions()) {
      if (request.json().value("model", "") == model) {
        bodies.push_back(request.json());
      }
    }
    return bodies;
  }

  // Matches only the start of a line, because the planner's message ends with the text of the
  // underlying error.
  bool logged(std::string_view prefix) const {
    for (const auto& [level, line] : log_->records()) {
      if (line.starts_with(prefix)) {
        return true;
      }
    }
    return false;
  }

  // Owned by the suite: created before its first test and deleted after its last. Tests only copy
  // from it.
  static inline TempDir* media_ = nullptr;
  fs::path session_ = dir_ / "recordings" / "主播" / "2026-12-14" / std::string(kSessionName);
  // Points TMPDIR into the test's directory, so temporary files of code that honours the variable
  // land there too.
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
};

TEST_F(QualityModeTest, RankedAndReviewedPlanIsWrittenWithEveryField) {
  add_segment(1);
  const fs::path transcript = add_segment(2);
  // The same recall the planner runs is done here first, to get real candidate ids for the model's
  // reply and to compare with global_index later.
  const Recall recall = coarse_recall(session_);
  // Index 1 is the second rule plan. Giving it to the model as its first choice leaves the hook of
  // the first rule plan free for clip 2.
  const auto second_hook_plan = _fallback_plan(recall.candidates, 1);
  // The model's second plan opens with the same hook and is skipped; the next row with
  // another hook (rule plan 1) becomes clip 2. Ids that are no candidate are ignored.
  auto same_hook = second_hook_plan;
  // Reversing from the second element keeps the hook in front, so this plan differs from the first
  // only after its opening.
  std::reverse(same_hook.begin() + 1, same_hook.end());
  // The inserted id begins like a real one, but it must equal a candidate id as a whole to count.
  same_hook.insert(same_hook.begin() + 1, "segment_0001:0:hook; /etc/passwd");
  // Three rows, one usable: the second gives its ids as a string instead of an array, and the
  // third repeats the hook. The third row's score of 95 beats 91.7 yet doesn't move it ahead of
  // the first.
  const Json rank = {{"clips",
                      {{{"title", "模型方案一"},
                        {"score", 91.7},
                        {"reason", "钩子清楚"},
                        {"candidate_ids", second_hook_plan}},
                       {{"title", "没有编号"}, {"candidate_ids", "segment_0001:0:hook"}},
                       {{"title", "同一钩子"}, {"score", 95}, {"candidate_ids", same_hook}}}}};
  // The JSON sits inside a Markdown fence and must still be accepted on the first attempt; the
  // single rank request checked below proves it.
  service_.enqueue_for_model(std::string(kRankModel),
                             FakeChatReply::content("```json\n" + rank.dump() + "\n```"));
  Json flags = Json::array();
  for (int i = 0; i < 10; ++i) {
    flags.push_back("flag" + std::to_string(i));
  }
  // The review is deliberately untidy: a padded, capitalised decision, a score given as text, a
  // padded reason, ten flags and the id "2" as a string. The planner has to match both rows to
  // their clips all the same.
  const Json reviews = {
      {"reviews",
       {{{"id", 1},
         {"decision", " Keep "},
         {"score", 90},
         {"compliance_risk", 10},
         {"product_consistency", 95},
         {"evidence_score", 80},
         {"coherence_score", "85"},
         {"reason", " 叙事完整 "},
         {"risk_flags", flags}},
        {{"id", "2"}, {"decision", "keep"}, {"score", 60}, {"reason", "证据弱"}}}}};
  // The second argument is the model name the reply reports. It differs from the requested one,
  // and the record is expected to follow it: provider qwen, which is distinct from the ranker's
  // deepseek.
  service_.enqueue_for_model(std::string(kReviewModel),
                             FakeChatReply::content(reviews.dump(), "qwen-review"));
  const Json product = {{"key", "face_cream"},
                        {"name", "面霜"},
                        {"source", "manual_override"},
                        {"confidence", 1.0},
                        {"approval_safe", true}};

  const Json record = plan(transcript, config(), {}, product);

  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"schema_version",
                                                       "strategy_version",
                                                       "status",
                                                       "processing_mode",
                                                       "source_transcript",
                                                       "source_transcripts",
                                                       "index_signature",
                                                       "request_signature",
                                                       "global_index",
                                                       "product_key",
                                                       "product_name",
                                                       "product_resolution",
                                                       "clip_count",
                                                       "clips",
                                                       "rejected_clips",
                                                       "request",
                                                       "started_at",
                                                       "started_at_utc",
                                                       "ended_at",
                                                       "ended_at_utc",
                                                       "error"}));
  // The returned record and the file on disk must be equal, since the cutter later works from the
  // file.
  EXPECT_EQ(record, json_text::read_file(transcript.parent_path() / "analysis.json"));
  EXPECT_EQ(record["schema_version"], 2);
  EXPECT_EQ(record["strategy_version"], 5);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["processing_mode"], "quality");
  EXPECT_FALSE(record.contains("provider"));
  EXPECT_EQ(record["source_transcript"], fs::canonical(transcript).string());
  // Only the transcript of segment 2 was passed in, yet the plan draws on both segments of the
  // session.
  EXPECT_EQ(record["source_transcripts"].size(), 2u);
  EXPECT_EQ(record["global_index"], recall.record);
  EXPECT_EQ(record["product_key"], "face_cream");
  EXPECT_EQ(record["product_resolution"], (Json{{"mode", "session_lock"},
                                                {"source", "manual_override"},
                                                {"confidence", 1.0},
                                                {"approval_safe", true}}));
  EXPECT_EQ(record["error"], nullptr);

  const Json& request = record["request"];
  // One accepted rank reply plus one accepted review reply.
  EXPECT_EQ(request["actual_model_calls"], 2);
  EXPECT_EQ(request["rank"]["status"], "completed");
  EXPECT_EQ(keys_of(request["rank"]),
            (std::vector<std::string>{"status", "requested_provider", "requested_model",
                                      "actual_provider", "model", "fallback", "attempt",
                                      "elapsed_seconds", "usage"}));
  EXPECT_EQ(request["rank"]["actual_provider"], "deepseek");
  EXPECT_EQ(request["independent_review"]["actual_provider"], "qwen");
  EXPECT_EQ(request["independent_review"]["independent_provider_distinct"], true);

  ASSERT_EQ(record["clip_count"], 1);
  const Json& kept = record["clips"][0];
  EXPECT_EQ(kept["id"], 1);
  EXPECT_EQ(kept["title"], "模型方案一");
  // The model's 91.7 is cut to 91, not rounded to 92.
  EXPECT_EQ(kept["score"], 91);
  EXPECT_EQ(kept["opening_variant"], 1);
  EXPECT_EQ(kept["independent_review"]["status"], "keep");
  // The score stays the string the model sent, while the reason is trimmed and the ten flags are
  // limited to eight.
  EXPECT_EQ(kept["independent_review"]["coherence_score"], "85");
  EXPECT_EQ(kept["independent_review"]["reason"], "叙事完整");
  EXPECT_EQ(kept["independent_review"]["risk_flags"].size(), 8u);
  EXPECT_EQ(kept["selection_provenance"], (Json{{"ranker", "pro_global_ranker"},
                                                {"fallback", false},
                                                {"requested_provider", "deepseek"},
                                                {"requested_model", kRankModel},
                                                {"actual_provider", "deepseek"},
                                                {"actual_model", kRankModel},
                                                {"independent_review_provider", "qwen"},
                                                {"independent_review_model", "qwen-review"},
                                                {"independent_review_provider_distinct", true}}));
  ASSERT_EQ(record["rejected_clips"].size(), 1u);
  const Json& rejected = record["rejected_clips"][0];
  // Clip 2 carries the title of the first rule plan, which filled the place left by the two
  // unusable rows.
  EXPECT_EQ(rejected["title"], "高质量混剪方案1");
  // The reviewer said keep, but a score of 60 is under the threshold of 72, so the score alone
  // rejects the clip.
  EXPECT_EQ(rejected["rejection_reason"], "复审分60低于门槛72：证据弱");
  // The first range of a clip is its hook, so this checks that the two clips open differently.
  EXPECT_NE(rejected["source_ranges"][0]["provenance"]["candidate_id"],
            kept["source_ranges"][0]["provenance"]["candidate_id"]);

  const auto ranks = completions_for(kRankModel);
  ASSERT_EQ(ranks.size(), 1u);
  EXPECT_EQ(ranks[0]["thinking"], (Json{{"type", "disabled"}}));
  EXPECT_EQ(ranks[0]["max_tokens"], 2400);
  // The message content is itself JSON text, so it needs a second parse after the request body.
  const Json prompt = json_text::parse(ranks[0]["messages"][1]["content"].get<std::string>());
  // The ranker sees only the product's id and name; the reviewer, checked further down, gets the
  // whole product object.
  EXPECT_EQ(prompt["product"], (Json{{"id", "face_cream"}, {"name", "面霜"}}));
  EXPECT_EQ(prompt["candidates"].size(), recall.candidates.size());
  EXPECT_EQ(keys_of(prompt["candidates"][0]),
            (std::vector<std::string>{"candidate_id", "segment_id", "source_start", "source_end",
                                      "role", "score", "transcript"}));
  const auto review_requests = completions_for(kReviewModel);
  ASSERT_EQ(review_requests.size(), 1u);
  // Thinking is switched on for the review and off for the rank.
  EXPECT_EQ(review_requests[0]["thinking"], (Json{{"type", "enabled"}}));
  EXPECT_EQ(review_requests[0]["max_tokens"], 1800);
  const Json review_prompt =
      json_text::parse(review_requests[0]["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(review_prompt["product"], product);
  EXPECT_EQ(keys_of(review_prompt["clips"][0]),
            (std::vector<std::string>{"id", "title", "primary_score", "ranges"}));
}

// No reply is queued for either model, so each request fails and both stages run through their
// attempts.
TEST_F(QualityModeTest, AFailingServiceLeavesTheRulePlans) {
  const fs::path transcript = add_segment(1);
  add_segment(2);

  const Json record = plan(transcript, config());

  EXPECT_EQ(completions_for(kRankModel).size(), 2u);
  EXPECT_EQ(completions_for(kReviewModel).size(), 2u);
  // Two attempts per stage mean one wait of two seconds between them, hence one entry for the rank
  // and one for the review.
  EXPECT_EQ(time_.slept, (std::vector<std::chrono::nanoseconds>{2s, 2s}));
  EXPECT_TRUE(logged("全局Pro主选不可用，使用可解释本地保守方案：高质量模式全局主选失败："));
  const Json& request = record["request"];
  EXPECT_EQ(request["rank"]["status"], "local_fallback");
  EXPECT_TRUE(request["rank"]["error"].get<std::string>().starts_with("高质量模式全局主选失败："));
  EXPECT_EQ(request["independent_review"]["status"], "unavailable");
  EXPECT_EQ(request["independent_review"]["independent_provider_distinct"], nullptr);
  // Four requests were sent, but only calls that gave a usable reply are counted.
  EXPECT_EQ(request["actual_model_calls"], 0);
  EXPECT_EQ(record["product_key"], "unknown");
  EXPECT_EQ(record["product_name"], "未知商品");
  EXPECT_EQ(record["product_resolution"]["approval_safe"], false);

  ASSERT_EQ(record["clip_count"], 2);
  // The rule score depends on the candidates alone, so both clips are expected to carry the same
  // value.
  const int score = rule_plan_score(coarse_recall(session_).candidates);
  for (int i = 0; i < 2; ++i) {
    const Json& clip = record["clips"][i];
    EXPECT_EQ(clip["title"], "高质量混剪方案" + std::to_string(i + 1));
    EXPECT_EQ(clip["reason"], "规则粗召回后按钩子、卖点、证据、权益和行动引导重排");
    EXPECT_EQ(clip["score"], score);
    // A review that can't be had doesn't reject anything: the clips stay in the plan, marked for
    // the later checks.
    EXPECT_EQ(
        clip["independent_review"],
        (Json{{"status", "unavailable"}, {"reason", "独立复审暂不可用，保留给多模态和人工复核"}}));
    EXPECT_EQ(clip["selection_provenance"]["ranker"], "local_fallback");
    EXPECT_EQ(clip["selection_provenance"]["fallback"], true);
    EXPECT_EQ(clip["selection_provenance"]["actual_model"], nullptr);
    EXPECT_EQ(clip["selection_provenance"]["independent_review_provider"], nullptr);
  }
  EXPECT_NE(record["clips"][0]["source_ranges"][0]["provenance"]["candidate_id"],
            record["clips"][1]["source_ranges"][0]["provenance"]["candidate_id"]);
}

TEST_F(QualityModeTest, ReviewRejectsHighComplianceRiskAndKeepsUnreadIdsAsMissing) {
  const fs::path transcript = add_segment(1);
  add_segment(2);
  // Two different unusable replies, one that isn't JSON and one with an empty clips list, use up
  // both rank attempts, so the clips under review are the rule plans.
  service_.enqueue_for_model(std::string(kRankModel), FakeChatReply::content("不是JSON"));
  service_.enqueue_for_model(std::string(kRankModel), FakeChatReply::content(R"({"clips": []})"));
  // Clip 1 has a keep decision and a score of 90, so only its compliance risk of 75 can reject it.
  // The id 2.0 is a floating-point number and isn't read as clip 2, so that row's reject decision
  // has no effect.
  service_.enqueue_for_model(
      std::string(kReviewModel),
      FakeChatReply::content(
          R"({"reviews": [{"id": 1, "decision": "keep", "score": 90, "compliance_risk": 75,
              "reason": "存在绝对化用语"}, {"id": 2.0, "decision": "reject", "score": 10}]})"));

  const Json record = plan(transcript, config());

  const auto ranks = completions_for(kRankModel);
  ASSERT_EQ(ranks.size(), 2u);
  // The retry repeats the first prompt unchanged and appends the request for valid JSON.
  EXPECT_EQ(
      ranks[1]["messages"][1]["content"].get<std::string>(),
      ranks[0]["messages"][1]["content"].get<std::string>() +
          "\n\n上一次全局主选输出未通过JSON结构校验。请重新返回完整clips JSON，不得添加Markdown。");
  // The two rank replies were unusable and don't count; the review does.
  EXPECT_EQ(record["request"]["actual_model_calls"], 1);
  ASSERT_EQ(record["rejected_clips"].size(), 1u);
  EXPECT_EQ(record["rejected_clips"][0]["rejection_reason"], "合规风险75：存在绝对化用语");
  // The reviewer's own decision is stored as given, even though the planner rejected the clip.
  EXPECT_EQ(record["rejected_clips"][0]["independent_review"]["status"], "keep");
  ASSERT_EQ(record["clip_count"], 1);
  const Json& kept = record["clips"][0];
  // Kept clips are renumbered from 1 after the rejections, while opening_variant still holds the
  // original place, here 2.
  EXPECT_EQ(kept["id"], 1);
  EXPECT_EQ(kept["opening_variant"], 2);
  EXPECT_EQ(
      kept["independent_review"],
      (Json{{"status", "missing"}, {"reason", "独立模型未返回该方案，保留给多模态和人工复核"}}));
  EXPECT_EQ(kept["selection_provenance"]["independent_review_model"], kReviewModel);
  EXPECT_EQ(kept["selection_provenance"]["independent_review_provider_distinct"], nullptr)
      << "the rank did not complete";
}

// Covers reuse in both directions: equal inputs return the stored plan without a model call, and
// each single change makes the planner ask again.
TEST_F(QualityModeTest, ACompletedPlanIsReusedUntilItsInputsChange) {
  const fs::path transcript = add_segment(1);
  const Json settings = config({{"enabled", false}});
  const Json product = {{"key", "face_cream"}, {"name", "面霜"}, {"confidence", 0.8}};
  // No rank reply is queued, so this plan comes from the rules; it still counts as completed and
  // can be reused.
  const Json first = plan(transcript, settings, {}, product);
  EXPECT_EQ(first["request"]["independent_review"]["status"], "disabled");
  const std::size_t calls = service_.completions().size();

  EXPECT_EQ(plan(transcript, settings, {}, product), first);
  EXPECT_EQ(service_.completions().size(), calls);

  // The changes build on each other, because the loop keeps the modified settings, product and
  // session files. Each step therefore differs from the plan just stored by one input, and "force"
  // differs by none.
  struct Change {
    std::string name;
    std::function<void(Json&, Json&)> apply;
  } changes[] = {
      {"force", [](Json&, Json&) {}},
      {"confidence", [](Json&, Json& p) { p["confidence"] = 0.9; }},
      {"setting", [](Json& s, Json&) { s["analysis"]["retry_attempts"] = 1; }},
      {"transcript",
       [&](Json&, Json&) {
         Json lines = transcript_lines(1);
         // Only one text changes; the ids, times and number of lines stay the same, so it is the
         // transcript's content that must be noticed.
         lines[3]["text"] = "现在换一种说法";
         add_segment(1, lines);
       }},
      {"another segment", [&](Json&, Json&) { add_segment(2); }},
  };
  Json current_settings = settings;
  Json current_product = product;
  for (const auto& change : changes) {
    change.apply(current_settings, current_product);
    const std::size_t before = service_.completions().size();
    const Json again =
        plan(transcript, current_settings, {.force = change.name == "force"}, current_product);
    // Asks only for more requests than before, not for a number, because the "setting" step
    // changes retry_attempts halfway through the list.
    EXPECT_GT(service_.completions().size(), before) << change.name;
    EXPECT_EQ(again["status"], "completed") << change.name;
  }
  const Json last = json_text::read_file(transcript.parent_path() / "analysis.json");
  // The second segment joined the plan although the transcript passed in was the same path
  // throughout.
  EXPECT_EQ(last["source_transcripts"].size(), 2u);
  EXPECT_NE(last["index_signature"], first["index_signature"]);
  EXPECT_NE(last["request_signature"], first["request_signature"]);
}

TEST_F(QualityModeTest, DryRunWritesNothingAndCallsNoModel) {
  const fs::path transcript = add_segment(1);
  const Json record = plan(transcript, config(), {.dry_run = true});
  EXPECT_EQ(record["status"], "dry_run");
  EXPECT_EQ(record["request"], nullptr);
  EXPECT_EQ(record["clips"], Json::array());
  // A dry run still builds the index and the recall; it stops before the models and before
  // writing.
  EXPECT_FALSE(record["global_index"]["top_candidates"].empty());
  EXPECT_TRUE(service_.completions().empty());
  EXPECT_FALSE(fs::exists(transcript.parent_path() / "analysis.json"));
}

TEST_F(QualityModeTest, AnEmptyIndexOrRecallFailsBeforeAnythingIsWritten) {
  const fs::path folder = session_ / "processed" / "segment_0001";
  // The folder exists but holds no transcript, which gives an empty index.
  fs::create_directories(folder);
  // Returns the error text, or a marker when nothing of that type is thrown, so a missing error
  // shows up as a readable mismatch. Exceptions of other types pass through and fail the test.
  const auto failure = [&](const fs::path& transcript) -> std::string {
    try {
      plan(transcript, config());
    } catch (const QualityModeError& error) {
      return error.what();
    }
    return "(no QualityModeError)";
  };
  EXPECT_EQ(failure(folder / "transcript.json"), "整场字幕索引为空，无法生成高质量混剪");
  // These lines do enter the index, but such short texts yield no candidates, so the failure comes
  // one step later and with a different message.
  const Json quiet = Json::array({Json{{"start", 0}, {"end", 3}, {"text", "嗯"}},
                                  Json{{"start", 3}, {"end", 6}, {"text", "好"}}});
  const fs::path transcript = add_segment(1, quiet);
  EXPECT_EQ(failure(transcript), "本地粗召回没有找到可用素材");
  EXPECT_FALSE(fs::exists(folder / "analysis.json"));
  EXPECT_TRUE(service_.completions().empty());
}

// Runs the three stages in the order they depend on: the planner writes analysis.json, the cutter
// reads it and writes clip_001.json, and the renderer reads that.
TEST_F(QualityModeTest, TheQualityRecordRendersIntoAMultiSourceFinalClip) {
  const fs::path transcript = add_segment(1);
  add_segment(2);
  Json settings = config({{"enabled", false}});
  // With one attempt and no queued reply the rank fails once and the rule plan is used, which is
  // enough to have clips to cut.
  settings["analysis"]["retry_attempts"] = 1;
  const Json record = plan(transcript, settings);
  ASSERT_GE(record["clip_count"], 1);

  const fs::path analysis = transcript.parent_path() / "analysis.json";
  // The video of segment 1 is passed as the source, yet the clip must come out as multi-source, so
  // the cutter has to follow the ranges in the record.
  cutter::cut_analysis(analysis, session_ / "segments" / "segment_0001.mkv", settings, logger_);
  const fs::path clip = transcript.parent_path() / "clips" / "clip_001.json";
  const Json cut = json_text::read_file(clip);
  EXPECT_EQ(cut["multi_source"], true);
  // Equal fingerprints show that the cut was made from the same ranges the planner chose.
  EXPECT_EQ(cut["source_ranges_fingerprint"], record["clips"][0]["source_ranges_fingerprint"]);

  const Json final_record = renderer::render_clip(clip, settings, logger_);
  EXPECT_EQ(final_record["status"], "completed");
  EXPECT_EQ(final_record["multi_source"], true);
  const auto info = cutter::probe_media(final_record["output_video"].get<std::string>());
  // The planned duration must survive cutting and rendering within one second, which is ten frames
  // at the configured rate.
  EXPECT_NEAR(info.duration_seconds, record["clips"][0]["duration"].get<double>(), 1.0);
}

}  // namespace
}  // namespace vosketra::quality_mode
