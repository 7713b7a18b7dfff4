/*
 * Checks how final clips are presented for review: the listing and its details, the advisory
 * score, the subtitle text, the readiness for acceptance and the limits on paths. The tree tests
 * start from a sound clip made by add_clip, reach its video, clip record and state file from the
 * record it returns, then damage or move something and look at the result. Listing tolerates
 * damage by leaving an item out or falling back, whereas the details of one clip raise the error.
 * The scoring tests need no tree and feed candidate_guidance a clip and an optional report file
 * next to a bare record path.
 */
#include "review/review.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include "base/errors.hpp"
#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "review/publisher.hpp"
#include "support/captured_log.hpp"
#include "support/final_clips.hpp"
#include "support/review_tree.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::review {
namespace {

namespace fs = std::filesystem;

using testing::review_error_of;

class ReviewTest : public testing::ReviewTreeTest {
 protected:
  // Gives the records increasing modification times in the order given.
  static void age_in_order(const std::vector<fs::path>& oldest_first) {
    // Starting an hour back with one-minute steps keeps the times apart even when the files were
    // written within one clock tick, and keeps them in the past for lists of fewer than 60
    // records.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (std::size_t i = 0; i < oldest_first.size(); ++i) {
      fs::last_write_time(oldest_first[i], base + std::chrono::minutes(i));
    }
  }
};

