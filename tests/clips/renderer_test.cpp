/*
 * Renders short generated recordings with the real ffmpeg and checks the returned record, the
 * files on disk and single pixels of the result. The fixture sets up a private folder tree and
 * TMPDIR, writes a clip record with its subtitle file, and hands the path to render_clip. A
 * rendered final lands in the final folder beside the clip, so a second call with the same clip
 * may reuse it, and tests that need a new render change the clip or its folder. Other tests call
 * the layer builder, the SRT reader and the font loader directly. Several check that no layer
 * folder stays behind.
 */
#include "clips/renderer.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/text.hpp"
#include "capture/media_probe.hpp"
#include "clips/media_scheduler.hpp"
#include "clips/quality_control.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::renderer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Used both for the configured output and for indexing raw frames, so the pixel checks hold only
// while the two agree.
constexpr int kWidth = 180;
constexpr int kHeight = 320;
constexpr int kSubtitleMargin = 40;

// Puts the global options in front of the caller's. -y matters because frame_at writes the same
// file again and again, and ffmpeg would otherwise not overwrite it.
void run_ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  media_probe::run_captured_command<RendererError>(arguments, "测试素材");
}

// A landscape recording: a test pattern (or black) with or without a tone.
fs::path make_source(const fs::path& path, double seconds, bool audio, bool black = false) {
  // Gives text such as 62.000000, which is appended to the d= option of the generators.
  const std::string length = std::to_string(seconds);
  std::vector<std::string> arguments = {
      "-f", "lavfi", "-i",
      (black ? "color=black:s=320x180:r=5:d=" : "testsrc2=s=320x180:r=5:d=") + length};
  if (audio) {
    arguments.insert(arguments.end(),
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + length});
  }
  // At 5 frames per second a key frame comes at least every 2 s, which keeps seeks into the source
  // short.
  arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10"});
  if (audio) {
    arguments.insert(arguments.end(), {"-c:a", "aac", "-shortest"});
  }
  arguments.push_back(path.string());
  run_ffmpeg(arguments);
  return path;
}

class RendererTest : public ::testing::Test {
 protected:
  // TMPDIR is redirected before a test body runs, so the renderer's layer folders land under dir_,
  // where layer_folders_left looks for them and where they go away with the fixture.
  RendererTest() : tmp_env_("TMPDIR", (dir_ / "tmp").string()) {
    fs::create_directories(dir_ / "tmp");
    // Only serum has an approval label. write_clip uses the product "unknown" unless told
    // otherwise, so most renders here carry subtitles alone.
    config_ = Json{
        {"paths",
         {{"recordings", (dir_ / "recordings").string()},
          {"outputs", (dir_ / "outputs").string()},
          {"logs", (dir_ / "logs").string()},
          {"account_runtime", (dir_ / "runtime").string()}}},
        {"output", {{"width", kWidth}, {"height", kHeight}, {"fps", 5}}},
        {"rendering",
         {{"encoder_preference", "auto"},
          {"libx264_preset", "ultrafast"},
          {"subtitle_font_size", 20},
          {"subtitle_max_width", 150},
          {"subtitle_stroke_width", 2},
          {"subtitle_margin_bottom", kSubtitleMargin},
          {"product_label_font_size", 12},
          {"product_label_max_width", 160},
          {"product_label_margin_bottom", 6}}},
        {"products",
         {{"approval_labels", {{"serum", {{"enabled", true}, {"text", "国妆特字G20240001"}}}}}}}};
  }

  // A completed single-pass clip record of 60 s from `source` with `srt` as its subtitles.
  fs::path write_clip(const fs::path& source, const std::string& srt,
                      Json overrides = Json::object(), const std::string& folder = "clips") {
    const fs::path clips = dir_ / folder;
    fs::create_directories(clips);
    // The id names the subtitle, the record and later the final, so two clips with the same id in
    // one folder overwrite each other.
    const int id = overrides.value("id", 1);
    const fs::path subtitle = clips / fmt::format("clip_{:03d}.srt", id);
    testing::write_file(subtitle, srt);
    // The clip is not cut beforehand: video names the recording itself, and the render takes
    // seconds 1 to 61 from it. The source therefore has to last at least 61 s, which is why the
    // tests make 62 s.
    Json clip{{"schema_version", 1},
              {"status", "completed"},
              {"id", id},
              {"source", source.string()},
              {"start", 1.0},
              {"end", 61.0},
              {"duration", 60.0},
              {"tail_padding_seconds", 0.0},
              {"product_key", "unknown"},
              {"product_resolution", {{"mode", "model_only"}, {"approval_safe", false}}},
              {"encoder", "deferred_single_pass"},
              {"video", source.string()},
              {"direct_source", true},
              {"subtitle", subtitle.string()}};
    // Replaces whole top-level fields and does not merge them: an overriding product_resolution
    // loses the default mode and approval_safe unless it names them itself.
    for (const auto& [key, value] : overrides.items()) {
      clip[key] = value;
    }
    const fs::path path = clips / fmt::format("clip_{:03d}.json", id);
    utils::write_json(path, clip);
    return path;
  }

