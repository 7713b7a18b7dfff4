/*
 * Tests how a recording segment moves through the preprocess and render chains when it ends
 * without published clips, and how the details of an empty result are worded. The preprocess tests
 * run the chain against a scripted speech engine and a fake chat service, then read back the
 * status file and the task row it leaves on disk. The render test writes the transcript and
 * analysis by hand in place of the preprocess stage, and cuts and checks real media.
 * Configuration, input files and chat replies have to be in place before the queue is built and
 * the chain is run.
 */
#include "roles/stage_chains.hpp"

#include <gtest/gtest.h>

#include "capture/product_filter.hpp"
#include "clips/quality_control.hpp"
#include "config/task_store.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_live_site.hpp"
#include "roles/task_queue.hpp"
#include "support/captured_log.hpp"
#include "support/config_fixture.hpp"
#include "support/final_clips.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::stage_chains {
namespace {

namespace fs = std::filesystem;
using processing_queue::PreprocessJob;
using processing_queue::RenderJob;
using processing_queue::SegmentProcessingQueue;
using testing::FakeChatReply;

TEST(NoClipDetails, RejectedCandidatesGiveTheirCountAndUpToThreeReasons) {
  // Trimming has to come before the cut: with the three leading spaces dropped first, 500 x
  // remain, while cutting first would leave only 497.
  const std::string long_reason = std::string(3, ' ') + std::string(800, 'x');
  struct Case {
    const char* name;
    Json analysis;
    Json expected;
  };
  // The count covers every entry of the list, even those without a usable reason, so five entries
  // give 5 although only the first three reasons are kept and "第四" is dropped. A value that is not
  // a list counts as no candidates and switches to the other wording.
  const std::vector<Case> cases = {
      {"five rejected, first three with reasons",
       {{"rejected_clips",
         {{{"rejection_reason", " 太短 "}},
          {{"rejection_reason", "重复"}},
          {{"rejection_reason", "违规"}},
          {{"rejection_reason", "第四"}},
          Json::object()}}},
       {{"clip_count", 0},
        {"rejected_count", 5},
        {"rejection_reasons", {"太短", "重复", "违规"}},
        {"no_clip_reason", "5个候选均未通过质量或合规复核"}}},
      {"blank, missing and non-object entries give no reason",
       {{"rejected_clips", {{{"rejection_reason", "  "}}, "text", Json::object()}}},
       {{"clip_count", 0},
        {"rejected_count", 3},
        {"rejection_reasons", Json::array()},
        {"no_clip_reason", "3个候选均未通过质量或合规复核"}}},
      {"a long reason is cut to 500 characters",
       {{"rejected_clips", {{{"rejection_reason", long_reason}}}}},
       {{"clip_count", 0},
        {"rejected_count", 1},
        {"rejection_reasons", {std::string(500, 'x')}},
        {"no_clip_reason", "1个候选均未通过质量或合规复核"}}},
      {"no candidates at all",
       {{"rejected_clips", "not a list"}},
       {{"clip_count", 0},
        {"rejected_count", 0},
        {"rejection_reasons", Json::array()},
        {"no_clip_reason", "模型未生成可用候选"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Whole objects are compared, so an extra or missing key fails the case too.
    EXPECT_EQ(no_clip_details(test.analysis), test.expected);
  }
}

// Answers every recognition with two Chinese lines.
class ScriptedSpeech : public speech_engine::SpeechEngine {
 public:
  Json transcribe(const fs::path&, const Json&) override {
    ++calls;
    // The path and options are ignored. The two segments meet at 1.0 and end at 2.0, which matches
    // the 2 second media file of the test that reaches recognition.
    return Json{{"text", "这款面霜很好用"},
                {"language", "zh"},
                {"segments",
                 {{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "这款面霜"}},
                  {{"id", 1}, {"start", 1.0}, {"end", 2.0}, {"text", "很好用"}}}}};
  }
  int calls = 0;
};

// Fixture for the preprocess chain: each test adjusts config_, writes the segment and queues chat
// replies, and only then calls make_queue(), which hands config_ to the queue.
class PreprocessChainTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    config_ = testing::valid_config();
    config_["commercial"] = Json{{"mode", "direct_dev"}};
    config_["automation"]["require_recording_confirmation"] = false;
    // Analysis requests go to the fake service through base_url. One attempt and no local fallback
    // leave the outcome to the single scripted reply.
    config_["analysis"] = Json{{"provider", "deepseek"},       {"model", "deepseek-analysis"},
                               {"base_url", chat_.base_url()}, {"retry_attempts", 1},
                               {"max_output_tokens", 4000},    {"maximum_clips_per_segment", 3},
                               {"minimum_score", 70},          {"fallback_to_local_rules", false}};
    config_["candidate_review"] = Json{{"enabled", false}};
    std::tie(logger_, log_) = testing::CapturedLog::make();
    // Only the parent directory is created here, because each test decides what the segment file
    // itself contains.
    segment_ = root_.path() / "Recordings" / "主播" / "2026-12-14" / "s1" / "segments" /
               "segment_0001.mkv";
    fs::create_directories(segment_.parent_path());
  }

  std::unique_ptr<SegmentProcessingQueue> make_queue() {
    processing_queue::StageChains chains;
    // The loader runs when the chain asks for a model, so speech_ stays null until then, and a
    // test can tell whether recognition was ever prepared. It captures this, so the queue must not
    // outlive the fixture.
    chains.load_speech_model = [this](const Json&, const logging::Logger&) {
      auto engine = std::make_unique<ScriptedSpeech>();
      // Taken before ownership leaves with the return; speech_ does not own the engine and is
      // valid only as long as its new owner keeps it.
      speech_ = engine.get();
      return engine;
    };
    return std::make_unique<SegmentProcessingQueue>(config_, logger_, std::move(chains), nullptr);
  }

  // Climbs two levels, from segments/segment_0001.mkv to s1.
  fs::path session() const { return segment_.parent_path().parent_path(); }
  fs::path processed() const { return session() / "processed" / "segment_0001"; }

  Json task_row() {
    // Opens the database afresh on each call, so the row is what the chain stored. No row gives a
    // null value.
    task_store::TaskStore store(task_queue::task_database_path(config_));
    const auto rows = store.for_session(session());
    return rows.empty() ? Json() : rows.front();
  }

  Json config_;
  logging::Logger logger_;
  std::shared_ptr<testing::CapturedLog> log_;
  testing::FakeChatService chat_;
  testing::ScopedEnv key_{"DEEPSEEK_API_KEY", "sk-test-0123456789abcdefXYZ"};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (root_.path() / "xdg").string()};
  testing::ScopedEnv desktop_{"VOSKETRA_DESKTOP", std::nullopt};
  fs::path segment_;
  ScriptedSpeech* speech_ = nullptr;
};

