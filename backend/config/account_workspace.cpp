/*
 * Maps a user id to its own folder set, decides which config.json a process uses, and creates,
 * refreshes or sanitises that file. workspace_paths derives the folders and apply_workspace_paths
 * writes them into a document. Opening an account runs from activate_account_workspace, which
 * takes the process lock, to ensure_workspace, which refreshes an existing configuration, passes a
 * legacy tree to migrate_legacy_workspace or builds a new configuration. Configuration files are
 * rewritten through change_config_file, under their write lock. With no user id the anonymous
 * workspace is chosen, whose configuration safe_bootstrap rebuilds.
 */
#include "config/account_workspace.hpp"

#include "base/config_write_lock.hpp"
#include "base/digest.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace_detail.hpp"
#include "config/release_config.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::account_workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoUserIdMessage = "账号缺少服务端 user_id，无法切换本地工作区";

// An unset or blank variable gives nullopt, so callers can fall through to their next source
// instead of resolving an empty path.
OptionalPath env_path(std::string_view name) {
  const auto value = platform::get_env_nonblank(name);
  if (!value) {
    return std::nullopt;
  }
  return utils::resolve_path(text::trim(*value));
}

// Accepts "u_" followed by 64 characters from 0-9 and a-f, so 2 + 64 = 66 in total, the length
// workspace_key produces. The size is tested first, which keeps substr(2) in range. An uppercase
// hex digit is refused.
bool is_account_key(std::string_view name) {
  if (name.size() != 66 || !name.starts_with("u_")) {
    return false;
  }
  for (const char digit : name.substr(2)) {
    if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) {
      return false;
    }
  }
  return true;
}

using json_text::object_member;

Json placeholder_anchor() {
  return Json{{"name", kPlaceholderAnchorName}, {"room_id", kPlaceholderRoomId}};
}

// Keeps the path beside the content so that refresh_template can name the file in its error when
// the document came back empty.
struct NamedTemplate {
  fs::path path;
  Json document;  // {} when the file is missing, unreadable or not an object
};

// The template file the bootstrap named in VOSKETRA_CONFIG_TEMPLATE_PATH; nullopt when unset.
std::optional<NamedTemplate> named_template() {
  const auto path = platform::get_env_nonblank(kConfigTemplatePathEnv);
  if (!path) {
    return std::nullopt;
  }
  const fs::path template_path = utils::resolve_path(text::trim(*path));
  return NamedTemplate{template_path, read_json_object(template_path)};
}

// The template for a refresh: the caller's document, else the file the bootstrap named.
OptionalJson refresh_template(const OptionalJson& template_config) {
  // A document from the caller wins even when it is empty; the environment is then not consulted.
  if (template_config) {
    return template_config;
  }
  const auto named = named_template();
  if (!named) {
    return std::nullopt;
  }
  // A named but unusable template is an error here, whereas fallback_template treats it as no
  // template. Answering nullopt would make refresh_workspace skip the refresh without a word.
  if (named->document.empty()) {
    throw AccountWorkspaceError("无法读取内置发布配置模板：" + named->path.string());
  }
  return named->document;
}

// Carries release-owned values into an existing workspace; writes only on a change so
// processes opening the same workspace leave it alone.
void refresh_workspace(const WorkspacePaths& paths, const OptionalJson& template_config) {
  // Settled before the file lock is taken: an unusable template throws with the workspace
  // untouched, and no template means there is nothing to carry over.
  const OptionalJson release_template = refresh_template(template_config);
  if (!release_template) {
    return;
  }
  detail::change_config_file(paths.config_path, [&](const Json& current) -> OptionalJson {
    // Merging into an empty document would replace the account's settings with little more than
    // the template. The throw leaves the file as it is.
    if (current.empty()) {
      throw AccountWorkspaceError("无法读取账号工作区配置：" + paths.config_path.string());
    }
    // The paths are applied after the merge, so the workspace's own folders win over whatever the
    // merged document says about them.
    Json refreshed = apply_workspace_paths(
        release_config::merge_release_owned_config(current, *release_template), paths);
    if (refreshed == current) {
      return std::nullopt;
    }
    return refreshed;
  });
}

}  // namespace