  // Looks for the renderer's own name prefix, so other temporary files do not count. An empty
  // result means that each render so far has removed its folder.
  std::vector<fs::path> layer_folders_left() const {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
      if (entry.path().filename().string().starts_with(kRenderAssetPrefix)) {
        left.push_back(entry.path());
      }
    }
    return left;
  }

  // The luma plane of the frame at `seconds`.
  std::vector<unsigned char> frame_at(const fs::path& video, double seconds) const {
    // One byte for each pixel, row after row without padding: a frame of 180x320 gives 57600
    // bytes, and the pixel at (row, column) lies at row * 180 + column.
    const fs::path raw = dir_ / "frame.gray";
    run_ffmpeg({"-ss", std::to_string(seconds), "-i", video.string(), "-frames:v", "1", "-f",
                "rawvideo", "-pix_fmt", "gray", raw.string()});
    std::ifstream input(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  }

  // Declared before tmp_env_, which needs its path. Destruction runs the other way round, so the
  // scoped variable is gone before the folder is.
  TempDir dir_;
  testing::ScopedEnv tmp_env_;
  Json config_;
  // One cue from 10 to 14 s; the pixel test takes frames at 12 s, inside it, and at 20 s, after
  // it.
  const std::string one_cue_ = "1\n00:00:10,000 --> 00:00:14,000\n今天给大家带来一款精华\n";
};

TEST_F(RendererTest, SinglePassClipGetsSubtitlesBurnedAndACompletedRecord) {
  const fs::path source = make_source(dir_ / "segment.mp4", 62, true);
  const fs::path clip = write_clip(source, one_cue_);

  const Json record = render_clip(clip, config_, nullptr);

  std::vector<std::string> keys;
  for (const auto& item : record.items()) {
    keys.push_back(item.key());
  }
  // The order of the fields is part of what is checked, so a field written at a later stage must
  // not move to another place.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version",
                                            "status",
                                            "source_metadata",
                                            "source_video",
                                            "multi_source",
                                            "source_ranges",
                                            "source_ranges_fingerprint",
                                            "output_video",
                                            "product_key",
                                            "product_name",
                                            "product_resolution",
                                            "product_label",
                                            "subtitle_count",
                                            "subtitle_page_count",
                                            "requested_encoder",
                                            "encoder",
                                            "encoder_fallback_from",
                                            "encoder_fallback_to",
                                            "encoder_fallback_reason",
                                            "encoder_fallback_at_utc",
                                            "encoder_fallback_event_id",
                                            "encoder_preference_auto",
                                            "render_total_seconds",
                                            "render_encode_seconds",
                                            "render_non_encode_seconds",
                                            "render_realtime_factor",
                                            "encoder_attempt_count",
                                            "started_at",
                                            "started_at_utc",
                                            "completed_at",
                                            "completed_at_utc",
                                            "output_info",
                                            "error",
                                            "source_enhancement_applied",
                                            "render_inputs_fingerprint"}))
      << "the timing fields were moved";
  const fs::path final_video = dir_ / "clips/final/clip_001_final.mp4";
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["output_video"], final_video.string());
  // The configuration asks for "auto", and the test expects the software encoder to be chosen on
  // the first attempt, with no fallback.
  EXPECT_EQ(record["encoder"], "libx264");
  EXPECT_EQ(record["encoder_attempt_count"], 1);
  EXPECT_EQ(record["subtitle_count"], 1);
  EXPECT_EQ(record["subtitle_page_count"], 1);
  EXPECT_EQ(record["product_label"], nullptr);
  EXPECT_EQ(record["output_info"]["path"], final_video.string());
  EXPECT_EQ(record["output_info"]["video"]["width"], kWidth);
  // A second of tolerance, because the container's length depends on frame and audio packet
  // boundaries.
  EXPECT_NEAR(record["output_info"]["duration_seconds"].get<double>(), 60.0, 1.0);
  // The returned record and the one on disk must be the same, since a later call answers from the
  // file.
  EXPECT_EQ(utils::read_json(dir_ / "clips/final/clip_001_final.json"), record);
  EXPECT_TRUE(layer_folders_left().empty());
  EXPECT_TRUE(fs::exists(final_video));
  // The video and its record are the two entries; a partial output would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "clips/final"), fs::directory_iterator()),
            2)
      << "no temporary output stays beside the final";
}

