// The model-free half of the quality-mode planner: role scores and compliance patterns,
// recall windows and their selection, rule plans, the assembly of a plan into a
// multi-source clip, and the transcript index with its source-video lookup.
#include "clips/quality_mode_recall.hpp"

#include <gtest/gtest.h>

#include "config/source_ranges.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::quality_mode {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

Json line(double start, double end, const std::string& text, const std::string& speaker = "") {
  Json value = {{"start", start}, {"end", end}, {"text", text}};
  if (!speaker.empty()) {
    value["speaker"] = speaker;
  }
  return value;
}

// The two paths are only names here: no file is made for them, and recall passes them on into its
// candidates.
IndexEntry entry_of(const std::string& segment, const Json& lines) {
  IndexEntry entry;
  entry.segment_id = segment;
  entry.source_path = "/videos/" + segment + ".mkv";
  entry.transcript_path = "/processed/" + segment + "/transcript.json";
  entry.segments = lines;
  return entry;
}

std::vector<std::string> ids_of(const Json& candidates) {
  std::vector<std::string> ids;
  for (const auto& candidate : candidates) {
    ids.push_back(candidate["candidate_id"].get<std::string>());
  }
  return ids;
}

// A score is 38, plus 9 for each keyword hit up to 36, plus characters per second times 1.4,
// rounded, up to 16, plus 5 for a question or exclamation mark in a hook. In the last case 51
// characters, the mark included, over 4.76 s give 10.71 a second; times 1.4 that is 15, and 38 +
// 15 + 5 = 58.
TEST(QualityRecallTest, RoleScores) {
  struct Case {
    std::string text;
    std::string role;
    double duration;
    int expected;
  } cases[] = {
      // 38 + 3 hits x 9 + round(8 / 10 x 1.4 = 1.12)
      {"家人们注意看这里", "hook", 10.0, 66},
      // a question or exclamation mark adds 5 for a hook only
      {"家人们注意看这里！", "hook", 10.0, 71},
      {"家人们注意看这里?", "hook", 10.0, 71},
      {"家人们注意看这里！", "problem", 10.0, 39},
      // hits count at most 36; density at most 16
      {"价格到手优惠券赠包邮福利活动", "offer", 1.0, 38 + 36 + 16},
      // white space is not spoken: 8 characters over at least 0.5 s
      {"价格 到手\u3000优惠券赠", "offer", 0.1, 38 + 36 + 16},
      {"一二三四五", "hook", 0.1, 38 + 14},
      // no hit: a hook needs density 15 and a mark to reach 58
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五"
       "六七八九十？",
       "hook", 4.76, 38 + 15 + 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_score(c.text, c.role, c.duration), c.expected) << c.text << " " << c.role;
  }
}

// The two texts have the same length and differ in one character, so hits and density are equal
// and the difference is the penalty alone. For a role without a hit, 10 characters over 10 s give
// 38 + 1 = 39 against 11.
TEST(QualityRecallTest, ACompliancePatternCostsExactly28ForEveryRole) {
  for (const auto role : ROLE_ORDER) {
    EXPECT_EQ(role_score("家人们今天全网最高价", role, 10.0) -
                  role_score("家人们今天全网最低价", role, 10.0),
              28)
        << role;
  }
}

// The gap allowed between 保证 and 瘦 is five characters. Each of these takes three bytes in UTF-8,
// so a pattern that counted bytes would put the limit elsewhere. Near misses are listed too:
// 百分之百纯天然 matches and 百分百 does not.
TEST(QualityRecallTest, CompliancePatternsMatchOnCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"百分之百纯天然", true},   {"100%纯棉", true},
      {"绝对好用", true},         {"全网最低价", true},
      {"可以治愈", true},         {"根治脱发", true},
      {"药到病除", true},         {"保证有效", true},
      {"保证一二三四五瘦", true}, {"保证一二三四五六瘦", false},
      {"保证质量", false},        {"百分百", false},
      {"10%的折扣", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(matches_compliance_pattern(text), expected) << text;
  }
}

