/*
 * Judges whether a source tree is ready for release and prints the verdict as text or JSON with an
 * exit status. The command first has ask_git collect what git knows about the tree, then
 * release_report passes those facts and the root to run_release_checks, whose checks start no
 * process of their own. Each check turns its finding into a CheckResult, and the report counts the
 * errors and warnings among them. Helpers that read the version and configuration files throw
 * ReadingError, which configuration_checks turns into one result. Only constant tables and a
 * compiled pattern outlive a call.
 */
#include "base/release_check.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "base/text.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/build_source.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::release_check {
namespace {

namespace fs = std::filesystem;

// The limit holds for one git call. ask_git makes three calls one after another, so a hanging git
// can cost this wait three times.
constexpr std::chrono::seconds kGitTimeout{60};
// Bounds only the paths named in the message of tracked_artifacts_check, not the number it
// examines.
constexpr std::size_t kMaxListedArtifacts = 10;
constexpr std::string_view kTemplatePath = "resources/config.default.json";
constexpr std::string_view kProjectFile = "CMakeLists.txt";
// The template names the project version through CMake's substitution.
constexpr std::string_view kVersionPlaceholder = "@VOSKETRA_VERSION@";
// The two front end files are optional: version_values reads each one only when it exists, so a
// tree without them is judged by the project and the template alone.
constexpr std::string_view kFrontEndManifest = "desktop/ui/package.json";
constexpr std::string_view kFrontEndLock = "desktop/ui/package-lock.json";

// A file that cannot be read, or a JSON file that holds no object: its message is the
// `configuration` check's.
struct ReadingError {
  std::string message;
};

// The checked tree is whatever the folder holds: a file in a release file's place is read the
// one way, never waited on and never past a configuration's size.
std::optional<std::string> read_text(const fs::path& path) {
  // An unreadable file stays nullopt and an empty one gives an empty text, so callers can tell the
  // two apart.
  const auto bytes = json_text::read_text_file(path, platform::kConfigurationReadLimit);
  if (!bytes) {
    return std::nullopt;
  }
  // Pieces of this text end up in result messages, for example a version that does not match, so
  // broken UTF-8 is repaired once here.
  return text::sanitize_utf8(*bytes);
}

// Files read together: when one cannot be read, all count as empty, so no marker check
// over the group passes on half of it.
std::vector<std::string> read_group(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<std::string> contents;
  for (const auto& name : names) {
    auto content = read_text(root / name);
    if (!content) {
      // Still one entry per name, so a caller may index the result by the position of its names
      // without checking the size first.
      return std::vector<std::string>(names.size());
    }
    contents.push_back(std::move(*content));
  }
  return contents;
}

// Reads a JSON file whose top level must be an object. The three ways to fail (unreadable, not
// JSON, another kind of value) all become a ReadingError that names the file relative to the root,
// so callers need no checks of their own.
Json read_object(const fs::path& root, std::string_view name) {
  const auto content = read_text(root / name);
  if (!content) {
    throw ReadingError{std::string(name) + " 无法读取"};
  }
  Json value;
  try {
    value = json_text::parse(*content);
  } catch (const std::exception& error) {
    throw ReadingError{std::string(name) + " 不是有效的JSON：" + error.what()};
  }
  if (!value.is_object()) {
    throw ReadingError{std::string(name) + " 顶层必须是对象"};
  }
  return value;
}

// {"a", "b"} gives "a、b" and an empty list gives an empty text, so callers may build a failure
// message before knowing whether anything failed.
std::string join(const std::vector<std::string>& items, std::string_view separator = "、") {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) {
      joined += separator;
    }
    joined += item;
  }
  return joined;
}

// Picks the level and message of a finished check. Both messages are arguments and so are built
// whatever `passed` is: an expression in either one must be valid in both cases.
CheckResult outcome(bool passed, CheckLevel failure, std::string code, std::string pass_message,
                    std::string failure_message) {
  return passed ? CheckResult{CheckLevel::pass, std::move(code), std::move(pass_message)}
                : CheckResult{failure, std::move(code), std::move(failure_message)};
}

