/*
 * Checks how a failure gets its category and event id, and how the state files under
 * `account/automatic_diagnostics` decide whether that event is queued. The queue tests point the
 * config at a folder of their own and plant state files named after `event_id`, the same name the
 * code looks up. A queue request normalises the category, derives the id from it and the key, and
 * then consults both the state file and the events already queued in this process. Resuming goes
 * the other way: it starts from the files on disk and queues those that are still unfinished.
 */
#include "core/diagnostic_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/utils.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::diagnostic_upload {
namespace {

namespace fs = std::filesystem;

// `account_runtime` is kept apart from `runtime`, so a state file found under `account` proves
// which of the two paths was used.
Json config_for(const fs::path& root) {
  return Json{{"paths",
               {{"recordings", (root / "rec").string()},
                {"outputs", (root / "out").string()},
                {"logs", (root / "logs").string()},
                {"runtime", (root / "runtime").string()},
                {"account_runtime", (root / "account").string()}}}};
}

// Event keys are unique per test: the set of queued events lives as long as the process.
std::string unique_key(const std::string& name) {
  // The loop over the `on` values below passes the same name three times, so the clock count alone
  // has to keep those keys apart.
  return name + ":" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// In the `render` row the error speaks of asr, yet the stage decides the result. Stage names match
// in either letter case, and a pair that says nothing useful ends as `client_failure`.
TEST(FailureCategory, TriesStageBeforeError) {
  struct Case {
    std::string stage;
    std::string error;
    std::string expected;
  } cases[] = {
      {"pipeline", "FFmpeg exited with 1", "recording_failure"},
      {"render", "asr failed", "final_video_failure"},
      {"", "", "client_failure"},
      {"Transcribe", "", "subtitle_failure"},
      {"x", "抖音直播源检测失败", "live_source_failure"},
      {"SUPERVISOR", "", "backend_failure"},
      {"environment_check", "unknown", "client_failure"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(failure_category(item.stage, item.error), item.expected) << item.stage;
  }
}

// A run of other characters becomes one underscore and none stays at the ends: both Chinese
// characters in the last row together give a single `_`. If nothing is left the result is
// `client_failure`, and longer names are cut at 48 characters.
TEST(NormalizeCategory, KeepsOnlySafeCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"  Render Failed!! ", "render_failed"},
      {"!!!", "client_failure"},
      {"", "client_failure"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"-后台_崩溃-", "client_failure"},
      {"a后台b", "a_b"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(normalize_category(item.input), item.expected) << item.input;
  }
}

TEST(EventId, IsShaOfCategoryNulAndKey) {
  EXPECT_EQ(event_id("backend_failure", "k").size(), 64u);
  EXPECT_EQ(event_id("a", "b"), event_id("a", "b"));
  EXPECT_NE(event_id("a", "b"), event_id("a\0b", ""));
  // A fixed digest pins the hashed bytes. State files are named by this id, so a change in how it
  // is built would leave existing files unfound.
  EXPECT_EQ(event_id("abc", ""), "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc")
      << "reference digest of \"abc\\0\"";
}

TEST(QueueFailureDiagnostic, WritesQueuedStateOnceAndQueuesOnce) {
  testing::TempDir root;
  const Json config = config_for(root.path());
  const std::string key = unique_key("monitor:1");
  EXPECT_TRUE(queue_failure_diagnostic(config, "Backend Failure", key, "错误 C:\\x"));
  EXPECT_FALSE(queue_failure_diagnostic(config, "Backend Failure", key, "again"));

  // The file is found under `backend_failure` although the call passed "Backend Failure", so the
  // category is normalised before the id is computed.
  const fs::path state_path =
      root / "account" / "automatic_diagnostics" / (event_id("backend_failure", key) + ".json");
  const Json state = utils::read_json(state_path);
  EXPECT_EQ(state["schema_version"], 1);
  EXPECT_EQ(state["event_id"], event_id("backend_failure", key));
  EXPECT_EQ(state["category"], "backend_failure");
  EXPECT_EQ(state["status"], "queued");
  EXPECT_EQ(state["attempts"], 0);
  EXPECT_TRUE(state["created_at"].get<std::string>().ends_with("+00:00"));
  // The six fields checked above are the whole document, which means the error text given to the
  // call is not stored in it.
  EXPECT_EQ(state.size(), 6u);
}

TEST(QueueFailureDiagnostic, RefusesDisabledUploadedAndHourlyLimit) {
  testing::TempDir root;
  Json config = config_for(root.path());
  const fs::path folder = root / "account" / "automatic_diagnostics";

  config["diagnostics"] = {{"auto_upload_failures", false}};
  EXPECT_FALSE(queue_failure_diagnostic(config, "x", unique_key("off")));
  // The switch is tested before anything touches the disk, so a disabled upload does not even
  // create the folder.
  EXPECT_FALSE(fs::exists(folder));
  // Only a real JSON `false` switches uploading off; zero, the text "false" and null leave it on.
  for (const Json& on : {Json(0), Json("false"), Json(nullptr)}) {
    config["diagnostics"] = {{"auto_upload_failures", on}};
    EXPECT_TRUE(queue_failure_diagnostic(config, "x", unique_key("on"))) << on.dump();
  }
  config.erase("diagnostics");

  const std::string uploaded_key = unique_key("uploaded");
  const fs::path uploaded = folder / (event_id("x", uploaded_key) + ".json");
  testing::write_file(uploaded, R"({"status": "uploaded"})");
  EXPECT_FALSE(queue_failure_diagnostic(config, "x", uploaded_key));
  // Refusing an uploaded event must leave its record byte for byte as it was.
  EXPECT_EQ(testing::read_file(uploaded), R"({"status": "uploaded"})");

  // A known failed event is queued again even when the hour is full; a new one is not.
  const std::string failed_key = unique_key("failed");
  testing::write_file(folder / (event_id("x", failed_key) + ".json"), R"({"status": "failed"})");
  // Three states from the loop, the uploaded one and the failed one are already there, so these 30
  // bring the folder to 35 fresh files. Their content is just `{}`, so they count without a
  // status.
  for (int i = 0; i < 30; ++i) {
    testing::write_file(folder / ("filler" + std::to_string(i) + ".json"), "{}");
  }
  EXPECT_FALSE(queue_failure_diagnostic(config, "x", unique_key("new")));
  EXPECT_TRUE(queue_failure_diagnostic(config, "x", failed_key));
}

TEST(ResumePendingFailureDiagnostics, QueuesOldestRecentUnfinishedUpToLimit) {
  testing::TempDir root;
  const Json config = config_for(root.path());
  const fs::path folder = root / "account" / "automatic_diagnostics";
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const std::string tag = unique_key("resume");
  // The JSON holds no creation time, so the file's modification time is all that gives a state its
  // age. It has to be set after the write, which would otherwise reset it to now.
  auto write_state = [&](const std::string& name, const std::string& status,
                         std::chrono::minutes age) {
    const std::string id = event_id("x", tag + name);
    const fs::path path = folder / (id + ".json");
    testing::write_file(path, Json{{"event_id", id}, {"status", status}}.dump());
    fs::last_write_time(path, now - age);
  };
  // Ages run from 10 minutes for p0 to 17 for p7, with queued and failed alternating; both count
  // as unfinished. A limit of 5 therefore takes p7 to p3 first and leaves p2 to p0 for the next
  // call.
  for (int i = 0; i < 8; ++i) {
    write_state("p" + std::to_string(i), i % 2 ? "failed" : "queued", std::chrono::minutes(10 + i));
  }
  write_state("old", "queued", std::chrono::hours(49));
  write_state("done", "uploaded", std::chrono::hours(50));

  // A limit of zero must not mark anything as queued either, or the next two calls could not add
  // up to eight.
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 0), 0);
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 5), 5);
  // The five oldest are queued in this process now; the rest come next, never the old ones.
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 5), 3);
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 5), 0);
}

}  // namespace
}  // namespace vosketra::diagnostic_upload
