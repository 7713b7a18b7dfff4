/*
 * Checks the review a recording passes before processing: preview samples are cut, a person
 * accepts or rejects them, and a rejected session can be deleted. The state lives in a JSON file
 * in the session folder, which generation writes and the decision, reset, list and deletion calls
 * read. IntakePreviewTest runs FFmpeg on a generated recording, while IntakeDecisionTest writes a
 * finished pending state by hand and needs no media. Refusals reach the caller as
 * IntakeReviewError, and the tests compare their texts.
 */
#include "review/intake_review.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "clips/process_leftovers.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "support/captured_log.hpp"
#include "support/config_fixture.hpp"
#include "support/enum_texts.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/process_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::intake_review {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns a refusal into its text so that it can be compared in one line. Exceptions of other types
// pass through and fail the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const IntakeReviewError& error) {
    return error.what();
  }
  return "no error";
}

TEST(IntakeReviewConfigTest, TheGateAndTheSampleLength) {
  // The review is on unless the setting is explicitly false: a missing section, or one that is not
  // an object, leaves it on.
  EXPECT_TRUE(intake_review_enabled(Json::object()));
  EXPECT_TRUE(intake_review_enabled(Json{{"automation", "x"}}));
  EXPECT_TRUE(
      intake_review_enabled(Json{{"automation", {{"require_recording_confirmation", true}}}}));
  EXPECT_FALSE(
      intake_review_enabled(Json{{"automation", {{"require_recording_confirmation", false}}}}));

  // Lengths are held between 5 and 60 seconds: 2 becomes 5 and 300 becomes 60, while 12.5 stays as
  // it is. A missing value or a text gives 60. The null entry stands for leaving the key out.
  const std::vector<std::pair<Json, double>> lengths = {{Json(), 60}, {2, 5},   {300, 60},
                                                        {"abc", 60},  {30, 30}, {12.5, 12.5}};
  for (const auto& [value, expected] : lengths) {
    Json config = {{"automation", Json::object()}};
    if (!value.is_null()) {
      config["automation"]["recording_preview_seconds"] = value;
    }
    EXPECT_EQ(preview_seconds(config), expected) << value.dump();
  }
}

TEST(SampleWindowTest, WindowsOverTheProbedSegments) {
  const std::vector<ProbedSegment> three = {{"a.mkv", 1800}, {"b.mkv", 1800}, {"c.mkv", 1800}};
  const std::vector<ProbedSegment> short_one = {{"a.mkv", 40}};
  struct Case {
    std::vector<ProbedSegment> segments;
    std::string id;
    std::string file;
    double start;
    double duration;
  };
  // With three segments of 1800 s, the middle window is centred in the second: 900 - 30 = 870. The
  // tail starts at 1800 - 60 = 1740 in the third. A single segment of 40 s is shorter than the
  // window, so all three samples cover it from 0 to 40.
  const std::vector<Case> cases = {
      {three, "head", "a.mkv", 0, 60},       {three, "middle", "b.mkv", 870, 60},
      {three, "tail", "c.mkv", 1740, 60},    {short_one, "head", "a.mkv", 0, 40},
      {short_one, "middle", "a.mkv", 0, 40}, {short_one, "tail", "a.mkv", 0, 40},
  };
  for (const Case& test_case : cases) {
    const SampleWindow window = sample_window(test_case.id, test_case.segments, 60);
    EXPECT_EQ(window.segment, test_case.file) << test_case.id;
    EXPECT_DOUBLE_EQ(window.start_seconds, test_case.start) << test_case.id;
    EXPECT_DOUBLE_EQ(window.duration_seconds, test_case.duration) << test_case.id;
  }
  // No segments at all and segments without any length get the same refusal, so no caller receives
  // an empty window.
  EXPECT_EQ(error_of([] { sample_window("head", {}, 60); }), "录播视频没有可预览的有效时长");
  EXPECT_EQ(error_of([] {
              sample_window("head", {{"a.mkv", 0}}, 60);
            }),
            "录播视频没有可预览的有效时长");
}

