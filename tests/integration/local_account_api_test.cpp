// The account routes through a real `vosketra-backend api` process and the fake vendor cloud:
// sign-in switching the workspace, sign-out without the cloud, refused and superseded
// sessions, one switch at a time, and no token left readable on disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/http_client.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "roles/local_account_api.hpp"
#include "speech/cloud_gateway.hpp"
#include "support/api_process.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/signed_in_cloud.hpp"
#include "support/temp_dir.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CloudReply;
using testing::RawReply;

class AccountRoutes : public ::testing::Test {
 protected:
  AccountRoutes() { fs::create_directories(data_); }
  ~AccountRoutes() override {
    if (api_ && api_->kill()) {
      api_->wait_for(30s);
    }
  }

  // `launcher`: as for testing::spawn_api.
  void start_api(const std::vector<std::string>& launcher = {}) {
    platform::Environment env = testing::backend_environment(root_.path(), data_);
    // The export goes to the Downloads folder of this home, never the real one.
    env["HOME"] = root_.path().string();
    cloud_->add_to(env);
    api_.emplace(testing::spawn_api(root_.path(), data_, env, launcher));
    record_ = testing::wait_for_api_json(data_ / "runtime", *api_);
    ASSERT_EQ(record_.value("pid", -1LL), api_->pid()) << testing::read_file(root_ / "err.log");
  }
  int port() const { return record_.at("port").get<int>(); }
  std::string token() const { return record_.at("token").get<std::string>(); }
  std::string token_header() const { return "X-Vosket-Token: " + token(); }

  RawReply post(std::string_view path, const Json& body = Json::object()) const {
    return testing::http_post(port(), path, json_text::dump_compact(body),
                              {token_header(), "Content-Type: application/json"});
  }
  RawReply get(std::string_view path) const {
    return testing::http_get(port(), path, {token_header()});
  }
  Json login_body() const {
    return Json{{"phone", cloud_->account().phone}, {"password", cloud_->account().password}};
  }
  bool session_stored() const { return fs::exists(data_ / "secure" / "account-session.dpapi"); }
  fs::path workspace_root(const std::string& user_id) const {
    return data_ / "workspaces" / account_workspace::workspace_key(user_id);
  }
  // The workspace the server works in now: the one its snapshot's log folder lies in.
  fs::path workspace_in_use() const {
    return fs::path(status_paths().value("logs", "")).parent_path();
  }
  // The account shown by the dashboard snapshot.
  Json status_account() const { return status_member("account"); }
  // The workspace folders the dashboard snapshot shows.
  Json status_paths() const { return status_member("paths"); }
  Json status_member(const std::string& name) const {
    const RawReply reply = get("/api/status");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_text::parse(reply.body).value(name, Json::object());
  }

  testing::TempDir root_;
  fs::path data_ = root_ / "data";
  std::optional<testing::SignedInCloud> cloud_{std::in_place};
  std::optional<platform::ChildProcess> api_;
  Json record_;
};

Json body_of(const RawReply& reply) { return json_text::parse(reply.body); }