TEST_F(RendererTest, RenderingRemovesWhatAKilledProcessLeftBehind) {
  // Spawning a program that ends at once and waiting for it yields the id of a process that no
  // longer runs. The leftovers below carry that id in their names, which marks their owner as
  // gone.
  platform::SpawnOptions ended;
  ended.argv = {"true"};
  auto child = platform::ChildProcess::spawn(ended);
  child.wait();
  const std::string dead = std::to_string(child.pid());
  // Three kinds of leftover: a partial video, a layer folder in the temporary directory and a work
  // folder beside the final. The render that follows must remove them all and still complete.
  const fs::path partial = dir_ / "clips/final" / ("clip_001_final." + dead + ".tmp.mp4");
  const fs::path layers = dir_ / "tmp" / (std::string(kRenderAssetPrefix) + dead + "-001-a1b2c3");
  fs::create_directories(layers);
  testing::write_file(layers / "subtitle_0001_page_0001.png", "png");
  testing::write_file(partial, "partial");
  const fs::path work = dir_ / "clips/final" / ("clip_001_final." + dead + ".tmp");
  testing::write_file(work / "clip_001_final.mp4", "partial");
  const fs::path source = make_source(dir_ / "segment.mp4", 62, false);

  const Json record = render_clip(write_clip(source, one_cue_), config_, nullptr);

  EXPECT_EQ(record["status"], "completed");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(layer_folders_left().empty());
}

TEST_F(RendererTest, SourceAudioThatIsNotAacIsEncodedToAac) {
  struct Case {
    const char* file;
    const char* audio_codec;
  };
  // Opus as a dropped browser recording carries it, PCM as a camera's .mov does.
  for (const Case& row : {Case{"dropped.mkv", "libopus"}, Case{"camera.mov", "pcm_s16le"}}) {
    SCOPED_TRACE(row.file);
    const fs::path source = dir_ / row.file;
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=5:d=62", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:d=62", "-c:v", "libx264", "-preset",
                "ultrafast", "-g", "10", "-c:a", row.audio_codec, "-shortest", source.string()});
    // Each codec gets its own folder. Both clips have id 1, so in a shared folder the second
    // render would meet the final of the first.
    const fs::path clip =
        write_clip(source, one_cue_, Json::object(), std::string("clips_") + row.audio_codec);

    const Json record = render_clip(clip, config_, nullptr);

    EXPECT_EQ(record["status"], "completed");
    // Reads the codec of the finished file, so it shows that the audio was really encoded and not
    // just that the command asked for it.
    EXPECT_EQ(record["output_info"]["audio"]["codec"], "aac");
  }
}

TEST_F(RendererTest, SubtitleShowsInItsBandOnlyWhileItsCueRuns) {
  // A black source without layers has no bright pixel, so whatever is bright in a frame was drawn
  // by the renderer.
  const fs::path source = make_source(dir_ / "black.mp4", 62, false, true);
  const fs::path clip = write_clip(source, one_cue_);
  const Json record = render_clip(clip, config_, nullptr);
  const fs::path video = record["output_video"].get<std::string>();

  // Counts pixels brighter than 200 in the rows from from_row up to, but not including, to_row;
  // each comparison adds 0 or 1.
  auto bright = [](const std::vector<unsigned char>& frame, int from_row, int to_row) {
    int count = 0;
    for (int row = from_row; row < to_row; ++row) {
      for (int column = 0; column < kWidth; ++column) {
        count += frame[static_cast<std::size_t>(row * kWidth + column)] > 200;
      }
    }
    return count;
  };
  const auto during = frame_at(video, 12.0);
  const auto after = frame_at(video, 20.0);
  // Must hold before bright indexes the frame, since a failed or partial frame would be shorter
  // than the rows it walks.
  ASSERT_EQ(during.size(), static_cast<std::size_t>(kWidth * kHeight));
  // The band runs from row 320 - 40 - 100 = 180 to row 280: the 100 rows directly above the bottom
  // margin.
  const int band_top = kHeight - kSubtitleMargin - 100;
  EXPECT_GT(bright(during, band_top, kHeight - kSubtitleMargin), 50);
  EXPECT_EQ(bright(during, 0, band_top), 0);
  // Starts one row below the band's lower edge, leaving that row out in case compression spreads
  // some brightness into it.
  EXPECT_EQ(bright(during, kHeight - kSubtitleMargin + 1, kHeight), 0);
  EXPECT_EQ(bright(after, 0, kHeight), 0);
}