TEST_F(ReviewTest, ListingIsNewestFirstAndLeavesOutRecordsThatFailTheirChecks) {
  const fs::path older = add_clip(1, 1);
  const fs::path newer = add_clip(2, 1);
  const fs::path escaping = add_clip(1, 2);
  // The named file is created below, so the record is dropped for where the file lies and not for
  // its absence.
  testing::amend_json(escaping, {{"source_metadata", (root_ / "elsewhere.json").string()}});
  testing::write_file(root_ / "elsewhere.json", "{}");
  const fs::path no_video = add_clip(1, 3);
  fs::remove(internal_video(no_video));
  age_in_order({older, escaping, no_video, newer});
  utils::write_json(review_state_path(older), Json{{"status", "completed"}, {"error", nullptr}});

  // A limit of 0 means no limit, as both sound records come back; further down a limit of 1 cuts
  // the list to one.
  const Json items = recent_review_items(config, 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["final_metadata"], newer.string());
  const Json& item = items[1];
  const std::vector<std::string> keys = {"name",
                                         "category",
                                         "published_video",
                                         "video_available",
                                         "final_metadata",
                                         "clip_metadata",
                                         "session",
                                         "start",
                                         "end",
                                         "duration",
                                         "subtitle_count",
                                         "review_status",
                                         "review_error",
                                         "acceptance_ready",
                                         "acceptance_block_reason",
                                         "product_manual_confirmed",
                                         "candidate_guidance",
                                         "modified_at",
                                         "clip_label",
                                         "live_started_at",
                                         "segment_number",
                                         "clip_number"};
  std::vector<std::string> seen;
  for (const auto& [key, value] : item.items()) {
    seen.push_back(key);
  }
  // The keys are compared in sequence, so their order in the item is part of what callers get.
  // Iteration follows insertion, as the expected list is not alphabetical.
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(item["name"], "clip_001_final.mp4");
  EXPECT_EQ(item["category"], "面霜");
  EXPECT_EQ(item["published_video"], internal_video(older).string());
  EXPECT_EQ(item["video_available"], true);
  EXPECT_EQ(item["clip_metadata"], clip_record_of(older).string());
  EXPECT_EQ(item["session"], session.string());
  EXPECT_EQ(item["start"], 0.0);
  EXPECT_EQ(item["duration"], 61.0);
  EXPECT_EQ(item["subtitle_count"], 3);
  EXPECT_EQ(item["review_status"], "completed");
  EXPECT_EQ(item["acceptance_ready"], true);
  EXPECT_EQ(item["product_manual_confirmed"], true);
  EXPECT_EQ(item["candidate_guidance"]["schema_version"], 2);
  // Whole seconds and a numeric offset are required, so a trailing Z or a fraction would fail.
  EXPECT_TRUE(std::regex_match(item["modified_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));

  // Every segment's first clip is clip_001_final.mp4; the label tells them apart.
  EXPECT_EQ(item["clip_label"], "12月14日 20:00 场 · 第1段 · 片段1");
  EXPECT_EQ(items[0]["clip_label"], "12月14日 20:00 场 · 第2段 · 片段1");
  EXPECT_EQ(item["live_started_at"],
            time_text::local_iso(*time_text::parse_iso("2026-12-14T20:00:00+08:00")));
  EXPECT_EQ(item["segment_number"], 1);
  EXPECT_EQ(item["clip_number"], 1);

  EXPECT_EQ(recent_review_items(config, 1).size(), 1u);
  EXPECT_EQ(recent_review_items(config).size(), 2u);
}

// A pass over many sessions shares the folders it resolved: each session must still get the
// items it gets alone, also a session reached through a link that leads out of the tree, in
// whatever order the pass meets the sessions.
TEST_F(ReviewTest, OnePassOverSeveralSessionsGivesEverySessionItsOwnItems) {
  add_clip(1, 1);
  add_clip(2, 1);
  const fs::path copy = session.parent_path() / "2026-12-14_21-00-00_000000";
  fs::copy(session, copy, fs::copy_options::recursive);
  const fs::path outside = root_ / "elsewhere";
  fs::copy(session, outside, fs::copy_options::recursive);
  const fs::path linked = session.parent_path() / "2026-12-14_22-00-00_000000";
  fs::create_directory_symlink(outside, linked);

  const auto items_of = [](const std::vector<ListedReviewItem>& listed) {
    Json items = Json::array();
    for (const ListedReviewItem& item : listed) {
      items.push_back(Json{{"record", item.final_record().string()}, {"item", item.item()}});
    }
    return items;
  };
  std::map<fs::path, Json> alone;
  for (const fs::path& folder : {session, copy, linked}) {
    alone[folder] = items_of(session_review_items(session_tree::final_records(folder), config));
  }
  EXPECT_EQ(alone[session].size(), 2u);
  EXPECT_EQ(alone[copy].size(), 2u);
  // The linked session's records are copies of sound ones, so it comes back empty because of the
  // link alone.
  EXPECT_EQ(alone[linked], Json::array());

  // The outside link comes last in one order and first in the other, so a folder remembered from
  // one session cannot colour the next unnoticed.
  const std::vector<std::vector<fs::path>> orders = {{session, copy, linked},
                                                     {linked, copy, session}};
  for (const auto& order : orders) {
    // One pass serves the three folders, and the second order gets a new one so that nothing
    // resolved in the first carries over.
    ListingPass pass(config);
    for (const fs::path& folder : order) {
      EXPECT_EQ(items_of(session_review_items(session_tree::final_records(folder), pass)),
                alone[folder])
          << folder;
    }
  }
}

TEST_F(ReviewTest, PublishedCopyIsShownOnlyWhenItIsAFileInsideTheOutputsRoot) {
  const fs::path record = add_clip(1, 1);
  const fs::path copy = outputs / "面霜" / "2026-12-14" / "s" / "segment_0001_clip_001_final.mp4";
  const fs::path outside = root_ / "outside.mp4";
  testing::write_file(copy, "video");
  testing::write_file(outside, "video");
  const auto manifest_naming = [&](const fs::path& video) {
    // The skipped entry names the same source but no video and comes first, so the lookup has to
    // go on to the published one.
    utils::write_json(session / "publish.json",
                      Json{{"results",
                            {{{"status", "skipped"}, {"source", internal_video(record).string()}},
                             {{"status", "published"},
                              {"source", internal_video(record).string()},
                              {"video", video.string()}}}}});
  };

  manifest_naming(copy);
  EXPECT_EQ(recent_review_items(config)[0]["published_video"], copy.string());
  EXPECT_EQ(published_video_for_source(session, internal_video(record)), copy);

  // This file exists, so falling back to the internal video is due to its place outside the
  // outputs root.
  manifest_naming(outside);
  EXPECT_EQ(recent_review_items(config)[0]["published_video"], internal_video(record).string());

  // A broken manifest costs the listing a warning but no item; asking for the details of that clip
  // raises the same message instead.
  testing::write_file(session / "publish.json", "{broken");
  auto [logger, sink] = testing::CapturedLog::make();
  const Json items = recent_review_items(config, 0, logger);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["published_video"], internal_video(record).string());
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].first, spdlog::level::warn);
  EXPECT_TRUE(sink->records()[0].second.starts_with("发布清单读取失败："));
  EXPECT_TRUE(review_error_of([&] {
                review_item_details(record, config);
              }).starts_with("发布清单读取失败："));
}

