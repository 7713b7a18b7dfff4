/*
 * Both entry points take the same path: lock, read, parse, force values in the document, create
 * the folders, serialise, and replace the file through a temporary. Creation starts from the
 * template, resets the set-up state and adds the first-launch marker; migration starts from the
 * user's own file, keeps the settings it does not force, and skips the write when nothing changed.
 * The small helpers turn library errors into SetupError with a prefix naming the step. The lock
 * object lives until the entry point returns, so the whole sequence is covered.
 */
#include "desktop/shell/user_config.hpp"

#include <system_error>
#include <utility>

#include "base/config_write_lock.hpp"
#include "base/json_text.hpp"
#include "desktop/shell/shell_error.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::shell {
namespace {

constexpr std::string_view kFirstLaunchMarker = "monitor.paused";
constexpr std::string_view kFirstLaunchText = "first_launch";
constexpr int kUiPort = 18765;
constexpr int kRequestTimeoutSeconds = 180;

// Success leaves `*error` untouched, so callers pass in an empty string and test that, not the
// result: an empty file also returns "" and is only rejected later by the parser. A PlatformError
// without a code is worded as EIO, since code 0 would read as success.
std::string read_bytes(const std::filesystem::path& path, std::string* error) {
  try {
    if (auto text = platform::read_whole_file(path, platform::kConfigurationReadLimit)) {
      // `text` is a named optional, so its content is moved out explicitly instead of copying the
      // whole file.
      return std::move(*text);
    }
    *error = std::make_error_code(std::errc::no_such_file_or_directory).message();
  } catch (const platform::UnreadableFile& unreadable) {
    *error = unreadable.what();  // a pipe, a device, a folder or a huge file, in words
  } catch (const platform::PlatformError& failure) {
    *error =
        std::error_code(failure.code() ? failure.code() : EIO, std::generic_category()).message();
  }
  return {};
}

// The prefix tells the user which file is malformed, the shipped template or their own; the
// parser's message follows it.
ConfigDocument parse_or_throw(const std::string& text, std::string_view prefix) {
  try {
    return json_text::parse_document<ConfigDocument>(text);
  } catch (const nlohmann::json::parse_error& error) {
    throw SetupError(std::string(prefix) + error.what());
  }
}

// Has to run before section() touches the root: operator[] would silently turn a null root into an
// object, and on an array it would throw the library's type error instead of this text.
void require_object_root(const ConfigDocument& document) {
  if (!document.is_object()) {
    throw SetupError("用户配置根节点必须是对象");
  }
}

// The member `key` of `parent`, created as an empty object when missing; `label` names it in
// the error when it is something else.
ConfigDocument& section(ConfigDocument& parent, const std::string& key, std::string_view label) {
  // Only a missing key is filled in; a key that is present with null or another type is an error,
  // so a user's value is not overwritten. The returned reference stays valid while siblings are
  // added, because the object is a std::map, and callers rely on that when they hold several
  // sections at once.
  if (!parent.contains(key)) {
    parent[key] = ConfigDocument::object();
  }
  ConfigDocument& value = parent[key];
  if (!value.is_object()) {
    throw SetupError(std::string(label) + " 配置必须是对象");
  }
  return value;
}

void disable_cloud_fallback(ConfigDocument& document) {
  const auto pointer = ConfigDocument::json_pointer("/transcription/cloud");
  // Checked first because operator[] with a pointer would create the missing levels; a document
  // without this section is left without it.
  if (document.contains(pointer) && document[pointer].is_object()) {
    document[pointer]["fallback_to_local"] = false;
  }
}

// Dumping can throw, for instance on a path that is not valid UTF-8, and both callers do this
// before they open any file for writing.
std::string serialise(const ConfigDocument& document, std::string_view prefix) {
  try {
    return config_text(document);
  } catch (const std::exception& error) {
    throw SetupError(std::string(prefix) + error.what());
  }
}

// The lock is returned by value and lasts as long as the caller's variable, so the result must be
// kept in a named local; a discarded one would be released at once. The prefix makes a timed-out
// wait read as a failure of the operation that needed the lock.
config_write_lock::ConfigWriteLock take_write_lock(const std::filesystem::path& config_path,
                                                   std::chrono::milliseconds wait,
                                                   const std::string& prefix) {
  try {
    return config_write_lock::ConfigWriteLock(config_path, wait);
  } catch (const config_write_lock::ConfigWriteLockError& error) {
    throw SetupError(prefix + error.what());
  }
}

}  // namespace

