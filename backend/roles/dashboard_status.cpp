#include "roles/dashboard_status.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "base/support_sanitizer.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "capture/source_status.hpp"
#include "capture/storage.hpp"
#include "config/account_session.hpp"
#include "config/anchors.hpp"
#include "config/product_classifier.hpp"
#include "config/session_layout.hpp"
#include "config/session_memo.hpp"
#include "config/session_tree.hpp"
#include "config/task_store.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "review/clip_names.hpp"
#include "review/intake_review.hpp"
#include "review/review.hpp"
#include "review/session_report.hpp"
#include "roles/alerts.hpp"
#include "roles/local_api.hpp"
#include "roles/local_logs.hpp"
#include "roles/local_progress.hpp"
#include "roles/recording_rooms.hpp"
#include "roles/room_reports.hpp"
#include "roles/runtime_health.hpp"
#include "roles/season_lists.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/model_key.hpp"
#include "speech/vocabulary.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra::dashboard_status {
namespace {

namespace fs = std::filesystem;
using session_tree::StampedFile;

constexpr std::string_view kLogName = "vosket.log";

Json member_value(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? Json() : *found;
}

std::string text_member(const Json& object, std::string_view key) {
  const Json value = member_value(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool is_active_recording(const Json& session) {
  const std::string status = text::to_lower(text::trim(text_member(session, "status")));
  return status == "starting" || status == "recording" || status == "reconnecting";
}

long long positive_number(const Json& value) {
  if (json_text::is_integer(value)) {
    return value.get<long long>();
  }
  if (value.is_number()) {
    return static_cast<long long>(value.get<double>());
  }
  return 0;
}

std::size_t list_size(const Json& value) { return value.is_array() ? value.size() : 0; }

// The session report with the label of the dashboard's acceptance pill: a session whose
// sample check the seller has completed reads as accepted; any other leaves the pill to its
// "not yet accepted" default.
Json acceptance_for_dashboard(const fs::path& session, const Json& config, const Json& record,
                              const Json& product) {
  Json report = session_report::build_session_report(session, config, record, product);
  if (text_member(member_value(report, "sampling"), "status") == "passed") {
    report["status_label"] = "已验收";
  }
  return report;
}

Json session_record(const fs::path& session, const Json& record, const Json& config) {
  Json product;
  try {
    product = utils::read_optional_json_object(product_classifier::session_product_path(session),
                                               platform::kRecordReadLimit);
  } catch (const std::exception&) {
    product = Json::object();
  }
  Json review;
  try {
    review = utils::read_optional_json_object(
        product_classifier::session_product_review_path(session), platform::kRecordReadLimit);
  } catch (const std::exception&) {
    review = Json::object();
  }
  const Json anchor = member_value(record, "anchor");
  const Json stream = member_value(record, "stream");
  const long long width = positive_number(member_value(stream, "width"));
  const long long height = positive_number(member_value(stream, "height"));
  const Json diagnostic = member_value(stream, "quality_diagnostic");
  const std::string session_id = text_member(record, "session_id");
  const std::string status = text_member(record, "status");
  const Json note = member_value(stream, "source_quality_note");
  const Json approval = member_value(product, "approval_safe");
  const std::string review_status = text_member(review, "status");
  return Json{
      {"session", session.string()},
      {"session_id", session_id.empty() ? session.filename().string() : session_id},
      {"status", status.empty() ? "unknown" : status},
      {"started_at", member_value(record, "started_at")},
      {"ended_at", member_value(record, "ended_at")},
      {"anchor_name", member_value(anchor, "name")},
      {"room_id", member_value(anchor, "room_id")},
      {"segment_count", list_size(member_value(record, "segments"))},
      {"quality", width != 0 && height != 0 ? fmt::format("{}x{}", width, height) : "未知"},
      {"quality_note", note.is_null() ? Json("") : note},
      {"quality_profile_count", list_size(member_value(diagnostic, "profiles"))},
      {"quality_source_status", member_value(diagnostic, "status")},
      {"product_key", member_value(product, "key")},
      {"product_name", member_value(product, "name")},
      {"product_safe", approval.is_boolean() ? approval : Json(false)},
      {"product_manual_confirmed", text_member(product, "source") == "manual_override"},
      {"product_review_status", review_status.empty() ? "pending" : review_status},
      {"acceptance", acceptance_for_dashboard(session, config, record, product)},
  };
}

Json products_catalog(const Json& config) {
  const Json catalog = product_classifier::product_catalog(config);
  Json watermarks = Json::object();
  for (const auto& watermark : product_classifier::product_watermarks(config)) {
    watermarks[watermark.key] = watermark.to_json();
  }
  Json records = Json::array();
  for (const auto& [key, entry] : catalog.items()) {
    const Json user_defined = member_value(entry, "user_defined");
    Json record{{"key", key},
                {"name", text_member(entry, "display_name")},
                {"watermark_text", ""},
                {"watermark_enabled", false},
                {"user_defined", user_defined.is_boolean() && user_defined.get<bool>()}};
    if (watermarks.contains(key)) {
      record["watermark_text"] = watermarks[key].value("text", "");
      record["watermark_enabled"] = watermarks[key].value("enabled", false);
    }
    records.push_back(std::move(record));
  }
  return records;
}

Json credentials(const Json& config, bool authenticated) {
  if (account_session::cloud_mode_enabled(config)) {
    return Json{{"cloud_asr",
                 {{"configured", authenticated},
                  {"provider", "Ostrak云端"},
                  {"credential_source", "server_managed"}}},
                {"analysis", {{"configured", authenticated}, {"provider", "Ostrak云端"}}}};
  }
  return Json{
      {"cloud_asr", cloud_asr::cloud_status()},
      {"analysis",
       {{"configured", model_key::resolve_api_key().has_value()}, {"provider", "deepseek"}}}};
}

Json signed_out_config_sync() {
  return Json{{"version", 0}, {"pending", false}, {"error", ""}, {"local_hash", ""}};
}

ConfigSyncStatus& config_sync_provider() {
  static ConfigSyncStatus provider;
  return provider;
}

std::mutex& config_sync_mutex() {
  static std::mutex mutex;
  return mutex;
}

Json account_status(const Json& config) {
  Json account = account_session::local_account_status(config);
  const Json authenticated = member_value(account, "authenticated");
  Json sync = signed_out_config_sync();
  if (authenticated.is_boolean() && authenticated.get<bool>()) {
    ConfigSyncStatus provider;
    {
      std::lock_guard guard(config_sync_mutex());
      provider = config_sync_provider();
    }
    if (provider) {
      sync = provider(config);
    }
  }
  // A refused upload stores the cloud's own words: shown only after every consumer text's rules.
  if (const Json error = member_value(sync, "error");
      error.is_string() && !error.get<std::string>().empty()) {
    sync["error"] = local_logs::sanitize_consumer_error(
        support_sanitizer::sanitize_outside_text(error.get<std::string>()));
  }
  account["config_sync"] = std::move(sync);
  return account;
}

std::string progress_line(const Json& processing) {
  const Json progress = member_value(processing, "progress");
  std::string line = fmt::format(
      "实时进度 | {} {}% | 本阶段已用 {}", text_member(processing, "stage_label"),
      json_text::as_text(member_value(progress, "percent")), text_member(progress, "elapsed"));
  if (const Json eta = member_value(progress, "eta");
      eta.is_string() && !eta.get<std::string>().empty()) {
    line += " | 预计剩余 " + eta.get<std::string>();
  }
  if (const std::string detail = text_member(progress, "detail"); !detail.empty()) {
    line += " | " + detail;
  }
  return line + " | " + text_member(processing, "source_name");
}

// Each task names its segment as the seller knows it ("12月14日 20:15 场 · 第1段"): every
// session's first segment is segment_0001.mkv.
Json consumer_tasks(const std::vector<Json>& rows) {
  Json tasks = Json::array();
  clip_names::SessionRecords session_records;
  for (Json row : rows) {
    const Json error = member_value(row, "error");
    if (error.is_string() && !error.get<std::string>().empty()) {
      // Cut before it is rewritten: rows written before errors were stored cut may be long.
      row["error"] =
          local_logs::sanitize_consumer_error(logging::loggable_text(error.get<std::string>()));
    }
    const fs::path source(text_member(row, "source"));
    row["source_label"] =
        source.empty() ? ""
                       : clip_names::clip_label(clip_names::segment_place(
                             source, session_records.of(source.parent_path().parent_path())));
    tasks.push_back(std::move(row));
  }
  return tasks;
}

Json lines_json(const std::vector<std::string>& lines) {
  Json list = Json::array();
  for (const auto& line : lines) {
    list.push_back(line);
  }
  return list;
}

// The health record of a database that could not even be opened.
Json unopened_task_health(const fs::path& database, const std::string& error) {
  fs::path backup = database;
  backup += ".backup";
  std::error_code missing;
  return Json{{"healthy", false},
              {"detail", error},
              {"path", database.string()},
              {"backup_path", backup.string()},
              {"backup_available", fs::exists(backup, missing)},
              {"recovery_message", nullptr}};
}

Json zero_summary() {
  return Json{{"queued", 0},    {"processing", 0}, {"failed", 0},
              {"completed", 0}, {"no_clips", 0},   {"total", 0}};
}

}  // namespace

void set_config_sync_status(ConfigSyncStatus provider) {
  std::lock_guard guard(config_sync_mutex());
  config_sync_provider() = std::move(provider);
}

std::string review_items_key(const fs::path& recordings) {
  return "review-items-all:" + recordings.string();
}

namespace {

// Each session's entry, kept until that session changes, and the lists the entries make:
// after a change only the sessions it touched are reread, and the lists take their new
// entries in place of the old.
session_memo::SessionMemo<season_lists::SessionEntry>& session_entries() {
  static session_memo::SessionMemo<season_lists::SessionEntry> memo{
      std::chrono::duration<double>(kKeptSessionLifetime)};
  return memo;
}

season_lists::SeasonLists& kept_lists() {
  static season_lists::SeasonLists lists;
  return lists;
}

// The settings a review item depends on besides its session's files (cloud mode, scores,
// roots): any change of the configuration rebuilds every session's entry once.
std::string settings_key(const Json& config) {
  return std::to_string(std::hash<std::string>{}(config.dump())) +
         (account_session::cloud_mode_enabled(config) ? ":cloud" : ":direct");
}

// What the season's lists are kept under: the tree's stamp and the settings their items depend
// on, so that lists kept under other settings are never served as current.
std::string season_stamp(std::string_view tree_stamp, const Json& config) {
  return std::string(tree_stamp) + '|' + settings_key(config);
}

// The entry of every session folder, reread for the sessions whose stamp moved.
season_lists::Sessions current_sessions(const Json& config, const platform::Clock& clock) {
  const fs::path recordings = utils::get_project_paths(config).recordings;
  const std::string key = settings_key(config);
  season_lists::Sessions sessions;
  // Made for the first session that must be read: a warm snapshot reads none.
  std::optional<review::ListingPass> pass;
  for (fs::path& session : session_tree::session_folders(recordings)) {
    auto entry = session_entries().get(session, key, clock.monotonic(), [&] {
      if (!pass) {
        pass.emplace(config);
      }
      return season_lists::read_session_entry(session, *pass);
    });
    sessions.emplace_back(std::move(session), std::move(entry));
  }
  std::unordered_set<std::string_view> present;
  for (const auto& [session, entry] : sessions) {
    present.insert(session.native());
  }
  session_entries().keep_only(
      [&](const fs::path::string_type& session) { return present.contains(session); });
  return sessions;
}

Json session_records(const std::vector<fs::path>& files, const Json& config) {
  Json records = Json::array();
  for (const auto& file : files) {
    Json record;
    try {
      record = utils::read_json(file, platform::kRecordReadLimit);
    } catch (const std::exception&) {
      continue;
    }
    if (!record.is_object()) {
      continue;
    }
    records.push_back(session_record(file.parent_path(), record, config));
  }
  return records;
}

}  // namespace

void forget_kept_sessions() {
  session_entries().clear();
  kept_lists().clear();
}

std::vector<fs::path> fail_interrupted_rerenders(const Json& config, const logging::Logger& logger,
                                                 const platform::Clock& clock) {
  std::vector<std::pair<fs::path, Json>> interrupted;
  for (const auto& [session, entry] : current_sessions(config, clock)) {
    interrupted.insert(interrupted.end(), entry->rerendering.begin(), entry->rerendering.end());
  }
  std::sort(interrupted.begin(), interrupted.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  return review::fail_rerenders(std::move(interrupted), logger);
}

std::shared_ptr<const season_lists::ReviewListing> all_review_items(const Json& config,
                                                                    const platform::Clock& clock) {
  const auto paths = utils::get_project_paths(config);
  return local_api::cached_value<season_lists::ReviewListing>(
      review_items_key(paths.recordings), std::chrono::duration<double>(kTreeLifetime),
      [&] { return kept_lists().update_review_listing(current_sessions(config, clock)); }, clock,
      season_stamp(tree_changes::read_stamp(paths.recordings), config));
}

Json recent_sessions(const Json& config, std::size_t limit) {
  const auto paths = utils::get_project_paths(config);
  std::vector<StampedFile> files;
  for (const auto& session : session_tree::session_folders(paths.recordings)) {
    if (auto record = season_lists::session_record_file(session)) {
      files.push_back(std::move(*record));
    }
  }
  session_tree::sort_newest_first(files);
  files.resize(std::min(files.size(), std::max<std::size_t>(1, limit)));
  std::vector<fs::path> paths_of;
  for (auto& file : files) {
    paths_of.push_back(std::move(file.path));
  }
  return session_records(paths_of, config);
}

Json recent_outputs(const Json& config, std::size_t limit) {
  const fs::path root = utils::get_project_paths(config).outputs;
  std::vector<std::pair<StampedFile, std::uintmax_t>> files;
  std::error_code error;
  if (fs::is_directory(root, error)) {
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      const auto& entry = *walk;
      if (text::to_lower_ascii(entry.path().extension().string()) != ".mp4") {
        continue;
      }
      std::error_code stat_error;
      if (!entry.is_regular_file(stat_error)) {
        continue;
      }
      const auto modified = entry.last_write_time(stat_error);
      const auto size = stat_error ? 0 : entry.file_size(stat_error);
      if (stat_error) {
        continue;  // gone between listing and stat
      }
      files.push_back({{entry.path(), modified}, size});
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first.modified > b.first.modified;
  });
  files.resize(std::min(files.size(), limit));
  Json records = Json::array();
  for (const auto& [file, size] : files) {
    const fs::path relative = file.path.lexically_relative(root);
    records.push_back(
        Json{{"name", file.path.filename().string()},
             {"category", relative.empty() ? std::string() : relative.begin()->string()},
             {"path", file.path.string()},
             {"size_mb", numbers::round_decimals(static_cast<double>(size) / 1024.0 / 1024.0, 1)},
             {"modified_at",
              time_text::local_iso(std::chrono::time_point_cast<time_text::TimePoint::duration>(
                  std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                      std::chrono::file_clock::to_sys(file.modified))))}});
  }
  return records;
}

Json recording_snapshot(const Json& sessions, std::optional<std::size_t> recording_rooms) {
  Json active = Json::array();
  for (const auto& session : sessions) {
    if (is_active_recording(session)) {
      active.push_back(session);
    }
  }
  const auto count = recording_rooms.value_or(active.size());
  return Json{{"active", count > 0}, {"count", count}, {"sessions", std::move(active)}};
}

Json live_segment_counts(const Json& sessions) {
  Json updated = sessions;
  for (Json& session : updated) {
    if (!is_active_recording(session)) {
      continue;
    }
    // The recorder rewrites session.json only at a few moments, so its segment list lags the
    // folder; the files are the truth. The newest one is still being written.
    std::size_t files = 0;
    std::error_code error;
    const fs::path folder =
        session_layout::segments_folder(fs::path(text_member(session, "session")));
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      if (session_layout::is_segment_file_name(entry->path().filename().string())) {
        ++files;
      }
    }
    session["segment_count"] = files > 0 ? files - 1 : 0;
  }
  return updated;
}