class GuidanceTest : public ::testing::Test {
 protected:
  // Deletes the report of an earlier call first, so calls within one test do not leak into each
  // other. With both arguments null no report exists at all; with an opening alone it is wrapped
  // in a report whose status is passed; with both, the opening is added to a copy of the given
  // report.
  Json guidance(const Json& clip, const Json& opening = nullptr, const Json& report = nullptr) {
    fs::remove(publisher::qc_report_for_metadata(record_));
    if (!opening.is_null() || !report.is_null()) {
      Json written = report.is_null() ? Json{{"status", "passed"}} : report;
      if (!opening.is_null()) {
        written["opening_review"] = opening;
      }
      utils::write_json(publisher::qc_report_for_metadata(record_), written);
    }
    return candidate_guidance(record_, clip, config_);
  }

  static Json example_clip() {
    return {{"score", 88},
            {"independent_review", {{"status", "keep"}, {"score", 82}, {"evidence_score", 75}}}};
  }
  static Json example_opening(const std::string& decision = "pass") {
    return {{"decision", decision},        {"opening_score", 90},
            {"commercial_hook_score", 92}, {"audiovisual_quality", 85},
            {"subtitle_readability", 80},  {"product_consistency", 90},
            {"compliance_risk", 10},       {"confidence", 80}};
  }

  testing::TempDir temp_;
  fs::path record_ = temp_ / "final" / "clip_001_final.json";
  Json config_ = Json::object();
};

// Fixed end-to-end figures for the example scores. The two model scores, 88 and 82, lie 6 apart
// and the opening check passes, so nothing is deducted. The total of 82 lies below both the
// business score of 86 and the technical score of 84, so it is not an average of those two.
TEST_F(GuidanceTest, WorkedExampleGivesARecommendedClip) {
  const Json result = guidance(example_clip(), example_opening());
  EXPECT_EQ(result["dimensions"]["content_quality"], 82);
  EXPECT_EQ(result["business_score"], 86);
  EXPECT_EQ(result["technical_score"], 84);
  EXPECT_EQ(result["score"], 82);
  EXPECT_EQ(result["confidence"], 81);
  EXPECT_EQ(result["level"], "recommended");
  EXPECT_EQ(result["label"], "建议保留");
  EXPECT_EQ(result["strengths"], Json({"前5秒钩子突出", "商品信息一致"}));
  EXPECT_EQ(result["deductions"], Json::array());
  EXPECT_EQ(result["score_sources"], Json({"主选模型", "独立复核模型", "前5秒多模态"}));
  EXPECT_EQ(result["multimodal_checked"], true);
  // Null means unknown: the clip carries no provenance. It becomes false when the clip says the
  // providers were the same.
  EXPECT_EQ(result["independent_provider_distinct"], nullptr);
  EXPECT_EQ(result["disclaimer"], "AI评分仅用于审核排序，不代表购买转化保证。");
}