void ensure_directory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // create_directories reports no error for a folder that already exists, so the outcome is
  // checked as well; if it gave no error but `path` is no folder, the reason shown is
  // not_a_directory.
  if (error || !std::filesystem::is_directory(path)) {
    const std::string reason =
        error ? error.message() : std::make_error_code(std::errc::not_a_directory).message();
    throw SetupError("无法创建目录 " + path.string() + "：" + reason);
  }
}

std::filesystem::path apply_default_paths(ConfigDocument& document, const ConfigRoots& roots) {
  const auto recordings = roots.media_root / "Recordings";
  const auto imports = recordings / "待处理录播";
  const auto outputs = roots.media_root / "成品";
  const auto logs = roots.data_root / "logs";
  const auto runtime = roots.data_root / "runtime";
  const auto models = roots.data_root / "models";
  const auto config_folder = roots.data_root / "config";
  // With media_root /m and data_root /d this makes /m/Recordings, /m/Recordings/待处理录播 and /m/成品,
  // then logs, runtime, models and config under /d. The first failure throws, leaving the folders
  // already made.
  for (const auto& folder : {recordings, imports, outputs, logs, runtime, models, config_folder}) {
    ensure_directory(folder);
  }
  require_object_root(document);
  ConfigDocument& paths = section(document, "paths", "paths");
  // These keys are overwritten even when the user had set them; other keys in the section stay.
  paths["recordings"] = recordings.string();
  paths["imports"] = imports.string();
  paths["outputs"] = outputs.string();
  paths["logs"] = logs.string();
  paths["runtime"] = runtime.string();
  paths["models"] = models.string();
  ConfigDocument& correction = section(document, "correction", "correction");
  correction["learned_vocabulary_file"] = (config_folder / "learned_corrections.json").string();
  // Nested inside `correction`, so the label carries the dotted path to tell the user where the
  // bad value sits.
  ConfigDocument& learning = section(correction, "auto_learning", "correction.auto_learning");
  learning["observation_file"] = (config_folder / "correction_observations.json").string();
  return runtime;
}

void normalize_ui_section(ConfigDocument& document) {
  require_object_root(document);
  ConfigDocument& ui = section(document, "ui", "ui");
  ui["host"] = "127.0.0.1";
  ui["port"] = kUiPort;
  // erase by key does nothing when the key is missing, so no check is needed.
  ui.erase("desktop_port");
}

void normalize_commercial_section(ConfigDocument& document, const ConfigRoots& roots) {
  require_object_root(document);
  ConfigDocument& commercial = section(document, "commercial", "commercial");
  commercial["mode"] = "ostrak_cloud";
  commercial["account_required"] = true;
  commercial["cloud_base_url"] = roots.cloud_base_url;
}

