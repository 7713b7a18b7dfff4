// The one-time hand-over of a pre-workspace shared tree to the first account that signs in.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "config/account_workspace.hpp"
#include "config/account_workspace_detail.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::account_workspace {
namespace {

namespace fs = std::filesystem;

// Keeps single runtime files apart from folder names in the marker's moved_paths:
// "account_runtime/segment_pipeline.json" is a file, "runtime" the folder entry.
constexpr std::string_view kRuntimePrefix = "account_runtime/";

// Business files of the old runtime folder, in the order they move.
std::vector<std::string> account_runtime_files() {
  const std::string database(task_store::kTaskDatabaseName);
  return {"media-render.lock", "pipeline_health.json", "segment_pipeline.json", database,
          database + ".backup"};
}

// `path` is empty just for the two learning files when the configuration does not name them; the
// folder entries have a default.
struct LegacyPath {
  std::string name;
  OptionalPath path;
};

// "2026-12-14T13:54:33.123456+00:00".
std::string utc_now_micro() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part below one second: 1700000000123456 microseconds leave 123456. The
  // %06 below pads a small value, so 42 prints as ".000042".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm parts{};
  // Fills the caller's struct, so threads do not share a buffer. It converts to UTC, which is what
  // the fixed "+00:00" suffix states.
  gmtime_r(&seconds, &parts);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld+00:00", static_cast<long long>(micros));
  return std::string(text, length) + fraction;
}

// Lets lookups be chained without checks: a missing or wrongly typed member reads as an empty
// object. The result refers either into `parent`, which must outlive it, or to the static object,
// which is why that one is not a plain local.
const Json& object_or_empty(const Json& parent, const char* key) {
  static const Json empty = Json::object();
  if (!parent.is_object()) {
    return empty;
  }
  const auto found = parent.find(key);
  return found != parent.end() && found->is_object() ? *found : empty;
}

// A relative value is taken from the data root, not from the working directory: "media/x" with
// data root /d gives /d/media/x. A missing, blank or non-string value gives nullopt.
OptionalPath configured_path(const Json& section, const char* key, const fs::path& data_root) {
  const auto found = section.find(key);
  if (found == section.end() || !found->is_string() ||
      text::trim(found->get<std::string>()).empty()) {
    return std::nullopt;
  }
  fs::path path = platform::expand_user(text::trim(found->get<std::string>()));
  if (path.is_relative()) {
    path = data_root / path;
  }
  return utils::resolve_path(path);
}

std::vector<LegacyPath> legacy_paths(const Json& config, const fs::path& data_root,
                                     const OptionalPath& media_root) {
  const fs::path media = media_root ? *media_root : data_root / "media";
  const Json& paths = object_or_empty(config, "paths");
  const Json& correction = object_or_empty(config, "correction");
  const Json& learning = object_or_empty(correction, "auto_learning");
  const auto pick = [&](const char* key, const fs::path& fallback) {
    return configured_path(paths, key, data_root).value_or(utils::resolve_path(fallback));
  };
  // The order matters to the mover. By default imports lies inside recordings, so merging
  // recordings first carries it along, and the later imports entry is then recorded as "missing".
  return {
      {"recordings", pick("recordings", media / "Recordings")},
      {"imports", pick("imports", media / "Recordings" / utils::kImportsFolderName)},
      {"outputs", pick("outputs", media / "成品")},
      {"logs", pick("logs", data_root / "logs")},
      {"runtime", pick("runtime", data_root / "runtime")},
      {"models", pick("models", data_root / "models")},
      {"config_dir", utils::resolve_path(data_root / "config")},
      {"learned_vocabulary", configured_path(correction, "learned_vocabulary_file", data_root)},
      {"observations", configured_path(learning, "observation_file", data_root)},
  };
}

void move_or_copy(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  // A rename within one volume moves a whole tree in one step, without copying its data.
  fs::rename(source, destination, error);
  if (!error) {
    return;
  }
  // Copying is the answer to a volume boundary alone; other errors, such as denied access, are
  // thrown with the source still in place.
  if (error != std::errc::cross_device_link) {
    throw fs::filesystem_error("移动失败", source, destination, error);
  }
  // Another volume: copy everything first, so a failure leaves the source whole.
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Reached after the copy has finished without throwing, so the source is not deleted before its
  // copy is whole.
  fs::remove_all(source);
}

