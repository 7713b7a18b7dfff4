// Clip records from analysis: validation, the sentence-end extension and tail padding with
// their SRT, reuse and force, dry runs, the encoding path, multi-source records and a whole
// session, on generated sources of 66 s with real FFmpeg and ffprobe.
#include "clips/cutter.hpp"

#include <gtest/gtest.h>

#include "config/utils.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::cutter {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Turns an expected failure into a string that can be compared. Only CutterError is caught; an
// exception of another type leaves the helper and fails the test.
template <class Function>
std::string error_of(Function&& function) {
  try {
    function();
  } catch (const CutterError& error) {
    return error.what();
  }
  // A call that does not throw gives this text, which matches no expected message and shows up in
  // the failure output.
  return "(no CutterError)";
}

// Creates the parent folders first, because each test starts from a bare temporary folder.
void write_json_file(const fs::path& path, const Json& value) {
  fs::create_directories(path.parent_path());
  write_file(path, json_text::dump_pretty(value));
}

clip_settings::ClipSettings settings_of(const Json& config) {
  return clip_settings::ClipSettings::from_config(config);
}

// Numbers the lines from 1. Starting from an explicit array matters for an empty list: the
// segments are then written as [] and not as null.
Json transcript_of(const std::vector<Cue>& lines) {
  Json segments = Json::array();
  int id = 0;
  for (const Cue& line : lines) {
    segments.push_back(
        Json{{"id", ++id}, {"start", line.start}, {"end", line.end}, {"text", line.text}});
  }
  return Json{{"schema_version", 1}, {"status", "completed"}, {"segments", segments}};
}

// The model proposed 2.0-62.0; the spoken sentence runs on to 64.0 ("就是" continues, "对吧"
// completes), and 1.5 s of padding follow without subtitles.
const std::vector<Cue> kLines = {
    {0.0, 2.5, "大家好"},           {3.0, 30.0, "这款面霜就是"}, {30.5, 62.5, "保湿效果特别好就是"},
    {62.6, 64.0, "用了都说好对吧"}, {64.2, 65.8, "下一个"},
};
// Times count from the clip start at 2.0. The first line began before the clip and keeps only
// 0.0-0.5. Lines three and four are 0.1 s apart and are joined, from 30.5 - 2.0 = 28.5 to 64.0 -
// 2.0 = 62.0. The line at 64.2 falls into the padding and is left out.
constexpr std::string_view kExtendedSrt =
    "1\n00:00:00,000 --> 00:00:00,500\n大家好\n\n"
    "2\n00:00:01,000 --> 00:00:28,000\n这款面霜就是\n\n"
    "3\n00:00:28,500 --> 00:01:02,000\n保湿效果特别好就是用了都说好对吧\n";

// The generated sources are shared by the whole suite, so a test must not change them; whatever it
// writes goes into its own root_. A test that needs a source in another place copies it there.
class CutterTest : public ::testing::Test {
 protected:
  // At 66 s a source leaves room for a clip of at least 60 s plus extension and padding. The tiny
  // picture at 10 frames per second keeps the real encodes short.
  static void SetUpTestSuite() {
    media_ = new TempDir();
    for (const char* name : {"segment_0001.mkv", "segment_0002.mkv"}) {
      testing::write_fake_media_file(
          testing::FakeMediaSpec{.width = 96, .height = 160, .fps = 10, .seconds = 66.0},
          media_->path() / name);
    }
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  static fs::path source(const char* name = "segment_0001.mkv") { return media_->path() / name; }

  // analysis.json and transcript.json of one segment folder, clips as given.
  fs::path write_analysis(const fs::path& folder, const Json& clips,
                          const std::vector<Cue>& lines = kLines) {
    // The analysis points to the transcript by path, and cut_analysis reads its subtitle lines
    // through source_transcript. Both files therefore have to be written.
    write_json_file(folder / "transcript.json", transcript_of(lines));
    Json analysis = {{"schema_version", 1},
                     {"strategy_version", 4},
                     {"status", "completed"},
                     {"source_transcript", (folder / "transcript.json").string()},
                     {"product_key", "face_cream"},
                     {"product_name", "面霜"},
                     {"clips", clips}};
    write_json_file(folder / "analysis.json", analysis);
    return folder / "analysis.json";
  }

  // Keys in extra replace the defaults, so a case can add an id without repeating the rest.
  static Json clip(double start, double end, Json extra = Json::object()) {
    Json value = {{"start", start}, {"end", end}, {"score", 88}, {"title", "保湿面霜"}};
    value.update(extra);
    return value;
  }

  // With the single-pass setting no clip is encoded, so most tests stay fast; tests of the
  // encoding path copy this config and switch it off. The software encoder avoids any need for a
  // GPU. The 6.0 s and 1.5 s here are behind the expected ends of 64.0 and 65.5.
  Json config_ = Json::parse(R"({
      "output": {"width": 96, "height": 160, "fps": 10},
      "cutting": {"single_pass_final_render": true, "semantic_end_extension_seconds": 6.0,
                  "tail_padding_seconds": 1.5, "audio_fade_out_seconds": 0.0},
      "rendering": {"encoder_preference": "libx264", "encoder_preference_auto": true}})");
  TempDir root_;
  static TempDir* media_;
};

