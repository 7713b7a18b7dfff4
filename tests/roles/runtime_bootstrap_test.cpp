/*
 * Checks how the desktop bootstrap finds a configuration template, turns it into config.json under
 * the data root and exports the resolved paths as environment variables. A fixture supplies a
 * temporary folder and a known starting environment; tests place a template or an existing
 * config.json there and then run the bootstrap. Its failure helper reduces a run to a string, so
 * success and the various error texts can be compared in tables. The rows also look at the disk,
 * because a refused run must not leave a config.json behind.
 */
#include "roles/runtime_bootstrap.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::runtime_bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Every variable the bootstrap reads or writes, restored after each test.
class Bootstrap : public ::testing::Test {
 protected:
  fs::path data() const { return temp_ / "data"; }
  fs::path media() const { return temp_ / "media"; }
  fs::path write_template(const std::string& text) const {
    testing::write_file(temp_ / "config.default.json", text);
    return temp_ / "config.default.json";
  }
  // Returns the literal "no error" when the call succeeds, so a table can state both outcomes as
  // text. Another exception type is not caught and fails the test.
  std::string failure(const std::optional<fs::path>& template_path) const {
    try {
      bootstrap_desktop_runtime(data(), media(), template_path);
    } catch (const RuntimeBootstrapError& error) {
      return error.what();
    }
    return "no error";
  }

  // Must stay the first member: xdg_ builds its value from temp_, and members are initialised in
  // declaration order.
  TempDir temp_;
  ScopedEnv data_{"VOSKETRA_DATA_ROOT", std::nullopt};
  ScopedEnv media_{"VOSKETRA_MEDIA_ROOT", std::nullopt};
  ScopedEnv config_{"VOSKETRA_CONFIG_PATH", std::nullopt};
  ScopedEnv template_{"VOSKETRA_CONFIG_TEMPLATE_PATH", std::nullopt};
  ScopedEnv desktop_{"VOSKETRA_DESKTOP", std::nullopt};
  // This variable and the next start with values instead of being unset, so a test can tell "left
  // alone" from "cleared".
  ScopedEnv isolation_{"VOSKETRA_ACCOUNT_ISOLATION", "1"};
  ScopedEnv active_{"VOSKETRA_ACTIVE_WORKSPACE", "/somewhere/config.json"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
};

TEST_F(Bootstrap, ExportsTheResolvedRootsAndLeavesWorkspaceVariablesOutsideDesktopMode) {
  const fs::path template_path = write_template(R"({"app": {"version": "9"}})");
  // The data root is passed as a link, and the expected paths name its target, so the link has to
  // be resolved before anything is exported or returned.
  fs::create_directories(temp_ / "link-target");
  fs::create_directory_symlink(temp_ / "link-target", temp_ / "link");
  const fs::path result = bootstrap_desktop_runtime(temp_ / "link", media(), template_path);
  EXPECT_EQ(result, temp_ / "link-target" / "config.json");
  EXPECT_EQ(platform::get_env("VOSKETRA_DATA_ROOT"), (temp_ / "link-target").string());
  EXPECT_EQ(platform::get_env("VOSKETRA_MEDIA_ROOT"), media().string());
  EXPECT_EQ(platform::get_env("VOSKETRA_CONFIG_PATH"), result.string());
  EXPECT_EQ(platform::get_env("VOSKETRA_CONFIG_TEMPLATE_PATH"), template_path.string());
  EXPECT_EQ(platform::get_env("VOSKETRA_ACCOUNT_ISOLATION"), "1");
  EXPECT_EQ(platform::get_env("VOSKETRA_ACTIVE_WORKSPACE"), "/somewhere/config.json");
  EXPECT_EQ(json_text::read_file(result)["app"]["version"], "9");
}

TEST_F(Bootstrap, MissingTemplateChangesNothing) {
  // The broken config.json shows the order of checks: the missing template is reported first,
  // before the existing file is parsed or replaced.
  testing::write_file(data() / "config.json", "broken");
  const fs::path missing = temp_ / "absent" / "config.default.json";
  EXPECT_EQ(failure(missing), "安装包缺少内置配置模板，已检查：" + missing.string());
  EXPECT_EQ(testing::read_file(data() / "config.json"), "broken");
  EXPECT_FALSE(fs::exists(data() / "runtime"));
}

TEST_F(Bootstrap, TemplateStillHoldingBuildPlaceholdersIsNeverACandidate) {
  struct Case {
    const char* name;
    const char* template_text;
    bool candidate;
  };
  // The last row holds an ordinary "@" inside a value and still counts as configured, so a bare
  // "@" is not enough to reject a template.
  const Case cases[] = {
      {"unconfigured version", R"({"app": {"version": "@VOSKETRA_VERSION@"}})", false},
      {"unconfigured cloud address",
       R"({"commercial": {"cloud_base_url": "@VOSKETRA_CLOUD_BASE_URL@"}})", false},
      {"configured values", R"({"app": {"version": "1.2.3", "support": "help@ostrak.cn"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a config.json made by a successful row would satisfy or spoil the existence
    // check of a later one.
    fs::remove_all(data());
    const fs::path template_path = write_template(c.template_text);
    const std::string message = failure(template_path);
    EXPECT_EQ(message, c.candidate ? "no error"
                                   : "安装包缺少内置配置模板，已检查：" + template_path.string());
    EXPECT_EQ(fs::exists(data() / "config.json"), c.candidate);
  }
}

TEST_F(Bootstrap, ProgramAwayFromItsBuildFolderDoesNotAdoptTheSourceTemplate) {
  // The test program's folder holds no configured template, so only the source tree's
  // unconfigured one is left.
  const std::string message = failure(std::nullopt);
  EXPECT_TRUE(message.starts_with("安装包缺少内置配置模板，已检查：")) << message;
  EXPECT_NE(message.find("resources"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(data() / "config.json"));
}

// The same bad template gives a different message depending on whether config.json exists: "{" is
// an invalid template for a new config, but a failed migration once "{}" is already there.
TEST_F(Bootstrap, TemplateProblemsUseTheirOwnMessages) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no config.json
    const char* template_text;
    const char* message_start;
  };
  const Case cases[] = {
      {"invalid template for a new config", nullptr, "{", "内置配置模板无效："},
      {"array template for a new config", nullptr, "[]", "内置配置模板根节点必须是对象"},
      {"invalid template for a migration", "{}", "{", "无法迁移桌面配置："},
      {"array template for a migration", "{}", "[]", "桌面配置或内置模板根节点不是对象"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    if (c.existing != nullptr) {
      testing::write_file(data() / "config.json", c.existing);
    }
    const std::string message = failure(write_template(c.template_text));
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
  }
}

TEST_F(Bootstrap, DesktopWorkspaceFailureIsReportedAsABootstrapError) {
  // Overrides the fixture's unset value for this test and is destroyed before the fixture, so the
  // restores nest correctly.
  ScopedEnv desktop("VOSKETRA_DESKTOP", "1");
  const fs::path template_path = write_template("{}");
  // The workspaces folder cannot be created: a file stands in its place.
  testing::write_file(data() / "workspaces", "not a folder");
  EXPECT_TRUE(failure(template_path).starts_with("账号工作区初始化失败："));
}

}  // namespace
}  // namespace vosketra::runtime_bootstrap