// Moves what the destination lacks and descends where both sides have a real folder. If the source
// holds a and b and the destination already has a file b, a moves, while b and the source folder
// stay.
void merge_folders(const fs::path& source, const fs::path& destination) {
  // The names are collected first because moving entries out of a folder while iterating over it
  // may or may not affect what the iterator still returns.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(source)) {
    entries.push_back(entry.path());
  }
  for (const auto& entry : entries) {
    const fs::path target = destination / entry.filename();
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as occupied. In the next
    // test a link to a folder is not a folder, so the merge does not follow links out of the tree.
    if (fs::exists(fs::symlink_status(target, error))) {
      if (fs::is_directory(fs::symlink_status(entry)) &&
          fs::is_directory(fs::symlink_status(target))) {
        merge_folders(entry, target);
      }
      continue;  // never overwrite: the source entry stays in the legacy tree
    }
    move_or_copy(entry, target);
  }
  std::error_code ignored;
  // Removes the folder just when it has become empty; with entries left behind it fails, and that
  // failure is expected.
  fs::remove(source, ignored);
}

// Returns the outcome word that goes into the marker: "missing", "same", "already_present" or
// "moved". "moved" also covers a merge that left conflicting entries in the source.
std::string move_path(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(source, error))) {
    return "missing";
  }
  if (utils::resolve_path(source) == utils::resolve_path(destination)) {
    return "same";
  }
  fs::create_directories(destination.parent_path());
  // Workspace folders exist by now, since the migration creates them up front, so folders usually
  // take the merge branch. For a file, or a file facing a folder, nothing is touched and both stay
  // where they are.
  if (fs::exists(fs::symlink_status(destination, error))) {
    if (fs::is_directory(source) && fs::is_directory(destination)) {
      merge_folders(source, destination);
      return "moved";
    }
    return "already_present";
  }
  move_or_copy(source, destination);
  return "moved";
}

// Any recorded outcome counts, "missing" and "already_present" included, so a file with an entry
// is not tried again on a resumed run.
bool recorded(const Json& moved, const std::string& key) { return moved.contains(key); }

// SQLite keeps committed rows in the -wal file until a checkpoint, so the journals travel with
// their database. They go first: a run cut short between two moves then leaves them beside the
// copy that the next run moves. Never beside another database already at the destination.
void move_database_journals(const fs::path& old_runtime, const fs::path& workspace_runtime,
                            Json& moved) {
  const std::string database(task_store::kTaskDatabaseName);
  std::error_code error;
  // Tests the database and not the journals: with no database left in the old folder, or one
  // already at the destination, the journals have nothing to travel with.
  if (!fs::exists(old_runtime / database, error) ||
      fs::exists(fs::symlink_status(workspace_runtime / database, error))) {
    return;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string name = database + suffix;
    const std::string key = std::string(kRuntimePrefix) + name;
    if (!recorded(moved, key)) {
      // This changes the marker in memory; move_legacy_folders stores it after the runtime files.
      // If a run stops before that, the next one finds the -wal file gone, records "missing" and
      // moves the database after it.
      moved[key] = move_path(old_runtime / name, workspace_runtime / name);
    }
  }
}

