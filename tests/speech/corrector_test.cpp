/*
 * Drives the transcript corrector end to end against a fake chat service, with a temporary
 * directory for files and scripted time for waits. A test writes a transcript.json, queues model
 * replies, runs the correction, and then checks the returned report, the files beside the
 * transcript, the prompts that were sent and the log. Replies must be queued before the run that
 * consumes them. Request counts, log records and elapsed time build up within one test, so tests
 * with several runs compare against values taken beforehand. Line selection, transcript reading
 * and settings parsing are also called directly, without a model.
 */
#include "speech/corrector.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_chat_service.hpp"
#include "support/captured_log.hpp"
#include "support/direct_model_test.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::corrector {
namespace {

using testing::FakeChatReply;
using testing::TempDir;

// Compared byte for byte with the end of the repeated prompt, so a change to the corrector's
// wording has to be made here too.
constexpr std::string_view kRepair =
    "上一次校对输出未通过JSON结构校验。请重新返回全部ID的完整JSON，不得添加Markdown或解释。";

// The stored id is 0 on purpose: the corrector numbers lines by position from 1, and replies in
// these tests use those numbers. Keys in extra replace the defaults, which is how a test that
// skips reading the file sets real ids.
Json line(double start, double end, const std::string& text, const Json& extra = Json::object()) {
  Json value = {
      {"id", 0}, {"start", start}, {"end", end}, {"duration", end - start}, {"text", text}};
  value.update(extra);
  return value;
}

// The top-level text stays empty, so a filled text after a run can only have come from the
// corrector joining its lines.
Json transcript_of(const Json& lines) {
  return {{"schema_version", 1},
          {"status", "completed"},
          {"text", ""},
          {"segment_count", lines.size()},
          {"segments", lines}};
}

// Ids are Json rather than integers so that a reply can carry "1" or 2.0, and a vector of pairs
// keeps the given order, which lets a test send ids the wrong way round.
std::string reply_with(const std::vector<std::pair<Json, std::string>>& items) {
  Json segments = Json::array();
  for (const auto& [id, text] : items) {
    segments.push_back({{"id", id}, {"text", text}});
  }
  return json_text::dump_compact(Json{{"segments", segments}});
}

// The directory, fake service, log and scripted time used below are inherited from
// DirectModelTest. The helpers here only shape input for them.
class CorrectorTest : public testing::DirectModelTest {
 protected:
  // The merge is shallow: a key in correction_extra replaces the whole value of that key. The two
  // learning files point into the test directory, where they do not exist unless a test writes
  // them.
  Json config(const Json& correction_extra = Json::object()) const {
    Json correction = {{"enabled", true},
                       {"provider", "deepseek"},
                       {"model", "deepseek-test"},
                       {"learned_vocabulary_file", (dir_ / "rules.json").string()},
                       {"auto_learning", {{"observation_file", (dir_ / "obs.json").string()}}}};
    correction.update(correction_extra);
    return {{"commercial", {{"mode", "direct_dev"}}},
            {"analysis", {{"provider", "doubao"}, {"base_url", service_.base_url() + "/"}}},
            {"correction", correction}};
  }

  // The layout session/processed/<segment>/transcript.json matters: a session run finds its
  // transcripts there, and a segment finds its predecessor's lines in the neighbouring folder.
  std::filesystem::path write_transcript(const std::string& segment, const Json& lines) {
    const auto folder = dir_ / "session" / "processed" / segment;
    std::filesystem::create_directories(folder);
    testing::write_file(folder / "transcript.json", json_text::dump_pretty(transcript_of(lines)));
    return folder / "transcript.json";
  }

  // One scripted object fills both slots, so waits requested by the corrector show up in its
  // elapsed and sleeps counters instead of taking real time.
  Timing timing() { return {&time_, &time_}; }