namespace {

struct TaskRows {
  std::optional<task_store::TaskStore> store;
  Json summary = zero_summary();
  std::vector<Json> rows;
  std::string error;
};

// Fills `read` in place: the store it opens cannot be moved.
void read_task_rows(const fs::path& database, TaskRows& read) {
  try {
    read.store.emplace(database);
    read.summary = read.store->summary();
    read.rows = read.store->recent(static_cast<std::int64_t>(kRecentTasks));
  } catch (const task_store::TaskStoreError& failure) {
    read.summary = zero_summary();
    read.rows.clear();
    read.error = failure.what();
  }
}

Json read_health(const fs::path& path, const platform::Clock& clock) {
  return runtime_health::read_runtime_health(path, runtime_health::kDefaultStaleAfter, clock);
}

// What the lists that span the season show: the recent sessions, the first review items and
// their counts, the records the alerts look at and the pending intake reviews.
Json season_view(const Json& config, const platform::Clock& clock) {
  season_lists::View view = kept_lists().update(
      current_sessions(config, clock), {kRecentSessions, kReviewItemsShown, kIntakeReviewsShown});
  Json season = Json::object();
  season["sessions"] = session_records(view.session_records, config);
  season["review_items"] = std::move(view.review_items);
  season["review_summary"] = Json{{"all", view.review_total}, {"pending", view.pending_total}};
  season["record_scan"] = alerts::scan_records(view.record_files);
  season["intake_reviews"] = std::move(view.intake_reviews);
  return season;
}

Json empty_season() {
  Json season = Json::object();
  season["sessions"] = Json::array();
  season["review_items"] = Json::array();
  season["review_summary"] = Json{{"all", 0}, {"pending", 0}};
  season["record_scan"] =
      Json{{"finals", Json::array()}, {"analyses", Json::array()}, {"transcript", nullptr}};
  season["intake_reviews"] = Json::array();
  return season;
}

// The sections of one snapshot. Each is built alone: a failure leaves that section at its
// empty value and is named in one alert, so one unreadable record or setting never blanks
// the whole dashboard (nor the shell's readiness probe, which reads app.version from it).
class Sections {
 public:
  template <typename Value, typename Build>
  Value take(std::string_view label, Value empty, Build&& build) {
    try {
      return build();
    } catch (const std::exception& failure) {
      const bool named = std::any_of(failures_.begin(), failures_.end(),
                                     [&](const auto& failed) { return failed.first == label; });
      if (!named) {
        failures_.push_back({std::string(label), failure.what()});
      }
      return empty;
    }
  }

