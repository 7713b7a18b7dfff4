/*
 * Tests the commands the shell answers itself: choosing the media folder, reporting on the
 * backend, building media addresses, exporting diagnostics and opening the update page. Most tests
 * share one command state rooted in a temporary folder, with the API token planted there by a fake
 * backend. Environment variables, clock and URI opener are replaced, so results can be compared
 * exactly. Two rules run through the file: user folders are shortened to their variable names
 * where paths are reported for support, and the token must not show up in a media address or an
 * export.
 */
#include "desktop/shell/local_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/media_credential.hpp"
#include "fakes/fake_local_api.hpp"
#include "shell/shell_test_support.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace {

using shell::Json;

constexpr const char* kToken = "tok-Local-3Zp7-LL";

class LocalCommandsTest : public ::testing::Test {
 protected:
  LocalCommandsTest() {
    state.data_root = temp / "com.ostrak.vosketra";
    state.config_path = state.data_root / "config.json";
    state.media_root = temp / "Vosketra-Media";
    state.api_base_url = "http://127.0.0.1:18765";
    writer.write_api_json(state.data_root, kToken);
  }

  std::filesystem::path settings_file() const { return state.data_root / "desktop-settings.json"; }

  TempDir temp;
  // Declared after temp because members are initialised in declaration order and this one uses its
  // path. With APPDATA pointing there, paths below the temporary folder are shown as %APPDATA%/...
  ScopedEnv appdata{"APPDATA", temp.path().string()};
  FakeLocalApi writer;
  shell::CommandState state;
};

TEST_F(LocalCommandsTest, SetMediaRootStoresTheCanonicalFolderInTheSettingsFile) {
  std::filesystem::create_directories(temp / "real");
  std::filesystem::create_directory_symlink(temp / "real", temp / "link");
  // Neither "视频" nor "Clips" exists yet, so the command has to create them, and the path leads
  // through a symbolic link.
  const auto wanted = temp / "link" / "视频" / "Clips";
  // Blanks of every width around it are not part of the folder.
  const Json answer = shell::set_media_root(state, "\u3000 " + wanted.string() + "\t\u00a0\u3000");
  // std::filesystem::canonical throws for a missing path, so this call also proves that the folder
  // was created.
  const auto canonical = std::filesystem::canonical(wanted);
  EXPECT_EQ(canonical, temp.path() / "real" / "视频" / "Clips");
  EXPECT_EQ(answer, Json({{"message", "媒体目录已保存，退出并重新打开 Vosketra 后生效"},
                          {"media_root", canonical.string()},
                          {"restart_required", true},
                          {"existing_files_moved", false}}));
  EXPECT_EQ(read_file(settings_file()),
            "{\n  \"schema_version\": 1,\n  \"media_root\": \"" + canonical.string() + "\"\n}");
  EXPECT_EQ(state.media_root, temp / "Vosketra-Media");  // takes effect at the next start
}

TEST_F(LocalCommandsTest, SetMediaRootRefusesBadChoicesAndKeepsTheFile) {
  write_file(temp / "a-file", "x");
  std::filesystem::create_directories(state.data_root);
  // Not valid settings, just a marker: if a refused choice wrote to the file, the final comparison
  // would see it.
  write_file(settings_file(), "previous");
  // Blank-only input, wide blanks included, is treated like an empty choice and shares its message
  // with relative paths. The disk root and an existing file each get their own text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "请选择有效的绝对媒体目录"},
      {"   ", "请选择有效的绝对媒体目录"},
      {"\u3000\u00a0", "请选择有效的绝对媒体目录"},
      {"Videos/Clips", "请选择有效的绝对媒体目录"},
      {"/", "不能直接使用磁盘根目录，请选择或新建一个文件夹"},
      {(temp / "a-file").string(), "所选媒体路径不是文件夹"},
  };
  for (const auto& [path, text] : cases) {
    // The init-capture is needed because C++17 does not let a lambda capture a structured binding
    // directly.
    EXPECT_EQ(shell_error_of([&, &path = path] { shell::set_media_root(state, path); }), text)
        << path;
  }
  const std::string blocked =
      shell_error_of([&] { shell::set_media_root(state, (temp / "a-file" / "sub").string()); });
  // rfind with position 0 tests for a prefix. The reason after the colon is left open, since its
  // wording may differ between systems.
  EXPECT_EQ(blocked.rfind("无法创建目录 " + (temp / "a-file" / "sub").string() + "：", 0), 0u)
      << blocked;
  EXPECT_EQ(read_file(settings_file()), "previous");
}