  // Matches a substring, so tests can leave out the variable end of a message, such as a path.
  bool logged(const std::string& needle) {
    for (const auto& [level, message] : log_->records()) {
      if (message.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(CorrectorTest, CorrectsOneLineAndWritesBackupReportTextAndSubtitles) {
  const auto path = write_transcript(
      "segment_0001",
      Json::array({line(0, 1.5, "这款粉底夜很好用"), line(1.5, 3.25, "今天 特价, 九十九")}));
  // Has to be read before the run, because the run rewrites transcript.json in place and the
  // backup is compared with the untouched bytes.
  const std::string original = testing::read_file(path);
  service_.enqueue(
      FakeChatReply::content(reply_with({{1, "这款粉底液很好用"}, {2, "今天特价，九十九"}})));

  const Json report = correct_transcript(path, config(), logger_, {}, timing());

  EXPECT_EQ(testing::read_file(path.parent_path() / "transcript_whisper.json"), original);
  EXPECT_EQ(report["status"], "completed");
  // Both lines count: the first has one character replaced, the second loses its spaces.
  EXPECT_EQ(report["changed_segment_count"], 2);
  EXPECT_EQ(report["changes"][0], (Json{{"id", 1},
                                        {"start", 0.0},
                                        {"end", 1.5},
                                        {"before", "这款粉底夜很好用"},
                                        {"after", "这款粉底液很好用"}}));
  EXPECT_EQ(report["requests"][0]["model"], "deepseek-test");
  EXPECT_EQ(report["requests"][0]["attempt"], 1);
  EXPECT_EQ(report["requests"][0]["usage"]["total_tokens"], 18);
  EXPECT_EQ(report["selection"],
            (Json{{"mode", "all"}, {"candidate_count", 2}, {"selected_count", 2}}));
  // Collects the keys to check their order as well as their presence. This works because Json
  // keeps insertion order, so moving a field in the report breaks the comparison.
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "strategy_version", "status", "source_transcript",
                      "source_backup", "segment_count", "selected_segment_count", "selection",
                      "changed_segment_count", "learned_vocabulary_change_count",
                      "learned_vocabulary_changes", "changes", "batch_count", "context_segments",
                      "glossary_count", "requests", "completed_at", "completed_at_utc"}));
  EXPECT_EQ(json_text::read_file(path.parent_path() / "correction.json"), report);
  // Times become hours, minutes, seconds and milliseconds, so 3.25 is written as 00:00:03,250. A
  // blank line separates the entries, and the last one ends with a single newline.
  EXPECT_EQ(testing::read_file(path.parent_path() / "subtitle.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\n这款粉底液很好用\n\n"
            "2\n00:00:01,500 --> 00:00:03,250\n今天特价，九十九\n");
  EXPECT_EQ(testing::read_file(path.parent_path() / "transcript.txt"),
            "[00:00:00,000 --> 00:00:01,500] 这款粉底液很好用\n"
            "[00:00:01,500 --> 00:00:03,250] 今天特价，九十九\n");
  const Json stored = json_text::read_file(path);
  EXPECT_EQ(stored["text"], "这款粉底液很好用 今天特价，九十九");
  EXPECT_EQ(stored["correction"]["provider"], "deepseek");
  EXPECT_EQ(stored["correction"]["source_backup"], "transcript_whisper.json");

  const auto sent = service_.completions();
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0].json();
  EXPECT_EQ(body["model"], "deepseek-test");
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}}));
  // The lines are normalised before they are sent: the ASCII comma of the second line has become a
  // full-width one, while the spaces around it are still there for the model to fix.
  EXPECT_EQ(sent[0].last_message(),
            "需要校对并返回的字幕：\n[1] [0.000-1.500] 这款粉底夜很好用\n"
            "[2] [1.500-3.250] 今天 特价， 九十九");

  // A second run reuses the report; forcing corrects again and keeps the first backup.
  EXPECT_EQ(correct_transcript(path, config(), logger_, {}, timing()), report);
  // The count is still one, so the second report came from the stored result and not from a new
  // answer.
  EXPECT_EQ(service_.completions().size(), 1u);
  EXPECT_TRUE(logged("跳过已完成字幕校对："));
  service_.enqueue(
      FakeChatReply::content(reply_with({{1, "这款粉底液很好用"}, {2, "今天特价，九十九"}})));
  // The forced run starts from the already corrected transcript, not from the backup. The same
  // reply therefore changes nothing and the count is 0, where the first run had 2.
  EXPECT_EQ(correct_transcript(path, config(), logger_, {.force = true},
                               timing())["changed_segment_count"],
            0);
  // If a forced run refreshed the backup, the corrected text would replace the only copy of the
  // raw transcript.
  EXPECT_EQ(testing::read_file(path.parent_path() / "transcript_whisper.json"), original);
}