  // The alert naming every section that failed, or null when none did.
  Json alert() const {
    if (failures_.empty()) {
      return nullptr;
    }
    std::string detail = "以下信息暂时无法读取，已先留空：";
    std::string occurrence;
    for (std::size_t index = 0; index < failures_.size(); ++index) {
      const auto& [label, error] = failures_[index];
      detail += (index == 0 ? "" : "；") + label + "（" +
                text::cut(local_logs::sanitize_consumer_error(error), kReasonCharacters) + "）";
      occurrence += label + "|" + error + "\n";
    }
    return alerts::make_alert(kSectionAlertKey, "warning", "部分信息暂时无法读取", detail + "。",
                              "其他信息照常更新；如持续出现，请导出诊断包", occurrence);
  }

 private:
  static constexpr std::size_t kReasonCharacters = 180;
  std::vector<std::pair<std::string, std::string>> failures_;
};

using SharedJson = std::shared_ptr<const Json>;

SharedJson shared_empty(Json value) { return std::make_shared<const Json>(std::move(value)); }

Json idle_processing(const Json& summary) {
  return Json{{"active", false},        {"queued", member_value(summary, "queued")},
              {"stage", "idle"},        {"stage_label", "等待新任务"},
              {"source_name", nullptr}, {"progress", nullptr}};
}

Json signed_out_account() {
  // Neither the sign-in gate nor the first set-up screen: an unreadable account status must
  // not send a signed-in seller through either.
  return Json{{"enabled", false},
              {"required", false},
              {"authenticated", false},
              {"setup_completed", true},
              {"config_sync", signed_out_config_sync()}};
}

Json empty_learning() {
  return Json{{"enabled", false},   {"minimum_confirmations", 0}, {"pending_count", 0},
              {"learned_count", 0}, {"conflict_count", 0},        {"items", Json::array()}};
}

// What the snapshot reads from the workspace, each section on its own.
struct Readings {
  // Every room's state, read once: the service section and the recording count say the same.
  std::vector<room_reports::RoomReport> rooms;
  TaskRows tasks;
  Json tasks_summary;
  SharedJson season;
  std::exception_ptr season_error;
  SharedJson sessions;
  Json recording;
  Json processing;
  Json runtime_health;
  Json source_detection;
  Json monitor_tail;
  Json processing_tail;
  Json service;
  Json disk;
  Json alerts;
  Json account;
  Json anchors;
  Json catalog;
  Json task_list;
};

std::chrono::duration<double> lifetime(double seconds) {
  return std::chrono::duration<double>(seconds);
}

std::string learning_key(const Json& config) {
  return "learning-dashboard:" + vocabulary::vocabulary_path(config).string() + "|" +
         vocabulary::observation_path(config).string();
}

// The project paths, read once per snapshot; a section that needs them fails with the error
// that reading them gave.
struct Workspace {
  std::optional<utils::ProjectPaths> paths;
  std::exception_ptr error;
  std::string stamp;