TEST_F(AccountRoutes, SignInSwitchesToTheAccountWorkspaceAndSignOutNeedsNoCloud) {
  start_api();
  const RawReply login = post("/api/account/login", login_body());
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(body_of(login)["message"], "登录成功");
  EXPECT_EQ(body_of(login)["account"]["user"]["id"], "user-1");
  EXPECT_TRUE(session_stored());
  const fs::path account_root = workspace_root("user-1");
  EXPECT_TRUE(fs::is_regular_file(account_root / "config.json"));
  EXPECT_EQ(workspace_in_use(), account_root);
  EXPECT_EQ(status_account()["authenticated"], true);
  EXPECT_EQ(status_account()["account"]["user"]["id"], "user-1");
  // Outside the desktop runtime a refresh never asks the monitors to restart.
  const RawReply refresh = post("/api/account/refresh");
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  EXPECT_EQ(body_of(refresh)["message"], "账号信息已更新");
  EXPECT_EQ(body_of(refresh)["account"]["user"]["id"], "user-1");
  EXPECT_FALSE(fs::exists(data_ / "runtime" / "monitor.restart"));

  cloud_.reset();  // the cloud is gone: nothing answers on its port any more
  const RawReply logout = post("/api/account/logout");
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(body_of(logout), Json({{"message", "已退出登录，自动监控已安全暂停"}}));
  EXPECT_FALSE(session_stored());
  const RawReply export_after = post("/api/account/export");
  EXPECT_EQ(export_after.status, 400);
  EXPECT_EQ(body_of(export_after)["error"], "请先登录Vosketra账号");
  EXPECT_EQ(status_account()["authenticated"], false);
  // Signed out, the folders are the anonymous workspace's, never the account's.
  const auto anonymous = account_workspace::workspace_paths(std::nullopt, data_, root_ / "media");
  EXPECT_EQ(status_paths()["recordings"], anonymous.recordings.string());
  EXPECT_EQ(status_paths()["logs"], anonymous.logs.string());
}

TEST_F(AccountRoutes, SignOutWithoutAUsableCloudAddressStillEndsTheLocalSession) {
  {
    // The session the API will find, stored the way its own process would store it.
    testing::ScopedEnv data_root("VOSKETRA_DATA_ROOT", data_.string());
    testing::ScopedEnv key_folder("XDG_CONFIG_HOME", (root_ / "xdg").string());
    account_session::save_session(cloud_->cloud().sign_in("user-1"));
  }
  ASSERT_TRUE(session_stored());
  platform::Environment env = testing::backend_environment(root_.path(), data_);
  env["VOSKETRA_LOCAL_DEV"] = "1";
  env["VOSKETRA_CLOUD_BASE_URL"] = "ftp://127.0.0.1/unusable";
  api_.emplace(testing::spawn_api(root_.path(), data_, env));
  record_ = testing::wait_for_api_json(data_ / "runtime", *api_);
  ASSERT_EQ(record_.value("pid", -1LL), api_->pid()) << testing::read_file(root_ / "err.log");
  const RawReply logout = post("/api/account/logout");
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_FALSE(session_stored());
  EXPECT_TRUE(cloud_->cloud().requests_for("POST", "/v1/auth/logout").empty());
}

