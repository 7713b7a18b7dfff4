#include "roles/support_bundle.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "roles/local_logs.hpp"
#include "roles/task_queue.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/model_key.hpp"
#include "support/config_fixture.hpp"
#include "support/zip_entries.hpp"

#include <zip.h>

#include "vosketra/platform/credential_store.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process.hpp"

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

// Secrets kept by value where the bundle can read them, none of them shaped like a secret.
constexpr const char* kAnalysisKey = "AnalysisKey-0001-abcdefgh";
constexpr const char* kSpeechKey = "SpeechAppKey-0002-abcdefgh";
constexpr const char* kCloudSecret = "CloudSecret-0003-abcdefgh";
constexpr const char* kWebhookSecret = "HookSecret-0004-abcdefgh";
constexpr const char* kEnvModelKey = "EnvModelKey-0005-abcdefgh";
constexpr const char* kStoredSpeechKey = "StoredSpeechKey-0006-abcdefgh";
constexpr const char* kSessionRefresh = "SessionRefresh-0007-abcdefgh";

class SupportBundleSecretsTest : public SupportBundleTest {
 protected:
  void SetUp() override {
    SupportBundleTest::SetUp();
    config_["analysis"]["api_key"] = kAnalysisKey;
    config_["transcription"]["cloud"] = {{"provider", "volcengine"}, {"app_key", kSpeechKey}};
    config_["commercial"] = {{"api_secret", kCloudSecret}};
    config_["webhook"] = {{"url", "https://hooks.example.cn/notify"}, {"secret", kWebhookSecret}};
    config_["correction"] = {{"max_output_tokens", 8000}};
    config_["candidate_review"] = {{"max_output_tokens", 1800}};
    config_["analysis"]["max_output_tokens"] = 2400;
    account_session::save_session(Json{{"account", {{"user", {{"id", "planteduser"}}}}},
                                       {"access_token", "SessionAccess-abcdefgh"},
                                       {"refresh_token", kSessionRefresh}});
    platform::write_credential(cloud_asr::kCredentialService, platform::current_user_name(),
                               kStoredSpeechKey);
  }

  std::vector<testing::ZipEntry> bundle_with_log(const std::vector<std::string>& lines) {
    std::string log;
    for (const auto& line : lines) {
      log += "2026-01-01 10:00:00 | " + line + "\n";
    }
    write_file(paths_.logs / "vosket.log", log);
    return testing::read_zip_entries(create_support_bundle(config_, root_ / "out"));
  }

  // The log (each text in a line the status poll's monitor tail keeps), a runtime file's texts
  // and settings notes, each text in all three, as a seller's machine carries them.
  struct PlacedTexts {
    std::string log;
    Json runtime_texts = Json::array();
  };
  PlacedTexts place_everywhere(const std::vector<std::string>& texts, std::string_view stamp) {
    PlacedTexts placed;
    std::size_t index = 0;
    for (const auto& text : texts) {
      placed.log += std::string(stamp) + " | INFO | 录制 " + text + "\n";
      placed.runtime_texts.push_back(text);
      config_["app"]["note_" + std::to_string(index++)] = text;
    }
    return placed;
  }

  static const testing::ZipEntry& entry_named(const std::vector<testing::ZipEntry>& entries,
                                              std::string_view name) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& entry) { return entry.name == name; });
    if (found == entries.end()) {
      throw std::runtime_error("no entry " + std::string(name));
    }
    return *found;
  }

  ScopedEnv model_key_{std::string(model_key::kApiKeyEnv), kEnvModelKey};
  ScopedEnv speech_key_{std::string(cloud_asr::ENVIRONMENT_KEY), std::nullopt};
};

