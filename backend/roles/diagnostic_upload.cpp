/*
 * Turns a reported failure into a small JSON state file and an in-memory report, then uploads a
 * diagnostic bundle for it from one detached worker thread. The state file is the lasting record:
 * registration writes it before queuing, each upload run updates it, and a later start reads the
 * folder again to queue what is still unsent. The in-memory queue, guarded by one mutex, holds
 * only this process's work, and its id set covers an event from queuing until its upload run ends.
 * At process end, finish_uploads stops the worker from starting more reports and waits a limited
 * time for the running one.
 */
#include "roles/diagnostic_upload.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/consumer_diagnostics.hpp"
#include "base/digest.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/utils.hpp"
#include "roles/support_bundle.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::diagnostic_upload {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCategoryCharacters = 48;
constexpr std::string_view kDefaultCategory = "client_failure";

struct CategoryRule {
  std::string_view category;
  std::vector<std::string_view> markers;
};

// Rule order decides ties, because the first rule with a match wins: a text holding both "render"
// and "ffmpeg" is a final_video_failure. Markers are plain substrings compared with lower-cased
// text, so a new marker must be lower case itself.
const std::vector<CategoryRule>& category_rules() {
  static const std::vector<CategoryRule> rules = {
      {"subtitle_failure", {"transcri", "subtitle", "asr", "字幕", "转写"}},
      {"final_video_failure", {"render", "publish", "成片", "渲染", "发布"}},
      {"live_source_failure", {"douyin", "live_source", "直播源", "源检测"}},
      {"backend_failure", {"backend", "supervisor", "local_api", "后台", "本地接口"}},
      {"recording_failure", {"record", "ffmpeg", "录制", "录播"}},
  };
  return rules;
}

// Expects text that is already lower-cased. An empty result means no rule matched. The returned
// view points into the static rule table, so it stays valid after the call.
std::string_view matching_category(std::string_view folded) {
  for (const auto& rule : category_rules()) {
    for (const auto marker : rule.markers) {
      if (folded.find(marker) != std::string_view::npos) {
        return rule.category;
      }
    }
  }
  return {};
}

// One queue, one set of queued event ids and one worker per process; the id set keeps an
// event from being queued twice while its report waits or uploads. Never destroyed: the
// worker outlives static destruction at process exit.
struct ReportQueue {
  // Guards the other fields, including the environment.
  std::mutex mutex;
  // Shared by two kinds of waiter, the worker looking for a report and finish_uploads looking for
  // the end of an upload, which is why the code uses notify_all.
  std::condition_variable changed;
  std::set<std::string> queued_ids;
  std::deque<FailureReport> reports;
  UploadEnvironment environment;
  bool worker_running = false;
  bool uploading = false;  // the worker is running a report
  bool finishing = false;  // the process is ending: no report is started any more
};

ReportQueue& report_queue() {
  static auto* queue = new ReportQueue();
  return *queue;
}

void upload_worker() {
  platform::set_current_thread_name("vosketra-diagnostic-upload");
  auto& queue = report_queue();
  while (true) {
    FailureReport report;
    UploadEnvironment environment;
    {
      std::unique_lock lock(queue.mutex);
      // Three conditions hold the worker back, so a change to one that could release it needs a
      // notify: enqueue does so for a new report, set_upload_environment for a cleared pause.
      queue.changed.wait(lock, [&] {
        return !queue.reports.empty() && !queue.environment.paused && !queue.finishing;
      });
      // The report is taken and uploading is set under the same lock, so finish_uploads cannot see
      // a moment where the report has left the queue but does not yet count as running.
      report = std::move(queue.reports.front());
      queue.reports.pop_front();
      // A copy, so that replacing the environment during an upload affects only the next report.
      environment = queue.environment;
      queue.uploading = true;
    }
    // Runs without the lock, so registering another failure does not wait for the network. The
    // outcome is dropped here because the state file records it.
    upload_report(report, environment);
    std::lock_guard lock(queue.mutex);
    // From here the same event may be queued again. If it was uploaded, queue_failure_diagnostic
    // stops it by the status in the state file; if it failed, a new registration gives it another
    // run.
    queue.queued_ids.erase(report.event_id);
    queue.uploading = false;
    queue.changed.notify_all();
  }
}