TempDir* CutterTest::media_ = nullptr;

// The path comes back in canonical form, which the records below rely on when they compare it. A
// file with sound only, an empty file and a missing one each have their own message, so the user
// can tell them apart.
TEST_F(CutterTest, ProbeReadsTheSourceAndRefusesFilesWithoutVideo) {
  const MediaInfo info = probe_media(source());
  EXPECT_EQ(info.path, fs::canonical(source()));
  EXPECT_EQ(info.name, "segment_0001.mkv");
  EXPECT_EQ(info.video.codec, "h264");
  EXPECT_EQ(info.video.width, 96);
  EXPECT_EQ(info.video.height, 160);
  EXPECT_EQ(info.video.fps, 10.0);
  // Has to stop the test on failure, since the next check dereferences the optional.
  ASSERT_TRUE(info.audio.has_value());
  EXPECT_EQ(info.audio->codec, "aac");
  EXPECT_NEAR(info.duration_seconds, 66.0, 0.1);

  const fs::path audio_only = root_ / "audio.m4a";
  media_probe::run_captured_command<CutterError>(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine", "-t", "1",
       audio_only.string()},
      "生成测试素材", std::chrono::seconds(60));
  EXPECT_EQ(error_of([&] { probe_media(audio_only); }), "原视频没有视频轨道");
  write_file(root_ / "empty.mkv", "");
  EXPECT_EQ(error_of([&] { probe_media(root_ / "empty.mkv"); }),
            "原视频是空文件：" + (root_ / "empty.mkv").string());
  EXPECT_EQ(error_of([&] { probe_media(root_ / "missing.mkv"); }),
            "原视频不存在：" + (root_ / "missing.mkv").string());
}

TEST_F(CutterTest, ARecordingWithoutADurationInItsHeaderIsMeasuredFromItsPackets) {
  // Written as a live stream, the way a recording whose FFmpeg was killed is left: no
  // duration and no index in the header.
  const fs::path unfinished = root_ / "segment_0002.mkv";
  media_probe::run_captured_command<CutterError>(
      {"ffmpeg", "-hide_banner", "-loglevel", "error",
       "-f",     "lavfi",        "-i",        "testsrc2=s=96x160:r=10:d=12",
       "-f",     "lavfi",        "-i",        "sine=d=12",
       "-c:v",   "libx264",      "-preset",   "ultrafast",
       "-c:a",   "aac",          "-shortest", "-live",
       "1",      "-f",           "matroska",  unfinished.string()},
      "生成测试素材", std::chrono::seconds(120));
  // The tolerance is two frames at 10 frames per second, as the last packets of picture and sound
  // need not end exactly at 12 s.
  EXPECT_NEAR(probe_media(unfinished).duration_seconds, 12.0, 0.2);
}