// A 100 s 1600x900 recording with sound, made once for the suite.
class IntakePreviewTest : public ::testing::Test {
 protected:
  // Encoding is the slow part, so it is done once and each test copies the result into its own
  // session.
  static void SetUpTestSuite() {
    media_ = new testing::TempDir();
    // Both generated sources are endless, so the -t option sets the length. The picture is larger
    // than the 1280x720 expected of a sample, which makes the scaling visible.
    media_probe::run_captured_command<IntakeReviewError>({"ffmpeg",
                                                          "-hide_banner",
                                                          "-loglevel",
                                                          "error",
                                                          "-f",
                                                          "lavfi",
                                                          "-i",
                                                          "testsrc2=size=1600x900:rate=5",
                                                          "-f",
                                                          "lavfi",
                                                          "-i",
                                                          "sine=frequency=440",
                                                          "-t",
                                                          "100",
                                                          "-c:v",
                                                          "libx264",
                                                          "-preset",
                                                          "ultrafast",
                                                          "-c:a",
                                                          "aac",
                                                          (media_->path() / "long.mkv").string()},
                                                         "生成测试素材", 300s);
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  fs::path session() const { return root_.path() / "主播" / "2026-12-14" / "s1"; }

  // Also creates the session folder, so a test that calls this first needs no other setup. The
  // copy belongs to the test, and the shared recording stays unchanged.
  fs::path add_segment(const std::string& name) {
    const fs::path target = session() / "segments" / name;
    fs::create_directories(target.parent_path());
    fs::copy_file(media_->path() / "long.mkv", target);
    return target;
  }

  static Json probe(const fs::path& file) {
    const auto result = media_probe::run_captured_command<IntakeReviewError>(
        {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()},
        "检查样片", 60s);
    return Json::parse(result.standard_output);
  }

  // Held by pointer so that the folder lives from suite setup to suite teardown and is removed
  // there, not at program exit.
  static inline testing::TempDir* media_ = nullptr;
  testing::TempDir root_;
  Json config_ = {{"automation", Json::object()}};
};

TEST_F(IntakePreviewTest, ThreeSamplesFromTheCompletedSegment) {
  const fs::path segment = add_segment("segment_0001.mkv");
  auto [logger, log] = testing::CapturedLog::make();
  const Json state =
      ensure_intake_review(session(), config_, logger, {.completed_segment = segment});

  ASSERT_EQ(state["status"], "pending") << state.dump();
  EXPECT_EQ(state["version"], 1);
  EXPECT_EQ(state["completed_segment"], segment.string());
  EXPECT_EQ(state["error"], "");
  // The container runs a few milliseconds past 100 s (the audio encoder's priming).
  const double total = state["total_duration_seconds"].get<double>();
  EXPECT_NEAR(total, 100, 0.1);
  struct Expected {
    std::string id;
    std::string label;
    double start;
  };
  // Around 100 s, the middle sample starts near 100 / 2 - 30 = 20 and the tail near 100 - 60 = 40.
  // The samples may overlap: each still has its full 60 s. The starts are computed from the probed
  // total because it is not exactly 100.
  const std::vector<Expected> expected = {
      {"head", "开头", 0}, {"middle", "中间", total / 2 - 30}, {"tail", "结尾", total - 60}};
  ASSERT_EQ(state["samples"].size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& sample = state["samples"][i];
    EXPECT_EQ(sample["id"], expected[i].id);
    EXPECT_EQ(sample["label"], expected[i].label);
    EXPECT_EQ(sample["source_name"], "segment_0001.mkv");
    EXPECT_NEAR(sample["start_seconds"].get<double>(), expected[i].start, 0.001);
    EXPECT_DOUBLE_EQ(sample["duration_seconds"].get<double>(), 60);
    const fs::path video = sample["video"].get<std::string>();
    EXPECT_EQ(video, session() / "intake_review" / (expected[i].id + ".mp4"));
    const Json probed = probe(video);
    // The cut ends on whole frames and audio packets, so its length is compared with half a second
    // of tolerance.
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 60, 0.5);
    std::set<std::string> codecs;
    for (const Json& stream : probed["streams"]) {
      codecs.insert(stream["codec_name"].get<std::string>());
      if (stream["codec_type"] == "video") {
        EXPECT_EQ(stream["width"], 1280);
        EXPECT_EQ(stream["height"], 720);
      }
    }
    EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"}));
    // A sample is rendered under a hidden name beside its final one; none of these may remain once
    // the review is pending.
    EXPECT_FALSE(
        fs::exists(session() / "intake_review" / ("." + expected[i].id + ".rendering.mp4")));
  }
  // The returned state must be the stored one, since later calls work from the file.
  EXPECT_EQ(utils::read_json(session() / kStateFileName), state);
  bool logged = false;
  for (const auto& [level, message] : log->records()) {
    logged = logged || message == "已完成录播分段的头中尾样片已生成，等待用户确认直播与产品：s1";
  }
  EXPECT_TRUE(logged);
  // Stored and not forced: no second generation.
  EXPECT_EQ(ensure_intake_review(session(), config_, logger, {.completed_segment = segment}),
            state);
}

