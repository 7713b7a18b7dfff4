/*
 * Runs the rerender, accept, reject, delete and batch actions on clips laid out on disk, then
 * compares the state they return with the files they leave behind. A clip is addressed by the path
 * of its final record, and from there the tests reach its clip record, subtitle, internal video,
 * quality report and review state. The fixture adds two preparations: a quality check, which
 * acceptance outside cloud mode relies on, and a recorded published copy for reject and delete to
 * find. Refusal tests look at the error message and also at the files that must be unchanged
 * afterwards.
 */
#include "review/review_actions.hpp"

#include <gtest/gtest.h>

#include "clips/cutter_media.hpp"
#include "clips/quality_control.hpp"
#include "clips/renderer.hpp"
#include "config/utils.hpp"
#include "fakes/fake_live_site.hpp"
#include "review/publisher.hpp"
#include "review/review.hpp"
#include "speech/vocabulary.hpp"
#include "support/captured_log.hpp"
#include "support/final_clips.hpp"
#include "support/review_tree.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::review {
namespace {

namespace fs = std::filesystem;

// Has one line for each of the three cues in the fixture's subtitle, because a different line
// count is refused. The edit swaps 粉底液 for 粉底霜, and the space inside the second line has to
// survive the rerender.
constexpr std::string_view kEditedText = "这款粉底霜很好用\n大家看一下 质地\n今天有优惠";

using testing::review_error_of;

class ReviewActionsTest : public testing::ReviewTreeTest {
 protected:
  // Reads the path from the clip record on each call, so a test that calls it after an action gets
  // the subtitle the record names at that moment.
  static fs::path subtitle_of(const fs::path& record) {
    return json_text::read_file(clip_record_of(record))["subtitle"].get<std::string>();
  }
  // Checks the final so the publisher's quality gate lets it through.
  void check(const fs::path& record) {
    quality_control::check_final_metadata(record, config, logger);
  }
  // A published copy recorded in publish.json for the clip; returns its path.
  fs::path fake_published_copy(const fs::path& record, const fs::path& copy) {
    testing::write_file(copy, "video");
    utils::write_json(session / "publish.json", Json{{"results",
                                                      {{{"status", "published"},
                                                        {"source", internal_video(record).string()},
                                                        {"video", copy.string()}}}}});
    return copy;
  }
  // Works on a copy, so the fixture's own config keeps its mode and one test can use both.
  Json cloud_config() const {
    Json cloud = config;
    cloud["commercial"] = {{"mode", "ostrak_cloud"}};
    return cloud;
  }