// Each case breaks one rule and keeps the others: 66-130 and 5.6-66.6 have valid lengths, so only
// their position is refused. A start equal to the source duration is already too late. Clip
// numbers in the messages count from 1. Tail padding is taken off the upper limit, 180 - 2 = 178,
// so that the padded clip still fits into 180 s.
TEST_F(CutterTest, ValidationMessages) {
  const Json no_padding = {{"cutting", {{"tail_padding_seconds", 0}}}};
  const Json padded = {{"cutting", {{"tail_padding_seconds", 2.0}}}};
  struct Case {
    Json analysis;
    Json config;
    std::string error;
  } cases[] = {
      {{{"status", "processing"}, {"clips", Json::array()}},
       no_padding,
       "analysis.json尚未完成分析"},
      {{{"status", "completed"}}, no_padding, "analysis.json缺少clips数组"},
      {{{"status", "completed"}, {"clips", {clip(0, 60), 5}}}, no_padding, "第2条剪辑不是JSON对象"},
      {{{"status", "completed"}, {"clips", {clip(-1, 5)}}},
       no_padding,
       "第1条剪辑时间无效：-1.0-5.0"},
      {{{"status", "completed"}, {"clips", {clip(10, 10)}}},
       no_padding,
       "第1条剪辑时间无效：10.0-10.0"},
      {{{"status", "completed"}, {"clips", {clip(66, 130)}}},
       no_padding,
       "第1条剪辑起点66.000秒超过原视频时长66.000秒"},
      {{{"status", "completed"}, {"clips", {clip(5.6, 66.6)}}},
       no_padding,
       "第1条剪辑终点66.600秒超过原视频时长66.000秒；请确认字幕和原片是否匹配"},
      {{{"status", "completed"}, {"clips", {clip(0, 45)}}},
       no_padding,
       "第1条剪辑时长45.000秒不在60–180秒核心范围内"},
      {{{"status", "completed"}, {"clips", {clip(0, 45)}}},
       padded,
       "第1条剪辑时长45.000秒不在60–178秒核心范围内"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(error_of([&] { validate_analysis(item.analysis, 66.0, settings_of(item.config)); }),
              item.error);
  }

  // 0.4 s past the end is accepted and clamped; the duration check used the end before.
  const auto accepted = validate_analysis(
      Json{{"status", "completed"},
           {"clips",
            {clip(5.4, 66.4), clip(0, 60, {{"id", 0}}), clip(0, 60, {{"id", "x"}}),
             clip(0, 60, {{"id", 7}}), clip(0, 60, {{"id", 1234.9}})}}},
      66.0, settings_of(no_padding));
  // Stops here on a wrong count, because the checks below index into the list.
  ASSERT_EQ(accepted.size(), 5u);
  EXPECT_EQ(accepted[0]["end"], 66.0);
  EXPECT_EQ(accepted[0]["start"], 5.4);
  EXPECT_EQ(accepted[0]["duration"], 60.6);
  EXPECT_EQ(accepted[0]["title"], "保湿面霜");
  // An id that is missing, zero or not a number is replaced by the clip's place in the list, here
  // 1, 2 and 3. A positive id is kept, and 1234.9 loses its fraction.
  std::vector<std::int64_t> ids;
  for (const auto& candidate : accepted) {
    ids.push_back(candidate["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 7, 1234}));
}

// Follows one clip through all steps: the end moves from 62.0 to 64.0, where 对吧 completes the
// sentence, and then by 1.5 s of padding to 65.5, still inside the 66 s source. Subtitles stop at
// 64.0.
TEST_F(CutterTest, SentenceEndExtensionAndTailPaddingWithTheirSubtitles) {
  const fs::path analysis =
      write_analysis(root_ / "processed" / "segment_0001", Json::array({clip(2.0, 62.0)}));
  auto [logger, sink] = CapturedLog::make();
  const Json manifest = cut_analysis(analysis, source(), config_, logger);
  const fs::path clips = root_ / "processed" / "segment_0001" / "clips";
  // No output folder is passed, so the results go into clips beside the analysis.
  EXPECT_EQ(read_file(clips / "clip_001.srt"), kExtendedSrt);

  const Json record = json_text::read_file(clips / "clip_001.json");
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["start"], 2.0);
  // Three lengths must not be mixed up. The core runs from 2.0 to analysis_end and lasts 62.0 s;
  // the whole clip runs to end and lasts 63.5 s; the difference is the padding.
  EXPECT_EQ(record["analysis_end"], 64.0);
  EXPECT_EQ(record["end"], 65.5);
  EXPECT_EQ(record["duration"], 63.5);
  EXPECT_EQ(record["core_duration"], 62.0);
  EXPECT_EQ(record["tail_padding_seconds"], 1.5);
  // Nothing has been encoded at this point. The record names the source itself as its video, and
  // output_info carries the start and duration that the final render has to cut out.
  EXPECT_EQ(record["encoder"], "deferred_single_pass");
  EXPECT_EQ(record["requested_encoder"], "libx264");
  EXPECT_EQ(record["video"], fs::canonical(source()).string());
  EXPECT_EQ(record["direct_source"], true);
  EXPECT_EQ(record["product_key"], "face_cream");
  // The analysis gives a product key but no resolution, so this is the default that the cutter
  // fills in, and it does not count as approved.
  EXPECT_EQ(record["product_resolution"],
            Json::parse(R"({"mode":"model_only","approval_safe":false})"));
  EXPECT_EQ(record["output_info"], (Json{{"mode", "single_pass_final_render"},
                                         {"source", fs::canonical(source()).string()},
                                         {"start", 2.0},
                                         {"duration", 63.5}}));
  EXPECT_FALSE(record.contains("model_end"));
  // Iteration follows insertion order, so this pins the order of the keys in the written file as
  // well as their names. The fallback keys and error are present even when there was no fallback
  // and no failure.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version",
                                            "status",
                                            "id",
                                            "source",
                                            "start",
                                            "analysis_end",
                                            "end",
                                            "duration",
                                            "core_duration",
                                            "tail_padding_seconds",
                                            "score",
                                            "independent_review",
                                            "types",
                                            "recommended_use",
                                            "product_key",
                                            "product_name",
                                            "product_resolution",
                                            "title",
                                            "summary",
                                            "reason",
                                            "risk_flags",
                                            "requested_encoder",
                                            "encoder",
                                            "encoder_fallback_from",
                                            "encoder_fallback_to",
                                            "encoder_fallback_reason",
                                            "encoder_fallback_at_utc",
                                            "encoder_fallback_event_id",
                                            "video",
                                            "direct_source",
                                            "subtitle",
                                            "created_at",
                                            "created_at_utc",
                                            "output_info",
                                            "error",
                                            "completed_at",
                                            "completed_at_utc"}));

  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["encoder_preference"], "libx264");
  EXPECT_EQ(manifest["encoder_preference_auto"], true);
  EXPECT_EQ(manifest["total_clips"], 1);
  EXPECT_EQ(manifest["completed_clips"], 1);
  EXPECT_EQ(manifest["results"][0]["metadata"], (clips / "clip_001.json").string());
  // The returned manifest and the one on disk have to be the same, since a later step may read
  // either.
  EXPECT_EQ(json_text::read_file(clips / "manifest.json"), manifest);
  // Only the text is kept; the level is not checked here.
  std::vector<std::string> lines;
  for (const auto& [level, line] : sink->records()) {
    lines.push_back(line);
  }
  // Guards the indexed lines below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(55, '='));
  // The duration is taken from a fresh probe, because a real container need not be exactly 66.000
  // s long.
  EXPECT_EQ(lines[2], "原片规格：96x160 | h264 | " +
                          fmt::format("{:.3f}", probe_media(source()).duration_seconds) + "秒");
  EXPECT_EQ(lines[3], "待生成：1条 | 编码器：libx264");
  // The logged range is the final one, after extension and padding, not the range the model
  // proposed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "生成切片1：2.000-65.500秒"), lines.end());

  // Without the extension, and without a transcript, the model's end stays.
  Json no_extension = config_;
  no_extension["cutting"]["semantic_end_extension_seconds"] = 0;
  no_extension["cutting"]["tail_padding_seconds"] = 0;
  std::vector<Json> candidates = {Json{{"start", 2.0}, {"end", 62.0}}};
  // The same candidates are used for the second call, so this one has to leave the end at 62.0 for
  // the next check to mean anything.
  extend_to_sentence_boundary(candidates, kLines, 66.0, settings_of(no_extension));
  EXPECT_EQ(candidates[0]["end"], 62.0);
  extend_to_sentence_boundary(candidates, {}, 66.0, settings_of(config_));
  EXPECT_EQ(candidates[0]["end"], 62.0);
}

