/*
 * Checks the release report by building small trees in temporary folders, some of them real git
 * repositories, and reading back the level and message of its checks. release_report looks at the
 * files alone unless it is also handed ask_git, which supplies what version control knows. Errors
 * make a tree not ready, while warnings leave it ready. The command wraps the same report as text
 * or JSON and turns it into an exit status.
 */
#include "base/release_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "support/temp_dir.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/build_source.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::release_check {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// A configuration that must raise neither an error nor a warning. The system font folder is no
// developer's path, and token_budget holds no secret although its name contains "token".
constexpr char kTemplate[] = R"({
  "app": {"version": "@VOSKETRA_VERSION@"},
  "paths": {"recordings": "recordings", "fonts": "/usr/share/fonts"},
  "chat": {"api_key": "", "token_budget": "x", "providers": [{"label": "a"}]}
})";

// The identity is given on the command line, so commits work on a machine with no git user
// configured. ASSERT_EQ returns from this helper only; a failed git command marks the test failed,
// but the caller goes on.
void git(const fs::path& root, std::vector<std::string> arguments) {
  platform::SpawnOptions options;
  options.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.working_directory = root;
  const auto result = platform::run_capture(options, std::chrono::seconds(60));
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
}

// A complete tree of this repository's release files, committed.
void make_release_tree(const fs::path& root) {
  // The placeholders come first, because the writes below replace some of them with contents the
  // checks read; in the other order "x" would wipe the version from CMakeLists.txt.
  for (const auto& name : release_required_files()) {
    write_file(root / name, "x");
  }
  write_file(root / "CMakeLists.txt",
             "project(vosketra VERSION 1.2.0 LANGUAGES C CXX)\n"
             "configure_file(resources/config.default.json x @ONLY)\n");
  write_file(root / "backend/main.cpp", "runtime_bootstrap::bootstrap_desktop_runtime();");
  write_file(root / "resources/config.default.json", kTemplate);
  git(root, {"init", "-q"});
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "release"});
}

// Keys the checks by code, each with its level and message, so tests do not depend on their order.
// A code that appeared twice would keep its last entry, and at() throws for a code the report left
// out.
std::map<std::string, std::pair<std::string, std::string>> by_code(const Json& report) {
  std::map<std::string, std::pair<std::string, std::string>> found;
  for (const auto& check : report["checks"]) {
    found[check["code"].get<std::string>()] = {check["level"].get<std::string>(),
                                               check["message"].get<std::string>()};
  }
  return found;
}

TEST(ReleaseCheck, AnInstallationRootWithoutRepositoryIsNotReady) {
  testing::TempDir root;
  write_file(root / "config.json", "{}");
  const Json report = release_report(root.path());
  const auto checks = by_code(report);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(checks.at("required_files").first, "error");
  // The missing files are named in one message, joined by "、".
  EXPECT_NE(checks.at("required_files").second.find("CMakeLists.txt、README.md"),
            std::string::npos);
  EXPECT_EQ(checks.at("configuration").first, "error");
  EXPECT_TRUE(checks.at("configuration").second.starts_with("配置读取失败："));
  // With no version to compare, the check is left out of the report altogether.
  EXPECT_FALSE(checks.contains("version_sync"));
  // These three depend on version control, which was not asked here, so they have nothing to
  // object to and pass.
  for (const char* passing : {"release_sources_tracked", "tracked_artifacts", "working_tree"}) {
    EXPECT_EQ(checks.at(passing).first, "pass") << passing;
  }
  // The build's own facts lead the report; a build from sources that were no git checkout says
  // it recorded no commit.
  const std::string version(build_info::kVersion);
  EXPECT_EQ(report["checks"][0]["code"], "build_source");
  using Outcome = std::pair<std::string, std::string>;
  // The expected outcome follows how this test program itself was built: with a recorded commit
  // the check passes and names it, without one it warns.
  const Outcome expected =
      build_source::kCommit.empty()
          ? Outcome("warning", "构建未记录来源提交（版本 " + version + "）")
          : Outcome("pass", "构建版本 " + version + "，提交 " + std::string(build_source::kCommit));
  EXPECT_EQ(checks.at("build_source"), expected);
}

