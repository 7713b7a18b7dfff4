/*
 * Carries out shell commands about the local installation: choosing the media folder, reporting
 * runtime state, signing media addresses, exporting diagnostics and opening the update page. Those
 * that need paths or process state read them from the CommandState passed in and do not change it.
 * Results go back as JSON or plain strings, and the failures handled here become a ShellError with
 * a message for the user. A chosen media folder is only saved, so backend_runtime goes on
 * reporting the old one until a restart.
 */
#include "desktop/shell/local_commands.hpp"

#include <system_error>

#include "base/media_credential.hpp"
#include "base/text.hpp"
#include "desktop/shell/runtime_processes.hpp"
#include "desktop/shell/shell_http.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::shell {
namespace {

// An absent value becomes JSON null, so the member stays in the object and readers need not test
// for its presence.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Dumps as the product writes its small JSON files: indented by two, non-ASCII kept, no line
// break after the closing brace.
std::string dump_indented(const Json& value) { return value.dump(2); }

}  // namespace

// A macro supplies the address, so it is fixed at compile time.
std::string client_download_url() { return VOSKETRA_CLIENT_DOWNLOAD_URL; }

// Checks the folder, creates it if needed, resolves it and stores the resolved path. The running
// program keeps its old folder, and files already there are not moved; the answer says both.
Json set_media_root(const CommandState& state, const std::string& path) {
  // A path pasted from a chat or document often carries U+3000 or U+00A0 at its ends.
  const std::filesystem::path chosen(text::trim(path));
  if (chosen.empty() || !chosen.is_absolute()) {
    throw ShellError("请选择有效的绝对媒体目录");
  }
  // Refuses the root itself: / has an empty relative part, while /media has the relative part
  // media and passes.
  if (!chosen.has_relative_path() || chosen.relative_path().empty()) {
    throw ShellError("不能直接使用磁盘根目录，请选择或新建一个文件夹");
  }
  std::error_code error;
  const auto status = std::filesystem::status(chosen, error);
  // A missing path is no error here, because it is created below. Status follows links, so a link
  // to a folder is accepted and one to a file is refused.
  if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    throw ShellError("所选媒体路径不是文件夹");
  }
  // Must come before canonical, which fails on a path that does not exist.
  ensure_directory(chosen);
  // Links and dot parts are resolved, so the stored path can differ from the one typed: with plain
  // folders, /srv/a/../media is stored as /srv/media.
  const std::filesystem::path stored = std::filesystem::canonical(chosen, error);
  if (error) {
    throw ShellError("无法解析所选媒体目录：" + error.message());
  }
  // The settings are saved for this folder, which may not exist yet.
  ensure_directory(state.data_root);
  try {
    // A folder name that is not valid UTF-8 cannot be stored faithfully: refuse it rather than
    // store a replaced, different folder.
    Json(stored.string()).dump();
  } catch (const Json::exception& failure) {
    throw ShellError(std::string("无法生成本机媒体目录设置：") + failure.what());
  }
  try {
    // Atomic, because the next start reads the file and a torn one would be ignored.
    write_desktop_settings(state.data_root, stored.string());
  } catch (const std::exception& failure) {
    throw ShellError(std::string("无法保存本机媒体目录设置：") + failure.what());
  }
  return Json{{"message", "媒体目录已保存，退出并重新打开 Vosketra 后生效"},
              {"media_root", stored.string()},
              {"restart_required", true},
              {"existing_files_moved", false}};
}

Json backend_runtime(const CommandState& state) {
  // Each value is read once into a local, so the test for presence and the value used come from
  // the same read. The two reads are separate and may reflect different moments.
  const auto pid = state.backend_pid->get();
  const auto start_error = state.backend_start_error->get();
  return Json{
      {"data_root", state.data_root.string()},
      {"config_path", state.config_path.string()},
      {"media_root", state.media_root.string()},
      {"backend_bundled", state.backend_executable.has_value()},
      {"api_base_url", state.api_base_url},
      {"backend_pid", pid ? Json(*pid) : Json(nullptr)},
      {"backend_start_error", optional_text(start_error)},
      // Unknown counts as none here: only the restart acts on it, and it refuses on unknown.
      {"recording_rooms", recording_rooms(state.data_root).value_or(0)},
      {"startup_timeout_seconds", kStartupTimeoutSeconds},
      {"output_log_path", redact_user_path(backend_log_path(state.data_root, kOutputLogName))},
      {"error_log_path", redact_user_path(backend_log_path(state.data_root, kErrorLogName))},
      {"desktop_version", std::string(kShellVersion)},
      {"os", "linux"},
      {"arch", "x86_64"},
  };
}

// Builds an address that carries its own permission for a limited time. The token only feeds the
// signature and is not itself put in the query.
std::string backend_media_url(const CommandState& state, const std::string& path,
                              const platform::Clock& clock) {
  const std::string token = read_api_token(state.data_root);
  // Whole seconds since 1970, with the fraction cut off: at 1000.7 s a lifetime of 60 s would give
  // 1060.
  const long long expires = std::chrono::duration_cast<std::chrono::seconds>(
                                (clock.now() + media_credential::kLifetime).time_since_epoch())
                                .count();
  // The signature covers the path as given, before query encoding, and the same expiry number that
  // is sent. Changing either one alone makes the signature no longer match.
  return state.api_base_url + "/api/media?" +
         encode_query({{"path", path},
                       {std::string(media_credential::kExpiresParameter), std::to_string(expires)},
                       {std::string(media_credential::kSignatureParameter),
                        media_credential::sign(token, path, expires)}});
}