TEST_F(RendererTest, LabelIsDrawnOnlyForAManuallyConfirmedApprovalSafeProduct) {
  const Json confirmed{{"mode", "manual"}, {"approval_safe", true}, {"source", "manual_override"}};
  const Json model_only{{"mode", "model_only"}, {"approval_safe", true}, {"source", "model"}};
  struct Row {
    std::string key;
    Json resolution;
    Json labels;
    Json classification;
    bool labelled;
  };
  const Json serum{{"serum", {{"enabled", true}, {"text", " 批准文号 "}}}};
  // The first row is the one that gets a label under the default rules; the next six each break
  // one condition: confirmed by hand, approval safe, enabled, text not blank, and a product that
  // is neither unknown nor other. The last two relax the rules through the classification
  // settings, once by giving up the manual confirmation and once by giving up the confirmed
  // product, which then works even with no resolution at all.
  const std::vector<Row> rows = {
      {"serum", confirmed, serum, nullptr, true},
      {"serum", model_only, serum, nullptr, false},
      {"serum", Json{{"approval_safe", false}, {"source", "manual_override"}}, serum, nullptr,
       false},
      {"serum", confirmed, Json{{"serum", {{"text", "批准文号"}}}}, nullptr, false},
      {"serum", confirmed, Json{{"serum", {{"enabled", true}, {"text", " "}}}}, nullptr, false},
      {"unknown", confirmed, Json{{"unknown", {{"enabled", true}, {"text", "x"}}}}, nullptr, false},
      {"other", confirmed, Json{{"other", {{"enabled", true}, {"text", "x"}}}}, nullptr, false},
      {"serum", model_only, serum,
       Json{{"require_confirmed_product_for_approval_label", true},
            {"require_manual_confirmation_for_approval_label", false}},
       true},
      {"serum", nullptr, serum, Json{{"require_confirmed_product_for_approval_label", false}},
       true},
  };
  for (const Row& row : rows) {
    Json config{{"products", {{"approval_labels", row.labels}}}};
    // A null here leaves the section out entirely, so that those rows test the defaults and not an
    // explicit null.
    if (!row.classification.is_null()) {
      config["products"]["classification"] = row.classification;
    }
    const Json clip{{"product_key", row.key}, {"product_resolution", row.resolution}};
    const auto label = resolve_product_label(clip, config);
    EXPECT_EQ(label.has_value(), row.labelled) << row.key << " " << row.resolution.dump();
    if (label) {
      // The text comes back without its surrounding blanks. With no other product details
      // configured, the display name falls back to the key and the verification status to unknown.
      EXPECT_EQ(*label, (Json{{"product_key", "serum"},
                              {"display_name", "serum"},
                              {"text", "批准文号"},
                              {"verification_status", "unknown"}}));
    }
  }

  // Burned in: the label image lies at the bottom for the whole clip, over the subtitles.
  const fs::path source = make_source(dir_ / "black.mp4", 62, false, true);
  const fs::path clip = write_clip(
      source, one_cue_, Json{{"product_key", "serum"}, {"product_resolution", confirmed}});
  // Without subtitles the label is the only layer, so the brightness found below can come from
  // nothing else.
  const Json record =
      render_clip(clip, config_, nullptr, std::nullopt, {.include_subtitles = false});
  EXPECT_EQ(record["product_label"]["text"], "国妆特字G20240001");
  EXPECT_EQ(record["subtitle_count"], 0);
  // At 40 s no cue would be running, so a label tied to a cue's time window would be missing from
  // this frame.
  const auto frame = frame_at(record["output_video"].get<std::string>(), 40.0);
  int bottom_bright = 0;
  for (int row = kHeight - 40; row < kHeight; ++row) {
    for (int column = 0; column < kWidth; ++column) {
      bottom_bright += frame[static_cast<std::size_t>(row * kWidth + column)] > 200;
    }
  }
  EXPECT_GT(bottom_bright, 20);
}

