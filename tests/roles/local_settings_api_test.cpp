#include "roles/local_settings_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/config_write_lock.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/anchors.hpp"
#include "config/product.hpp"
#include "config/product_classifier.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "roles/account_config_sync.hpp"
#include "roles/service.hpp"
#include "speech/vocabulary.hpp"
#include "support/config_fixture.hpp"
#include "support/local_api_client.hpp"
#include "support/session_tree.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::local_settings_api {
namespace {

namespace fs = std::filesystem;
using local_api::DashboardServer;
using local_api::HttpExchange;
using local_api::HttpServer;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kToken = "settings-token-0123456789";
constexpr char kUser[] = "user-1";

Json anchor(const std::string& name, const std::string& room, Json products = Json::array()) {
  return Json{{"name", name}, {"room_id", room}, {"enabled", true}, {"desired_products", products}};
}

// The wait for the configuration's lock in this process while the object lives.
struct ScopedLockWait {
  explicit ScopedLockWait(std::chrono::milliseconds wait) {
    config_write_lock::set_default_wait_for_testing(wait);
  }
  ~ScopedLockWait() { config_write_lock::set_default_wait_for_testing(std::nullopt); }
  ScopedLockWait(const ScopedLockWait&) = delete;
  ScopedLockWait& operator=(const ScopedLockWait&) = delete;
};

// The product's routes on a free port, over one account workspace.
class SettingsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::reset_fixed_paths_for_testing();
    const auto paths = account_workspace::workspace_paths(kUser, data_, std::nullopt,
                                                          account_workspace::CreateFolders::yes);
    config_path_ = paths.config_path;
    Json config = account_workspace::apply_workspace_paths(testing::valid_config(), paths);
    config["anchors"] = Json::array({anchor("甲", "1"), anchor("乙", "2"), anchor("丙", "3")});
    product_classifier::add_custom_catalog_product(config, "面霜");
    utils::write_json(config_path_, config);
    server_ = std::make_shared<DashboardServer>(
        config, config_path_, std::string(kToken), "0123456789abcdef0123456789abcdef",
        logging::get_logger("vosket.ui"), local_api::default_routes());
    thread_ = std::thread([this] {
      http_.serve([server = server_](HttpExchange& exchange) { server->handle(exchange); });
    });
    // The process's first gated answer (here a 404's envelope) compiles the rules every answer
    // passes on its way to the page: the saves timed below wait for their locks, not for that.
    testing::http_get(http_.port(), "/api/nothing");
  }
  void TearDown() override {
    vocabulary::set_settings_upload_hook(nullptr);
    http_.shutdown();
    thread_.join();
    account_config_sync::wait_for_queued_uploads();
    utils::reset_fixed_paths_for_testing();
  }

  // {status, body} of a POST with the token.
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    const auto reply = testing::http_post(http_.port(), path, json_text::dump_compact(body),
                                          {"X-Vosket-Token: " + std::string(kToken)});
    return {reply.status, reply.body.empty() ? Json() : json_text::parse(reply.body)};
  }
  // The dashboard snapshot, as the page polls it.
  Json status() {
    const auto reply =
        testing::http_get(http_.port(), "/api/status", {"X-Vosket-Token: " + std::string(kToken)});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_text::parse(reply.body);
  }
  Json file() const { return utils::read_json(config_path_); }
  Json live() const { return *server_->config(); }
  fs::path marker() const { return service::desktop_restart_path(live()); }

  TempDir temp_;
  fs::path data_ = temp_ / "data";
  ScopedEnv data_env_{"VOSKETRA_DATA_ROOT", data_.string()};
  ScopedEnv media_env_{"VOSKETRA_MEDIA_ROOT", std::nullopt};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  ScopedEnv desktop_env_{"VOSKETRA_DESKTOP", "1"};
  fs::path config_path_;
  HttpServer http_{"127.0.0.1", 0};
  std::shared_ptr<DashboardServer> server_;
  std::thread thread_;
};