// The export lands in the seller's Downloads folder, as its button says, and the page names it
// by its file and by its folder as the seller finds it from the home folder (the full path is
// answered beside them). Only where there is no Downloads folder to be had does it stay in the
// workspace, and the answer then names that folder.
TEST_F(AccountRoutes, TheExportLandsInTheDownloadsFolderAndNamesIt) {
  const testing::TempDir outside;
  const fs::path home = root_.path();
  const fs::path user_dirs = root_ / "xdg" / "user-dirs.dirs";
  const fs::path exports = workspace_root("user-1") / "exports";
  // The workspace's folder by what it is: its path names the account by a hash.
  const std::string exports_text(local_account_api::kWorkspaceExportFolderText);
  const struct {
    const char* name;
    std::string user_dirs;  // empty: no user-dirs.dirs
    std::function<void()> prepare;
    fs::path folder;
    std::string folder_text;
  } cases[] = {
      {"user-dirs names the folder", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", [] {}, home / "下载",
       "~/下载"},
      {"no user-dirs", "", [] {}, home / "Downloads", "~/Downloads"},
      {"user-dirs names a folder outside the home folder",
       "XDG_DOWNLOAD_DIR=\"" + outside.path().string() + "\"\n", [] {}, home / "Downloads",
       "~/Downloads"},
      {"user-dirs leaves the home folder through ..", "XDG_DOWNLOAD_DIR=\"$HOME/../escape\"\n",
       [] {}, home / "Downloads", "~/Downloads"},
      {"the folder user-dirs names is a link", "XDG_DOWNLOAD_DIR=\"$HOME/Linked\"\n",
       [&] { fs::create_directory_symlink(outside.path(), home / "Linked"); }, exports,
       exports_text},
      {"a file where Downloads belongs", "",
       [&] { testing::write_file(home / "Downloads", "not a folder"); }, exports, exports_text},
      {"Downloads is a link outside the home folder", "",
       [&] { fs::create_directory_symlink(outside.path(), home / "Downloads"); }, exports,
       exports_text},
      {"Downloads is reached through a linked folder",
       "XDG_DOWNLOAD_DIR=\"$HOME/Linked/Downloads\"\n",
       [&] {
         fs::create_directories(outside.path() / "Downloads");
         fs::create_directory_symlink(outside.path(), home / "Linked");
       },
       exports, exports_text},
  };
  start_api();
  ASSERT_EQ(post("/api/account/login", login_body()).status, 200);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    fs::remove_all(home / "Downloads");
    fs::remove(home / "Linked");
    fs::remove_all(outside.path() / "Downloads");
    fs::remove(user_dirs);
    if (!item.user_dirs.empty()) {
      testing::write_file(user_dirs, item.user_dirs);
    }
    item.prepare();
    const RawReply reply = post("/api/account/export");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json answer = body_of(reply);
    EXPECT_EQ(answer["message"], "账号数据已导出");
    const fs::path file = answer.value("path", "");
    EXPECT_EQ(file.parent_path(), item.folder);
    EXPECT_TRUE(file.filename().string().starts_with(local_account_api::kExportFilePrefix)) << file;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_EQ(json_text::read_file(file).value("export_version", 0), 1);
    EXPECT_EQ(answer["folder"], item.folder_text);
  }
  EXPECT_TRUE(fs::is_empty(outside.path() / "Downloads"));
  fs::remove(outside.path() / "Downloads");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escape"));
}

// A Downloads folder that cannot take the file (read-only, full) leaves it in the workspace,
// and the answer names that folder in words; where the workspace cannot take it either, the
// answer says so in words. Never a system text or a temporary's name. The API runs in a mount
// namespace of its own, where Downloads (and the workspace's export folder) are a read-only
// bind mount or a full tmpfs.
TEST_F(AccountRoutes, AnUnusableDownloadsFolderLeavesTheExportInTheWorkspaceAndSaysSoInWords) {
  if (!testing::private_mounts_work(root_ / "probe")) {
    GTEST_SKIP() << "no private mounts here (unshare -rm with a tmpfs)";
  }
  const fs::path downloads = root_ / "Downloads";
  const fs::path exports = workspace_root("user-1") / "exports";
  const std::string read_only = "mount --bind \"$D\" \"$D\" && mount -o remount,ro,bind \"$D\"";
  const std::string full =
      "mount -t tmpfs -o size=4k tmpfs \"$D\" && { head -c 65536 /dev/zero > \"$D/fill\" || true; "
      "}";
  const auto on = [](const fs::path& folder, const std::string& setup) {
    return "D=\"" + folder.string() + "\" && " + setup;
  };
  const struct {
    const char* name;
    std::string setup;
    int status;
    std::string folder_text;  // of a written export
    std::string error;        // of one written nowhere
  } cases[] = {
      {"read-only Downloads", on(downloads, read_only), 200,
       std::string(local_account_api::kWorkspaceExportFolderText), ""},
      {"full Downloads", on(downloads, full), 200,
       std::string(local_account_api::kWorkspaceExportFolderText), ""},
      {"read-only Downloads and workspace",
       on(downloads, read_only) + " && " + on(exports, read_only), 500, "",
       std::string(local_account_api::kExportUnwritableMessage)},
      {"full Downloads and workspace", on(downloads, full) + " && " + on(exports, full), 503, "",
       std::string(kDiskFullMessage)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    fs::create_directories(downloads);
    fs::create_directories(exports);
    start_api({"unshare", "-rm", "/bin/sh", "-c", item.setup + " && exec \"$0\" \"$@\""});
    ASSERT_EQ(post("/api/account/login", login_body()).status, 200);

    const RawReply reply = post("/api/account/export");

    EXPECT_EQ(reply.status, item.status) << reply.body;
    const Json answer = body_of(reply);
    if (item.status == 200) {
      EXPECT_EQ(answer["message"], "账号数据已导出");
      EXPECT_EQ(answer["folder"], item.folder_text);
      const fs::path file = answer.value("path", "");
      EXPECT_EQ(file.parent_path(), exports);
      EXPECT_EQ(json_text::read_file(file).value("export_version", 0), 1);
    } else {
      EXPECT_EQ(answer["error"], item.error);
    }
    ASSERT_TRUE(api_->kill());
    api_->wait_for(30s);
    api_.reset();
    fs::remove_all(exports);
  }
}

// The data folder made read-only while the API runs: a write request (the export among them)
// says the folder cannot be written, which the seller can mend, and never asks for a restart,
// which would change nothing. A helper in the API's own mount namespace remounts the folder
// read-only once told to.
TEST_F(AccountRoutes, AReadOnlyDataFolderIsNamedAsSuchAndNoRestartIsAskedFor) {
  if (!testing::private_mounts_work(root_ / "probe")) {
    GTEST_SKIP() << "no private mounts here (unshare -rm with a tmpfs)";
  }
  const fs::path asked = root_ / "make-read-only";
  const fs::path made = root_ / "read-only";
  const std::string helper = "D=\"" + data_.string() + "\"; ( while [ ! -e \"" + asked.string() +
                             "\" ]; do sleep 0.05; done; mount --bind \"$D\" \"$D\" && mount -o "
                             "remount,ro,bind \"$D\" && touch \"" +
                             made.string() + "\" ) & exec \"$0\" \"$@\"";
  start_api({"unshare", "-rm", "/bin/sh", "-c", helper});
  ASSERT_EQ(post("/api/account/login", login_body()).status, 200);
  testing::write_file(asked, "");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(made); }));

  const RawReply reply = post("/api/account/export");

  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(body_of(reply).value("error", ""), kDataFolderUnwritableMessage);
  EXPECT_FALSE(fs::exists(root_ / "Downloads") && !fs::is_empty(root_ / "Downloads"));
}