// Moves the named business files and the monitor health files. Everything else stays, because the
// old runtime folder goes on as the coordination folder that the workspaces share.
void move_account_runtime_files(const fs::path& old_runtime, const fs::path& workspace_runtime,
                                Json& moved) {
  std::error_code error;
  if (!fs::is_directory(old_runtime, error)) {
    return;
  }
  fs::create_directories(workspace_runtime);
  std::vector<std::string> names = account_runtime_files();
  std::vector<std::string> health;
  for (const auto& entry : fs::directory_iterator(old_runtime)) {
    const std::string name = entry.path().filename().string();
    // Matches "monitor_health.json" as well as longer names such as "monitor_health_2.json".
    if (name.starts_with("monitor_health") && name.ends_with(".json")) {
      health.push_back(name);
    }
  }
  // Directory order is unspecified; sorting gives the same order of moves on each run.
  std::sort(health.begin(), health.end());
  names.insert(names.end(), health.begin(), health.end());
  for (const auto& name : names) {
    const std::string key = std::string(kRuntimePrefix) + name;
    if (recorded(moved, key)) {
      continue;
    }
    // Must run before the move below: once the database has left the old folder,
    // move_database_journals returns without doing anything.
    if (name == task_store::kTaskDatabaseName) {
      move_database_journals(old_runtime, workspace_runtime, moved);
    }
    moved[key] = move_path(old_runtime / name, workspace_runtime / name);
  }
}

// The cross-process migration lock, held for the whole migration and released on every
// exit. Another process's migration may copy a large tree, so the wait has no bound.
platform::FileLock take_migration_lock(const fs::path& path) {
  fs::create_directories(path.parent_path());
  platform::FileLock lock(path);
  while (!lock.lock_for(std::chrono::seconds(1))) {
  }
  return lock;
}

}  // namespace

// Looks at default folders as well as configured ones, so even an empty document answers true when
// <data root>/logs holds a single file. Paths that do not exist count as no data.
bool legacy_has_business_data(const Json& config, const fs::path& data_root,
                              const OptionalPath& media_root) {
  for (const auto& legacy : legacy_paths(config, data_root, media_root)) {
    std::error_code error;
    if (!legacy.path) {
      continue;
    }
    if (fs::is_regular_file(*legacy.path, error) ||
        (fs::is_directory(*legacy.path, error) && !fs::is_empty(*legacy.path, error))) {
      return true;
    }
  }
  if (config.contains("anchors") && config["anchors"].is_array()) {
    for (const auto& anchor : config["anchors"]) {
      if (!anchor.is_object() || !anchor.contains("room_id") || anchor["room_id"].is_null()) {
        continue;
      }
      const Json& room = anchor["room_id"];
      // Numbers are compared as text: a room id of 0 becomes "0" and is skipped like the
      // placeholder, while 12345 becomes "12345" and counts as a real anchor.
      const std::string room_id =
          text::trim(room.is_string() ? room.get<std::string>() : json_text::dump_compact(room));
      if (!room_id.empty() && room_id != kPlaceholderRoomId) {
        return true;
      }
    }
  }
  const Json& products = object_or_empty(config, "products");
  if (products.contains("catalog") && products["catalog"].is_object() &&
      !products["catalog"].empty()) {
    return true;
  }
  const Json& commercial = object_or_empty(config, "commercial");
  // Requires the JSON boolean; the string "true" does not count as a finished setup.
  return commercial.contains("setup_completed") && commercial["setup_completed"] == true;
}

