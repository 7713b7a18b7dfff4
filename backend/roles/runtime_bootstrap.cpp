/*
 * Prepares an installation at start: it settles the data and media folders, exports them to the
 * environment, finds the built-in template, and creates or migrates the base configuration before
 * choosing a workspace. The order matters, because an unusable link must be moved aside before the
 * configuration path is resolved, and the configuration must exist before a workspace is activated
 * from it. A broken configuration is renamed and kept, then replaced by one built from the
 * template. Failures that are caught on the way are rethrown as RuntimeBootstrapError with a
 * sentence naming the step.
 */
#include "roles/runtime_bootstrap.hpp"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/config_write_lock.hpp"
#include "base/file_error_words.hpp"
#include "base/json_text.hpp"
#include "base/local_api_handshake.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/release_config.hpp"
#include "config/utils.hpp"
#include "roles/service.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::runtime_bootstrap {
namespace {

namespace fs = std::filesystem;
namespace aw = account_workspace;

// Without an existing home folder, as an account without a profile may have, media goes beneath
// the data root instead.
fs::path default_media_root(const fs::path& data_root) {
  std::error_code error;
  const fs::path home = platform::home_dir();
  if (!home.empty() && fs::is_directory(home, error)) {
    return utils::resolve_path(platform::default_media_root());
  }
  return data_root / "media";
}

// An explicit path is the sole candidate, so a wrong one fails instead of falling back to another
// template. Otherwise the order is the order of preference: a packaged build looks in `resources`
// beside the program first, and an unpackaged one tries the source tree last.
std::vector<fs::path> template_candidates(const std::optional<fs::path>& template_path) {
  if (template_path) {
    return {utils::resolve_path(*template_path)};
  }
  std::vector<fs::path> candidates;
  fs::path program_dir;
  try {
    program_dir = platform::executable_path().parent_path();
  } catch (const std::exception&) {
    // When the program's own path cannot be found, the working directory stands in for its folder.
    program_dir = fs::current_path();
  }
  if (build_info::kPackaged) {
    candidates.push_back(program_dir / "resources" / kTemplateFileName);
  }
  candidates.push_back(program_dir / kTemplateFileName);
  candidates.push_back(program_dir / "_internal" / kTemplateFileName);
  if (!build_info::kPackaged) {
    candidates.push_back(fs::path(build_info::kSourceDir) / "resources" / kTemplateFileName);
  }
  return candidates;
}

// The build fills `@NAME@` placeholders (version, cloud address) into the template it puts
// beside the programs; the unconfigured source copy still holds them, and since those keys
// are release-owned, adopting it would copy them over a good configuration.
bool holds_build_placeholders(const fs::path& path) {
  const std::string text =
      json_text::read_text_file(path, platform::kConfigurationReadLimit).value_or("");
  const auto is_name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t open = text.find('@'); open != std::string::npos;) {
    std::size_t end = open + 1;
    while (end < text.size() && is_name_char(text[end])) {
      ++end;
    }
    if (end < text.size() && text[end] == '@' && end > open + 1 && text[open + 1] >= 'A' &&
        text[open + 1] <= 'Z') {
      return true;
    }
    open = text.find('@', open + 1);
  }
  return false;
}

fs::path find_template(const std::optional<fs::path>& template_path) {
  const auto candidates = template_candidates(template_path);
  std::string rendered;
  for (const auto& candidate : candidates) {
    std::error_code error;
    // A file that still holds placeholders is passed over like a missing one, and both kinds are
    // listed in the error if no candidate fits.
    if (fs::is_regular_file(candidate, error) && !holds_build_placeholders(candidate)) {
      return utils::resolve_path(candidate);
    }
    rendered += (rendered.empty() ? "" : "、") + candidate.string();
  }
  throw RuntimeBootstrapError("安装包缺少内置配置模板，已检查：" + rendered);
}