// Inserting the id is the claim on the event: a second caller with the same id gets false and
// changes nothing. The worker thread is started on first use.
bool enqueue(FailureReport report) {
  auto& queue = report_queue();
  std::lock_guard lock(queue.mutex);
  if (!queue.queued_ids.insert(report.event_id).second) {
    return false;
  }
  if (!queue.worker_running) {
    try {
      // Started while the mutex is held, so the new thread blocks at its first lock until the
      // report below is in the queue. Nobody joins it; finish_uploads watches the uploading flag
      // instead.
      std::thread(upload_worker).detach();
      queue.worker_running = true;
    } catch (const std::system_error&) {
      // Without a thread the report still has its state file; the next start resumes it.
      queue.queued_ids.erase(report.event_id);
      return false;
    }
  }
  queue.reports.push_back(std::move(report));
  queue.changed.notify_all();
  return true;
}

// A shallow copy: the report keeps the configuration as it was when the failure happened.
FailureReport make_report(const Json& config, std::string id, std::string category,
                          std::string public_error, fs::path state_path) {
  return {config, std::move(id), std::move(category), std::move(public_error),
          std::move(state_path)};
}

void log_warning(const logging::Logger& logger, std::string_view message) {
  if (logger) {
    logger->warn(message);
  }
}

// Only the boolean false turns registration off. A missing section, a missing flag, or a value
// such as 0 or "false" leaves it on.
bool registration_disabled(const Json& config) {
  const auto section = config.find("diagnostics");
  if (section == config.end() || !section->is_object()) {
    return false;
  }
  const auto flag = section->find("auto_upload_failures");
  return flag != section->end() && flag->is_boolean() && !flag->get<bool>();
}

// The state folder, created with its parents.
fs::path ensure_state_folder(const Json& config) {
  const fs::path folder = state_folder(config);
  fs::create_directories(folder);
  return folder;
}

struct StateFile {
  fs::path path;
  fs::file_time_type modified;
};

// The folder's *.json files; a file that cannot be examined is left out.
std::vector<StateFile> state_files(const fs::path& folder) {
  std::vector<StateFile> files;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and an error midway ends the walk with the
  // files found so far; neither throws.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") {
      continue;
    }
    // Kept apart from the iteration's error, so a file that vanishes between listing and
    // examination is skipped without ending the loop.
    std::error_code stat_error;
    const auto modified = fs::last_write_time(path, stat_error);
    if (!stat_error && fs::is_regular_file(path, stat_error)) {
      files.push_back({path, modified});
    }
  }
  return files;
}

// An event id names the state file and the working folder: only the 64 lowercase hex
// digits of a digest may, so a state file cannot point a folder anywhere else.
bool is_event_id(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// Takes the queue mutex itself, so it must not be called with that mutex held.
bool queued_here(const std::string& id) {
  auto& queue = report_queue();
  std::lock_guard lock(queue.mutex);
  return queue.queued_ids.count(id) > 0;
}

// The bundles (and their unfinished .partial files) that a process ending during an upload
// left in the working folders; an empty folder goes too. The folders of events this process
// has queued are its own uploads' and stay. Links are never followed.
void remove_upload_leftovers(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code stat_error;
    const fs::path working_folder = it->path();
    const std::string id = working_folder.filename().string();
    // symlink_status looks at the link itself, so a link named like an event id is not taken for a
    // directory and its target is left alone.
    if (!is_event_id(id) || !fs::is_directory(fs::symlink_status(working_folder, stat_error)) ||
        queued_here(id)) {
      continue;
    }
    std::error_code inner_error;
    for (fs::directory_iterator file(working_folder, inner_error), last;
         !inner_error && file != last; file.increment(inner_error)) {
      const fs::path leftover = file->path();
      // extension() gives only the last suffix, so "a.zip.partial" is matched as ".partial".
      const std::string extension = leftover.extension().string();
      std::error_code ignored;
      if ((extension == ".zip" || extension == ".partial") &&
          fs::is_regular_file(fs::symlink_status(leftover, ignored))) {
        fs::remove(leftover, ignored);
      }
    }
    std::error_code ignored;
    fs::remove(working_folder, ignored);  // only when empty
  }
}

// Counts by modification time, not by creation: a state file that an upload attempt has just
// rewritten counts again, even if its event is older than an hour.
std::size_t files_modified_within_last_hour(const fs::path& folder) {
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto files = state_files(folder);
  return static_cast<std::size_t>(std::count_if(
      files.begin(), files.end(), [&](const StateFile& file) { return file.modified >= cutoff; }));
}

