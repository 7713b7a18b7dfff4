/*
 * Settles where the backend's folders and files lie, and builds the logger, the tool check and the
 * file helpers on top of that. The environment feeds `fixed`, which computes the roots once under
 * a mutex; the project folders are resolved against them and kept in a small map under a second
 * mutex. Paths come in two forms, with links resolved and as named, so that comparing the two
 * shows whether a link was crossed. export_data_root has to run before the first use of a fixed
 * path, because later changes to the environment are not picked up.
 */
#include "config/utils.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/known_secrets.hpp"
#include "base/local_api_handshake.hpp"
#include "base/numbers.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::utils {
namespace {

namespace fs = std::filesystem;

// Filled as one unit by `fixed`, so the resolved paths and their named twins come from the same
// reading of the environment.
struct FixedPaths {
  fs::path project_root;
  fs::path config_path;
  fs::path core_dir;
  // The same as named, before any link was resolved.
  fs::path named_project_root;
  fs::path named_config_path;
};

// Held while the paths are computed. It is not recursive, so nothing that `fixed` calls may ask
// for PROJECT_ROOT or another fixed path; that would lock it twice.
std::mutex fixed_paths_mutex;
// Empty until the first call of `fixed`. The accessors hand out references into it, so emptying it
// again leaves references taken earlier dangling.
std::optional<FixedPaths> fixed_paths;

// The values are built in a local and moved in at the end, so an exception on the way leaves
// fixed_paths empty and the next call starts again.
const FixedPaths& fixed() {
  std::lock_guard guard(fixed_paths_mutex);
  if (!fixed_paths) {
    FixedPaths paths;
    try {
      paths.core_dir = platform::executable_path().parent_path();
    } catch (const std::exception&) {
      // The working folder stands in when the program's path is unknown. It is read once here, so
      // changing it later has no effect on core_dir.
      paths.core_dir = fs::current_path();
    }
    const auto data_root = platform::get_env_nonblank(kDataRootEnv);
    paths.project_root = data_root ? resolve_path(*data_root) : paths.core_dir;
    // This also reads the record left by export_data_root, so a root that arrives already resolved
    // can still yield the name it came from.
    paths.named_project_root = data_root ? named_installation_root() : paths.core_dir;
    const auto config = platform::get_env_nonblank(kConfigPathEnv);
    paths.config_path = config ? resolve_path(*config) : paths.project_root / "config.json";
    paths.named_config_path = paths.named_project_root / "config.json";
    if (config) {
      // Below the data root it was resolved with the root, and stands for its twin there.
      const auto below = platform::relative_below(named_path(*config), paths.project_root);
      // With the root /data/v named /home/u/link, a configuration at /data/v/etc/c.json gets the
      // twin /home/u/link/etc/c.json. One outside the root keeps its own name.
      paths.named_config_path = below ? paths.named_project_root / *below : named_path(*config);
    }
    fixed_paths = std::move(paths);
  }
  return *fixed_paths;
}

using json_text::member;

// A missing key, a value that is no string and a blank text all come back as an empty string, so
// callers need just one test.
std::string nonblank_string(const Json& section, const char* key) {
  const Json* value = member(section, key);
  if (value == nullptr || !value->is_string()) {
    return {};
  }
  return text::trim(value->get<std::string>());
}

}  // namespace

fs::path resolve_path(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(platform::expand_user(path), error);
  // Work confined below the recordings root reaches its files through the folders it holds;
  // resolving links by name here would lead it wherever a folder swapped for a link points.
  if (auto held = error ? std::nullopt : platform::held_form(absolute)) {
    return *std::move(held);
  }
  const fs::path resolved = fs::weakly_canonical(error ? path : absolute, error);
  // When resolution fails, for example on a loop of links, the path is merely tidied as text and
  // may still contain links.
  return error ? absolute.lexically_normal() : resolved;
}

fs::path named_path(const fs::path& path) {
  const fs::path expanded = platform::expand_user(path);
  std::error_code error;
  const fs::path absolute = fs::absolute(expanded, error);
  // Normalising works on the text alone: /a/b/../c becomes /a/c even where b is a link that leads
  // elsewhere.
  fs::path normal = (error ? expanded : absolute).lexically_normal();
  // The root / has no file name either, but no relative path, so it is left alone. /a/b/.. first
  // becomes /a/ and then /a.
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();  // "a/b/" names the folder "a/b"
  }
  return normal;
}

