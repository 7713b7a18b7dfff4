/*
 * Checks the quality control of finished clips: the report on one final record, the summaries over
 * a folder and a session, and the texts of the report status. The fixture writes a record with
 * prepared media into a temporary session; tests change the record or a copy of the configuration,
 * run the check and compare the returned report, in places also the file beside the record. Failed
 * checks are data in the report, while an unreadable record or a final folder without clips raises
 * QualityControlError.
 */
#include "clips/quality_control.hpp"

#include <gtest/gtest.h>

#include "clips/renderer.hpp"
#include "config/product.hpp"
#include "config/utils.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/enum_texts.hpp"
#include "support/final_clips.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::quality_control {
namespace {

namespace fs = std::filesystem;
using testing::FinalMedia;

// Returns the message of the QualityControlError the call throws. Another exception type passes
// through and fails the test, so it is not mistaken for the expected error.
template <class Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const QualityControlError& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected a QualityControlError";
  return {};
}

// Lists the keys in the order the object iterates them. The expected list in the first test is not
// alphabetical, so comparing against it also fixes the order of the report's fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Each test gets a new fixture and so its own directory. Members are built in declaration order
// and clips_ is derived from temp_, so temp_ has to stay above it.
class QualityControlTest : public ::testing::Test {
 protected:
  // Writes the record and returns its path. Calling it again with the same id puts a fresh record
  // in the same place, which the table tests rely on to undo the previous case's amendments.
  fs::path final_clip(FinalMedia media = FinalMedia::good, int id = 1) {
    return testing::write_final_clip(clips_, id, testing::final_media(media));
  }

  testing::TempDir temp_;
  fs::path clips_ = temp_ / "session" / "clips" / "segment_0001";
  Json config_ = testing::final_clip_config();
  logging::Logger logger_ = testing::CapturedLog::make().first;
};

TEST_F(QualityControlTest, SoundClipPassesAndItsReportIsWrittenBesideTheRecord) {
  const fs::path record = final_clip();
  auto [logger, log] = testing::CapturedLog::make();
  const Json report = check_final_metadata(record, config_, logger);

  EXPECT_EQ(report["status"], "passed");
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{
                                 "schema_version", "status", "metadata", "video", "product_key",
                                 "subtitle_count", "expected_product_label", "actual_product_label",
                                 "media", "errors", "warnings", "checked_at", "checked_at_utc"}));
  EXPECT_EQ(report["metadata"], record.string());
  EXPECT_EQ(report["video"], testing::final_media(FinalMedia::good).string());
  EXPECT_EQ(report["media"]["video"]["codec"], "h264");
  EXPECT_EQ(report["media"]["audio"]["codec"], "aac");
  EXPECT_TRUE(report["expected_product_label"].is_null());
  const fs::path written = clips_ / "final" / "clip_001_final.qc.json";
  EXPECT_EQ(qc_path_for_metadata(record), written);
  EXPECT_EQ(json_text::read_file(written), report);
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].first, spdlog::level::info);
  EXPECT_EQ(log->records()[0].second, "成片质检通过：good.mp4");
}