// Creates the state file only when it does not exist: two processes registering the same
// new event end up with one file. False when it could not be created for another reason.
bool create_state_file(const fs::path& path, const std::string& id, const std::string& category) {
  Json state = {{"schema_version", 1},
                {"event_id", id},
                {"category", category},
                {"status", "queued"},
                {"created_at", time_text::utc_iso_now()},
                {"attempts", 0}};
  // The "x" mode makes fopen fail when the file exists, so checking and creating are one step and
  // an existing state is not overwritten. The existence test after a failure tells that case,
  // which counts as success, from a real error.
  std::FILE* file = std::fopen(path.c_str(), "wx");
  if (file == nullptr) {
    std::error_code error;
    return fs::exists(path, error);
  }
  const std::string content = json_text::dump_pretty(state);
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // Buffered data may reach the disk only on closing, so a full disk can show up here after fwrite
  // has reported success. Both results must be good.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::error_code ignored;
    // A truncated file must not stay: the next registration would find the name taken and accept
    // the broken file as an existing one.
    fs::remove(path, ignored);
    return false;
  }
  return true;
}

}  // namespace

std::string failure_category(std::string_view stage, std::string_view error) {
  // The whole rule table is tried on the stage before the error is looked at. Stage "ffmpeg" with
  // error "render failed" gives recording_failure, although the render rule stands earlier in the
  // table.
  for (const auto value : {stage, error}) {
    const auto category = matching_category(text::to_lower(text::sanitize_utf8(value)));
    if (!category.empty()) {
      return std::string(category);
    }
  }
  return std::string(kDefaultCategory);
}