TEST_F(CorrectorTest, ARefusedReplyIsRepeatedWithTheRepairSentenceAfterABackOff) {
  // In order: ids swapped, id 2 missing, an extra key at the top level, an extra key inside a
  // segment, a Markdown fence, and no content. Even valid texts are refused when the structure
  // around them differs.
  const std::vector<FakeChatReply> refused = {
      FakeChatReply::content(reply_with({{2, "乙"}, {1, "甲"}})),
      FakeChatReply::content(reply_with({{1, "甲"}})),
      FakeChatReply::content(
          R"({"segments": [{"id": 1, "text": "甲"}, {"id": 2, "text": "乙"}], "reason": "x"})"),
      FakeChatReply::content(
          R"({"segments": [{"id": 1, "text": "甲", "reason": "x"}, {"id": 2, "text": "乙"}]})"),
      FakeChatReply::content("```json {} ```"),
      FakeChatReply::empty_content(),
  };
  for (const auto& first : refused) {
    // Each round needs its own folder, since a report left by the round before would make the
    // corrector skip the request.
    TempDir folder;
    const auto path = folder / "transcript.json";
    testing::write_file(path, json_text::dump_pretty(transcript_of(
                                  Json::array({line(0, 1, "甲一"), line(1, 2, "乙二")}))));
    service_.enqueue(first);
    // Ids are compared by value: the string "1" and the float 2.0 are accepted as 1 and 2.
    service_.enqueue(FakeChatReply::content(reply_with({{"1", "甲"}, {2.0, "乙"}})));
    // The service and the clock are shared by the rounds, so the checks below use differences from
    // these two values.
    const int sleeps = time_.sleeps;
    const auto before = service_.completions().size();

    const Json report = correct_transcript(path, config(), logger_, {}, timing());

    const auto sent = service_.completions();
    ASSERT_EQ(sent.size(), before + 2) << first.json.dump();
    EXPECT_FALSE(sent[before].last_message().ends_with(kRepair));
    // The repair sentence comes last, after a blank line, and only in the second request. The
    // first prompt must not contain it.
    EXPECT_TRUE(
        sent[before + 1].last_message().ends_with(std::string("\n\n") + std::string(kRepair)));
    EXPECT_EQ(report["requests"][0]["attempt"], 2);
    // One refused reply costs one wait, taken between the two requests.
    EXPECT_EQ(time_.sleeps, sleeps + 1);
  }
  EXPECT_TRUE(logged("字幕校对失败，准备重试："));
  EXPECT_TRUE(logged("DeepSeek返回的字幕ID或顺序发生变化"));
}

// A transport failure says nothing about the shape of a reply, so the prompt is repeated
// unchanged. A rejected key would fail again in the same way, so it ends the run at once.
TEST_F(CorrectorTest, TransportFailuresAreRetriedWithoutRepairAndAuthenticationIsNot) {
  const auto path = write_transcript("segment_0001", Json::array({line(0, 1, "甲一")}));
  service_.enqueue(FakeChatReply::status_error(429));
  service_.enqueue(FakeChatReply::status_error(500));
  service_.enqueue(FakeChatReply::content(reply_with({{1, "甲"}})));
  const Json report = correct_transcript(path, config(), logger_, {}, timing());
  EXPECT_EQ(report["requests"][0]["attempt"], 3);
  EXPECT_FALSE(service_.completions().back().last_message().ends_with(kRepair));
  // The wait doubles: 2 seconds after the 429 and 4 after the 500. The third attempt succeeds and
  // adds none, which gives 6.
  EXPECT_EQ(time_.elapsed, std::chrono::seconds(2 + 4));

  service_.enqueue(FakeChatReply::status_error(401));
  const auto before = service_.completions().size();
  try {
    // Without force the report from the successful run above would be returned and the 401 would
    // never be requested.
    correct_transcript(path, config(), logger_, {.force = true}, timing());
    FAIL();
  } catch (const CorrectionError& error) {
    EXPECT_STREQ(error.what(), "DeepSeek API Key无效或已失效");
  }
  EXPECT_EQ(service_.completions().size(), before + 1);
}