TEST_F(CutterTest, ExtensionStopsAtTheAllowedEndAndPaddingAtTheSource) {
  // No line completes a sentence: the end still moves to the last line end reached, capped.
  const std::vector<Cue> open_ended = {{50.0, 61.0, "然后"}, {61.5, 70.0, "我们"}};
  // Six seconds are allowed, so the end may reach 62.0 + 6.0 = 68.0. The second line runs to 70.0
  // and is cut off there, which makes the duration 68.0 - 2.0 = 66.0.
  std::vector<Json> candidates = {Json{{"start", 2.0}, {"end", 62.0}}};
  extend_to_sentence_boundary(candidates, open_ended, 100.0, settings_of(config_));
  EXPECT_EQ(candidates[0]["end"], 68.0);
  EXPECT_EQ(candidates[0]["semantic_extension_seconds"], 6.0);
  EXPECT_EQ(candidates[0]["duration"], 66.0);

  // Nor past the longest final: 6 s are allowed, but 4 s reach start + 180 s.
  std::vector<Json> longest = {Json{{"start", 10.0}, {"end", 186.0}}};
  // The extension may use up the whole 180 s although padding is configured. The padding step then
  // finds nothing left and adds 0, as the third case below shows.
  extend_to_sentence_boundary(longest, {{180.0, 200.0, "然后"}}, 300.0, settings_of(config_));
  EXPECT_EQ(longest[0]["end"], 190.0);
  EXPECT_EQ(longest[0]["semantic_extension_seconds"], 4.0);

  // Padding is the smallest of three amounts: what is requested, what is left of the source, and
  // what is left up to 180 s. A negative request counts as zero.
  struct Case {
    double requested;
    double start;
    double end;
    double padding;
  } cases[] = {
      {2.0, 0.0, 64.8, 1.2},  // only 1.2 s of source left
      {2.0, 0.0, 60.0, 2.0},
      {2.0, 10.0, 190.0, 0.0},  // the core is already at the final maximum
      {-3.0, 0.0, 60.0, 0.0},
  };
  for (const auto& item : cases) {
    Json config = {{"cutting", {{"tail_padding_seconds", item.requested}}}};
    std::vector<Json> padded = {Json{{"start", item.start}, {"end", item.end}}};
    // The clip ending at 190.0 gets a source of 200 s, so that the 180 s limit and not the source
    // end is what stops it.
    add_tail_padding(padded, item.end == 190.0 ? 200.0 : 66.0, settings_of(config));
    // The exact comparison relies on a rounded result: 66.0 - 64.8 in doubles is not exactly 1.2.
    EXPECT_EQ(padded[0]["tail_padding_seconds"], item.padding) << item.end;
    // The end before padding is kept, because the subtitles stop there.
    EXPECT_EQ(padded[0]["analysis_end"], item.end);
  }
}