// For example, " Render Failed: 录制!" is trimmed and folded to "render failed: 录制!", becomes
// "render_failed_", and ends as "render_failed". An underscore in the input is an allowed
// character and ends a run, so "a _ b" becomes "a___b".
std::string normalize_category(std::string_view category) {
  const std::string folded = text::to_lower(text::trim(text::sanitize_utf8(category)));
  std::string normalized;
  bool in_run = false;
  for (const char ch : folded) {
    const bool allowed =
        (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (allowed) {
      normalized.push_back(ch);
      in_run = false;
    } else if (!in_run) {
      // Every byte of a multi-byte character falls here, so a run stays one "_".
      normalized.push_back('_');
      in_run = true;
    }
  }
  const auto first = normalized.find_first_not_of("_-");
  if (first == std::string::npos) {
    return std::string(kDefaultCategory);
  }
  // The length counts both ends: for "__ab-" first is 2 and the last kept position is 3, so two
  // characters remain, "ab".
  normalized = normalized.substr(first, normalized.find_last_not_of("_-") - first + 1);
  // Only ASCII is left at this point, so a cut by bytes cannot split a character.
  normalized.resize(std::min(normalized.size(), kMaxCategoryCharacters));
  return normalized;
}

std::string event_id(std::string_view normalized_category, std::string_view event_key) {
  std::string input(normalized_category);
  // The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would hash the
  // same. A normalised category cannot contain a NUL. The same key under two categories makes two
  // events.
  input.push_back('\0');
  input.append(text::sanitize_utf8(event_key));
  return digest::sha256_hex(input);
}

fs::path state_folder(const Json& config) {
  return utils::get_project_paths(config).account_runtime / kStateFolderName;
}

// The state file is written before the report is queued, so a process that ends before the upload
// leaves something to resume. Two checks stop duplicates: the "uploaded" status on disk, which
// holds across processes, and the id set in enqueue, which covers this process only.
bool queue_failure_diagnostic(const Json& config, std::string_view category,
                              std::string_view event_key, std::string_view error,
                              const logging::Logger& logger) {
  try {
    if (registration_disabled(config)) {
      return false;
    }
    const std::string normalized = normalize_category(category);
    const std::string id = event_id(normalized, event_key);
    fs::path folder;
    try {
      folder = ensure_state_folder(config);
    } catch (const std::exception&) {
      log_warning(logger, "无法登记自动诊断上报");
      return false;
    }
    const fs::path state_path = folder / (id + ".json");
    const Json state = utils::read_optional_json_object(state_path);
    const auto status = state.find("status");
    if (status != state.end() && status->is_string() && status->get<std::string>() == "uploaded") {
      return false;
    }
    // An empty state is treated as a new event. A known event that is queued or failed skips both
    // the hourly limit and the file creation and goes straight to the queue.
    if (state.empty()) {
      // The new file is not there yet when the count is taken: with 29 recent files this event
      // becomes the thirtieth, and with 30 it is refused.
      if (files_modified_within_last_hour(folder) >= kMaxReportsPerHour) {
        log_warning(logger, "自动诊断上报已合并高频失败；最近诊断包会包含完整任务摘要");
        return false;
      }
      if (!create_state_file(state_path, id, normalized)) {
        log_warning(logger, "无法登记自动诊断上报");
        return false;
      }
    }
    // The error text lives only in the queued report and is not written to the state file, which
    // is why a resumed report carries the fixed kResumedPublicError instead.
    const bool queued = enqueue(make_report(
        config, id, normalized,
        consumer_diagnostics::sanitize_consumer_error(logging::loggable_text(error)), state_path));
    if (queued && logger) {
      logger->info("已在后台登记失败诊断：{}", normalized);
    }
    return queued;
  } catch (const std::exception&) {
    // Registration runs inside the caller's failure handling; it must never add a failure.
    log_warning(logger, "无法登记自动诊断上报");
    return false;
  }
}

int resume_pending_failure_diagnostics(const Json& config, const logging::Logger& logger,
                                       int limit) {
  // Declared outside the try block so that reports queued before an exception are still counted
  // and logged.
  int queued = 0;
  try {
    const fs::path folder = ensure_state_folder(config);
    // Runs before this call queues anything, so the bundles it removes cannot belong to the
    // reports resumed below.
    remove_upload_leftovers(folder);
    auto files = state_files(folder);
    // Oldest first, so when more files are pending than the limit allows, those nearest to the age
    // cutoff get their turn first.
    std::stable_sort(files.begin(), files.end(), [](const StateFile& a, const StateFile& b) {
      return a.modified < b.modified;
    });
    const auto cutoff =
        fs::file_time_type::clock::now() - std::chrono::hours(kPendingRetentionHours);
    for (const auto& file : files) {
      // The limit counts only reports really queued; files skipped below do not use it up.
      if (queued >= limit) {
        break;
      }
      const Json state = utils::read_optional_json_object(file.path);
      const std::string status = state.value("status", Json()).is_string()
                                     ? state["status"].get<std::string>()
                                     : std::string();
      // Age is measured from the last modification, so every recorded attempt renews the 48 hours:
      // an event registered 50 hours ago and last tried 10 hours ago is still resumed. A status
      // that is missing or not a string reads as empty and is skipped.
      if ((status != "queued" && status != "failed") || file.modified < cutoff) {
        continue;
      }
      const auto stored_id = state.find("event_id");
      // Falls back to the file name, since registration names the file after the event id.
      // Whichever source is used must pass is_event_id, because upload_report builds its working
      // folder from it.
      std::string id = stored_id != state.end() && stored_id->is_string() &&
                               !stored_id->get<std::string>().empty()
                           ? stored_id->get<std::string>()
                           : file.path.stem().string();
      if (!is_event_id(id)) {
        continue;
      }
      const auto stored_category = state.find("category");
      // Normalised again, because the file may hold any string by now; one that is missing or of
      // another type becomes the default category.
      std::string category = stored_category != state.end() && stored_category->is_string()
                                 ? normalize_category(stored_category->get<std::string>())
                                 : std::string(kDefaultCategory);
      // Returns false for an event this process has already queued, so calling this function again
      // does not queue it twice.
      if (enqueue(make_report(config, std::move(id), std::move(category),
                              std::string(kResumedPublicError), file.path))) {
        ++queued;
      }
    }
  } catch (const std::exception&) {
    // Resuming runs during the supervisor's start, which must go on without it.
  }
  if (queued > 0 && logger) {
    logger->info("已恢复{}个待上传诊断", queued);
  }
  return queued;
}

namespace {

// The name the uploader's warnings give an error: the product's own type name, else the kind.
std::string error_type_name(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    return own->type_name();
  }
  if (dynamic_cast<const fs::filesystem_error*>(&error) != nullptr) {
    return "FileSystemError";
  }
  return "UnknownError";
}

// The uploader's warnings go to standard error as bare text, never into the backend log.
void warn(std::string_view message, const std::string& type_name) {
  std::cerr << message << type_name << std::endl;
}

std::string read_bundle(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) {
    // Thrown as a filesystem_error so that error_type_name reports it as "FileSystemError".
    throw fs::filesystem_error("无法读取自动诊断包", path,
                               std::make_error_code(std::errc::io_error));
  }
  std::string bytes((std::istreambuf_iterator<char>(input)), {});
  if (input.bad()) {
    throw fs::filesystem_error("无法读取自动诊断包", path,
                               std::make_error_code(std::errc::io_error));
  }
  return bytes;
}