// A missing file, one that cannot be read or parsed, and valid JSON with another root such as an
// array all give false. Callers take false as leave to move the file aside, so a looser or
// stricter test here changes which configurations are replaced.
bool is_json_object_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return false;
  }
  try {
    return json_text::read_file(path, platform::kConfigurationReadLimit).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

using json_text::object_member;

// A name that is already taken (a second broken file within the same second) gets a
// counter, so no earlier backup is ever replaced.
void move_broken_config(const fs::path& config_path) {
  try {
    const std::string stamp =
        time_text::format_local(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    for (int counter = 1;; ++counter) {
      // The first attempt has no counter and the second ends in "-2", so one stamp gives
      // config.broken.STAMP.json and then config.broken.STAMP-2.json.
      const std::string suffix = counter == 1 ? "" : "-" + std::to_string(counter);
      const fs::path backup =
          config_path.parent_path() / ("config.broken." + stamp + suffix + ".json");
      if (platform::rename_no_replace(config_path, backup)) {
        // Before any log is set up: the process's error output (a supervisor's children append
        // it to their log) is where the seller's support will look for it.
        std::cerr << "配置文件无法读取或不是JSON对象，已移至 " << backup.string()
                  << "，并按内置模板新建配置" << std::endl;
        return;
      }
    }
  } catch (const std::exception& error) {
    throw RuntimeBootstrapError(std::string("损坏配置无法备份：") + error.what());
  }
}

// A link in the configuration's place is followed only to a configuration. A link to anything
// else (a device, a pipe, another program's file) is no configuration: it is moved aside itself,
// before its target could stand in the configuration's place and be moved or written over.
void move_aside_unusable_link(const fs::path& data) {
  const auto given = platform::get_env_nonblank(utils::kConfigPathEnv);
  const fs::path named = given ? utils::named_path(text::trim(*given)) : data / "config.json";
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link is also caught: it has no regular
  // file behind it and is moved aside. An ordinary broken file is left for create_or_migrate.
  if (fs::is_symlink(fs::symlink_status(named, error)) && !is_json_object_file(named)) {
    move_broken_config(named);
  }
}

Json build_new_config(const fs::path& template_path, const fs::path& data_root,
                      const fs::path& media_root) {
  Json config;
  try {
    config = json_text::read_file(template_path, platform::kConfigurationReadLimit);
  } catch (const std::exception& error) {
    throw RuntimeBootstrapError(std::string("内置配置模板无效：") + error.what());
  }
  if (!config.is_object()) {
    throw RuntimeBootstrapError("内置配置模板根节点必须是对象");
  }
  const fs::path recordings = media_root / "Recordings";
  const fs::path imports = recordings / utils::kImportsFolderName;
  const fs::path outputs = media_root / "成品";
  const fs::path logs = data_root / "logs";
  const fs::path runtime = data_root / "runtime";
  const fs::path models = data_root / "models";
  const fs::path config_dir = data_root / "config";
  try {
    // Folders that already exist are no error, so a start that was cut short can be repeated. The
    // imports folder lies inside recordings and is therefore made after it.
    for (const fs::path* folder : {&recordings, &logs, &runtime, &models, &config_dir}) {
      fs::create_directories(*folder);
    }
  } catch (const std::exception& error) {
    throw RuntimeBootstrapError(std::string("无法创建用户配置：") +
                                file_error_words::in_seller_words(error.what()));
  }
  for (const fs::path* folder : {&imports, &outputs}) {
    utils::create_seller_folder(*folder);
  }
  // The paths of this installation overwrite whatever the template holds, because a template
  // cannot know where the data and media folders of this computer are.
  Json& paths = object_member(config, "paths");
  paths["recordings"] = recordings.string();
  paths["imports"] = imports.string();
  paths["outputs"] = outputs.string();
  paths["logs"] = logs.string();
  paths["runtime"] = runtime.string();
  paths["models"] = models.string();
  Json& correction = object_member(config, "correction");
  correction["learned_vocabulary_file"] = (config_dir / "learned_corrections.json").string();
  object_member(correction, "auto_learning")["observation_file"] =
      (config_dir / "correction_observations.json").string();

  // These starting values are set over the template's own: no browser opened, no start at login,
  // an account required, setup not completed and no fallback to local transcription. They apply to
  // a newly built configuration only; an existing one goes through migrate_existing.
  Json& ui = object_member(config, "ui");
  ui["open_browser_on_start"] = false;
  ui["port"] = local_api_handshake::kDefaultPort;
  // Erasing a key that the template does not have does nothing.
  ui.erase("desktop_port");
  object_member(config, "service")["start_at_login"] = false;
  Json& commercial = object_member(config, "commercial");
  commercial["mode"] = "ostrak_cloud";
  commercial["account_required"] = true;
  commercial["setup_completed"] = false;
  object_member(object_member(config, "transcription"), "cloud")["fallback_to_local"] = false;

  // Whoever creates the base configuration starts the installation paused.
  utils::atomic_write_text(runtime / service::kPauseName, kFirstLaunchPause);
  return config;
}

bool supervisor_child() {
  const auto pid = platform::get_env_nonblank(kSupervisorPidEnv);
  if (!pid) {
    return false;
  }
  // The text must be digits with at least one that is not zero: "0" and "000" are refused, "042"
  // is accepted. It shows that a supervisor's pid was handed down, not that the process still
  // runs.
  const std::string digits = text::trim(*pid);
  return text::is_ascii_digits(digits) && digits.find_first_not_of('0') != std::string::npos;
}

void select_workspace(const fs::path& config_path, const fs::path& data_root,
                      const fs::path& media_root) {
  const auto desktop = platform::get_env(account_session::kDesktopEnv);
  // Outside the desktop the workspace variables are left exactly as they were inherited.
  if (!desktop || text::trim(*desktop) != "1") {
    return;
  }
  fs::path workspace_config;
  try {
    // A supervisor's child keeps the workspace it inherited when the check finds one, so it stays
    // with its parent's choice even if the active user has changed since.
    if (supervisor_child() && aw::trusted_active_workspace_path(data_root)) {
      return;
    }
    // Both variables are cleared before activation and set again only after it succeeds. If
    // activation throws, neither is left naming an earlier workspace.
    platform::unset_env(aw::kAccountIsolationEnv);
    platform::unset_env(aw::kActiveWorkspaceEnv);
    const std::string user_id = aw::active_user_id();
    workspace_config =
        user_id.empty()
            ? aw::activate_anonymous_workspace(config_path, data_root, media_root,
                                               aw::InstallationConfig::keep)
                  .config_path
            : aw::activate_account_workspace(user_id, config_path, data_root, media_root)
                  .config_path;
  } catch (const std::exception& error) {
    // Said as the folder and the step that failed: the window shows it to the seller.
    throw RuntimeBootstrapError(std::string(kWorkspaceFailurePrefix) +
                                file_error_words::in_seller_words(error.what()));
  }
  platform::set_env(aw::kAccountIsolationEnv, "1");
  platform::set_env(aw::kActiveWorkspaceEnv, workspace_config.string());
}

void migrate_existing(const fs::path& config_path, const fs::path& template_path) {
  Json current;
  Json release_template;
  try {
    current = json_text::read_file(config_path, platform::kConfigurationReadLimit);
    release_template = json_text::read_file(template_path, platform::kConfigurationReadLimit);
  } catch (const std::exception& error) {
    throw RuntimeBootstrapError(std::string("无法迁移桌面配置：") + error.what());
  }
  if (!current.is_object() || !release_template.is_object()) {
    throw RuntimeBootstrapError("桌面配置或内置模板根节点不是对象");
  }
  // The user's file is the base and the release-owned values are merged into it. An equal result
  // is not written, so an ordinary start leaves the file untouched.
  const Json merged = release_config::merge_release_owned_config(current, release_template);
  if (merged == current) {
    return;
  }
  try {
    utils::write_json(config_path, merged);
  } catch (const std::exception& error) {
    throw RuntimeBootstrapError("无法保存迁移后的用户配置 " + config_path.string() + "：" +
                                error.what());
  }
}

// Creates the installation configuration, or merges the release-owned values into it.
void create_or_migrate(const fs::path& config_path, const fs::path& template_file,
                       const fs::path& data, const fs::path& media) {
  // There are three cases: a usable configuration is migrated, something else in its place is
  // moved aside and rebuilt, and an empty place goes straight to building.
  if (is_json_object_file(config_path)) {
    migrate_existing(config_path, template_file);
    return;
  }
  std::error_code error;
  // The link's own status is asked for, since a plain existence test follows links and would
  // report a dangling one as absent.
  if (fs::exists(fs::symlink_status(config_path, error))) {
    move_broken_config(config_path);
  }
  // The pause file is written while building, before the configuration is saved. If the start is
  // cut short between the two, no configuration is left and the next start builds it again, so a
  // new one does not appear without its pause.
  const Json config = build_new_config(template_file, data, media);
  try {
    utils::write_json(config_path, config);
  } catch (const std::exception& write_error) {
    throw RuntimeBootstrapError("无法创建用户配置 " + config_path.string() + "：" +
                                write_error.what());
  }
}

}  // namespace

fs::path bootstrap_desktop_runtime(const std::optional<fs::path>& data_root,
                                   const std::optional<fs::path>& media_root,
                                   const std::optional<fs::path>& template_path) {
  // Named before the environment is changed: a parent's record names what it resolved.
  const fs::path named_data = utils::named_installation_root(data_root);
  const fs::path data = aw::installation_root(data_root);
  // An explicit media root wins; the default is worked out in either case, because value_or
  // evaluates its argument first.
  const fs::path media = aw::explicit_media_root(media_root).value_or(default_media_root(data));
  move_aside_unusable_link(data);
  const fs::path config_path = aw::base_config_path(std::nullopt, data);
  // These variables are set before the template is looked for, so they remain set in this process
  // even if a later step throws.
  utils::export_data_root(data, named_data);
  platform::set_env(aw::kMediaRootEnv, media.string());
  platform::set_env(utils::kConfigPathEnv, config_path.string());

  const fs::path template_file = find_template(template_path);
  platform::set_env(aw::kConfigTemplatePathEnv, template_file.string());

  {
    // The desktop shell migrates the same file at its start; neither may lose the other's write.
    std::optional<config_write_lock::ConfigWriteLock> writing;
    try {
      // The lock covers the check, the read and the write together; taking it only for the write
      // could save a merge made from an outdated copy. Failing to get it ends the start and leaves
      // the file unchanged.
      writing.emplace(config_path);
    } catch (const config_write_lock::ConfigWriteLockError& error) {
      throw RuntimeBootstrapError(std::string("无法迁移桌面配置：") + error.what());
    }
    create_or_migrate(config_path, template_file, data, media);
  }
  // Runs after the lock has been released at the end of the block above, with the base
  // configuration already on disk.
  select_workspace(config_path, data, media);
  // The base configuration's path is returned even when a workspace was chosen; the workspace's
  // own path is found in kActiveWorkspaceEnv.
  return config_path;
}

}  // namespace vosketra::runtime_bootstrap