// Bad transcript entries are dropped one by one and do not spoil the rest: negative start, no
// length, blank text or not an object. Times given as text are converted, and runs of whitespace
// shrink to one space.
TEST_F(CutterTest, TranscriptLinesAndClipSubtitles) {
  write_json_file(root_ / "t.json", Json{{"segments",
                                          {{{"start", 1.0}, {"end", 2.0}, {"text", "  一 \n 二 "}},
                                           {{"start", -1.0}, {"end", 2.0}, {"text", "负数"}},
                                           {{"start", 3.0}, {"end", 3.0}, {"text", "零长"}},
                                           {{"start", "4"}, {"end", "5.5"}, {"text", "文本时间"}},
                                           {{"start", 6.0}, {"end", 7.0}, {"text", " "}},
                                           "not an object"}}});
  EXPECT_EQ(read_transcript_segments(Json{{"source_transcript", (root_ / "t.json").string()}}),
            (std::vector<Cue>{{1.0, 2.0, "一 二"}, {4.0, 5.5, "文本时间"}}));
  // A transcript that is not named, not there or not readable as JSON gives no lines instead of an
  // error, so a clip can still be cut without subtitles.
  write_file(root_ / "broken.json", "{");
  for (const Json& analysis : {Json::object(), Json{{"source_transcript", ""}},
                               Json{{"source_transcript", (root_ / "missing.json").string()}},
                               Json{{"source_transcript", (root_ / "broken.json").string()}}}) {
    EXPECT_TRUE(read_transcript_segments(analysis).empty()) << analysis.dump();
  }

  const std::vector<Cue> lines = {{0.0, 1.0, "前"},
                                  {1.5, 3.0, "跨起点"},
                                  {4.0, 5.0, "中"},
                                  {9.5, 12.0, "跨终点"},
                                  {10.0, 11.0, "之后"}};
  // Times are cut to the clip and counted from its start: 1.5-3.0 becomes 0.0-1.0 and 9.5-12.0
  // becomes 7.5-8.0. The line starting at exactly 10.0 is left out, as it would have no length.
  EXPECT_EQ(clip_subtitles(lines, 2.0, 10.0),
            (std::vector<Cue>{{0.0, 1.0, "跨起点"}, {2.0, 3.0, "中"}, {7.5, 8.0, "跨终点"}}));
}

// A completed record is reused as it stands, which protects subtitles that were edited by hand.
TEST_F(CutterTest, RerunReusesCompletedRecordsAndForceMakesThemAgain) {
  const fs::path analysis =
      write_analysis(root_ / "seg", Json::array({clip(2.0, 62.0), clip(0.5, 61.0)}));
  cut_analysis(analysis, source(), config_, nullptr);
  const fs::path srt = root_ / "seg" / "clips" / "clip_001.srt";
  const fs::path record = root_ / "seg" / "clips" / "clip_002.json";
  // The edit serves as a marker: if the rerun wrote the subtitles again, this text would be gone.
  write_file(srt, "edited in review\n");
  // The record holds its creation times, so an unchanged text shows that it was not written a
  // second time.
  const std::string record_before = read_file(record);

  auto [logger, sink] = CapturedLog::make();
  const Json again = cut_analysis(analysis, source(), config_, logger);
  EXPECT_EQ(again["completed_clips"], 2);
  EXPECT_EQ(read_file(srt), "edited in review\n");
  EXPECT_EQ(read_file(record), record_before);
  int skipped = 0;
  for (const auto& [level, line] : sink->records()) {
    // The message names the source and not the clip, so both clips give the same line and have to
    // be counted.
    skipped += line == "跳过已完成切片：segment_0001.mkv" ? 1 : 0;
  }
  EXPECT_EQ(skipped, 2);

  // Force also replaces the edited subtitles; the edit from above is lost.
  cut_analysis(analysis, source(), config_, nullptr, std::nullopt, {.force = true});
  EXPECT_EQ(read_file(srt), kExtendedSrt);
}