  const utils::ProjectPaths& get() const {
    if (!paths) {
      std::rethrow_exception(error);
    }
    return *paths;
  }
};

Workspace read_workspace_paths(const Json& config) {
  Workspace workspace;
  try {
    workspace.paths = utils::get_project_paths(config);
    workspace.stamp = tree_changes::read_stamp(workspace.paths->recordings);
  } catch (const std::exception&) {
    workspace.error = std::current_exception();
  }
  return workspace;
}

// The season's lists read in step 2; a section built on them fails as reading them failed.
const Json& season_of(const Readings& read) {
  if (read.season_error) {
    std::rethrow_exception(read.season_error);
  }
  return *read.season;
}

// Steps 1 to 5: tasks, sessions and recording, processing, runtime health, log tails.
void read_activity(Readings& read, Sections& sections, const Json& config,
                   const Workspace& workspace, const platform::Clock& clock) {
  const auto need_paths = [&]() -> const utils::ProjectPaths& { return workspace.get(); };
  const std::string& stamp = workspace.stamp;
  // 1. A broken task database must not blank the dashboard.
  sections.take("处理任务", 0, [&] {
    read_task_rows(task_queue::task_database_path(config, need_paths()), read.tasks);
    return 0;
  });
  read.tasks_summary = read.tasks.summary;
  const auto& rows = read.tasks.rows;

  // 2. Recent sessions and what is recording; segment counts of live sessions are fresh. The
  // lists that span the season are read together; a failure leaves each of their sections
  // empty.
  read.season = shared_empty(empty_season());
  read.sessions = SharedJson(read.season, &read.season->at("sessions"));
  read.sessions = sections.take("最近直播会话", read.sessions, [&] {
    try {
      read.season = local_api::cached_snapshot(
          "season:" + need_paths().recordings.string(), lifetime(kTreeLifetime),
          [&] { return season_view(config, clock); }, clock, season_stamp(stamp, config));
    } catch (const std::exception&) {
      read.season_error = std::current_exception();
      throw;
    }
    const SharedJson cached(read.season, &read.season->at("sessions"));
    const bool live = std::any_of(cached->begin(), cached->end(), is_active_recording);
    return live ? std::make_shared<const Json>(live_segment_counts(*cached)) : cached;
  });
  // A session whose monitor is gone (killed, crashed) is not being recorded, whatever its
  // record still says until it is closed. The count is the rooms' own, from the reading the
  // service section shows, even while the session list cannot be read.
  const std::size_t recording = room_reports::recording_rooms(read.rooms).size();
  read.recording = sections.take("录制状态", recording_snapshot(Json::array(), recording), [&] {
    return recording_snapshot(recording_rooms::sessions_still_recorded(read.rooms, *read.sessions),
                              recording);
  });

  // 3. Processing progress.
  read.processing = sections.take("处理进度", idle_processing(read.tasks_summary), [&] {
    return local_progress::processing_snapshot(
        rows, read.tasks_summary, need_paths().logs / local_progress::kSpeechProgressLogName,
        clock);
  });

  // 4. Runtime health.
  Json monitor_health = Json::object();
  read.runtime_health = sections.take("运行状态", Json::object(), [&] {
    const fs::path database = task_queue::task_database_path(config, need_paths());
    const Json task_health = read.tasks.store ? read.tasks.store->health()
                                              : unopened_task_health(database, read.tasks.error);
    monitor_health =
        read_health(need_paths().account_runtime / runtime_health::kMonitorHealthName, clock);
    const Json pipeline_health =
        read_health(need_paths().account_runtime / runtime_health::kPipelineHealthName, clock);
    // The heartbeats carry the processes' own error texts, which may quote a key or an address,
    // cut as their writers cut them before the rules read them.
    return Json{{"monitor", support_sanitizer::sanitize_shown(monitor_health)},
                {"pipeline", support_sanitizer::sanitize_shown(pipeline_health)},
                {"task_database", task_health}};
  });
  read.source_detection = sections.take("直播源检测", Json::object(), [&] {
    return source_status::source_detection_snapshot(monitor_health);
  });

  // 5. Consumer-safe log tails.
  read.monitor_tail = sections.take("直播监控日志", Json::array(), [&] {
    return lines_json(
        local_logs::consumer_log_tail(need_paths().logs / kLogName, local_logs::kMonitorKeywords));
  });
  read.processing_tail = sections.take("成片处理日志", Json::array(), [&] {
    Json tail = lines_json(local_logs::consumer_log_tail(need_paths().logs / kLogName,
                                                         local_logs::kProcessingKeywords));
    if (member_value(read.processing, "progress").is_object()) {
      tail.push_back(progress_line(read.processing));
    }
    return tail;
  });
}

// Steps 6 and 7: monitor, disk, alerts, account, settings (the review items and intake
// reviews come with the season's lists of step 2).
void read_workspace(Readings& read, Sections& sections, const Json& config,
                    const platform::Clock& clock) {
  bool service_known = false;
  read.service = sections.take("监控状态", Json{{"monitor_running", false}}, [&] {
    Json service = service::polled_service_status(config, read.rooms, clock);
    service_known = true;
    return service;
  });
  read.disk = sections.take("磁盘空间", Json{{"free_gb", 0.0}},
                            [&] { return storage::disk_status(config); });
  read.alerts = sections.take("提醒", Json::array(), [&] {
    season_of(read);
    // A monitor status that could not be read must not claim that monitoring stopped.
    return alerts::collect_alerts(config, service_known ? read.service : Json(), read.disk,
                                  read.tasks.rows, *read.sessions, read.season->at("record_scan"),
                                  clock);
  });

  read.account =
      sections.take("账号状态", signed_out_account(), [&] { return account_status(config); });
  read.anchors =
      sections.take("主播设置", Json::array(), [&] { return anchors::configured_anchors(config); });
  read.catalog = sections.take("产品目录", Json::array(), [&] { return products_catalog(config); });
  read.task_list =
      sections.take("处理任务", Json::array(), [&] { return consumer_tasks(read.tasks.rows); });
}

// The fonts found on this machine are looked for again when the cache is emptied (a settings
// change, an account switch) and at the latest after this many seconds: looking reads every
// font folder.
constexpr double kFontsLifetime = 3600.0;

}  // namespace