TEST_F(CorrectorTest, AllAttemptsFailingAbortsWithTheLastErrorAndWritesNothingButTheBackup) {
  const auto path = write_transcript("segment_0001", Json::array({line(0, 1, "甲一")}));
  const std::string original = testing::read_file(path);
  // A default reply answers however many requests arrive, so the same setup serves both cases.
  service_.set_default_reply(FakeChatReply::status_error(500));
  struct Case {
    int attempts;
    std::size_t requests;
    std::chrono::seconds waited;
  };
  // With 0 attempts nothing is sent, yet the run still fails with the same message. With 5
  // attempts there are four waits of 2, 4, 8 and 8 seconds, 22 in total: the wait is capped at 8
  // and none follows the last attempt.
  for (const auto& item : std::vector<Case>{{0, 0, std::chrono::seconds(0)},
                                            {5, 5, std::chrono::seconds(2 + 4 + 8 + 8)}}) {
    const auto before = service_.completions().size();
    const auto started = time_.elapsed;
    try {
      // No force is needed in the second round, because a failed run leaves no report that could
      // be reused.
      correct_transcript(path, config({{"retry_attempts", item.attempts}}), logger_, {}, timing());
      FAIL();
    } catch (const CorrectionError& error) {
      // Only the beginning is compared, since the message goes on with the text of the last error.
      EXPECT_TRUE(
          std::string(error.what())
              .starts_with("DeepSeek字幕校对失败，已重试" + std::to_string(item.attempts) + "次："))
          << error.what();
    }
    EXPECT_EQ(service_.completions().size() - before, item.requests);
    EXPECT_EQ(time_.elapsed - started, item.waited);
  }
  EXPECT_EQ(testing::read_file(path), original);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "correction.json"));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "subtitle.srt"));
  // The backup is made before the model has answered, so it exists even when every attempt fails.
  // The transcript itself is replaced only after success.
  EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "transcript_whisper.json"));
}

TEST_F(CorrectorTest, ReadingKeepsStoredPositionsAsIdsAndRefusesUnusableFiles) {
  // Of the seven entries, four are unusable: the second has no length, the fourth starts before
  // zero, the fifth has blank text and the sixth is not an object.
  const auto path = write_transcript(
      "segment_0001", Json::array({line(0, 1, " a,b "), line(1, 1, "同一时刻"),
                                   line(1, 2.00049, "三"), line(-1, 2, "负"), line(2, 3, "  "),
                                   Json("x"), line(3, 4, "四", {{"avg_logprob", -0.1}})}));
  const auto [resolved, document] = read_transcript(path);
  std::vector<std::int64_t> ids;
  for (const auto& item : document["segments"]) {
    ids.push_back(item["id"]);
  }
  // Ids are positions in the stored array counted from 1, and dropped entries leave gaps.
  // Renumbering to 1, 2, 3 would break the link back to the file.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 7}));
  // The text is trimmed and its ASCII comma becomes a full-width one.
  EXPECT_EQ(document["segments"][0]["text"], "a，b");
  // Times are rounded to milliseconds, so 2.00049 becomes 2.0, and the duration agrees with the
  // rounded end.
  EXPECT_EQ(document["segments"][1]["end"], 2.0);
  EXPECT_EQ(document["segments"][1]["duration"], 1.0);
  // Fields the reader does not need itself are carried along; the confidence values are used later
  // to choose risky lines.
  EXPECT_EQ(document["segments"][2]["avg_logprob"], -0.1);

  // The first input breaks off on its second line, which is the line the message names. The last
  // is well formed, but its only segment has no length, so nothing is left after filtering.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n\"a\": ", "字幕JSON格式错误：第2行"},
      {"[]", "字幕根节点必须是JSON对象"},
      {"{\"segments\": {}}", "字幕缺少segments数组"},
      {"{\"segments\": [{\"start\": 0, \"end\": 0, \"text\": \"x\"}]}", "字幕中没有可校对内容"},
  };
  for (const auto& [content, message] : cases) {
    testing::write_file(dir_ / "bad.json", content);
    try {
      read_transcript(dir_ / "bad.json");
      ADD_FAILURE() << content;
    } catch (const CorrectionError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          read_transcript(dir_ / "missing.json");
        } catch (const CorrectionError& error) {
          EXPECT_EQ(error.what(), "字幕文件不存在：" + (dir_ / "missing.json").string());
          throw;
        }
      },
      CorrectionError);
}