// Gives an empty string when the configuration has no app object or no version in it; a longer
// version is cut to 64.
std::string client_version(const Json& config) {
  const Json& app = json_text::member_or_null(config, "app");
  const Json* version = app.is_object() ? json_text::member(app, "version") : nullptr;
  return version == nullptr ? std::string() : text::cut(json_text::as_text(*version), 64);
}

// A report carries its workspace's data, so it goes out only under the account that
// workspace belongs to, never under one signed in since (nor for a workspace of no account).
// Returns that account's user id, which the call then expects of the stored session.
std::string report_account(const Json& config) {
  const std::string user_id = account_session::session_user_id(account_session::load_session());
  if (user_id.empty()) {
    throw cloud_gateway::CloudGatewayError("请先登录Vosketra账号");
  }
  const std::string key =
      json_text::text_or(json_text::object_or_empty(config, "account_workspace"), "key");
  if (key != account_workspace::workspace_key(user_id)) {
    throw cloud_gateway::CloudGatewayError("登录账号已切换，已取消旧账号操作");
  }
  return user_id;
}

// One attempt: the cloud must echo the event id, or the bundle is not known to have arrived.
void send_once(cloud_gateway::CloudGateway& gateway, const Json& config, const Json& body,
               const std::string& id) {
  cloud_gateway::RequestOptions options;
  options.retry_auth = true;
  // Repeating is left to the loop in upload_report; retries in the transport as well would
  // multiply the attempts.
  options.transport_attempts = 1;
  options.read_timeout_seconds = kUploadReadTimeoutSeconds;
  // The session is loaded anew for each attempt, because the user may sign out or switch accounts
  // during the back-off.
  options.expected_user_id = report_account(config);
  const Json reply = gateway.request("POST", std::string(kUploadPath), body, options);
  const Json* echoed = json_text::member(reply, "event_id");
  if (echoed == nullptr || json_text::as_text(*echoed) != id) {
    throw cloud_gateway::CloudGatewayError("诊断接收确认无效");
  }
}

}  // namespace

void set_upload_environment(UploadEnvironment environment) {
  auto& queue = report_queue();
  std::lock_guard lock(queue.mutex);
  queue.environment = std::move(environment);
  queue.changed.notify_all();
}

int finish_uploads_at_exit(int status) {
  // A failure diagnostic still uploading uses the static objects that returning from main
  // destroys, and would turn a clean end into a crash.
  if (!finish_uploads(kUploadWaitAtExit)) {
    std::cout.flush();
    std::cerr.flush();
    // _Exit runs no static destructors or atexit handlers and need not flush streams, hence the
    // explicit flushes before it.
    std::_Exit(status);
  }
  return status;
}

bool finish_uploads(std::chrono::milliseconds wait) {
  auto& queue = report_queue();
  std::unique_lock lock(queue.mutex);
  // Nothing resets this flag, so the stop is final for the process. Reports may still be
  // registered afterwards, but the worker does not start them.
  queue.finishing = true;
  // The wait releases the mutex, which the worker needs in order to clear uploading. With no
  // upload running it returns true at once; otherwise the result is the state of the flag when the
  // wait ends.
  return queue.changed.wait_for(lock, wait, [&] { return !queue.uploading; });
}

