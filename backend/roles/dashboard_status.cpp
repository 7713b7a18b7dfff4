#include "roles/dashboard_status.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <mutex>
#include <optional>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/product_classifier_lock.hpp"
#include "capture/source_status.hpp"
#include "capture/storage.hpp"
#include "config/account_session.hpp"
#include "config/anchors.hpp"
#include "config/product_classifier.hpp"
#include "config/session_layout.hpp"
#include "config/session_tree.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "config/video_preferences.hpp"
#include "review/intake_review.hpp"
#include "review/review.hpp"
#include "review/session_report.hpp"
#include "roles/alerts.hpp"
#include "roles/local_api.hpp"
#include "roles/local_logs.hpp"
#include "roles/local_progress.hpp"
#include "roles/runtime_health.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "speech/cloud_asr.hpp"
#include "speech/model_key.hpp"
#include "speech/vocabulary.hpp"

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
    product = utils::read_optional_json_object(product_classifier::session_product_path(session));
  } catch (const std::exception&) {
    product = Json::object();
  }
  Json review;
  try {
    review =
        utils::read_optional_json_object(product_classifier::session_product_review_path(session));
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

Json consumer_tasks(const std::vector<Json>& rows) {
  Json tasks = Json::array();
  for (Json row : rows) {
    const Json error = member_value(row, "error");
    if (error.is_string() && !error.get<std::string>().empty()) {
      row["error"] = local_logs::sanitize_consumer_error(error.get<std::string>());
    }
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

Json all_review_items(const Json& config, const platform::Clock& clock) {
  const auto paths = utils::get_project_paths(config);
  return local_api::cached_snapshot(
      review_items_key(paths.recordings), std::chrono::duration<double>(kReviewItemsLifetime),
      [&] { return review::recent_review_items(config, 0); }, clock);
}

Json recent_sessions(const Json& config, std::size_t limit) {
  const auto paths = utils::get_project_paths(config);
  std::vector<StampedFile> files;
  for (const auto& session : session_tree::session_folders(paths.recordings)) {
    auto found = session_tree::stamped_files(
        session, [](std::string_view name) { return name == session_layout::kSessionFileName; });
    std::move(found.begin(), found.end(), std::back_inserter(files));
  }
  session_tree::sort_newest_first(files);
  files.resize(std::min(files.size(), std::max<std::size_t>(1, limit)));
  Json records = Json::array();
  for (const auto& file : files) {
    Json record;
    try {
      record = utils::read_json(file.path);
    } catch (const std::exception&) {
      continue;
    }
    if (!record.is_object()) {
      continue;
    }
    records.push_back(session_record(file.path.parent_path(), record, config));
  }
  return records;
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

Json recording_snapshot(const Json& sessions) {
  Json active = Json::array();
  for (const auto& session : sessions) {
    if (is_active_recording(session)) {
      active.push_back(session);
    }
  }
  const auto count = active.size();
  return Json{{"active", count > 0}, {"count", count}, {"sessions", std::move(active)}};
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

Json pending_intake_reviews(const fs::path& recordings) {
  Json list = Json::array();
  for (auto& review : intake_review::list_pending_intake_reviews(recordings, 20)) {
    list.push_back(std::move(review));
  }
  return list;
}

}  // namespace

Json dashboard_status(const Json& config, const platform::Clock& clock) {
  const auto paths = utils::get_project_paths(config);
  const auto lifetime = [](double seconds) { return std::chrono::duration<double>(seconds); };

  // 1. Task counts and rows; a broken task database must not blank the dashboard.
  TaskRows task_rows;
  read_task_rows(task_queue::task_database_path(config, paths), task_rows);
  const Json& summary = task_rows.summary;
  const std::vector<Json>& rows = task_rows.rows;

  // 2. Recent sessions and what is recording.
  const Json sessions = local_api::cached_snapshot(
      "sessions:" + paths.recordings.string(), lifetime(kSessionsLifetime),
      [&] { return recent_sessions(config); }, clock);
  const Json recording = recording_snapshot(sessions);

  // 3. Processing progress.
  const Json processing = local_progress::processing_snapshot(
      rows, summary, paths.logs / local_progress::kSpeechProgressLogName, clock);

  // 4. Runtime health.
  const Json task_health =
      task_rows.store
          ? task_rows.store->health()
          : unopened_task_health(task_queue::task_database_path(config, paths), task_rows.error);
  const Json monitor_health =
      read_health(paths.account_runtime / runtime_health::kMonitorHealthName, clock);
  const Json pipeline_health =
      read_health(paths.account_runtime / runtime_health::kPipelineHealthName, clock);
  const Json source_detection = source_status::source_detection_snapshot(monitor_health);

  // 5. Consumer-safe log tails.
  const fs::path log_path = paths.logs / kLogName;
  Json monitor_tail =
      lines_json(local_logs::consumer_log_tail(log_path, local_logs::kMonitorKeywords));
  Json processing_tail =
      lines_json(local_logs::consumer_log_tail(log_path, local_logs::kProcessingKeywords));
  if (member_value(processing, "progress").is_object()) {
    processing_tail.push_back(progress_line(processing));
  }

  // 6. Monitor, disk and alerts.
  const Json service = service::service_status(config);
  const Json disk = storage::disk_status(config);
  const Json alerts = alerts::collect_alerts(config, service, disk, rows, sessions, clock);

  // 7. Account, anchors, catalogue, review items, intake reviews, tasks.
  const Json account = account_status(config);
  const bool authenticated = member_value(account, "authenticated") == Json(true);
  const Json anchors = anchors::configured_anchors(config);
  const Json catalog = products_catalog(config);
  const Json review_items = all_review_items(config, clock);
  const Json summary_page = review::review_items_page(review_items, 1, 1, "all");
  const Json intake_reviews = local_api::cached_snapshot(
      "recording-intake-reviews:" + paths.recordings.string(), lifetime(kIntakeReviewsLifetime),
      [&] { return pending_intake_reviews(paths.recordings); }, clock);
  Json tasks = consumer_tasks(rows);

  // 8. The body, in the order the front end documents.
  Json shown_items = Json::array();
  for (std::size_t index = 0; index < review_items.size() && index < kReviewItemsShown; ++index) {
    shown_items.push_back(review_items[index]);
  }
  Json body;
  body["status"] = "ok";
  body["generated_at"] = time_text::local_iso(clock.now());
  body["generated_at_utc"] = time_text::utc_iso(clock.now());
  body["app"] = member_value(config, "app");
  body["anchor"] = member_value(config, "anchor");
  body["anchors"] = anchors;
  body["service"] = service;
  body["disk"] = disk;
  body["alerts"] = alerts;
  body["tasks_summary"] = summary;
  body["processing"] = processing;
  body["recording"] = recording;
  // The monitor page names the configured segment length.
  body["recording"]["segment_seconds"] =
      member_value(member_value(config, "recording"), "segment_seconds");
  body["runtime_health"] = Json{
      {"monitor", monitor_health}, {"pipeline", pipeline_health}, {"task_database", task_health}};
  body["source_detection"] = source_detection;
  body["tasks"] = std::move(tasks);
  body["sessions"] = sessions;
  body["recording_reviews"] = intake_reviews;
  body["video_preferences"] = video_preferences::video_preferences(config);
  body["products_catalog"] = catalog;
  body["outputs"] = local_api::cached_snapshot(
      "outputs:" + paths.outputs.string(), lifetime(kOutputsLifetime),
      [&] { return recent_outputs(config); }, clock);
  body["review_items"] = std::move(shown_items);
  body["review_summary"] = Json{{"all", member_value(summary_page, "all_total")},
                                {"pending", member_value(summary_page, "pending_total")}};
  body["learning"] = local_api::cached_snapshot(
      "learning-dashboard", lifetime(kLearningLifetime),
      [&] { return vocabulary::learning_dashboard(config); }, clock);
  body["account"] = account;
  body["credentials"] = credentials(config, authenticated);
  body["paths"] = Json{{"outputs", paths.outputs.string()},
                       {"recordings", paths.recordings.string()},
                       {"imports", paths.imports.string()},
                       {"logs", paths.logs.string()}};
  body["monitor_log_tail"] = std::move(monitor_tail);
  body["processing_log_tail"] = std::move(processing_tail);
  body["log_tail"] = lines_json(local_logs::read_log_tail(log_path));
  return body;
}

}  // namespace vosketra::dashboard_status
