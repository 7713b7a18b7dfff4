// The session report over temporary session folders with real small final clips: a table of
// sessions against their status, issues, checks and product-confirmation readiness, the exact
// texts with "×" and " · ", cloud-mode counting of rerendered clips, records passed in by the
// caller, and the refusal of folders that are no session.
#include "review/session_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/utils.hpp"
#include "review/session_acceptance.hpp"
#include "support/session_tree.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::session_report {
namespace {

namespace fs = std::filesystem;

// One session as the table describes it.
struct SessionSetup {
  // Written as it stands, so a case can give fields in odd shapes: the last one leaves status out
  // and the report still has to answer.
  Json record;                             // session.json
  Json product = nullptr;                  // session_product.json, null for none
  Json summary = nullptr;                  // pipeline.json's segment_summary
  std::vector<std::string> transcripts{};  // "cloud", "cpu", "no_engine", "null", "broken"
  std::vector<std::string> providers{};    // analysis.json's top-level provider, "" none
  // Has one entry per final clip, so its length also sets how many clips are written. An empty
  // string still makes a clip, one without a review file.
  std::vector<std::string> reviews{};      // per final: review status, "" for no file
  std::string sampling{};  // "passed" (a passed check), "needs_changes" (the first final's
                           // verdict) or "" (no decision)
};

struct Expected {
  std::string status;
  std::vector<std::string> issues;
  // Compared by position, so each row needs seven entries in this order.
  std::vector<std::string> checks;  // recording, source_quality, segments, transcription,
                                    // product, videos, review
  std::string confirmation;
};

struct Case {
  std::string name;
  SessionSetup setup;
  Expected expected;
};

// Builds a finished recording whose segments are numbered from 1. The default size and frame rate
// raise no source issue, as the "clean" case shows, so a case passes its own figures only to
// provoke one. With zero segments the list is an empty array, not null.
Json completed_record(int segments, int width = 1920, int height = 1080, double fps = 30.0) {
  Json record = {{"status", "completed"}, {"segments", Json::array()}};
  for (int index = 0; index < segments; ++index) {
    record["segments"].push_back({{"index", index + 1}});
  }
  record["stream"] = {{"width", width}, {"height", height}, {"fps", fps}};
  return record;
}

// The two products differ only in their source. That field alone decides whether the product check
// passes or ends as a warning with "product_pending".
const Json kManualProduct = {
    {"key", "face_cream"}, {"name", "面霜"}, {"source", "manual_override"}};
const Json kModelProduct = {{"key", "face_cream"}, {"name", "面霜"}, {"source", "model_vote"}};

class SessionReportTest : public ::testing::Test {
 protected:
  // Writes just the files the setup asks for: a null product or summary leaves its file out, which
  // is itself a state under test. The name must be new for each call within a test, since nothing
  // here clears an earlier folder.
  fs::path build(const SessionSetup& setup, std::string_view name = "session") {
    const fs::path session = testing::write_session(recordings_, name, setup.record);
    if (!setup.product.is_null()) {
      utils::write_json(session / "session_product.json", setup.product);
    }
    if (!setup.summary.is_null()) {
      utils::write_json(session / "pipeline.json", {{"segment_summary", setup.summary}});
    }
    // Counts up before use, so the first folder is segment_0001. The fixed "000" gives four digits
    // for up to nine entries.
    int number = 0;
    for (const std::string& kind : setup.transcripts) {
      const fs::path folder = session / "processed" / ("segment_000" + std::to_string(++number));
      fs::create_directories(folder);
      if (kind == "broken") {
        // Unparsable on purpose: the report has to survive such a transcript rather than throw.
        testing::write_file(folder / "transcript.json", "{not json");
      } else if (kind == "no_engine") {
        utils::write_json(folder / "transcript.json", {{"segments", Json::array()}});
      } else if (kind == "null") {
        utils::write_json(folder / "transcript.json", {{"engine", nullptr}});
      } else {
        utils::write_json(folder / "transcript.json", {{"engine", {{"device", kind}}}});
      }
    }
    // Starts over so that the analysis files land in the same segment folders as the transcripts.
    number = 0;
    for (const std::string& provider : setup.providers) {
      const fs::path folder = session / "processed" / ("segment_000" + std::to_string(++number));
      fs::create_directories(folder);
      // The nested review provider is a decoy. It says local_fallback in each file, yet the
      // "clean" case expects no model_fallback, so only the top-level provider may count.
      Json analysis = {{"candidates", Json::array()}, {"review", {{"provider", "local_fallback"}}}};
      if (!provider.empty()) {
        analysis["provider"] = provider;
      }
      utils::write_json(folder / "analysis.json", analysis);
    }
    const auto finals =
        testing::write_session_finals(session, static_cast<int>(setup.reviews.size()));
    for (std::size_t index = 0; index < finals.size(); ++index) {
      // Leaving the file out differs from an unknown status: it stands for a clip nobody has
      // reviewed yet, which counts as pending.
      if (!setup.reviews[index].empty()) {
        utils::write_json(testing::review_state_file(finals[index]),
                          {{"schema_version", 1}, {"status", setup.reviews[index]}});
      }
    }
    // A pass is written straight into the state file, while a change request goes through the real
    // decision call. That call names a clip, so a setup with "needs_changes" needs at least one
    // review entry; front() on an empty list is undefined.
    if (setup.sampling == "passed") {
      utils::write_json(session_acceptance::acceptance_state_path(session), {{"status", "passed"}});
    } else if (setup.sampling == "needs_changes") {
      session_acceptance::record_sample_decision(session, finals.front(), "needs_changes", config_);
    }
    return session;
  }