// A segment FFmpeg left with headers only (a recording stopped before its first frame) is no
// source: the samples come from the segments with media.
TEST_F(IntakePreviewTest, ASegmentOfHeadersOnlyIsNeverASource) {
  add_segment("segment_0001.mkv");
  testing::make_test_video(session() / "segments" / "segment_0002.mkv", 0);
  auto [logger, log] = testing::CapturedLog::make();
  // No completed segment is named here, so the review looks through the segments folder itself.
  // The file with headers only comes last by name, which is where the tail sample of several
  // segments is taken from.
  const Json state = ensure_intake_review(session(), config_, logger);
  ASSERT_EQ(state["status"], "pending") << state.dump();
  ASSERT_EQ(state["samples"].size(), 3u);
  for (const Json& sample : state["samples"]) {
    EXPECT_EQ(sample["source_name"], "segment_0001.mkv") << sample.dump();
  }
}

// A stop asked for while FFmpeg cuts a preview ends it at once, removes its work folder and
// puts back the state found before, so the next owner makes the previews from the start.
// While the cut runs, its work folder is named with its maker's pid and start time: the sweep
// of abandoned sample folders removes a dead maker's and leaves it.
TEST_F(IntakePreviewTest, AStopEndsThePreviewAndLeavesTheSessionAsItWas) {
  const fs::path segment = add_segment("segment_0001.mkv");
  const fs::path started = root_.path() / "cut-started";
  testing::FakePrograms programs;
  // A cut that writes part of its sample and then runs until it is ended.
  programs.add("ffmpeg",
               "#!/bin/sh\nfor last; do :; done\nprintf part > \"$last\"\n"
               "echo \"$last\" > '" +
                   started.string() + "'\nexec sleep 120\n");
  // The system temporary folder, where the work folders are made, holds nothing else.
  const fs::path work = root_.path() / "tmp";
  fs::create_directories(work);
  testing::ScopedEnv tmpdir("TMPDIR", work.string());
  // The created_at text is one that no generation would write, so finding it again shows that the
  // old state was put back and not made anew.
  const Json generating = {{"version", 1}, {"status", "generating"}, {"created_at", "earlier"}};
  // The first round starts without a state file, the second with one left at generating by an
  // earlier owner.
  for (const std::optional<Json>& stored : {std::optional<Json>(), std::optional(generating)}) {
    // The marker of the first round would otherwise let the second go on before its own cut has
    // started.
    fs::remove(started);
    if (stored) {
      utils::write_json(session() / kStateFileName, *stored);
    }
    // Set by this thread and read by the generating one, hence atomic.
    std::atomic<bool> stop{false};
    auto [logger, log] = testing::CapturedLog::make();
    // The launch policy forces a thread of its own; a deferred call would not start until the
    // result is asked for, and the cut would never be seen running.
    auto generation = std::async(std::launch::async, [&] {
      return error_of([&] {
        ensure_intake_review(
            session(), config_, logger,
            {.completed_segment = segment, .stop_requested = [&] { return stop.load(); }});
      });
    });
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
    const fs::path sample = text::trim(testing::read_file(started));
    EXPECT_TRUE(fs::exists(sample));
    EXPECT_TRUE(sample.parent_path().filename().string().starts_with(
        process_leftovers::proven_folder_prefix(kSampleFolderPrefix)))
        << sample;
    // Has the same form of name as a real work folder, but with the pid of a process that has
    // already ended.
    const fs::path abandoned =
        work / (std::string(kSampleFolderPrefix) + std::to_string(testing::ended_process_id()) +
                "-4242-Ab3dEf");
    fs::create_directory(abandoned);
    fs::permissions(abandoned, fs::perms::owner_all);
    // Exactly one folder goes: the dead maker's. The running cut's folder has a live maker and
    // stays.
    EXPECT_EQ(remove_abandoned_sample_folders(), 1u);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(sample));
    stop = true;
    ASSERT_EQ(generation.wait_for(60s), std::future_status::ready) << "the stop waited for the cut";
    EXPECT_EQ(generation.get(), "录播确认样片生成已停止");
    EXPECT_FALSE(fs::exists(sample.parent_path()));
    // Looks through the whole temporary folder, so a work folder under another name than the
    // sample's is found as well.
    for (const auto& entry : fs::directory_iterator(work)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(intake_review::kSampleFolderPrefix))
          << "left behind: " << entry.path();
    }
    // What was stored before must be back unchanged, and where nothing was stored no file may
    // appear.
    if (stored) {
      EXPECT_EQ(utils::read_json(session() / kStateFileName), *stored);
    } else {
      EXPECT_FALSE(fs::exists(session() / kStateFileName));
    }
  }
}