// Every refusal answers 400 with its message and leaves the file, the live configuration and
// the restart marker alone.
TEST_F(SettingsApiTest, RefusalsChangeNothing) {
  struct Case {
    std::string path;
    Json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/settings/anchors",
       {{"anchors", Json::array({anchor("甲", "1", {"custom:0000000000000000", "x"})})}},
       "甲包含未知产品：custom:0000000000000000、x"},
      {"/api/settings/anchors", {{"anchors", Json::array()}}, "至少需要保留一位主播"},
      {"/api/settings/anchors",
       {{"anchors", Json::array({anchor("甲", "1"), anchor("乙", "1")})}},
       "直播间ID重复：1"},
      {"/api/settings/anchor", {{"name", " "}, {"room_id", "1"}}, "主播名称不能为空"},
      {"/api/settings/anchor", {{"name", "甲"}, {"room_id", "12a"}}, "直播间ID必须是数字"},
      {"/api/settings/product-watermarks", {{"watermarks", "面霜"}}, "产品水印设置格式无效"},
      {"/api/settings/product-watermarks",
       {{"watermarks", {{"custom:nope", "x"}}}},
       "存在未知产品，无法保存水印"},
      {"/api/settings/products", {{"action", "move"}}, "不支持的产品目录操作"},
      {"/api/settings/products",
       {{"action", "rename"}, {"key", "custom:nope"}, {"name", "新"}},
       "要重命名的产品不存在"},
      {"/api/settings/video-preferences",
       {{"mode", "slow"}, {"subtitle_font", "auto"}},
       "成片模式无效"},
      {"/api/settings/credentials",
       {{"provider", "deepseek"}, {"api_key", "k"}},
       "正式客户端由Ostrak云端管理模型密钥，无需用户填写"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path + " " + test.body.dump());
    const std::string before = testing::read_file(config_path_);
    const Json live_before = live();
    const auto [status, body] = post(test.path, test.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, (Json{{"error", test.message}}));
    EXPECT_EQ(testing::read_file(config_path_), before);
    EXPECT_EQ(live(), live_before);
    EXPECT_FALSE(fs::exists(marker()));
  }

  utils::write_json(config_path_, Json::array({1}));
  EXPECT_EQ(post("/api/settings/anchors", {{"anchors", Json::array({anchor("甲", "1")})}}).second,
            (Json{{"error", "用户配置文件无效"}}));
  ScopedEnv direct("VOSKETRA_DESKTOP", std::nullopt);
  EXPECT_EQ(post("/api/settings/credentials", {{"provider", "other"}, {"api_key", "k"}}).second,
            (Json{{"error", "不支持的密钥类型"}}));
}

// A save stores the rooms and restarts nothing itself: the supervisor restarts only the rooms
// that were added, removed or changed, so the rooms left as they were record on.
TEST_F(SettingsApiTest, SavingAnchorsStoresThemEverywhereAndLeavesRestartsToTheSupervisor) {
  const Json submitted = Json::array({anchor(" 丁 ", "4"), anchor("戊", "5")});
  auto [status, body] = post("/api/settings/anchors", {{"anchors", submitted}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["message"], "已保存2位主播，监控任务正在更新");
  EXPECT_EQ(body["anchors"], anchors::validate_anchors(submitted));
  const std::string first = testing::read_file(config_path_);
  EXPECT_EQ(file()["anchors"], body["anchors"]);
  EXPECT_EQ(file()["anchor"]["name"], "丁");
  EXPECT_EQ(file()["commercial"]["setup_completed"], true);
  EXPECT_EQ(live()["anchors"], file()["anchors"]);
  EXPECT_EQ(live()["commercial"]["setup_completed"], true);
  EXPECT_FALSE(fs::exists(marker()));

  EXPECT_EQ(post("/api/settings/anchors", {{"anchors", submitted}}).first, 200);
  EXPECT_EQ(testing::read_file(config_path_), first);
  EXPECT_FALSE(fs::exists(marker()));
}

// The page fetches the snapshot right after a save: it must show the saved setting and
// nothing older than the save, also from the parts the snapshot otherwise keeps for seconds
// (the recorded sessions).
// Another program writing the file is no failure of the request: the save may be repeated.
TEST_F(SettingsApiTest, ASaveWhileTheConfigurationIsBusyAnswersConflict) {
  const ScopedLockWait short_wait(std::chrono::milliseconds(20));
  const Json before = file();
  const Json body = {{"anchors", Json::array({anchor("丁", "4")})}};
  const Json busy = {{"error", "配置文件正被其他程序写入，请稍后重试"}};
  {
    const config_write_lock::ConfigWriteLock other_program(config_path_);
    EXPECT_EQ(post("/api/settings/anchors", body), std::make_pair(409, busy));
  }
  const fs::path lock = config_write_lock::lock_path(config_path_);
  fs::remove(lock);
  fs::create_directories(lock);
  EXPECT_EQ(post("/api/settings/anchors", body), std::make_pair(409, busy));
  EXPECT_EQ(file(), before);
  EXPECT_FALSE(fs::exists(marker()));
}

// Saves queued behind an outside holder of the file's lock: each is refused one wait after it
// arrived, not after the waits of the saves ahead of it in this process.
TEST_F(SettingsApiTest, ConcurrentSavesBehindABusyConfigurationEachWaitOnce) {
  constexpr std::chrono::milliseconds kWait{1000};
  const ScopedLockWait wait(kWait);
  const config_write_lock::ConfigWriteLock other_program(config_path_);
  const Json body = {{"anchors", Json::array({anchor("丁", "4")})}};
  struct Answer {
    int status = 0;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> answers(3);
  std::vector<std::thread> saves;
  for (Answer& answer : answers) {
    saves.emplace_back([&] {
      const auto arrived = std::chrono::steady_clock::now();
      answer.status = post("/api/settings/anchors", body).first;
      answer.took = std::chrono::steady_clock::now() - arrived;
    });
  }
  for (std::thread& save : saves) {
    save.join();
  }
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 409);
    // Generous: one wait is 1 s, a save queued behind two others' waits would answer at 3 s.
    EXPECT_LT(answer.took, 2 * kWait);
  }
}