namespace detail {

OptionalJson fallback_template(const OptionalJson& template_config) {
  if (template_config) {
    return template_config;
  }
  auto named = named_template();
  // An unusable file gives nullopt rather than an error, which lets the caller throw with the path
  // of the configuration it was trying to read.
  if (!named || named->document.empty()) {
    return std::nullopt;
  }
  return std::move(named->document);
}

// The function-local static is built on first use and shared by the whole process. It must be
// recursive because activate_account_workspace holds it while ensure_workspace may call
// migrate_legacy_workspace, which locks it again on the same thread.
std::recursive_mutex& workspace_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

fs::path workspaces_dir(const fs::path& data_root) { return data_root / WORKSPACES_DIRNAME; }

// A missing or unreadable marker file reads as {}, which leaves status and assigned_key empty, the
// state before any hand-over.
MarkerState read_marker(const fs::path& data_root) {
  MarkerState state;
  state.marker = read_json_object(workspaces_dir(data_root) / LEGACY_MARKER_NAME);
  const auto text_member = [&](const char* key) {
    const auto found = state.marker.find(key);
    // A null member counts as absent. Other non-string values are taken as their JSON text, so the
    // number 5 reads as "5".
    if (found == state.marker.end() || found->is_null()) {
      return std::string();
    }
    return text::trim(found->is_string() ? found->get<std::string>()
                                         : json_text::dump_compact(*found));
  };
  // Lower-cased so that " Complete " compares equal to "complete"; the key below keeps its case
  // because it is compared with a folder name.
  state.status = text::to_lower(text_member("status"));
  state.assigned_key = text_member("assigned_key");
  return state;
}

void change_config_file(const fs::path& path,
                        const std::function<OptionalJson(const Json& current)>& change) {
  // Must come before the read. Its destructor ends the lock after the write, and also when
  // `change` throws.
  const config_write_lock::ConfigWriteLock writing(path);
  if (const OptionalJson changed = change(read_json_object(path))) {
    write_json_object(path, *changed);
  }
}

std::string normalize_user_id(std::string_view user_id) {
  // Trimming before the hash makes " 42 " and "42" the same account with the same folder.
  std::string normalized = text::trim(user_id);
  if (normalized.empty()) {
    throw AccountWorkspaceError(std::string(kNoUserIdMessage));
  }
  return normalized;
}

// Works in two steps. The document, with anchors, catalogue and setup state reset, goes to the
// anonymous workspace; then, on request, the installation file is cut down to a few sections. The
// anonymous configuration's path is returned in both cases.
fs::path safe_bootstrap(const fs::path& base_path, const Json& document, const fs::path& data_root,
                        const OptionalPath& media_root, InstallationConfig installation) {
  const WorkspacePaths anonymous =
      workspace_paths(std::nullopt, data_root, media_root, CreateFolders::yes);
  Json sanitized =
      apply_workspace_paths(document.is_object() ? document : Json::object(), anonymous);
  sanitized["anchor"] = placeholder_anchor();
  // One disabled entry with room id "0", the id that legacy_has_business_data skips, so this list
  // does not pass for a real anchor later.
  sanitized["anchors"] = Json::array({Json{{"id", kPlaceholderRoomId},
                                           {"name", kPlaceholderAnchorName},
                                           {"room_id", kPlaceholderRoomId},
                                           {"enabled", false},
                                           {"desired_products", Json::array()}}});
  // Emptied just where a products object exists. The empty catalogue also keeps
  // legacy_has_business_data from seeing product data here.
  if (sanitized.contains("products") && sanitized["products"].is_object()) {
    sanitized["products"]["catalog"] = Json::object();
    sanitized["products"]["approval_labels"] = Json::object();
  }
  // An absent section is created so that the two flags below get set; a `commercial` value that is
  // not an object is left as it is.
  if (!sanitized.contains("commercial")) {
    sanitized["commercial"] = Json::object();
  }
  if (sanitized["commercial"].is_object()) {
    sanitized["commercial"]["setup_completed"] = false;
    sanitized["commercial"]["account_required"] = true;
  }
  // The current content is ignored: whatever the anonymous file held is replaced.
  change_config_file(anonymous.config_path, [&](const Json&) { return sanitized; });

  // When the base is the anonymous configuration itself, reducing it would undo the document just
  // written.
  if (installation == InstallationConfig::sanitize &&
      utils::resolve_path(base_path) != anonymous.config_path) {
    change_config_file(base_path, [&](const Json& current) {
      // The sections kept are taken as they are now: the shell or another backend process
      // may have changed them since `document` was read.
      const Json& kept = current.empty() ? sanitized : current;
      // Built from an empty object, so members not named below are dropped. With `ui` = {"theme":
      // "dark"} and no `service`, the result keeps `ui` and gets `service` = {}. If the
      // installation file is missing or unreadable, the sections come from the sanitised document.
      Json installation = Json::object();
      for (const char* section : {"app", "ui", "service"}) {
        const auto found = kept.find(section);
        installation[section] = found != kept.end() && found->is_object() ? *found : Json::object();
      }
      installation["commercial"] =
          Json{{"mode", "ostrak_cloud"}, {"account_required", true}, {"setup_completed", false}};
      // Names just the two folders directly under the data root. `runtime` is the same folder as
      // WorkspacePaths::coordination_runtime, so shell and workspaces agree on it.
      installation["paths"] = Json{{"logs", (data_root / "logs").string()},
                                   {"runtime", (data_root / "runtime").string()}};
      return installation;
    });
  }
  return anonymous.config_path;
}

}  // namespace detail