TEST_F(SupportBundleSecretsTest, HidesEverySeededSecretFormAndKeepsOrdinaryTexts) {
  const struct {
    std::string line;
    std::string secret;
  } forms[] = {
      // Configured and stored secrets written bare, with no name beside them.
      {std::string("模型调用失败，使用的密钥 ") + kAnalysisKey + " 无效", kAnalysisKey},
      {std::string("云端字幕 app key ") + kSpeechKey + " 被拒绝", kSpeechKey},
      {std::string("同步失败 ") + kCloudSecret, kCloudSecret},
      {std::string("回调签名 ") + kWebhookSecret + " 不匹配", kWebhookSecret},
      {std::string("直连分析 ") + kEnvModelKey, kEnvModelKey},
      {std::string("语音识别 ") + kStoredSpeechKey, kStoredSpeechKey},
      {std::string("刷新会话 ") + kSessionRefresh, kSessionRefresh},
      {std::string("桥接请求被拒绝 ") + kPlantedApiToken, kPlantedApiToken},
      // Chinese names.
      {"密钥：Form09Secret", "Form09Secret"},
      {"口令：Form10Secret", "Form10Secret"},
      {"令牌=Form11Secret", "Form11Secret"},
      {"验证码：731942", "731942"},
      {"你的密码是Form13Secret 请牢记", "Form13Secret"},
      // The live site's session cookies.
      {"Cookie: sessionid_ss=Form14Secret; sid_tt=Form15Secret; uid_tt=Form16Secret",
       "Form14Secret"},
      {"Cookie: sessionid_ss=Form14Secret; sid_tt=Form15Secret; uid_tt=Form16Secret",
       "Form15Secret"},
      {"Cookie: sessionid_ss=Form14Secret; sid_tt=Form15Secret; uid_tt=Form16Secret",
       "Form16Secret"},
      // Signed stream addresses.
      {"推流 rtmp://push.example.cn/live/s1?sign=Form17Secret&t=1", "Form17Secret"},
      {R"(回复 {"flv":"https:\/\/pull.example.cn\/a.flv?sign=Form18Secret"})", "Form18Secret"},
      // Other names of keys, signatures and codes.
      {"signature=Form19Secret", "Form19Secret"},
      {"credential=Form20Secret", "Form20Secret"},
      {"auth_key=Form21Secret", "Form21Secret"},
      {"passphrase=Form22Secret", "Form22Secret"},
      {"otp=Form23Secret", "Form23Secret"},
      {"Incorrect API key provided: sk-Form24Secretabcdefgh.", "Form24Secret"},
      // The forms hidden before.
      {"access_token=Form25Secret", "Form25Secret"},
      {"拉流 https://pull.example.cn/a.flv?sign=Form26Secret", "Form26Secret"},
      {"Authorization: Bearer Form27Secret", "Form27Secret"},
      {"用户 13912345678 登录", "13912345678"},
      {"联系 form29@example.com", "form29@example.com"},
      {"打开 /home/form30user/Videos", "form30user"},
  };
  const std::vector<std::string> ordinary_lines = {
      "INFO | 分析完成 max_output_tokens=8000 prompt_tokens: 1200 token_count=35",
      "INFO | author: 张三 剪辑了 3 个切片",
      "INFO | 用户修改了登录密码：成功",
      "WARNING | 密码错误，请输入密码",
      "INFO | 验证码：已发送",
      "INFO | 打开 https://live.douyin.com/80017 成功",
      "INFO | 录制分段 segment_0003.mkv 时长 1800 秒",
  };
  const struct {
    std::string section;
    int value;
  } ordinary_settings[] = {{"correction", 8000}, {"candidate_review", 1800}, {"analysis", 2400}};

  std::vector<std::string> lines = ordinary_lines;
  for (const auto& form : forms) {
    lines.push_back(form.line);
  }
  const auto entries = bundle_with_log(lines);

  std::size_t hidden = 0;
  for (const auto& form : forms) {
    const bool shown = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.content.find(form.secret) != std::string::npos;
    });
    EXPECT_FALSE(shown) << form.secret << " shown, from: " << form.line;
    hidden += shown ? 0 : 1;
  }
  std::size_t kept = 0;
  const std::string& log = entry_named(entries, "logs/vosket.log").content;
  for (const auto& line : ordinary_lines) {
    const bool found = log.find("| " + line + "\n") != std::string::npos;
    EXPECT_TRUE(found) << line << "\n" << log;
    kept += found ? 1 : 0;
  }
  const Json config = Json::parse(entry_named(entries, "config.sanitized.json").content);
  for (const auto& setting : ordinary_settings) {
    const bool found = config[setting.section]["max_output_tokens"] == setting.value;
    EXPECT_TRUE(found) << setting.section << ": " << config[setting.section];
    kept += found ? 1 : 0;
  }
  std::cout << "seeded secret forms hidden: " << hidden << "/" << std::size(forms)
            << ", ordinary texts kept: " << kept << "/"
            << ordinary_lines.size() + std::size(ordinary_settings) << "\n";
  EXPECT_EQ(hidden, 30u);
  EXPECT_EQ(kept, 10u);
}

