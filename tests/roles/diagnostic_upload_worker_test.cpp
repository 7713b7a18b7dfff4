// The process's background worker: registered failures reach the cloud once, in the order
// they were queued, and a failed upload keeps its diagnostic for the next start.
#include <gtest/gtest.h>

#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "roles/diagnostic_upload.hpp"
#include "support/eventually.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::diagnostic_upload {
namespace {

namespace fs = std::filesystem;

// Members are built in declaration order and destroyed in reverse. root_ comes first because
// data_, xdg_ and config_ take paths from it, and cloud_ stands before env_, which is constructed
// from it.
class UploadWorkerTest : public ::testing::Test {
 protected:
  // The session is saved before the environment is installed, so the account is signed in before a
  // test queues anything. The stub builder writes the trigger's JSON as the bundle, which spares
  // these tests a real archive.
  void SetUp() override {
    account_session::save_session(cloud_.sign_in("user-1"));
    UploadEnvironment environment;
    environment.sleeper = &time_;
    environment.build_bundle = [](const Json&, const fs::path& folder, const Json& trigger) {
      const fs::path zip = folder / "bundle.zip";
      testing::write_file(zip, trigger.dump());
      return zip;
    };
    set_upload_environment(environment);
  }
  // The worker outlives the test; it must not keep this test's sleeper.
  void TearDown() override {
    // A fresh environment replaces everything SetUp installed, including the pointer to time_.
    // TearDown runs before the fixture's members are destroyed, so the swap happens while time_
    // still exists.
    UploadEnvironment paused;
    paused.paused = true;
    set_upload_environment(paused);
  }
  // A state without a status reads as an empty string, which matches none of the awaited values,
  // so a poll just goes on.
  std::string status_of(const std::string& key) {
    const fs::path path = state_folder(config_) / (event_id("backend_failure", key) + ".json");
    return utils::read_optional_json_object(path).value("status", "");
  }
  // Lists one id per POST received, whatever the reply was. Its size therefore counts attempts,
  // not successes: an upload that is retried appears several times.
  std::vector<std::string> uploaded_ids() {
    std::vector<std::string> ids;
    for (const auto& request : cloud_.requests_for("POST", std::string(kUploadPath))) {
      ids.push_back(request.json()["event_id"]);
    }
    return ids;
  }

  testing::TempDir root_;
  testing::ScopedEnv data_{"VOSKETRA_DATA_ROOT", (root_ / "data").string()};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
  testing::FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  testing::ScriptedTime time_;  // used by the worker alone
  // The workspace key is derived from the same user id that SetUp signs in, so configuration and
  // session name one account.
  Json config_ = Json{{"paths",
                       {{"recordings", (root_ / "rec").string()},
                        {"outputs", (root_ / "out").string()},
                        {"logs", (root_ / "logs").string()},
                        {"account_runtime", (root_ / "account").string()}}},
                      {"account_workspace", {{"key", account_workspace::workspace_key("user-1")}}}};
};

TEST_F(UploadWorkerTest, QueuedFailuresReachTheCloudExactlyOnceInOrder) {
  cloud_.set_handler(
      "POST", std::string(kUploadPath), [](const testing::RecordedCloudRequest& request) {
        return testing::CloudReply::json(200, Json{{"event_id", request.json()["event_id"]}});
      });
  ASSERT_TRUE(queue_failure_diagnostic(config_, "backend_failure", "first", "e1"));
  ASSERT_TRUE(queue_failure_diagnostic(config_, "backend_failure", "second", "e2"));
  // Both states must be final before the requests are compared, since the worker sends them on its
  // own while the test goes on.
  ASSERT_TRUE(testing::eventually(
      [&] { return status_of("first") == "uploaded" && status_of("second") == "uploaded"; }));
  EXPECT_EQ(uploaded_ids(), (std::vector<std::string>{event_id("backend_failure", "first"),
                                                      event_id("backend_failure", "second")}));
  // Done is done: the same event is never sent again, now or after a restart.
  EXPECT_FALSE(queue_failure_diagnostic(config_, "backend_failure", "first", "e1"));
  EXPECT_EQ(resume_pending_failure_diagnostics(config_), 0);
  EXPECT_EQ(uploaded_ids().size(), 2u);
}

TEST_F(UploadWorkerTest, AFailedUploadKeepsItsDiagnosticForTheNextStart) {
  cloud_.set_reply("POST", std::string(kUploadPath), testing::CloudReply::error(500, "down"));
  ASSERT_TRUE(queue_failure_diagnostic(config_, "backend_failure", "storm", "e"));
  ASSERT_TRUE(testing::eventually([&] { return status_of("storm") == "failed"; }));
  // One event gives three POSTs: the 500 is met with two more attempts before the state becomes
  // "failed".
  EXPECT_EQ(uploaded_ids().size(), 3u);

  // The cloud is back: the next supervisor start resumes it and it goes through once.
  cloud_.set_handler(
      "POST", std::string(kUploadPath), [](const testing::RecordedCloudRequest& request) {
        return testing::CloudReply::json(200, Json{{"event_id", request.json()["event_id"]}});
      });
  // The call itself is polled, so a return of 0 is tolerated until one call takes up exactly the
  // one stored diagnostic.
  ASSERT_TRUE(
      testing::eventually([&] { return resume_pending_failure_diagnostics(config_) == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return status_of("storm") == "uploaded"; }));
  // Three failed attempts plus the one that succeeded make four.
  EXPECT_EQ(uploaded_ids().size(), 4u);
}

}  // namespace
}  // namespace vosketra::diagnostic_upload