// The samples' folder swapped for a link to an outside folder while the writes are held inside
// the recordings: the review stores the request's own refusal, not the platform's wording of the
// path, and nothing lands outside.
TEST_F(IntakePreviewTest, ASamplesFolderThatIsALinkIsStoredAsTheRefusal) {
  const fs::path segment = add_segment("segment_0001.mkv");
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, session() / "intake_review");
  auto [logger, log] = testing::CapturedLog::make();
  Json state;
  {
    // The confinement covers the anchor's folder, and the link's target is a sibling of it. It
    // ends with this block, before the checks.
    const platform::ContainedWrites confined(root_.path() / "主播");
    state = ensure_intake_review(session(), config_, logger, {.completed_segment = segment});
  }
  EXPECT_EQ(state["status"], "error") << state.dump();
  EXPECT_EQ(state["error"], "录播会话目录无效") << state.dump();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(IntakePreviewTest, WaitingRefusalsAndErrors) {
  auto [logger, log] = testing::CapturedLog::make();
  EXPECT_EQ(error_of([&] { ensure_intake_review(root_.path() / "missing", config_, logger); }),
            "录播会话目录不存在");
  fs::create_directories(session() / "segments");
  // A session still recording without a finished segment is not an error: the answer is to wait,
  // and no state is stored, so a later call starts afresh.
  testing::write_file(session() / "session.json", R"({"status": "RECORDING"})");
  const Json waiting = ensure_intake_review(session(), config_, logger);
  EXPECT_EQ(waiting["status"], "waiting_completed_segment");
  EXPECT_FALSE(fs::exists(session() / kStateFileName));

  testing::write_file(session() / "segments" / "notes.txt", "x");
  testing::write_file(root_.path() / "elsewhere.mkv", "x");
  // Three ways to be no valid segment: a file that is no video, a file outside the session, and a
  // name that does not exist.
  for (const fs::path& bad : {session() / "segments" / "notes.txt", root_.path() / "elsewhere.mkv",
                              session() / "segments" / "segment_0009.mkv"}) {
    EXPECT_EQ(error_of([&] {
                ensure_intake_review(session(), config_, logger, {.completed_segment = bad});
              }),
              "已完成录播分段无效")
        << bad;
  }

  testing::write_file(session() / "session.json", R"({"status": "completed"})");
  // Once the recording has ended there is nothing left to wait for. The lack of video is then
  // returned as an error state and not thrown, unlike the refusals above.
  const Json failed = ensure_intake_review(session(), config_, logger);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"], "录播会话中没有有效视频分段");
  // A review in the error state may be reset, so the samples can be asked for again.
  EXPECT_EQ(error_of([&] { reset_intake_review(root_.path(), session().string()); }), "no error");
}