// The workspace's export folder swapped for a link to an outside folder once the account is in
// use: the export goes to Downloads when it can, and otherwise says in words that it could not
// be written, never writing through the link.
TEST_F(AccountRoutes, TheExportNeverWritesThroughAWorkspaceExportFolderSwappedForALink) {
  const testing::TempDir outside;
  const fs::path home = root_.path();
  const fs::path exports = workspace_root("user-1") / "exports";
  const struct {
    const char* name;
    bool downloads_usable;
    int status;
  } cases[] = {
      {"Downloads usable", true, 200},
      {"a file where Downloads belongs", false, 500},
  };
  start_api();
  ASSERT_EQ(post("/api/account/login", login_body()).status, 200);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    fs::remove_all(home / "Downloads");
    fs::remove_all(exports);
    if (item.downloads_usable) {
      fs::create_directories(home / "Downloads");
    } else {
      testing::write_file(home / "Downloads", "not a folder");
    }
    fs::create_directory_symlink(outside.path(), exports);

    const RawReply reply = post("/api/account/export");

    EXPECT_EQ(reply.status, item.status) << reply.body;
    const Json answer = body_of(reply);
    if (item.status == 200) {
      EXPECT_EQ(fs::path(answer.value("path", "")).parent_path(), home / "Downloads");
      EXPECT_EQ(answer["folder"], "~/Downloads");
    } else {
      EXPECT_EQ(answer.value("error", ""), local_account_api::kExportUnwritableMessage);
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(fs::is_symlink(exports));
  }
}