TEST_F(RendererTest, FortyCharacterCueIsPagedIntoTwoPagesSharingItsTime) {
  const std::string text =
      "这款精华液主要成分是烟酰胺和玻尿酸，可以帮助改善暗沉肌肤，"
      "今天直播间下单送小样哦";
  // Counts characters, not bytes: each of these takes three bytes in UTF-8.
  ASSERT_EQ(text::length(text), 40u);
  const fs::path layers = dir_ / "layers";
  Json config = config_;
  config["rendering"]["subtitle_max_width"] = 250;
  // Wide enough for the 250 px text and its padding, so the width set here is the one used.
  constexpr int kCanvasWidth = 320;
  // An empty clip and no label leave only subtitle layers, so the list holds the two pages of the
  // long cue followed by the short cue.
  const Assets assets =
      build_assets(Json::object(), {{10.0, 16.0, text}, {20.0, 21.0, "第一行\n第二行"}},
                   clip_settings::RenderSettings::from_config(config), layers,
                   {kCanvasWidth, kHeight, resolve_product_label(Json::object(), config)}, true);
  ASSERT_EQ(assets.layers.size(), 3u);
  const Layer& first = assets.layers[0];
  const Layer& second = assets.layers[1];
  EXPECT_EQ(first.path, layers / "subtitle_0001_page_0001.png");
  EXPECT_EQ(second.path, layers / "subtitle_0001_page_0002.png");
  // The cue's 6 s are shared out as 10 to 13 and 13 to 16, without a gap or an overlap between the
  // pages.
  EXPECT_EQ((std::pair(first.start, first.end)), (std::pair(10.0, 13.0)));
  EXPECT_EQ((std::pair(second.start, second.end)), (std::pair(13.0, 16.0)));
  EXPECT_EQ((std::tuple(first.page_index, first.page_count, second.page_index)),
            (std::tuple(1, 2, 2)));
  std::string joined = first.text + second.text;
  // Wrapping adds line breaks that the cue did not have. They are taken out before the two pages
  // are compared with the original text.
  joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
  EXPECT_EQ(joined, text) << "no character is dropped";
  // One line break means two lines on the first page.
  EXPECT_EQ(std::count(first.text.begin(), first.text.end(), '\n'), 1);
  EXPECT_EQ(assets.layers[2].text, "第一行\n第二行") << "a line break in the cue stays";
  EXPECT_EQ(assets.subtitle_page_count, 3);
  for (const Layer& layer : assets.layers) {
    EXPECT_TRUE(fs::exists(layer.path));
    EXPECT_LE(layer.y, kHeight - kSubtitleMargin);
  }
}

TEST_F(RendererTest, SubtitlesOnASmallCanvasStayInsideTheFrame) {
  Json config = config_;
  // Erasing the key is what makes the default apply; the fixture's own 150 px would fit this
  // canvas easily.
  config["rendering"].erase("subtitle_max_width");  // the default is wider than the canvas
  config["rendering"]["subtitle_font_size"] = 58;
  constexpr int kNarrow = 540;
  const Assets assets = build_assets(
      Json::object(), {{0.0, 4.0, "这款精华液主要成分是烟酰胺和玻尿酸可以帮助改善暗沉"}},
      clip_settings::RenderSettings::from_config(config), dir_ / "layers",
      {kNarrow, 960, resolve_product_label(Json::object(), config)}, true);
  // Without this check an empty result would pass the loop below unnoticed.
  ASSERT_FALSE(assets.layers.empty());
  for (const Layer& layer : assets.layers) {
    // The PNG header holds the width big-endian at bytes 16 to 19.
    std::ifstream png(layer.path, std::ios::binary);
    // The PNG signature takes 8 bytes and the first chunk's length and type another 8, so the
    // width begins at byte 16.
    unsigned char header[24] = {};
    png.read(reinterpret_cast<char*>(header), sizeof header);
    const int width = (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19];
    // Both edges are needed: a picture wider than the canvas and centred on it would begin at a
    // negative x.
    EXPECT_GE(layer.x, 0) << layer.text;
    EXPECT_LE(layer.x + width, kNarrow) << layer.text;
  }
}