TEST_F(LocalCommandsTest, RuntimeRecordShowsTheCellsAndRedactedLogPaths) {
  Json record = shell::backend_runtime(state);
  EXPECT_EQ(record["backend_pid"], nullptr);
  EXPECT_EQ(record["backend_start_error"], nullptr);
  EXPECT_EQ(record["backend_bundled"], false);
  // The data root is reported in full, whereas the two log paths below are shortened.
  EXPECT_EQ(record["data_root"], state.data_root.string());
  EXPECT_EQ(record["startup_timeout_seconds"], 35);
  EXPECT_EQ(record["error_log_path"], "%APPDATA%/com.ostrak.vosketra/logs/desktop-backend.err.log");
  EXPECT_EQ(record["output_log_path"],
            "%APPDATA%/com.ostrak.vosketra/logs/desktop-backend.out.log");
  EXPECT_EQ(record["desktop_version"], "1.1.1");
  EXPECT_EQ(record["api_base_url"], "http://127.0.0.1:18765");

  // The earlier record is a snapshot, so the command is called again after the cells change.
  state.backend_pid->set(1234);
  state.backend_start_error->set("现有后台拒绝重启（409 Conflict）");
  state.backend_executable = temp / "backend" / "vosketra-backend";
  record = shell::backend_runtime(state);
  EXPECT_EQ(record["backend_pid"], 1234);
  EXPECT_EQ(record["backend_start_error"], "现有后台拒绝重启（409 Conflict）");
  // No file was created at that path, so a set executable path is enough to count as bundled.
  EXPECT_EQ(record["backend_bundled"], true);
}

TEST(PathRedaction, WholeComponentsOfTheFirstMatchingFolder) {
  TempDir temp;
  ScopedEnv appdata("APPDATA", (temp / "Roaming").string());
  ScopedEnv local("LOCALAPPDATA", (temp / "Local").string());
  // USERPROFILE is the parent of the other two, so paths under Roaming and Local match two folders
  // and the more specific one must be tried first.
  ScopedEnv profile("USERPROFILE", temp.path().string());
  EXPECT_EQ(shell::redact_user_path(temp / "Roaming" / "x"), "%APPDATA%/x");
  // The folder itself keeps a slash after the variable name, with nothing behind it.
  EXPECT_EQ(shell::redact_user_path(temp / "Roaming"), "%APPDATA%/");
  EXPECT_EQ(shell::redact_user_path(temp / "Local" / "y" / "z"), "%LOCALAPPDATA%/y/z");
  // "Roaming2" starts with the text of the APPDATA folder but is a different component, so it
  // falls through to USERPROFILE.
  EXPECT_EQ(shell::redact_user_path(temp / "Roaming2" / "x"), "%USERPROFILE%/Roaming2/x");
  EXPECT_EQ(shell::redact_user_path("/elsewhere/x"), "/elsewhere/x");
}

// The page gets an address that opens its one file for six hours and never the API token,
// which would open every route to any element of the page that loads it.
TEST_F(LocalCommandsTest, MediaUrlsCarryThePathAndItsOwnCredentialNeverTheToken) {
  ScriptedTime time(std::chrono::seconds(1765785600));
  const std::string path = "/媒体/a b&c.mp4";
  // With the clock fixed, expiry is 1765785600 + 21600 = 1765807200, so the whole address can be
  // predicted.
  const long long expires = 1765785600 + 6 * 3600;
  const std::string url = shell::backend_media_url(state, path, time);
  // The path is form-encoded: the slash becomes %2F, the blank +, and the ampersand %26, which
  // would otherwise start a new parameter. The signature is made over the raw path, not the
  // encoded one.
  EXPECT_EQ(url,
            "http://127.0.0.1:18765/api/media?path=%2F%E5%AA%92%E4%BD%93%2Fa+b%26c.mp4"
            "&expires=" +
                std::to_string(expires) +
                "&signature=" + media_credential::sign(kToken, path, expires));
  EXPECT_EQ(url.find(kToken), std::string::npos);
  // Five hours in, one hour of the six is left, so the credential must still verify.
  EXPECT_TRUE(media_credential::verify(kToken, path, std::to_string(expires),
                                       media_credential::sign(kToken, path, expires),
                                       1765785600 + 5 * 3600));
  // The token comes from this file; without it nothing can be signed, and the caller is told that
  // the backend is still starting.
  std::filesystem::remove(state.data_root / "runtime" / "api.json");
  EXPECT_EQ(shell_error_of([&] { shell::backend_media_url(state, "x", time); }),
            "生产后台正在启动，请稍候");
}

