/*
 * Checks how a clip plan, a JSON array of stretches cut from recorded segments, is validated and
 * laid on an output timeline, then fingerprinted and given subtitles. The range helper builds a
 * valid entry that tests spoil field by field, and failure turns the outcome into text, so
 * refusals are compared by their exact message. Normalizing computes output_start and output_end,
 * the same fields the subtitle remapping reads to shift transcript lines.
 */
#include "config/source_ranges.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/digest.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::source_ranges {
namespace {

namespace fs = std::filesystem;

// Recording and product are the same in each entry made here, so a plan mixes them only where a
// test overrides one.
Json range(const std::string& segment, double start, double end, const std::string& role) {
  return Json{{"recording_id", "session_1"}, {"segment_id", segment}, {"source_start", start},
              {"source_end", end},           {"role", role},          {"product_id", "face_cream"}};
}

Json with(Json entry, const std::string& key, Json value) {
  entry[key] = std::move(value);
  return entry;
}

// File checking is on by default, and plans made by range name no source file to check.
NormalizeOptions without_files() {
  NormalizeOptions options;
  options.require_files = false;
  return options;
}

// Only SourceRangeError becomes text; another exception type leaves this function and fails the
// test, so it cannot pass for a refusal.
std::string failure(const Json& plan, const NormalizeOptions& options = without_files()) {
  try {
    normalize_source_ranges(plan, options);
  } catch (const SourceRangeError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(NormalizeSourceRanges, RefusesUnsafeOrInconsistentPlans) {
  Json thirteen = Json::array();
  for (int index = 0; index < 13; ++index) {
    // The ranges run 0–1, 2–3 up to 24–25 and do not overlap, which leaves the count of 13 as what
    // is refused.
    thirteen.push_back(range("segment_0001", index * 2.0, index * 2.0 + 1.0, "hook"));
  }
  Json boolean_start = range("segment_0001", 0, 3, "hook");
  // A boolean must be refused and not read as the number 1, though a start given as the text "20"
  // is accepted in the next test.
  boolean_start["source_start"] = true;
  Json not_object = Json::array({range("segment_0001", 0, 3, "hook"), 5});
  Json no_segment = range("segment_0001", 0, 3, "hook");
  no_segment.erase("segment_id");
  Json blank_product = range("segment_0001", 0, 3, "hook");
  blank_product["product_id"] = "  ";
  Json bad_transition = range("segment_0002", 0, 3, "proof");
  bad_transition["transition"] = Json{{"type", "crossfade"}, {"duration", "slow"}};

  // Some rows sit close to a rule. 10.001–13 and 10.004–12.996 count as the same stretch although
  // their ends differ by 3 and 4 ms and their roles differ. 0.3 s is under the 0.35 s minimum and
  // 46 s over the 45 s maximum. A 9 s hook is within those limits yet breaks the 8 s limit for the
  // opening hook.
  struct Case {
    Json plan;
    std::string message;
  } cases[] = {
      {Json::array(), "source_ranges必须是非空数组"},
      {Json::object(), "source_ranges必须是非空数组"},
      {thirteen, "单条成片最多允许12个来源片段"},
      {not_object, "第2个source_range必须是对象"},
      {Json::array({no_segment}), "segment_id不能为空"},
      {Json::array({boolean_start}), "source_start必须是数字"},
      {Json::array({range("segment_0001", -1, 3, "hook")}), "第1个来源片段时间无效"},
      {Json::array({range("segment_0001", 3, 3, "hook")}), "第1个来源片段时间无效"},
      {Json::array({range("segment_0001", 0, 0.3, "hook")}), "第1个来源片段必须在0.35–45秒之间"},
      {Json::array({range("segment_0001", 0, 2, "hook"), range("segment_0002", 0, 46, "proof")}),
       "第2个来源片段必须在0.35–45秒之间"},
      {Json::array({range("segment_0001", 0, 3, "Hook")}), "不支持的来源角色：Hook"},
      {Json::array({range("segment_0001", 0, 3, " ")}), "不支持的来源角色：空"},
      {Json::array({range("segment_0001", 0, 3, "hook"), bad_transition}), "转场时长必须是数字"},
      {Json::array({blank_product}), "product_id不能为空"},
      {Json::array({range("segment_0001", 10.001, 13, "hook"),
                    range("segment_0001", 10.004, 12.996, "proof")}),
       "同一来源片段不能在一条成片中重复使用"},
      {Json::array({range("segment_0001", 0, 3, "hook"),
                    with(range("segment_0002", 0, 3, "proof"), "recording_id", "s2")}),
       "一条成片不能混用不同直播场次"},
      {Json::array({range("segment_0001", 0, 3, "hook"),
                    with(range("segment_0002", 0, 3, "proof"), "product_id", "p2")}),
       "一条成片不能混用不同商品"},
      {Json::array({range("segment_0001", 0, 3, "proof")}), "高质量混剪的首个来源片段必须是hook"},
      {Json::array({range("segment_0001", 0, 9, "hook")}), "首个hook来源片段不能超过8秒"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(failure(item.plan), item.message) << item.plan.dump();
  }
}

TEST(NormalizeSourceRanges, AcceptsTheLimitsAndLaysRangesOnTheTimeline) {
  // In doubles 10.35 - 10.0 comes out slightly under 0.35, so the minimum needs some tolerance or
  // rounding to accept a range of exactly that length.
  EXPECT_EQ(failure(Json::array({range("segment_0001", 10.0, 10.35, "hook")})), "accepted");
  EXPECT_EQ(failure(Json::array(
                {range("segment_0001", 0, 8, "hook"), range("segment_0002", 0, 45, "proof")})),
            "accepted");

  Json first = range("segment_0001", 1, 5, "hook");
  // Nothing precedes the first range, so its transition is replaced by none with zero duration.
  first["transition"] = "crossfade";
  Json second = with(range("segment_0002", 0, 30, "cta"), "source_start", "20");
  second["transition"] =
      Json{{"type", " CrossFade "}, {"duration", 2}, {"audio_crossfade_ms", 900}};
  second["score"] = 87.9;
  second["reason"] = "  讲清楚价格  ";
  second["speaker"] = "";
  Json third = range("segment_0003", 0, 1.5, "offer");
  third["transition"] = Json{{"type", "dip_to_black"}, {"duration", 2}};
  third["score"] = "high";
  Json fourth = range("segment_0004", 0, 6, "demo");
  // An unknown type becomes a plain cut, and an unreadable audio fade falls back to 80 ms.
  fourth["transition"] = Json{{"type", "wipe"}, {"audio_crossfade_ms", "x"}};
  fourth.erase("recording_id");
  fourth.erase("product_id");
  const Json fifth = with(range("segment_0005", 0, 1, "proof"), "transition", "dip_to_black");
  NormalizeOptions options = without_files();
  options.default_recording_id = "session_1";
  options.default_product_id = "face_cream";

  const Json normalized =
      normalize_source_ranges(Json::array({first, second, third, fourth, fifth}), options);
  EXPECT_EQ(
      json_text::dump_compact(normalized[0]),
      R"({"recording_id":"session_1","segment_id":"segment_0001","source_start":1.0,)"
      R"("source_end":5.0,"output_start":0.0,"output_end":4.0,"role":"hook","score":0,)"
      R"("reason":"","transcript":"","product_id":"face_cream","speaker":"unknown",)"
      R"("transition":{"type":"none","duration":0.0,"audio_crossfade_ms":0},"provenance":{}})");
  // A 2 s crossfade is held to 0.8 s and overlaps the first range by that much.
  EXPECT_EQ(normalized[1]["transition"],
            (Json{{"type", "crossfade"}, {"duration", 0.8}, {"audio_crossfade_ms", 500}}));
  // The first range ends at 4.0, so 4.0 - 0.8 gives 3.2; adding the 10 s length gives 13.2.
  EXPECT_EQ(normalized[1]["output_start"], 3.2);
  EXPECT_EQ(normalized[1]["output_end"], 13.2);
  EXPECT_EQ(normalized[1]["role"], "CTA");
  // The fraction is dropped, not rounded: 87.9 gives 87. A score that is no number, as in the
  // third range, gives 0.
  EXPECT_EQ(normalized[1]["score"], 87);
  EXPECT_EQ(normalized[1]["reason"], "讲清楚价格");
  // The 1.5 s range allows at most a third of itself: 0.5 s.
  EXPECT_EQ(normalized[2]["transition"],
            (Json{{"type", "dip_to_black"}, {"duration", 0.5}, {"audio_crossfade_ms", 80}}));
  // 13.2 - 0.5 gives 12.7: dip_to_black overlaps the range before it just as crossfade does. This
  // range ends at 14.2, where the cut after it starts without overlap.
  EXPECT_EQ(normalized[2]["output_start"], 12.7);
  EXPECT_EQ(normalized[2]["score"], 0);
  EXPECT_EQ(normalized[3]["transition"],
            (Json{{"type", "cut"}, {"duration", 0.0}, {"audio_crossfade_ms", 80}}));
  EXPECT_EQ(normalized[3]["output_start"], 14.2);
  EXPECT_EQ(normalized[3]["output_end"], 20.2);
  EXPECT_EQ(normalized[3]["recording_id"], "session_1");
  EXPECT_EQ(normalized[3]["product_id"], "face_cream");
  // A plain transition value is its type.
  EXPECT_EQ(normalized[4]["transition"],
            (Json{{"type", "dip_to_black"}, {"duration", 0.0}, {"audio_crossfade_ms", 80}}));
  // The fourth range ends at 20.2 and a zero-length transition takes nothing off, so the 1 s range
  // ends at 21.2.
  EXPECT_EQ(normalized[4]["output_end"], 21.2);
}

TEST(NormalizeSourceRanges, SourceFilesMustExistInsideTheAllowedRoot) {
  testing::TempDir recordings;
  testing::TempDir elsewhere;
  testing::write_file(recordings / "segment_0001.mkv", "x");
  testing::write_file(elsewhere / "secret.mkv", "x");
  const auto plan_with = [](const std::string& source_path) {
    Json entry = range("segment_0001", 0, 3, "hook");
    entry["provenance"] = Json{{"source_path", source_path}, {"planner", "kept"}};
    return Json::array({entry});
  };
  NormalizeOptions options;
  EXPECT_EQ(failure(plan_with((recordings / "segment_0001.mkv").string()), options), "accepted");
  EXPECT_EQ(failure(plan_with(""), options), "provenance.source_path不能为空");
  EXPECT_EQ(failure(plan_with((recordings / "missing.mkv").string()), options),
            "来源视频不存在：" + (recordings / "missing.mkv").string());
  EXPECT_EQ(normalize_source_ranges(
                plan_with((recordings / "segment_0001.mkv").string()))[0]["provenance"]["planner"],
            "kept");

  options.allowed_root = recordings.path();
  EXPECT_EQ(failure(plan_with((recordings / "segment_0001.mkv").string()), options), "accepted");
  // Outside the root, an existing and a missing file get the same answer.
  for (const fs::path& outside :
       {elsewhere / "secret.mkv", elsewhere / "none.mkv", recordings / ".." / "x" / "secret.mkv"}) {
    EXPECT_EQ(failure(plan_with(outside.string()), options),
              "来源视频不在录播目录中：" + outside.string());
  }
  // The link lies inside the root by name but leads out of it, so the file it resolves to is what
  // counts.
  fs::create_symlink(elsewhere / "secret.mkv", recordings / "link.mkv");
  EXPECT_EQ(failure(plan_with((recordings / "link.mkv").string()), options),
            "来源视频不在录播目录中：" + (recordings / "link.mkv").string());
}

TEST(SourceRangeFingerprint, CountsOnlyStretchesAndRolesInOrder) {
  const Json plan = Json::array(
      {range("segment_0001", 120.0, 125.4, "hook"), range("segment_0002", 3.5, 9.0, "CTA")});
  // The hashed text has sorted keys, a space after each colon and comma, and whole numbers written
  // with .0. Recording and product ids are in the plan but not in this text.
  const std::string expected = digest::sha256_hex(
      R"([{"role": "hook", "segment_id": "segment_0001", "source_end": 125.4, "source_start": 120.0}, )"
      R"({"role": "CTA", "segment_id": "segment_0002", "source_end": 9.0, "source_start": 3.5}])");
  EXPECT_EQ(source_range_fingerprint(plan), expected);
  // The literal digest pins the result: a change to the digest function would alter both sides of
  // the check above alike and go unnoticed there.
  EXPECT_EQ(source_range_fingerprint(plan),
            "2cf16008e196112527c4133cf3988372b7a83bb4a2d43379d7e5e83cb03642c3");

  Json decorated = plan;
  decorated[1]["transition"] = Json{{"type", "crossfade"}, {"duration", 0.5}};
  decorated[0]["score"] = 99;
  decorated[0]["transcript"] = "不同的文字";
  EXPECT_EQ(source_range_fingerprint(decorated), expected);
  const Json reversed = Json::array({plan[1], plan[0]});
  EXPECT_NE(source_range_fingerprint(reversed), expected);
}

TEST(RemapSourceRangeSubtitles, MovesOverlappingLinesOntoTheClipTimeline) {
  testing::TempDir dir;
  const fs::path transcript = dir / "transcript.json";
  testing::write_file(
      transcript, json_text::dump_pretty(
                      Json{{"segments", Json::array({
                                            Json{{"start", 9.0}, {"end", 10.05}, {"text", "擦边"}},
                                            "not a line",
                                            Json{{"start", 9.0}, {"end", 11.0}, {"text", " 一秒 "}},
                                            Json{{"start", 12.0}, {"end", 13.0}, {"text", "  "}},
                                            Json{{"start", "x"}, {"end", 13.0}, {"text", "坏"}},
                                            Json{{"start", 14.0}, {"end", 16.0}, {"text", "结尾"}},
                                            Json{{"start", 20.0}, {"end", 21.0}, {"text", "之后"}},
                                        })}}));
  // The first range reads its transcript file and ignores its own transcript text. The second
  // names a file that does not exist, so its text becomes one line over its whole output span. The
  // third has neither and gives no line.
  const Json ranges = Json::array({
      Json{{"segment_id", "segment_0002"},
           {"source_start", 10.0},
           {"source_end", 15.0},
           {"output_start", 2.0},
           {"output_end", 7.0},
           {"transcript", "不用"},
           {"provenance", {{"transcript_path", transcript.string()}}}},
      Json{{"segment_id", "segment_0001"},
           {"source_start", 0.0},
           {"source_end", 2.0},
           {"output_start", 0.0},
           {"output_end", 2.0},
           {"transcript", "开场白"},
           {"provenance", {{"transcript_path", (dir / "missing.json").string()}}}},
      Json{{"segment_id", "segment_0003"},
           {"source_start", 0.0},
           {"source_end", 2.0},
           {"output_start", 7.0},
           {"output_end", 9.0},
           {"transcript", ""}},
  });
  const Json lines = remap_source_range_subtitles(ranges);
  // Lines come out by output start, not in range order. source_segment_index counts object entries
  // only: 一秒 is third in the array but has index 1, because the string before it is not counted.
  // source_start and source_end keep the unclipped transcript times.
  EXPECT_EQ(
      json_text::dump_compact(lines),
      R"([{"start":0.0,"end":2.0,"text":"开场白","source_range_index":1,)"
      R"("source_segment_index":null,"segment_id":"segment_0001","source_start":0.0,"source_end":2.0},)"
      R"({"start":2.0,"end":3.0,"text":"一秒","source_range_index":0,"source_segment_index":1,)"
      R"("segment_id":"segment_0002","source_start":9.0,"source_end":11.0},)"
      R"({"start":6.0,"end":7.0,"text":"结尾","source_range_index":0,"source_segment_index":4,)"
      R"("segment_id":"segment_0002","source_start":14.0,"source_end":16.0}])");
}

}  // namespace
}  // namespace vosketra::source_ranges