TEST_F(PreprocessChainTest, AStoredRejectionFinishesTheSegmentWithoutPreparingIt) {
  // Plain text in place of media: any attempt to extract audio from it could not succeed, so
  // completion shows the stored decision was used first.
  testing::write_file(segment_, "not even media");
  const Json decision = {{"status", "rejected"}, {"detected_product", {{"name", "口红"}}}};
  utils::write_json(product_filter::filter_path(session()), decision);
  auto queue = make_queue();

  EXPECT_EQ(run_preprocess_chain(*queue, PreprocessJob{segment_, session()}), std::nullopt);

  const Json status = utils::read_json(processed() / processing_queue::kSegmentStatusName);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["stage"], "filtered_product");
  EXPECT_EQ(status["clip_count"], 0);
  EXPECT_EQ(status["product_filter"], decision);
  EXPECT_FALSE(fs::exists(processed() / "audio.wav"));
  // Zero attempts, no audio.wav and a null speech_ together show that the chain stopped before any
  // processing began.
  EXPECT_EQ(task_row().value("attempts", -1), 0);
  EXPECT_EQ(speech_, nullptr);
}

TEST_F(PreprocessChainTest, CorrectionSwitchedOffGoesOnToTheAnalysisWithRawSubtitles) {
  testing::write_fake_media_file({.width = 160, .height = 90, .seconds = 2.0}, segment_);
  config_["correction"]["enabled"] = false;
  // The reply has an empty clip list and no rejected candidates, which leads to the same reason
  // text as the "no candidates at all" case above.
  chat_.enqueue(FakeChatReply::content(json_text::dump_compact(
      Json{{"product_key", "unknown"}, {"product_name", "面霜"}, {"clips", Json::array()}})));
  auto queue = make_queue();

  EXPECT_EQ(run_preprocess_chain(*queue, PreprocessJob{segment_, session()}), std::nullopt);

  ASSERT_NE(speech_, nullptr);
  EXPECT_EQ(speech_->calls, 1);
  EXPECT_FALSE(fs::exists(processed() / "correction.json"));
  // Exactly one request, the analysis; a correction or review request would raise the count.
  ASSERT_EQ(chat_.completions().size(), 1u);
  const Json status = utils::read_json(processed() / processing_queue::kSegmentStatusName);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["stage"], "no_clips");
  EXPECT_EQ(status["no_clip_reason"], "模型未生成可用候选");
  // The status file says "completed" with stage "no_clips", whereas the task row carries
  // "no_clips" as its status.
  EXPECT_EQ(task_row()["status"], "no_clips");
  EXPECT_EQ(task_row().value("attempts", -1), 1);
  EXPECT_EQ(utils::read_json(processed() / "analysis.json")["status"], "completed");
}