// GIT_CEILING_DIRECTORIES stops git at the root's parent, so a root inside someone's
// repository never reports that repository, and GIT_DIR-style variables of the caller are
// dropped for the same reason.
std::optional<std::string> git_output(const fs::path& root, std::vector<std::string> arguments) {
  platform::SpawnOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.working_directory = root;
  platform::Environment environment = platform::environment_snapshot();
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                           "GIT_OBJECT_DIRECTORY", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
    environment.erase(name);
  }
  environment["GIT_CEILING_DIRECTORIES"] = root.parent_path().string();
  options.environment = std::move(environment);
  try {
    auto result = platform::run_capture(std::move(options), kGitTimeout);
    // A timeout or a non-zero exit drops whatever was printed, so a partial listing is never taken
    // for a complete one. An exception while running git ends the same way, and callers see just
    // one kind of failure.
    if (result.timed_out || result.exit_status != 0) {
      return std::nullopt;
    }
    return std::move(result.standard_output);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Asks three independent questions. One that gets no answer leaves its field false or empty and
// does not stop the others, so a folder without git still yields a usable value.
VersionControl ask_git(const fs::path& root) {
  VersionControl facts;
  const auto inside = git_output(root, {"rev-parse", "--is-inside-work-tree"});
  // The exit status alone does not decide: inside a .git folder the command succeeds but prints
  // "false". The trim removes the newline after the word.
  facts.work_tree = inside && text::trim(*inside) == "true";
  // With -z git ends each path with a NUL and prints it unquoted. Without it, a name with unusual
  // characters would come back quoted and escaped and would match neither the required names nor
  // the forbidden endings.
  if (const auto listed = git_output(root, {"ls-files", "-z"})) {
    std::size_t start = 0;
    while (start < listed->size()) {
      // find gives npos when no separator is left, and min turns that into the end of the text.
      // For "a\0b" the pieces are [0, 1) and [2, 3); start then becomes 4, past the size of 3, and
      // the loop ends.
      const std::size_t end = std::min(listed->find('\0', start), listed->size());
      if (end > start) {
        facts.tracked.push_back(text::sanitize_utf8(listed->substr(start, end - start)));
      }
      start = end + 1;
    }
  }
  // The porcelain form prints one line per changed or untracked path, so the size of `dirty` is
  // the number of open changes that the working_tree check reports.
  if (const auto status = git_output(root, {"status", "--porcelain"})) {
    std::size_t start = 0;
    while (start < status->size()) {
      const std::size_t end = std::min(status->find('\n', start), status->size());
      const std::string line = status->substr(start, end - start);
      if (!text::trim(line).empty()) {
        facts.dirty.push_back(line);
      }
      start = end + 1;
    }
  }
  return facts;
}

namespace {

// Looks at the commit compiled into the running program, not at the tree being checked, hence no
// root parameter. A missing commit is only a warning and blocks the command only in strict mode.
CheckResult build_source_check() {
  const std::string version(build_info::kVersion);
  return outcome(!build_source::kCommit.empty(), CheckLevel::warning, "build_source",
                 "构建版本 " + version + "，提交 " + std::string(build_source::kCommit),
                 "构建未记录来源提交（版本 " + version + "）");
}

// The error_code form of exists does not throw for a path that cannot be examined but returns
// false, so such a file is listed as missing.
CheckResult required_files_check(const fs::path& root) {
  std::vector<std::string> missing;
  for (const auto& name : release_required_files()) {
    std::error_code error;
    if (!fs::exists(root / name, error)) {
      missing.push_back(name);
    }
  }
  return outcome(missing.empty(), CheckLevel::error, "required_files", "发布必需文件完整",
                 "缺少发布必需文件：" + join(missing));
}

// Reports required files that exist but are not in git's listing. Absent files are left to
// required_files_check, so one file is not reported twice. Outside a work tree there is no listing
// to compare with, and nothing is reported.
CheckResult sources_tracked_check(const fs::path& root, const VersionControl& git) {
  std::vector<std::string> untracked;
  if (git.work_tree) {
    const std::set<std::string> tracked(git.tracked.begin(), git.tracked.end());
    for (const auto& name : release_required_files()) {
      std::error_code error;
      if (fs::exists(root / name, error) && !tracked.contains(name)) {
        untracked.push_back(name);
      }
    }
  }
  return outcome(untracked.empty(), CheckLevel::error, "release_sources_tracked",
                 "发布必需文件均可由 Git 基线重建", "发布必需文件尚未纳入 Git：" + join(untracked));
}

// The backend entry repairs a missing or damaged configuration from the shipped template on
// its first start, and the build places that template beside the programs.
CheckResult first_launch_check(const fs::path& root) {
  // Searches the two sources for names only; it neither runs nor parses them. If either file is
  // unreadable read_group returns two empty texts, both searches fail and the check reports an
  // error. Renaming the bootstrap function or the template means changing these markers too.
  const auto files = read_group(root, {"backend/main.cpp", std::string(kProjectFile)});
  const bool passed = files[0].find("bootstrap_desktop_runtime") != std::string::npos &&
                      files[1].find("config.default.json") != std::string::npos;
  return outcome(passed, CheckLevel::error, "windows_first_launch",
                 "Windows 后台已内置首次启动配置自修复",
                 "Windows 后台未完整打包首次启动配置模板或未执行自修复");
}

std::string project_version(const fs::path& root) {
  const auto content = read_text(root / kProjectFile);
  if (!content) {
    throw ReadingError{std::string(kProjectFile) + " 无法读取"};
  }
  // RE2, whose time is linear in the file: the checked tree is whatever the release holds.
  static const re2::RE2 pattern(R"((?i)project\s*\(\s*[A-Za-z0-9_-]+[^)]*?\bVERSION\s+([^\s)]+))");
  std::string version;
  // Takes the first match. "project(Demo VERSION 1.4.0 LANGUAGES CXX)" gives "1.4.0". The part
  // before VERSION cannot cross a closing parenthesis, so the version of a later call is not
  // picked up, and the VERSION of cmake_minimum_required does not count because "project(" must
  // come first.
  if (!re2::RE2::PartialMatch(*content, pattern, &version)) {
    throw ReadingError{std::string(kProjectFile) + " 缺少项目版本"};
  }
  return version;
}

// `path` serves only the error message, so that the reader learns which file lacks its version.
std::string version_member(const Json& object, std::string_view path) {
  const Json* value = json_text::member(object, "version");
  if (value == nullptr) {
    throw ReadingError{std::string(path) + " 缺少 version"};
  }
  return json_text::as_text(*value);
}

// The version values the repository carries: the project's, the template's and, once the
// front end exists, its package manifest and lock file.
std::vector<std::string> version_values(const fs::path& root, const Json& template_config) {
  const std::string project = project_version(root);
  // The project's version always comes first, so the result is never empty and
  // configuration_checks may call front() on it.
  std::vector<std::string> values = {project};
  const Json& app = json_text::object_or_empty(template_config, "app");
  const Json* template_version = json_text::member(app, "version");
  if (template_version == nullptr) {
    throw ReadingError{std::string(kTemplatePath) + " 缺少 app.version"};
  }
  const std::string from_template = json_text::as_text(*template_version);
  // A template that still holds the placeholder follows the project by definition and counts as
  // equal to it. A version written out is compared as it stands.
  values.push_back(from_template == kVersionPlaceholder ? project : from_template);
  std::error_code error;
  if (fs::exists(root / kFrontEndManifest, error)) {
    values.push_back(version_member(read_object(root, kFrontEndManifest), kFrontEndManifest));
  }
  // The lock file adds two values, its own version and that of an entry under "packages", because
  // either can lag behind when the manifest is edited by hand.
  if (fs::exists(root / kFrontEndLock, error)) {
    const Json lock = read_object(root, kFrontEndLock);
    values.push_back(version_member(lock, kFrontEndLock));
    const Json& packages = json_text::object_or_empty(lock, "packages");
    values.push_back(version_member(json_text::object_or_empty(packages, ""), kFrontEndLock));
  }
  return values;
}

// Matches whole names or endings after trimming and lowering: "Cloud_API_Key" becomes
// "cloud_api_key" and ends with "_api_key". The endings begin with an underscore, so "max_tokens"
// or "tokenizer" is not taken for a secret.
bool is_secret_key(const std::string& raw_key) {
  static const std::set<std::string> exact = {
      "token",      "secret",      "api_key",      "password",      "access_key",
      "api_secret", "private_key", "access_token", "refresh_token", "access_key_secret"};
  static const std::vector<std::string_view> suffixes = {
      "_access_key", "_access_key_secret", "_access_token",  "_api_key", "_api_secret",
      "_password",   "_private_key",       "_refresh_token", "_secret",  "_token"};
  const std::string key = text::to_lower(text::trim(raw_key));
  return exact.contains(key) || std::any_of(suffixes.begin(), suffixes.end(),
                                            [&](auto suffix) { return key.ends_with(suffix); });
}

// Visits a value before its children, depth first. {"a": {"b": [1]}} is visited as "", "a", "a.b"
// and "a.b.0". Array elements get an index in their path but an empty key.
void walk(const Json& value, const std::string& path,
          const std::function<void(const std::string&, const std::string&, const Json&)>& visit,
          const std::string& key = {}) {
  visit(path, key, value);
  const auto child = [&](const std::string& name) {
    return path.empty() ? name : path + "." + name;
  };
  if (value.is_object()) {
    for (const auto& [member_key, member_value] : value.items()) {
      walk(member_value, child(member_key), visit, member_key);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      walk(value[i], child(std::to_string(i)), visit, {});
    }
  }
}

std::vector<std::string> secret_values(const Json& template_config) {
  std::vector<std::string> found;
  walk(template_config, "",
       [&](const std::string& path, const std::string& key, const Json& value) {
         // The key test comes first and the string test guards get<std::string>(), which needs a
         // string. Blank values pass, so a template may keep an empty slot for a key. Only the
         // path is collected: the secret itself must not appear in the report.
         if (!key.empty() && is_secret_key(key) && value.is_string() &&
             !text::trim(value.get<std::string>()).empty()) {
           found.push_back(path);
         }
       });
  return found;
}

bool is_host_path(const std::string& raw) {
  std::string value = text::trim(raw);
  std::replace(value.begin(), value.end(), '\\', '/');
  // Backslashes are already slashes here, so "C:\work" is seen as "C:/work" and counts as a drive
  // path, while "C:work" does not. isalpha needs an unsigned value and depends on the locale; the
  // 0x80 bound keeps the letter within ASCII.
  const bool drive = value.size() >= 3 && std::isalpha(static_cast<unsigned char>(value[0])) &&
                     static_cast<unsigned char>(value[0]) < 0x80 && value[1] == ':' &&
                     value[2] == '/';
  return value.starts_with("/Users/") || value.starts_with("/home/") || drive;
}

std::vector<std::string> host_specific_paths(const Json& template_config) {
  std::vector<std::string> found;
  walk(template_config, "", [&](const std::string& path, const std::string&, const Json& value) {
    if (value.is_string() && is_host_path(value.get<std::string>())) {
      found.push_back(path);
    }
  });
  return found;
}

// Adds either its three results or a single "configuration" error. ReadingError does not derive
// from std::exception, so the handler in run_release_checks would not catch it: helpers that throw
// it must be called inside this try block.
void configuration_checks(const fs::path& root, std::vector<CheckResult>& results) {
  try {
    const Json template_config = read_object(root, kTemplatePath);
    auto values = version_values(root, template_config);
    // Versions are compared as texts, so "1.4" and "1.4.0" differ. With a project at 1.4.0, a
    // template placeholder and a manifest at 1.3.9, the set holds 1.3.9 and 1.4.0, and the message
    // lists both.
    std::set<std::string> distinct(values.begin(), values.end());
    const auto paths = host_specific_paths(template_config);
    const auto secrets = secret_values(template_config);
    // All reading and scanning is finished before the first result is added, so a file that fails
    // to read cannot leave some of the three results beside the error.
    results.push_back(outcome(distinct.size() == 1, CheckLevel::error, "version_sync",
                              "版本号已统一为 " + values.front(),
                              "版本号不一致：" + join({distinct.begin(), distinct.end()})));
    results.push_back(outcome(paths.empty(), CheckLevel::error, "bundled_paths",
                              "客户端默认配置不含开发机绝对路径",
                              "客户端默认配置含开发机绝对路径：" + join(paths)));
    results.push_back(outcome(secrets.empty(), CheckLevel::error, "bundled_secrets",
                              "客户端默认配置未包含明文密钥",
                              "客户端默认配置含敏感值：" + join(secrets)));
  } catch (const ReadingError& error) {
    results.push_back({CheckLevel::error, "configuration", "配置读取失败：" + error.message});
  }
}

// Three rules with different reach: a file name counts in any folder, a folder only from the root
// of the tree, and an ending in any letter case. "config/.env", "logs/run.txt" and
// "certs/Site.PEM" match; ".env.example" and "logs.md" do not.
bool is_forbidden_artifact(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name == ".env" || name == "tasks.db" || name == "commercial.db") {
    return true;
  }
  for (const std::string_view folder :
       {"recordings/", "outputs/", "logs/", "models/", "runtime/", "desktop/ui/node_modules/",
        "desktop/ui/dist/", "build/", "build-test/"}) {
    if (path.starts_with(folder)) {
      return true;
    }
  }
  const std::string lower = text::to_lower_ascii(path);
  for (const std::string_view ending : {".key", ".pem", ".p12", ".pfx", ".sqlite", ".sqlite3"}) {
    if (lower.ends_with(ending)) {
      return true;
    }
  }
  return false;
}

CheckResult tracked_artifacts_check(const VersionControl& git) {
  std::vector<std::string> forbidden;
  for (const auto& path : git.tracked) {
    if (is_forbidden_artifact(path)) {
      forbidden.push_back(path);
    }
  }
  // Shortens the message alone: with 12 forbidden paths it names the first 10, while the verdict
  // below depends on the full list.
  const std::vector<std::string> listed(
      forbidden.begin(), forbidden.begin() + std::min(forbidden.size(), kMaxListedArtifacts));
  return outcome(forbidden.empty(), CheckLevel::error, "tracked_artifacts",
                 "版本库未跟踪密钥和运行产物", "版本库含敏感或运行产物：" + join(listed));
}

}  // namespace

