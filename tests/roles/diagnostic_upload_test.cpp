/*
 * Exercises failure diagnostics from naming an event to sending its bundle. Plain tables check how
 * a category and an event id are derived. The queue tests then keep the process-wide worker paused
 * and look at the state files that queueing and resuming leave under automatic_diagnostics. The
 * upload tests skip the queue: they call upload_report directly with a fake bundle builder, a fake
 * cloud and scripted sleeps, then read the requests, the waits and the recorded state. Because the
 * queue outlives a test, the queue fixture must drain it before the next test starts.
 */
#include "roles/diagnostic_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/eventually.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_entries.hpp"

namespace vosketra::diagnostic_upload {
namespace {

namespace fs = std::filesystem;

// The configuration of user-1's workspace: its reports go out only while user-1 is signed in.
Json config_for(const fs::path& root) {
  // The queue and upload tests look for state files in automatic_diagnostics under
  // account_runtime, so that path has to stay inside the test's own root.
  return Json{{"paths",
               {{"recordings", (root / "rec").string()},
                {"outputs", (root / "out").string()},
                {"logs", (root / "logs").string()},
                {"runtime", (root / "runtime").string()},
                {"account_runtime", (root / "account").string()}}},
              {"account_workspace", {{"key", account_workspace::workspace_key("user-1")}}}};
}

UploadEnvironment paused_environment() {
  UploadEnvironment paused;
  paused.paused = true;
  return paused;
}

// The queue tests look at what registration leaves behind; the uploads themselves are tested
// one run at a time below, so this process's worker never starts one.
[[maybe_unused]] const bool worker_paused = [] {
  // Runs as a static initialiser, before gtest starts the first test, so a report queued by a test
  // meets a paused worker.
  set_upload_environment(paused_environment());
  return true;
}();

// Event keys are unique per test: the set of queued events lives as long as the process.
std::string unique_key(const std::string& name) {
  // The clock count separates repeated runs of the same name, and the name separates two keys
  // taken within one clock tick.
  return name + ":" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The stage wins where both texts could match: "render" with "asr failed" gives
// final_video_failure. A stage that says nothing, such as "x", leaves the choice to the error
// text, which may be Chinese. Letter case in the stage doesn't matter, and two empty texts fall
// back to client_failure.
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

// A run of unsuitable characters becomes one underscore, so the two Chinese characters in "a后台b"
// give "a_b". Underscores at the ends are dropped, the result is cut at 48 characters, and input
// with nothing left becomes client_failure.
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
  // The separator is hashed even when the key is empty, so this is not the digest of plain "abc".
  // State files are named by this id: a changed formula would no longer find the files of events
  // already uploaded.
  EXPECT_EQ(event_id("abc", ""), "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc")
      << "reference digest of \"abc\\0\"";
}

// The queue and the set of queued events live as long as the process: a test that queues
// reports hands them to the worker before it ends, each failing at once to build its bundle
// (the state files are the test's own), so the next test in this process meets an empty,
// paused queue.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { set_upload_environment(paused_environment()); }
  // The order matters. The draining environment is set before the last report is queued, so the
  // worker can run; the pause comes back only after the wait, or a report of the next test could
  // start uploading.
  void TearDown() override {
    UploadEnvironment draining;
    // Throwing here ends a report before any request is made, so draining needs neither a session
    // nor a cloud.
    draining.build_bundle = [](const Json&, const fs::path&, const Json&) -> fs::path {
      throw std::runtime_error("drained at the end of a test");
    };
    set_upload_environment(draining);
    // The worker takes reports in order: once the last one queued has been run (its state
    // recorded and its working folder gone), all have.
    const Json last_config = config_for(root_ / "drain");
    const std::string last_key = unique_key("drain");
    const std::string last_id = event_id("drain", last_key);
    const fs::path last_state = state_folder(last_config) / (last_id + ".json");
    // This report has its own state folder under root_/drain, so a folder that the test filled to
    // the hourly limit cannot refuse it. The category "drain" is already in normalised form;
    // otherwise last_id would differ from the id the queue derives.
    const bool queued = queue_failure_diagnostic(last_config, "drain", last_key);
    const bool drained =
        queued &&
        testing::eventually(
            [&] {
              // Both conditions are needed: the status may be recorded before the working folder
              // is removed, and the worker must be finished with the files before the test's
              // folder goes away.
              return utils::read_optional_json_object(last_state).value("status", "") == "failed" &&
                     !fs::exists(state_folder(last_config) / last_id);
            },
            std::chrono::seconds(120));
    set_upload_environment(paused_environment());
    EXPECT_TRUE(drained) << "the reports this test queued never left the queue";
  }