TEST_F(GuidanceTest, LevelsCapsAndDeductionsFollowTheRisks) {
  struct Case {
    std::string name;
    Json clip;
    Json opening;
    Json report;
    // Held as JSON so that null can stand for a clip with no score.
    Json score;
    std::string level;
    std::string deduction;  // expected among the deductions when not empty
  };
  Json price_flag = example_clip();
  // The blank flag must vanish: the check at the end expects just the price flag.
  price_flag["risk_flags"] = {"  ", "价格矛盾：口播与字幕不同"};
  Json fallback = example_clip();
  fallback["selection_provenance"] = {{"ranker", " Local_Fallback "}};
  Json same_provider = example_clip();
  same_provider["selection_provenance"] = {{"independent_review_provider_distinct", false}};
  Json opening_risk_30 = example_opening();
  opening_risk_30["compliance_risk"] = 30;
  Json opening_risk_90 = example_opening();
  opening_risk_90["compliance_risk"] = 90;
  Json weak_product = example_opening();
  weak_product["product_consistency"] = 40;
  Json top = example_opening();
  top["compliance_risk"] = 0;
  Json top_clip = {{"score", 96}, {"independent_review", {{"score", 95}}}};
  // The worked example scores 82 and is recommended, so the rows show what one change does. Manual
  // review keeps the 82 and still lowers the level, so the level is not read off the score alone.
  // A risk of 30 brings it to 76; a risk of 90, a price flag and a failed report each end at 39.
  // Without an opening check the clip still reaches 80 and stays recommended, and an empty clip is
  // unscored rather than 0.
  const std::vector<Case> cases = {
      {"manual review", example_clip(), example_opening("manual_review"), nullptr, 82,
       "needs_review", "多模态证据不足，需人工核对"},
      {"price flag", price_flag, example_opening(), nullptr, 39, "not_recommended",
       "存在模型标记的风险项"},
      {"risk 30", example_clip(), opening_risk_30, nullptr, 76, "needs_review", ""},
      {"risk 90", example_clip(), opening_risk_90, nullptr, 39, "not_recommended", ""},
      {"weak product", example_clip(), weak_product, nullptr, 59, "needs_review", ""},
      {"failed report", example_clip(), example_opening(), Json{{"status", "failed"}}, 39,
       "not_recommended", ""},
      {"fallback", fallback, example_opening(), nullptr, 79, "needs_review",
       "主选使用了降级结果，必须人工核对"},
      {"same provider", same_provider, example_opening(), nullptr, 79, "needs_review",
       "主选与复审实际由同一模型供应方完成"},
      {"no opening", example_clip(), nullptr, nullptr, 80, "recommended",
       "未进入多模态Top N，视听与前5秒待人工核对"},
      {"nothing", Json::object(), nullptr, nullptr, nullptr, "unscored", ""},
      {"top", top_clip, top, nullptr, 91, "priority", ""},
  };
  for (const Case& item : cases) {
    const Json result = guidance(item.clip, item.opening, item.report);
    EXPECT_EQ(result["score"], item.score) << item.name;
    EXPECT_EQ(result["level"], item.level) << item.name;
    if (!item.deduction.empty()) {
      const Json& deductions = result["deductions"];
      EXPECT_NE(std::find(deductions.begin(), deductions.end(), Json(item.deduction)),
                deductions.end())
          << item.name << " " << deductions;
    }
  }
  EXPECT_EQ(guidance(fallback, example_opening())["confidence"], 55);
  EXPECT_EQ(guidance(price_flag)["risk_flags"], Json({"价格矛盾：口播与字幕不同"}));
  EXPECT_EQ(guidance(same_provider)["independent_provider_distinct"], false);
}