// Near misses of the seeded forms: a quoted value with blanks in it, a cookie whose name begins
// with "_", and a key beside a word of a model's usage counts.
TEST_F(SupportBundleSecretsTest, HidesQuotedValuesUnderscoreNamesAndKeysBesideUsageWords) {
  config_["analysis"]["input_api_key"] = "InputApiKey-0009-abcdefgh";
  config_["analysis"]["prompt_tokens"] = 1200;
  const auto entries = bundle_with_log({
      R"(ERROR | 请求体 {"password": "Blank Phrase Secret", "user": "a"})",
      R"(ERROR | passphrase="correct horse battery staple")",
      "ERROR | Cookie 之外 __ac_signature=AcSignatureSecret _csrf_token=CsrfSecret",
      "ERROR | 分析 input_api_key=InputApiKey-0009-abcdefgh 无效",
  });
  for (const std::string secret : {"Blank Phrase Secret", "Phrase Secret", "horse battery staple",
                                   "AcSignatureSecret", "CsrfSecret", "InputApiKey-0009"}) {
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.content.find(secret), std::string::npos) << secret << " in " << entry.name;
    }
  }
  const Json config = Json::parse(entry_named(entries, "config.sanitized.json").content);
  EXPECT_EQ(config["analysis"]["prompt_tokens"], 1200);
  EXPECT_EQ(config["analysis"]["max_output_tokens"], 2400);
}

TEST_F(SupportBundleSecretsTest, HidesConfiguredSecretsInEveryEntry) {
  // One with characters that JSON escapes, so it is written in two ways.
  const std::string quoted = R"(Quoted"Back\slash-0008)";
  config_["webhook"]["password"] = quoted;
  const std::vector<std::string> secrets = {kAnalysisKey,    kSpeechKey,   kCloudSecret,
                                            kWebhookSecret,  kEnvModelKey, kStoredSpeechKey,
                                            kSessionRefresh, quoted};
  std::string all;
  std::string hidden;
  for (const auto& secret : secrets) {
    all += " " + secret;
    hidden += " [已隐藏]";
  }
  // Each entry that carries free text gets every secret bare: the configuration under a
  // harmless key, a state file of the account runtime, the trigger and the log.
  config_["app"]["notes"] = "keys:" + all;
  write_file(paths_.account_runtime / "monitor-heartbeat.json",
             Json{{"last_error", "失败" + all}}.dump());
  write_file(paths_.logs / "vosket.log", "2026-01-01 10:00:00 | ERROR | 失败" + all + "\n");
  const auto entries = testing::read_zip_entries(
      create_support_bundle(config_, root_ / "out", Json{{"error", "失败" + all}}));

  for (const auto name :
       {"summary.json", "config.sanitized.json", "runtime.json", "logs/vosket.log"}) {
    const std::string& content = entry_named(entries, name).content;
    for (const auto& secret : secrets) {
      const std::string escaped = Json(secret).dump();
      for (const auto& written : {secret, escaped.substr(1, escaped.size() - 2)}) {
        EXPECT_EQ(content.find(written), std::string::npos) << written << " shown in " << name;
      }
    }
    EXPECT_NE(content.find(hidden), std::string::npos) << name << ": " << content;
  }
}

// A configured secret with characters that URL, JSON and base64 each write their own way.
constexpr const char* kShopSecret = "Shop/Secret+2026 key";