TEST(QualityRecallTest, WindowsNeedFiveSecondsAndTwelveCharacters) {
  struct Case {
    std::string name;
    Json lines;
    // An id is the segment, the index of the window's first line and the role.
    std::vector<std::string> ids;
  } cases[] = {
      {"4.9 s", {line(0, 2.45, "价格到手优惠券"), line(2.45, 4.9, "包邮福利活动")}, {}},
      {"11 characters", {line(0, 2.5, "价格优惠券包"), line(2.5, 5.0, "邮福利活动")}, {}},
      // lines are joined without separator, so 包邮 across two lines is a hit
      {"12 characters",
       {line(0, 2.5, "价格优惠券包"), line(2.5, 5.0, "邮福利活动库")},
       {"segment_0007:0:offer"}},
      {"start no number",
       {line(0, 2.5, "价格优惠券包"), line(2.5, 5.0, "邮福利活动库"),
        Json{{"start", "x"}, {"end", 9}, {"text", "价格优惠券包邮福利活动库"}}, line(9, 10, "一"),
        line(10, 16, "价格优惠券包邮福利活动库")},
       {"segment_0007:0:offer", "segment_0007:4:offer"}},
  };
  for (const auto& c : cases) {
    const Recall recall = coarse_recall({entry_of("segment_0007", c.lines)});
    EXPECT_EQ(ids_of(recall.candidates), c.ids) << c.name;
  }
}

TEST(QualityRecallTest, AWindowEndsWithTheFirstLineFourteenSecondsOnAndRecordsItsLines) {
  const Json lines = {line(0, 5, "家人们注意看这里", "主播"), line(5, 10, "价格到手", "主播"),
                      Json{{"start", 10}, {"end", "?"}, {"text", "跳过这一行"}},
                      line(10, 14.0004, "优惠券赠", "主播"), line(14.0004, 20, "包邮", "助播")};
  const Recall recall = coarse_recall({entry_of("segment_0001", lines)});
  EXPECT_EQ(recall.record["strategy"], "local_rule_recall_v1");
  EXPECT_EQ(recall.record["indexed_segments"], 1);
  EXPECT_EQ(recall.record["raw_windows"], 2);
  ASSERT_EQ(recall.candidates.size(), 2u);

  const Json& hook = recall.candidates[0];
  // The score has 27 for three hook hits and 2 for density: 16 characters over 14 s, times 1.4, is
  // 1.6. The hits are not listed in spoken order.
  EXPECT_EQ(hook, (Json{{"candidate_id", "segment_0001:0:hook"},
                        {"segment_id", "segment_0001"},
                        {"source_start", 0.0},
                        {"source_end", 14.0},
                        {"duration", 14.0},
                        {"role", "hook"},
                        {"score", 38 + 27 + 2},
                        {"keyword_hits", {"看这里", "注意", "家人们"}},
                        {"transcript", "家人们注意看这里价格到手优惠券赠"},
                        {"speaker", "主播"},
                        {"source_path", "/videos/segment_0001.mkv"},
                        {"transcript_path", "/processed/segment_0001/transcript.json"},
                        {"transcript_segment_indices", {0, 1, 3}}}));
  // The same stretch of speech gives one candidate for each role it suits, which is why
  // raw_windows is 2 above.
  EXPECT_EQ(recall.candidates[1]["candidate_id"], "segment_0001:0:offer");
  EXPECT_EQ(recall.candidates[1]["keyword_hits"], (Json{"价格", "到手", "优惠", "券", "赠"}));
  EXPECT_EQ(recall.record["top_candidates"], recall.candidates);
}