TEST_F(GuidanceTest, ScoreRuleAndListLimits) {
  // Numbers are truncated, so 85.9 gives 85, while text must be a whole number and may have spaces
  // around it. Values outside 0 to 100 are refused, not clamped, and true is not taken for 1.
  const std::vector<std::pair<Json, std::optional<int>>> cases = {
      {true, std::nullopt},
      {"85", 85},
      {" 85 ", 85},
      {85.9, 85},
      {101, std::nullopt},
      {-1, std::nullopt},
      {"85.5", std::nullopt},
      {0, 0},
      {100, 100},
      {"abc", std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(guidance_score(value), expected) << value;
  }

  // The scores lie 25 apart, enough for the gap deduction that a distance of 6 does not draw.
  Json clip = {{"score", 70}, {"independent_review", {{"score", 95}, {"reason", "  复审理由  "}}}};
  Json flags = Json::array();
  // Ten flags of 100 letters exceed both limits: eight are kept, and the first is cut to 80
  // letters.
  for (int i = 0; i < 10; ++i) {
    flags.push_back(std::string(100, 'a' + i));
  }
  clip["risk_flags"] = flags;
  const Json result = guidance(clip, {{"opening_score", 50}, {"decision", "manual_review"}});
  EXPECT_EQ(result["risk_flags"].size(), 8u);
  EXPECT_EQ(result["risk_flags"][0], std::string(80, 'a'));
  EXPECT_EQ(result["reason"], "复审理由");
  EXPECT_EQ(result["deductions"].size(), 4u);  // gap, weak hook, manual review, risk flags
  EXPECT_EQ(result["deductions"][0], "主选与独立复核评分差异较大");

  // An unusable minimum falls back to a default that lets the example's 82 through; a minimum of
  // 85 lies above it and lowers the level.
  config_["analysis"] = {{"minimum_score", "bad"}};
  EXPECT_EQ(guidance(example_clip(), example_opening())["level"], "recommended");
  config_["analysis"] = {{"minimum_score", 85}};
  EXPECT_EQ(guidance(example_clip(), example_opening())["level"], "needs_review");
}

TEST_F(ReviewTest, DetailsGiveTheSubtitleAsEditorText) {
  const fs::path record = add_clip(1, 1);
  utils::write_json(review_state_path(record), Json{{"status", "failed"}, {"error", "x"}});
  const Json details = review_item_details(record, config);
  EXPECT_EQ(details["subtitle"], testing::kReviewEditorText);
  EXPECT_EQ(details["subtitle_cue_count"], 3);
  EXPECT_EQ(details["video"], internal_video(record).string());
  EXPECT_EQ(details["end"], 61.0);
  EXPECT_EQ(details["multi_source"], false);
  EXPECT_EQ(details["source_ranges"], Json::array());
  EXPECT_EQ(details["review"], (Json{{"status", "failed"}, {"error", "x"}}));
  EXPECT_EQ(details["acceptance_ready"], true);
  EXPECT_EQ(details["clip_label"], "12月14日 20:00 场 · 第1段 · 片段1");

  // The target is written with valid subtitle text, so the refusal comes from its place.
  testing::amend_json(clip_record_of(record), {{"subtitle", (root_ / "x.srt").string()}});
  testing::write_file(root_ / "x.srt", std::string(testing::kReviewSrt));
  EXPECT_EQ(review_error_of([&] { review_item_details(record, config); }),
            "审核文件不在项目目录中");
}

// Confined below the recordings, a subtitle is read from the folders held from the root: a
// folder swapped for a link to another tree is refused, never read through.
TEST(SubtitleFile, AConfinedReadNeverFollowsALinkBelowTheRoot) {
  const testing::TempDir temp;
  const fs::path recordings = temp.path() / "recordings";
  const fs::path outside = temp.path() / "outside/主播";
  testing::write_file(recordings / "主播/s/clip_001.srt", std::string(testing::kReviewSrt));
  // Same relative path as the real subtitle, so following the link would succeed and return this
  // text instead of failing.
  testing::write_file(outside / "s/clip_001.srt", "1\n00:00:00,000 --> 00:00:01,000\nOUTSIDE\n");
  const fs::path subtitle = recordings / "主播/s/clip_001.srt";
  // Taken before the folder is swapped and alive until the end, because it holds the root that the
  // reads are checked against.
  const platform::ContainedWrites confined(recordings);
  EXPECT_EQ(read_subtitle_file(subtitle, "字幕读取失败："), testing::kReviewSrt);

  fs::rename(recordings / "主播", temp.path() / "moved");
  fs::create_directory_symlink(outside, recordings / "主播");
  EXPECT_THROW(read_subtitle_file(subtitle, "字幕读取失败："), platform::PathEscapeError);
  EXPECT_TRUE(confined.refused());
}

TEST(EditorText, OneLinePerCueAndOtherBlocksDropped) {
  // The second row mixes line ends and pads the text. In the third, the heading and the block
  // without an arrow are dropped, and the cue without text adds no line. In the fourth, a line of
  // spaces ends the cue, so what follows is a block without a timing and is lost.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(testing::kReviewSrt), std::string(testing::kReviewEditorText)},
      {"1\r\n00:00:00,000 --> 00:00:01,000\r\n 你好 \r\n  \r\n\r\n2\r00:00:01,000 --> "
       "00:00:02,000\r再见\r",
       "你好\n再见"},
      {"标题\n\n1\n00:00:00,000 --> 00:00:01,000\n\n2\nno arrow\n文本", ""},
      {"1\n00:00:00,000 --> 00:00:01,000\n一\n   \n二\n", "一"},
      {"", ""},
  };
  for (const auto& [srt, expected] : cases) {
    EXPECT_EQ(editable_subtitle_text(srt), expected) << srt;
  }
}