// Secret forms of every kind, each where a seller's log, a runtime file and the settings carry
// it, and ordinary texts beside them; the status poll's log tail rewrites the same lines.
TEST_F(SupportBundleSecretsTest, HidesSecretsByKindWhereverTheBundleAndTheStatusReadThem) {
  const struct {
    std::string text;
    std::string secret;
    // A configured secret in another encoding: only the bundle knows the configured values.
    bool configured = false;
  } forms[] = {
      {"Cookie: lang=zh; passport_auth_status=ok; odin_uid=Kx7Pq2Lm9Vn3", "Kx7Pq2Lm9Vn3"},
      {"set-cookie: store_sess=Rw4Tz8Yb1Qe6; Path=/; HttpOnly", "Rw4Tz8Yb1Qe6"},
      {"请求头 COOKIE=ttreq=1; s_v_web_id=verify_Hm5Jc2Nd7Wq0", "Hm5Jc2Nd7Wq0"},
      {"会话 eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJ1aWQiOjk5MSwicm9sZSI6InNlbGxlciJ9."
       "Zm9yZ2VkU2lnbmF0dXJlQnl0ZXM 已过期",
       "Zm9yZ2VkU2lnbmF0dXJlQnl0ZXM"},
      {R"(凭据 {"pk": "-----BEGIN PRIVATE KEY-----\nMIIEvAIBADANBgkqhkiG9w0BAQ\n)"
       R"(-----END PRIVATE KEY-----\n"})",
       "MIIEvAIBADANBgkqhkiG9w0BAQ"},
      {"支付 mchsecret=Pz3Ld8Rf2Hs7", "Pz3Ld8Rf2Hs7"},
      {"refreshTicket: Qa9Wc4Ey7Ur2", "Qa9Wc4Ey7Ur2"},
      {"x-session-key = Nb5Vm0Lk8Jh3", "Nb5Vm0Lk8Jh3"},
      {"LicenseKey=VSK-7731-QWER-9921", "VSK-7731-QWER-9921"},
      {"db_pass=Ty6Ui1Op4As9 host=10.0.0.2", "Ty6Ui1Op4As9"},
      {"login_pwd：Df3Gh8Jk2Lz5", "Df3Gh8Jk2Lz5"},
      {"授权码：VX-8823-TT51", "VX-8823-TT51"},
      {"密匙=Kc7Bn2Mx9Zq4", "Kc7Bn2Mx9Zq4"},
      {"秘钥 是 Hs4Jd9Kf2Lg7", "Hs4Jd9Kf2Lg7"},
      {"店铺口令为 Wq8Er3Ty6Ui1", "Wq8Er3Ty6Ui1"},
      {R"({"sessionKey": "Xe5Rt0Yu3Io8", "room_id": "7301"})", "Xe5Rt0Yu3Io8"},
      {"master password: amber falcon quiet lake", "falcon quiet lake"},
      {"回调 https%3A%2F%2Fshop.example.cn%2Fcb%3Fuid%3D7%26access_token%3DMn6Bv1Cx8Za3%26t%3D1",
       "Mn6Bv1Cx8Za3"},
      {"api-key: Lp0Ok9Ij8Uh7", "Lp0Ok9Ij8Uh7"},
      {"app key = Fg5Hj0Kl3Zx8", "Fg5Hj0Kl3Zx8"},
      {"wxOpenToken=Cv2Bn7Mq4Wr9", "Cv2Bn7Mq4Wr9"},
      {"sign=8d7f6e5a4b3c2d1e", "8d7f6e5a4b3c2d1e"},
      {"执行 mysqldump -h 127.0.0.1 -u backup -pVq8Wm3Xn6Yb shop", "Vq8Wm3Xn6Yb"},
      {"sshpass -p 'Rt5Yu0Io7Pa2' ssh seller@10.0.0.3", "Rt5Yu0Io7Pa2"},
      {"curl --user ops:Zs4Xd9Cf2Vg7 -X GET", "Zs4Xd9Cf2Vg7"},
      {"curl -u deploy:Hb6Nj1Mk8Lq3 -X POST", "Hb6Nj1Mk8Lq3"},
      {"连接 ops:Jn7Km2Ll9Pq4@db.internal.example.cn:5432/shop", "Jn7Km2Ll9Pq4"},
      {"redis://:Wx3Ec8Rv1Tb6@cache.example.cn:6379/0", "Wx3Ec8Rv1Tb6"},
      {"--api-token Kd8Jf3Lg6Hs1", "Kd8Jf3Lg6Hs1"},
      {"Proxy-Authorization: Basic b3BzOlF3ZXJ0eTEyMw==", "b3BzOlF3ZXJ0eTEyMw"},
      // The configured secret written bare in other encodings.
      {"上传 U2hvcC9TZWNyZXQrMjAyNiBrZXk=", "U2hvcC9TZWNyZXQrMjAyNiBrZXk", true},
      {"上传 b3BzOlNob3AvU2VjcmV0KzIwMjYga2V5", "U2VjcmV0KzIwMjYga2V5", true},
      {"回调 Shop%2FSecret%2B2026%20key", "Secret%2B2026", true},
      {R"(回复 {"k":"Shop\/Secret+2026 key"})", "Secret+2026", true},
  };
  const std::vector<std::string> ordinary = {
      "用量 prompt_tokens=1834 completion_tokens=412 total_tokens=2246",
      R"(回复 {"usage": {"prompt_tokens": 123, "cached_tokens": 40}, "max_tokens": 2400})",
      "密码强度检查通过",
      "口令红包活动今晚开始",
      "签名校验通过",
      "房间 room_id=7301234567890 开播",
      "会话 session_id=20260101-1000-7301 已接受",
      "产品 羊绒围巾 秋冬款 已锁定",
      "文件 /srv/vosketra/recordings/7301/20260101/segment_0042.mkv 完成",
      "磁盘剩余 42.5 GB，预计可录制 18 小时",
      "渲染失败，已重试 2 次",
      "single_pass_final_render=true",
      "任务 task_id=812 状态 completed",
      "max_output_tokens=8000",
      "分析 max_tokens: 2400",
      "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "令牌桶限流：已满",
      "用户修改了登录密码：成功",
      "时间 10:00:00 时长 00:05:00",
      "author: 张三",
  };
  config_["shop"] = {{"app_secret", kShopSecret}};
  // Every line names recording, so the status poll's monitor tail keeps it.
  std::vector<std::string> texts;
  for (const auto& form : forms) {
    texts.push_back(form.text);
  }
  texts.insert(texts.end(), ordinary.begin(), ordinary.end());
  auto [log, runtime_texts] = place_everywhere(texts, "2026-01-01 10:00:00");
  // A key block as a log carries it, over lines that alone look like nothing.
  log +=
      "2026-01-01 10:00:01 | ERROR | 录制 加载 -----BEGIN EC PRIVATE KEY-----\n"
      "MHcCAQEEIBkZ3dQnTxRa8PEmKq9yV1sWcLbH2uJf0aGzXe7NrM4koAoGCCqGSM49\n"
      "AwEHoUQDQgAEcN5zUqL8Ue0Kd1aV7wTf2Rx9sYpB3mH6jQiE\n"
      "-----END EC PRIVATE KEY-----\n";
  write_file(paths_.logs / "vosket.log", log);
  write_file(paths_.account_runtime / "notes.json", Json{{"texts", runtime_texts}}.dump());
  const auto entries = testing::read_zip_entries(create_support_bundle(config_, root_ / "out"));
  const std::vector<std::string> status =
      local_logs::consumer_log_tail(paths_.logs / "vosket.log", {"录制"}, 1000);

  std::size_t hidden = 0;
  for (const auto& form : forms) {
    bool shown = false;
    for (const auto& entry : entries) {
      const bool here = entry.content.find(form.secret) != std::string::npos;
      EXPECT_FALSE(here) << form.secret << " shown in " << entry.name << ", from: " << form.text;
      shown = shown || here;
    }
    for (const auto& line : form.configured ? std::vector<std::string>{} : status) {
      const bool here = line.find(form.secret) != std::string::npos;
      EXPECT_FALSE(here) << form.secret << " shown in the status: " << line;
      shown = shown || here;
    }
    hidden += shown ? 0 : 1;
  }
  for (const std::string key_part : {"MHcCAQEEIBkZ3dQnTxRa8PEm", "AwEHoUQDQgAEcN5z"}) {
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.content.find(key_part), std::string::npos) << entry.name;
    }
  }
  const std::string& logged = entry_named(entries, "logs/vosket.log").content;
  const Json config = Json::parse(entry_named(entries, "config.sanitized.json").content);
  const Json runtime = Json::parse(entry_named(entries, "runtime.json").content);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ordinary.size(); ++i) {
    const std::string& text = ordinary[i];
    const std::string key = "note_" + std::to_string(std::size(forms) + i);
    const bool in_log = logged.find("| 录制 " + text + "\n") != std::string::npos;
    const bool in_config = config["app"][key] == text;
    const bool in_runtime = runtime["notes.json"]["texts"][std::size(forms) + i] == text;
    const bool in_status = std::find(status.begin(), status.end(),
                                     "2026-01-01 10:00:00 | INFO | 录制 " + text) != status.end();
    EXPECT_TRUE(in_log && in_config && in_runtime && in_status)
        << text << ": log " << in_log << ", config " << in_config << ", runtime " << in_runtime
        << ", status " << in_status;
    kept += in_log && in_config && in_runtime && in_status ? 1 : 0;
  }
  std::cout << "secret forms hidden: " << hidden << "/" << std::size(forms)
            << ", ordinary texts kept: " << kept << "/" << ordinary.size() << "\n";
}