// The render chain on a real 64 s recording at the small canvas and 5 fps: two candidates cut,
// rendered and checked with FFmpeg, one of them shorter than the checks allow.
using RenderChainTest = testing::DataRootTest;

TEST_F(RenderChainTest, OneFailedCheckAmongTwoFinalsStopsBeforeAnythingIsPublished) {
  const testing::TempDir& root = root_;
  Json config = testing::valid_config();
  const Json small_canvas = testing::final_clip_config();
  // Replaces whole top-level sections, so the single-key changes below must come after this loop
  // or they could be overwritten.
  for (const auto& [key, value] : small_canvas.items()) {
    config[key] = value;
  }
  config["paths"] = {{"recordings", (root.path() / "Recordings").string()},
                     {"outputs", (root.path() / "成品").string()},
                     {"logs", (root.path() / "logs").string()}};
  config["automation"]["require_recording_confirmation"] = false;
  // With no extension or padding the cuts keep their 61 and 63 seconds; one added second would
  // lift the short one to the 62 second minimum.
  config["cutting"] = {{"single_pass_final_render", true},
                       {"semantic_end_extension_seconds", 0},
                       {"tail_padding_seconds", 0}};
  config["rendering"] = {{"libx264_preset", "ultrafast"},
                         {"subtitle_font_size", 12},
                         {"subtitle_max_width", 80},
                         {"subtitle_margin_bottom", 10}};
  config["output"]["fps"] = 5;  // few frames keep the renders quick
  config["quality_control"]["minimum_fps"] = 5;
  // Lies between the two candidate lengths, so 61 fails and 63 passes.
  config["quality_control"]["minimum_duration_seconds"] = 62;

  const fs::path session = root.path() / "Recordings" / "主播" / "2026-12-14" / "s1";
  const fs::path segment = session / "segments" / "segment_0001.mkv";
  fs::create_directories(segment.parent_path());
  // 64 seconds leaves material beyond the longest candidate, which ends at 63.
  testing::write_fake_media_file({.width = 96, .height = 160, .fps = 5, .seconds = 64.0}, segment);
  utils::write_json(session / "session.json",
                    Json{{"session_id", "s1"}, {"anchor", {{"name", "主播"}}}});
  const fs::path processed = session / "processed" / "segment_0001";
  fs::create_directories(processed);
  utils::write_json(processed / "transcript.json",
                    Json{{"segments",
                          {{{"start", 0.0}, {"end", 20.0}, {"text", "这款面霜很好用"}},
                           {{"start", 20.0}, {"end", 40.0}, {"text", "大家看一下质地"}},
                           {{"start", 40.0}, {"end", 63.0}, {"text", "今天有优惠"}}}}});
  const auto candidate = [](double end) {
    return Json{{"start", 0.0}, {"end", end}, {"score", 88}, {"title", "保湿面霜"}};
  };
  utils::write_json(processed / "analysis.json",
                    Json{{"schema_version", 1},
                         {"status", "completed"},
                         {"source_transcript", (processed / "transcript.json").string()},
                         {"product_key", "face_cream"},
                         {"product_name", "面霜"},
                         {"clip_count", 2},
                         {"clips", {candidate(61.0), candidate(63.0)}}});
  auto [logger, log] = testing::CapturedLog::make();
  SegmentProcessingQueue queue(config, logger, processing_queue::StageChains{}, nullptr);

  try {
    run_render_chain(queue, RenderJob{segment, session, 2});
    // Reached only if nothing was thrown; an exception of another type leaves the try block and
    // fails the test as well.
    ADD_FAILURE() << "a failed check went on";
  } catch (const processing_queue::SegmentProcessingError& error) {
    EXPECT_EQ(std::string(error.what()), "成片质检失败，已保留原始素材");
  }

  const fs::path finals = session / "clips" / "segment_0001" / "final";
  // Reading both records shows that the second final was still checked after the first had failed.
  std::vector<std::string> verdicts;
  for (const char* record : {"clip_001_final.json", "clip_002_final.json"}) {
    verdicts.push_back(
        json_text::read_file(quality_control::qc_path_for_metadata(finals / record))["status"]
            .get<std::string>());
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"failed", "passed"}));
  EXPECT_EQ(utils::read_json(processed / processing_queue::kSegmentStatusName)["stage"],
            "quality_control");
  EXPECT_FALSE(fs::exists(session / "publish.json"));
  // This is the configured outputs directory, which the test never creates, so its absence means
  // nothing was delivered there.
  EXPECT_FALSE(fs::exists(root.path() / "成品"));
}

}  // namespace
}  // namespace vosketra::stage_chains
