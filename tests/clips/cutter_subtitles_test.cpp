// The cutter's display subtitles: merging, splitting with the boundary scores, protected
// product names, fillers and punctuation in the display text, timing and the SRT text.
#include "clips/cutter_subtitles.hpp"

#include <gtest/gtest.h>

#include <cmath>
namespace vosketra::cutter {
namespace {

// Characters that no scoring rule looks at, so only the distance to the target counts.
constexpr std::string_view kNeutral23 = "一二三四五六七八九十一二三四五六七八九十一二三";

// The reflow as the cutter runs it, with the settings and protected terms of `config`.
std::vector<Cue> reflow(const std::vector<Cue>& cues, const Json& config) {
  // Settings and protected terms come from one config, so a test that adds a catalogue also
  // protects its names here. With an empty config the two built-in terms still apply.
  return reflow_subtitles(cues, clip_settings::RenderSettings::from_config(config).subtitle_reflow,
                          subtitle_protected_terms(config));
}

// Throws CutterError for an unsupported punctuation mode, which the settings test below relies on.
SubtitleDisplay display_of(const Json& config) {
  return subtitle_display_settings(clip_settings::RenderSettings::from_config(config));
}

// Sets nothing but rendering.subtitle_reflow, so keys that a case leaves out take their defaults.
Json config_with_reflow(Json reflow) {
  return Json{{"rendering", {{"subtitle_reflow", std::move(reflow)}}}};
}

// The zero-length and the blank piece are dropped before numbering. The lone 啊 stays a cue of its
// own, since 1 s separates it from its neighbours. It has no display text, so its number is
// skipped in the SRT: 1, 3 in the first case and 1, 2, 4 in the others.
TEST(CutterSubtitlesTest, ReflowMergesSplitsAndWritesTheSrt) {
  const std::vector<Cue> pieces = {
      {0.0, 2.0, "嗯，姐妹们今天给大家带来"},
      {2.1, 5.0, " 这款面霜，真的特别好用对吧 "},
      {6.0, 7.0, "啊"},
      {8.0, 9.0, "谢谢大家"},
      {9.5, 9.5, "没有时长"},
      {10.0, 11.0, "  "},
  };
  struct Case {
    Json reflow;
    std::string srt;
  } cases[] = {
      {Json::object(),
       "1\n00:00:00,000 --> 00:00:05,000\n姐妹们今天给大家带来这款面霜 真的特别好用对吧\n\n"
       "3\n00:00:08,000 --> 00:00:09,000\n谢谢大家\n"},
      // One line per screen: the screens share the group's time by their display weight
      // (14 and 8 characters of 5 s).
      {Json{{"lines_per_cue", 1}},
       "1\n00:00:00,000 --> 00:00:03,182\n姐妹们今天给大家带来这款面霜\n\n"
       "2\n00:00:03,182 --> 00:00:05,000\n真的特别好用对吧\n\n"
       "4\n00:00:08,000 --> 00:00:09,000\n谢谢大家\n"},
      // A merge gap below the pieces' gap of 0.1 s joins nothing: every piece is its own group.
      {Json{{"merge_gap_seconds", 0.05}, {"lines_per_cue", "1"}},
       "1\n00:00:00,000 --> 00:00:02,000\n姐妹们今天给大家带来\n\n"
       "2\n00:00:02,100 --> 00:00:05,000\n这款面霜 真的特别好用对吧\n\n"
       "4\n00:00:08,000 --> 00:00:09,000\n谢谢大家\n"},
  };
  // In the one-line case the raw parts have 17 and 8 characters, but 嗯 and the two commas are not
  // displayed and do not count. The first screen therefore ends at 5 × 14 / 22 = 3.182 s, not at 5
  // × 17 / 25 = 3.4 s.
  for (const auto& item : cases) {
    EXPECT_EQ(subtitles_to_srt(reflow(pieces, config_with_reflow(item.reflow))), item.srt)
        << item.reflow.dump();
  }

  // The cues themselves keep fillers and punctuation, which are removed only when the SRT is
  // written. The line break inside a cue becomes a space there, together with the comma before it.
  const auto reflowed = reflow(pieces, Json::object());
  ASSERT_EQ(reflowed.size(), 3u);
  EXPECT_EQ(reflowed[0], (Cue{0.0, 5.0, "嗯，姐妹们今天给大家带来这款面霜，\n真的特别好用对吧"}));
}

// The default gap is pinned from both sides: 0.2 s between pieces joins them, 0.3 s does not.
TEST(CutterSubtitlesTest, MergeGapIsInclusiveAndDisabledReflowKeepsTheCues) {
  const std::vector<Cue> close = {{0.0, 1.0, "一二三"}, {1.2, 2.0, "四五六"}};
  const std::vector<Cue> apart = {{0.0, 1.0, "一二三"}, {1.3, 2.0, "四五六"}};
  EXPECT_EQ(reflow(close, Json::object()), (std::vector<Cue>{{0.0, 2.0, "一二三四五六"}}));
  EXPECT_EQ(reflow(apart, Json::object()),
            (std::vector<Cue>{{0.0, 1.0, "一二三"}, {1.3, 2.0, "四五六"}}));
  // Overlapping pieces join too, and the group ends at the later end.
  EXPECT_EQ(reflow({{0.0, 3.0, "一二"}, {1.0, 2.0, "三"}}, Json::object()),
            (std::vector<Cue>{{0.0, 3.0, "一二三"}}));

  // With the reflow disabled even the zero-length cue and the untrimmed text pass through, so
  // later steps cannot count on positive durations or trimmed text.
  const std::vector<Cue> raw = {{0.0, 1.0, " 嗯 "}, {1.0, 1.0, "x"}};
  EXPECT_EQ(reflow(raw, config_with_reflow(Json{{"enabled", false}})), raw);
}

// Splitting starts above the maximum: 22 characters stay whole, 23 are cut. The rest must keep the
// minimum of 8, so the last position in the window is 23 - 8 = 15, although the target is 16.
// Whitespace is removed before counting, and empty text gives no parts.
TEST(CutterSubtitlesTest, SplitKeepsBothPartsAtTheMinimumAndPrefersNaturalBreaks) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    std::vector<std::string> parts;
  } cases[] = {
      {"一二三四五六七八九十一二三四五六七八九十一二",
       {},
       {"一二三四五六七八九十一二三四五六七八九十一二"}},
      {std::string(kNeutral23), {}, {"一二三四五六七八九十一二三四五", "六七八九十一二三"}},
      {" 一二 三\n四 ", {}, {"一二三四"}},
      // After the comma (position 10) beats position 15, nearer the target but before 的.
      {"一二三四五六七八九，一二三四五的六七八九十一二",
       {},
       {"一二三四五六七八九，", "一二三四五的六七八九十一二"}},
      // The alias covers the whole window 8..15: the split looks at every position instead.
      {"一二三四五六七雅诗兰黛小棕瓶精华一二三四五六七",
       {"雅诗兰黛小棕瓶精华"},
       {"一二三四五六七雅诗兰黛小棕瓶精华", "一二三四五六七"}},
      {"一二三四五六七雅诗兰黛小棕瓶精华一二三四五六七",
       {},
       {"一二三四五六七雅诗兰黛小棕瓶精", "华一二三四五六七"}},
      // Nothing but one long term: no break is allowed at all.
      {"一二三四五六七八九十一二三四五六七八九十一二三四",
       {"一二三四五六七八九十一二三四五六七八九十一二三四"},
       {"一二三四五六七八九十一二三四五六七八九十一二三四"}},
      {"", {}, {}},
  };
  // The three numbers are target, minimum and maximum, in that order. Neither limit is absolute
  // once terms are protected: the alias case leaves a rest of 7 characters, and the single long
  // term stays whole at 24.
  for (const auto& item : cases) {
    EXPECT_EQ(split_subtitle_text(item.text, 16, 8, 22, item.terms), item.parts) << item.text;
  }
  // A short window: 12 characters with a maximum of 10 keep 4 for the rest.
  EXPECT_EQ(split_subtitle_text("一二三四五六七八九十一二", 8, 4, 10, {}),
            (std::vector<std::string>{"一二三四五六七八", "九十一二"}));
}