fs::path WorkspacePaths::task_database() const { return runtime / task_store::kTaskDatabaseName; }

OptionalPath explicit_media_root(const OptionalPath& folder) {
  if (folder) {
    return utils::resolve_path(*folder);
  }
  return env_path(kMediaRootEnv);
}

fs::path base_config_path(const OptionalPath& base, const fs::path& root) {
  if (base) {
    return utils::resolve_path(*base);
  }
  if (auto from_env = env_path(utils::kConfigPathEnv)) {
    return *from_env;
  }
  return utils::resolve_path(root / "config.json");
}

std::string user_id_from_account(const Json& account) {
  // Wrapped as a session's `account` member so that the id is read by the same function that
  // active_user_id uses.
  return account_session::session_user_id(Json{{"account", account}});
}

std::string workspace_key(std::string_view user_id) {
  // The digest turns any id, even one holding a slash or "..", into a single folder name of fixed
  // length.
  return "u_" + digest::sha256_hex(detail::normalize_user_id(user_id));
}

WorkspacePaths workspace_paths(const std::optional<std::string>& user_id,
                               const OptionalPath& data_root, const OptionalPath& media_root,
                               CreateFolders create) {
  const fs::path root_dir = installation_root(data_root);
  // A blank id means anonymous instead of an error, because active_user_id answers "" when nobody
  // is signed in.
  const bool anonymous = !user_id || text::trim(*user_id).empty();
  WorkspacePaths paths;
  paths.key = anonymous ? std::string(ANONYMOUS_KEY) : workspace_key(*user_id);
  paths.root = detail::workspaces_dir(root_dir) / paths.key;
  paths.explicit_media_root = explicit_media_root(media_root);
  // With an explicit root /m the recordings are in /m/workspaces/<key>/Recordings; without one
  // they are in <data root>/workspaces/<key>/media/Recordings. The key stays in the path either
  // way, so accounts sharing a media root do not mix.
  const fs::path media = paths.explicit_media_root
                             ? *paths.explicit_media_root / WORKSPACES_DIRNAME / paths.key
                             : paths.root / "media";
  paths.config_path = paths.root / "config.json";
  paths.config_dir = paths.root / "config";
  paths.recordings = media / "Recordings";
  paths.imports = paths.recordings / utils::kImportsFolderName;
  paths.outputs = media / "成品";
  paths.logs = paths.root / "logs";
  paths.runtime = paths.root / "runtime";
  paths.models = paths.root / "models";
  paths.exports = paths.root / "exports";
  paths.cache = paths.root / "cache";
  // Hangs off the data root, not the key: it is the one folder here that is the same for every
  // workspace.
  paths.coordination_runtime = root_dir / "runtime";
  // Creates folders but not config.json, so callers can still use that file's existence to tell
  // whether the workspace has been set up.
  if (create == CreateFolders::yes) {
    for (const fs::path* folder : {&paths.root, &paths.config_dir, &paths.recordings, &paths.logs,
                                   &paths.runtime, &paths.models, &paths.cache}) {
      fs::create_directories(*folder);
    }
    for (const fs::path* folder : {&paths.imports, &paths.outputs, &paths.exports}) {
      utils::create_seller_folder(*folder);
    }
  }
  return paths;
}