  // Keeps only the logger and drops the sink. Tests that need to read the messages make their own
  // pair.
  logging::Logger logger = testing::CapturedLog::make().first;
};

// The same correction is made on two clips. The first rerender only observes it and the vocabulary
// stays empty; the second, on another clip, promotes it to a replacement rule.
TEST_F(ReviewActionsTest, AOneWordEditRendersAgainAndIsLearnedAtItsSecondConfirmation) {
  const fs::path first = add_clip(1, 1);
  const fs::path second = add_clip(1, 2);
  const std::string old_completed = json_text::read_file(first).value("completed_at", "");
  auto [log, sink] = testing::CapturedLog::make();

  // Both deltas are zero, so only the text changes. This is why source_ranges_changed is expected
  // to be false below.
  const Json state = rerender_review_item(first, config, log, 0.0, 0.0, std::string(kEditedText));
  EXPECT_EQ(state["schema_version"], 1);
  EXPECT_EQ(state["status"], "completed");
  EXPECT_EQ(state["final_metadata"], first.string());
  EXPECT_EQ(state["auto_learning"]["observed"], 1);
  EXPECT_EQ(state["auto_learning"]["promoted"], 0);
  // The returned state must equal the saved one, so a caller and a later reader see the same
  // result.
  EXPECT_EQ(read_review_state(first), state);
  // The cue times show that an edit replaces text only; numbering and timing come from the
  // existing subtitle.
  EXPECT_EQ(testing::read_file(subtitle_of(first)),
            "1\n00:00:00,000 --> 00:00:02,000\n这款粉底霜很好用\n\n"
            "2\n00:00:02,000 --> 00:00:04,000\n大家看一下 质地\n\n"
            "3\n00:00:04,000 --> 00:00:06,000\n今天有优惠\n");
  const Json final = json_text::read_file(first);
  EXPECT_EQ(final["status"], "completed");
  EXPECT_NE(final["completed_at"], old_completed);
  EXPECT_EQ(json_text::read_file(publisher::qc_report_for_metadata(first))["status"], "passed");
  const Json clip = json_text::read_file(clip_record_of(first));
  EXPECT_EQ(clip["manual_review"]["source_ranges_changed"], false);
  EXPECT_EQ(clip["analysis_end"], 59.0);  // the 2 s tail padding stays out of the analysis
  // The clip is 61 s long from 0, so 61 - 2 = 59 for both the analysis end and the core duration.
  EXPECT_EQ(clip["core_duration"], 59.0);
  EXPECT_TRUE(vocabulary::load_vocabulary(config)["replacements"].empty());

  const Json again = rerender_review_item(second, config, log, 0.0, 0.0, std::string(kEditedText));
  EXPECT_EQ(again["auto_learning"]["promoted"], 1);
  const Json rules = vocabulary::load_vocabulary(config)["replacements"];
  ASSERT_EQ(rules.size(), 1u);
  // Pins only how the learned "wrong" text begins, so the rule may carry more words after the
  // corrected one.
  EXPECT_TRUE(rules[0]["wrong"].get<std::string>().starts_with("粉底液"));
  bool logged = false;
  // Both rerenders write to this log, so the exact text matters: it names one observed and one
  // promoted item, which fits the second rerender and not the first, where nothing was promoted.
  for (const auto& [level, message] : sink->records()) {
    logged = logged || message == "字幕自动学习：观察1项，本次正式学习1项";
  }
  EXPECT_TRUE(logged);
}

// The same call that ends as "completed" outside cloud mode ends as "pending" here, with no video
// published until someone accepts the clip.
TEST_F(ReviewActionsTest, InCloudModeARerenderWaitsForAcceptance) {
  const fs::path record = add_clip(1, 1);
  const Json state = rerender_review_item(record, cloud_config(), logger, 0.0, 0.0,
                                          std::string(testing::kReviewEditorText));
  EXPECT_EQ(state["status"], "pending");
  EXPECT_EQ(state["published_videos"], 0);
  EXPECT_EQ(state["auto_learning"]["observed"], 0);
}

TEST_F(ReviewActionsTest, ChecksRefuseBeforeAnythingIsWritten) {
  const fs::path record = add_clip(1, 1);
  // A recording long enough for every adjustment the rows ask for.
  const fs::path long_source = root_ / "long.mp4";
  // Moved ends are clamped to the recording. In the usual 61 s source the +120 row would be cut
  // back to an allowed length and never refused, so this source must reach beyond 181 s.
  testing::write_fake_media_file({.width = 96, .height = 160, .fps = 1, .seconds = 182.0},
                                 long_source);
  fs::copy_file(long_source, source_recording(1), fs::copy_options::overwrite_existing);
  // Kept as raw text, so the later comparison notices any rewrite of the record, even one that
  // keeps the same values in another layout.
  const std::string clip_before = testing::read_file(clip_record_of(record));
  struct Case {
    double start_delta;
    double end_delta;
    std::optional<Json> ranges;
    std::string message;
  };
  // The clip lasts 61 s. Moving the start by 2 leaves 59 s and moving the end by -1.5 leaves 59.5
  // s, both under 60; the third row gives 61 + 120 = 181 s. The last row shows that an empty list
  // of ranges still counts as given, unlike nullopt, and is refused for this kind of clip.
  const std::vector<Case> cases = {
      {2.0, 0.0, std::nullopt, "调整后成片时长必须在60–180秒之间"},
      {0.0, -1.5, std::nullopt, "调整后成片时长必须在60–180秒之间"},
      {0.0, 120.0, std::nullopt, "调整后成片时长必须在60–180秒之间"},  // 181 s
      {0.0, 0.0, Json::array(), "快速模式成片不接受source_ranges调整"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(review_error_of([&] {
                rerender_review_item(record, config, logger, item.start_delta, item.end_delta,
                                     std::nullopt, item.ranges);
              }),
              item.message);
  }
  const fs::path source = source_recording(1);
  fs::remove(source);
  EXPECT_EQ(review_error_of([&] { rerender_review_item(record, config, logger); }),
            "审核文件不存在：" + source.string());
  // Covers the four rows and the missing recording together: a refused rerender creates no review
  // state and leaves the clip record byte for byte as it was.
  EXPECT_FALSE(fs::exists(review_state_path(record)));
  EXPECT_EQ(testing::read_file(clip_record_of(record)), clip_before);

  // 180 s is still allowed: the checks pass and the rerender fails only at the edited text.
  fs::copy_file(long_source, source);
  EXPECT_EQ(review_error_of([&] {
              rerender_review_item(record, config, logger, 0.0, 119.0,
                                   std::string(testing::kReviewEditorText) + "\n多出来的一行");
            }),
            kLineCountChangedMessage);
  // 61 + 119 = 180, the upper bound itself. The new duration is in the clip record although the
  // rerender failed, so the record is written before the edited text is applied.
  EXPECT_EQ(json_text::read_file(clip_record_of(record))["duration"], 180.0);
}

// A clip joined from several ranges has no single start and end to shift, so even a half-second
// delta is refused. Its ranges are passed as a list instead, and each is checked against its
// recording.
TEST_F(ReviewActionsTest, MultiSourceClipsTakeNoDeltas) {
  const fs::path record = add_clip(1, 1, {{"multi_source", true}});
  EXPECT_EQ(review_error_of([&] { rerender_review_item(record, config, logger, 0.5); }),
            "非连续混剪请分别调整每个来源片段");
  // The range names a file this test never creates. Only the beginning of the message is compared,
  // since the rest carries the particular cause.
  const Json outside = {{{"source_start", 0},
                         {"source_end", 70},
                         {"provenance", {{"source_path", (root_ / "x.mp4").string()}}}}};
  EXPECT_TRUE(review_error_of([&] {
                rerender_review_item(record, config, logger, 0, 0, std::nullopt, outside);
              }).starts_with("来源片段调整无效："));

  // The length is probed instead of assumed, so the overshoot below is measured from the
  // recording's real end.
  const double length = cutter::probe_media(source_recording(1)).duration_seconds;
  const auto range = [&](double start, double end, const std::string& role) {
    return Json{{"recording_id", "session_1"},
                {"segment_id", "segment_0001"},
                {"source_start", start},
                {"source_end", end},
                {"role", role},
                {"product_id", "face_cream"},
                {"provenance", {{"source_path", source_recording(1).string()}}}};
  };
  // Only the first range is wrong, ending 0.6 s after the recording does. The ranges add up to 6 +
  // 45 + 30 = 81 s, inside the 60–180 s limits, so the total length cannot be what is refused. The
  // message counts ranges from 1.
  const Json beyond = {range(length - 5.4, length + 0.6, "hook"), range(0.0, 45.0, "proof"),
                       range(0.0, 30.0, "offer")};
  EXPECT_EQ(review_error_of(
                [&] { rerender_review_item(record, config, logger, 0, 0, std::nullopt, beyond); }),
            "第1个来源片段超出原片时长");
  EXPECT_FALSE(fs::exists(review_state_path(record)));
}

// Once the checks have passed, an error is both thrown to the caller and saved: the state turns to
// "failed" with the message and a completion time.
TEST_F(ReviewActionsTest, FailuresAfterTheChecksLeaveTheStateFailed) {
  const fs::path record = add_clip(1, 1);
  EXPECT_EQ(review_error_of([&] {
              rerender_review_item(record, config, logger, 0, 0,
                                   std::string(testing::kReviewEditorText) + "\n多出来的一行");
            }),
            kLineCountChangedMessage);
  Json state = read_review_state(record);
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["error"], kLineCountChangedMessage);
  EXPECT_TRUE(state["completed_at"].is_string());
  // The line count is compared before the subtitle is written, so a rejected edit leaves the old
  // file intact.
  EXPECT_EQ(testing::read_file(subtitle_of(record)), testing::kReviewSrt);

  // Both ends move and are clamped into the 61 s source; without its transcript the
  // subtitles cannot be rebuilt.
  fs::remove_all(session / "processed");
  EXPECT_EQ(review_error_of([&] { rerender_review_item(record, config, logger, -3.0, 2.0); }),
            "原始字幕已被清理，无法自动重建字幕");
  const Json clip = json_text::read_file(clip_record_of(record));
  EXPECT_EQ(clip["start"], 0.0);
  EXPECT_EQ(clip["end"], 61.0);
  // The record keeps the delta as it was requested, -3, while the start beside it holds the
  // clamped 0. The two must not be expected to add up.
  EXPECT_EQ(clip["manual_review"]["start_delta"], -3.0);
  EXPECT_EQ(read_review_state(record)["status"], "failed");
}

// Editor lines are matched to cues by position. They are trimmed and blank ones skipped, so the
// first text yields three lines for three cues.
TEST(RebuildSrt, EditedLinesReplaceTheCueTextsKeepingTimings) {
  EXPECT_EQ(rebuild_srt_from_editor(testing::kReviewSrt, "甲\n\n  乙  \n丙\n"),
            "1\n00:00:00,000 --> 00:00:02,000\n甲\n\n2\n00:00:02,000 --> 00:00:04,000\n乙\n\n"
            "3\n00:00:04,000 --> 00:00:06,000\n丙\n");
  // A block without a timing line is dropped, and the remaining cue is renumbered from 7 to 1.
  EXPECT_EQ(rebuild_srt_from_editor("说明\n\n7\n00:00:01,000 --> 00:00:02,000\n旧\n", "新"),
            "1\n00:00:01,000 --> 00:00:02,000\n新\n");
  // No cues and no lines agree in count, so empty input gives empty output and not an error.
  EXPECT_EQ(rebuild_srt_from_editor("", ""), "");
  // Two lines for three cues cannot be assigned, so this throws and does not drop a cue.
  EXPECT_EQ(review_error_of([] { rebuild_srt_from_editor(testing::kReviewSrt, "甲\n乙"); }),
            kLineCountChangedMessage);
}

// Rejecting takes back the published copy but keeps the internal video, so the clip can still be
// rerendered or accepted. The copy's folder stays too.
TEST_F(ReviewActionsTest, RejectRemovesOnlyACopyInsideTheOutputsRoot) {
  const fs::path record = add_clip(1, 1);
  const fs::path copy = fake_published_copy(record, outputs / "面霜" / "d" / "s" / "clip.mp4");
  const Json state = reject_review_item(record, config);
  EXPECT_EQ(state["status"], "rejected");
  EXPECT_EQ(state["published_video_removed"], copy.string());
  EXPECT_EQ(state["internal_video_retained"], internal_video(record).string());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(copy.parent_path()));
  EXPECT_TRUE(fs::exists(internal_video(record)));