// A save behind this process's own settings lock (held by a sync, an upload or another save)
// counts that wait in its one wait: it is refused within its wait while the lock stays held,
// and when the lock is let go late in the wait, the file's lock gets only what is left of it.
TEST_F(SettingsApiTest, ASaveBehindTheProcessSettingsLockWaitsOnceInAll) {
  constexpr std::chrono::milliseconds kWait{2000};
  const ScopedLockWait wait(kWait);
  const config_write_lock::ConfigWriteLock other_program(config_path_);
  const Json before = file();
  const Json body = {{"anchors", Json::array({anchor("丁", "4")})}};
  const struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> let_go;  // nullopt: held until the save answers
  } cases[] = {
      {"held throughout", std::nullopt},
      {"let go three quarters into the wait", kWait * 3 / 4},
  };
  for (const Case& item : cases) {
    std::unique_lock in_process(account_config_sync::settings_lock());
    const auto arrived = std::chrono::steady_clock::now();
    auto save = std::async(std::launch::async, [&] {
      const int status = post("/api/settings/anchors", body).first;
      return std::pair(status, std::chrono::steady_clock::now() - arrived);
    });
    if (item.let_go) {
      // What is under test is how long the lock was held within the save's wait: nothing but
      // the time itself to wait for.
      std::this_thread::sleep_until(arrived + *item.let_go);
      in_process.unlock();
    }
    // Far beyond the wait: a save that waits for the held lock without bound is still waiting.
    const bool answered = save.wait_for(5 * kWait) == std::future_status::ready;
    if (in_process.owns_lock()) {
      in_process.unlock();
    }
    ASSERT_TRUE(answered) << item.name << ": the save waited for the held lock without bound";
    const auto [status, took] = save.get();
    EXPECT_EQ(status, 409) << item.name;
    // Generous: the save is refused one wait after it arrived; one that waited for the file's
    // lock the whole wait again after the settings lock would answer at 1.75 waits.
    EXPECT_LT(took, kWait * 3 / 2) << item.name;
  }
  EXPECT_EQ(file(), before);
}

TEST_F(SettingsApiTest, TheSnapshotAfterASaveIsFresh) {
  struct Case {
    std::string path;
    Json body;
  };
  const std::vector<Case> cases = {
      {"/api/settings/anchors", {{"anchors", Json::array({anchor("新主播", "8")})}}},
      {"/api/settings/anchor", {{"name", "单主播"}, {"room_id", "9"}}},
      {"/api/settings/products", {{"action", "add"}, {"name", "口红"}}},
      {"/api/settings/video-preferences",
       {{"mode", "quality"}, {"subtitle_font", "auto"}, {"subtitle_font_size", 64}}},
  };
  const fs::path recordings = utils::get_project_paths(live()).recordings;
  std::size_t sessions = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    ASSERT_EQ(status()["sessions"].size(), sessions);
    testing::write_session(recordings, "session-" + std::to_string(++sessions),
                           Json{{"status", "completed"}});
    const auto [code, body] = post(test.path, test.body);
    ASSERT_EQ(code, 200) << body.dump();
    const Json shown = status();
    EXPECT_EQ(shown["anchors"], anchors::configured_anchors(live()));
    EXPECT_EQ(shown["sessions"].size(), sessions);
  }
}