TEST(QualityRecallTest, SelectionKeepsStartsFiveSecondsApartAndBreaksTiesByLength) {
  // Two offer windows of one segment 4 s apart: only the better one stays.
  const Json near = {line(0, 2, "价格到手"), line(2, 4, "优惠券赠"), line(4, 6, "包邮福利"),
                     line(6, 18, "这是普通的一句话"), line(18, 20, "普通话")};
  // Same score over different lengths: the longer transcript goes first.
  const Json short_window = {line(0, 2.5, "价格的事情说"), line(2.5, 5, "一下就知道了")};
  // Twice the words in twice the time: 24 characters over 10 s and 12 over 5 s are both 2.4 a
  // second, and the repeated 价格 counts once. The scores are equal, so only the transcript length
  // can decide the order.
  const Json long_window = {line(0, 5, "价格的事情说一下就知道了"),
                            line(5, 10, "价格的事情说一下就知道了")};
  const Recall recall =
      coarse_recall({entry_of("segment_0001", near), entry_of("segment_0002", short_window),
                     entry_of("segment_0003", long_window)});
  std::vector<std::string> offers;
  for (const auto& candidate : recall.candidates) {
    if (candidate["role"] == "offer") {
      offers.push_back(candidate["candidate_id"].get<std::string>());
    }
  }
  EXPECT_EQ(offers, (std::vector<std::string>{"segment_0001:0:offer", "segment_0003:0:offer",
                                              "segment_0002:0:offer"}));
  // Windows are counted before the selection, so both of segment_0001 are in. The second line of
  // long_window opens no window of its own, hence 1 for it.
  EXPECT_EQ(recall.record["raw_windows"], 2 + 1 + 1);
  // Role order first, then score.
  std::size_t last_role = 0;
  for (const auto& candidate : recall.candidates) {
    const auto role =
        std::find(ROLE_ORDER.begin(), ROLE_ORDER.end(), candidate["role"].get<std::string>());
    const auto position = static_cast<std::size_t>(role - ROLE_ORDER.begin());
    EXPECT_GE(position, last_role);
    last_role = position;
  }
}

TEST(QualityRecallTest, AtMostEightCandidatesPerRole) {
  std::vector<IndexEntry> index;
  for (int i = 0; i < 10; ++i) {
    // Each segment gives one offer window of 6 s and exactly 12 characters. The ten lie in
    // different segments, so the spacing rule drops none and only the limit per role applies.
    index.push_back(entry_of("segment_" + std::to_string(i),
                             {line(0, 3, "价格到手优惠"), line(3, 6, "包邮福利活动")}));
  }
  EXPECT_EQ(coarse_recall(index).candidates.size(), 8u);
}

// Builds a candidate of the shape recall returns, so that planning and assembly can be tested
// without transcripts. Only a hook gets keyword hits, which gives the two forms of the reason text
// checked later.
Json candidate(const std::string& id, const std::string& role, std::int64_t score, double start,
               double duration, const fs::path& source = "/videos/segment_0001.mkv",
               const std::string& segment = "segment_0001") {
  return {{"candidate_id", id},
          {"segment_id", segment},
          {"source_start", start},
          {"source_end", start + duration},
          {"duration", duration},
          {"role", role},
          {"score", score},
          {"keyword_hits", role == "hook" ? Json{"家人们", "注意"} : Json::array()},
          {"transcript", id + "的话"},
          {"speaker", "unknown"},
          {"source_path", source.string()},
          {"transcript_path", "/processed/" + segment + "/transcript.json"},
          {"transcript_segment_indices", {0, 1}}};
}