  // This rewrites publish.json to name a file outside the outputs root. The second reject still
  // succeeds, but it reports null for the removed copy and leaves the file alone.
  const fs::path outside = fake_published_copy(record, root_ / "elsewhere.mp4");
  EXPECT_EQ(reject_review_item(record, config)["published_video_removed"], nullptr);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ReviewActionsTest, AcceptPublishesTheClipOrMarksThePublishingFailure) {
  const fs::path record = add_clip(1, 1);
  // Without a passed quality report the publisher would hold the clip back, and acceptance would
  // fail for a reason other than the one tested.
  check(record);
  const Json state = accept_review_item(record, config, logger);
  EXPECT_EQ(state["status"], "accepted");
  EXPECT_EQ(state["published_videos"], 1);
  EXPECT_EQ(state["final_metadata"], record.string());
  EXPECT_TRUE(fs::is_regular_file(state["published_video"].get<std::string>()));
  EXPECT_EQ(read_review_state(record), state);

  // Publishing waits for a product confirmed by hand outside cloud mode too.
  confirm_product("single_segment_strong_classifier");
  const fs::path waiting = add_clip(1, 2);
  // The quality gate is satisfied here as well, which leaves the way the product was confirmed as
  // the cause of the failure.
  check(waiting);
  EXPECT_EQ(review_error_of([&] { accept_review_item(waiting, config, logger); }),
            kPublishFailedMessage);
  // A publishing failure is thrown and also saved as its own status, with an empty video path, so
  // it can be told apart from a failed rerender.
  const Json failed = read_review_state(waiting);
  EXPECT_EQ(failed["status"], "publish_failed");
  EXPECT_EQ(failed["error"], kPublishFailedMessage);
  EXPECT_EQ(failed["published_video"], "");
}