TEST_F(AccountRoutes, NoTokenOrPasswordTextOnDiskAfterSignIn) {
  testing::CloudAccount account;
  account.access_token = "tok-Zq8vX3-access-distinct";
  account.refresh_token = "tok-Qp4mW7-refresh-distinct";
  account.password = "pw-Lk2nB9-distinct";
  cloud_.emplace(account);
  start_api();
  ASSERT_EQ(post("/api/account/login", login_body()).status, 200);
  ASSERT_EQ(post("/api/account/export").status, 200);
  ASSERT_EQ(get("/api/account/session-status").status, 200);
  ASSERT_TRUE(session_stored());
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (!entry.is_regular_file()) {
      continue;
    }
    ++files;
    const std::string content = testing::read_file(entry.path());
    for (const auto& secret : {account.access_token, account.refresh_token, account.password}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
  }
  EXPECT_GT(files, 3u);
}

TEST_F(AccountRoutes, SignInReplyWithoutUserIdSwitchesNothingAndKeepsNoSession) {
  start_api();
  ASSERT_EQ(post("/api/account/login", login_body()).status, 200);
  const fs::path first_workspace = workspace_in_use();

  // Tokens the cloud honours, so that nothing but the API's own refusal removes the session
  // (unknown ones would be dropped by the snapshot refresh right after the sign-in).
  const Json no_id = {{"account", {{"user", {{"display_name", "无编号"}}}}},
                      {"access_token", cloud_->cloud().access_token()},
                      {"refresh_token", cloud_->cloud().refresh_token()}};
  cloud_->cloud().queue_replies("POST", "/v1/auth/login", {CloudReply::json(200, no_id)});
  cloud_->cloud().queue_replies("POST", "/v1/auth/register", {CloudReply::json(200, no_id)});
  const RawReply login = post("/api/account/login", login_body());
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(body_of(login)["error"], local_account_api::kLoginWithoutUserIdMessage);
  EXPECT_FALSE(session_stored());  // not beside user-1's workspace
  const RawReply registration = post(
      "/api/account/register", Json{{"phone", "139"},
                                    {"password", "p"},
                                    {"display_name", "n"},
                                    {"verification_code", testing::FakeCloud::kVerificationCode}});
  EXPECT_EQ(registration.status, 400);
  EXPECT_EQ(body_of(registration)["error"], local_account_api::kRegisterWithoutUserIdMessage);
  EXPECT_FALSE(session_stored());
  EXPECT_EQ(post("/api/account/export").status, 400);  // signed out, nothing leaks
  EXPECT_EQ(first_workspace, workspace_root("user-1"));
}

TEST_F(AccountRoutes, SessionCheckAnswersOfflineAndSignsOutASupersededSession) {
  start_api();
  ASSERT_EQ(post("/api/account/login", login_body()).status, 200);
  const RawReply verified = get("/api/account/session-status");
  EXPECT_EQ(body_of(verified), Json({{"active", true}, {"verified", true}}));

  cloud_->cloud().queue_replies("GET", "/v1/account",
                                {CloudReply::closed(), CloudReply::closed(), CloudReply::closed()});
  const RawReply offline = get("/api/account/session-status");
  EXPECT_EQ(body_of(offline), Json({{"active", true}, {"verified", false}}));
  EXPECT_TRUE(session_stored());

  cloud_->cloud().supersede();
  const RawReply superseded = get("/api/account/session-status");
  ASSERT_EQ(superseded.status, 200) << superseded.body;
  EXPECT_EQ(body_of(superseded), Json({{"active", false},
                                       {"reason", "superseded_login"},
                                       {"message", "账号已在其他设备登录"}}));
  EXPECT_FALSE(session_stored());
  EXPECT_EQ(status_account()["authenticated"], false);
  const RawReply export_after = post("/api/account/export");
  EXPECT_EQ(export_after.status, 400);
  EXPECT_EQ(body_of(export_after)["error"], "请先登录Vosketra账号");
}