TEST_F(RendererTest, MultiSourceClipJoinsACutThenACrossfadeWithASilentSource) {
  // The files are just long enough: the first plan reads a up to 45 s, the second up to 46 s, and
  // b is read up to 20 s. b has no sound, so the render has to fill its part with silence.
  const fs::path a = make_source(dir_ / "segment_0001.mp4", 46, true);
  const fs::path b = make_source(dir_ / "segment_0002.mp4", 21, false);
  auto entry = [](const fs::path& file, const std::string& segment, double start, double end,
                  const std::string& role, Json transition) {
    return Json{{"recording_id", "session"},
                {"segment_id", segment},
                {"source_start", start},
                {"source_end", end},
                {"role", role},
                {"transition", transition},
                {"provenance", {{"source_path", file.string()}}}};
  };
  // The ranges last 8, 20 and 35 s, and the crossfade overlaps 0.5 s, which gives the clip's 62.5
  // s. The transition may be a plain string or an object, and the 0.3 s given for the cut must be
  // ignored.
  const Json plan = Json::array(
      {entry(a, "segment_0001", 0, 8, "hook", Json("none")),
       entry(b, "segment_0002", 0, 20, "benefit", Json{{"type", "cut"}, {"duration", 0.3}}),
       entry(a, "segment_0001", 10, 45, "proof", Json{{"type", "crossfade"}, {"duration", 0.5}})});
  const fs::path clip = write_clip(a, "1\n00:00:30,000 --> 00:00:33,000\n换个角度看\n",
                                   Json{{"schema_version", 2},
                                        {"multi_source", true},
                                        {"direct_source", false},
                                        {"start", 0.0},
                                        {"end", 62.5},
                                        {"duration", 62.5},
                                        {"source_ranges", plan},
                                        {"source_ranges_fingerprint", "f1"}});

  const Json record = render_clip(clip, config_, nullptr);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["multi_source"], true);
  EXPECT_EQ(record["source_ranges"][1]["transition"]["duration"], 0.0)
      << "a cut takes no time on the timeline";
  // 8 + 20 = 28 s of picture come first, and the crossfade begins 0.5 s before their end.
  EXPECT_EQ(record["source_ranges"][2]["output_start"], 27.5);
  // Probes the file itself and does not rely on the record, so a wrong join would show up in the
  // length or as a missing audio stream.
  const cutter::MediaInfo info = cutter::probe_media(record["output_video"].get<std::string>());
  EXPECT_NEAR(info.duration_seconds, 62.5, 1.0);
  ASSERT_TRUE(info.audio.has_value());
  EXPECT_EQ(info.audio->sample_rate, 48000);

  // The same plan is reused; ranges that changed, with their new fingerprint, render again.
  auto [logger, log] = testing::CapturedLog::make();
  EXPECT_EQ(render_clip(clip, config_, logger), record);
  Json replanned = json_text::read_file(clip);
  // Both ends move by one second, so the range still lasts 35 s and the clip's duration stays
  // valid. What tells the plans apart is the ranges and the fingerprint.
  replanned["source_ranges"][2]["source_start"] = 11;
  replanned["source_ranges"][2]["source_end"] = 46;
  replanned["source_ranges_fingerprint"] = "f2";
  utils::write_json(clip, replanned);
  const Json again = render_clip(clip, config_, logger);
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(again["source_ranges_fingerprint"], "f2");
  EXPECT_EQ(again["source_ranges"][2]["source_start"], 11.0);
  // The last message reports a finished render; a reused final would have logged that it was
  // skipped.
  EXPECT_EQ(log->records().back().second,
            "成片渲染完成：" + again["output_video"].get<std::string>());
}

TEST_F(RendererTest, CompletedFinalIsReusedWithoutStartingFfmpeg) {
  const fs::path source = make_source(dir_ / "segment.mp4", 62, true);
  const fs::path clip = write_clip(source, one_cue_);
  const Json first = render_clip(clip, config_, nullptr);

  // The time of the last write is taken before the second call, so a new render would be noticed
  // even if it produced the same record.
  const auto written = fs::last_write_time(first["output_video"].get<std::string>());
  auto [logger, log] = testing::CapturedLog::make();
  EXPECT_EQ(render_clip(clip, config_, logger), first);
  EXPECT_EQ(log->records().back().second,
            "跳过已完成成片：" + first["output_video"].get<std::string>());
  EXPECT_EQ(fs::last_write_time(first["output_video"].get<std::string>()), written);
}

TEST_F(RendererTest, QualityCheckOfTheNewFinalReadsWhatTheRenderChecked) {
  const fs::path source = make_source(dir_ / "segment.mp4", 62, true);
  const fs::path clip = write_clip(source, one_cue_);
  const Json record = render_clip(clip, config_, nullptr);
  const fs::path final_video = record["output_video"].get<std::string>();
  // The copy has the same bytes under another path, so the later probe cannot be answered with
  // something remembered for the final itself.
  fs::copy_file(final_video, dir_ / "copy.mp4");

  Json report;
  {
    // The render probed these very bytes before it moved them into place.
    const testing::FakePrograms failing_ffprobe;
    // With this ffprobe first in line, a quality check that probed the file again would fail. The
    // block ends before the real probe below, which needs the working program back.
    failing_ffprobe.add("ffprobe", "#!/bin/sh\nexit 1\n");
    report = quality_control::check_final_metadata(dir_ / "clips/final/clip_001_final.json",
                                                   config_, nullptr);
  }
  EXPECT_EQ(report["media"], record["output_info"]);
  // What a fresh probe of the same bytes reports, apart from the file's name.
  Json fresh = cutter::to_json(cutter::probe_media(dir_ / "copy.mp4"));
  // The path and name come from the file that was probed, so they are set to those of the final
  // before the comparison.
  fresh["path"] = final_video.string();
  fresh["name"] = final_video.filename().string();
  EXPECT_EQ(report["media"], fresh);
  // Other errors are allowed here; what must not appear is one that comes from running ffprobe.
  for (const Json& error : report["errors"]) {
    EXPECT_FALSE(error.get<std::string>().starts_with("FFprobe")) << error;
  }
}