TEST_F(CorrectorTest, SelectiveModeRanksRiskyLinesUpToTheCap) {
  Json lines = Json::array();
  for (int i = 0; i < 10; ++i) {
    // Ids are set here because the selection is called directly, without the reading step that
    // would number the lines. Index 2 below is therefore id 3.
    lines.push_back(line(i, i + 1, "普通的一句话", {{"id", i + 1}}));
  }
  lines[2]["avg_logprob"] = -0.85;          // risk 0.5
  lines[4]["text"] = "今天的价格很划算";    // keyword hit: 0.75
  lines[5]["text"] = "看不清□的字";         // suspicious: 4.0
  lines[6]["avg_word_probability"] = 0.85;  // risk 0.5 (0.9 - 0.85 = 0.05 below the threshold)
  lines[6]["text"] = "价格";                // and a keyword hit: 1.25
  lines[7]["avg_logprob"] = -0.85;          // risk 0.5
  lines[8]["avg_logprob"] = "x";
  // The mode is trimmed and lower-cased. The blank keyword has to be dropped: reduced to an empty
  // string it would be found in every line and make all ten of them candidates.
  const Json selective = {{"mode", " Selective "}, {"risk_keywords", {"价格", " "}}};

  struct Case {
    Json extra;
    std::vector<int> ids;
  };
  // Lines are picked by risk but returned in transcript order. A ratio of 0.2 allows 2 of 10
  // lines, so ids 6 (4.0) and 7 (1.25) win. A minimum above the cap raises it, and when the five
  // candidates do not fill it, the earliest other lines do: a minimum of 6 adds id 1, and 7 adds
  // ids 1 and 2. The ratio of 5 is clamped to 1.
  const std::vector<Case> cases = {
      {Json::object(), {3, 5, 6, 7}},  // cap 4 of 5 candidates; 3 and 8 tie, 3 is earlier
      {{{"maximum_selected_ratio", 0.2}}, {6, 7}},
      {{{"minimum_selected_segments", 6}}, {1, 3, 5, 6, 7, 8}},
      {{{"minimum_selected_segments", 7}, {"maximum_selected_ratio", 5}}, {1, 2, 3, 5, 6, 7, 8}},
  };
  for (const auto& item : cases) {
    // A fresh copy for each case keeps one case's limits out of the next.
    Json correction = selective;
    correction.update(item.extra);
    const auto [selected, record] = select_segments_for_correction(
        lines, correction_settings(Json{{"correction", correction}}));
    std::vector<int> ids;
    for (const auto& chosen : selected) {
      ids.push_back(chosen["id"]);
    }
    EXPECT_EQ(ids, item.ids) << item.extra.dump();
    // Candidates are counted before the cap and without the filler lines, so the count is 5 in
    // each case. Id 9 is not among them because its confidence value is not a number.
    EXPECT_EQ(record["candidate_count"], 5);
    EXPECT_EQ(record["total_count"], 10);
  }
  // Without keywords id 5 is no longer a candidate, while id 7 stays through its word probability,
  // which leaves 4. The ratio is recorded as the clamped 1.0 and not as the configured 3.
  const auto [_, record] = select_segments_for_correction(
      lines, correction_settings(
                 Json{{"correction", {{"mode", "selective"}, {"maximum_selected_ratio", 3}}}}));
  EXPECT_EQ(record, (Json{{"mode", "selective"},
                          {"candidate_count", 4},
                          {"selected_count", 4},
                          {"total_count", 10},
                          {"confidence_threshold", 0.9},
                          {"maximum_selected_ratio", 1.0}}));
}