// The position is the number of characters before the cut. The first case matches no rule and
// shows the price of distance: 11 characters from the target cost 18.7, or 1.7 each. The other
// cases cut exactly at the target, so their scores are the sum of the rules alone.
TEST(CutterSubtitlesTest, BoundaryScoreAddsEveryRuleThatApplies) {
  struct Case {
    std::string text;
    int position;
    int target;
    double score;
  } cases[] = {
      {"一二三四五六七八九十", 5, 16, -18.7},
      {"我们好，然后", 4, 4, 142.0},         // after a comma, before a clause marker
      {"真的好用对吧你看", 6, 6, 122.0},     // phrase ending, 吧, clause marker; too early for 你
      {"一二三四五六七八我们", 8, 8, 18.0},  // someone addressed from position 8 on
      {"一二的", 2, 2, -85.0},
      {"一二比较", 2, 2, -65.0},
      {"一就二", 2, 2, -70.0},
      {"一我二", 2, 2, -32.0},
      {"好的二", 2, 2, 18.0},
  };
  for (const auto& item : cases) {
    EXPECT_NEAR(subtitle_boundary_score(item.text, item.position, item.target), item.score, 1e-9)
        << item.text << " @" << item.position;
  }
}

// The built-in terms come first, then the display name, the strong aliases and the plain aliases,
// each trimmed. The blank alias, the one-letter alias, the number and the entry that is not an
// object are skipped without an error.
TEST(CutterSubtitlesTest, ProtectedTermsComeFromTheCatalogue) {
  const Json config = Json::parse(R"({"products": {"catalog": {
      "face": {"display_name": " 小棕瓶 ", "strong_aliases": ["雅诗兰黛小棕瓶", "x", " "],
               "aliases": [" 精华液 ", 5]},
      "plain": {"display_name": ""},
      "broken": "text"}}})");
  EXPECT_EQ(subtitle_protected_terms(config),
            (std::vector<std::string>{"产品", "消费者", "小棕瓶", "雅诗兰黛小棕瓶", "精华液"}));
  EXPECT_EQ(subtitle_protected_terms(Json::object()), (std::vector<std::string>{"产品", "消费者"}));

  // The set holds positions inside a match, not its ends: 产品 at 0 and 3 forbids 1 and 4, while 2
  // and 3 stay open for a cut.
  EXPECT_EQ(subtitle_protected_boundaries("产品好产品", {"产品"}), (std::set<int>{1, 4}));
  // Overlapping matches count. The term is found at 0 and again at 1, and a search that jumped
  // past the first match would leave position 2 open.
  EXPECT_EQ(subtitle_protected_boundaries("哈哈哈", {"哈哈"}), (std::set<int>{1, 2}));
  EXPECT_EQ(subtitle_protected_boundaries("一二三", {"四五"}), std::set<int>{});
}