fs::path account_workspace_root(const std::string& user_id, const OptionalPath& data_root,
                                const OptionalPath& media_root) {
  return workspace_paths(user_id, data_root, media_root, CreateFolders::no).root;
}

std::string active_user_id() {
  try {
    return account_session::session_user_id(account_session::load_session());
  } catch (const std::exception&) {
    // The empty id leads workspace_paths to the anonymous workspace, so an unreadable session does
    // not stop the choice of a configuration.
    return {};
  }
}

WorkspacePaths active_workspace_paths(const OptionalPath& /*base*/, const OptionalPath& data_root,
                                      const OptionalPath& media_root, CreateFolders create) {
  return workspace_paths(active_user_id(), data_root, media_root, create);
}

OptionalPath trusted_active_workspace_path(const OptionalPath& data_root) {
  const auto isolation = platform::get_env(kAccountIsolationEnv);
  // The switch must be exactly "1" after trimming; "true" leaves the inherited path ignored.
  if (!isolation || text::trim(*isolation) != "1") {
    return std::nullopt;
  }
  const auto inherited = env_path(kActiveWorkspaceEnv);
  if (!inherited) {
    return std::nullopt;
  }
  const fs::path workspaces =
      utils::resolve_path(detail::workspaces_dir(installation_root(data_root)));
  const fs::path& candidate = *inherited;
  const std::string folder = candidate.parent_path().filename().string();
  std::error_code error;
  // The path must have the form <data root>/workspaces/<key>/config.json. For example
  // workspaces/anonymous/config/config.json fails, since two levels up is the anonymous folder and
  // not `workspaces`. A missing file makes is_regular_file answer false without throwing, and
  // nullopt sends active_config_path on to the session.
  if (candidate.filename() != "config.json" ||
      utils::resolve_path(candidate.parent_path().parent_path()) != workspaces ||
      !(folder == ANONYMOUS_KEY || is_account_key(folder)) ||
      !fs::is_regular_file(candidate, error)) {
    return std::nullopt;
  }
  return candidate;
}

fs::path session_config_path(const OptionalPath& base, const OptionalPath& data_root,
                             const OptionalPath& media_root, CreateFolders create) {
  const std::string user_id = active_user_id();
  std::error_code error;
  if (!user_id.empty()) {
    const WorkspacePaths account = workspace_paths(user_id, data_root, media_root, create);
    // With CreateFolders::yes the account's path is returned even when its config.json does not
    // exist yet. With CreateFolders::no a missing file moves the search on to the anonymous
    // configuration and then to the base.
    if (create == CreateFolders::yes || fs::exists(account.config_path, error)) {
      return account.config_path;
    }
  }
  const WorkspacePaths anonymous = workspace_paths(std::nullopt, data_root, media_root, create);
  if (create == CreateFolders::yes || fs::exists(anonymous.config_path, error)) {
    return anonymous.config_path;
  }
  return base_config_path(base, installation_root(data_root));
}