TEST_F(CorrectorTest, BatchesCarryContextAndThePreviousSegmentOpensTheFirst) {
  // Has to exist before segment_0002 is corrected, as its lines are read from disk as context.
  write_transcript("segment_0001",
                   Json::array({line(5, 6, "上段倒数第二"), line(6, 7.5, "上段最后")}));
  Json lines = Json::array();
  for (int i = 0; i < 5; ++i) {
    lines.push_back(line(i, i + 1, "第" + std::to_string(i + 1) + "句"));
  }
  const auto path = write_transcript("segment_0002", lines);
  // A responder is needed instead of queued replies because the ids expected back differ from
  // batch to batch.
  service_.set_responder([](const Json& body) {
    // Echo the lines of the batch unchanged.
    const std::string user = body["messages"][1]["content"];
    const auto start = user.find("需要校对并返回的字幕：");
    // The block ends at the blank line before the following context. The last batch has no such
    // context, so there is no blank line and the block runs to the end of the prompt.
    const auto end = user.find("\n\n", start);
    std::vector<std::pair<Json, std::string>> items;
    std::stringstream block(user.substr(start, end == std::string::npos ? end : end - start));
    std::string row;
    // Discards the heading, which the search above left as the first row.
    std::getline(block, row);
    while (std::getline(block, row)) {
      // For the row "[3] [2.000-3.000] 第3句" the first bracket closes at index 2, so one character,
      // "3", is taken as the id. The text begins after the last "] ", which skips the time range.
      const auto id = std::stoll(row.substr(1, row.find(']') - 1));
      items.emplace_back(id, row.substr(row.rfind("] ") + 2));
    }
    return FakeChatReply::content(reply_with(items));
  });
  const Json report = correct_transcript(
      path, config({{"batch_segments", 2}, {"context_segments", 1}}), logger_, {}, timing());
  // Five lines in batches of two give ids 1-2, 3-4 and 5.
  EXPECT_EQ(report["batch_count"], 3);
  EXPECT_EQ(report["context_segments"], 1);
  const auto sent = service_.completions();
  ASSERT_EQ(sent.size(), 3u);
  // Both lines of the previous segment appear although context_segments is 1, because lines from
  // another segment have their own limit. They are labelled by distance from the end, P-1 being
  // the nearest, so they cannot be confused with ids to return.
  EXPECT_EQ(
      sent[0].last_message(),
      "上文参考（不要返回）：\n[P-2] [5.000-6.000] 上段倒数第二\n[P-1] [6.000-7.500] 上段最后\n\n"
      "需要校对并返回的字幕：\n[1] [0.000-1.000] 第1句\n[2] [1.000-2.000] 第2句\n\n"
      "下文参考（不要返回）：\n[3] [2.000-3.000] 第3句");
  // Later batches take their context from the same transcript. With nothing after id 5, the
  // heading for the following context is left out too.
  EXPECT_EQ(sent[2].last_message(),
            "上文参考（不要返回）：\n[4] [3.000-4.000] 第4句\n\n"
            "需要校对并返回的字幕：\n[5] [4.000-5.000] 第5句");
  const std::string system = sent[0].json()["messages"][0]["content"];
  EXPECT_NE(system.find("本批允许的ID为[1, 2]"), std::string::npos);
  EXPECT_NE(system.find("商家术语表：未配置"), std::string::npos);
  EXPECT_TRUE(logged("字幕校对已读取上一个录制分段：2句上下文"));
  EXPECT_TRUE(logged("校对批次3/3：ID 5-5"));
}