namespace {

// The configuration the migration starts from: the installation's file, else the template.
Json read_base_config(const fs::path& base_path, const OptionalJson& template_config) {
  Json base_content = read_json_object(base_path);
  // A file holding {} is treated like a missing one. Without a template either, the migration
  // stops here, before a marker is written or a file is moved.
  if (base_content.empty()) {
    const OptionalJson fallback = detail::fallback_template(template_config);
    if (!fallback) {
      throw AccountWorkspaceError("无法读取安装级配置：" + base_path.string());
    }
    base_content = *fallback;
  }
  return base_content;
}

// The marker of a migration that has begun, with its backup of the installation's
// configuration: an interrupted migration goes on with the backup and moves it recorded.
Json& begin_marker(detail::MarkerState& state, const fs::path& marker_path,
                   const fs::path& base_path, const Json& base_content, const fs::path& root_dir,
                   const std::string& key) {
  // A reference into `state`, so the caller must keep `state` alive for as long as it uses the
  // returned marker.
  Json& marker = state.marker;
  std::string backup_path;
  // A recorded backup is reused. A repeated call may find the installation file already reduced by
  // safe_bootstrap, and copying it again would overwrite the full original.
  if (marker.contains("backup_path") && marker["backup_path"].is_string() &&
      !marker["backup_path"].get<std::string>().empty()) {
    backup_path = marker["backup_path"].get<std::string>();
  } else {
    const fs::path backup = root_dir / ("config.legacy-backup." + key + ".json");
    std::error_code error;
    // An existing file is copied as it stands and its time stamp carried over. Without one the
    // content came from the template, so that content is written instead.
    if (fs::is_regular_file(base_path, error)) {
      fs::copy_file(base_path, backup, fs::copy_options::overwrite_existing);
      fs::last_write_time(backup, fs::last_write_time(base_path));
    } else {
      write_json_object(backup, base_content);
    }
    backup_path = backup.string();
  }
  // Any other status, including none, starts a fresh marker. It is stored before the first move,
  // so an interrupted run is found as "started" by ensure_workspace.
  if (state.status != "started" && state.status != "complete") {
    marker = Json{{"schema_version", 1},        {"status", "started"},
                  {"assigned_key", key},        {"started_at", utc_now_micro()},
                  {"backup_path", backup_path}, {"moved_paths", Json::object()}};
    write_json_object(marker_path, marker);
  }
  // Fills gaps in a marker taken over from an earlier run. The change stays in memory until the
  // next marker write.
  if (!marker.contains("backup_path") || !marker["backup_path"].is_string() ||
      marker["backup_path"].get<std::string>().empty()) {
    marker["backup_path"] = backup_path;
  }
  // move_legacy_folders records outcomes in this member by name, so it has to be an object.
  if (!marker.contains("moved_paths") || !marker["moved_paths"].is_object()) {
    marker["moved_paths"] = Json::object();
  }
  return marker;
}

// The two learning files have no destination and are therefore not moved on their own; their
// entries serve legacy_has_business_data.
OptionalPath destination_of(const WorkspacePaths& target, const std::string& name) {
  if (name == "recordings") return target.recordings;
  if (name == "imports") return target.imports;
  if (name == "outputs") return target.outputs;
  if (name == "logs") return target.logs;
  if (name == "runtime") return target.runtime;
  if (name == "models") return target.models;
  if (name == "config_dir") return target.config_dir;
  return std::nullopt;
}

bool is_media(const std::string& name) {
  return name == "recordings" || name == "imports" || name == "outputs";
}

// A media folder outside an explicitly chosen media root stays where it is.
bool outside_media_root(const WorkspacePaths& target, const LegacyPath& entry) {
  // With media root /m, recordings in /old/rec are outside, while logs are not media and give
  // false wherever they are. entry.path is dereferenced, so callers check it first.
  return target.explicit_media_root && is_media(entry.name) &&
         !path_guard::is_within(*entry.path, *target.explicit_media_root);
}

// Moves each legacy folder into the workspace, recording every outcome in the marker as it
// happens, so an interrupted migration never moves a folder twice.
void move_legacy_folders(const std::vector<LegacyPath>& legacy, const WorkspacePaths& target,
                         const fs::path& root_dir, Json& marker, const fs::path& marker_path) {
  // Refers into the marker, so each later write of the marker includes the outcomes recorded here.
  Json& moved = marker["moved_paths"];
  const fs::path workspaces = detail::workspaces_dir(root_dir);
  for (const auto& entry : legacy) {
    const OptionalPath destination = destination_of(target, entry.name);
    if (!destination || !entry.path) {
      continue;
    }
    // The folder itself stays in place for coordination and just its business files move. A
    // resumed run passes through here again, and files already recorded are skipped.
    if (entry.name == "runtime") {
      moved["runtime"] = "coordination_preserved";
      move_account_runtime_files(*entry.path, target.runtime, moved);
      write_json_object(marker_path, marker);
      continue;
    }
    // A folder inside the workspaces tree already belongs to some workspace and must not be pulled
    // into this one. Nothing moved, so the marker need not be stored at once; a resumed run comes
    // to the same answer.
    if (path_guard::is_within(*entry.path, workspaces)) {
      moved[entry.name] = "workspace";
      continue;
    }
    if (outside_media_root(target, entry)) {
      moved[entry.name] = "external_preserved";
      continue;
    }
    if (utils::resolve_path(*entry.path) == utils::resolve_path(*destination)) {
      moved[entry.name] = "same";
      continue;
    }
    if (moved.contains(entry.name) && moved[entry.name].is_string()) {
      const std::string previous = moved[entry.name].get<std::string>();
      // These four outcomes are final. An entry with another value is tried again.
      if (previous == "same" || previous == "moved" || previous == "missing" ||
          previous == "already_present") {
        continue;
      }
    }
    moved[entry.name] = move_path(*entry.path, *destination);
    // Stored after each move. If the run stops between the move and this write, the next run finds
    // the source gone and records "missing", with the files already in the workspace.
    write_json_object(marker_path, marker);
  }
}

// The account's configuration: the workspace's folders, except media folders that stayed
// outside the chosen media root.
void write_account_config(const Json& base_content, const WorkspacePaths& target,
                          const std::vector<LegacyPath>& legacy) {
  Json account_config = apply_workspace_paths(base_content, target);
  if (target.explicit_media_root) {
    // apply_workspace_paths has pointed the media members at the workspace, so folders that did
    // not move are put back. With media root /m and recordings left in /old/rec, paths.recordings
    // becomes "/old/rec" again; otherwise those recordings would drop out of view.
    for (const auto& entry : legacy) {
      if (entry.path && is_media(entry.name) && outside_media_root(target, entry)) {
        account_config["paths"][entry.name] = entry.path->string();
      }
    }
  }
  detail::change_config_file(target.config_path, [&](const Json&) { return account_config; });
}

}  // namespace