TEST_F(RendererTest, SecondRenderWaitsForTheSlot) {
  const fs::path source = make_source(dir_ / "segment.mp4", 62, true);
  const fs::path clip = write_clip(source, one_cue_);
  auto [logger, log] = testing::CapturedLog::make();
  // Declared outside the block so that the slot is freed first. If the assertion inside leaves
  // early, the future's destructor waits for the render, which could not finish while the slot was
  // still held.
  std::future<Json> waiting;
  {
    const media_scheduler::ExclusiveMediaRender held(config_);
    waiting = std::async(std::launch::async, [&] { return render_clip(clip, config_, logger); });
    // The first log message is taken as the sign that the render has reached the wait, so the
    // check after it does not simply run before the thread has begun.
    ASSERT_TRUE(testing::eventually([&] { return !log->records().empty(); }))
        << "the render never waited";
    // A wait of zero seconds only asks for the state: the render must still be blocked while the
    // slot is held.
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  EXPECT_EQ(waiting.get()["status"], "completed");
}

TEST_F(RendererTest, FailuresAreRecordedAndLeaveNoLayerFolder) {
  const fs::path source = make_source(dir_ / "segment.mp4", 62, true);
  struct Row {
    std::string srt;
    Json overrides;
    std::string message;
  };
  // In the first row the time with a point is fine and the text after the second time is not. The
  // third fails on its duration field alone, though start and end still span 60 s. The last has
  // neither a cue nor a label, so nothing is left to draw.
  const std::vector<Row> rows = {
      {"1\n00:00:01.250 --> 00:00:02,000 x\n字幕\n", Json::object(), "无效SRT时间：00:00:02,000 x"},
      {one_cue_, Json{{"status", "failed"}}, "切片还没有生成完成"},
      {one_cue_, Json{{"duration", 45.0}}, "成片时长必须在60–180秒之间，当前为45.000秒"},
      {"", Json::object(), "没有字幕或产品批准文号需要渲染"},
  };
  for (const Row& row : rows) {
    // The rows share id 1, so each one overwrites the clip of the row before and the failure
    // record ends up describing the last row.
    const fs::path clip = write_clip(source, row.srt, row.overrides);
    try {
      render_clip(clip, config_, nullptr);
      ADD_FAILURE() << "rendered " << row.message;
    } catch (const RendererError& error) {
      EXPECT_EQ(error.what(), row.message);
    }
  }
  const Json failed = utils::read_json(dir_ / "clips/final/clip_001_final.json");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "没有字幕或产品批准文号需要渲染");
  // The last row fails before an encoder is started, so no attempt is counted.
  EXPECT_EQ(failed["encoder_attempt_count"], 0);

  // The processing record cannot be written where a folder holds its name.
  fs::remove(dir_ / "clips/final/clip_001_final.json");
  fs::create_directories(dir_ / "clips/final/clip_001_final.json");
  // The kind of exception is left open, as it depends on how writing the record fails. What
  // matters is that the layer folder is removed on this path too.
  EXPECT_ANY_THROW(render_clip(write_clip(source, one_cue_), config_, nullptr));
  EXPECT_TRUE(layer_folders_left().empty());
}

// A file system of a few pages at `path`, for a disk that fills up; not mounted where this
// process may not mount one.
class SmallDisk {
 public:
  // The folder is created even if mounting fails, so mounted() must be asked before the path is
  // used as a small disk.
  explicit SmallDisk(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
  }
  // MNT_DETACH takes the mount out of the tree even if a file on it is still open. It has to go
  // before the temporary folder around it is deleted, which holds when the object is a local of
  // the test.
  ~SmallDisk() {
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }
  // A copy would unmount the same path a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

TEST_F(RendererTest, ARenderThatFillsTheDiskStillRecordsItsFailure) {
  const fs::path source = make_source(dir_ / "segment.mp4", 62, true);
  const fs::path clip = write_clip(source, one_cue_);
  const SmallDisk disk(dir_ / "full");
  // Without the mount the folder has the whole disk behind it, and the render would succeed
  // instead of failing.
  if (!disk.mounted()) {
    GTEST_SKIP() << "mounting a small file system needs the right to mount";
  }

  // Only the output folder lies on the small disk. The source, the clip and the layer pictures are
  // elsewhere, so it is the video of a minute that does not fit into 64 KiB.
  EXPECT_THROW(render_clip(clip, config_, nullptr, dir_ / "full"), RendererError);

  // The partial output went first, so the record had room to say what happened.
  const Json record = utils::read_json(dir_ / "full/clip_001_final.json");
  EXPECT_EQ(record["status"], "failed");
  EXPECT_FALSE(record["error"].get<std::string>().empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "full")) {
    left.push_back(entry.path().filename().string());
  }
  // The record is the only file left, so the partial video is gone as well.
  EXPECT_EQ(left, std::vector<std::string>{"clip_001_final.json"});
  EXPECT_TRUE(layer_folders_left().empty());
}