// The first pass takes one candidate for each role in story order: hook, problem, benefit, demo,
// proof, offer, CTA; a role without candidates is passed over. Filling then adds unused candidates
// that do not overlap the plan, until 60 s are reached or a pass adds nothing.
TEST(QualityRecallTest, RulePlansTellTheStoryAndFillTowardsSixtySeconds) {
  const Json story = {
      candidate("H1", "hook", 80, 0, 14),     candidate("H2", "hook", 70, 20, 14),
      candidate("P1", "problem", 60, 40, 14), candidate("B1", "benefit", 75, 60, 14),
      candidate("B2", "benefit", 65, 80, 14), candidate("D1", "demo", 70, 100, 14),
      candidate("R1", "proof", 72, 120, 14),  candidate("O1", "offer", 66, 140, 14),
      candidate("C1", "CTA", 50, 160, 14)};
  // B3 covers the same stretch as R1 and is skipped for it.
  const Json filling = {
      candidate("H1", "hook", 80, 0, 14),     candidate("B1", "benefit", 90, 20, 10),
      candidate("B3", "benefit", 85, 60, 10), candidate("B2", "benefit", 80, 40, 10),
      candidate("B4", "benefit", 70, 80, 10), candidate("R1", "proof", 60, 60, 10)};
  // Lengths are counted as the assembly cuts them, at most 5 s of a hook and 18 s of the rest. H1,
  // B1 and R1 make 5 + 18 + 18 = 41, B2 brings 59, and R2 brings 77 and ends the filling before
  // X1. With full lengths, 14 + 20 + 20 + 20 = 74 would have ended it before R2.
  const Json stopping = {
      candidate("H1", "hook", 80, 0, 14),     candidate("B1", "benefit", 90, 20, 20),
      candidate("B2", "benefit", 80, 50, 20), candidate("R1", "proof", 70, 80, 20),
      candidate("R2", "proof", 60, 110, 20),  candidate("X1", "objection", 60, 140, 20)};
  // Variant 1 asks for the second hook and the second benefit; with one of each it takes that one.
  const Json single_hook = {candidate("H1", "hook", 80, 0, 14),
                            candidate("B1", "benefit", 90, 20, 10)};
  struct Case {
    std::string name;
    Json candidates;
    int variant;
    std::vector<std::string> plan;
  } cases[] = {
      {"story v0", story, 0, {"H1", "P1", "B1", "D1", "R1", "O1", "C1"}},
      {"story v1 takes the second hook and benefit",
       story,
       1,
       {"H2", "P1", "B2", "D1", "R1", "O1", "C1"}},
      {"fill until a pass adds nothing", filling, 0, {"H1", "B1", "R1", "B2", "B4"}},
      {"fill stops at 60 s within a pass", stopping, 0, {"H1", "B1", "R1", "B2", "R2"}},
      {"single hook v0", single_hook, 0, {"H1", "B1"}},
      {"single hook v1", single_hook, 1, {"H1", "B1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_fallback_plan(c.candidates, c.variant), c.plan) << c.name;
  }
}

TEST(QualityRecallTest, RulePlanScoreIsTheMeanOfTheFirstEightRoundedHalfToEven) {
  Json candidates = Json::array();
  // The first eight add up to 580. The ninth, 10, must not count, as 590 / 9 would round to 66.
  // Rounding 72.5 half up would give 73.
  for (const int score : {90, 80, 70, 60, 65, 75, 70, 70, 10}) {
    candidates.push_back(candidate("X", "hook", score, 0, 10));
  }
  EXPECT_EQ(rule_plan_score(candidates), 72);  // 580 / 8 = 72.5
  EXPECT_EQ(rule_plan_score(Json::array()), 0);
}

class QualityMakeClipTest : public ::testing::Test {
 protected:
  // The video has to exist on disk, since normalisation refuses a range whose source is missing.
  // O2 starts 1 ms after O1 and so covers nearly the same stretch.
  QualityMakeClipTest() {
    fs::create_directories(video_.parent_path());
    write_file(video_, "video");
    for (const auto& c :
         {candidate("H1", "hook", 80, 10, 9, video_),
          candidate("B1", "benefit", 75, 30, 20, video_),
          candidate("R1", "proof", 72, 60, 18, video_), candidate("D1", "demo", 70, 90, 18, video_),
          candidate("O1", "offer", 66, 120, 14, video_), candidate("C1", "CTA", 50, 140, 5, video_),
          candidate("O2", "offer", 66, 120.001, 14, video_)}) {
      by_id_.emplace(c["candidate_id"].get<std::string>(), c);
    }
  }

  std::optional<Json> make(const std::vector<std::string>& ids, double maximum = 180.0) {
    // The score of 130 is above what a clip may have and is expected back as 100.
    PlanRow row{ids, "", "", 130, "pro_global_ranker"};
    return _make_clip(row, by_id_, 2, "2026-12-14_20-00-00_000000", product_, 60.0, maximum);
  }

  TempDir dir_;
  fs::path video_ = dir_ / "segments" / "segment_0001.mkv";
  std::map<std::string, Json> by_id_;
  Json product_ = {{"key", "face_cream"}, {"name", "面霜"}};
};

TEST_F(QualityMakeClipTest, APlanBecomesANormalisedMultiSourceClip) {
  // B1 before the hook, an unknown id, a repeated id and O2 (O1's stretch) are skipped.
  const auto clip = make({"B1", "H1", "nope", "B1", "R1", "D1", "O1", "O2"});
  // The first B1 is skipped because no hook has come yet, but that does not use it up: the B1
  // after H1 is taken.
  ASSERT_TRUE(clip.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : clip->items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "start", "end", "duration", "core_duration", "score",
                                      "title", "summary", "reason", "types", "recommended_use",
                                      "risk_flags", "source_ranges", "source_ranges_fingerprint",
                                      "opening_variant", "selection_provenance"}));
  EXPECT_EQ((*clip)["id"], 2);
  // The clip's times run on its own timeline from 0. H1 is cut to 5 s and B1 from 20 to 18, R1 and
  // D1 fit in full and O1 adds 14, which makes 73 s.
  EXPECT_EQ((*clip)["end"], 5.0 + 18 + 18 + 18 + 14);
  EXPECT_EQ((*clip)["core_duration"], (*clip)["end"]);
  EXPECT_EQ((*clip)["score"], 100);
  EXPECT_EQ((*clip)["title"], "高质量混剪方案2");
  EXPECT_EQ((*clip)["summary"], "跨分段非连续混剪");
  EXPECT_EQ((*clip)["reason"], "全局召回后按商业叙事顺序重排");
  EXPECT_EQ((*clip)["types"], (Json{"hook", "benefit", "proof", "demo", "offer"}));
  EXPECT_EQ((*clip)["recommended_use"], "high_quality_non_contiguous");
  EXPECT_EQ((*clip)["opening_variant"], 2);
  EXPECT_EQ((*clip)["selection_provenance"],
            (Json{{"ranker", "pro_global_ranker"}, {"fallback", false}}));
  const Json& ranges = (*clip)["source_ranges"];
  // Computed again from the ranges as returned, so the stored fingerprint must match the
  // normalised ranges.
  EXPECT_EQ((*clip)["source_ranges_fingerprint"], source_ranges::source_range_fingerprint(ranges));
  const Json& hook = ranges[0];
  EXPECT_EQ(hook["recording_id"], "2026-12-14_20-00-00_000000");
  EXPECT_EQ(hook["source_start"], 10.0);
  EXPECT_EQ(hook["source_end"], 15.0) << "a hook of 9 s gives its first 5 s";
  EXPECT_EQ(hook["reason"], "hook规则召回；家人们,注意");
  EXPECT_EQ(hook["product_id"], "face_cream");
  EXPECT_EQ(hook["transition"],
            (Json{{"type", "none"}, {"duration", 0.0}, {"audio_crossfade_ms", 0}}));
  EXPECT_EQ(hook["provenance"],
            (Json{{"source_path", video_.string()},
                  {"transcript_path", "/processed/segment_0001/transcript.json"},
                  {"candidate_id", "H1"},
                  {"transcript_segment_indices", {0, 1}},
                  {"recall_strategy", "local_rule_recall_v1"},
                  {"ranker", "pro_global_ranker"}}));
  EXPECT_EQ(ranges[1]["source_end"], 48.0) << "other ranges give at most 18 s";
  EXPECT_EQ(ranges[1]["reason"], "benefit规则召回；信息密度");
  // This is the length of the hook, so the 80 ms audio crossfade does not shorten the timeline and
  // the range lengths simply add up.
  EXPECT_EQ(ranges[1]["output_start"], 5.0);
  EXPECT_EQ(ranges[1]["transition"],
            (Json{{"type", "cut"}, {"duration", 0.0}, {"audio_crossfade_ms", 80}}));
}