std::string config_text(const ConfigDocument& document) {
  // A root that is not valid UTF-8 must fail here: replaced, it would name another folder.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

void create_user_config(const std::filesystem::path& config_path,
                        const std::filesystem::path& template_path, const ConfigRoots& roots,
                        std::chrono::milliseconds lock_wait) {
  // Taken before the template is read and held to the end, so the marker is written under it too.
  const auto writing = take_write_lock(config_path, lock_wait, "无法写入临时用户配置：");
  std::string read_error;
  const std::string template_text = read_bytes(template_path, &read_error);
  if (!read_error.empty()) {
    throw SetupError("无法读取内置配置 " + template_path.string() + "：" + read_error);
  }
  ConfigDocument document = parse_or_throw(template_text, "内置配置格式错误：");
  const auto runtime = apply_default_paths(document, roots);
  // Changed only where the template has the section; unlike section(), this adds nothing.
  if (document.contains("ui") && document["ui"].is_object()) {
    document["ui"]["open_browser_on_start"] = false;
  }
  if (document.contains("service") && document["service"].is_object()) {
    // wanted_start_at_login reads this member, so a new configuration starts with login start off;
    // a missing member means the same there.
    document["service"]["start_at_login"] = false;
  }
  normalize_ui_section(document);
  ConfigDocument& commercial = section(document, "commercial", "commercial");
  commercial["mode"] = "ostrak_cloud";
  commercial["account_required"] = true;
  // Always reset here, whatever the template says, whereas migrate_user_config carries the stored
  // value over.
  commercial["setup_completed"] = false;
  commercial["cloud_base_url"] = roots.cloud_base_url;
  disable_cloud_fallback(document);
  ensure_directory(config_path.parent_path());
  const std::string text = serialise(document, "无法生成用户配置：");

  // Written through a unique temporary file and renamed, never in place: a backend left
  // running by an earlier start may be reading the folder.
  std::optional<platform::UniqueTempFile> temporary;
  // The content is flushed before commit() renames it, so the final name does not come to point at
  // a half-written file. The two steps have separate handlers to tell a failed write from a failed
  // rename.
  try {
    temporary.emplace(config_path, platform::FileAccess::everyone_reads);
    temporary->write(text);
    temporary->sync_and_close();
  } catch (const platform::PlatformError& error) {
    throw SetupError(std::string("无法写入临时用户配置：") + error.what());
  }
  try {
    temporary->commit();
  } catch (const platform::PlatformError& error) {
    throw SetupError(std::string("无法启用用户配置：") + error.what());
  }
  // Comes after the commit, so a configuration that could not be written leaves no marker; if the
  // marker fails, config.json is already in place.
  try {
    platform::write_file_atomic(runtime / kFirstLaunchMarker, kFirstLaunchText);
  } catch (const platform::PlatformError& error) {
    throw SetupError(std::string("无法初始化首次启动状态：") + error.what());
  }
}

void migrate_user_config(const std::filesystem::path& config_path, const ConfigRoots& roots,
                         std::chrono::milliseconds lock_wait) {
  // Held from the read to the write: a backend writer in between would otherwise be lost.
  const auto writing =
      take_write_lock(config_path, lock_wait, "无法读取用户配置 " + config_path.string() + "：");
  std::string read_error;
  const std::string original = read_bytes(config_path, &read_error);
  if (!read_error.empty()) {
    throw SetupError("无法读取用户配置 " + config_path.string() + "：" + read_error);
  }
  ConfigDocument document = parse_or_throw(original, "用户配置格式错误：");
  require_object_root(document);

  ConfigDocument& app = section(document, "app", "app");
  app["name"] = "Vosketra";
  // Written on each run, so a new shell version alone is enough to change the text and cause a
  // rewrite.
  app["version"] = std::string(VOSKETRA_SHELL_VERSION);

  ConfigDocument& commercial = section(document, "commercial", "commercial");
  // Read before it is written back below. Anything but a boolean counts as not completed: the
  // string "true" becomes false, and so does a missing member.
  const bool setup_completed =
      commercial.contains("setup_completed") && commercial["setup_completed"].is_boolean()
          ? commercial["setup_completed"].get<bool>()
          : false;
  commercial["mode"] = "ostrak_cloud";
  commercial["account_required"] = true;
  commercial["setup_completed"] = setup_completed;
  commercial["cloud_base_url"] = roots.cloud_base_url;
  // A default, not a forced value: a stored 60 stays 60, and only a missing member becomes 180.
  if (!commercial.contains("request_timeout_seconds")) {
    commercial["request_timeout_seconds"] = kRequestTimeoutSeconds;
  }
  if (!commercial.contains("product_name")) {
    commercial["product_name"] = "Vosketra";
  }

  ConfigDocument& ui = section(document, "ui", "ui");
  ui["port"] = kUiPort;
  ui.erase("desktop_port");

  disable_cloud_fallback(document);
  // The returned runtime folder is not needed, since migration writes no first-launch marker.
  apply_default_paths(document, roots);
  normalize_ui_section(document);
  normalize_commercial_section(document, roots);

  const std::string text = serialise(document, "无法生成迁移后的用户配置：");
  // Compared byte for byte with what was read. A file written by an earlier run with the same
  // roots and version matches and is left alone; one edited by hand, say with a line break at the
  // end, differs and is rewritten in the standard form.
  if (text == original) {
    return;
  }
  try {
    platform::write_file_atomic(config_path, text);
  } catch (const platform::PlatformError& error) {
    throw SetupError(std::string("无法保存迁移后的用户配置：") + error.what());
  }
}

}  // namespace vosketra::shell