TEST_F(RendererTest, ReadsSrtTimesWithCommaOrPoint) {
  EXPECT_DOUBLE_EQ(srt_time_seconds("00:00:01.250"), 1.25);
  // Blanks around the time and a single-digit hour are accepted: 3600 + 2 * 60 + 5.5 = 3725.5.
  EXPECT_DOUBLE_EQ(srt_time_seconds(" 1:02:05,500 "), 3725.5);
  // A subtitle file is read as it lies on disk: long runs are read, not a crash.
  const std::string blanks(64 * 1024, ' ');
  EXPECT_DOUBLE_EQ(srt_time_seconds(blanks + "00:00:01,250" + blanks), 1.25);
  // Leading zeros do not change the value, so this is one hour however long the field is.
  EXPECT_DOUBLE_EQ(srt_time_seconds(std::string(64 * 1024, '0') + "1:00:00,000"), 3600.0);
  // An hour field too large for a number must end in the renderer's own error, like the run of
  // digits without colons on the next line.
  EXPECT_THROW(srt_time_seconds(std::string(64 * 1024, '7') + ":00:00,000"), RendererError);
  EXPECT_THROW(srt_time_seconds(std::string(64 * 1024, '7')), RendererError);
  // Mixes the cases in one file: Windows line ends, a cue that ends when it starts, a block
  // without a time line and a cue whose text is blank. Only the first cue survives.
  testing::write_file(dir_ / "a.srt",
                      "\r\n1\r\n00:00:01,000 --> 00:00:02,5\r\n 第一行\r\n第二行\r\n\r\n"
                      "2\r\n00:00:03,000 --> 00:00:03,000\r\n空\r\n\r\nno time\r\n\r\n"
                      "3\n00:00:04,000 --> 00:00:05,000\n   \n");
  const auto cues = read_srt(dir_ / "a.srt");
  ASSERT_EQ(cues.size(), 1u);
  // The digits after the comma are read as a count of milliseconds, so "02,5" is 2.005 s and not
  // 2.5 s. The blank in front of the first line is kept, while the carriage returns are dropped.
  EXPECT_EQ(cues[0], (cutter::Cue{1.0, 2.005, " 第一行\n第二行"}));
}

TEST_F(RendererTest, MissingFontsAreNamed) {
  // Points the font search at no folder that exists, so fonts installed on the machine cannot
  // satisfy it.
  video_preferences::set_font_folders_for_testing(
      video_preferences::FontFolders{{}, {dir_ / "no-fonts"}});
  // The override outlives the test unless it is undone. A destructor does that even if an
  // exception ends the test early; otherwise later renders would find no font.
  struct Restore {
    ~Restore() { video_preferences::set_font_folders_for_testing(std::nullopt); }
  } restore;
  try {
    resolve_font_path(Json((dir_ / "missing.ttf").string()));
    ADD_FAILURE() << "found a font";
  } catch (const RendererError& error) {
    EXPECT_STREQ(error.what(), "没有找到可用中文字体；请在rendering.font_file指定字体文件");
  }
  EXPECT_THROW(load_font(dir_ / "missing.ttf", 20), RendererError);
  const fs::path source = make_source(dir_ / "segment.mp4", 62, true);
  // The clip itself is valid and has a cue to draw, so the missing font is what stops the render,
  // and the layer folder must still be removed.
  EXPECT_THROW(render_clip(write_clip(source, one_cue_), config_, nullptr), RendererError);
  EXPECT_TRUE(layer_folders_left().empty());
}

TEST_F(RendererTest, StaticBoldFaceStandsInForTheVariableSubtitleFont) {
  // Needs the Noto Sans CJK bold collection to be installed, as the assertions name the exact
  // file.
  const auto spec = video_preferences::resolve_subtitle_font_spec(Json::object(), "/none.ttf");
  EXPECT_EQ(spec.file.filename(), "NotoSansCJK-Bold.ttc");
  // A .ttc file holds several faces, so the file name alone does not pick the font; the index has
  // to be passed on to load_font as well.
  EXPECT_EQ(spec.face_index, 2);
  EXPECT_EQ(spec.variation_weight, 700);
  EXPECT_NO_THROW(load_font(spec.file, 20, spec.face_index, spec.variation_weight));
  try {
    // The file is the same static bold face. Weight 700 is accepted because the face is already
    // bold, but 400 would need variation data that it does not have, and that must be an error
    // instead of text in the wrong weight.
    load_font(spec.file, 20, spec.face_index, 400);
    ADD_FAILURE() << "a bold face passed for weight 400";
  } catch (const RendererError& error) {
    EXPECT_STREQ(error.what(), "中文字体加载失败：字体没有可变字重数据");
  }
}

}  // namespace
}  // namespace vosketra::renderer
