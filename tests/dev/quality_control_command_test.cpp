// `vosketra-dev quality_control` and `vosketra-dev quality_regression` as processes: the
// printed JSON, the written reports, the exit statuses and the usage errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_text.hpp"
#include "clips/quality_control.hpp"
#include "support/final_clips.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

// Runs the quality_control and quality_regression actions on clips generated under a temporary
// recordings folder. Each call to run() starts one process, whose standard output is parsed as
// JSON and compared with the reports on disk. The tests add clips step by step, so each expected
// status depends on the clips and reports that the earlier steps left behind. The regression
// action gets no session argument; it finds its samples through the recordings path in the config.
class QualityCommandTest : public ::testing::Test {
 protected:
  QualityCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    // A merge patch replaces only the members it names and keeps the other defaults. The
    // recordings path is set afterwards, so the patch cannot override it.
    config.merge_patch(final_clip_config());
    config["paths"]["recordings"] = recordings.string();
    write_file(root / "config.json", json_text::dump_pretty(config));
  }

  platform::CaptureResult run(const std::string& module, std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, module};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }

  TempDir root;
  // Declared after root and before session, because each of these paths is built from the one
  // above it.
  fs::path recordings = root / "Recordings";
  fs::path session = recordings / "主播" / "2026-12-14" / "session_1";
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv service{"VOSKET_SERVICE", "1"};
};

TEST_F(QualityCommandTest, SessionCheckPrintsTheSummaryAndWritesEveryReport) {
  const fs::path clips = session / "clips" / "segment_0001";
  const fs::path good = write_final_clip(clips, 1, final_media(FinalMedia::good));

  // The dry run comes first, while no report exists yet; after a real run the check for a missing
  // file would prove nothing.
  const auto dry = run("quality_control", {"--session", session.string(), "--dry-run"});
  EXPECT_EQ(dry.exit_status, 0) << dry.standard_output << dry.standard_error;
  EXPECT_FALSE(fs::exists(quality_control::qc_path_for_metadata(good)));

  const auto passed = run("quality_control", {"--session", session.string()});
  EXPECT_EQ(passed.exit_status, 0) << passed.standard_error;
  // The whole of standard output has to parse, so the command may not print log lines there.
  const Json summary = json_text::parse(passed.standard_output);
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_EQ(summary["segments"][0]["results"][0]["product_key"], "face_cream");
  // Parsing would hide the layout, so the raw text is compared: status is the first key and the
  // indent is two spaces.
  EXPECT_TRUE(passed.standard_output.starts_with("{\n  \"status\": \"completed\""));
  EXPECT_NE(passed.standard_output.find("主播"), std::string::npos);  // non-ASCII kept
  EXPECT_EQ(json_text::read_file(quality_control::qc_path_for_metadata(good))["status"], "passed");

  // A second clip without sound joins the good one. The folder check then counts 1 failed video
  // out of 2 and ends with 1.
  const fs::path silent = write_final_clip(clips, 2, final_media(FinalMedia::silent));
  const auto failed = run("quality_control", {"--clips-dir", clips.string()});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(json_text::parse(failed.standard_output)["failed_videos"], 1);
  const auto one = run("quality_control", {"--metadata", silent.string()});
  EXPECT_EQ(one.exit_status, 1);
  // Comparing the whole array also proves that the missing audio track is the only error reported.
  EXPECT_EQ(json_text::parse(one.standard_output)["errors"], Json::array({"成片没有音频轨道"}));
}

TEST_F(QualityCommandTest, UsageAndCheckErrors) {
  // No target, two targets, and an unknown option next to a valid target: each is refused with 2.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"--session", "a", "--metadata", "b"}, {"--clips-dir", "a", "--unknown"}}) {
    EXPECT_EQ(run("quality_control", arguments).exit_status, 2);
  }
  const auto missing = run("quality_control", {"--clips-dir", (root / "none").string()});
  EXPECT_EQ(missing.exit_status, 1);
  // A reader of the JSON output gets nothing at all when the check cannot start.
  EXPECT_TRUE(missing.standard_output.empty());
}

TEST_F(QualityCommandTest, RegressionReportIsWrittenAndJudgedStrictly) {
  // There are no samples yet. Strict mode ends with 1 but still writes its report, and the same
  // empty state without --strict ends with 0 below.
  const auto empty = run("quality_regression", {"--strict"});
  EXPECT_EQ(empty.exit_status, 1) << empty.standard_error;
  fs::path written;
  // The report is found by its name, wherever under root it lies. The path is kept, and later runs
  // are expected to rewrite that same file.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.path().filename() == "quality_regression.json") {
      written = entry.path();
    }
  }
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(json_text::read_file(written)["human_accepted_samples"], 0);
  EXPECT_EQ(json_text::parse(empty.standard_output), json_text::read_file(written));
  EXPECT_EQ(run("quality_regression", {}).exit_status, 0);

  // Makes one complete sample: a good clip, its quality report written by a direct call, and a
  // review that accepts it. The review takes the record's stem, so clip_001_final.json would get
  // clip_001_final.review.json.
  const auto accept = [&](int id) {
    const fs::path record =
        write_final_clip(session / "clips" / "segment_0001", id, final_media(FinalMedia::good));
    quality_control::check_final_metadata(record, final_clip_config(), nullptr);
    write_file(record.parent_path() / (record.stem().string() + ".review.json"),
               R"({"status": "accepted"})");
    return record;
  };
  accept(1);
  accept(2);
  EXPECT_EQ(run("quality_regression", {"--strict"}).exit_status, 1);  // two samples only
  // The third sample is what lets strict mode pass; its record path is kept for the step below.
  const fs::path third = accept(3);
  EXPECT_EQ(run("quality_regression", {"--strict"}).exit_status, 0);
  EXPECT_EQ(json_text::read_file(written)["pass_rate"], 1.0);

  // The review still accepts this clip, but without its quality report it counts as a structural
  // failure, and strict mode ends with 1 again.
  fs::remove(quality_control::qc_path_for_metadata(third));
  EXPECT_EQ(run("quality_regression", {"--strict"}).exit_status, 1);
  EXPECT_EQ(json_text::read_file(written)["structural_failed"], 1);
}

}  // namespace
}  // namespace vosketra::testing