// A root is never asked of version control: its git settings may name programs that every
// git command there would run (core.fsmonitor), and a repository it holds says nothing of it.
TEST(ReleaseCheck, ARootThatIsARepositoryIsReadAndRunsNothingOfIt) {
  testing::TempDir root;
  make_release_tree(root.path());
  const fs::path ran = root / "fsmonitor-ran";
  write_file(root / "fsmonitor.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(root / "fsmonitor.sh", fs::perms::owner_all);
  // Set only after the tree is committed, so the hook is in place for the report and not for the
  // set-up commits.
  git(root.path(), {"config", "core.fsmonitor", (root / "fsmonitor.sh").string()});
  // Clears any trace the set-up left, so that the file can exist below only if the report ran the
  // script.
  fs::remove(ran);
  // This would count as an uncommitted change if git were asked, which is what makes the passing
  // working_tree check below telling.
  write_file(root / "README.md", "changed");
  const auto checks = by_code(release_report(root.path()));
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(checks.at("working_tree").first, "pass") << "nobody asked git";
  EXPECT_EQ(checks.at("version_sync").second, "版本号已统一为 1.2.0") << "the files are read";
}

TEST(ReleaseCheck, NeverReadsARepositoryThatMerelyEnclosesTheRoot) {
  testing::TempDir outer;
  make_release_tree(outer.path());
  write_file(outer / "inside" / "config.json", "{}");
  // The enclosing repository sees this folder as untracked. Had git climbed to the parent, the
  // working tree would not be reported as clean.
  write_file(outer / "inside" / "untracked.txt", "dirty");
  const auto checks = by_code(release_report(outer / "inside", ask_git(outer / "inside")));
  EXPECT_EQ(checks.at("working_tree"), (std::pair<std::string, std::string>{"pass", "工作区干净"}));
  EXPECT_EQ(checks.at("release_sources_tracked").first, "pass");
}

TEST(ReleaseCheck, ACompleteTreeIsReadyAndAnUncommittedChangeOnlyWarns) {
  testing::TempDir root;
  make_release_tree(root.path());
  Json report = release_report(root.path(), ask_git(root.path()));
  EXPECT_EQ(report["ready"], true) << report.dump(2);
  EXPECT_EQ(by_code(report).at("version_sync").second, "版本号已统一为 1.2.0");

  write_file(root / "README.md", "changed");
  // ask_git is called again because the README changed after the first answer was taken.
  report = release_report(root.path(), ask_git(root.path()));
  EXPECT_EQ(report["ready"], true);
  EXPECT_EQ(report["warnings"], 1);
  EXPECT_EQ(by_code(report).at("working_tree").second, "当前有 1 项未提交改动");

  std::ostringstream text;
  EXPECT_EQ(run_release_check_command(root.path(), {}, text), 0);
  EXPECT_NE(text.str().find("Vosketra 发布基线检查\n========================\n✓ 构建版本 "),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("\n✓ 发布必需文件完整\n"), std::string::npos);
  EXPECT_TRUE(
      text.str().ends_with("! 当前有 1 项未提交改动\n------------------------\n"
                           "阻塞 0 项，提醒 1 项\n"));
  std::ostringstream json;
  // The tree is the same one that gave 0 above: a lone warning fails the command only when strict
  // is set.
  EXPECT_EQ(run_release_check_command(root.path(), {.json = true, .strict = true}, json), 1);
  EXPECT_EQ(Json::parse(json.str())["warnings"], 1);
}

TEST(ReleaseCheck, ABrokenTreeReportsEachFault) {
  testing::TempDir root;
  make_release_tree(root.path());
  fs::remove(root / "scripts/test.sh");
  // Disagrees with the 1.2.0 in CMakeLists.txt, so both versions must appear in the message.
  write_file(root / "desktop/ui/package.json", R"({"version": "1.2.1"})");
  // Each group pairs values to report with lookalikes to pass over: /opt/x is absolute but not
  // reported, the blank key is no secret, and token_limit is a setting. A reported value is named
  // by its dotted path, with the array index as one step, as in chat.providers.0.model_api_key.
  write_file(root / "resources/config.default.json", R"({
    "app": {"version": "1.2.0"},
    "paths": {"recordings": "D:\\Videos\\rec", "home": "/home/dev/x", "sys": "/opt/x"},
    "chat": {"providers": [{"model_api_key": "sk-1"}, {"model_api_key": "  "}]},
    "cloud": {"x_token": "t-1"},
    "token_limit": "5"
  })");
  write_file(root / "secrets/deploy.PEM", "k");
  // Eleven logs and the key file make twelve tracked artifacts, more than the message lists.
  for (int i = 0; i < 11; ++i) {
    write_file(root / ("logs/" + std::to_string(i) + ".log"), "x");
  }
  // The artifacts have to be in the index, since the check concerns tracked files, not whatever
  // lies in the folder.
  git(root.path(), {"add", "-A"});
  git(root.path(), {"commit", "-q", "-m", "broken"});

  const Json report = release_report(root.path(), ask_git(root.path()));
  const auto checks = by_code(report);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(checks.at("required_files").second, "缺少发布必需文件：scripts/test.sh");
  EXPECT_EQ(checks.at("version_sync").second, "版本号不一致：1.2.0、1.2.1");
  EXPECT_EQ(checks.at("bundled_paths").second,
            "客户端默认配置含开发机绝对路径：paths.recordings、paths.home");
  EXPECT_EQ(checks.at("bundled_secrets").second,
            "客户端默认配置含敏感值：chat.providers.0.model_api_key、cloud.x_token");
  const std::string artifacts = checks.at("tracked_artifacts").second;
  EXPECT_TRUE(artifacts.starts_with("版本库含敏感或运行产物：logs/0.log")) << artifacts;
  // Each artifact path here holds exactly one slash, so counting slashes counts the paths listed.
  EXPECT_EQ(std::count(artifacts.begin(), artifacts.end(), '/'), 10);  // the first 10 only
  std::ostringstream out;
  // Errors give 1 even without strict.
  EXPECT_EQ(run_release_check_command(root.path(), {}, out), 1);
}

}  // namespace
}  // namespace vosketra::release_check