// The text has 23 characters, so it has to be split, and the only good distance would fall inside
// the alias. The cut moves to position 16, after the alias. Both lines share one cue, so it keeps
// the full 23 s and the break shows as a space.
TEST(CutterSubtitlesTest, ReflowNeverCutsACatalogueAlias) {
  const Json config = Json::parse(
      R"({"products": {"catalog": {"face": {"display_name": "面霜", "aliases": ["雅诗兰黛小棕瓶精华"]}}}})");
  const std::vector<Cue> cues = {{0.0, 23.0, "一二三四五六七雅诗兰黛小棕瓶精华一二三四五六七"}};
  EXPECT_EQ(subtitles_to_srt(reflow(cues, config)),
            "1\n00:00:00,000 --> 00:00:23,000\n一二三四五六七雅诗兰黛小棕瓶精华 一二三四五六七\n");
}

// A clause made only of fillers disappears. A filler attached to other words goes only in some
// places: before 我们 it is dropped, before 好的 and at the end of 很好啊 it stays. In space mode the
// decimal point and the percent sign count as punctuation too, while keep mode leaves both.
TEST(CutterSubtitlesTest, DisplayTextDropsFillersAndShowsPunctuationAsSpaces) {
  struct Case {
    std::string value;
    PunctuationMode mode;
    bool remove_fillers;
    std::vector<std::string> fillers;
    std::string display;
  } cases[] = {
      {"嗯，我们今天", PunctuationMode::space, true, {}, "我们今天"},
      {"嗯我们", PunctuationMode::space, true, {}, "我们"},
      {"嗯嗯嗯我们走", PunctuationMode::space, true, {}, "我们走"},
      {"嗯好的", PunctuationMode::space, true, {}, "嗯好的"},
      {"很好啊", PunctuationMode::space, true, {}, "很好啊"},
      {"对啊，嗯嗯，好的", PunctuationMode::space, true, {}, "对啊 好的"},
      {"啊啊 嗯", PunctuationMode::space, true, {}, ""},
      {"嗯，我们", PunctuationMode::space, false, {}, "嗯 我们"},
      {"那个，就是说嗯，好", PunctuationMode::space, true, {" 那个 ", ""}, "就是说嗯 好"},
      {"第一行，\n第二行", PunctuationMode::space, true, {}, "第一行 第二行"},
      {"3.5元", PunctuationMode::space, true, {}, "3 5元"},
      {"只要50%！", PunctuationMode::space, true, {}, "只要50"},
      {"《面霜》“好用”", PunctuationMode::space, true, {}, "面霜 好用"},
      {"嗯，3.5元，50%", PunctuationMode::keep, true, {}, "，3.5元，50%"},
      {"  第一行 \n 第二行 ", PunctuationMode::keep, true, {}, "第一行 第二行"},
  };
  // Configured filler words are trimmed and blank ones ignored, so " 那个 " still matches the first
  // clause.
  for (const auto& item : cases) {
    EXPECT_EQ(subtitle_display_text(item.value, {item.mode, item.remove_fillers, item.fillers}),
              item.display)
        << item.value;
  }
  // Only the filler goes and the outer spaces are trimmed. The comma stays, because punctuation is
  // handled later by subtitle_display_text.
  EXPECT_EQ(remove_spoken_fillers("  嗯，很好啊  "), "，很好啊");
  EXPECT_EQ(remove_spoken_fillers(""), "");
}