// A configured secret with characters every encoding writes its own way.
constexpr const char* kStorageSecret = "Oss/Key+2026&x=1";

// A second, independent set of secret forms of every kind and of ordinary texts, each placed in
// the log, a runtime file and the settings; the status poll's monitor tail reads the same log.
TEST_F(SupportBundleSecretsTest, HidesAnotherSetOfSecretFormsAndKeepsItsOrdinaryTexts) {
  const struct {
    std::string text;
    std::string secret;
    bool configured = false;  // only the bundle knows the configured values
  } forms[] = {
      // Cookie headers, as a request log, a curl line and a response header write them.
      {"headers={'Cookie': 'msToken=Ab01Cd; ttwid=1%7CXy02Zw; s_v_web_id=verify_Sec03Qq'}",
       "verify_Sec03Qq"},
      {"Cookie:passport_csrf_token=Pc04Tk; sid_ucp_v1=1.0.0-Kx05Ucp; store-region=cn-gd",
       "Kx05Ucp"},
      {R"(curl -H "Cookie: uifid=Uf07Zx; bd_ticket_guard_client_data=Bd08Gd" https://x.cn)",
       "Bd08Gd"},
      {R"({"headers":{"set-cookie":"sessionid_ss=Ss09Zz; Max-Age=5184000"}})", "Ss09Zz"},
      {"抓包 cookie = __ac_nonce=0Ac10Nn; __ac_signature=_02B4Z6wo00f01Sg11", "Sg11"},
      // Tokens and keys by their shape.
      {"授权头 eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJzaG9wIn0.Jw13SigXyz_-abc", "Jw13SigXyz"},
      {R"(["eyJraWQiOiJrMSJ9.eyJhIjoxfQ.Jw14SigQrstuv"])", "Jw14SigQrstuv"},
      {"未签名 eyJhbGciOiJub25lIn0.eyJ1aWQiOiJKdzE1In0.", "eyJ1aWQiOiJKdzE1In0"},
      {"登录态eyJhbGciOiJIUzI1NiJ9.eyJzaWQiOiJKdzE2In0.Jw16SigAbcdefgh", "Jw16SigAbcdefgh"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAPk17BodyLineOne\n"
       "q9Zr2PkBodyLineTwo+/8=\n-----END RSA PRIVATE KEY-----",
       "PkBodyLineTwo"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAPk18\r\n"
       "-----END OPENSSH PRIVATE KEY-----",
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAPk18"},
      // Values under a name that means a secret, in Chinese or English.
      {"支付密码：Zf18Pw9q", "Zf18Pw9q"},
      {"API密钥=Ak19XyQw", "Ak19XyQw"},
      {"私钥 = Sk20PkZx", "Sk20PkZx"},
      {"签名=Qm22Sg8d7e", "Qm22Sg8d7e"},
      {"访问凭证：Pz23CrQw", "Pz23CrQw"},
      {"登录token：Tk24AbCd", "Tk24AbCd"},
      {"Access Key Secret: Ak27SecretZ", "Ak27SecretZ"},
      {"body=%22password%22%3A%22Pw29XxYz%22", "Pw29XxYz"},
      {R"({ "Password" : "Pw30 Xx Yy" })", "Pw30 Xx"},
      {R"(payload "{\"apiSecret\":\"As31YyZz\"}")", "As31YyZz"},
      {R"({"payPassword": 90817263, "orderId": "A1"})", "90817263"},
      {"password=Pw49ZxQq 请检查后重试", "Pw49ZxQq"},
      {"token:Tk50AbZz，请重新登录", "Tk50AbZz"},
      {"user_pass：Up51Qw 已更新", "Up51Qw"},
      {"ClientSecret=Cs52Mn&grant_type=client_credentials", "Cs52Mn"},
      {"X-Api-Key:Xk53Lp", "Xk53Lp"},
      // Secrets on a command line.
      {"执行 redis-cli -h 10.0.0.5 -a Rd36PwQz ping", "Rd36PwQz"},
      {"openssl pkcs12 -in a.p12 -passin pass:Os38PwXy", "Os38PwXy"},
      {"docker login -u admin -p Dk41PwQz registry.example.cn", "Dk41PwQz"},
      {"ffmpeg -i srt://10.0.0.9:9000 -passphrase Srt46SecretQ -c copy out.ts", "Srt46SecretQ"},
      {"mysql --password=My33PwZz shop", "My33PwZz"},
      {"PGPASSWORD=Pg35PwXx psql -h db", "Pg35PwXx"},
      {"连接 admin:Ad47PwQz@192.168.1.20:3306", "Ad47PwQz"},
      {"git clone https://oauth2:Gt40TkZx@git.example.cn/shop.git", "Gt40TkZx"},
      // The configured secret in other encodings.
      {"上传 T3NzL0tleSsyMDI2Jng9MQ== 完成", "T3NzL0tleSsyMDI2", true},
      {"认证 YWs6T3NzL0tleSsyMDI2Jng9MQ", "L0tleSsyMDI2", true},
      {"回调 Oss%2fKey%2b2026%26x%3d1", "Key%2b2026", true},
      {R"(回复 {"s":"Oss\/Key+2026&x=1"})", "Key+2026", true},
      {"原文 Oss/Key+2026&x=1 已同步", "Key+2026", true},
  };
  const std::vector<std::string> ordinary = {
      "本场消耗 token 共 15230 个，上限 200000",
      "token_limit=4096 已达上限",
      "密码强度检查通过，可以保存",
      "口令红包活动今晚 20:00 开始",
      "签名校验通过 耗时 12ms",
      "直播间 room_id=7418529630 会话 session_id=S20260301-0042",
      "商品 纯棉T恤 男款 sku=883201 价格 59.9",
      "文件 /data/vosketra/录制/7418/seg_0007.flv 已保存",
      "打开 https://live.douyin.com/741852963 页面",
      "认证状态 auth_status=ok 登录成功",
      "cookie 已过期，请重新扫码登录",
      "密钥管理页面已打开",
      "令牌已刷新，有效期 7200 秒",
      "passport 页面加载完成",
      "sign_in_count=3 连续签到",
      "验证码已发送至手机，请查收",
      R"({"event":"clip_done","token_usage":{"input":812,"output":96}})",
      "下载 https://cdn.example.cn/assets/app-1.2.3.zip 完成",
      "max_tokens=1024 temperature=0.7",
      "配置 single_pass_encode=true keyframe_interval=2",
  };
  config_["storage"] = {{"oss_secret", kStorageSecret}};
  std::vector<std::string> texts;
  for (const auto& form : forms) {
    texts.push_back(form.text);
  }
  texts.insert(texts.end(), ordinary.begin(), ordinary.end());
  auto [log, runtime_texts] = place_everywhere(texts, "2026-03-01 10:00:00");
  // The bundle keeps the log without its last line break.
  write_file(paths_.logs / "vosket.log", log + "2026-03-01 10:00:01 | INFO | 结束\n");
  write_file(paths_.account_runtime / "notes.json", Json{{"texts", runtime_texts}}.dump());
  const auto entries = testing::read_zip_entries(create_support_bundle(config_, root_ / "out"));
  const std::vector<std::string> status =
      local_logs::consumer_log_tail(paths_.logs / "vosket.log", {"录制"}, 1000);

  std::size_t hidden = 0;
  for (const auto& form : forms) {
    bool shown = false;
    for (const auto& entry : entries) {
      const bool here = entry.content.find(form.secret) != std::string::npos;
      EXPECT_FALSE(here) << form.secret << " shown in " << entry.name << ", from: " << form.text;
      shown = shown || here;
    }
    for (const auto& line : form.configured ? std::vector<std::string>{} : status) {
      const bool here = line.find(form.secret) != std::string::npos;
      EXPECT_FALSE(here) << form.secret << " shown in the status: " << line;
      shown = shown || here;
    }
    hidden += shown ? 0 : 1;
  }
  for (const auto& entry : entries) {
    if (entry.name.ends_with(".json")) {
      EXPECT_NO_THROW(Json::parse(entry.content)) << entry.name;
    }
  }
  const std::string& logged = entry_named(entries, "logs/vosket.log").content;
  const Json config = Json::parse(entry_named(entries, "config.sanitized.json").content);
  const Json runtime = Json::parse(entry_named(entries, "runtime.json").content);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ordinary.size(); ++i) {
    const std::string& text = ordinary[i];
    const std::string key = "note_" + std::to_string(std::size(forms) + i);
    const bool in_log = logged.find("| 录制 " + text + "\n") != std::string::npos;
    const bool in_config = config["app"][key] == text;
    const bool in_runtime = runtime["notes.json"]["texts"][std::size(forms) + i] == text;
    // The status hides every web address, whatever it carries.
    const bool in_status = text.find("https://") != std::string::npos ||
                           std::find(status.begin(), status.end(),
                                     "2026-03-01 10:00:00 | INFO | 录制 " + text) != status.end();
    EXPECT_TRUE(in_log && in_config && in_runtime && in_status)
        << text << ": log " << in_log << ", config " << in_config << ", runtime " << in_runtime
        << ", status " << in_status;
    kept += in_log && in_config && in_runtime && in_status ? 1 : 0;
  }
  std::cout << "second set: secret forms hidden: " << hidden << "/" << std::size(forms)
            << ", ordinary texts kept: " << kept << "/" << ordinary.size() << "\n";
  EXPECT_EQ(kept, ordinary.size());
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

// What another program may leave where the bundle reads (the account runtime, the logs, the
// release files the report looks for in the data root): each is left out, never waited on, and
// the bundle is written.
TEST_F(SupportBundleTest, HostileFilesWhereItReadsAreLeftOutAndTheBundleIsWritten) {
  std::string deep;
  for (int level = 0; level < 100'000; ++level) {
    deep += "{\"x\": ";
  }
  deep += "1" + std::string(100'000, '}');
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a pipe",
       [this](const fs::path& at) {
         const fs::path pipe = root_ / ("pipe-" + at.filename().string());
         ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         fs::create_symlink(pipe, at);
       }},
      {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"larger than a record",
       [](const fs::path& at) {
         write_file(at, "\"" + std::string(platform::kRecordReadLimit, 'x') + "\"");
       }},
      {"nested 100,000 deep", [&deep](const fs::path& at) { write_file(at, deep); }},
  };
  const std::vector<fs::path> places = {
      paths_.account_runtime / "shop_state.json", paths_.logs / "service.log",
      paths_.root / "resources" / "config.default.json", paths_.root / "CMakeLists.txt",
      paths_.root / "backend" / "main.cpp"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (const fs::path& place : places) {
      fs::create_directories(place.parent_path());
      kind.make(place);
    }
    const fs::path bundle = create_support_bundle(config_, root_ / kind.name);
    const auto entries = testing::read_zip_entries(bundle);
    const auto entry = [&](const std::string& name) {
      const auto found = std::find_if(entries.begin(), entries.end(),
                                      [&](const auto& item) { return item.name == name; });
      return found == entries.end() ? std::string() : found->content;
    };
    EXPECT_FALSE(Json::parse(entry("runtime.json")).contains("shop_state.json"));
    EXPECT_TRUE(Json::parse(entry("runtime.json")).contains("config-sync.json"));
    EXPECT_EQ(Json::parse(entry("release-check.json"))["ready"], false);
    for (const fs::path& place : places) {
      fs::remove(place);
    }
  }
}