TEST_F(ReviewActionsTest, CloudModeAcceptanceRendersAgainAfterTheProductCheck) {
  const fs::path record = add_clip(1, 1);
  // Starts from a state that acceptance never writes on its own refusal, so an overwrite by the
  // refused call would show up below.
  utils::write_json(review_state_path(record), Json{{"status", "failed"}});
  confirm_product("single_segment_strong_classifier");
  // The message is taken from review_acceptance_status, which ties the refusal to the reason a
  // user is given beforehand.
  EXPECT_EQ(review_error_of([&] { accept_review_item(record, cloud_config(), logger); }),
            review_acceptance_status(record, cloud_config())["reason"].get<std::string>());
  // The product check comes before any state change. This differs from the publishing failure
  // outside cloud mode, which is recorded as "publish_failed".
  EXPECT_EQ(read_review_state(record)["status"], "failed");

  confirm_product();
  // The earlier "failed" state does not block acceptance once the product is confirmed. The test
  // never calls check(), yet a passed report exists afterwards.
  const Json state = accept_review_item(record, cloud_config(), logger);
  EXPECT_EQ(state["status"], "accepted");
  EXPECT_EQ(state["published_videos"], 1);
  EXPECT_EQ(json_text::read_file(publisher::qc_report_for_metadata(record))["status"], "passed");
  EXPECT_TRUE(fs::is_regular_file(state["published_video"].get<std::string>()));
}