  // Destroyed after TearDown has returned, so the state files still exist while the worker drains
  // the queue.
  testing::TempDir root_;
};
// The two empty subclasses give the tests separate suite names while sharing the draining fixture.
class QueueFailureDiagnostic : public QueueTest {};
class ResumePendingFailureDiagnostics : public QueueTest {};

TEST_F(QueueFailureDiagnostic, WritesQueuedStateOnceAndQueuesOnce) {
  const Json config = config_for(root_.path());
  const std::string key = unique_key("monitor:1");
  EXPECT_TRUE(queue_failure_diagnostic(config, "Backend Failure", key, "错误 C:\\x"));
  EXPECT_FALSE(queue_failure_diagnostic(config, "Backend Failure", key, "again"));

  // The file name uses the normalised category: "Backend Failure" was passed in, and
  // backend_failure goes into the id.
  const fs::path state_path =
      root_ / "account" / "automatic_diagnostics" / (event_id("backend_failure", key) + ".json");
  const Json state = utils::read_json(state_path);
  EXPECT_EQ(state["schema_version"], 1);
  EXPECT_EQ(state["event_id"], event_id("backend_failure", key));
  EXPECT_EQ(state["category"], "backend_failure");
  EXPECT_EQ(state["status"], "queued");
  EXPECT_EQ(state["attempts"], 0);
  EXPECT_TRUE(state["created_at"].get<std::string>().ends_with("+00:00"));
  // The six fields are the ones checked above, so the error text passed to the queue call is not
  // written to the state file.
  EXPECT_EQ(state.size(), 6u);
}

TEST_F(QueueFailureDiagnostic, RefusesDisabledUploadedAndHourlyLimit) {
  Json config = config_for(root_.path());
  const fs::path folder = root_ / "account" / "automatic_diagnostics";

  // A JSON false switches the feature off, and the refusal comes before the state folder is
  // created. The values 0, "false" and null below are not a boolean false and leave it on.
  config["diagnostics"] = {{"auto_upload_failures", false}};
  EXPECT_FALSE(queue_failure_diagnostic(config, "x", unique_key("off")));
  EXPECT_FALSE(fs::exists(folder));
  for (const Json& on : {Json(0), Json("false"), Json(nullptr)}) {
    config["diagnostics"] = {{"auto_upload_failures", on}};
    EXPECT_TRUE(queue_failure_diagnostic(config, "x", unique_key("on"))) << on.dump();
  }
  config.erase("diagnostics");

  const std::string uploaded_key = unique_key("uploaded");
  const fs::path uploaded = folder / (event_id("x", uploaded_key) + ".json");
  testing::write_file(uploaded, R"({"status": "uploaded"})");
  EXPECT_FALSE(queue_failure_diagnostic(config, "x", uploaded_key));
  EXPECT_EQ(testing::read_file(uploaded), R"({"status": "uploaded"})");

  // A known failed event is queued again even when the hour is full; a new one is not.
  const std::string failed_key = unique_key("failed");
  testing::write_file(folder / (event_id("x", failed_key) + ".json"), R"({"status": "failed"})");
  // The fillers join five state files already there: three from the loop above, the uploaded one
  // and the failed one. That makes 35 files written just now, enough to fill the hour.
  for (int i = 0; i < 30; ++i) {
    testing::write_file(folder / ("filler" + std::to_string(i) + ".json"), "{}");
  }
  EXPECT_FALSE(queue_failure_diagnostic(config, "x", unique_key("new")));
  EXPECT_TRUE(queue_failure_diagnostic(config, "x", failed_key));
}

TEST_F(ResumePendingFailureDiagnostics, QueuesOldestRecentUnfinishedUpToLimit) {
  const Json config = config_for(root_.path());
  const fs::path folder = root_ / "account" / "automatic_diagnostics";
  fs::create_directories(folder);
  // Taken from the file clock because last_write_time expects that clock's time points.
  const auto now = fs::file_time_type::clock::now();
  const std::string tag = unique_key("resume");
  auto write_state = [&](const std::string& name, const std::string& status,
                         std::chrono::minutes age) {
    const std::string id = event_id("x", tag + name);
    const fs::path path = folder / (id + ".json");
    testing::write_file(path, Json{{"event_id", id}, {"status", status}}.dump());
    // The age is set after the write, since writing the file would reset its modification time.
    fs::last_write_time(path, now - age);
  };
  for (int i = 0; i < 8; ++i) {
    // Ages run from 10 minutes for p0 to 17 for p7, with failed and queued alternating, since both
    // count as unfinished. With a limit of 5 the first call takes p7 down to p3, and the next
    // takes p2, p1 and p0.
    write_state("p" + std::to_string(i), i % 2 ? "failed" : "queued", std::chrono::minutes(10 + i));
  }
  write_state("old", "queued", std::chrono::hours(49));
  write_state("done", "uploaded", std::chrono::hours(50));

  // A limit of zero queues nothing and marks nothing as queued, so the next call still finds the
  // full set.
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 0), 0);
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 5), 5);
  // The five oldest are queued in this process now; the rest come next, never the old ones.
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 5), 3);
  // The files still say queued or failed, as the worker is paused; what stops a second queueing is
  // the set of events held in this process.
  EXPECT_EQ(resume_pending_failure_diagnostics(config, nullptr, 5), 0);
}