TEST_F(SettingsApiTest, TheSingleAnchorReplacesTheWholeList) {
  const auto [status, body] = post("/api/settings/anchor", {{"name", "己"}, {"room_id", " 9 "}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["message"], "主播设置已保存，监控正在更新");
  EXPECT_EQ(body["anchor"]["room_id"], "9");
  ASSERT_EQ(file()["anchors"].size(), 1u);
  EXPECT_EQ(file()["anchors"][0]["name"], "己");
  EXPECT_EQ(live()["anchors"], file()["anchors"]);
}

TEST_F(SettingsApiTest, DeletingAProductRemovesItFromAnchorsAndLabels) {
  const std::string key = product::custom_product_key("面霜");
  ASSERT_EQ(post("/api/settings/anchors",
                 {{"anchors", Json::array({anchor("甲", "1", {key}), anchor("乙", "2", {key})})}})
                .first,
            200);
  ASSERT_EQ(post("/api/settings/product-watermarks", {{"watermarks", {{key, "已获授权"}}}}).first,
            200);
  const auto [status, body] = post("/api/settings/products", {{"action", "Delete "}, {"key", key}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, (Json{{"message", "已删除产品：面霜"},
                        {"action", "delete"},
                        {"product", {{"key", key}, {"name", "面霜"}, {"user_defined", true}}}}));
  for (const Json& config : {file(), live()}) {
    EXPECT_FALSE(product_classifier::product_catalog(config).contains(key));
    EXPECT_FALSE(config["products"].value("approval_labels", Json::object()).contains(key));
    for (const Json& record : config["anchors"]) {
      EXPECT_EQ(record["desired_products"], Json::array());
    }
  }
}

TEST_F(SettingsApiTest, VideoPreferencesReplaceTheLiveSections) {
  const auto [status, body] =
      post("/api/settings/video-preferences",
           {{"mode", "quality"}, {"subtitle_font", "auto"}, {"subtitle_font_size", 64}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["message"], "成片模式和字幕样式已保存");
  EXPECT_EQ(file()["generation"]["mode"], "quality");
  EXPECT_EQ(live()["generation"], file()["generation"]);
  EXPECT_EQ(live()["rendering"], file()["rendering"]);
  EXPECT_FALSE(fs::exists(marker()));
}

// Without the settings lock two requests read the same file and the later write drops the
// earlier change.
TEST_F(SettingsApiTest, ConcurrentSavesKeepEveryChange) {
  constexpr int kRequests = 8;
  std::vector<std::thread> senders;
  std::vector<int> statuses(kRequests);
  for (int index = 0; index < kRequests; ++index) {
    senders.emplace_back([&, index] {
      statuses[index] = post("/api/settings/products",
                             {{"action", "add"}, {"name", "产品" + std::to_string(index)}})
                            .first;
    });
  }
  for (auto& sender : senders) {
    sender.join();
  }
  for (const Json& config : {file(), live()}) {
    const Json catalog = product_classifier::product_catalog(config);
    for (int index = 0; index < kRequests; ++index) {
      EXPECT_EQ(statuses[index], 200);
      EXPECT_TRUE(catalog.contains(product::custom_product_key("产品" + std::to_string(index))))
          << index;
    }
  }
}

TEST_F(SettingsApiTest, ASavedSettingReachesTheCloudInTheBackground) {
  testing::FakeCloud cloud;
  testing::LocalCloudEnv cloud_env(cloud);  // also leaves desktop mode
  account_session::save_session(cloud.sign_in(kUser));
  const auto [status, body] =
      post("/api/settings/anchors", {{"anchors", Json::array({anchor("庚", "7")})}});
  ASSERT_EQ(status, 200) << body.dump();
  account_config_sync::wait_for_queued_uploads();
  const Json stored = cloud.account_config_document();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["anchors"][0]["name"], "庚");
  EXPECT_EQ(account_config_sync::account_config_sync_status(live())["pending"], false);
}

TEST_F(SettingsApiTest, LearnedAndForgottenRulesReachTheCloudOnceTheHooksAreInstalled) {
  testing::FakeCloud cloud;
  testing::LocalCloudEnv cloud_env(cloud);
  account_session::save_session(cloud.sign_in(kUser));
  install_settings_sync_hooks(*server_);
  const auto rules_in_cloud = [&] {
    account_config_sync::wait_for_queued_uploads();
    return cloud.account_config_document()["learned_vocabulary"]["replacements"];
  };

  ASSERT_EQ(post("/api/vocabulary/learn", {{"wrong", "粉底液"}, {"correct", "粉底乳"}}).first, 200);
  const Json learned = rules_in_cloud();
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0]["correct"], "粉底乳");

  const auto [status, body] = post(
      "/api/vocabulary/action", {{"action", "forget"}, {"wrong", "粉底液"}, {"correct", "粉底乳"}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(rules_in_cloud(), Json::array());
}

}  // namespace
}  // namespace vosketra::local_settings_api