std::string_view level_text(CheckLevel level) {
  switch (level) {
    case CheckLevel::pass:
      return "pass";
    case CheckLevel::warning:
      return "warning";
    case CheckLevel::error:
      return "error";
  }
  // Reached only by a value outside the enumeration, which is then shown as the most serious
  // level.
  return "error";
}

// Names are relative to the root with forward slashes, the form git lists them in, because
// sources_tracked_check compares them exactly. Moving or renaming one of these files requires a
// change here, or required_files_check reports an error.
const std::vector<std::string>& release_required_files() {
  static const std::vector<std::string> files = {
      "CMakeLists.txt",
      "README.md",
      ".clang-format",
      ".gitignore",
      ".ci/run",
      "cmake/build_info.hpp.in",
      "resources/config.default.json",
      "backend/CMakeLists.txt",
      "backend/main.cpp",
      "backend/dev_main.cpp",
      "backend/roles/runtime_bootstrap.hpp",
      "backend/roles/runtime_bootstrap.cpp",
      "backend/config/config.cpp",
      "backend/config/release_config.cpp",
      "backend/roles/update_protocol.cpp",
      "backend/roles/desktop_service.cpp",
      "backend/config/instance_lock.cpp",
      "backend/roles/local_api.cpp",
      "backend/speech/cloud_gateway.cpp",
      "backend/config/account_session.cpp",
      "platform/CMakeLists.txt",
      "desktop/CMakeLists.txt",
      "desktop/shell/gtk/main.cpp",
      "desktop/context/app_context.cpp",
      "scripts/setup.sh",
      "scripts/build.sh",
      "scripts/test.sh",
      "tests/CMakeLists.txt",
      "tests/integration/bootstrap_test.cpp",
      "tests/integration/supervisor_test.cpp",
      "tests/integration/local_api_test.cpp",
  };
  return files;
}

