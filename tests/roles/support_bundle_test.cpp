#include "roles/support_bundle.hpp"

#include <gtest/gtest.h>

#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "roles/task_queue.hpp"
#include "support/config_fixture.hpp"
#include "support/zip_entries.hpp"

#include <zip.h>

namespace vosketra::support_bundle {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::write_file;

// The running API's token: it has no name beside it where a log line carries it bare.
constexpr const char* kPlantedApiToken = "PlantedApiToken_0123456789-abcdefghijklmnopq";

// Distinctive values planted wherever a secret can live; none may reach any entry.
const std::vector<std::string> kPlanted = {
    "sk-PLANTED-CONFIG-KEY", "PLANTED-CONFIG-TEXT",   "PLANTED-ACCESS-TOKEN",
    "PLANTED-REFRESH-TOKEN", "PLANTED-RUNTIME-TOKEN", "PLANTED-RUNTIME-BEARER",
    "PLANTED-ENV-KEY",       "PLANTED-LOG-TOKEN",     "PLANTED-LOG-SIGN",
    "PLANTED-LOG-COOKIE",    "13912345678",           "planted@example.com",
    "planteduser",           kPlantedApiToken};

class SupportBundleTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    config_ = testing::valid_config();
    config_["paths"]["account_runtime"] = "runtime/account";
    config_["chat"] = {{"api_key", "sk-PLANTED-CONFIG-KEY"},
                       {"notes", "secret: PLANTED-CONFIG-TEXT"},
                       {"base_url", "https://llm.example.cn/v1?key=abc"}};
    paths_ = utils::get_project_paths(config_);
    account_session::save_session(Json{{"account", {{"user", {{"id", "planteduser"}}}}},
                                       {"access_token", "PLANTED-ACCESS-TOKEN"},
                                       {"refresh_token", "PLANTED-REFRESH-TOKEN"}});
    write_file(paths_.account_runtime / "config-sync.json",
               R"({"refresh_token": "PLANTED-RUNTIME-TOKEN",
                   "last_error": "Authorization: Bearer PLANTED-RUNTIME-BEARER"})");
    write_file(paths_.account_runtime / "broken.json", "{not json");
    write_file(paths_.account_runtime / "notes.txt", "{}");
    write_file(paths_.account_runtime / "automatic_diagnostics" / "x.json", R"({"a": 1})");
    write_file(paths_.logs / "vosket.log",
               "2026-01-01 INFO 开始\n"
               "2026-01-01 INFO access_token=PLANTED-LOG-TOKEN\n"
               "2026-01-01 INFO 拉流 https://pull.example.cn/a.flv?sign=PLANTED-LOG-SIGN\n"
               "2026-01-01 INFO cookie: ttwid=PLANTED-LOG-COOKIE\n"
               "2026-01-01 INFO 用户 13912345678 planted@example.com /home/planteduser/x\n"
               "2026-01-01 WARNING 桥接请求被拒绝 " +
                   std::string(kPlantedApiToken) + "\n");
    write_file(paths_.runtime / "api.json", Json{{"pid", 1}, {"token", kPlantedApiToken}}.dump());
    write_file(paths_.logs / "pipeline.log", "");
  }

  ScopedEnv xdg_{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
  ScopedEnv env_key_{"VOSKETRA_CHAT_API_KEY", "PLANTED-ENV-KEY"};
  Json config_;
  utils::ProjectPaths paths_;
};

TEST_F(SupportBundleTest, WritesTheEntriesInOrderWithNoSecretInAny) {
  const fs::path bundle = create_support_bundle(config_, std::nullopt, Json{{"event_id", "e1"}});
  EXPECT_EQ(bundle.parent_path(), paths_.outputs / "诊断报告");
  EXPECT_TRUE(bundle.filename().string().starts_with("Vosketra-诊断包-"));
  EXPECT_EQ(bundle.extension(), ".zip");
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle.parent_path()), fs::directory_iterator()),
            1);

  const auto entries = testing::read_zip_entries(bundle);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE) << entry.name;
    for (const auto& planted : kPlanted) {
      EXPECT_EQ(entry.content.find(planted), std::string::npos)
          << planted << " leaked into " << entry.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"summary.json", "config.sanitized.json",
                                             "runtime.json", "release-check.json",
                                             "quality-regression.json", "logs/vosket.log"}));

  const Json summary = Json::parse(entries[0].content);
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "generated_at", "privacy", "app",
                                            "system", "environment", "account_identity", "disk",
                                            "tasks", "trigger"}));
  EXPECT_EQ(summary["privacy"], kPrivacyNotice);
  EXPECT_EQ(summary["account_identity"]["authenticated"], true);
  EXPECT_EQ(summary["tasks"]["summary"]["total"], 0);
  EXPECT_EQ(summary["trigger"], (Json{{"event_id", "e1"}}));
  EXPECT_EQ(entries[1].content.find("\n  \"app\""), 1u);  // indented two spaces

  const Json runtime = Json::parse(entries[2].content);
  EXPECT_EQ(
      runtime,
      (Json{{"config-sync.json",
             {{"refresh_token", "[已隐藏]"}, {"last_error", "Authorization: Bearer [已隐藏]"}}}}));
  const Json release = Json::parse(entries[3].content);
  EXPECT_EQ(release["ready"], false);
  EXPECT_EQ(Json::parse(entries[4].content)["recordings"], "[本机录制目录]");
  EXPECT_NE(entries[5].content.find("https://pull.example.cn/a.flv?[查询参数已隐藏]"),
            std::string::npos);
  EXPECT_FALSE(entries[5].content.ends_with("\n"));
}

TEST_F(SupportBundleTest, AFailedExportLeavesNoPartialBundle) {
  // Every name the bundle could take in the next two minutes is an occupied folder, so the
  // final rename must fail after the whole ZIP was written.
  const fs::path destination = root_ / "dest";
  const auto now = std::chrono::system_clock::now();
  for (int second = 0; second < 120; ++second) {
    const std::string stamp =
        time_text::format_local(now + std::chrono::seconds(second), "%Y%m%d-%H%M%S");
    write_file(destination / ("Vosketra-诊断包-" + stamp + ".zip") / "keep", "x");
  }
  EXPECT_ANY_THROW(create_support_bundle(config_, destination));
  for (const auto& entry : fs::directory_iterator(destination)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST(RecentLog, KeepsTheSanitisedTailOrNothing) {
  testing::TempDir root;
  std::string content;
  for (int i = 1; i <= 2005; ++i) {
    content += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  }
  write_file(root / "a.log", content + "token=zz");
  const std::string tail = recent_log(root / "a.log");
  EXPECT_TRUE(tail.starts_with("line 7\nline 8\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("line 2005\ntoken=[已隐藏]"));
  EXPECT_EQ(recent_log(root / "missing.log"), "");
  EXPECT_EQ(recent_log(root.path()), "");
}

TEST(RuntimeJsonFiles, KeepsOnlyReadableJsonFilesInNameOrder) {
  testing::TempDir root;
  EXPECT_EQ(runtime_json_files(root / "missing"), Json::object());
  write_file(root / "b.json", R"({"x": 1})");
  write_file(root / "a.json", R"([1])");
  write_file(root / "c.json", std::string("\"\xff\""));
  write_file(root / "big.json", "\"" + std::string(kMaxRuntimeFileBytes, 'x') + "\"");
  const Json runtime = runtime_json_files(root.path());
  EXPECT_EQ(runtime.dump(), R"({"a.json":[1],"b.json":{"x":1}})");
}

}  // namespace
}  // namespace vosketra::support_bundle