TEST_F(ResumePendingFailureDiagnostics, AStateFileCannotNameAFolderOutsideTheStateFolder) {
  const Json config = config_for(root_.path());
  const fs::path folder = root_ / "account" / "automatic_diagnostics";
  const std::string tag = unique_key("named");
  // The file names are well-formed ids and only the event_id inside is bad: a path that climbs
  // out, a short upper-case name, and 64 characters that are not hexadecimal. The working folder
  // is named after the id, so none of these may be accepted.
  for (const std::string& named :
       {std::string("../../escape"), std::string("ABC"), std::string(64, 'g')}) {
    testing::write_file(folder / (event_id("x", tag + named) + ".json"),
                        Json{{"event_id", named}, {"status", "queued"}}.dump());
  }
  testing::write_file(folder / "notes.json", Json{{"status", "failed"}}.dump());
  EXPECT_EQ(resume_pending_failure_diagnostics(config), 0);
}

TEST_F(ResumePendingFailureDiagnostics, RemovesTheBundlesThatAnEndedUploadLeftBehind) {
  const Json config = config_for(root_.path());
  const fs::path folder = root_ / "account" / "automatic_diagnostics";
  const std::string id = event_id("x", unique_key("left"));
  testing::write_file(folder / (id + ".json"), Json{{"event_id", id}, {"status", "queued"}}.dump());
  // An event's working folder sits beside its state file and has the same name without ".json".
  const fs::path working = folder / id;
  testing::write_file(working / "Vosketra-诊断包-20260101-000000.zip", "PK");
  testing::write_file(working / ".Vosketra-诊断包-20260101-000001.zip.0a1b2c3d.partial", "PK");
  const std::string other = event_id("x", unique_key("other"));
  testing::write_file(folder / other / "notes.txt", "kept");  // not a bundle
  testing::write_file(folder / "misc" / "kept.zip", "PK");    // not a working folder

  // One event is resumed, because the other folder has no state file. The worker is paused, so the
  // clean-up seen below was done by this call and not by an upload.
  EXPECT_EQ(resume_pending_failure_diagnostics(config), 1);
  EXPECT_FALSE(fs::exists(working));
  EXPECT_TRUE(fs::exists(folder / other / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "misc" / "kept.zip"));
}

