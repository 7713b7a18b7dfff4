// The account refresh: the restart request's file and its desktop-only rule, and when a
// refresh asks the monitors to restart.
#include "roles/account_monitor_refresh.hpp"

#include <gtest/gtest.h>

#include "config/account_session.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::account_monitor_refresh {
namespace {

namespace fs = std::filesystem;
using testing::CloudReply;
using testing::FakeCloud;
using testing::ScopedEnv;
using testing::TempDir;

// Keeps the refresh away from the real user's files and cloud: data root and config home point
// into a temporary folder, and a fake cloud answers requests. Members are built in declaration
// order, so temp_ must stay ahead of the members that derive paths from it, and cloud_ ahead of
// env_, which takes it as its argument.
class AccountMonitorRefreshTest : public ::testing::Test {
 protected:
  AccountMonitorRefreshTest() {
    config_["paths"] = Json{{"recordings", (temp_ / "rec").string()},
                            {"outputs", (temp_ / "out").string()},
                            {"logs", (temp_ / "logs").string()},
                            {"runtime", runtime_.string()}};
  }
  // The desktop runtime always speaks to the release's cloud address: its calls are
  // redirected to the fake here, so nothing leaves the machine.
  cloud_gateway::Transport to_fake_cloud() const {
    cloud_gateway::Transport transport;
    // Both strings are copied into the closure, so it holds no reference to the fixture. A URL
    // made of the base plus "/v1/account" becomes the fake's origin plus "/v1/account"; a URL with
    // another beginning is sent unchanged.
    transport.send = [base = account_session::gateway_base_url(Json::object()),
                      origin = cloud_.origin()](http_client::Request request) {
      if (request.url.starts_with(base)) {
        request.url = origin + request.url.substr(base.size());
      }
      return http_client::send(request);
    };
    return transport;
  }
  fs::path restart_file() const { return runtime_ / "monitor.restart"; }
  void sign_in() { account_session::save_session(cloud_.sign_in("user-1")); }
  // A settings sync that answers `action` and counts its calls.
  SettingsSync sync_answering(const std::string& action) {
    // The closure keeps `this`, so it must not outlive the test. The path is recorded before the
    // reply is built, which lets a test check both the number of calls and their target.
    return [this, action](const fs::path& path, Json&) {
      synced_paths_.push_back(path);
      return Json{
          {"action", action}, {"version", 3}, {"compatibility_omitted_fields", Json::array()}};
    };
  }

  TempDir temp_;
  fs::path runtime_ = temp_ / "runtime";
  ScopedEnv data_{"VOSKETRA_DATA_ROOT", (temp_ / "data").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  FakeCloud cloud_;
  testing::LocalCloudEnv env_{cloud_};
  Json config_ = Json::object();
  std::vector<fs::path> synced_paths_;
};

TEST_F(AccountMonitorRefreshTest, RestartRequestOnlyInTheDesktopRuntime) {
  // The value must be exactly "1": a blank on either side already refuses. The written case has to
  // stay last, because the checks after the loop read the file it leaves behind.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {" 1", false}, {"1 ", false}, {"0", false}, {"1", true}};
  for (const auto& [value, written] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    // Without this, a file from an earlier case could pass for a new one. It also means the
    // accepted request has to create the runtime folder itself.
    fs::remove_all(runtime_);
    ScopedEnv desktop("VOSKETRA_DESKTOP", value);
    EXPECT_EQ(request_account_monitor_refresh(config_), written);
    EXPECT_EQ(fs::exists(restart_file()), written);
  }
  EXPECT_EQ(testing::read_file(restart_file()), "account_refresh\n");
  // Written through a temporary file that was moved into place: nothing else is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime_), fs::directory_iterator()), 1);
}

struct RefreshCase {
  const char* name;
  bool account_changes;
  const char* sync_action;  // nullptr: no workspace configuration, no sync
  const char* desktop;      // nullptr: unset
  bool restart;
};

TEST_F(AccountMonitorRefreshTest, RestartWhenTheAccountOrTheWorkspaceSettingsChanged) {
  // A restart needs the desktop value "1" and at least one change: the account differs, or the
  // sync answered "downloaded" or "merged". An "uploaded" answer alone does not count.
  const std::vector<RefreshCase> cases = {
      {"cloud document downloaded, nothing else changed", false, "downloaded", "1", true},
      {"merged", false, "merged", "1", true},
      {"first document uploaded, account unchanged", false, "uploaded", "1", false},
      {"account changed, document uploaded", true, "uploaded", "1", true},
      {"no workspace configuration, account unchanged", false, nullptr, "1", false},
      {"no workspace configuration, account changed", true, nullptr, "1", true},
      {"outside the desktop runtime", true, "downloaded", nullptr, false},
      {"desktop value with a blank", true, "downloaded", " 1", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(runtime_);
    synced_paths_.clear();
    // Signing in again gives the case a fresh saved account, so a plan changed by an earlier case
    // is not the one compared.
    sign_in();
    // The cloud's reply starts as a copy of the saved account, so the plan set below is the only
    // difference a refresh can find.
    Json replied = (*account_session::load_session())["account"];
    if (test.account_changes) {
      replied["user"]["plan"] = "pro";
    }
    cloud_.set_reply("GET", "/v1/account", CloudReply::json(200, replied));
    Json config = config_;
    if (test.sync_action != nullptr) {
      config["account_workspace"] = Json{{"config_path", (temp_ / "ws" / "config.json").string()}};
    }
    ScopedEnv desktop("VOSKETRA_DESKTOP",
                      test.desktop ? std::optional<std::string>(test.desktop) : std::nullopt);
    // The "unused" answer only fills the argument: without a workspace path the sync must not run,
    // which the call count below confirms.
    const Json result = synchronize_account_and_refresh(
        config, sync_answering(test.sync_action ? test.sync_action : "unused"), to_fake_cloud());
    EXPECT_EQ(result["message"],
              test.restart ? "账号信息已更新，监控任务正在刷新" : "账号信息已更新");
    EXPECT_EQ(fs::exists(restart_file()), test.restart);
    EXPECT_EQ(result["account"]["user"]["id"], "user-1");
    // The count holds outside the desktop runtime too: those cases still sync once and report the
    // action, and only the restart is withheld.
    EXPECT_EQ(synced_paths_.size(), test.sync_action ? 1u : 0u);
    if (test.sync_action != nullptr) {
      EXPECT_EQ(result["config_sync"]["action"], test.sync_action);
      EXPECT_EQ(synced_paths_.front(), temp_ / "ws" / "config.json");
    } else {
      EXPECT_TRUE(result["config_sync"].is_null());
    }
  }
}

TEST_F(AccountMonitorRefreshTest, SignedOutRefreshFailsAndWritesNothing) {
  // The desktop value would permit a restart, so the missing file below comes from the failed
  // refresh and not from the desktop rule.
  ScopedEnv desktop("VOSKETRA_DESKTOP", "1");
  Json config = config_;
  try {
    synchronize_account_and_refresh(config, sync_answering("downloaded"), to_fake_cloud());
    // Without this line a refresh that returned normally would skip the catch block unnoticed. It
    // does not stop the test, so the checks below still run.
    ADD_FAILURE() << "a signed-out refresh succeeded";
  } catch (const account_session::CloudGatewayError& error) {
    EXPECT_STREQ(error.what(), "请先登录Vosketra账号");
  }
  EXPECT_FALSE(fs::exists(restart_file()));
  EXPECT_TRUE(synced_paths_.empty());
}

}  // namespace
}  // namespace vosketra::account_monitor_refresh