TEST_F(ReviewTest, AcceptanceReadinessNeedsAHandConfirmedProductInCloudModeOnly) {
  const fs::path record = add_clip(1, 1);
  Json cloud = config;
  cloud["commercial"] = {{"mode", "ostrak_cloud"}};
  EXPECT_EQ(review_acceptance_status(record, cloud),
            (Json{{"ready", true}, {"reason", nullptr}, {"product_manual_confirmed", true}}));

  // The product is now confirmed by another method than by hand, which blocks cloud mode alone.
  confirm_product("single_segment_strong_classifier");
  EXPECT_EQ(review_acceptance_status(record, config)["ready"], true);
  const Json blocked = review_acceptance_status(record, cloud);
  EXPECT_EQ(blocked["ready"], false);
  EXPECT_EQ(blocked["product_manual_confirmed"], false);
  EXPECT_EQ(review_error_of([&] { ensure_review_acceptance_ready(record, cloud); }),
            blocked["reason"].get<std::string>());

  // A missing product file counts as not confirmed by hand: it blocks cloud mode but not the plain
  // config.
  fs::remove(session / "session_product.json");
  EXPECT_EQ(review_acceptance_status(record, cloud)["ready"], false);
  EXPECT_EQ(review_acceptance_status(record, config)["ready"], true);

  // A file that is there but is no object blocks the plain config too, unlike a missing one.
  testing::write_file(session / "session_product.json", "[]");
  EXPECT_EQ(review_acceptance_status(record, config),
            (Json{{"ready", false},
                  {"reason", "整场商品信息无效，请重新人工确认商品后再验收"},
                  {"product_manual_confirmed", false}}));
}

TEST_F(ReviewTest, PathsOutsideTheRootAreRefusedBeforeTheirExistenceIsTested) {
  const fs::path record = add_clip(1, 1);
  // The link lies inside the recordings but leads back to the folder above, so checking just the
  // spelling of a path would let the secret through.
  fs::create_directory_symlink(root_.path(), recordings / "link");
  testing::write_file(root_ / "secret.json", "{}");
  // A missing file outside gets the same message as an existing one, so the answer tells nothing
  // about what lies there. Empty text, null and a number are refused alike.
  for (const Json& value :
       {Json((recordings / ".." / "secret.json").string()), Json((root_ / "secret.json").string()),
        Json((recordings / "link" / "secret.json").string()),
        Json((recordings / ".." / "missing.json").string()), Json("/etc/passwd"), Json(""),
        Json(nullptr), Json(7)}) {
    EXPECT_EQ(review_error_of([&] { validated_path(value, recordings); }), "审核文件不在项目目录中")
        << value;
  }
  EXPECT_EQ(validated_path(Json(record.string()), recordings), record);
  const fs::path missing = recordings / "主播" / "missing.json";
  // Inside the root the missing file is named in the message, and a caller that marks it optional
  // gets the path back.
  EXPECT_EQ(review_error_of([&] { validated_path(Json(missing.string()), recordings); }),
            "审核文件不存在：" + missing.string());
  EXPECT_EQ(validated_path(Json(missing.string()), recordings, Existence::optional), missing);
  EXPECT_EQ(review_error_of([&] { review_item_details(root_ / "secret.json", config); }),
            "审核文件不在项目目录中");
}

}  // namespace
}  // namespace vosketra::review