// Runs upload_report on the test's own thread, so its outcome, requests and waits can be checked
// as soon as it returns.
class UploadReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_["app"] = {{"version", std::string(70, 'v')}};
    // report_ was built from config_ before the version was added, so its configuration has to be
    // set again.
    report_.config = config_;
    environment_.sleeper = &time_;
    // bundle_bytes_ is read when the builder runs, so a test can change the bundle's content after
    // SetUp.
    environment_.build_bundle = [this](const Json&, const fs::path& folder, const Json& trigger) {
      triggers_.push_back(trigger);
      const fs::path zip = folder / "bundle.zip";
      testing::write_file(zip, bundle_bytes_);
      return zip;
    };
    fs::create_directories(folder_);
    testing::write_file(report_.state_path, Json{{"schema_version", 1},
                                                 {"event_id", id_},
                                                 {"status", "queued"},
                                                 {"created_at", "2026-01-01T00:00:00+00:00"},
                                                 {"attempts", 0}}
                                                .dump());
  }
  void sign_in() { account_session::save_session(cloud_.sign_in("user-1")); }
  // A reply confirms an upload when it names the same event_id, so this handler copies the id out
  // of the request.
  void echo_event_id() {
    cloud_.set_handler(
        "POST", std::string(kUploadPath), [](const testing::RecordedCloudRequest& request) {
          return testing::CloudReply::json(200, Json{{"event_id", request.json()["event_id"]}});
        });
  }
  Json state() { return utils::read_json(report_.state_path); }
  // The list grows through the whole test; a test with several runs has to subtract the count it
  // had before.
  std::vector<testing::RecordedCloudRequest> uploads() {
    return cloud_.requests_for("POST", std::string(kUploadPath));
  }

  // Members are initialised in the order they are declared: root_ has to precede the paths taken
  // from it, and config_, id_ and folder_ have to precede report_.
  testing::TempDir root_;
  testing::ScopedEnv data_{"VOSKETRA_DATA_ROOT", (root_ / "data").string()};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
  testing::FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  testing::ScriptedTime time_;
  Json config_ = config_for(root_.path());
  std::string id_ = event_id("backend_failure", "k1");
  fs::path folder_ = root_ / "account" / "automatic_diagnostics";
  FailureReport report_{config_, id_, "backend_failure", "后台失败", folder_ / (id_ + ".json")};
  UploadEnvironment environment_;
  std::string bundle_bytes_ = "PK-bundle-bytes";
  std::vector<Json> triggers_;
};

TEST_F(UploadReportTest, AConfirmedUploadIsRecordedAndItsBundleRemoved) {
  sign_in();
  echo_event_id();
  EXPECT_EQ(upload_report(report_, environment_), UploadOutcome::uploaded);
  ASSERT_EQ(uploads().size(), 1u);
  const Json body = uploads()[0].json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
  }
  // Comparing the full list shows that no further field is sent, and that the fields keep the
  // order in which they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "event_id", "category", "client_version",
                                            "bundle_sha256", "bundle_base64"}));
  // The request id is the event id, not a fresh value.
  EXPECT_EQ(body["request_id"], id_);
  // The 70-character version from SetUp is cut to 64.
  EXPECT_EQ(body["client_version"], std::string(64, 'v'));
  // The digest covers the raw bundle bytes, not their base64 text.
  EXPECT_EQ(body["bundle_sha256"], digest::sha256_hex(bundle_bytes_));
  EXPECT_EQ(body["bundle_base64"], base64::encode(bundle_bytes_));
  // The error text reaches the bundle builder through the trigger; the request has no field of its
  // own for it.
  EXPECT_EQ(triggers_[0], (Json{{"event_id", id_},
                                {"category", "backend_failure"},
                                {"error", "后台失败"},
                                {"automatic_upload", true}}));
  const Json recorded = state();
  EXPECT_EQ(recorded["status"], "uploaded");
  EXPECT_EQ(recorded["attempts"], 1);
  EXPECT_EQ(recorded["bundle_sha256"], digest::sha256_hex(bundle_bytes_));
  EXPECT_EQ(recorded["created_at"], "2026-01-01T00:00:00+00:00");  // fields once written stay
  EXPECT_TRUE(time_.slept.empty());
  EXPECT_FALSE(fs::exists(folder_ / id_));
}

TEST_F(UploadReportTest, FailedAttemptsBackOffAndKeepTheDiagnostic) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::size_t requests;
  };
  // The cases run in order against one cloud and one state file, so each arranges its own session.
  // A missing or wrong session sends nothing, yet still counts as a failed attempt and is retried.
  const std::vector<Case> cases = {
      {"500 storm",
       [&] {
         sign_in();
         cloud_.set_reply("POST", std::string(kUploadPath), testing::CloudReply::error(500, "x"));
       },
       3},
      {"offline",
       [&] {
         sign_in();
         cloud_.set_reply("POST", std::string(kUploadPath), testing::CloudReply::closed());
       },
       3},
      {"no confirmation",
       [&] {
         sign_in();
         cloud_.set_reply("POST", std::string(kUploadPath),
                          testing::CloudReply::json(200, Json{{"event_id", "other"}}));
       },
       3},
      {"signed out", [&] { account_session::delete_secret(); }, 0},
      // The report holds user-1's workspace data: never under another account.
      {"another account signed in",
       [&] { account_session::save_session(cloud_.sign_in("user-2")); }, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::size_t before = uploads().size();
    time_.slept.clear();
    test.arrange();
    EXPECT_EQ(upload_report(report_, environment_), UploadOutcome::upload_failed);
    EXPECT_EQ(uploads().size() - before, test.requests);
    // Three attempts have two waits between them, 1 s and then 2 s; there is no wait after the
    // last.
    EXPECT_EQ(time_.slept, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                                  std::chrono::seconds(2)}));
    const Json recorded = state();
    EXPECT_EQ(recorded["status"], "failed");
    // The count is 3 after each case, although they share a state file: a new run starts counting
    // again.
    EXPECT_EQ(recorded["attempts"], 3);
    EXPECT_TRUE(recorded.contains("failed_at"));
    EXPECT_TRUE(recorded.contains("last_attempt_at"));
    // The working folder goes after a failure too. What remains is the state file marked failed,
    // which a later resume can pick up.
    EXPECT_FALSE(fs::exists(folder_ / id_));
  }
}