TEST_F(LocalCommandsTest, StartupDiagnosticsHoldFactsButNeverTheToken) {
  std::filesystem::create_directories(state.data_root / "logs");
  // The token is put into a log on purpose: an export that copied log contents would fail the
  // search for it below.
  write_file(state.data_root / "logs" / "desktop-backend.err.log", std::string("token=") + kToken);
  state.backend_start_error->set("生产后台在35秒内未就绪，已停止自动重试");
  ScriptedTime time(std::chrono::seconds(1765785600));
  const Json answer = shell::export_startup_diagnostics(state, time);
  const auto file = state.data_root / "exports" / "Vosketra-startup-diagnostics-1765785600.json";
  EXPECT_EQ(answer, Json({{"message", "启动诊断已导出"},
                          {"path",
                           "%APPDATA%/com.ostrak.vosketra/exports/"
                           "Vosketra-startup-diagnostics-1765785600.json"}}));
  const std::string text = read_file(file);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const Json document = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : document.items()) {
    keys.push_back(item.key());
  }
  // The complete key list is compared, so adding a field to the export breaks this test and makes
  // its author consider what it reveals.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"api_base_url", "arch", "backend_bundled",
                                      "backend_start_error", "desktop_version", "generated_unix",
                                      "logs", "os", "paths", "privacy", "schema_version"}));
  EXPECT_EQ(document["generated_unix"], 1765785600);
  EXPECT_EQ(document["backend_start_error"], "生产后台在35秒内未就绪，已停止自动重试");
  EXPECT_EQ(document["paths"], Json({{"config", "%APPDATA%/com.ostrak.vosketra/config.json"},
                                     {"data_root", "%APPDATA%/com.ostrak.vosketra"},
                                     {"media_root", "%APPDATA%/Vosketra-Media"}}));
  EXPECT_EQ(document["privacy"], "不包含API令牌、账号会话、用户配置内容或日志正文");
  const Json& stderr_record = document["logs"]["stderr"];
  // Six is the length of "token=", and the token adds 17 characters, which makes 23 bytes.
  EXPECT_EQ(stderr_record["bytes"], 6 + std::string(kToken).size());
  EXPECT_EQ(stderr_record["exists"], true);
  // The file system sets this time, not the scripted clock, so just its type can be checked.
  EXPECT_TRUE(stderr_record["modified_unix"].is_number_integer());
  // A log that does not exist still gets its record, with null instead of zero for size and time.
  EXPECT_EQ(document["logs"]["stdout"],
            Json({{"bytes", nullptr},
                  {"exists", false},
                  {"modified_unix", nullptr},
                  {"path", "%APPDATA%/com.ostrak.vosketra/logs/desktop-backend.out.log"}}));

  // A second export in the same second replaces the first.
  state.backend_start_error->set(std::nullopt);
  shell::export_startup_diagnostics(state, time);
  EXPECT_EQ(Json::parse(read_file(file))["backend_start_error"], nullptr);
  // One entry means the second export neither added a numbered copy nor left a temporary file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.data_root / "exports"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(OpenClientUpdate, OpensTheChannelsPageAndReportsFailure) {
  std::vector<std::string> opened;
  bool succeed = true;
  // Captures by reference, so flipping succeed later makes the same opener report failure.
  const shell::UriOpener opener = [&](const std::string& uri) {
    opened.push_back(uri);
    return succeed;
  };
  // The flag picks the target: true opens the store's update page, false the download address.
  // Success is answered with JSON null.
  EXPECT_EQ(shell::open_client_update(true, opener), nullptr);
  EXPECT_EQ(shell::open_client_update(false, opener), nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"ms-windows-store://downloadsandupdates",
                                              shell::client_download_url()}));
  // A Linux seller is sent to the Linux package, never to a Windows installer.
  EXPECT_NE(shell::client_download_url().find("/downloads/Vosketra-Latest-Linux-x86_64.deb"),
            std::string::npos);
  EXPECT_EQ(shell::client_download_url().find("Windows"), std::string::npos);
  succeed = false;
  EXPECT_EQ(shell_error_of([&] { shell::open_client_update(false, opener); }),
            "无法打开安全更新下载地址");
}

TEST(OpenClientUpdate, XdgOpenIsRunAndItsExitCodeCounts) {
  TempDir temp;
  const auto program = temp / "xdg-open";
  write_file(
      program,
      "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\nexit \"${FAKE_EXIT:-0}\"\n");
  ::chmod(program.c_str(), 0755);
  // The temporary folder comes first so that the script shadows an installed xdg-open; the system
  // folders stay because the script calls dirname.
  ScopedEnv path("PATH", temp.path().string() + ":/usr/bin:/bin");
  const auto opener = shell::xdg_uri_opener();
  {
    ScopedEnv exit_code("FAKE_EXIT", "0");
    EXPECT_TRUE(opener("https://example.invalid/x?a=1&b=2"));
    // The ampersand and question mark arrive intact, so the address was passed as a single
    // argument and not split by a shell.
    EXPECT_EQ(read_file(temp / "opened"), "https://example.invalid/x?a=1&b=2");
  }
  {
    ScopedEnv exit_code("FAKE_EXIT", "3");
    EXPECT_FALSE(opener("https://example.invalid/y"));
  }
  // The folder does not exist, so xdg-open cannot be found. The opener was made while PATH still
  // led to it, so the lookup has to happen at call time, and a failed start must return false.
  ScopedEnv no_path("PATH", (temp / "empty").string());
  EXPECT_FALSE(opener("https://example.invalid/z"));
}

}  // namespace
}  // namespace vosketra::testing