TEST_F(AccountRoutes, ASecondSwitchWhileOneRunsIsRefused) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  const auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
  };
  cloud_->cloud().set_handler("POST", "/v1/auth/login", [&](const testing::RecordedCloudRequest&) {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    return CloudReply::json(200,
                            cloud_->cloud().sign_in("user-slow", "access-slow", "refresh-slow"));
  });
  start_api();
  RawReply first;
  std::thread first_login([&] { first = post("/api/account/login", login_body()); });
  // Whatever fails below, the held sign-in ends and its thread is joined.
  struct Finish {
    std::function<void()> release;
    std::thread& thread;
    ~Finish() {
      release();
      thread.join();
    }
  };
  {
    const Finish finish{release, first_login};
    ASSERT_TRUE(testing::eventually(
        [&] { return !cloud_->cloud().requests_for("POST", "/v1/auth/login").empty(); }));
    for (const char* path : {"/api/account/logout", "/api/account/login"}) {
      const RawReply second = post(path, login_body());
      EXPECT_EQ(second.status, 400) << path;
      EXPECT_EQ(body_of(second)["error"], local_account_api::kSwitchBusyMessage) << path;
    }
  }
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(cloud_->cloud().requests_for("POST", "/v1/auth/login").size(), 1u);
  EXPECT_EQ(cloud_->cloud().requests_for("POST", "/v1/auth/logout").size(), 0u);
  EXPECT_EQ(workspace_in_use(), workspace_root("user-slow"));
}