TEST_F(UploadReportTest, AReportOfAWorkspaceOfNoAccountIsNeverSent) {
  sign_in();
  echo_event_id();
  // The session and the cloud's reply are both good here, so the workspace key alone decides. A
  // null section, which has no key, is refused just like the anonymous key.
  for (const Json& section :
       {Json{{"key", std::string(account_workspace::ANONYMOUS_KEY)}}, Json(nullptr)}) {
    report_.config["account_workspace"] = section;
    EXPECT_EQ(upload_report(report_, environment_), UploadOutcome::upload_failed) << section;
  }
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(state()["status"], "failed");
}

TEST_F(UploadReportTest, ALaterAttemptSucceedsAfterAnUnconfirmedOne) {
  sign_in();
  // The queued reply is used first and the echoing handler answers after it. Status 200 with an
  // empty object is not a confirmation, so a second attempt follows after 1 s.
  cloud_.queue_replies("POST", std::string(kUploadPath),
                       {testing::CloudReply::json(200, Json::object())});
  echo_event_id();
  EXPECT_EQ(upload_report(report_, environment_), UploadOutcome::uploaded);
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(state()["attempts"], 2);
  EXPECT_EQ(time_.slept, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)}));
}

TEST_F(UploadReportTest, ABundleOverTheLimitIsNeverSent) {
  sign_in();
  echo_event_id();
  // One byte over the limit. The size is checked before the first attempt, which is why the
  // outcome is generation_failed and attempts stays 0.
  bundle_bytes_ = std::string(MAX_BUNDLE_BYTES + 1, 'z');
  EXPECT_EQ(upload_report(report_, environment_), UploadOutcome::generation_failed);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(state()["status"], "failed");
  EXPECT_EQ(state()["attempts"], 0);
  EXPECT_FALSE(fs::exists(folder_ / id_));
}

TEST_F(UploadReportTest, TheRealBundleTravelsWithoutTheSessionsTokens) {
  account_session::save_session(cloud_.sign_in("user-1", "PLANTED-ACCESS", "PLANTED-REFRESH"));
  testing::write_file(root_ / "logs" / "vosket.log", "refresh_token=PLANTED-REFRESH\n");
  echo_event_id();
  // Without a replacement builder, upload_report makes the real bundle, including the log file
  // written above.
  environment_.build_bundle = nullptr;
  EXPECT_EQ(upload_report(report_, environment_), UploadOutcome::uploaded);
  ASSERT_EQ(uploads().size(), 1u);
  const testing::RecordedCloudRequest upload = uploads()[0];
  // The bundle is base64 in the body, so this search cannot see inside it. The zip is therefore
  // decoded below and its entries searched for the prefix that both planted tokens share.
  EXPECT_EQ(upload.body.find("PLANTED-REFRESH"), std::string::npos);
  const auto entries = testing::read_zip_entries_from_bytes(
      testing::decode_base64(upload.json()["bundle_base64"].get<std::string>()));
  // With no entries the loop below would pass without checking anything.
  ASSERT_FALSE(entries.empty());
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.content.find("PLANTED-"), std::string::npos) << entry.name;
  }
  // Shows that the log did travel, so the token was taken out of its text and not avoided by
  // leaving the file out.
  EXPECT_EQ(entries.back().name, "logs/vosket.log");
  EXPECT_FALSE(fs::exists(folder_ / id_));
}

}  // namespace
}  // namespace vosketra::diagnostic_upload
