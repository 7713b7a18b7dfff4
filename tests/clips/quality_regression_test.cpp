/*
 * Builds small recordings trees in a temporary folder and checks how accepted finals are inspected
 * and summed up in a regression report. The fixture writes a final clip, runs the quality check on
 * it, and puts a review state beside the record. The tests then compare the errors, warnings and
 * counts that come back. Where a test alters a record, a quality report or a clip, it does so
 * after the quality check has run, so the check has seen the intact clip and the inspection alone
 * meets the change.
 */
#include "clips/quality_regression.hpp"

#include <gtest/gtest.h>

#include "clips/quality_control.hpp"
#include "config/utils.hpp"
#include "support/final_clips.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::quality_regression {
namespace {

namespace fs = std::filesystem;
using testing::FinalMedia;

class QualityRegressionTest : public ::testing::Test {
 protected:
  // A checked final in recordings/主播/<date>/<session>/clips/segment_0001 and its review
  // state; returns the final record.
  fs::path accepted_clip(const std::string& session, int id, const Json& review,
                         bool checked = true) {
    const fs::path clips = recordings_ / "主播" / "2026-12-14" / session / "clips" / "segment_0001";
    const fs::path record =
        testing::write_final_clip(clips, id, testing::final_media(FinalMedia::good));
    // A final that skips this step later fails inspection, because its automatic quality check
    // does not count as passed.
    if (checked) {
      quality_control::check_final_metadata(record, testing::final_clip_config(), nullptr);
    }
    utils::write_json(review_path(record), review);
    return record;
  }

  // Swaps the extension alone: clip_001_final.json gives clip_001_final.review.json in the same
  // folder, the place where inspection expects the pair.
  static fs::path review_path(const fs::path& record) {
    return record.parent_path() / (record.stem().string() + ".review.json");
  }

  // Declared before recordings_, whose initializer builds its path from this folder.
  testing::TempDir temp_;
  fs::path recordings_ = temp_ / "Recordings";
  Json config_ = testing::final_clip_config();
  Json accepted_ = {{"schema_version", 1}, {"status", "accepted"}};
};

TEST_F(QualityRegressionTest, OnlyAcceptedStatesAreExaminedAndCounted) {
  const fs::path good = accepted_clip("session_a", 1, accepted_);
  const fs::path unchecked = accepted_clip("session_b", 1, accepted_, false);
  accepted_clip("session_c", 1, {{"status", "rejected"}});
  const fs::path backup = accepted_clip("session_d", 1, accepted_);
  // The backup still ends in _final.review.json and still says accepted, so matching the ending
  // alone would count it as a third sample.
  fs::rename(review_path(backup),
             backup.parent_path() / "clip_001.auto-accepted-backup.20261214_final.review.json");
  // Unreadable JSON must be passed over; it may neither be counted nor stop the scan of the other
  // sessions.
  testing::write_file(recordings_ / "主播" / "2026-12-14" / "session_e" / "clips" / "segment_0001" /
                          "final" / "clip_001_final.review.json",
                      "{broken");

  const Json report = build_quality_regression_report(recordings_, config_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) {
    keys.push_back(key);
  }
  // Compares the keys in iteration order, so moving a field in the report fails here as well as
  // adding or dropping one.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "generated_at", "recordings", "human_accepted_samples",
                      "structural_passed", "structural_failed", "warnings", "pass_rate", "clips"}));
  EXPECT_EQ(report["recordings"], utils::resolve_path(recordings_).string());
  // Sessions a and b count; the rejected, backed-up and broken states do not. One of the two
  // passes, hence the rate of 1 / 2 = 0.5.
  EXPECT_EQ(report["human_accepted_samples"], 2);
  EXPECT_EQ(report["structural_passed"], 1);
  EXPECT_EQ(report["structural_failed"], 1);
  EXPECT_EQ(report["pass_rate"], 0.5);
  EXPECT_EQ(report["warnings"], 0);
  const Json& first = report["clips"][0];
  EXPECT_EQ(first, (Json{{"review", review_path(good).string()},
                         {"metadata", good.string()},
                         {"video", testing::final_media(FinalMedia::good).string()},
                         {"product_key", "face_cream"},
                         {"duration_seconds", 61.0},
                         {"subtitle_count", 3},
                         {"passed", true},
                         {"errors", Json::array()},
                         {"warnings", Json::array()}}));
  const Json& second = report["clips"][1];
  EXPECT_EQ(second["metadata"], unchecked.string());
  // An accepted final without a passed quality check stays in the sample and lowers the pass rate;
  // its duration reads as 0.0.
  EXPECT_EQ(second["errors"], Json::array({"自动质检未通过"}));
  EXPECT_EQ(second["duration_seconds"], 0.0);

  const Json empty = build_quality_regression_report(temp_ / "none", config_);
  EXPECT_EQ(empty["human_accepted_samples"], 0);
  // Compared as text because a JSON integer 0 equals 0.0 by value. With no samples the rate must
  // stay a floating-point zero, not a division by zero.
  EXPECT_EQ(json_text::dump_compact(empty["pass_rate"]), "0.0");
}