// Both sides pass through named_path first, so a trailing separator or a /./ in one spelling does
// not count as a link.
bool resolved_through_link(const fs::path& resolved, const fs::path& named) {
  return named_path(resolved) != named_path(named);
}

fs::path named_installation_root(const std::optional<fs::path>& folder) {
  if (folder) {
    return named_path(*folder);
  }
  const auto from_env = platform::get_env_nonblank(kDataRootEnv);
  if (!from_env) {
    return named_path(platform::user_app_data_dir() / APP_IDENTIFIER);
  }
  const fs::path value = named_path(text::trim(*from_env));
  // The record counts only while its first half equals the current data root. With the root
  // /data/v, a record of /data/v, a line end and /home/u/link gives /home/u/link; once the root is
  // set to another folder, the old record is passed over.
  if (const auto record = platform::get_env(kNamedDataRootEnv)) {
    const auto split = record->find('\n');
    if (split != std::string::npos && named_path(record->substr(0, split)) == value) {
      return named_path(record->substr(split + 1));
    }
  }
  return value;
}

// Both variables carry the same resolved text, which is what named_installation_root compares
// before it accepts the record.
void export_data_root(const fs::path& resolved, const fs::path& named) {
  platform::set_env(kNamedDataRootEnv, resolved.string() + "\n" + named_path(named).string());
  platform::set_env(kDataRootEnv, resolved.string());
}

// The configuration file is compared first because it may lie outside the data root, where the
// search below the root would not find its twin.
fs::path named_twin(const fs::path& path) {
  if (path == CONFIG_PATH()) {
    return NAMED_CONFIG_PATH();
  }
  const fs::path named = named_path(path);
  if (const auto below = platform::relative_below(named, PROJECT_ROOT())) {
    return NAMED_PROJECT_ROOT() / *below;
  }
  return named;
}

// Takes its sources in the same order as named_installation_root, so that both describe one
// folder; a change to the order here has to be made there too.
fs::path installation_root(const std::optional<fs::path>& folder) {
  if (folder) {
    return resolve_path(*folder);
  }
  if (const auto from_env = platform::get_env_nonblank(kDataRootEnv)) {
    return resolve_path(text::trim(*from_env));
  }
  return resolve_path(platform::user_app_data_dir() / APP_IDENTIFIER);
}

namespace {

// The project folders of `paths`, each one's text given to `resolve` (which joins a relative
// one to the data root).
ProjectPaths resolve_project_paths(const Json& paths,
                                   const std::function<fs::path(const std::string&)>& resolve);

// The folders of the configurations seen lately, kept by what they are resolved from.
// Resolving them reads every component of every folder's path, and a status request asks for
// them many times over; they change only with the configuration's paths, the data root or the
// home folder.
class KeptProjectPaths {
 public:
  // Looks up under the lock, resolves without it and stores under it again, so slow disk work does
  // not hold up other threads. Two threads that miss on the same key both resolve it; emplace
  // keeps the first entry, and each returns its own result.
  ProjectPaths get(const Json& paths) {
    // The root and the home folder belong to the key because relative and "~" paths depend on
    // them. Any further input to resolve_project_paths that can change must be added here, or an
    // old result would be returned.
    const std::string key = PROJECT_ROOT().string() + '\n' + platform::expand_user("~").string() +
                            '\n' + json_text::dump_compact(paths);
    {
      std::lock_guard guard(mutex_);
      if (const auto found = resolved_.find(key); found != resolved_.end()) {
        return found->second;
      }
    }
    ProjectPaths project = resolve_project_paths(paths, resolve_project_path);
    std::lock_guard guard(mutex_);
    // At 16 entries the whole map is dropped before the new one goes in, so it never grows past
    // 16. A dropped configuration is resolved again at its next request.
    if (resolved_.size() >= kMaximumKept) {
      resolved_.clear();
    }
    resolved_.emplace(key, project);
    return project;
  }

  // The key does not hold CORE_DIR, so after a reset of the fixed paths an entry left in place
  // could still return the old core folder.
  void clear() {
    std::lock_guard guard(mutex_);
    resolved_.clear();
  }