Json dashboard_status(const Json& config, const platform::Clock& clock) {
  Sections sections;
  const Workspace workspace = read_workspace_paths(config);
  const auto need_paths = [&]() -> const utils::ProjectPaths& { return workspace.get(); };
  const std::string& stamp = workspace.stamp;
  sections.take("目录设置", 0, [&] {
    need_paths();
    return 0;
  });

  Readings read;
  read.rooms = room_reports::read_room_reports(config, clock);
  read_activity(read, sections, config, workspace, clock);
  read_workspace(read, sections, config, clock);
  const bool authenticated = member_value(read.account, "authenticated") == Json(true);

  // 8. The body, in the order the front end documents.
  Json body;
  body["status"] = "ok";
  body["generated_at"] = time_text::local_iso(clock.now());
  body["generated_at_utc"] = time_text::utc_iso(clock.now());
  body["app"] = member_value(config, "app");
  body["anchor"] = member_value(config, "anchor");
  body["anchors"] = std::move(read.anchors);
  body["service"] = std::move(read.service);
  body["disk"] = std::move(read.disk);
  body["alerts"] = nullptr;  // filled last: it names every section that failed
  body["tasks_summary"] = read.tasks_summary;
  body["processing"] = std::move(read.processing);
  body["recording"] = std::move(read.recording);
  // The monitor page names the configured segment length.
  body["recording"]["segment_seconds"] =
      member_value(member_value(config, "recording"), "segment_seconds");
  body["runtime_health"] = std::move(read.runtime_health);
  body["source_detection"] = std::move(read.source_detection);
  body["tasks"] = std::move(read.task_list);
  body["sessions"] = *read.sessions;
  body["recording_reviews"] = sections.take("录播确认", Json::array(),
                                            [&] { return season_of(read).at("intake_reviews"); });
  body["video_preferences"] = sections.take("成片模式", Json::object(), [&] {
    const SharedJson fonts = local_api::cached_snapshot(
        "subtitle-fonts", lifetime(kFontsLifetime),
        [] { return video_preferences::available_subtitle_fonts(); }, clock);
    return video_preferences::video_preferences(config, *fonts);
  });
  body["products_catalog"] = std::move(read.catalog);
  body["outputs"] = sections.take("成品目录", Json::array(), [&] {
    return *local_api::cached_snapshot(
        "outputs:" + need_paths().outputs.string(), lifetime(kTreeLifetime),
        [&] { return recent_outputs(config); }, clock, stamp);
  });
  body["review_items"] =
      sections.take("成片列表", Json::array(), [&] { return season_of(read).at("review_items"); });
  body["review_summary"] = sections.take("成片统计", Json{{"all", 0}, {"pending", 0}},
                                         [&] { return season_of(read).at("review_summary"); });
  body["learning"] = sections.take("字幕学习", empty_learning(), [&] {
    return *local_api::cached_snapshot(
        learning_key(config), lifetime(kLearningLifetime),
        [&] { return vocabulary::learning_dashboard(config); }, clock);
  });
  body["account"] = std::move(read.account);
  body["credentials"] =
      sections.take("模型服务", Json::object(), [&] { return credentials(config, authenticated); });
  body["paths"] = sections.take("目录设置", Json::object(), [&] {
    return Json{{"outputs", need_paths().outputs.string()},
                {"recordings", need_paths().recordings.string()},
                {"imports", need_paths().imports.string()},
                {"logs", need_paths().logs.string()}};
  });
  body["monitor_log_tail"] = std::move(read.monitor_tail);
  body["processing_log_tail"] = std::move(read.processing_tail);
  body["log_tail"] = sections.take("运行日志", Json::array(), [&] {
    return lines_json(local_logs::secret_free_log_tail(need_paths().logs / kLogName));
  });
  Json alerts = std::move(read.alerts);
  if (Json problem = sections.alert(); !problem.is_null()) {
    alerts.push_back(std::move(problem));
    alerts = alerts::ordered_alerts(std::move(alerts));
  }
  body["alerts"] = std::move(alerts);
  return body;
}

}  // namespace vosketra::dashboard_status