// Counts render log lines around repeated acceptances. A render is expected only when the final no
// longer matches its clip record or subtitle, or is marked stale.
TEST_F(ReviewActionsTest, CloudModeAcceptanceRendersOnlyAFinalThatNoLongerShowsItsClipRecord) {
  const fs::path record = add_clip(1, 1);
  const Json cloud = cloud_config();
  const auto [log, captured] = testing::CapturedLog::make();
  // Gives the lambda an ordinary variable to capture, as not every compiler accepts capturing a
  // structured binding.
  const std::shared_ptr<testing::CapturedLog> sink = captured;
  const auto renders = [sink] {
    int count = 0;
    for (const auto& [level, message] : sink->records()) {
      // Rendering is recognised by the start of its log message, so rewording that message would
      // break the count.
      count += message.starts_with("开始渲染") ? 1 : 0;
    }
    return count;
  };
  // The final as processing leaves it: rendered from its clip record as it stands.
  renderer::render_clip(clip_record_of(record), cloud, log, record.parent_path(), {.force = true});
  // Stops the test if the count does not begin at 1, since the later expectations build on it and
  // would mean nothing.
  ASSERT_EQ(renders(), 1);

  const Json kept = accept_review_item(record, cloud, log);
  EXPECT_EQ(kept["status"], "accepted");
  EXPECT_EQ(renders(), 1);
  EXPECT_EQ(json_text::read_file(publisher::qc_report_for_metadata(record))["status"], "passed");
  EXPECT_TRUE(fs::is_regular_file(kept["published_video"].get<std::string>()));

  // A subtitle word corrected since the render: the published video must show it.
  std::string srt(testing::kReviewSrt);
  // Positions and sizes are bytes, not characters. Each of these words takes 9 bytes in UTF-8, so
  // exactly one word is swapped; a text without it would make replace throw.
  srt.replace(srt.find("粉底液"), std::string("粉底液").size(), "粉底霜");
  testing::write_file(subtitle_of(record), srt);
  accept_review_item(record, cloud, log);
  EXPECT_EQ(renders(), 2);
  // A second acceptance with nothing changed must not render again, so the render before it has to
  // bring the final up to date with the edited subtitle.
  accept_review_item(record, cloud, log);
  EXPECT_EQ(renders(), 2);

  // A product change marks the final stale.
  testing::amend_json(record, Json{{"preview_stale", true}});
  accept_review_item(record, cloud, log);
  EXPECT_EQ(renders(), 3);
}