WorkspacePaths migrate_legacy_workspace(const std::string& user_id, const OptionalPath& base,
                                        const OptionalPath& data_root,
                                        const OptionalPath& media_root,
                                        const OptionalJson& template_config) {
  const std::string normalized = detail::normalize_user_id(user_id);
  const fs::path root_dir = installation_root(data_root);
  const WorkspacePaths target =
      workspace_paths(normalized, root_dir, media_root, CreateFolders::yes);
  const fs::path base_path = base_config_path(base, root_dir);

  // The process lock is taken before the file lock, and both are held to the end, so threads here
  // queue up before competing with other processes.
  std::lock_guard guard(detail::workspace_mutex());
  const platform::FileLock file_lock =
      take_migration_lock(detail::workspaces_dir(root_dir) / LEGACY_LOCK_NAME);

  // Read after both locks are held, since another process may have finished a migration during the
  // wait.
  detail::MarkerState state = detail::read_marker(root_dir);
  // The tree already went to another account. This one gets an ordinary workspace, and
  // LegacyMigration::skip keeps ensure_workspace from calling back here.
  if (state.status == "complete" && !state.assigned_key.empty() &&
      state.assigned_key != target.key) {
    return ensure_workspace(normalized, base_path, root_dir, media_root, template_config,
                            LegacyMigration::skip);
  }

  const Json base_content = read_base_config(base_path, template_config);
  const fs::path marker_path = detail::workspaces_dir(root_dir) / LEGACY_MARKER_NAME;
  Json& marker = begin_marker(state, marker_path, base_path, base_content, root_dir, target.key);
  const auto legacy = legacy_paths(base_content, root_dir, target.explicit_media_root);
  move_legacy_folders(legacy, target, root_dir, marker, marker_path);
  // Written after the moves and before "complete": a stop in between leaves the marker at
  // "started", which makes ensure_workspace resume although the configuration exists.
  write_account_config(base_content, target, legacy);

  marker["status"] = "complete";
  marker["completed_at"] = utc_now_micro();
  write_json_object(marker_path, marker);

  // Comes last because it strips the installation file. Until the marker is complete, a resumed
  // run still needs the old paths in that file to find the folders left to move.
  detail::safe_bootstrap(base_path, base_content, root_dir, media_root,
                         InstallationConfig::sanitize);
  return target;
}

}  // namespace vosketra::account_workspace
