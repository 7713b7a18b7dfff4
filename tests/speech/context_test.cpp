/*
 * Checks how lines from earlier transcripts are chosen, cleaned and turned into prompt text for a
 * later segment. The lookup tests write transcript files into temporary segment folders and ask
 * for the lines preceding a given transcript path. The remaining tests work on paths or JSON in
 * memory.
 */
#include "speech/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::context {
namespace {

namespace fs = std::filesystem;

// A transcript with `count` lines "第N句" of 2 s each.
void write_transcript(const fs::path& folder, int count) {
  Json lines = Json::array();
  for (int index = 0; index < count; ++index) {
    // Starts count from zero and the text from one, so index 14 gives start 28.0, end 29.5 and
    // "第15句".
    lines.push_back(Json{{"start", index * 2.0},
                         {"end", index * 2.0 + 1.5},
                         {"text", "第" + std::to_string(index + 1) + "句"}});
  }
  fs::create_directories(folder);
  testing::write_file(folder / "transcript.json",
                      json_text::dump_pretty(Json{{"segments", lines}}));
}

TEST(SegmentNumber, OnlySegmentFoldersWithDigitsHaveOne) {
  // -1 stands for no number. The prefix is case-sensitive and digits alone may follow it; twenty
  // nines exceed a 64-bit integer and also give -1 instead of wrapping.
  struct Case {
    std::string name;
    std::int64_t number;
  } cases[] = {
      {"segment_0002", 2},   {"segment_12", 12},
      {"segment_final", -1}, {"segment_", -1},
      {"segment_1a", -1},    {"clip_0001", -1},
      {"Segment_0001", -1},  {"segment_99999999999999999999", -1},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(segment_number(fs::path("/s/processed") / item.name), item.number) << item.name;
  }
}

TEST(PreviousTranscriptSegments, TakesTheTailOfTheNearestUsableEarlierSegment) {
  testing::TempDir session;
  const fs::path processed = session / "processed";
  write_transcript(processed / "segment_0003", 30);
  fs::create_directories(processed / "segment_0004");  // no transcript yet
  write_transcript(processed / "segment_0005", 2);
  write_transcript(processed / "segment_final", 5);
  write_transcript(processed / "segment_0001", 3);

  const Json lines =
      previous_transcript_segments(processed / "segment_0005" / "transcript.json", 16);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(
      json_text::dump_compact(lines[0]),
      R"({"start":28.0,"end":29.5,"text":"第15句","id":"P-16","source_segment":"segment_0003"})");
  // Ids count back from the current segment: P-1 is the line right before it, and P-16 the oldest
  // one returned.
  EXPECT_EQ(lines[15]["id"], "P-1");
  EXPECT_EQ(lines[15]["text"], "第30句");

  // The folder of segment 2 does not exist; its number in the path is enough. Segment 1 has just
  // three lines, so fewer than 16 come back.
  const Json short_tail =
      previous_transcript_segments(processed / "segment_0002" / "transcript.json", 16);
  ASSERT_EQ(short_tail.size(), 3u);
  EXPECT_EQ(short_tail[0]["id"], "P-3");
  EXPECT_EQ(short_tail[2]["id"], "P-1");
  EXPECT_EQ(short_tail[2]["source_segment"], "segment_0001");

  // Nothing is returned when no earlier segment exists, when the limit is zero, or when the folder
  // has no number to compare with.
  EXPECT_TRUE(
      previous_transcript_segments(processed / "segment_0001" / "transcript.json", 16).empty());
  EXPECT_TRUE(
      previous_transcript_segments(processed / "segment_0005" / "transcript.json", 0).empty());
  EXPECT_TRUE(
      previous_transcript_segments(processed / "segment_final" / "transcript.json", 16).empty());
}

TEST(PreviousTranscriptSegments, SkipsBrokenEarlierTranscripts) {
  testing::TempDir session;
  const fs::path processed = session / "processed";
  // Only segment 1 is usable. The later ones hold invalid JSON, an array instead of an object, and
  // a line with blank text, and each is passed over without an error.
  write_transcript(processed / "segment_0001", 2);
  fs::create_directories(processed / "segment_0002");
  testing::write_file(processed / "segment_0002" / "transcript.json", "{broken");
  fs::create_directories(processed / "segment_0003");
  testing::write_file(processed / "segment_0003" / "transcript.json", "[1, 2]");
  fs::create_directories(processed / "segment_0004");
  testing::write_file(processed / "segment_0004" / "transcript.json",
                      R"({"segments": [{"start": 1, "end": 2, "text": "  "}]})");
  const Json lines =
      previous_transcript_segments(processed / "segment_0005" / "transcript.json", 4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["source_segment"], "segment_0001");
}

TEST(NormalizeContextSegments, CleansAndKeepsTheLastLines) {
  const Json stored = Json::parse(R"([
    {"start": 1.23456, "end": 0.5, "text": " 结束\u3000早于 开始 "},
    "not a line",
    {"text": "没有时间"},
    {"start": "x", "end": 2, "text": "坏时间"},
    {"start": 3, "end": 4, "text": "\n"},
    {"start": 5, "end": 6.0005, "text": "最后"}
  ])");
  EXPECT_EQ(json_text::dump_compact(normalize_context_segments(stored, 10)),
            R"([{"start":1.235,"end":1.235,"text":"结束 早于 开始"},)"
            R"({"start":0.0,"end":0.0,"text":"没有时间"},{"start":5.0,"end":6.0,"text":"最后"}])");
  EXPECT_EQ(normalize_context_segments(stored, 1).size(), 1u);
  // Input that is not an array gives an empty result.
  EXPECT_TRUE(normalize_context_segments(Json::object(), 5).empty());
}

TEST(ContextPromptText, OneLinePerContextLine) {
  const Json lines = Json::parse(
      R"([{"start": 12, "end": 15.5, "text": "上一段"}, {"start": 16.25, "end": 18, "text": "结尾"}])");
  // Times are padded to three decimals, and line breaks stand only between lines, with none at the
  // end.
  EXPECT_EQ(context_prompt_text(lines), "[上段 12.000-15.500] 上一段\n[上段 16.250-18.000] 结尾");
  EXPECT_EQ(context_prompt_text(Json::array()), "");
}

}  // namespace
}  // namespace vosketra::context