  // Must stay the first member: members are initialised in order of declaration, and both the
  // recordings folder and the configuration are built from this path.
  testing::TempDir temp_;
  fs::path recordings_ = temp_ / "Recordings";
  Json config_ = testing::session_tree_config(temp_.path());
};

// Keeps the order of the list, so comparing its result checks the order of issues and checks as
// well as their content. An entry without a string under the key makes the test fail with an
// exception.
std::vector<std::string> values_of(const Json& list, std::string_view key) {
  std::vector<std::string> values;
  for (const Json& entry : list) {
    values.push_back(entry[std::string(key)].get<std::string>());
  }
  return values;
}

TEST_F(SessionReportTest, StatusIssuesChecksAndReadinessFollowTheSessionRecords) {
  // Shared summary for the cases in which two segments finished and none failed.
  const Json done2 = {{"completed", 2}};
  const std::vector<Case> cases = {
      {"clean",
       {completed_record(2),
        kManualProduct,
        done2,
        {"cloud", "cloud"},
        {"model", "model"},
        {"accepted", "accepted", "rejected"},
        "passed"},
       {"passed",
        {},
        {"passed", "passed", "passed", "passed", "passed", "passed", "passed"},
        "ready"}},
      {"recording, confirmed",
       {{{"status", "recording"}, {"segments", {1}}}, kManualProduct},
       {"recording",
        {},
        {"pending", "pending", "pending", "pending", "passed", "pending", "pending"},
        "processing"}},
      {"recording, product unknown",
       {{{"status", "recording"}}},
       {"attention",
        {"product_unknown"},
        {"pending", "pending", "pending", "pending", "pending", "pending", "pending"},
        "processing"}},
      {"recording, product voted",
       {{{"status", "recording"}}, kModelProduct, {{"queued", 1}}},
       {"attention",
        {"product_pending"},
        {"pending", "pending", "pending", "pending", "warning", "pending", "pending"},
        "processing"}},
      {"interrupted, segments done",
       {{{"status", "interrupted"}, {"segments", {1, 2}}}, kManualProduct, done2},
       {"failed",
        {"recording_incomplete"},
        {"failed", "pending", "passed", "pending", "passed", "pending", "pending"},
        "failed"}},
      {"segment failed",
       {completed_record(3), kManualProduct, {{"completed", 1}, {"no_clips", 1}, {"failed", 1}}},
       {"failed",
        {"segment_failed", "no_final_video"},
        {"passed", "passed", "failed", "pending", "passed", "pending", "pending"},
        "failed"}},
      {"small slow source",
       {completed_record(1, 1280, 720, 24.97), kManualProduct, {{"no_clips", 1}}},
       {"attention",
        {"source_resolution", "source_fps"},
        {"passed", "warning", "passed", "pending", "passed", "pending", "pending"},
        "no_samples"}},
      {"local fallbacks",
       {completed_record(2),
        kManualProduct,
        done2,
        {"cloud", "cpu", "no_engine", "null", "broken"},
        {"local_fallback", "local_rules", "", "model"}},
       {"attention",
        {"asr_fallback", "model_fallback", "no_final_video"},
        {"passed", "passed", "passed", "warning", "passed", "pending", "pending"},
        "no_samples"}},
      {"reviews waiting, samples undecided",
       {completed_record(2),
        kManualProduct,
        done2,
        {"cloud"},
        {},
        {"accepted", "completed", "rejected", "processing", "publish_failed", "failed", ""}},
       {"attention",
        {"review_pending", "sampling_pending"},
        {"passed", "passed", "passed", "passed", "passed", "passed", "pending"},
        "ready"}},
      {"sample needs changes",
       {completed_record(1),
        kManualProduct,
        {{"completed", 1}},
        {"cloud"},
        {},
        {"accepted"},
        "needs_changes"},
       {"attention",
        {"sampling_needs_changes"},
        {"passed", "passed", "passed", "passed", "passed", "passed", "passed"},
        "ready"}},
      {"still processing, no record status",
       {{{"segments", {1}}}, kManualProduct, {{"processing", 1}}},
       {"pending",
        {},
        {"pending", "pending", "pending", "pending", "passed", "pending", "pending"},
        "processing"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    // Names the case in each failure message, as the rows share the expectations below.
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps files of one row from being read by the next.
    const fs::path session = build(c.setup, "session_" + std::to_string(++number));
    const Json report = build_session_report(session, config_);
    EXPECT_EQ(report["status"], c.expected.status);
    EXPECT_EQ(values_of(report["issues"], "code"), c.expected.issues);
    EXPECT_EQ(values_of(report["checks"], "status"), c.expected.checks);
    EXPECT_EQ(report["product_confirmation"]["state"], c.expected.confirmation);
    // Ties the flag to the state: "ready" alone makes a session eligible, while "no_samples",
    // "processing" and "failed" do not.
    EXPECT_EQ(report["product_confirmation"]["eligible"], c.expected.confirmation == "ready");
  }
}

TEST_F(SessionReportTest, TextsAndFiguresAreWrittenAsTheDashboardShowsThem) {
  // Replaces the whole stream section, so no preferred short side is set here and the 1080 in the
  // expected texts is the default.
  config_["stream"] = {{"preferred_fps", 30}};
  SessionSetup setup{completed_record(3, 1280, 720, 24.97),
                     kModelProduct,
                     {{"completed", 2}, {"no_clips", 1}},
                     {"cloud", "cpu"},
                     {"local_fallback"},
                     {"accepted", "", "rejected", "completed"}};
  // Two profiles are named and no checked addresses are given, hence a verified count of 2 and a
  // checked count of 0 below.
  setup.record["stream"]["quality_diagnostic"] = {
      {"status", "below_target"}, {"message", "源流偏低"}, {"profiles", {"720p", "540p"}}};
  // Only the number of entries matters for the report: two checks give a recheck_count of 2.
  setup.record["stream_checks"] = {{{"at", "a"}}, {{"at", "b"}}};
  const fs::path session = build(setup);
  const Json report = build_session_report(session, config_);

  EXPECT_EQ(
      values_of(report["issues"], "text"),
      (std::vector<std::string>{"源流只有1280×720，目标短边为1080", "源流只有25.0fps，目标为30fps",
                                "1个分段使用本地字幕兜底", "1个分段使用本地分析兜底",
                                "整场产品尚未人工确认", "还有1条成片待审核", "请确认3条抽样视频"}));
  // What is wrong with the source, the fallbacks or the product is a warning; waiting for a person
  // to review or sample is only info.
  EXPECT_EQ(values_of(report["issues"], "level"),
            (std::vector<std::string>{"warning", "warning", "warning", "warning", "warning", "info",
                                      "info"}));
  // The same seven texts in the same order, joined with a full-width semicolon and with none at
  // the end.
  EXPECT_EQ(
      report["issue_text"],
      "源流只有1280×720，目标短边为1080；源流只有25.0fps，目标为30fps；1个分段使用本地字幕兜底；"
      "1个分段使用本地分析兜底；整场产品尚未人工确认；还有1条成片待审核；请确认3条抽样视频");
  EXPECT_EQ(values_of(report["checks"], "key"),
            (std::vector<std::string>{"recording", "source_quality", "segments", "transcription",
                                      "product", "videos", "review"}));
  EXPECT_EQ(values_of(report["checks"], "name"),
            (std::vector<std::string>{"直播录制", "源流清晰度", "分段处理", "字幕识别", "产品确认",
                                      "成片生成", "人工审核"}));
  // The four clips split as accepted and completed (2 passed), rejected (1) and the one without a
  // file (1 waiting).
  EXPECT_EQ(values_of(report["checks"], "detail"),
            (std::vector<std::string>{"已保存3个分段", "1280×720 · 25.0fps",
                                      "完成2 · 无合格片段1 · 失败0", "云端1 · 本地兜底1", "面霜",
                                      "共4条成片", "通过2 · 淘汰1 · 待审1"}));
  // The figures stay raw while the texts round: fps is 24.97 here and "25.0fps" in the issue. The
  // short side is the smaller of 1280 and 720, so 720 misses the target of 1080.
  EXPECT_EQ(report["source"],
            Json::parse(R"({"width": 1280, "height": 720, "short_side": 720, "fps": 24.97,
              "preferred_short_side": 1080, "preferred_fps": 30,
              "meets_resolution_target": false, "diagnostic_status": "below_target",
              "diagnostic_message": "源流偏低", "checked_url_count": 0,
              "verified_profile_count": 2, "profiles": ["720p", "540p"], "recheck_count": 2})"));
  // States missing from the summary appear as 0 rather than being left out.
  EXPECT_EQ(report["segments"], Json::parse(R"({"recorded": 3, "queued": 0, "processing": 0,
              "completed": 2, "no_clips": 1, "failed": 0})"));
  EXPECT_EQ(report["transcription"], Json::parse(R"({"total": 2, "cloud": 1, "local": 1})"));
  // The total counts analysis files, not segments: three segments were recorded but one provider
  // was written.
  EXPECT_EQ(report["analysis"], Json::parse(R"({"total": 1, "fallback": 1})"));
  EXPECT_EQ(report["product"],
            Json::parse(R"({"key": "face_cream", "name": "面霜", "manual_confirmed": false})"));
  EXPECT_EQ(report["videos"],
            Json::parse(R"({"total": 4, "accepted": 2, "rejected": 1, "pending": 1})"));
  EXPECT_EQ(report["sampling"]["sample_count"], 3);
  EXPECT_EQ(report["product_confirmation"],
            Json::parse(R"({"eligible": true, "state": "ready", "reason": "已有3条样片可确认"})"));
  // Only the type is checked, as the value depends on the clock.
  EXPECT_TRUE(report["checked_at"].is_string());
}

TEST_F(SessionReportTest, DefaultTargetsAndAMissingSourceSize) {
  // Zero counts as not set, so both targets must fall back to their defaults instead of accepting
  // any source.
  config_["stream"] = {{"preferred_short_side", 0}, {"preferred_fps", 0}};
  SessionSetup setup{{{"status", "completed"}, {"stream", {{"fps", 24.97}}}}, kManualProduct};
  const Json report = build_session_report(build(setup), config_);
  EXPECT_EQ(report["source"]["preferred_short_side"], 1080);
  EXPECT_EQ(report["source"]["preferred_fps"], 25);
  // Without a width and height the check cannot be decided, so it stays pending even though a
  // frame rate is known.
  EXPECT_EQ(report["checks"][1]["status"], "pending");
  EXPECT_EQ(report["checks"][1]["detail"], "尚未取得源流参数");
  // The comparison uses the unrounded rate: 24.97 is below 25 although the text shows 25.0. It is
  // the first issue because a missing size raises none for the resolution.
  EXPECT_EQ(report["issues"][0]["text"], "源流只有25.0fps，目标为25fps");
}

TEST_F(SessionReportTest, InCloudModeAFinishedRerenderStillAwaitsAcceptance) {
  // The only setting that differs from the other tests; without it "completed" counts as accepted.
  config_["commercial"] = {{"mode", "ostrak_cloud"}};
  const SessionSetup setup{completed_record(1),
                           kManualProduct,
                           {{"completed", 1}},
                           {"cloud"},
                           {},
                           {"accepted", "completed", "rejected"},
                           "passed"};
  const Json report = build_session_report(build(setup), config_);
  // One clip of each status: the completed one moves to pending, so accepted is 1 and not 2.
  EXPECT_EQ(report["videos"],
            Json::parse(R"({"total": 3, "accepted": 1, "rejected": 1, "pending": 1})"));
  // The passed sampling decision adds no issue, so the waiting clip is the whole text.
  EXPECT_EQ(report["issue_text"], "还有1条成片待审核");
  EXPECT_EQ(report["checks"][6]["status"], "pending");
}

TEST_F(SessionReportTest, RecordsGivenByTheCallerStandInForTheFiles) {
  // The files say failed and unconfirmed, the opposite of what the caller passes, so a report that
  // read them would show it.
  const SessionSetup setup{{{"status", "failed"}}, kModelProduct};
  const fs::path session = build(setup);
  const Json report = build_session_report(session, config_, completed_record(1), kManualProduct);
  EXPECT_EQ(report["product"]["manual_confirmed"], true);
  EXPECT_EQ(report["checks"][0]["status"], "passed");
  EXPECT_EQ(report["checks"][0]["detail"], "已保存1个分段");
}

TEST_F(SessionReportTest, RefusesFoldersThatAreNoSessionOfTheRoot) {
  testing::TempDir elsewhere;
  // Has a valid record but lies under another root, so its location alone must cause the refusal.
  const fs::path outside = testing::write_session(elsewhere.path(), "outside", completed_record(1));
  const fs::path no_record = recordings_ / "主播" / "2026-12-14" / "no_record";
  // The folder exists at a session's usual depth, so it is the missing record that gets it
  // refused, not a missing path.
  fs::create_directories(no_record);
  for (const fs::path& folder : {outside, no_record}) {
    // Caught by hand because the message matters too, and both folders must give the same one.
    try {
      build_session_report(folder, config_);
      ADD_FAILURE() << folder;
    } catch (const session_acceptance::SessionAcceptanceError& error) {
      EXPECT_STREQ(error.what(), "直播会话目录无效");
    }
  }
}

}  // namespace
}  // namespace vosketra::session_report