// A dry run goes through validation, extension and padding, as the logged end of 65.5 shows, but
// creates neither the folder passed in nor the default one.
TEST_F(CutterTest, DryRunValidatesAndCreatesNothing) {
  const fs::path analysis = write_analysis(root_ / "seg", Json::array({clip(2.0, 62.0)}));
  auto [logger, sink] = CapturedLog::make();
  const Json manifest =
      cut_analysis(analysis, source(), config_, logger, root_ / "out", {.dry_run = true});
  EXPECT_EQ(manifest["status"], "dry_run");
  EXPECT_EQ(manifest["results"], Json::array());
  EXPECT_EQ(manifest["output_directory"], (root_ / "out").string());
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_FALSE(fs::exists(root_ / "seg" / "clips"));
  EXPECT_EQ(sink->records().back().second, "干运行切片1：2.000-65.500秒 | 保湿面霜");

  // The encoder is still chosen: one FFmpeg does not offer is refused.
  EXPECT_EQ(error_of([&] {
              cut_analysis(analysis, source(), config_, nullptr, std::nullopt,
                           {.encoder = "h264_amf", .dry_run = true});
            }),
            "FFmpeg不支持指定编码器：h264_amf");
}

// A single analysis without clips is an error here, whereas a session run records such a segment
// as skipped and goes on.
TEST_F(CutterTest, EmptyClipListAndBrokenAnalysis) {
  const fs::path empty = write_analysis(root_ / "empty", Json::array());
  EXPECT_EQ(error_of([&] { cut_analysis(empty, source(), config_, nullptr); }),
            "分析结果中没有可裁剪片段");

  // The text has four complete lines and then stops, so the parser fails at the start of the
  // fifth, which is the line the message reports.
  write_file(root_ / "broken" / "analysis.json",
             "{\n  \"status\": \"completed\",\n  \"clips\": [\n    {\"start\": 1,\n");
  EXPECT_EQ(error_of([&] {
              cut_analysis(root_ / "broken" / "analysis.json", source(), config_, nullptr);
            }),
            "分析结果JSON格式错误：第5行");
  // This is valid JSON but not an object, so it gets its own message and not the one for broken
  // syntax.
  write_file(root_ / "list.json", "[]");
  EXPECT_EQ(error_of([&] { cut_analysis(root_ / "list.json", source(), config_, nullptr); }),
            "分析结果根节点必须是JSON对象");
  EXPECT_EQ(error_of([&] { cut_analysis(root_ / "none.json", source(), config_, nullptr); }),
            "分析结果不存在：" + (root_ / "none.json").string());
}

// The cut is encoded under a temporary name and then moved, so the record has to describe the file
// under its final name, or the next step would look for a file that is gone.
TEST_F(CutterTest, EncodedCutNamesTheMovedFile) {
  Json config = config_;
  config["cutting"]["single_pass_final_render"] = false;
  config["cutting"]["audio_fade_out_seconds"] = 1.0;
  const fs::path analysis = write_analysis(root_ / "seg", Json::array({clip(1.0, 61.0)}));
  const Json manifest = cut_analysis(analysis, source(), config, nullptr);
  const fs::path clips = root_ / "seg" / "clips";
  const Json record = json_text::read_file(clips / "clip_001.json");
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["encoder"], "libx264");
  // The key exists with a null value, which means that the requested encoder did the work.
  EXPECT_EQ(record["encoder_fallback_from"], nullptr);
  EXPECT_EQ(record["video"], (clips / "clip_001.mp4").string());
  EXPECT_EQ(record["direct_source"], false);
  EXPECT_EQ(record["output_info"]["path"], fs::canonical(clips / "clip_001.mp4").string());
  EXPECT_EQ(record["output_info"]["name"], "clip_001.mp4");
  EXPECT_EQ(record["output_info"]["video"]["codec"], "h264");
  EXPECT_EQ(record["output_info"]["video"]["width"], 96);
  EXPECT_EQ(record["output_info"]["audio"]["sample_rate"], 48000);
  EXPECT_EQ(manifest["results"][0]["encoder"], "libx264");
  // No temporary file may stay behind after a successful cut.
  for (const auto& entry : fs::directory_iterator(clips)) {
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
  }
  {
    // The final render probes the cut next; the cut's own check has read it already.
    const testing::FakePrograms failing_ffprobe;
    // Every call of ffprobe fails from here on, so the probe below can succeed only with a result
    // that was kept from the cut's own check. The enclosing block ends this before the rerun,
    // which needs a working ffprobe.
    failing_ffprobe.add("ffprobe", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(to_json(probe_media(clips / "clip_001.mp4")), record["output_info"]);
  }

  // A deleted cut makes the completed record stale: it is made again.
  fs::remove(clips / "clip_001.mp4");
  // The record still says completed, but reuse also requires the video to exist.
  cut_analysis(analysis, source(), config, nullptr);
  EXPECT_TRUE(fs::exists(clips / "clip_001.mp4"));
}