fs::path active_config_path(const OptionalPath& base, const OptionalPath& data_root,
                            const OptionalPath& media_root, CreateFolders create) {
  // An inherited selection wins over the session, and on this branch `create` has no effect: no
  // folders are made.
  if (auto trusted = trusted_active_workspace_path(data_root)) {
    return *trusted;
  }
  return session_config_path(base, data_root, media_root, create);
}

// Works on a copy and overwrites just the members set here; other settings pass through. A second
// application with the same paths changes nothing, which refresh_workspace relies on when it
// compares documents to avoid a needless write.
Json apply_workspace_paths(const Json& config, const WorkspacePaths& paths) {
  Json result = config.is_object() ? config : Json::object();
  Json& path_section = object_member(result, "paths");
  path_section["recordings"] = paths.recordings.string();
  path_section["imports"] = paths.imports.string();
  path_section["outputs"] = paths.outputs.string();
  path_section["logs"] = paths.logs.string();
  path_section["models"] = paths.models.string();
  path_section["exports"] = paths.exports.string();
  path_section["cache"] = paths.cache.string();
  // The names cross over here: the document's `runtime` is the shared coordination folder, while
  // the struct's `runtime` field is stored as `account_runtime`. Swapping them would put one
  // account's files in the folder that all workspaces share.
  path_section["runtime"] = paths.coordination_runtime.string();
  path_section["account_runtime"] = paths.runtime.string();
  path_section["task_database"] = paths.task_database().string();
  path_section["workspace_root"] = paths.root.string();
  Json& correction = object_member(result, "correction");
  // Both learning files sit in the workspace's config folder, so what is learned for one account
  // stays with it.
  correction["learned_vocabulary_file"] = (paths.config_dir / "learned_corrections.json").string();
  object_member(correction, "auto_learning")["observation_file"] =
      (paths.config_dir / "correction_observations.json").string();
  // Replaced as a whole, so a key or path from the document's earlier workspace cannot linger.
  result["account_workspace"] = Json{{"schema_version", WORKSPACE_SCHEMA_VERSION},
                                     {"key", paths.key},
                                     {"config_path", paths.config_path.string()}};
  return result;
}

// Decides in order: an existing configuration is refreshed or its migration resumed; otherwise a
// base document is chosen; then that base is migrated or written as a new configuration. It takes
// no process lock itself, which is activate_account_workspace's part.
WorkspacePaths ensure_workspace(const std::optional<std::string>& user_id, const OptionalPath& base,
                                const OptionalPath& data_root, const OptionalPath& media_root,
                                const OptionalJson& template_config, LegacyMigration migration) {
  const fs::path root_dir = installation_root(data_root);
  const bool has_user = user_id && !text::trim(*user_id).empty();
  const WorkspacePaths target =
      workspace_paths(has_user ? user_id : std::nullopt, root_dir, media_root, CreateFolders::yes);
  fs::path base_path = base_config_path(base, root_dir);
  const detail::MarkerState marker = detail::read_marker(root_dir);
  std::error_code error;

  if (fs::exists(target.config_path, error)) {
    // A hand-over cut short after write_account_config but before the marker said "complete"
    // leaves exactly this state. Running it again continues from the recorded moves.
    if (migration == LegacyMigration::run && has_user && marker.status == "started" &&
        marker.assigned_key == target.key) {
      return migrate_legacy_workspace(*user_id, base_path, root_dir, media_root, template_config);
    }
    refresh_workspace(target, template_config);
    return target;
  }

  const auto anonymous_config = [&]() -> OptionalPath {
    const WorkspacePaths anonymous =
        workspace_paths(std::nullopt, root_dir, media_root, CreateFolders::yes);
    return fs::exists(anonymous.config_path, error) ? OptionalPath(anonymous.config_path)
                                                    : std::nullopt;
  };
  // A call from a running workspace: the new account starts from the legacy installation
  // while it is unassigned, else from the sanitised anonymous configuration, never from the
  // other account's files.
  if (has_user && base_path != target.config_path &&
      path_guard::is_within(base_path, detail::workspaces_dir(root_dir))) {
    const fs::path installation_path = root_dir / "config.json";
    const Json installation = read_json_object(installation_path);
    if (marker.status != "complete" && !installation.empty() &&
        legacy_has_business_data(installation, root_dir, target.explicit_media_root)) {
      base_path = installation_path;
    } else if (auto anonymous = anonymous_config()) {
      base_path = *anonymous;
    }
  }
  // Also covers a base outside the workspaces folder. Once the legacy tree has gone to one
  // account, another account starts from the anonymous configuration when there is one.
  if (has_user && marker.status == "complete" && !marker.assigned_key.empty() &&
      marker.assigned_key != target.key) {
    if (auto anonymous = anonymous_config()) {
      base_path = *anonymous;
    }
  }

  Json base_content = read_json_object(base_path);
  if (base_content.empty()) {
    const OptionalJson fallback = detail::fallback_template(template_config);
    if (!fallback) {
      throw AccountWorkspaceError("无法读取配置模板：" + base_path.string());
    }
    base_content = *fallback;
  }
  // The migration writes the target configuration itself, hence the direct return. It calls back
  // into this function with LegacyMigration::skip, which keeps the two from calling each other
  // endlessly.
  if (migration == LegacyMigration::run && has_user &&
      legacy_has_business_data(base_content, root_dir, target.explicit_media_root)) {
    return migrate_legacy_workspace(*user_id, base_path, root_dir, media_root, template_config);
  }
  bool created = false;
  detail::change_config_file(target.config_path, [&](const Json&) -> OptionalJson {
    // Another process may have created it since the look above, and stored settings in it.
    if (fs::exists(target.config_path, error)) {
      return std::nullopt;
    }
    created = true;
    return apply_workspace_paths(base_content, target);
  });
  // Another process's file was kept, so it gets the same refresh as a workspace that existed from
  // the start.
  if (!created) {
    refresh_workspace(target, template_config);
  }
  return target;
}