// A pending review with three preview files, as a generation leaves it.
class IntakeDecisionTest : public ::testing::Test {
 protected:
  // Also called from within a test to return to a pending review. It rewrites both JSON files,
  // which drops an earlier decision and its product.
  void SetUp() override {
    fs::create_directories(session_ / "intake_review");
    Json samples = Json::array();
    for (const std::string id : {"head", "middle", "tail"}) {
      const fs::path video = session_ / "intake_review" / (id + ".mp4");
      // Placeholder bytes are enough, because the decisions here succeed without playable video.
      testing::write_file(video, "mp4");
      samples.push_back({{"id", id}, {"video", video.string()}});
    }
    state_ = {{"version", 1}, {"status", "pending"}, {"samples", samples}};
    utils::write_json(session_ / kStateFileName, state_);
    utils::write_json(session_ / "session.json", Json{{"status", "completed"}});
  }

  // The product name is fixed and the key is empty by default, which makes the product a custom
  // one. A test passes a key only to have it looked up.
  Json decide(std::string_view decision, std::string_view mode = "",
              const Json& config = fast_config(), const std::string& key = "") {
    return decide_intake_review(root_.path(), session_.string(), decision, config, key, "商品一",
                                mode);
  }

  // The configured mode is fast, so a result of quality must have come from the request.
  static Json fast_config() {
    Json config = testing::valid_config();
    config["generation"] = {{"mode", "fast"}};
    return config;
  }

  testing::TempDir root_;
  fs::path session_ = root_.path() / "a" / "2026-12-14" / "s1";
  Json state_;
};

TEST_F(IntakeDecisionTest, AcceptingStoresProductAndModeOnce) {
  // The refusals come first and must leave the review pending, or the acceptance below would fail.
  EXPECT_EQ(error_of([&] { decide("maybe"); }), "录播确认结果无效");
  EXPECT_EQ(error_of([&] { decide("accepted", "slow"); }), "成片模式无效");
  // An empty configuration fails for the product even though a name is given.
  EXPECT_EQ(error_of([&] { decide("accepted", "", Json()); }),
            "必须先确认本场产品，才能开始字幕识别");
  EXPECT_EQ(error_of([&] { decide("accepted", "", fast_config(), "nope"); }), "未知产品：nope");
  // The decision is trimmed and its case ignored, and so is the case of the mode. The requested
  // quality wins over the configured fast.
  const Json accepted = decide(" Accepted ", "QUALITY");
  EXPECT_EQ(accepted["status"], "accepted");
  EXPECT_EQ(accepted["processing_mode"], "quality");
  // The rest of the key is generated, so only its prefix is fixed here and the whole is reused in
  // the comparison below.
  const std::string key = accepted["confirmed_product"]["key"].get<std::string>();
  EXPECT_EQ(key.rfind("custom:", 0), 0u);
  EXPECT_EQ(accepted["confirmed_product"],
            (Json{{"key", key}, {"name", "商品一"}, {"source", "manual_override"}}));
  // The product is also written to the session's own record, beside the review state.
  EXPECT_EQ(utils::read_json(session_ / "session.json")["product_override"]["name"], "商品一");
  EXPECT_EQ(decide("accepted", "fast"), accepted);  // unchanged, the mode is not asked again
  EXPECT_EQ(error_of([&] { decide("rejected"); }), "录播确认结果已经生效，不能反向修改");
}