TEST_F(QualityRegressionTest, StructuralErrorsAndWarningsOfOneClip) {
  struct Case {
    std::string name;
    Json record_changes;
    Json report_changes;
    Json config_changes;
    Json clip_changes;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  } cases[] = {
      {"render not completed", {{"status", "failed"}}, {}, {}, {}, {"成片元数据未完成"}, {}},
      {"video gone", {{"output_video", "/nowhere.mp4"}}, {}, {}, {}, {"成片视频不存在"}, {}},
      {"report failed", {}, {{"status", "failed"}}, {}, {}, {"自动质检未通过"}, {}},
      {"no subtitles", {{"subtitle_count", 0}}, {}, {}, {}, {"成片没有字幕"}, {}},
      {"subtitles not required",
       {{"subtitle_count", 0}},
       {},
       {{"quality_control", {{"require_subtitles", false}}}},
       {},
       {},
       {}},
      {"no product", {{"product_key", " "}}, {}, {}, {}, {"成片没有产品分类"}, {}},
      {"product differs from the report",
       {{"product_key", "serum"}},
       {},
       {},
       {},
       {"成片与质检产品分类不一致"},
       {}},
      {"outside the recommended range",
       {},
       {},
       {{"analysis", {{"preferred_maximum_clip_seconds", 60.5}}}},
       {},
       {},
       {"时长不在推荐区间60–60.5秒"}},
      {"tail shorter than configured",
       {},
       {},
       {},
       {{"tail_padding_seconds", 0.0}},
       {},
       {"结尾安全余量低于当前配置"}},
      {"tail within tolerance", {}, {}, {}, {{"tail_padding_seconds", 1.995}}, {}, {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // The rounds share one session folder, so the clip is written and checked anew before this
    // round's changes are merged in.
    const fs::path record = accepted_clip("session", 1, accepted_);
    testing::amend_json(record, item.record_changes);
    testing::amend_json(quality_control::qc_path_for_metadata(record), item.report_changes);
    testing::amend_json(record.parent_path().parent_path() / "clip_001.json", item.clip_changes);
    Json config = config_;
    // An empty {} in the table becomes a null Json, and merging null would replace the whole
    // configuration with null.
    if (item.config_changes.is_object()) {
      config.merge_patch(item.config_changes);
    }
    const Json entry = inspect_accepted_clip(review_path(record), config);
    EXPECT_EQ(entry["errors"], Json(item.errors));
    EXPECT_EQ(entry["warnings"], Json(item.warnings));
    // Warnings do not fail a clip: the 61 s final above the 60.5 s limit is reported but still
    // passes.
    EXPECT_EQ(entry["passed"], item.errors.empty());
  }
}

TEST_F(QualityRegressionTest, ReviewStateNamesItsFinalRecordOrPointsBesideIt) {
  const fs::path record = accepted_clip("session", 1, accepted_);
  // This state lies far from its record, so the record can be found only through final_metadata.
  // Its rejected status is an error even when it is inspected directly.
  const fs::path elsewhere = temp_ / "review.json";
  utils::write_json(elsewhere, {{"status", "rejected"}, {"final_metadata", record.string()}});
  const Json entry = inspect_accepted_clip(elsewhere, config_);
  EXPECT_EQ(entry["metadata"], record.string());
  EXPECT_EQ(entry["errors"], Json::array({"不是人工通过状态"}));

  // The state beside the record has no final_metadata, so the record must be derived from the
  // state's own file name.
  const Json beside = inspect_accepted_clip(review_path(record), config_);
  EXPECT_EQ(beside["metadata"], record.string());
  EXPECT_TRUE(beside["passed"]);
}

}  // namespace
}  // namespace vosketra::quality_regression
