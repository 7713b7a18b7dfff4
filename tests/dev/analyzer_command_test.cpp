// `vosketra-dev analyzer` run as a process against the fake chat service.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_text.hpp"
#include "fakes/fake_chat_service.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

namespace fs = std::filesystem;

class AnalyzerCommandTest : public ::testing::Test {
 protected:
  AnalyzerCommandTest() {
    Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["anchor"] = Json{{"name", "测试主播"}, {"room_id", "9001"}};
    config["commercial"]["mode"] = "direct_dev";
    config["analysis"]["provider"] = "deepseek";
    config["analysis"]["model"] = "deepseek-analysis";
    config["analysis"]["base_url"] = chat.base_url();
    config["candidate_review"]["model"] = "deepseek-review";
    write_file(root / "config.json", json_text::dump_pretty(config));
    chat.set_responder([](const Json& body) {
      if (body["model"] == "deepseek-review") {
        return FakeChatReply::content(
            R"({"reviews": [{"id": 1, "decision": "keep", "score": 88, "reason": "完整"}]})");
      }
      return FakeChatReply::content(
          R"(```json
{"product_key": "unknown", "product_name": "未知产品", "overall_summary": "概述",
 "clips": [{"start": 0, "end": 90, "score": 85, "types": ["痛点"], "recommended_use": "千川",
            "title": "标题", "summary": "摘要", "reason": "理由", "risk_flags": []}]}
```)");
    });
    for (const char* segment : {"segment_0001", "segment_0002"}) {
      Json lines = Json::array();
      for (int i = 0; i < 20; ++i) {
        lines.push_back({{"start", i * 10}, {"end", i * 10 + 10}, {"text", "讲解这款产品"}});
      }
      fs::create_directories(session / "processed" / segment);
      write_file(session / "processed" / segment / "transcript.json",
                 json_text::dump_pretty(Json{{"segments", lines}}));
    }
  }

  platform::CaptureResult run(std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "analyzer"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = root.path();
    return platform::run_capture(std::move(options), std::chrono::minutes(2));
  }

  TempDir root;
  fs::path session = root / "session";
  FakeChatService chat;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv key{"DEEPSEEK_API_KEY", "sk-test-0123456789abcdefXYZ"};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
};

TEST_F(AnalyzerCommandTest, ExactlyOneActionIsRequired) {
  EXPECT_EQ(run({}).exit_status, 2);
  EXPECT_EQ(run({"--check-key", "--session", session.string()}).exit_status, 2);
  EXPECT_TRUE(chat.requests().empty());
}

TEST_F(AnalyzerCommandTest, SessionRunWritesEveryAnalysisAndTheManifest) {
  const auto dry = run({"--session", session.string(), "--dry-run"});
  EXPECT_EQ(dry.exit_status, 0) << dry.standard_output << dry.standard_error;
  EXPECT_FALSE(fs::exists(session / "processed" / "analysis_manifest.json"));
  EXPECT_TRUE(chat.completions().empty());

  const auto result = run({"--session", session.string()});
  ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  const Json manifest = json_text::read_file(session / "processed" / "analysis_manifest.json");
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["total_clips"], 2);
  const Json analysis =
      json_text::read_file(session / "processed" / "segment_0002" / "analysis.json");
  EXPECT_EQ(analysis["clips"][0]["independent_review"]["status"], "keep");
  EXPECT_EQ(chat.completions().size(), 4u);

  const auto missing = run({"--transcript", (root / "none.json").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_output.find("分析器错误：字幕文件不存在："), std::string::npos);
}

TEST_F(AnalyzerCommandTest, CheckKeyAgainstTheServicesModelList) {
  chat.set_models({"deepseek-analysis", "deepseek-review"});
  const auto ok = run({"--check-key"});
  EXPECT_EQ(ok.exit_status, 0) << ok.standard_output << ok.standard_error;
  const std::string output = ok.standard_output + ok.standard_error;
  EXPECT_NE(output.find("可用模型：deepseek-analysis, deepseek-review"), std::string::npos);
  EXPECT_EQ(output.find("sk-test"), std::string::npos);

  chat.set_models({"other"});
  const auto refused = run({"--check-key"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(
      refused.standard_output.find("分析器错误：配置模型不在账户可用列表中：deepseek-analysis"),
      std::string::npos);
}

}  // namespace
}  // namespace vosketra::testing