WorkspacePaths activate_account_workspace(const std::string& user_id, const OptionalPath& base,
                                          const OptionalPath& data_root,
                                          const OptionalPath& media_root,
                                          const OptionalJson& template_config) {
  // Checked here because ensure_workspace would take a blank id as a request for the anonymous
  // workspace.
  const std::string normalized = detail::normalize_user_id(user_id);
  std::lock_guard guard(detail::workspace_mutex());
  return ensure_workspace(normalized, base, data_root, media_root, template_config,
                          LegacyMigration::run);
}

WorkspacePaths switch_workspace(const std::string& user_id, const std::function<void()>& action,
                                const OptionalPath& base, const OptionalPath& data_root,
                                const OptionalPath& media_root,
                                const OptionalJson& template_config) {
  // Runs before the lock is taken; if it throws, no workspace is opened or changed.
  if (action) {
    action();
  }
  return activate_account_workspace(user_id, base, data_root, media_root, template_config);
}

WorkspacePaths activate_anonymous_workspace(const OptionalPath& base, const OptionalPath& data_root,
                                            const OptionalPath& media_root,
                                            InstallationConfig installation) {
  const fs::path root_dir = installation_root(data_root);
  const fs::path base_path = base_config_path(base, root_dir);
  Json document = read_json_object(base_path);
  // A missing base is no error here, unlike in ensure_workspace: a minimal document is enough for
  // safe_bootstrap to build on.
  if (document.empty()) {
    document = Json{{"paths", Json::object()}, {"anchor", placeholder_anchor()}};
  }
  detail::safe_bootstrap(base_path, document, root_dir, media_root, installation);
  return workspace_paths(std::nullopt, root_dir, media_root, CreateFolders::yes);
}

// Every kind of failure collapses into {}. Callers test empty(), so a file that really holds {} is
// treated like a missing one.
Json read_json_object(const fs::path& path) {
  try {
    Json document = json_text::read_file(path);
    return document.is_object() ? document : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

void write_json_object(const fs::path& path, const Json& value) {
  // Several processes may write the same file at once: the unique temporary name keeps a
  // reader from ever seeing a torn document.
  utils::write_json(path, value);
}

}  // namespace vosketra::account_workspace