 private:
  static constexpr std::size_t kMaximumKept = 16;
  std::mutex mutex_;
  std::map<std::string, ProjectPaths> resolved_;
};

// A function-local static is built at its first use, and once even when several threads arrive
// together.
KeptProjectPaths& kept_project_paths() {
  static KeptProjectPaths paths;
  return paths;
}

}  // namespace

const fs::path& PROJECT_ROOT() { return fixed().project_root; }
const fs::path& CONFIG_PATH() { return fixed().config_path; }
const fs::path& NAMED_PROJECT_ROOT() { return fixed().named_project_root; }
const fs::path& NAMED_CONFIG_PATH() { return fixed().named_config_path; }
const fs::path& CORE_DIR() { return fixed().core_dir; }

// The first lock is released before the second mutex is taken, so the two are not held together.
void reset_fixed_paths_for_testing() {
  {
    std::lock_guard guard(fixed_paths_mutex);
    fixed_paths.reset();
  }
  kept_project_paths().clear();
}

// Relative text is joined to the data root before resolve_path sees it, which would otherwise take
// it from the working folder.
fs::path resolve_project_path(const std::string& path_text) {
  fs::path path = platform::expand_user(path_text);
  if (!path.is_absolute()) {
    path = PROJECT_ROOT() / path;
  }
  return resolve_path(path);
}

fs::path named_project_path(const std::string& path_text) {
  fs::path path = platform::expand_user(path_text);
  if (!path.is_absolute()) {
    path = NAMED_PROJECT_ROOT() / path;
  }
  return named_path(path);
}

ProjectPaths get_project_paths(const Json& config) {
  return kept_project_paths().get(config.at("paths"));
}

// Worked out afresh at each call, since the kept entries hold resolved folders.
// resolve_project_paths fills in the resolved root, so it is replaced here, while core is the same
// in both forms.
ProjectPaths named_project_paths(const Json& config) {
  ProjectPaths named = resolve_project_paths(config.at("paths"), named_project_path);
  named.root = NAMED_PROJECT_ROOT();
  return named;
}

namespace {

// Serves both the resolved and the named form, which differ in the `resolve` passed in. Defaults
// build on folders set earlier, so recordings must come before imports, and runtime before
// account_runtime.
ProjectPaths resolve_project_paths(const Json& paths,
                                   const std::function<fs::path(const std::string&)>& resolve) {
  auto required = [&](const char* key) {
    // at() throws on a missing key, which is the error get_project_paths promises. A value of
    // another type is turned into text instead of being refused.
    const Json& value = paths.at(key);
    return resolve(value.is_string() ? value.get<std::string>() : json_text::as_text(value));
  };
  auto optional_path = [&](const char* key) -> std::optional<fs::path> {
    const std::string value = nonblank_string(paths, key);
    if (value.empty()) {
      return std::nullopt;
    }
    return resolve(value);
  };
  ProjectPaths project;
  project.root = PROJECT_ROOT();
  project.core = CORE_DIR();
  project.recordings = required("recordings");
  // The default is joined to the recordings folder after that was resolved and does not go through
  // `resolve` itself: /data/v/rec gives /data/v/rec/待处理录播.
  project.imports =
      optional_path("imports").value_or(project.recordings / std::string(kImportsFolderName));
  project.outputs = required("outputs");
  project.logs = required("logs");
  const Json* runtime = member(paths, "runtime");
  project.runtime = resolve(runtime && runtime->is_string() && !runtime->get<std::string>().empty()
                                ? runtime->get<std::string>()
                                : std::string("runtime"));
  project.account_runtime = optional_path("account_runtime").value_or(project.runtime);
  project.exports = optional_path("exports").value_or(resolve("exports"));
  project.cache = optional_path("cache").value_or(resolve("cache"));
  return project;
}

}  // namespace

ProjectPaths ensure_directories(const Json& config) {
  auto project = get_project_paths(config);
  for (const fs::path* folder : {&project.recordings, &project.logs, &project.runtime,
                                 &project.account_runtime, &project.cache}) {
    fs::create_directories(*folder);
  }
  for (const fs::path* folder : {&project.imports, &project.outputs, &project.exports}) {
    create_seller_folder(*folder);
  }
  // ProjectPaths has no field for the models folder, so it is read and resolved here; blank or
  // missing text creates nothing.
  const std::string models = nonblank_string(config.at("paths"), "models");
  if (!models.empty()) {
    fs::create_directories(resolve_project_path(models));
  }
  return project;
}