TEST_F(CorrectorTest, LearnedVocabularyIsAppliedFirstAndFeedsTheGlossary) {
  testing::write_file(dir_ / "rules.json",
                      R"({"replacements": [{"wrong": "粉底夜", "correct": "粉底液"}]})");
  // The wrong word occurs twice in one line, which keeps the two counts below apart: one changed
  // line, but a rule count of 2.
  const auto path = write_transcript("segment_0001", Json::array({line(0, 1, "粉底夜粉底夜")}));
  service_.enqueue(FakeChatReply::content(reply_with({{1, "粉底液粉底液"}})));
  const Json report = correct_transcript(path, config({{"glossary", {" 口红 ", "粉底液", ""}}}),
                                         logger_, {}, timing());
  EXPECT_EQ(report["learned_vocabulary_change_count"], 1);
  EXPECT_EQ(report["learned_vocabulary_changes"][0]["rules"],
            (Json::array({{{"wrong", "粉底夜"}, {"correct", "粉底液"}, {"count", 2}}})));
  // Changes are counted against the text after the learned rules, so a reply that repeats the
  // replaced text adds none.
  EXPECT_EQ(report["changed_segment_count"], 0);
  EXPECT_EQ(report["glossary_count"], 3);
  const std::string system = service_.completions()[0].json()["messages"][0]["content"];
  // The terms are trimmed, the blank one is left out, and the word that is both configured and
  // learned appears once. The glossary_count of 3 above is therefore not the number of terms shown
  // here.
  EXPECT_NE(system.find("商家术语表：口红、粉底液。"), std::string::npos);
  EXPECT_TRUE(logged("已先应用人工学习词库：1段"));
}