TEST_F(AccountRoutes, AnUnreachableCloudReadsPlainToTheSellerAndWholeInTheLog) {
  start_api();
  const Json credentials = login_body();
  cloud_.reset();  // the cloud is gone: nothing answers on its port any more
  const RawReply login = post("/api/account/login", credentials);
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(body_of(login), Json({{"error", "无法连接云服务，请检查网络后重试"}}));
  const RawReply legal = get("/api/legal");
  EXPECT_EQ(legal.status, 400);
  EXPECT_EQ(body_of(legal), Json({{"error", "无法连接云服务，请检查网络后重试（已尝试3次）"}}));
  // The client's own words stay available for support, in the backend log.
  bool logged = false;
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    if (entry.is_regular_file() && entry.path().extension() == ".log") {
      const std::string log = testing::read_file(entry.path());
      logged = logged || (log.find("云服务请求未得到回复") != std::string::npos &&
                          log.find("127.0.0.1") != std::string::npos);
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(AccountRoutes, ATricklingCloudIsGivenUpBeforeTheShellStopsWaiting) {
  CloudReply trickle = CloudReply::json(200, Json{{"documents", Json::array()}});
  trickle.body = std::string(200, ' ') + trickle.body;  // 2 bytes a second: 100 s in all
  trickle.trickle_interval = 500ms;
  cloud_->cloud().set_reply("GET", "/v1/legal", trickle);
  start_api();
  // The shell's own wait for a read: the answer must come within it.
  http_client::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port()) + "/api/legal";
  request.headers = {{"X-Vosket-Token", token()}};
  request.timeout = 30s;
  request.total_limit = 30s;
  const http_client::Response response = http_client::send(request);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(json_text::parse(response.body),
            Json({{"error", std::string(cloud_gateway::kCloudDeadlineMessage)}}));
  EXPECT_EQ(cloud_->cloud().requests_for("GET", "/v1/legal").size(), 1u);
}

TEST_F(AccountRoutes, ASignInWhoseSettingsSyncFailsSucceedsAndShowsTheSyncError) {
  const Json unusable = {{"exists", true}, {"version", 3}, {"document", "不是对象"}};
  cloud_->cloud().queue_replies("GET", "/v1/account/config", {CloudReply::json(200, unusable)});
  start_api();
  const RawReply login = post("/api/account/login", login_body());
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(body_of(login)["message"], "登录成功");
  EXPECT_TRUE(session_stored());
  const Json account = status_account();
  EXPECT_EQ(account["authenticated"], true);
  EXPECT_EQ(account["config_sync"]["pending"], true);
  EXPECT_EQ(account["config_sync"]["error"], "云端账号配置格式无效");
  EXPECT_EQ(workspace_in_use(), workspace_root("user-1"));
}

// The cloud's refusal of a settings upload reaches the seller's screen only with the
// credentials and the number it quotes hidden, and cut however long the cloud made it.
TEST_F(AccountRoutes, TheCloudsRefusalOfAnUploadIsShownWithoutItsSecretsAndCut) {
  const std::vector<std::string> secrets = {
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.Xk9mQ2pLr7Ts1Vb3Nw5Yz8Ac",
      "Signature=Rk3vT9wQ2mZp8LxY", "13912345678", "Hx7#kd92!Lq"};
  const std::string refusal = "配置被拒绝 Authorization: Bearer " + secrets[0] +
                              " 见 https://oss.example.cn/cfg.json?" + secrets[1] +
                              "&Expires=1900000000 联系 " + secrets[2] + " 密码：" + secrets[3] +
                              " " + std::string(20000, 'x');
  cloud_->cloud().queue_replies("POST", "/v1/account/config", {CloudReply::error(400, refusal)});
  start_api();
  const RawReply login = post("/api/account/login", login_body());
  ASSERT_EQ(login.status, 200) << login.body;
  const Json sync = status_account()["config_sync"];
  ASSERT_TRUE(sync["error"].is_string()) << sync;
  const std::string shown = sync["error"].get<std::string>();
  EXPECT_EQ(shown.rfind("配置被拒绝", 0), 0u) << shown;
  for (const std::string& secret : secrets) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
  EXPECT_LE(text::length(shown), logging::kMaxLoggedTextLength) << shown;
}

TEST_F(AccountRoutes, PublicAccountRoutesPassTheCloudRepliesThrough) {
  start_api();
  const RawReply legal = get("/api/legal");
  EXPECT_EQ(legal.status, 200);
  EXPECT_EQ(body_of(legal)["registration_required"][0]["key"], "terms");
  EXPECT_EQ(body_of(get("/api/account/captcha"))["captcha_token"], "captcha-1");
  EXPECT_EQ(testing::http_get(port(), "/api/legal").status, 403);  // token first
  const RawReply code =
      post("/api/account/code", Json{{"phone", " 138 "}, {"purpose", "register"}});
  EXPECT_EQ(body_of(code)["retry_after_seconds"], 60);
  EXPECT_EQ(cloud_->cloud().requests_for("POST", "/v1/auth/sms-code").at(0).body,
            R"({"phone":"138","purpose":"register","captcha_token":"","captcha_answer":""})");
  EXPECT_EQ(body_of(post("/api/account/password-reset", Json{{"phone", "138"}}))["message"],
            "密码已重置");
  const RawReply unknown = post("/api/account/nothing-here");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(body_of(unknown)["error"], "不支持的账号写入操作");

  const RawReply registration = post(
      "/api/account/register", Json{{"phone", "13900000000"},
                                    {"password", "p"},
                                    {"display_name", "新店"},
                                    {"verification_code", testing::FakeCloud::kVerificationCode},
                                    {"accepted_documents", "terms"}});
  ASSERT_EQ(registration.status, 200) << registration.body;
  EXPECT_EQ(body_of(registration)["message"], "账号创建成功，已自动登录");
  EXPECT_EQ(
      cloud_->cloud().requests_for("POST", "/v1/auth/register").at(0).json()["accepted_documents"],
      Json::object());
  EXPECT_EQ(workspace_in_use(), workspace_root("user-13900000000"));

  const RawReply wrong = post("/api/account/delete", Json{{"verification_code", "000000"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(body_of(wrong)["error"], "验证码错误");
  EXPECT_TRUE(session_stored());
  EXPECT_EQ(body_of(post("/api/account/deletion-code"))["retry_after_seconds"], 60);
  const RawReply deleted = post("/api/account/delete",
                                Json{{"verification_code", testing::FakeCloud::kVerificationCode}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(body_of(deleted), Json({{"deleted", true}}));
  EXPECT_FALSE(session_stored());
}

}  // namespace
}  // namespace vosketra