TEST_F(QualityMakeClipTest, PlansThatGiveNoClip) {
  EXPECT_FALSE(make({"B1", "R1", "D1", "O1"}).has_value()) << "no hook";
  EXPECT_FALSE(make({"H1", "B1", "R1"}).has_value()) << "41 s against 60 s";
  EXPECT_FALSE(make({"H1"}).has_value()) << "one range";
  // A range that would pass the maximum is skipped, a later shorter one still fits.
  const auto clip = make({"H1", "B1", "R1", "D1", "O1", "C1"}, 70.0);
  ASSERT_TRUE(clip.has_value());
  // After 5 + 18 + 18 + 18 = 59 s, O1 would reach 73 and is passed over, while C1 brings 64 and
  // stays within 70.
  EXPECT_EQ((*clip)["end"], 5.0 + 18 + 18 + 18 + 5);
  EXPECT_EQ((*clip)["types"], (Json{"hook", "benefit", "proof", "demo", "CTA"}));
}

// The same ids give a valid clip of 73 s while the file exists, so its absence is the only cause.
// It raises, unlike an unsuitable plan, which returns no clip.
TEST_F(QualityMakeClipTest, AMissingSourceVideoFailsTheNormalisation) {
  fs::remove(video_);
  EXPECT_THROW(make({"H1", "B1", "R1", "D1", "O1"}), source_ranges::SourceRangeError);
}