TEST_F(IntakeDecisionTest, AcceptanceNeedsThreePreviewsAndAPendingState) {
  Json quality = fast_config();
  quality["generation"]["mode"] = "quality";
  // Without a mode in the request the configured one applies.
  const Json configured = decide("accepted", "", quality);
  EXPECT_EQ(configured["processing_mode"], "quality");

  // The acceptance above is final, so the fixture is rebuilt to get a pending review again.
  SetUp();
  fs::remove(session_ / "intake_review" / "tail.mp4");
  EXPECT_EQ(error_of([&] { decide("accepted"); }), "三个确认样片不完整，不能开始字幕识别");
  // The state is checked for a rejection as well: neither answer is taken before the samples are
  // ready.
  for (const std::string status : {"generating", "error"}) {
    state_["status"] = status;
    utils::write_json(session_ / kStateFileName, state_);
    EXPECT_EQ(error_of([&] { decide("rejected"); }), "录播确认样片尚未准备完成") << status;
  }
  state_["status"] = "pending";
  utils::write_json(session_ / kStateFileName, state_);
  // A preview moved away from an undecided review is made again on request.
  EXPECT_EQ(reset_intake_review(root_.path(), session_.string()), session_);
  // The tail preview is still gone at this point. Only an acceptance needs all three files.
  EXPECT_EQ(decide("rejected")["status"], "rejected");
  EXPECT_EQ(error_of([&] { reset_intake_review(root_.path(), session_.string()); }),
            "当前样片状态不需要重新生成");
  // Repeating the same decision is answered with the stored state; only the opposite one is
  // refused.
  EXPECT_EQ(decide("rejected")["status"], "rejected");
  EXPECT_EQ(error_of([&] { decide("accepted"); }), "录播确认结果已经生效，不能反向修改");
}

TEST_F(IntakeDecisionTest, SessionValuesMustLieInsideTheRecordingsFolder) {
  const fs::path outside = root_.path().parent_path();
  fs::create_symlink(outside, root_.path() / "link_out");
  fs::create_symlink(session_, root_.path() / "link_in");
  // A value is judged by where it leads after links and dots are resolved. A link to the session
  // is accepted and a link out of the folder is not, and "s1/../s1" is still the session. The
  // recordings folder itself is refused, as are an empty value and a path that does not exist.
  const std::vector<std::pair<std::string, bool>> cases = {
      {session_.string(), true},
      {(root_.path() / "link_in").string(), true},
      {(session_ / ".." / "s1").string(), true},
      {root_.path().string(), false},
      {(root_.path() / ".").string(), false},
      {(root_.path() / "..").string(), false},
      {(root_.path() / "a" / ".." / ".." / "x").string(), false},
      {(root_.path() / "link_out").string(), false},
      {"", false},
      {(root_.path() / "missing").string(), false},
  };
  for (const auto& [value, inside] : cases) {
    // The value is captured by a copy of its own because some compilers do not let a lambda
    // capture a structured binding directly.
    const std::string result =
        error_of([&, value = value] { resolve_review_session(root_.path(), value); });
    EXPECT_EQ(result, inside ? "no error" : "录播会话目录无效") << value;
  }
  // The caller gets the real folder and not the link, so later steps work on one path for a
  // session.
  EXPECT_EQ(resolve_review_session(root_.path(), (root_.path() / "link_in").string()), session_);
}

