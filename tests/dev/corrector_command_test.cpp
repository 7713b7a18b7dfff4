#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "fakes/fake_chat_service.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

class CorrectorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json config =
        json_text::read_file(std::filesystem::path(VOSKETRA_BUILD_DIR) / "config.default.json");
    config["commercial"]["mode"] = "direct_dev";
    config["analysis"]["base_url"] = chat.base_url();
    config["correction"]["model"] = "deepseek-test";
    write_file(root / "config.json", json_text::dump_pretty(config));
  }

  std::filesystem::path write_transcript(const std::string& segment, const std::string& text) {
    const auto path = root / "session" / "processed" / segment / "transcript.json";
    write_file(path,
               json_text::dump_pretty(Json{
                   {"schema_version", 1},
                   {"status", "completed"},
                   {"segments",
                    Json::array({{{"id", 1}, {"start", 0.0}, {"end", 1.2}, {"text", text}}})}}));
    return path;
  }

  // Runs `vosketra-dev corrector <args>` and returns its exit status.
  int run_command(std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "corrector"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.working_directory = root.path();
    const auto result = platform::run_capture(std::move(options), std::chrono::minutes(2));
    errors = result.standard_error;
    return result.exit_status;
  }

  std::string errors;
  std::string log_text() { return read_file(root / "logs" / "vosket.log"); }

  TempDir root;
  FakeChatService chat;
  ScopedEnv data_root{"VOSKETRA_DATA_ROOT", root.path().string()};
  ScopedEnv config_path{"VOSKETRA_CONFIG_PATH", (root / "config.json").string()};
  ScopedEnv service{"VOSKET_SERVICE", "1"};
  ScopedEnv desktop{"VOSKETRA_DESKTOP", std::nullopt};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv key{"DEEPSEEK_API_KEY", "sk-command-0123456789abcdef"};
};

TEST_F(CorrectorCommandTest, CorrectsATranscriptAndASession) {
  const auto first = write_transcript("segment_0001", "粉底夜");
  write_transcript("segment_0002", "口红");
  chat.set_responder([](const Json& body) {
    const std::string user = body["messages"][1]["content"];
    const std::string text = user.find("粉底夜") != std::string::npos ? "粉底液" : "口红";
    return FakeChatReply::content(
        json_text::dump_compact(Json{{"segments", Json::array({{{"id", 1}, {"text", text}}})}}));
  });

  ASSERT_EQ(run_command({"--transcript", first.string()}), 0) << log_text() << errors;
  EXPECT_EQ(json_text::read_file(first)["segments"][0]["text"], "粉底液");
  EXPECT_EQ(chat.completions().size(), 1u);
  EXPECT_EQ(chat.completions()[0].header("Authorization"), "Bearer sk-command-0123456789abcdef");

  ASSERT_EQ(run_command({"--session", (root / "session").string()}), 0);
  const Json manifest =
      json_text::read_file(root / "session" / "processed" / "correction_manifest.json");
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["completed_segments"], 2);
  EXPECT_EQ(chat.completions().size(), 2u);  // the first transcript's report is reused
  EXPECT_NE(log_text().find("会话字幕校对结束：成功2，失败0"), std::string::npos);
  EXPECT_EQ(log_text().find("sk-command"), std::string::npos);
}

TEST_F(CorrectorCommandTest, FailuresAndUsageErrorsHaveTheirExitStatuses) {
  write_transcript("segment_0001", "甲");
  write_file(root / "session" / "processed" / "segment_0002" / "transcript.json", "{}");
  chat.set_responder([](const Json&) {
    return FakeChatReply::content(R"({"segments": [{"id": 1, "text": "甲"}]})");
  });
  EXPECT_EQ(run_command({"--session", (root / "session").string()}), 1);
  EXPECT_EQ(run_command({"--transcript", (root / "missing.json").string()}), 1);
  EXPECT_NE(log_text().find("字幕校对失败：字幕文件不存在："), std::string::npos);
  EXPECT_EQ(run_command({}), 2);
  EXPECT_EQ(run_command({"--transcript", "a", "--session", "b"}), 2);
}

}  // namespace
}  // namespace vosketra::testing
