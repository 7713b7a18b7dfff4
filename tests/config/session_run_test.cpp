/*
 * Runs a manifest through its life and compares the file on disk with what the object returns:
 * written as processing, rewritten as item results come in, closed by finish with a final status
 * and end times. A scripted clock supplies the times, so the expected stamps are exact. The last
 * test checks the status texts with both the writing and the parsing function.
 */
#include "config/session_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/time_text.hpp"
#include "support/enum_texts.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::session_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SessionRunManifest, ProcessingThenPerItemResultsThenTheFinalStatus) {
  testing::TempDir session;
  testing::ScriptedTime time(1'700'000'000s);
  const fs::path path = session / "processed" / "transcription_manifest.json";
  // The total of 3 is given up front; completed and failed counts grow as results are recorded,
  // and total_segments stays 3.
  SessionRunManifest manifest(path, session.path(), 3, time, Json{{"engine", {{"name", "fake"}}}});
  manifest.write();
  const Json started = json_text::read_file(path);
  EXPECT_EQ(started["status"], "processing");
  EXPECT_EQ(started["started_at"], time_text::local_iso(time.now()));
  EXPECT_EQ(started["started_at_utc"], "2023-11-14T22:13:20+00:00");

  manifest.record_success(Json{{"segment", "segment_0001"}, {"status", "completed"}});
  EXPECT_EQ(json_text::read_file(path)["completed_segments"], 1) << "rewritten after each item";
  manifest.record_failure("segment_0002", "坏文件");
  manifest.record_success(Json{{"segment", "segment_0003"}, {"status", "completed"}});
  // Advances the scripted clock, so the end lies 65 s after the start: 22:13:20 becomes 22:14:25
  // UTC.
  time.sleep_for(65s);
  const Json finished = manifest.finish();

  EXPECT_EQ(json_text::read_file(path), finished);
  Json expected_results =
      Json::array({Json{{"segment", "segment_0001"}, {"status", "completed"}},
                   Json{{"segment", "segment_0002"}, {"status", "failed"}, {"error", "坏文件"}},
                   Json{{"segment", "segment_0003"}, {"status", "completed"}}});
  // Comparing the dumped text also fixes the key order, which comparing single fields would miss.
  // One failure among three items gives completed_with_errors.
  EXPECT_EQ(json_text::dump_compact(finished),
            R"({"schema_version":1,"status":"completed_with_errors","session_dir":")" +
                session.path().string() + R"(","engine":{"name":"fake"},"started_at":")" +
                time_text::local_iso(std::chrono::system_clock::time_point(1'700'000'000s)) +
                R"(","started_at_utc":"2023-11-14T22:13:20+00:00","ended_at":")" +
                time_text::local_iso(time.now()) +
                R"(","ended_at_utc":"2023-11-14T22:14:25+00:00","total_segments":3,)"
                R"("completed_segments":2,"failed_segments":1,"results":)" +
                json_text::dump_compact(expected_results) + "}");
}

TEST(SessionRunManifest, ExtraCountersAndTheCleanAndDryRunEndings) {
  testing::TempDir session;
  testing::ScriptedTime time(1'700'000'000s);
  const fs::path path = session / "analysis_manifest.json";
  SessionRunManifest manifest(path, session.path(), 1, time,
                              Json{{"provider", "deepseek"}, {"model", "m"}},
                              Json{{"total_clips", 0}});
  manifest.record_success(Json{{"segment", "segment_0001"}, {"clip_count", 2}});
  // A caller's own counter is set between results and reaches the file with the next write, here
  // the one finish makes.
  manifest.field("total_clips") = 2;
  const Json finished = manifest.finish();
  EXPECT_EQ(finished["status"], "completed");
  std::vector<std::string> keys;
  for (const auto& item : finished.items()) {
    keys.push_back(item.key());
  }
  // Caller fields go in after session_dir and caller counters after failed_segments, so results
  // stays last.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "status", "session_dir", "provider",
                                            "model", "started_at", "started_at_utc", "ended_at",
                                            "ended_at_utc", "total_segments", "completed_segments",
                                            "failed_segments", "total_clips", "results"}));
  EXPECT_EQ(json_text::read_file(path)["total_clips"], 2);

  const fs::path dry_path = session / "dry.json";
  SessionRunManifest dry(dry_path, session.path(), 1, time, Json::object(), Json::object(),
                         RunMode::dry_run);
  dry.write();
  // The recorded failure does not show in the final status, because the dry_run mode decides it.
  dry.record_failure("segment_0001", "x");
  EXPECT_EQ(dry.finish()["status"], "dry_run");
  EXPECT_FALSE(fs::exists(dry_path)) << "a dry run writes nothing";
}

TEST(RunStatus, EachStatusHasItsManifestTextAndOtherTextsAreNone) {
  // The last list holds texts that must not parse, among them near misses: wrong case, a leading
  // space, a hyphen for the underscore.
  testing::expect_enum_texts<RunStatus>(
      {{RunStatus::processing, "processing"},
       {RunStatus::completed, "completed"},
       {RunStatus::completed_with_errors, "completed_with_errors"},
       {RunStatus::failed, "failed"},
       {RunStatus::dry_run, "dry_run"}},
      run_status_text, parse_run_status, {"", "skipped", "Completed", " failed", "dry-run"});
}

}  // namespace
}  // namespace vosketra::session_run