TEST_F(IntakeDecisionTest, DeletingARejectedSessionLeavesReceiptsThatAnswerRepeats) {
  task_store::TaskStore store(root_.path() / "tasks.db");
  // Written in upper case on purpose: the receipt's file name uses the lower-case digits without
  // hyphens, and its operation_id field the lower-case form with them.
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const auto remove = [&](const std::optional<std::string>& operation) {
    return delete_rejected_session(root_.path(), session_.string(), store, operation);
  };
  // An id without hyphens, one in braces and plain text are all refused, although the first two
  // hold valid digits.
  for (const std::string bad :
       {"0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "x"}) {
    EXPECT_EQ(error_of([&] { remove(bad); }), "删除操作编号无效") << bad;
  }
  // From here each refusal's cause is removed before the next is tried: the missing rejection, the
  // running recording, then the queued task. None of them may touch the session folder, which the
  // later steps still need.
  EXPECT_EQ(error_of([&] { remove(id); }), "只能删除已明确拒绝的录播");
  decide("rejected");
  testing::write_file(session_ / "session.json", R"({"status": "recording"})");
  EXPECT_EQ(error_of([&] { remove(id); }), "录播仍在进行，不能删除");
  testing::write_file(session_ / "session.json", R"({"status": "completed"})");
  store.update(session_ / "segments" / "segment_0001.mkv", session_, task_store::TaskStatus::queued,
               task_store::TaskStage::waiting);
  EXPECT_EQ(error_of([&] { remove(id); }), "录播仍有排队或处理中的任务，不能删除");
  // A failed task is finished work and no longer blocks the deletion.
  store.update(session_ / "segments" / "segment_0001.mkv", session_, task_store::TaskStatus::failed,
               task_store::TaskStage::failed);

  EXPECT_EQ(remove(id), session_);
  EXPECT_FALSE(fs::exists(session_));
  // Receipts are kept under the recordings folder, outside the session, so they outlive the
  // deletion they record.
  const fs::path receipt =
      root_.path() / kReceiptFolderName / "0f8fad5bd9cb469fa16570867728950e.json";
  const Json stored = utils::read_json(receipt);
  EXPECT_EQ(stored["operation_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(stored["session"], session_.string());
  EXPECT_EQ(stored["status"], "deleted");
  EXPECT_TRUE(stored.contains("completed_at"));
  EXPECT_EQ(remove(id), session_);  // the repeat is answered by the receipt
  // A new id has no receipt to answer it, so the missing folder counts as an invalid session.
  EXPECT_EQ(error_of([&] { remove("11111111-2222-3333-4444-555555555555"); }), "录播会话目录无效");

  fs::create_directories(session_);
  // A receipt that says deleted beside an existing folder is a contradiction. The call refuses, so
  // a recording that came back is not removed under an old confirmation.
  EXPECT_EQ(error_of([&] { remove(id); }), "已删除的录播目录再次出现，已拒绝继续");
}

TEST_F(IntakeDecisionTest, AnInterruptedDeletionIsFinishedByItsRepeat) {
  task_store::TaskStore store(root_.path() / "tasks.db");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path receipt =
      root_.path() / kReceiptFolderName / "0f8fad5bd9cb469fa16570867728950e.json";
  fs::create_directories(receipt.parent_path());
  // Builds what a deletion leaves when it stops between removing the folder and completing its
  // receipt: the status is still deleting and the session is gone.
  utils::write_json(receipt, Json{{"version", 1},
                                  {"operation_id", id},
                                  {"session", session_.string()},
                                  {"status", "deleting"}});
  fs::remove_all(session_);
  // The repeat succeeds without a session folder or a review state, because the receipt names the
  // session that was being deleted.
  EXPECT_EQ(delete_rejected_session(root_.path(), session_.string(), store, id), session_);
  EXPECT_EQ(utils::read_json(receipt)["status"], "deleted");

  // An id is tied to the session it was first used for and cannot be used for another.
  utils::write_json(receipt, Json{{"operation_id", id}, {"session", "/elsewhere"}});
  EXPECT_EQ(error_of([&] { delete_rejected_session(root_.path(), session_.string(), store, id); }),
            "删除操作编号与录播不匹配");
  // Valid JSON that is not an object is refused and not treated as a missing receipt.
  testing::write_file(receipt, "[]");
  EXPECT_EQ(error_of([&] { delete_rejected_session(root_.path(), session_.string(), store, id); }),
            "删除操作记录无效，已拒绝继续");
  // The receipt is still the broken one, so this message shows that the session value is checked
  // before the receipt is read.
  EXPECT_EQ(
      error_of([&] { delete_rejected_session(root_.path(), root_.path().string(), store, id); }),
      "录播会话目录无效");
}

TEST_F(IntakeDecisionTest, TheListShowsOnlyWaitingReviewsNewestFirst) {
  // The fixture's own pending review would otherwise be counted among those made below.
  fs::remove(session_ / kStateFileName);
  for (int i = 0; i < 25; ++i) {
    const fs::path session = root_.path() / "主播" / "d" / ("p" + std::to_string(i));
    fs::create_directories(session);
    // Every fifth session is accepted: 0, 5, 10, 15 and 20. That leaves 20 of 25 waiting.
    utils::write_json(session / kStateFileName,
                      Json{{"status", i % 5 == 0 ? "accepted" : "pending"}});
    // The file times set the order: p0 is 100 hours old and p24 only 76, so p24 comes first.
    // Without them the files would be written too close together to tell apart reliably.
    fs::last_write_time(session / kStateFileName,
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  const std::vector<Json> listed = list_pending_intake_reviews(root_.path());
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed.front()["session_name"], "p24");
  // The anchor's name is that of the folder two levels above the session.
  EXPECT_EQ(listed.front()["anchor_name"], "主播");
  for (const Json& entry : listed) {
    EXPECT_NE(entry["status"], "accepted");
  }
  EXPECT_EQ(list_pending_intake_reviews(root_.path() / "none").size(), 0u);
  // A limit of 0 is raised to 1.
  EXPECT_EQ(list_pending_intake_reviews(root_.path(), 0).size(), 1u);
}

TEST_F(IntakeDecisionTest, TheListNamesEachRecordingAsTheSellerKnowsIt) {
  // Only the middle sample names its source, so it is the only one that can be given a source
  // label.
  state_["samples"][1]["source_name"] = "segment_0002.mkv";
  utils::write_json(session_ / kStateFileName, state_);
  utils::write_json(session_ / "session.json",
                    Json{{"status", "completed"}, {"started_at", "2026-12-14T20:15:09+08:00"}});
  // Reads the list anew on each call, because the session records change between the two uses. An
  // empty list yields a null value, so the checks fail without calling front on nothing.
  const auto listed_entry = [&] {
    const std::vector<Json> listed = list_pending_intake_reviews(root_.path());
    EXPECT_EQ(listed.size(), 1u);
    return listed.empty() ? Json() : listed.front();
  };
  Json entry = listed_entry();
  EXPECT_EQ(entry["session_label"], "12月14日 20:15 场");
  // The expected text is computed for the machine's own time zone, so the check does not depend on
  // where it runs.
  EXPECT_EQ(entry["live_started_at"],
            time_text::local_iso(*time_text::parse_iso("2026-12-14T20:15:09+08:00")));
  EXPECT_EQ(entry["samples"][1]["source_label"], "12月14日 20:15 场 · 第2段");
  EXPECT_FALSE(entry["samples"][0].contains("source_label"));
  EXPECT_FALSE(entry.contains("reconnect_of"));

  // The same live came back 8 s after the anchor's previous session ended.
  const fs::path previous = session_.parent_path() / "s0";
  fs::create_directories(previous);
  utils::write_json(previous / "session.json", Json{{"started_at", "2026-12-14T19:30:00+08:00"},
                                                    {"ended_at", "2026-12-14T20:15:01+08:00"}});
  entry = listed_entry();
  // The gap runs from the previous end at 20:15:01 to this start at 20:15:09, which is 8 seconds.
  EXPECT_EQ(entry["reconnect_of"], (Json{{"session", previous.string()},
                                         {"session_label", "12月14日 19:30 场"},
                                         {"gap_seconds", 8}}));
}

TEST(IntakeStatus, EachStatusHasItsStateFileTextAndOtherTextsAreNone) {
  // State texts must match exactly: " Accepted " is refused here, although the same text is a
  // valid decision in a request.
  testing::expect_enum_texts<IntakeStatus>(
      {{IntakeStatus::generating, "generating"},
       {IntakeStatus::pending, "pending"},
       {IntakeStatus::error, "error"},
       {IntakeStatus::accepted, "accepted"},
       {IntakeStatus::rejected, "rejected"},
       {IntakeStatus::waiting_completed_segment, "waiting_completed_segment"}},
      intake_status_text, parse_intake_status, {"", " Accepted ", "ACCEPTED", "deleted", "queued"});
  // The receipt's status is a set of its own, so a review status such as "rejected" is no deletion
  // status.
  testing::expect_enum_texts<DeletionStatus>(
      {{DeletionStatus::deleting, "deleting"}, {DeletionStatus::deleted, "deleted"}},
      deletion_status_text, parse_deletion_status, {"", "Deleted", "rejected", "delete"});
}

}  // namespace
}  // namespace vosketra::intake_review
