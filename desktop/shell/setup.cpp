/*
 * Takes the shell from its environment and resource folder to a backend start. setup_desktop
 * resolves the folders, prepares and reads the configuration, fills a DesktopState and passes it
 * to start_backend, so the steps depend on their order. The state is shared with a detached
 * watcher thread, which goes on writing to it after set-up returns. Missing resources and a bad
 * configuration throw, while a backend that reports a failed start is noted in the state and
 * set-up still returns.
 */
#include "desktop/shell/setup.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/json_text.hpp"
#include "desktop/shell/local_api_handshake.hpp"
#include "desktop/shell/shell_error.hpp"
#include "desktop/shell/user_config.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra::shell {
namespace {

using nlohmann::json;

// Keeps a variable set to nothing apart from an unset one; env_nonempty below treats both as
// unset.
std::optional<std::string> env_value(const platform::Environment& env, std::string_view name) {
  const auto found = env.find(std::string(name));
  if (found == env.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Lets the folder resolvers move on to their next source instead of taking an empty path.
std::optional<std::string> env_nonempty(const platform::Environment& env, std::string_view name) {
  auto value = env_value(env, name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// Goes by code point, not by byte, so that wide blanks such as U+3000 count too; U16_LENGTH steps
// over both halves of a surrogate pair. Empty text is blank.
bool is_blank_unicode(const std::string& text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  for (int32_t index = 0; index < unicode.length();) {
    const UChar32 ch = unicode.char32At(index);
    if (!u_isUWhiteSpace(ch)) {
      return false;
    }
    index += U16_LENGTH(ch);
  }
  return true;
}

// The configuration's text read the one way: a pipe or a device in its place is never waited on,
// which would keep the window from ever opening. Throws PlatformError (UnreadableFile saying
// what is there) when it cannot be read; nullopt when nothing is there.
std::optional<std::string> read_config_text(const std::filesystem::path& path) {
  return platform::read_whole_file(path, platform::kConfigurationReadLimit);
}

// A missing, unreadable or malformed file gives nullopt alike, because the result only helps to
// guess the media root. setup_desktop reads the configuration again and reports such errors there.
std::optional<json> read_json_file(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_config_text(path);
  } catch (const platform::PlatformError&) {
  }
  if (!text) {
    return std::nullopt;
  }
  json document = json_text::parse_document<json>(*text, json_text::kMaxDepth, nullptr,
                                                  /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    return std::nullopt;
  }
  return document;
}

// The media root implied by an existing configuration's recordings folder.
std::optional<std::filesystem::path> media_root_from_config(
    const std::filesystem::path& config_path) {
  // Undoes the two folder layouts: "/data/Recordings" gives "/data", and
  // "/data/workspaces/shop/Recordings" also gives "/data", the folder above "workspaces". A last
  // component other than "Recordings" implies nothing.
  const auto config = read_json_file(config_path);
  const auto pointer = json::json_pointer("/paths/recordings");
  if (!config || !config->contains(pointer) || !(*config)[pointer].is_string()) {
    return std::nullopt;
  }
  const std::string text = (*config)[pointer].get<std::string>();
  if (is_blank_unicode(text)) {
    return std::nullopt;
  }
  std::filesystem::path recordings(text);
  if (!recordings.has_filename() && recordings.has_parent_path()) {
    recordings = recordings.parent_path();  // a trailing separator names the same folder
  }
  if (recordings.filename() != "Recordings" || recordings.parent_path() == recordings) {
    return std::nullopt;
  }
  const std::filesystem::path parent = recordings.parent_path();
  // A bare "Recordings" has no parent to offer.
  if (parent.empty()) {
    return std::nullopt;
  }
  const std::filesystem::path grandparent = parent.parent_path();
  // A root folder is its own parent, so `grandparent != parent` keeps the climb from treating it
  // as a further level.
  if (!grandparent.empty() && grandparent != parent && grandparent.filename() == "workspaces") {
    const std::filesystem::path above = grandparent.parent_path();
    // The relative "workspaces/shop/Recordings" ends here, since nothing stands above
    // "workspaces".
    if (above.empty() || above == grandparent) {
      return std::nullopt;
    }
    return above;
  }
  return parent;
}

}  // namespace

std::optional<std::filesystem::path> find_resource(const std::filesystem::path& resource_folder,
                                                   const std::filesystem::path& relative) {
  // The resource folder itself wins over its "resources" subfolder. symlink_status does not follow
  // links, so a link counts as found whether or not its target exists.
  for (const auto& candidate :
       {resource_folder / relative, resource_folder / "resources" / relative}) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Allows one leading plus and any number of leading zeros: "+8080" gives 8080, "0" gives 0, and
// "-1", "80 " and "65536" give nullopt.
std::optional<std::uint16_t> port_from_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(ch - '0');
    // Checked after each digit, so `value` never exceeds 655359 and cannot overflow however long
    // the text is.
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// VOSKETRA_DATA_ROOT is taken as the complete folder; the other two sources are shared by many
// programs and get kAppIdentifier appended.
std::filesystem::path resolve_data_root(const platform::Environment& env) {
  if (const auto root = env_nonempty(env, "VOSKETRA_DATA_ROOT")) {
    return *root;
  }
  if (const auto appdata = env_nonempty(env, "APPDATA")) {
    return std::filesystem::path(*appdata) / kAppIdentifier;
  }
  return platform::user_app_data_dir() / kAppIdentifier;
}

// Goes from the most explicit source to the least: the environment, the folder saved in the
// desktop settings, the one implied by an existing configuration, then the platform's default.
// Only a failure to find that default throws here.
std::filesystem::path resolve_media_root(const platform::Environment& env,
                                         const std::filesystem::path& data_root,
                                         const std::filesystem::path& config_path) {
  if (const auto root = env_nonempty(env, "VOSKETRA_MEDIA_ROOT")) {
    return *root;
  }
  if (const auto chosen = read_desktop_settings(data_root)) {
    return *chosen;
  }
  if (const auto derived = media_root_from_config(config_path)) {
    return *derived;
  }
  // The user's own videos folder: an installed program's folder is no place to record into,
  // and a seller should not need VOSKETRA_MEDIA_ROOT to start it.
  try {
    return platform::default_media_root();
  } catch (const platform::PlatformError& error) {
    throw SetupError(std::string("无法确定默认媒体目录：") + error.what());
  }
}

// An unusable value never fails; it leaves the port found so far. With 70000 in the configuration
// and "abc" in the environment the default port stands, while a valid environment value overrides
// the configuration.
std::uint16_t api_port(const json& config, const platform::Environment& env) {
  std::uint16_t port = local_api_handshake::kDefaultPort;
  const auto pointer = json::json_pointer("/ui/port");
  if (config.contains(pointer) && config[pointer].is_number_integer()) {
    const json& value = config[pointer];
    // The JSON library stores integers as signed or unsigned, and each kind needs its own range
    // check. Both run before the narrowing cast, which would turn 65536 into 0.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() < 65536) {
      port = static_cast<std::uint16_t>(value.get<std::uint64_t>());
    } else if (!value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
               value.get<std::int64_t>() < 65536) {
      port = static_cast<std::uint16_t>(value.get<std::int64_t>());
    }
  }
  if (const auto text = env_value(env, local_api_handshake::kApiPortEnv)) {
    if (const auto chosen = port_from_text(*text)) {
      port = *chosen;
    }
  }
  return port;
}

// The thread is detached and outlives this call, so it owns what it uses: a share of the state,
// and the probe and process moved into it. `process` may be null; readiness is then still watched,
// but no end is recorded.
void start_readiness_watcher_thread(std::shared_ptr<DesktopState> state,
                                    std::unique_ptr<ProbeClient> probe,
                                    std::unique_ptr<StartedProcess> process) {
  std::thread([state = std::move(state), probe = std::move(probe),
               process = std::move(process)]() mutable {
    const auto failure = watch_backend_readiness(*state, *probe, process.get(),
                                                 platform::real_clock(), platform::real_sleeper());
    state->backend_start_error->set(failure);
    // The backend runs on after the shell; while the shell runs, how it ended decides whether
    // the window starts it again.
    if (process) {
      record_backend_end(*process, *state->backend_end);
    }
  }).detach();
}

SetupResult setup_desktop(const SetupInputs& inputs) {
  auto state = std::make_shared<DesktopState>();
  state->data_root = resolve_data_root(inputs.env);
  state->config_path = state->data_root / "config.json";
  // Resolved before a configuration is created below, so only a file that was already there can
  // imply the media folder.
  state->media_root = resolve_media_root(inputs.env, state->data_root, state->config_path);

  // Required even when the user already has a configuration, and looked for before any folder is
  // made, so an incomplete installation leaves nothing behind.
  const auto template_path = find_resource(inputs.resource_folder, kConfigTemplateName);
  if (!template_path) {
    throw SetupError("安装包缺少 config.default.json");
  }
  // Unlike the template, a missing backend does not throw here: the field stays empty and
  // start_backend is called all the same.
  state->backend_executable = find_resource(inputs.resource_folder, kBackendResource);
  if (!state->backend_executable) {
    // A build tree keeps the backend beside the shell rather than in a backend folder.
    state->backend_executable = find_resource(inputs.resource_folder, "vosketra-backend");
  }

  // Both folders come before the configuration, which is written inside the data root.
  ensure_directory(state->data_root);
  ensure_directory(state->media_root);
  const ConfigRoots roots{state->data_root, state->media_root, inputs.cloud_base_url};
  // An existing file is never replaced by the template, only migrated.
  if (!std::filesystem::is_regular_file(state->config_path)) {
    create_user_config(state->config_path, *template_path, roots);
  }
  // Runs on a file just created as well as on an old one, and before the read below, so the port
  // and the login setting come from the migrated text.
  migrate_user_config(state->config_path, roots);

  std::optional<std::string> text;
  try {
    // Nothing at the path gives nullopt instead of an exception, hence the separate ENOENT message
    // after the handlers. UnreadableFile is caught first because it is the more specific error and
    // its text says what stands in the file's place.
    text = read_config_text(state->config_path);
  } catch (const platform::UnreadableFile& unreadable) {
    throw SetupError(std::string("无法读取用户配置：") + unreadable.what());
  } catch (const platform::PlatformError& failure) {
    throw SetupError("无法读取用户配置：" + std::string(std::strerror(failure.code())));
  }
  if (!text) {
    throw SetupError("无法读取用户配置：" + std::string(std::strerror(ENOENT)));
  }
  json config;
  try {
    // Parsed strictly this time: a malformed configuration stops the start with the parser's
    // message instead of being taken as absent.
    config = json_text::parse_document<json>(*text);
  } catch (const json::parse_error& error) {
    throw SetupError(std::string("用户配置格式错误：") + error.what());
  }

  // Set before start_backend receives the state. The host is fixed to the loopback address; only
  // the port can be configured.
  state->api_base_url = "http://127.0.0.1:" + std::to_string(api_port(config, inputs.env));
  const auto login = json::json_pointer("/service/start_at_login");
  // Only a JSON true counts; a missing entry or the string "true" reads as false.
  state->start_at_login =
      config.contains(login) && config[login].is_boolean() && config[login].get<bool>();

  std::unique_ptr<ProbeClient> probe = inputs.make_probe();
  StartOutcome outcome = start_backend(*probe, *state, inputs.env);
  if (outcome.kind == StartOutcome::Kind::started) {
    // The pid is taken while `outcome` still owns the process, which is moved to the watcher
    // below.
    state->backend_pid->set(outcome.process->pid());
  } else if (outcome.kind == StartOutcome::Kind::failed) {
    state->backend_start_error->set(outcome.error);
  }
  // The watcher runs for each outcome but a failure, also when this call started no process.
  if (outcome.kind != StartOutcome::Kind::failed) {
    const auto& start_watcher =
        inputs.start_watcher ? inputs.start_watcher : start_readiness_watcher_thread;
    // The watcher gets a second probe of its own, because the first is destroyed when this
    // function returns while the watcher may still be polling.
    start_watcher(state, inputs.make_probe(), std::move(outcome.process));
  }

  SetupResult result;
  result.backend = outcome.kind;
  // Only the exact value "1" switches this off. The state keeps the configured wish; the variable
  // affects just the result.
  result.enable_start_at_login =
      state->start_at_login && env_value(inputs.env, "VOSKETRA_DISABLE_AUTOSTART") != "1";
  // Moved last, since the statement above still reads through `state`.
  result.state = std::move(state);
  return result;
}

}  // namespace vosketra::shell