bool create_seller_folder(const fs::path& folder) noexcept {
  try {
    // The check overwrites the error from creating, so what counts is whether a folder stands
    // there in the end. The catch is needed for exceptions that error codes do not replace, such
    // as a failed allocation, because one leaving a noexcept function would end the process.
    std::error_code error;
    fs::create_directories(folder, error);
    return fs::is_directory(folder, error);
  } catch (...) {
    return false;
  }
}

std::string log_file_name() {
  const auto room_id = platform::get_env_nonblank(kAnchorRoomIdEnv);
  // A process without this variable counts as the owner. Room 42 with owner "0" logs to
  // monitor_42.log; with owner "1" or none it logs to vosket.log.
  const std::string owner = platform::get_env(kProcessorOwnerEnv).value_or("1");
  if (room_id && owner != "1") {
    return "monitor_" + *room_id + ".log";
  }
  return "vosket.log";
}

logging::Logger setup_logger(const Json& config, const std::string& name) {
  // The log folder has to exist before the file sink below is made. An error here leaves the
  // function before the logger is touched.
  const auto paths = ensure_directories(config);
  const Json& app = config.at("app");
  const Json* level_value = member(app, "log_level");
  const auto level = logging::level_from_name(level_value && level_value->is_string()
                                                  ? level_value->get<std::string>()
                                                  : std::string("INFO"));
  std::int64_t max_bytes = 5242880;
  // A fraction is cut to a whole number, and a value that is no number keeps the default. The
  // floor below then turns a setting such as 1000 into 1048576 bytes.
  if (const Json* value = member(app, "log_max_bytes"); value && value->is_number()) {
    max_bytes = value->get<std::int64_t>();
  }
  max_bytes = std::max<std::int64_t>(max_bytes, 1048576);
  std::int64_t backup_count = 3;
  if (const Json* value = member(app, "log_backup_count"); value && value->is_number()) {
    backup_count = value->get<std::int64_t>();
  }
  backup_count = std::max<std::int64_t>(backup_count, 1);

  // Every line this process logs from now on hides the configuration's secrets by value.
  std::vector<std::string> secrets = support_sanitizer::secret_values(config);
  // The token comes from the environment, so it is added by hand to what secret_values finds in
  // the configuration. Both are registered before the new sinks are attached.
  if (auto fixed = platform::get_env(local_api_handshake::kTokenEnv)) {
    secrets.push_back(*fixed);
  }
  known_secrets::remember("config", secrets);

  auto logger = logging::get_logger(name);
  // If the logger was set up before, keeping its sinks would write each line once more per setup.
  logger->sinks().clear();
  if (platform::get_env(kServiceEnv).value_or("") != "1") {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(logging::make_line_formatter());
    logger->sinks().push_back(console);
  }
  auto file = logging::make_shared_rotating_sink(paths.logs / log_file_name(),
                                                 static_cast<std::uint64_t>(max_bytes),
                                                 static_cast<int>(backup_count));
  file->set_formatter(logging::make_line_formatter());
  logger->sinks().push_back(file);
  logger->set_level(level);
  // trace is the lowest level, so each message written is flushed at once and the last lines
  // before a crash do not stay in a buffer.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// No version and both flags false means not found, which also covers an exception and a command
// given with a slash. add_tool_issue turns these outcomes into its messages.
CommandVersion check_command_version(const std::string& command,
                                     std::chrono::milliseconds timeout) {
  try {
    const auto program = platform::find_program(command);
    if (!program || command.find('/') != std::string::npos) {
      return {};
    }
    auto options = subprocess_no_window_kwargs();
    options.argv = {program->string(), "-version"};
    const auto result = platform::run_capture(options, timeout);
    if (result.timed_out) {
      return {std::nullopt, true};
    }
    if (result.exit_status != 0) {
      return {std::nullopt, false, true};
    }
    std::string output = text::trim(text::sanitize_utf8(result.standard_output));
    if (output.empty()) {
      output = text::trim(text::sanitize_utf8(result.standard_error));
    }
    if (output.empty()) {
      return {std::nullopt, false, true};
    }
    // trim also takes off a carriage return before the line end. For ffmpeg, "ffmpeg version 6.1"
    // passes in any letter case and is returned as printed; any other opening counts as failed.
    const std::string first_line = text::trim(output.substr(0, output.find('\n')));
    const std::string prefix = text::to_lower(command + " version ");
    if (text::to_lower(first_line).rfind(prefix, 0) != 0) {
      return {std::nullopt, false, true};
    }
    return {first_line, false};
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> command_version(const std::string& command,
                                           std::chrono::milliseconds timeout) {
  return check_command_version(command, timeout).version;
}

namespace {

// "未找到FFmpeg", or that it answered too slowly, for a tool that gave no version.
void add_tool_issue(Json& issues, const CommandVersion& check, std::string_view tool,
                    std::chrono::milliseconds limit) {
  if (check.version) {
    return;
  }
  if (check.timed_out) {
    // The limit is cut to whole seconds, so 30000 ms reads as 30 and 1500 ms as 1.
    issues.push_back(fmt::format("{}响应过慢：{}秒内没有完成版本检查，电脑可能过于繁忙，请稍后重试",
                                 tool,
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  } else if (check.failed) {
    issues.push_back(
        fmt::format("{}无法正常运行：版本检查没有成功，程序可能已损坏，请重新安装客户端", tool));
  } else {
    issues.push_back(fmt::format("未找到{}", tool));
  }
}

}  // namespace

Json check_environment(std::chrono::milliseconds tool_limit) {
  Json report = Json::object();
  // Side by side: on a busy machine each check can take many seconds, and a monitor's start
  // waits for both.
  auto ffprobe_check =
      std::async(std::launch::async, [&] { return check_command_version("ffprobe", tool_limit); });
  const CommandVersion ffmpeg_check = check_command_version("ffmpeg", tool_limit);
  // The other thread uses tool_limit by reference, so it has to finish before this function
  // returns; get() waits for it, as the future's destructor would on an exception.
  const CommandVersion ffprobe_result = ffprobe_check.get();
  const auto& ffmpeg = ffmpeg_check.version;
  const auto& ffprobe = ffprobe_result.version;
  Json issues = Json::array();
  add_tool_issue(issues, ffmpeg_check, "FFmpeg", tool_limit);
  add_tool_issue(issues, ffprobe_result, "FFprobe", tool_limit);
  report["ok"] = issues.empty();
  report["issues"] = issues;
  report["ffmpeg"] = ffmpeg ? Json(*ffmpeg) : Json(nullptr);
  report["ffprobe"] = ffprobe ? Json(*ffprobe) : Json(nullptr);
  report["runtime_version"] =
      std::string("C++ ") + std::to_string(__cplusplus) + ", GCC " + __VERSION__;
  std::string executable;
  try {
    executable = platform::executable_path().string();
  } catch (const std::exception&) {
  }
  report["executable"] = executable;
  return report;
}

// Replaces unwanted bytes with underscores, then collapses whitespace: "a:b?" becomes "a_b_".
// Different inputs can end up with the same name, so a caller that needs distinct names must add
// something of its own.
std::string safe_filename(std::string_view input) {
  const std::string clean = text::sanitize_utf8(input);
  std::string replaced;
  replaced.reserve(clean.size());
  for (std::size_t index = 0; index < clean.size(); ++index) {
    const char ch = clean[index];
    const auto byte = static_cast<unsigned char>(ch);
    // The C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F); U+0085 is whitespace and collapses.
    if (byte == 0xC2 && index + 1 < clean.size()) {
      const auto next = static_cast<unsigned char>(clean[index + 1]);
      if (next >= 0x80 && next <= 0x9F && next != 0x85) {
        // One underscore replaces both bytes; keeping the second alone would leave invalid UTF-8.
        replaced.push_back('_');
        ++index;
        continue;
      }
    }
    // Bytes of multi-byte characters are 0x80 or higher, so they match no case and reach the
    // default unchanged.
    switch (ch) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        replaced.push_back('_');
        break;
      default:
        // Control characters would make a folder name that tools and users cannot type.
        const bool whitespace = ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
        replaced.push_back((byte < 0x20 && !whitespace) || byte == 0x7F ? '_' : ch);
    }
  }
  std::string result = text::collapse_whitespace(replaced);
  // A name of dots only would name this folder or its parent, escaping the roots.
  if (result.empty() || result.find_first_not_of('.') == std::string::npos) {
    return "unnamed";
  }
  return result;
}

Json read_json(const fs::path& path, std::size_t max_bytes) {
  return json_text::read_file(path, max_bytes);
}

// The caller cannot tell a broken file from a missing one; read_json is the one to use where that
// matters.
Json read_optional_json_object(const fs::path& path, std::size_t max_bytes) {
  const auto facts = platform::file_facts(path);
  if (!facts || facts->kind != platform::EntryKind::regular) {
    return Json::object();
  }
  try {
    Json value = json_text::read_file(path, max_bytes);
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

fs::path atomic_write_text(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  platform::UniqueTempFile temp(path, platform::FileAccess::everyone_reads);
  temp.write(content);
  // The content is synced before the replace, so a crash in between leaves the old content under
  // the final name, not a half-written one.
  temp.sync_and_close();
  // Refusals that may pass are tried again, and other errors are thrown at once. The pauses grow
  // by 5 ms up to 50 ms, so the 19 pauses add up to 275 + 450 = 725 ms before the twentieth
  // refusal is thrown.
  for (int attempt = 1;; ++attempt) {
    try {
      temp.commit();
      return path;
    } catch (const platform::PlatformError& error) {
      const bool refused = error.code() == EACCES || error.code() == EPERM || error.code() == EBUSY;
      if (!refused || attempt >= 20) {
        throw;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.005 * attempt, 0.05)));
    }
  }
}

// The value is turned into text before a file is touched, so a failure there leaves the old file
// as it was.
fs::path write_json(const fs::path& path, const Json& value) {
  return atomic_write_text(path, json_text::dump_pretty(value));
}

void write_json_quietly(const fs::path& path, const Json& value) {
  try {
    write_json(path, value);
  } catch (const std::exception&) {
    // The failure being reported is the one the caller must see.
  }
}

// Takes a ratio or a plain number: "24000/1001" gives 23.976, while "25fps" and "1/0" give 0.0. A
// caller must therefore test for zero before dividing by the result.
double parse_frame_rate(const Json& value) {
  std::string textual = value.is_string() ? value.get<std::string>() : json_text::as_text(value);
  textual = text::trim(textual);
  if (textual.empty() || textual == "0/0" || textual == "N/A") {
    return 0.0;
  }
  auto parse_number = [](const std::string& part) -> std::optional<double> {
    const std::string trimmed = text::trim(part);
    if (trimmed.empty()) {
      return std::nullopt;
    }
    // Decimal notation only: strtod would also take hexadecimal ("0x1E") and follow the
    // process locale's decimal separator.
    std::string_view digits(trimmed);
    // from_chars refuses a leading plus, so one is dropped. "+-5" keeps its plus and is refused
    // for it.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
      digits.remove_prefix(1);
    }
    double number = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text has to be used up. from_chars also reads "inf" and "nan", which isfinite
    // turns away.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(number)) {
      return std::nullopt;
    }
    return number;
  };
  // The split is at the first slash, so "30/1/2" leaves "1/2" as the denominator, which is no
  // number, and the result is 0.0.
  const auto slash = textual.find('/');
  if (slash != std::string::npos) {
    const auto numerator = parse_number(textual.substr(0, slash));
    const auto denominator = parse_number(textual.substr(slash + 1));
    if (!numerator || !denominator || *denominator == 0.0) {
      return 0.0;
    }
    return numbers::round_decimals(*numerator / *denominator, 3);
  }
  const auto number = parse_number(textual);
  return number ? numbers::round_decimals(*number, 3) : 0.0;
}

// A child that reads standard input meets its end at once instead of waiting for, or taking, this
// process's input. The caller fills in argv, as check_command_version does.
platform::SpawnOptions subprocess_no_window_kwargs() {
  platform::SpawnOptions options;
  options.standard_input = platform::StreamSpec::null();
  return options;
}

}  // namespace vosketra::utils
