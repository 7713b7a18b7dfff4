/*
 * Checks how a clip's scores, flags and review results turn into a recommended score, a level, a
 * confidence and a list of deductions. A table of cases starts from one well-rated input and
 * changes a few fields per row, so a row shows the effect of that change on the blended score and
 * its caps. A separate test covers the step before, where loosely typed clip and report records
 * are read into the input struct with normalised text and bounded numbers.
 */
#include "review/review_guidance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vosketra::review {
namespace {

// A clip both models and the opening review liked: every score present, nothing flagged.
GuidanceInputs liked() {
  // Compliance, the minimum score, the fallback flag and the report status are not set here and
  // keep their defaults, so a case that needs them must set them itself.
  GuidanceInputs in;
  in.primary = 90;
  in.independent = 86;
  in.opening_score = 88;
  in.opening_decision = "pass";
  in.opening_confidence = 80;
  in.hook = 92;
  in.product = 90;
  in.evidence = 80;
  in.audiovisual = 85;
  in.subtitle_readability = 90;
  return in;
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. A recommendation of nullopt means no score at all, which is not the same as 0.
// Deductions are compared in order.
struct DecideCase {
  std::string name;
  GuidanceInputs inputs;
  Score recommendation;
  std::string level;
  int confidence;
  std::vector<std::string> deductions;
};

class DecideGuidanceTest : public ::testing::TestWithParam<DecideCase> {};

TEST_P(DecideGuidanceTest, BlendsPenalisesAndLevels) {
  const DecideCase& c = GetParam();
  const GuidanceDecision out = decide_guidance(c.inputs);
  EXPECT_EQ(out.recommendation, c.recommendation);
  EXPECT_EQ(out.level, c.level);
  EXPECT_EQ(out.confidence, c.confidence);
  EXPECT_EQ(out.deductions, c.deductions);
}

// Takes the inputs by value, so each case alters its own copy. The change is a plain function
// pointer, so only lambdas without captures fit.
GuidanceInputs with(GuidanceInputs in, void (*change)(GuidanceInputs&)) {
  change(in);
  return in;
}

// Unless a case changes the scores, its blend is the 88 of "liked", and a cap then lowers it.
// Fallback or a shared provider brings 88 down to 79 and confidence from 83 to 55. A risk flag or
// a failed report brings 88 down to 39 but leaves confidence at 83. The compliance case deducts
// first, 88 - 18 = 70, and is then capped at 59. Compliance and a failed report add no deduction
// text here.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecideGuidanceTest,
    ::testing::Values(
        DecideCase{"nothing_scored",
                   GuidanceInputs{},
                   std::nullopt,
                   "unscored",
                   35,
                   {"未进入多模态Top N，视听与前5秒待人工核对"}},
        // business 88, technical 86 (86.5 to even), blend 87.5 -> 88; confidence (80+80+88)/3.
        DecideCase{"liked", liked(), 88, "recommended", 83, {}},
        DecideCase{"fallback_caps_score_and_confidence",
                   with(liked(), [](GuidanceInputs& in) { in.fallback = true; }),
                   79,
                   "needs_review",
                   55,
                   {"主选使用了降级结果，必须人工核对"}},
        DecideCase{"same_provider_caps_like_fallback",
                   with(liked(), [](GuidanceInputs& in) { in.provider_distinct = false; }),
                   79,
                   "needs_review",
                   55,
                   {"主选与复审实际由同一模型供应方完成"}},
        DecideCase{"blocking_flag_caps_at_39",
                   with(liked(), [](GuidanceInputs& in) { in.risk_flags = {"价格矛盾"}; }),
                   39,
                   "not_recommended",
                   83,
                   {"存在模型标记的风险项"}},
        // 88 - 17.5 (to even: 18) = 70, capped at 59 for a risk of 50, below the minimum 75.
        DecideCase{"compliance_risk_penalises_and_caps",
                   with(liked(), [](GuidanceInputs& in) { in.compliance = 50; }),
                   59,
                   "needs_review",
                   83,
                   {}},
        DecideCase{"failed_report_blocks",
                   with(liked(), [](GuidanceInputs& in) { in.report_status = "failed"; }),
                   39,
                   "not_recommended",
                   83,
                   {}},
        DecideCase{"strong_everywhere_is_priority",
                   with(liked(),
                        [](GuidanceInputs& in) {
                          // The opening score is left at 88, and the recommendation still comes
                          // out as 95.
                          in.primary = in.independent = in.hook = in.product = in.evidence = 95;
                          in.audiovisual = in.subtitle_readability = in.opening_confidence = 95;
                        }),
                   95,
                   "priority",
                   92,
                   {}},
        DecideCase{
            "scores_apart_and_weak_hook",
            with(liked(),
                 [](GuidanceInputs& in) {
                   // The gap to the primary score is now 90 - 60 = 30. The technical part stays at
                   // 86, and 51 + 21.5 = 72.5 rounds to the even 72, not up to 73.
                   in.independent = 60;
                   in.hook = 60;
                   in.opening_decision = "manual_review";
                 }),
            // business (60*.35+60*.35+90*.15+80*.15) = 67.5 -> 68; 68*.75+86*.25 = 72.5
            72,
            "needs_review",
            57,
            {"主选与独立复核评分差异较大", "前5秒商业钩子偏弱", "多模态证据不足，需人工核对"}}),
    [](const ::testing::TestParamInfo<DecideCase>& info) { return info.param.name; });

TEST(GatherGuidanceInputsTest, ReadsTheRecordsOnce) {
  // The values are deliberately uneven: a number given as text, a fraction, stray spaces, mixed
  // case and a blank flag. No hook score is given, so that a replacement has to be found.
  const Json clip = {
      {"score", "91"},
      {"risk_flags", Json::array({"  夸大  ", ""})},
      {"selection_provenance",
       {{"ranker", " Local_Fallback "}, {"independent_review_provider_distinct", false}}},
      {"independent_review", {{"status", " Reject "}, {"score", 70.9}, {"evidence_score", 66}}}};
  const Json report = {{"status", "PASSED"},
                       {"opening_review", {{"opening_score", 81}, {"decision", "Pass"}}}};
  // The minimum of 140 lies above the scale and is expected back as 100.
  const GuidanceInputs in =
      gather_guidance_inputs(clip, report, Json{{"analysis", {{"minimum_score", 140}}}});
  EXPECT_EQ(in.primary, 91);
  // The fraction is cut off, not rounded: 70.9 becomes 70.
  EXPECT_EQ(in.independent, 70);
  EXPECT_EQ(in.independent_status, "reject");
  // Derived from the ranker's name, which has to be trimmed and lowercased before it is
  // recognised.
  EXPECT_TRUE(in.fallback);
  EXPECT_EQ(in.provider_distinct, false);
  EXPECT_EQ(in.report_status, "passed");
  EXPECT_EQ(in.opening_decision, "pass");
  EXPECT_EQ(in.hook, 81);  // no hook score: the opening score stands in
  // The opening score also stands in for the absent audiovisual score.
  EXPECT_EQ(in.audiovisual, 81);
  EXPECT_EQ(in.evidence, 66);
  // The flag is trimmed, and the blank one is dropped so that it cannot count as a risk.
  EXPECT_EQ(in.risk_flags, std::vector<std::string>{"夸大"});
  EXPECT_EQ(in.minimum_score, 100);
}

}  // namespace
}  // namespace vosketra::review