TEST_F(CorrectorTest, GuardsBeforeAnyRequest) {
  const auto path = write_transcript("segment_0001", Json::array({line(0, 1, "甲一")}));
  // The settings parser passes a batch size of 0 through unchanged, so this guard is what stops it
  // before lines are divided into batches.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"enabled", false}}, "字幕校对已在配置中关闭"},
      {{{"batch_segments", 0}}, "correction.batch_segments必须大于0"},
      {{{"provider", "doubao"}}, "当前校对器只支持provider=deepseek"},
  };
  for (const auto& [extra, message] : cases) {
    try {
      correct_transcript(path, config(extra), logger_, {}, timing());
      ADD_FAILURE() << message;
    } catch (const CorrectionError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CorrectorTest, ASessionRunListsEachTranscriptAndGoesOnAfterAFailure) {
  write_transcript("segment_0001", Json::array({line(0, 1, "甲一")}));
  write_transcript("segment_0002", Json::array({line(0, 1, "乙二")}));
  // Valid JSON with the wrong root fails while being read, so this segment fails without a request
  // and the other two can succeed.
  testing::write_file(dir_ / "session" / "processed" / "segment_0003" / "transcript.json", "[]");
  // Each good transcript has a single line, so one fixed answer for id 1 fits both.
  service_.set_responder([](const Json&) {
    return FakeChatReply::content(reply_with({{1, "改"}}));
  });

  const Json manifest = correct_session(dir_ / "session", config(), logger_, {}, timing());

  EXPECT_EQ(manifest["status"], "completed_with_errors");
  EXPECT_EQ(manifest["total_segments"], 3);
  EXPECT_EQ(manifest["completed_segments"], 2);
  EXPECT_EQ(manifest["failed_segments"], 1);
  EXPECT_EQ(manifest["provider"], "deepseek");
  EXPECT_EQ(manifest["results"][0]["segment"], "segment_0001");
  EXPECT_EQ(manifest["results"][0]["changed_segment_count"], 1);
  // The whole entry is compared: a failed segment carries its name, status and error, and no
  // counts.
  EXPECT_EQ(manifest["results"][2], (Json{{"segment", "segment_0003"},
                                          {"status", "failed"},
                                          {"error", "字幕根节点必须是JSON对象"}}));
  EXPECT_EQ(json_text::read_file(dir_ / "session" / "processed" / "correction_manifest.json"),
            manifest);
  EXPECT_TRUE(logged("会话字幕校对结束：成功2，失败1"));

  std::filesystem::create_directories(dir_ / "empty");
  // The first directory exists but holds no transcripts, the second does not exist. Both are
  // errors and not an empty manifest.
  EXPECT_THROW(correct_session(dir_ / "empty", config(), logger_), CorrectionError);
  EXPECT_THROW(correct_session(dir_ / "none", config(), logger_), CorrectionError);
}

// The correction section's settings, one key at a time: missing, wrong type, out of range.
TEST(CorrectionSettingsTest, DefaultsTypesAndClamps) {
  struct Case {
    std::string key;
    std::optional<Json> stored;  // nullopt: the key is missing
    Json expected;
  };
  // Turns every setting into Json so that one table can compare booleans, numbers, strings and
  // lists. An unknown key makes at() throw, so a new row for a new setting needs an entry here
  // first.
  const auto field = [](const CorrectionSettings& settings, const std::string& key) -> Json {
    const std::map<std::string, Json> fields = {
        {"enabled", settings.enabled},
        {"provider", settings.provider},
        {"model", settings.model},
        {"thinking", settings.thinking},
        {"mode", settings.mode == SelectionMode::selective ? "selective" : "all"},
        {"confidence_threshold", settings.confidence_threshold},
        {"maximum_selected_ratio", settings.maximum_selected_ratio},
        {"minimum_selected_segments", settings.minimum_selected_segments},
        {"risk_keywords", settings.risk_keywords},
        {"glossary", settings.glossary},
        {"retry_attempts", settings.retry_attempts},
        {"max_output_tokens", settings.max_output_tokens},
        {"batch_segments", settings.batch_segments},
        {"cross_segment_context_segments", settings.cross_segment_context_segments},
        {"context_segments", settings.context_segments},
    };
    return fields.at(key);
  };
  // A value of the wrong type generally falls back to the default: 0 is no boolean, and "0.5" and
  // true are no numbers. Fractions are cut, so 4.8 gives 4. Clamping differs by key: a negative
  // context_segments becomes 0, while batch_segments and cross_segment_context_segments keep what
  // was stored. Blank entries are dropped from risk_keywords but kept in glossary.
  const std::vector<Case> cases = {
      {"enabled", std::nullopt, true},
      {"enabled", false, false},
      {"enabled", 0, true},
      {"provider", std::nullopt, ""},
      {"provider", " DeepSeek ", " DeepSeek "},
      {"model", 7, "7"},
      {"thinking", std::nullopt, "enabled"},
      {"thinking", nullptr, "enabled"},
      {"thinking", "", ""},
      {"mode", std::nullopt, "all"},
      {"mode", " Selective ", "selective"},
      {"mode", "some", "all"},
      {"mode", 3, "all"},
      {"confidence_threshold", std::nullopt, 0.9},
      {"confidence_threshold", 0.5, 0.5},
      {"confidence_threshold", "0.5", 0.9},
      {"confidence_threshold", true, 0.9},
      {"maximum_selected_ratio", std::nullopt, 0.45},
      {"maximum_selected_ratio", 5, 1.0},
      {"maximum_selected_ratio", -1, 0.0},
      {"minimum_selected_segments", std::nullopt, 0},
      {"minimum_selected_segments", -3, 0},
      {"minimum_selected_segments", 4.8, 4},
      {"minimum_selected_segments", "4", 0},
      {"risk_keywords", std::nullopt, Json::array()},
      {"risk_keywords", Json::array({" 价格 ", "", 3}), Json::array({"价格", "3"})},
      {"risk_keywords", "价格", Json::array()},
      {"glossary", Json::array({" 口红 ", ""}), Json::array({"口红", ""})},
      {"retry_attempts", std::nullopt, 3},
      {"retry_attempts", 2.5, 2},
      {"retry_attempts", "5", 3},
      {"max_output_tokens", std::nullopt, 8000},
      {"batch_segments", std::nullopt, 100},
      {"batch_segments", 0, 0},
      {"cross_segment_context_segments", std::nullopt, 16},
      {"cross_segment_context_segments", -2, -2},
      {"context_segments", std::nullopt, 12},
      {"context_segments", -2, 0},
  };
  for (const Case& row : cases) {
    Json config = {{"correction", Json::object()}};
    // A missing key is left out entirely, because a stored null is a case of its own in the table.
    if (row.stored) {
      config["correction"][row.key] = *row.stored;
    }
    EXPECT_EQ(field(correction_settings(config), row.key), row.expected)
        << row.key << " = " << (row.stored ? row.stored->dump() : "(missing)");
  }
  // A missing section and one that is not an object both give the defaults and do not throw.
  for (const Json& config : {Json::object(), Json{{"correction", "x"}}}) {
    const CorrectionSettings settings = correction_settings(config);
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(settings.batch_segments, 100);
    EXPECT_EQ(settings.mode, SelectionMode::all);
  }
}

}  // namespace
}  // namespace vosketra::corrector