TEST_F(ReviewActionsTest, DeleteKeepsTheSourceMaterialAndASecondDeleteFails) {
  const fs::path record = add_clip(1, 1);
  const fs::path copy = fake_published_copy(record, outputs / "面霜" / "d" / "s" / "clip.mp4");
  // Both companion files are created by hand so that delete has something to remove and list for
  // each of them.
  utils::write_json(publisher::qc_report_for_metadata(record), Json{{"status", "passed"}});
  utils::write_json(review_state_path(record), Json{{"status", "accepted"}});
  const fs::path video = internal_video(record);

  const Json result = delete_review_item(record, config);
  EXPECT_EQ(result["status"], "deleted");
  EXPECT_EQ(result["source_material_retained"], true);
  // Arrays compare in order, so the sequence is fixed as well as the content. The final record is
  // listed last; it is also the file whose absence makes the second delete fail.
  EXPECT_EQ(result["deleted_files"],
            Json({copy.string(), video.string(), publisher::qc_report_for_metadata(record).string(),
                  review_state_path(record).string(), record.string()}));
  for (const fs::path& gone : {copy, video, record}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // The clip record, its subtitle and the recording are source material and must outlast the final
  // made from them.
  EXPECT_TRUE(fs::exists(clip_record_of(record)));
  EXPECT_TRUE(fs::exists(subtitle_of(record)));
  EXPECT_TRUE(fs::exists(source_recording(1)));
  EXPECT_EQ(review_error_of([&] { delete_review_item(record, config); }),
            "审核文件不存在：" + record.string());
}

TEST_F(ReviewActionsTest, DeleteRefusesACompanionFileLinkedOutOfTheTree) {
  const fs::path record = add_clip(1, 1);
  const fs::path outside = root_ / "elsewhere.qc.json";
  testing::write_file(outside, R"({"status": "passed"})");
  // The link sits where the quality report belongs, but its target lies outside. Checking the
  // link's own path would let it pass, so it has to be resolved first.
  fs::create_symlink(outside, publisher::qc_report_for_metadata(record));
  EXPECT_EQ(review_error_of([&] { delete_review_item(record, config); }),
            "待删除文件不在项目目录中");
  EXPECT_EQ(testing::read_file(outside), R"({"status": "passed"})");
  // The final record is still there, so the refusal comes before the record is removed.
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(ReviewActionsTest, BatchesAreBoundedDeduplicatedAndGoOnAfterAFailure) {
  const fs::path first = add_clip(1, 1);
  const fs::path second = add_clip(1, 2);
  Json too_many = Json::array();
  // Builds 101 different entries, one over the limit, so removing duplicates could not bring the
  // list down to 100. None of the files needs to exist.
  for (int i = 0; i < 101; ++i) {
    too_many.push_back("/x/" + std::to_string(i));
  }
  EXPECT_EQ(review_error_of([&] { batch_review_items(too_many, "reject", config); }),
            "一次最多审核100条成片");
  EXPECT_EQ(review_error_of([&] { batch_review_items("x", "reject", config); }),
            "批量审核内容必须是列表");
  // Entries are trimmed and blank ones dropped, so this list counts as empty.
  EXPECT_EQ(review_error_of([&] {
              batch_review_items(Json({" ", ""}), "reject", config);
            }),
            "请至少选择一条成片");
  EXPECT_EQ(review_error_of([&] { batch_review_items(Json({first.string()}), "keep", config); }),
            "不支持的批量审核操作");

  const std::string outside = (root_ / "clip_001_final.json").string();
  // Four entries become three, because the second equals the first once its spaces are trimmed.
  // The outside path fails, and the clip after it is still rejected. The action name is trimmed
  // and lowercased too.
  const Json result = batch_review_items(
      Json({first.string(), " " + first.string() + " ", outside, second.string()}), " Reject ",
      config);
  EXPECT_EQ(result["action"], "reject");
  EXPECT_EQ(result["requested"], 3);
  EXPECT_EQ(result["completed"], 2);
  EXPECT_EQ(result["failed"], 1);
  // Results hold only the successes, so the second clip is at index 1 although a failed entry came
  // before it; failures are gathered in errors.
  EXPECT_EQ(result["results"][1],
            (Json{{"final_metadata", second.string()}, {"status", "rejected"}}));
  EXPECT_EQ(result["errors"][0],
            (Json{{"final_metadata", outside}, {"error", "审核文件不在项目目录中"}}));
}

TEST_F(ReviewActionsTest, EveryActionRefusesPathsOutsideTheRecordingsRoot) {
  const fs::path record = add_clip(1, 1);
  const fs::path elsewhere = root_ / "elsewhere" / "clips" / "segment_0001" / "final";
  fs::create_directories(elsewhere);
  // A real record is copied there, so a refusal cannot be explained by a missing file.
  fs::copy_file(record, elsewhere / "clip_001_final.json");
  fs::create_directory_symlink(root_ / "elsewhere", recordings / "linked");
  // The same file is reached in three ways: directly, through "..", and through a directory link
  // inside the recordings root. The last two begin with the root's path, so comparing prefixes
  // without resolving them would let them in.
  const std::vector<fs::path> escapes = {
      elsewhere / "clip_001_final.json",
      recordings / ".." / "elsewhere" / "clips" / "segment_0001" / "final" / "clip_001_final.json",
      recordings / "linked" / "clips" / "segment_0001" / "final" / "clip_001_final.json",
  };
  for (const fs::path& path : escapes) {
    // The lambdas hold path by reference and run within the same iteration, while it is still
    // valid.
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { rerender_review_item(path, config, logger); },
             [&] { reject_review_item(path, config); },
             [&] { accept_review_item(path, config, logger); },
             [&] { delete_review_item(path, config); },
         }) {
      EXPECT_EQ(review_error_of(action), "审核文件不在项目目录中") << path;
    }
  }
  EXPECT_TRUE(fs::exists(elsewhere / "clip_001_final.json"));

  // A record naming an output video outside the tree is refused before anything is deleted.
  testing::amend_json(record, {{"output_video", (root_ / "x.mp4").string()}});
  // The file is created so that refusal and deletion can be told apart: it must still exist
  // afterwards.
  testing::write_file(root_ / "x.mp4", "video");
  EXPECT_EQ(review_error_of([&] { delete_review_item(record, config); }), "审核文件不在项目目录中");
  EXPECT_TRUE(fs::exists(root_ / "x.mp4"));
  EXPECT_TRUE(fs::exists(record));
}

}  // namespace
}  // namespace vosketra::review