// The release report once asked git about the data root, whose settings may name a program
// (core.fsmonitor) that every git status then ran. The report takes its facts from the build.
TEST_F(SupportBundleTest, ADataRootThatIsAGitRepositoryRunsNoProgramOfIt) {
  const fs::path ran = root_ / "fsmonitor-ran";
  const fs::path program = root_ / "fsmonitor.sh";
  write_file(program, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  platform::SpawnOptions git;
  git.working_directory = paths_.root;
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"git", "init", "-q"},
        std::vector<std::string>{"git", "config", "core.fsmonitor", program.string()},
        std::vector<std::string>{"git", "config", "core.hooksPath", root_.path().string()}}) {
    git.argv = arguments;
    ASSERT_EQ(platform::run_capture(git, std::chrono::seconds(30)).exit_status, 0);
  }
  git.argv = {"git", "status", "--porcelain"};
  platform::run_capture(git, std::chrono::seconds(30));
  ASSERT_TRUE(fs::exists(ran)) << "the planted program runs whenever git looks at the folder";
  fs::remove(ran);

  const fs::path bundle = create_support_bundle(config_, root_ / "out");
  EXPECT_FALSE(fs::exists(ran)) << "building the bundle ran a program named in the data root";
  const auto entries = testing::read_zip_entries(bundle);
  const Json release = Json::parse(entries[3].content);
  EXPECT_EQ(release["checks"][0]["code"], "build_source");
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