Json transcript(const Json& lines) {
  return Json{{"segments", lines}, {"cloud_ai_task_id", "task-1"}};
}

TEST(QualityIndexTest, SourceVideosAndTheTranscriptIndex) {
  TempDir dir;
  const fs::path session = dir / "session";
  // Files ending in .part or .tmp do not count as a source, even where a segment has nothing else.
  // Of the two other files of segment_0001, .ts goes before .flv.
  for (const char* name : {"segment_0001.flv", "segment_0001.ts", "segment_0002.avi",
                           "segment_0002.part", "segment_0003.mkv.part", "segment_0004.tmp",
                           "segment_0005.mp4", "segment_0006.webm", "segment_0006.mov.tmp"}) {
    write_file(session / "segments" / name, "v");
  }
  const std::pair<std::string, std::string> lookups[] = {{"segment_0001", "segment_0001.ts"},
                                                         {"segment_0002", "segment_0002.avi"},
                                                         {"segment_0003", ""},
                                                         {"segment_0004", ""},
                                                         {"segment_0005", "segment_0005.mp4"},
                                                         {"segment_0006", "segment_0006.webm"},
                                                         {"segment_0009", ""}};
  for (const auto& [segment, file] : lookups) {
    const auto found = find_source_video(session, segment);
    EXPECT_EQ(found ? found->filename().string() : "", file) << segment;
  }

  const auto put = [&](const std::string& segment, const std::string& text) {
    write_file(session / "processed" / segment / "transcript.json", text);
  };
  // Of these four, only the line with words stays: blank text, empty text and an entry that is no
  // object are dropped. The kept text is not trimmed.
  put("segment_0001", json_text::dump_pretty(transcript(
                          {line(0, 1, "  "), "not a line", line(1, 2, " 说话 "), line(2, 3, "")})));
  put("segment_0002", json_text::dump_pretty(transcript(Json::array({line(0, 1, " \u3000")}))));
  put("segment_0003", json_text::dump_pretty(transcript(Json::array({line(0, 1, "没有视频")}))));
  put("segment_0005", "{broken");
  put("segment_0006", R"({"segments": {"0": 1}})");
  write_file(session / "segments" / "segment_0007.mp4", "v");
  put("segment_0007",
      json_text::dump_pretty(Json{{"segments", Json::array({line(0, 1, "第七段")})}}));

  // segment_0002 has no spoken line, segment_0003 no usable video, segment_0005 a transcript that
  // does not parse, and in segment_0006 the segments are an object and not a list. Each is left
  // out without an error, so two entries remain.
  const auto index = build_transcript_index(session);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].segment_id, "segment_0001");
  EXPECT_EQ(index[0].source_path.filename(), "segment_0001.ts");
  EXPECT_EQ(index[0].segments, Json::array({line(1, 2, " 说话 ")}));
  EXPECT_EQ(index[0].cloud_ai_task_id, "task-1");
  EXPECT_EQ(index[1].segment_id, "segment_0007");
  EXPECT_EQ(index[1].cloud_ai_task_id, "");
  EXPECT_EQ(index[1].transcript_path,
            fs::canonical(session / "processed" / "segment_0007" / "transcript.json"));

  const std::string signature = index_signature(index);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_EQ(index_signature(build_transcript_index(session)), signature);
  write_file(session / "segments" / "segment_0007.mp4", "vv");
  const std::string resized = index_signature(build_transcript_index(session));
  EXPECT_NE(resized, signature) << "the video's size counts";
  // Moves only the modification time; size and content stay those behind the signature in resized.
  // A step of 5 s is too large for a coarse file clock to hide.
  fs::last_write_time(
      session / "segments" / "segment_0007.mp4",
      fs::last_write_time(session / "segments" / "segment_0007.mp4") - std::chrono::seconds(5));
  EXPECT_NE(index_signature(build_transcript_index(session)), resized) << "its time counts";
}

}  // namespace
}  // namespace vosketra::quality_mode