UploadOutcome upload_report(const FailureReport& report, const UploadEnvironment& environment) {
  Json state = Json::object();
  // Merges the updates into the state read at the start and writes the whole object, so earlier
  // fields such as created_at survive each change of status.
  const auto rewrite = [&](const Json& updates) {
    for (const auto& [key, value] : updates.items()) {
      state[key] = value;
    }
    utils::write_json(report.state_path, state);
  };
  const fs::path working_folder = report.state_path.parent_path() / report.event_id;
  std::optional<fs::path> bundle;
  // Holds until the bundle is built, read, size-checked and encoded; only then does a failure
  // count as upload_failed.
  UploadOutcome outcome = UploadOutcome::generation_failed;
  try {
    state = utils::read_optional_json_object(report.state_path);
    fs::create_directories(working_folder);
    const Json trigger = {{"event_id", report.event_id},
                          {"category", report.category},
                          {"error", report.public_error},
                          {"automatic_upload", true}};
    bundle = environment.build_bundle
                 ? environment.build_bundle(report.config, working_folder, trigger)
                 : support_bundle::create_support_bundle(report.config, working_folder, trigger);
    const std::string bytes = read_bundle(*bundle);
    // Exactly 2,097,152 bytes still pass. The limit applies to the raw ZIP, which base64 then
    // grows by a third, to 2,796,204 characters at the limit. A larger bundle fails the run before
    // any attempt to send it.
    if (bytes.size() > MAX_BUNDLE_BYTES) {
      throw ValueError("自动诊断包超过2MiB安全上限");
    }
    // Taken over the raw ZIP bytes, not over the base64 text that is sent.
    const std::string digest = digest::sha256_hex(bytes);
    Json body = Json::object();
    body["request_id"] = report.event_id;
    body["event_id"] = report.event_id;
    body["category"] = report.category;
    body["client_version"] = client_version(report.config);
    body["bundle_sha256"] = digest;
    body["bundle_base64"] = base64::encode(bytes);
    cloud_gateway::CloudGateway gateway(report.config, environment.transport);
    std::string last_error = "UnknownError";
    outcome = UploadOutcome::upload_failed;
    for (int attempt = 1; attempt <= MAX_UPLOAD_ATTEMPTS; ++attempt) {
      // The three error kinds caught below use up one attempt and are retried. Any other exception
      // leaves the loop for the outer handler, which ends the run as generation_failed.
      try {
        send_once(gateway, report.config, body, report.event_id);
        rewrite({{"status", "uploaded"},
                 {"attempts", attempt},
                 {"uploaded_at", time_text::utc_iso_now()},
                 {"bundle_sha256", digest}});
        // Set only after the state file has been written, so the outcome never says uploaded while
        // the file does not.
        outcome = UploadOutcome::uploaded;
        break;
      } catch (const cloud_gateway::CloudGatewayError& error) {
        last_error = error.type_name();
      } catch (const ValueError& error) {
        last_error = error.type_name();
      } catch (const fs::filesystem_error& error) {
        last_error = error_type_name(error);
      }
      // Reached only after a failed attempt. The status stays "queued" through the back-off, so a
      // process that ends there leaves a file the next start can resume.
      rewrite({{"status", "queued"},
               {"attempts", attempt},
               {"last_attempt_at", time_text::utc_iso_now()}});
      if (attempt < MAX_UPLOAD_ATTEMPTS) {
        // The shift doubles the pause: 1 s after attempt 1 and 2 s after attempt 2. The last
        // attempt is not followed by a wait.
        environment.sleeper->sleep_for(std::chrono::seconds(1 << (attempt - 1)));
      }
    }
    if (outcome == UploadOutcome::upload_failed) {
      // "failed" ends this run only; resume_pending_failure_diagnostics accepts this status as
      // well as "queued".
      rewrite({{"status", "failed"}, {"failed_at", time_text::utc_iso_now()}});
      warn("自动诊断上传失败，稍后启动时重试：", last_error);
    }
  } catch (const std::exception& error) {
    outcome = UploadOutcome::generation_failed;
    // Points into state. The value is copied into the updates before rewrite changes state, so an
    // earlier count is kept; a missing or non-integer count becomes 0.
    const Json* attempts = json_text::member(state, "attempts");
    // Writing the state may be the very thing that failed, so a second failure is swallowed here
    // to let the cleanup below run.
    try {
      rewrite({{"status", "failed"},
               {"failed_at", time_text::utc_iso_now()},
               {"attempts",
                attempts != nullptr && json_text::is_integer(*attempts) ? *attempts : Json(0)}});
    } catch (const std::exception&) {
    }
    warn("自动诊断生成失败：", error_type_name(error));
  }
  std::error_code ignored;
  // Empty when the builder threw. Whatever it had already written then keeps the working folder in
  // place, and remove_upload_leftovers clears the .zip and .partial files at a later start.
  if (bundle) {
    fs::remove(*bundle, ignored);
  }
  fs::remove(working_folder, ignored);  // only when empty
  return outcome;
}

}  // namespace vosketra::diagnostic_upload