std::vector<CheckResult> run_release_checks(const fs::path& given_root, const VersionControl& git) {
  std::error_code error;
  const fs::path absolute = fs::absolute(given_root, error);
  // Removes "." and ".." by text without following links. If the absolute path cannot be formed,
  // the checks use the root as given.
  const fs::path root = error ? given_root : absolute.lexically_normal();
  std::vector<CheckResult> results;
  // The order here is the order of the report. An exception keeps the results gathered so far,
  // adds one error and skips the remaining checks, so the report cannot come out ready.
  try {
    results.push_back(build_source_check());
    results.push_back(required_files_check(root));
    results.push_back(sources_tracked_check(root, git));
    results.push_back(first_launch_check(root));
    configuration_checks(root, results);
    results.push_back(tracked_artifacts_check(git));
    results.push_back(outcome(git.dirty.empty(), CheckLevel::warning, "working_tree", "工作区干净",
                              "当前有 " + std::to_string(git.dirty.size()) + " 项未提交改动"));
  } catch (const std::exception& failure) {
    // The report is read by people looking for what is wrong; it must not be the fault.
    results.push_back({CheckLevel::error, "configuration",
                       "配置读取失败：" + text::sanitize_utf8(failure.what())});
  }
  return results;
}

Json release_report(const fs::path& root, const VersionControl& version_control) {
  const auto results = run_release_checks(root, version_control);
  Json checks = Json::array();
  int errors = 0;
  int warnings = 0;
  for (const auto& result : results) {
    errors += result.level == CheckLevel::error ? 1 : 0;
    warnings += result.level == CheckLevel::warning ? 1 : 0;
    checks.push_back(Json{
        {"level", level_text(result.level)}, {"code", result.code}, {"message", result.message}});
  }
  Json report = Json::object();
  // Warnings do not affect "ready", not even in strict mode, which changes only the command's exit
  // status.
  report["ready"] = errors == 0;
  report["errors"] = errors;
  report["warnings"] = warnings;
  report["checks"] = std::move(checks);
  return report;
}

// Both output forms come from the same report, so they cannot disagree. The return value is meant
// as an exit status: with no errors and two warnings it is 0, or 1 when `strict` is set.
int run_release_check_command(const fs::path& root, const CommandOptions& options,
                              std::ostream& out) {
  const Json report = release_report(root, ask_git(root));
  if (options.json) {
    out << json_text::dump_pretty(report) << "\n";
  } else {
    out << "Vosketra 发布基线检查\n" << std::string(24, '=') << "\n";
    for (const auto& check : report["checks"]) {
      const std::string level = check["level"].get<std::string>();
      const char* symbol = level == "pass" ? "✓" : level == "warning" ? "!" : "✗";
      out << symbol << " " << check["message"].get<std::string>() << "\n";
    }
    out << std::string(24, '-') << "\n"
        << "阻塞 " << report["errors"].get<int>() << " 项，提醒 " << report["warnings"].get<int>()
        << " 项\n";
  }
  const bool blocked =
      report["errors"].get<int>() > 0 || (options.strict && report["warnings"].get<int>() > 0);
  return blocked ? 1 : 0;
}

}  // namespace vosketra::release_check