// Only the kept lines and a few before them are read as a whole: a key block that begins before
// the kept lines still hides the body lines among them.
TEST(RecentLog, HidesAKeyBlockThatBeginsBeforeTheKeptLines) {
  testing::TempDir root;
  std::string content;
  for (int i = 1; i <= 3000; ++i) {
    content += "line " + std::to_string(i) + "\n";
    if (i == 1010) {
      content += "-----BEGIN PRIVATE KEY-----\n";
      for (int body = 0; body < 20; ++body) {
        content += "Qm9keUxpbmU" + std::to_string(body) + "x\n";
      }
      content += "-----END PRIVATE KEY-----\n";
    }
  }
  content += "配置 secret = \"\"\"\nTs4Bv7Nq1Zx\n\"\"\"\n配置 access_token:\n  At5Kr8Mn2Qw\n";
  write_file(root / "a.log", content);
  const std::string tail = recent_log(root / "a.log");
  EXPECT_EQ(tail.find("Qm9keUxpbmU"), std::string::npos);
  // Values on the lines after their names, in TOML's triple quotes and in YAML.
  EXPECT_EQ(tail.find("Ts4Bv7Nq1Zx"), std::string::npos) << tail.substr(tail.size() - 200);
  EXPECT_EQ(tail.find("At5Kr8Mn2Qw"), std::string::npos);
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