// A list entry that is not a string is skipped, but an unknown punctuation mode is an error that
// names the full setting.
TEST(CutterSubtitlesTest, DisplaySettingsAndUnknownPunctuationMode) {
  const auto display = display_of(Json::parse(
      R"({"rendering": {"subtitle_punctuation": "keep", "remove_spoken_fillers": false,
                        "spoken_filler_words": ["那个", 3]}})"));
  EXPECT_EQ(display.punctuation, PunctuationMode::keep);
  EXPECT_FALSE(display.remove_fillers);
  EXPECT_EQ(display.filler_words, (std::vector<std::string>{"那个"}));
  EXPECT_EQ(display_of(Json::object()).punctuation, PunctuationMode::space);

  for (const Json& mode : {Json("none"), Json("")}) {
    try {
      display_of(Json{{"rendering", {{"subtitle_punctuation", mode}}}});
      // Reached only if nothing was thrown; without it a mode accepted by mistake would pass the
      // test.
      ADD_FAILURE() << mode.dump();
    } catch (const CutterError& error) {
      EXPECT_STREQ(error.what(), "rendering.subtitle_punctuation只能是space或keep");
    }
  }
}

// A number is the cue's place in the input, not a count of written blocks, so dropping the first
// cue makes the SRT start at 2. Blocks are separated by a blank line, and if no cue has display
// text the result is empty.
TEST(CutterSubtitlesTest, SrtNumbersSkipCuesWithoutDisplayText) {
  const std::vector<Cue> cues = {{0.0, 1.0, "嗯嗯"}, {1.0, 2.5, "好的"}, {2.5, 3.0, "，。"}};
  EXPECT_EQ(subtitles_to_srt(cues), "2\n00:00:01,000 --> 00:00:02,500\n好的\n");
  EXPECT_EQ(subtitles_to_srt(cues, {.punctuation = PunctuationMode::keep, .remove_fillers = false}),
            "1\n00:00:00,000 --> 00:00:01,000\n嗯嗯\n\n"
            "2\n00:00:01,000 --> 00:00:02,500\n好的\n\n"
            "3\n00:00:02,500 --> 00:00:03,000\n，。\n");
  EXPECT_EQ(subtitles_to_srt({{0.0, 1.0, "嗯"}}), "");
  EXPECT_EQ(subtitles_to_srt({}), "");
}

// Rounding to milliseconds happens before the split into fields, so 59.9999 carries into the
// minute. Halves go to the even value: 0.5 ms gives 0 and 1.5 ms gives 2. Hours may grow past two
// digits. The huge value is beyond a 64-bit integer even in seconds, so it has to be capped before
// conversion; negative values and NaN become zero.
TEST(CutterSubtitlesTest, SrtTimestamps) {
  struct Case {
    double seconds;
    std::string text;
  } cases[] = {
      {3725.5, "01:02:05,500"},   {-1.0, "00:00:00,000"},         {0.0005, "00:00:00,000"},
      {0.0015, "00:00:00,002"},   {59.9999, "00:01:00,000"},      {360000.0, "100:00:00,000"},
      {9.3e18, "9999:59:59,999"}, {std::nan(""), "00:00:00,000"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(srt_timestamp(item.seconds), item.text) << item.seconds;
  }
}

}  // namespace
}  // namespace vosketra::cutter