// Cases are compared by their full error list, so an extra message fails as well as a missing one.
// Some pin a limit: with minimum_duration_seconds lowered to 5, a clip of 10.00 s is still
// refused, and 180.01 s is too long while the longest allowed final gives no error. Others pin the
// wording: the product key " mystery " is reported trimmed, and a null one as unknown.
TEST_F(QualityControlTest, EachFailedCheckHasItsOwnMessage) {
  struct Case {
    std::string name;
    FinalMedia media;
    Json config_changes;  // merged into the configuration
    Json record_changes;  // merged into the final record
    std::vector<std::string> errors;
  } cases[] = {
      {"wrong size",
       FinalMedia::good,
       {{"output", {{"width", 100}}}},
       {},
       {"成片分辨率不是100x160"}},
      {"no audio", FinalMedia::silent, {}, {}, {"成片没有音频轨道"}},
      {"no audio allowed",
       FinalMedia::silent,
       {{"quality_control", {{"require_audio", false}}}},
       {},
       {}},
      {"wrong audio codec",
       FinalMedia::good,
       {{"quality_control", {{"required_audio_codec", "opus"}}}},
       {},
       {"音频编码错误：aac"}},
      {"wrong video codec",
       FinalMedia::good,
       {{"quality_control", {{"required_video_codec", "hevc"}}}},
       {},
       {"视频编码错误：h264"}},
      {"too short", FinalMedia::short_, {}, {}, {"成片时长异常：10.00秒"}},
      {"a shorter minimum still needs 60 s",
       FinalMedia::short_,
       {{"quality_control", {{"minimum_duration_seconds", 5}}}},
       {},
       {"成片时长异常：10.00秒"}},
      {"exactly the shortest final", FinalMedia::shortest, {}, {}, {}},
      {"exactly the longest final", FinalMedia::longest, {}, {}, {}},
      {"just over the longest final", FinalMedia::too_long, {}, {}, {"成片时长异常：180.01秒"}},
      {"frame rate",
       FinalMedia::good,
       {{"quality_control", {{"minimum_fps", 25}}}},
       {},
       {"成片帧率过低：20.0"}},
      {"too small, still probed",
       FinalMedia::good,
       {{"quality_control", {{"minimum_file_size_mb", 100}}}},
       {},
       {"最终视频文件过小"}},
      {"render not completed",
       FinalMedia::good,
       {},
       {{"status", "processing"}},
       {"渲染状态不是completed"}},
      {"no subtitles", FinalMedia::good, {}, {{"subtitle_count", 0}}, {"成片没有烧录字幕"}},
      {"missing subtitle count",
       FinalMedia::good,
       {},
       {{"subtitle_count", nullptr}},
       {"成片没有烧录字幕"}},
      {"unknown product",
       FinalMedia::good,
       {},
       {{"product_key", " mystery "}},
       {"产品分类未确认：mystery"}},
      {"no product", FinalMedia::good, {}, {{"product_key", nullptr}}, {"产品分类未确认：unknown"}},
      {"unknown product allowed",
       FinalMedia::good,
       {{"quality_control", {{"require_known_product", false}}}},
       {{"product_key", "mystery"}},
       {}},
      {"missing video",
       FinalMedia::good,
       {},
       {{"output_video", (fs::path("/") / "nowhere.mp4").string()}},
       {"最终视频不存在"}},
      {"no video path", FinalMedia::good, {}, {{"output_video", nullptr}}, {"最终视频不存在"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Json config = config_;
    // A case without changes holds null here. A JSON merge patch that is not an object replaces
    // its whole target, so applying that null would wipe the configuration.
    if (item.config_changes.is_object()) {
      config.merge_patch(item.config_changes);
    }
    const fs::path record = final_clip(item.media);
    testing::amend_json(record, item.record_changes);
    const Json report = check_final_metadata(record, config, logger_);
    // Converting an empty vector gives an empty array, so a passing report must hold [] and not
    // null.
    EXPECT_EQ(report["errors"], Json(item.errors));
    EXPECT_EQ(report["status"], item.errors.empty() ? "passed" : "failed");
    EXPECT_EQ(json_text::read_file(qc_path_for_metadata(record)), report);
  }
}

// The renderer's own output, not a hand-written record: what it burns in and records is what
// the checks read, so the two cannot drift apart unnoticed.
TEST_F(QualityControlTest, RenderedClipPassesWithItsSubtitlesAndApprovalLabel) {
  const fs::path source = temp_ / "source.mp4";
  // 62 s of source leave room for the cut from 1.0 to 61.0 below, whose 60 s still satisfy the
  // duration check.
  testing::write_fake_media_file({.width = 320, .height = 180, .fps = 20, .seconds = 62.0}, source);
  fs::create_directories(clips_);
  const fs::path subtitle = clips_ / "clip_001.srt";
  testing::write_file(subtitle,
                      "1\n00:00:01,000 --> 00:00:04,000\n今天给大家带来一款面霜\n\n"
                      "2\n00:00:30,000 --> 00:00:33,000\n补水保湿\n");
  const fs::path clip = clips_ / "clip_001.json";
  // The renderer's input. The video entry names the source itself, with direct_source set, so the
  // test needs no separately cut file. The manual_override source together with approval_safe is
  // what makes the approval label due under the default rules.
  utils::write_json(
      clip, Json{{"schema_version", 1},
                 {"status", "completed"},
                 {"id", 1},
                 {"source", source.string()},
                 {"start", 1.0},
                 {"end", 61.0},
                 {"duration", 60.0},
                 {"tail_padding_seconds", 0.0},
                 {"product_key", "face_cream"},
                 {"product_resolution",
                  {{"mode", "manual"}, {"approval_safe", true}, {"source", "manual_override"}}},
                 {"encoder", "deferred_single_pass"},
                 {"video", source.string()},
                 {"direct_source", true},
                 {"subtitle", subtitle.string()}});
  Json config = config_;
  config["paths"] = {{"recordings", (temp_ / "recordings").string()},
                     {"outputs", (temp_ / "outputs").string()},
                     {"logs", (temp_ / "logs").string()},
                     {"account_runtime", (temp_ / "runtime").string()}};
  config.merge_patch(Json::parse(R"({
    "rendering": {"libx264_preset": "ultrafast", "subtitle_font_size": 32,
                  "subtitle_max_width": 90, "subtitle_margin_bottom": 30,
                  "product_label_font_size": 12, "product_label_max_width": 90},
    "products": {"approval_labels": {"face_cream": {"enabled": true, "text": "国妆特字G20240001"}}}
  })"));

  const Json rendered = renderer::render_clip(clip, config, logger_);
  ASSERT_EQ(rendered["status"], "completed");
  const fs::path record = clips_ / "final" / "clip_001_final.json";
  Json report = check_final_metadata(record, config, logger_);
  EXPECT_EQ(report["status"], "passed") << report.dump();
  EXPECT_EQ(report["subtitle_count"], 2);
  EXPECT_EQ(report["media"]["video"]["codec"], "h264");
  EXPECT_EQ(report["expected_product_label"], "国妆特字G20240001");
  EXPECT_EQ(report["actual_product_label"], "国妆特字G20240001");

  // Rendered without subtitles, the same clip fails exactly the subtitle check.
  renderer::render_clip(clip, config, logger_, std::nullopt,
                        {.include_subtitles = false, .force = true});
  report = check_final_metadata(record, config, logger_);
  // The whole error list is compared, so the approval label must still be present with subtitles
  // off: a missing label would add its own error.
  EXPECT_EQ(report["errors"], Json::array({"成片没有烧录字幕"}));
  EXPECT_EQ(report["status"], "failed");
}

// A video that is absent or cannot be probed is reported, not thrown. Its path is still recorded,
// so the report tells which file was looked for.
TEST_F(QualityControlTest, MissingOrUnprobeableVideoIsAFailedCheckWithoutMedia) {
  const fs::path record = final_clip();
  testing::amend_json(record, {{"output_video", (temp_ / "gone.mp4").string()}});
  Json report = check_final_metadata(record, config_, logger_);
  EXPECT_TRUE(report["media"].is_null());
  EXPECT_EQ(report["video"], (temp_ / "gone.mp4").string());

  // 20000 bytes of text are enough to get past the file size check, as the single error expected
  // below shows; only the probe fails.
  testing::write_file(temp_ / "broken.mp4", std::string(20000, 'x'));
  testing::amend_json(record, {{"output_video", (temp_ / "broken.mp4").string()}});
  report = check_final_metadata(record, config_, logger_);
  ASSERT_EQ(report["errors"].size(), 1u);
  EXPECT_TRUE(report["errors"][0].get<std::string>().starts_with("FFprobe验证失败："));
  EXPECT_TRUE(report["media"].is_null());
  EXPECT_EQ(report["status"], "failed");
}

// A label is expected when the product has an enabled entry and its resolution counts as
// confirmed; the clip must then carry it, and without confirmation must carry none. In "model
// only, label carried" the source does not confirm, so the expected label is null and the one
// found in the record becomes an error. Without a label the same resolution passes.
TEST_F(QualityControlTest, ApprovalLabelFollowsTheConfirmationRules) {
  const Json manual_safe = {{"source", "manual_override"}, {"approval_safe", true}};
  // approval_safe is true here too, so only the source separates this from the confirmed
  // resolution.
  const Json model_only = {{"source", "model_only"}, {"approval_safe", true}};
  const Json padded_manual = {{"source", " manual_override"}, {"approval_safe", true}};
  const Json enabled_x = {{"enabled", true}, {"text", " 国妆特字X "}};
  // Without the enabled key an entry counts as not configured, so it gives no expected label.
  const Json no_flag_x = {{"text", "国妆特字X"}};
  struct Case {
    std::string name;
    Json label_entry;
    Json resolution;
    Json product_label;
    // Holds the two rules that can be switched off; both apply when nothing is given. Switching
    // off only the confirmed rule makes even an empty resolution enough, so a missing label is
    // then a mismatch.
    Json classification;
    std::vector<std::string> errors;
    // A label on a product without an enabled entry is only a warning if the resolution is
    // confirmed, and an error if it is not.
    std::vector<std::string> warnings;
    Json expected;
  } cases[] = {
      {"confirmed, label carried",
       enabled_x,
       manual_safe,
       {{"text", "国妆特字X"}},
       {},
       {},
       {},
       "国妆特字X"},
      {"confirmed, label missing",
       enabled_x,
       manual_safe,
       nullptr,
       {},
       {"产品批准文号不匹配"},
       {},
       "国妆特字X"},
      {"model only, label carried",
       enabled_x,
       model_only,
       "国妆特字X",
       {},
       {"产品未经人工确认，不得添加批准文号"},
       {},
       nullptr},
      {"model only, no label", enabled_x, model_only, nullptr, {}, {}, {}, nullptr},
      {"padded source is no confirmation", enabled_x, padded_manual, nullptr, {}, {}, {}, nullptr},
      {"confirmed rule off",
       enabled_x,
       Json::object(),
       nullptr,
       {{"require_confirmed_product_for_approval_label", false}},
       {"产品批准文号不匹配"},
       {},
       "国妆特字X"},
      {"manual rule off",
       enabled_x,
       model_only,
       "国妆特字X",
       {{"require_manual_confirmation_for_approval_label", false}},
       {},
       {},
       "国妆特字X"},
      {"entry without enabled, allowed",
       no_flag_x,
       manual_safe,
       "国妆特字X",
       {},
       {},
       {"当前产品没有配置批准文号，但成片元数据包含产品文号"},
       nullptr},
      {"entry without enabled, not allowed",
       no_flag_x,
       model_only,
       "国妆特字X",
       {},
       {"产品未经人工确认，不得添加批准文号"},
       {},
       nullptr},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Json config = config_;
    config["products"]["approval_labels"]["face_cream"] = item.label_entry;
    config["products"]["classification"] = item.classification;
    const fs::path record = final_clip();
    testing::amend_json(
        record, {{"product_resolution", item.resolution}, {"product_label", item.product_label}});
    const Json report = check_final_metadata(record, config, logger_, RunMode::dry_run);
    EXPECT_EQ(report["errors"], Json(item.errors));
    EXPECT_EQ(report["warnings"], Json(item.warnings));
    EXPECT_EQ(report["expected_product_label"], item.expected);
  }
  // The loop changed only copies, so config_ still has no entry for face_cream. The report shows
  // this result as null.
  EXPECT_EQ(expected_approval_label("face_cream", config_), "");
}

// A custom product is known only through manual confirmation: the same key and name pass with
// manual_override and count as an unknown product with model_only.
TEST_F(QualityControlTest, CustomProductNeedsItsManualConfirmation) {
  const std::string key = product::custom_product_key(Json("玫瑰精华"));
  for (const auto& [source, errors] : std::vector<std::pair<std::string, Json>>{
           {"manual_override", Json::array()}, {"model_only", {"产品分类未确认：" + key}}}) {
    const fs::path record = final_clip();
    testing::amend_json(record, {{"product_key", key},
                                 {"product_name", "玫瑰精华"},
                                 {"product_resolution", {{"source", source}}}});
    EXPECT_EQ(check_final_metadata(record, config_, logger_, RunMode::dry_run)["errors"], errors)
        << source;
  }
}

TEST_F(QualityControlTest, DryRunWritesNothingAndACheckDropsTheOpeningReview) {
  const fs::path record = final_clip();
  const Json dry = check_final_metadata(record, config_, logger_, RunMode::dry_run);
  EXPECT_EQ(dry["status"], "passed");
  EXPECT_FALSE(fs::exists(qc_path_for_metadata(record)));

  // Stands for an older report with a verdict on the opening. The next check must replace the
  // whole file, since merging into it would keep opening_review.
  utils::write_json(qc_path_for_metadata(record),
                    Json{{"status", "failed"}, {"opening_review", {{"decision", "reject"}}}});
  check_final_metadata(record, config_, logger_);
  const Json report = json_text::read_file(qc_path_for_metadata(record));
  EXPECT_EQ(report["status"], "passed");
  EXPECT_FALSE(report.contains("opening_review"));
}

TEST_F(QualityControlTest, FoldersAndSessionsAreSummarisedInNameOrder) {
  // The second clip is written first, so results in creation order would fail the comparisons
  // below.
  const fs::path second = final_clip(FinalMedia::silent, 2);
  const fs::path first = final_clip(FinalMedia::good, 1);
  const Json folder = quality_control_directory(clips_, config_, logger_);
  EXPECT_EQ(folder["status"], "completed_with_errors");
  EXPECT_EQ(folder["total_videos"], 2);
  EXPECT_EQ(folder["passed_videos"], 1);
  EXPECT_EQ(folder["failed_videos"], 1);
  EXPECT_EQ(folder["results"][0]["metadata"], first.string());
  EXPECT_EQ(folder["results"][1]["metadata"], second.string());

  const fs::path session = temp_ / "session";
  fs::create_directories(session / "clips" / "segment_0002");  // no final folder: not counted
  testing::write_final_clip(session / "clips" / "segment_0003", 1,
                            testing::final_media(FinalMedia::good));
  // Totals add up over the segments: two clips from segment_0001 and one from segment_0003.
  const Json summary = quality_control_session(session, config_, logger_);
  EXPECT_EQ(summary["total_videos"], 3);
  EXPECT_EQ(summary["passed_videos"], 2);
  EXPECT_EQ(summary["failed_videos"], 1);
  EXPECT_EQ(summary["status"], "completed_with_errors");
  ASSERT_EQ(summary["segments"].size(), 2u);
  EXPECT_EQ(summary["segments"][1]["results"][0]["metadata"],
            (session / "clips" / "segment_0003" / "final" / "clip_001_final.json").string());

  // An empty final folder is treated differently from an absent one: it stops the whole session
  // with an error naming the segment, instead of being passed over.
  fs::create_directories(session / "clips" / "segment_0004" / "final");
  EXPECT_EQ(error_of([&] { quality_control_session(session, config_, logger_); }),
            "没有可质检的成片：" + (session / "clips" / "segment_0004").string());
  EXPECT_EQ(error_of([&] { quality_control_session(temp_ / "empty", config_, logger_); }),
            "会话中没有可质检的成片");
}

TEST_F(QualityControlTest, UnreadableRecordRaisesAndWritesNoReport) {
  const fs::path record = clips_ / "final" / "clip_001_final.json";
  testing::write_file(record, "{broken");
  EXPECT_TRUE(error_of([&] {
                check_final_metadata(record, config_, logger_);
              }).starts_with("无法读取最终成片元数据：" + record.string() + " | "));
  // Valid JSON of the wrong kind has its own message, separate from the one for text that does not
  // parse.
  testing::write_file(record, "[1]");
  EXPECT_EQ(error_of([&] { check_final_metadata(record, config_, logger_); }),
            "最终成片元数据必须是JSON对象：" + record.string());
  EXPECT_FALSE(fs::exists(qc_path_for_metadata(record)));
}

// The last list holds texts that must not parse. Matching is on the whole text as written, so
// another case, a leading space or a shortened form gives no status.
TEST(ReportStatus, EachVerdictHasItsReportTextAndOtherTextsAreNone) {
  testing::expect_enum_texts<ReportStatus>(
      {{ReportStatus::passed, "passed"}, {ReportStatus::failed, "failed"}}, report_status_text,
      parse_report_status, {"", "Passed", " passed", "completed", "pass"});
}

}  // namespace
}  // namespace vosketra::quality_control