// Reports what can be learned about a file and leaves the rest null. A missing file gives exists
// false with null bytes and time; a folder gives exists true with null bytes. The file queries use
// error codes, so a log that vanishes between two of them does not stop the export.
Json file_status_record(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  const bool exists = !error && std::filesystem::exists(status);
  Json bytes = nullptr;
  Json modified = nullptr;
  if (exists) {
    // Size has a portable meaning only for regular files.
    if (std::filesystem::is_regular_file(status)) {
      const auto size = std::filesystem::file_size(path, error);
      if (!error) {
        bytes = size;
      }
    }
    const auto written = std::filesystem::last_write_time(path, error);
    if (!error) {
      // The file clock may count from another epoch than 1970, so the time is converted to the
      // system clock before seconds are taken.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::file_clock::to_sys(written).time_since_epoch())
                               .count();
      // Zero and times before 1970 are reported as null.
      if (seconds > 0) {
        modified = seconds;
      }
    }
  }
  return Json{{"bytes", bytes},
              {"exists", exists},
              {"modified_unix", modified},
              {"path", redact_user_path(path)}};
}

// Writes one JSON file describing the installation. For the logs it records size and time, not
// their text. Unlike backend_runtime, which gives the roots in full, it passes its paths through
// redact_user_path.
Json export_startup_diagnostics(const CommandState& state, const platform::Clock& clock) {
  const std::filesystem::path folder = state.data_root / "exports";
  ensure_directory(folder);
  // The clock is read once, so the file name and generated_unix agree.
  const auto since_epoch = clock.now().time_since_epoch();
  // A negative count would put a minus sign in the file name and a meaningless time in the
  // document.
  if (since_epoch.count() < 0) {
    throw ShellError("系统时间无效：系统时间早于 1970-01-01 00:00:00 UTC");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // At second 5000 the name ends in -5000.json; two exports within the same second get the same
  // name.
  const std::filesystem::path file =
      folder / ("Vosketra-startup-diagnostics-" + std::to_string(seconds) + ".json");
  // Members in ascending byte order of their names.
  const Json document = {
      {"api_base_url", state.api_base_url},
      {"arch", "x86_64"},
      {"backend_bundled", state.backend_executable.has_value()},
      {"backend_start_error", optional_text(state.backend_start_error->get())},
      {"desktop_version", std::string(kShellVersion)},
      {"generated_unix", seconds},
      {"logs",
       {{"stderr", file_status_record(backend_log_path(state.data_root, kErrorLogName))},
        {"stdout", file_status_record(backend_log_path(state.data_root, kOutputLogName))}}},
      {"os", "linux"},
      {"paths",
       {{"config", redact_user_path(state.config_path)},
        {"data_root", redact_user_path(state.data_root)},
        {"media_root", redact_user_path(state.media_root)}}},
      {"privacy", "不包含API令牌、账号会话、用户配置内容或日志正文"},
      {"schema_version", 1},
  };
  std::string text;
  // dump throws on text that is not valid UTF-8, which a Linux path may contain. The text is
  // complete before the file is written, so such a failure leaves no file behind.
  try {
    text = dump_indented(document);
  } catch (const Json::exception& failure) {
    throw ShellError(std::string("无法生成诊断内容：") + failure.what());
  }
  try {
    platform::write_file_atomic(file, text);
  } catch (const std::exception& failure) {
    throw ShellError(std::string("无法写入启动诊断：") + failure.what());
  }
  return Json{{"message", "启动诊断已导出"}, {"path", redact_user_path(file)}};
}

// The returned function holds its own copy of `limit` and can outlive this call. It reports every
// failure as false, so callers have one case to handle.
UriOpener xdg_uri_opener(std::chrono::seconds limit) {
  return [limit](const std::string& uri) {
    try {
      // Streams go to the null device: a browser that xdg-open starts may keep them open
      // long after xdg-open itself has ended.
      platform::SpawnOptions options;
      // The address is an argument of its own, so characters such as & need no shell quoting.
      options.argv = {"xdg-open", uri};
      options.standard_output = platform::StreamSpec::null();
      options.standard_error = platform::StreamSpec::null();
      auto child = platform::ChildProcess::spawn(options);
      // No value means the limit passed first. That counts as failure, as does an exit code other
      // than 0.
      const auto status = child.wait_for(limit);
      return status.has_value() && *status == 0;
    } catch (const std::exception&) {
      return false;
    }
  };
}

// A packaged build is sent to the store page, another build to the download address. The opener is
// passed in, so this function does not depend on how an address is opened.
Json open_client_update(bool packaged, const UriOpener& opener) {
  const std::string target = packaged ? std::string(kStoreUpdatesPage) : client_download_url();
  if (!opener(target)) {
    throw ShellError("无法打开安全更新下载地址");
  }
  // Becomes JSON null: success has nothing to report.
  return nullptr;
}

}  // namespace vosketra::shell