// The preference is fixed here, so there is no fallback to another encoder. The expected message
// reports an exit code and not an unsupported encoder: FFmpeg has to offer h264_nvenc and then
// fail to run it on the test machine.
TEST_F(CutterTest, FailingClipLeavesAFailedRecordAndStopsTheRun) {
  Json config = config_;
  config["cutting"]["single_pass_final_render"] = false;
  config["rendering"]["encoder_preference"] = "h264_nvenc";
  config["rendering"]["encoder_preference_auto"] = false;
  const fs::path analysis =
      write_analysis(root_ / "seg", Json::array({clip(1.0, 61.0), clip(2.0, 62.0)}));
  const std::string error = error_of([&] { cut_analysis(analysis, source(), config, nullptr); });
  // Only the start is compared, because the exit code and FFmpeg's own output vary.
  EXPECT_TRUE(error.starts_with("生成clip_001失败，返回码")) << error;
  const fs::path clips = root_ / "seg" / "clips";
  const Json record = json_text::read_file(clips / "clip_001.json");
  // The same message appears in the thrown error, the clip's record and the manifest, so the cause
  // can be found from any of them.
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"], error);
  EXPECT_EQ(record["requested_encoder"], "h264_nvenc");
  // The second clip was not started: the first failure ends the run.
  EXPECT_FALSE(fs::exists(clips / "clip_002.json"));
  const Json manifest = json_text::read_file(clips / "manifest.json");
  // The run stops before the manifest is completed, so it stays at processing, with the failure
  // already counted and listed.
  EXPECT_EQ(manifest["status"], "processing");
  EXPECT_EQ(manifest["failed_clips"], 1);
  EXPECT_EQ(manifest["results"][0], (Json{{"id", 1}, {"status", "failed"}, {"error", error}}));
  // A failed encode has to remove its temporary file as well.
  for (const auto& entry : fs::directory_iterator(clips)) {
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

// A clip made of several stretches is reused as long as its plan is unchanged. Like a
// single-source clip, it keeps edited subtitles on a rerun.
TEST_F(CutterTest, MultiSourceRecordsAreReusedByFingerprint) {
  const fs::path first = root_ / "processed" / "segment_0001";
  const fs::path second = root_ / "processed" / "segment_0002";
  write_json_file(first / "transcript.json", transcript_of({{0.5, 4.0, "先看这个"}}));
  write_json_file(second / "transcript.json", transcript_of({}));
  // Each stretch names its own source and transcript, since the stretches of one clip may come
  // from different segments. The source passed to cut_analysis is only one of them.
  auto range = [&](const char* segment, const fs::path& folder, double start, double end,
                   const char* role, const char* spoken) {
    return Json{{"segment_id", segment},
                {"source_start", start},
                {"source_end", end},
                {"role", role},
                {"transcript", spoken},
                {"provenance",
                 {{"source_path", source((std::string(segment) + ".mkv").c_str()).string()},
                  {"transcript_path", (folder / "transcript.json").string()}}}};
  };
  // The hook has a transcript line; the benefit has neither lines nor text of its own; the
  // proof has no lines and shows its own text over its whole stretch.
  Json plan = Json::array({range("segment_0001", first, 0.0, 5.0, "hook", ""),
                           range("segment_0001", first, 10.0, 50.0, "benefit", ""),
                           range("segment_0002", second, 5.0, 25.0, "proof", "第二段自己的话")});
  // This clip has no start or end of its own; its length is the sum of its stretches, 5 + 40 + 20
  // = 65 s.
  Json analysis = {
      {"schema_version", 2},          {"status", "completed"},
      {"processing_mode", "quality"}, {"recording_id", "场次"},
      {"product_key", "face_cream"},  {"clips", {{{"title", "混剪"}, {"source_ranges", plan}}}}};
  write_json_file(first / "analysis.json", analysis);

  auto [logger, sink] = CapturedLog::make();
  cut_analysis(first / "analysis.json", source(), config_, logger);
  const fs::path record_path = first / "clips" / "clip_001.json";
  const Json record = json_text::read_file(record_path);
  EXPECT_EQ(record["schema_version"], 2);
  EXPECT_EQ(record["encoder"], "deferred_multi_source");
  EXPECT_EQ(record["duration"], 65.0);
  EXPECT_EQ(record["multi_source"], true);
  EXPECT_EQ(record["source_ranges"].size(), 3u);
  // The count is of different source files, not of stretches: three stretches come from two files.
  EXPECT_EQ(record["output_info"], (Json{{"mode", "single_pass_multi_source_final_render"},
                                         {"source_count", 2},
                                         {"duration", 65.0}}));
  // Records of this kind lack the fallback keys that single-source records carry even when empty,
  // so a reader has to allow for both.
  EXPECT_FALSE(record.contains("encoder_fallback_from"));
  // Each stretch starts where the ones before it end. The proof begins at 5 + 40 = 45 s and shows
  // its own text until 65 s, while the benefit in between adds no cue.
  EXPECT_EQ(read_file(first / "clips" / "clip_001.srt"),
            "1\n00:00:00,500 --> 00:00:04,000\n先看这个\n\n"
            "2\n00:00:45,000 --> 00:01:05,000\n第二段自己的话\n");

  // Marks the file so that the next two runs can be told apart: the first has to keep this text,
  // the second has to replace it.
  write_file(first / "clips" / "clip_001.srt", "edited\n");
  cut_analysis(first / "analysis.json", source(), config_, logger);
  EXPECT_EQ(read_file(first / "clips" / "clip_001.srt"), "edited\n");
  bool reused = false;
  for (const auto& [level, line] : sink->records()) {
    reused = reused || line == "跳过已准备的非连续混剪：clip_001.json";
  }
  EXPECT_TRUE(reused);

  // Moving one end by a second changes the fingerprint, so the old record no longer matches. The
  // clip is made again with 5 + 40 + 21 = 66 s.
  analysis["clips"][0]["source_ranges"][2]["source_end"] = 26.0;
  write_json_file(first / "analysis.json", analysis);
  cut_analysis(first / "analysis.json", source(), config_, logger);
  EXPECT_NE(read_file(first / "clips" / "clip_001.srt"), "edited\n");
  EXPECT_EQ(json_text::read_file(record_path)["duration"], 66.0);
}

// A session pairs processed/segment_0001/analysis.json with the recording of the same name in
// segments, which is why the sources are copied in under these names.
TEST_F(CutterTest, SessionRunCutsEverySegmentAndSkipsEmptyOnes) {
  const fs::path session = root_ / "session";
  fs::create_directories(session / "segments");
  fs::copy_file(source(), session / "segments" / "segment_0001.mkv");
  fs::copy_file(source("segment_0002.mkv"), session / "segments" / "segment_0002.mkv");
  write_analysis(session / "processed" / "segment_0001", Json::array({clip(2.0, 62.0)}));
  write_analysis(session / "processed" / "segment_0002", Json::array());

  const auto jobs = find_session_jobs(session);
  ASSERT_EQ(jobs.size(), 2u);
  // In a session the results go to clips/<segment> under the session folder, not beside each
  // analysis. The expected path is canonical because the job's path is.
  EXPECT_EQ(jobs[1].output_dir, fs::canonical(session) / "clips" / "segment_0002");

  // The dry run comes first, while clips does not exist yet; after the real run this check would
  // prove nothing.
  const Json dry = cut_session(session, config_, nullptr, {.dry_run = true});
  EXPECT_FALSE(fs::exists(session / "clips"));
  EXPECT_EQ(dry["results"][0]["status"], "dry_run");

  const Json manifest = cut_session(session, config_, nullptr);
  EXPECT_EQ(manifest["status"], "completed");
  // The skipped segment counts as completed, so two segments are done although only one clip was
  // made.
  EXPECT_EQ(manifest["completed_segments"], 2);
  EXPECT_EQ(manifest["total_clips"], 1);
  EXPECT_EQ(
      manifest["results"][0],
      (Json{{"segment", "segment_0001"},
            {"status", "completed"},
            {"manifest",
             (fs::canonical(session) / "clips" / "segment_0001" / "manifest.json").string()}}));
  // Without clips there is no manifest to point to, so the field is null but still present.
  EXPECT_EQ(
      manifest["results"][1],
      (Json{{"segment", "segment_0002"}, {"status", "skipped_no_clips"}, {"manifest", nullptr}}));
  EXPECT_EQ(json_text::read_file(session / "clips" / "manifest.json"), manifest);
  EXPECT_EQ(read_file(session / "clips" / "segment_0001" / "clip_001.srt"), kExtendedSrt);

  // The cases build on each other in one folder: each adds the piece that the one before lacked
  // and so reaches the next check. Changing their order would change the errors.
  struct Case {
    std::function<void(const fs::path&)> prepare;
    std::string error;
  } cases[] = {
      {[](const fs::path&) {}, "会话目录不存在："},
      {[](const fs::path& s) { fs::create_directories(s); }, "会话还没有processed目录"},
      {[](const fs::path& s) { fs::create_directories(s / "processed"); },
       "会话还没有segments目录"},
      {[](const fs::path& s) { fs::create_directories(s / "segments"); },
       "会话中没有可裁剪的analysis.json"},
      {[](const fs::path& s) {
         // An empty object is enough, because the missing recording is what gets reported, not the
         // content of the analysis.
         write_file(s / "processed" / "segment_0003" / "analysis.json", "{}");
       },
       "找不到分析结果对应原片："},
  };
  const fs::path other = root_ / "other";
  for (const auto& item : cases) {
    item.prepare(other);
    // Some messages end with a path, so only the beginning is compared.
    EXPECT_TRUE(error_of([&] { find_session_jobs(other); }).starts_with(item.error)) << item.error;
  }
}

}  // namespace
}  // namespace vosketra::cutter
