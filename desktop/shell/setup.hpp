// The shell's one-time set-up before its window opens: data and media roots, the resources,
// the user configuration, the API port, and the backend's start (or the one found running).
// Runs once, on the thread that then runs the window; it may block on two loopback probes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "desktop/shell/backend_launch.hpp"
#include "desktop/shell/desktop_state.hpp"
#include "desktop/shell/loopback_http.hpp"

#include "vosketra/platform/env.hpp"

namespace vosketra::shell {

inline constexpr std::string_view kAppIdentifier = "com.ostrak.vosketra";
inline constexpr std::string_view kConfigTemplateName = "config.default.json";
inline constexpr std::string_view kBackendResource = "backend/vosketra-backend";

// The resource folder joined with `relative`, else with "resources" and `relative`: the
// first whose metadata can be read, file or folder.
std::optional<std::filesystem::path> find_resource(const std::filesystem::path& resource_folder,
                                                   const std::filesystem::path& relative);

// An optional "+" and then decimal digits with a value of at most 65535; nothing else.
std::optional<std::uint16_t> port_from_text(std::string_view text);

// VOSKETRA_DATA_ROOT (not empty, unchanged), else APPDATA (not empty) joined with the
// identifier, else the per-user application-data folder joined with it.
std::filesystem::path resolve_data_root(const platform::Environment& env);

// VOSKETRA_MEDIA_ROOT, desktop-settings.json, the folder above a config's
// ".../[workspaces/<key>/]Recordings", else the platform's default media folder
// (~/Videos/Vosketra). Throws SetupError with the user's text.
std::filesystem::path resolve_media_root(const platform::Environment& env,
                                         const std::filesystem::path& data_root,
                                         const std::filesystem::path& config_path);

// /ui/port when it is an integer in 0..65535, else 18765; a VOSKETRA_API_PORT that
// port_from_text accepts wins.
std::uint16_t api_port(const nlohmann::json& config, const platform::Environment& env);

struct SetupInputs {
  platform::Environment env;
  std::filesystem::path resource_folder;
  std::string cloud_base_url;
  // Builds the probe client (2 s per request); the watcher gets one of its own.
  std::function<std::unique_ptr<ProbeClient>()> make_probe;
  // Runs the watcher for a start: by default a plain background thread on real time.
  std::function<void(std::shared_ptr<DesktopState>, std::unique_ptr<ProbeClient>,
                     std::unique_ptr<StartedProcess>)>
      start_watcher;
};

struct SetupResult {
  std::shared_ptr<DesktopState> state;
  StartOutcome::Kind backend = StartOutcome::Kind::failed;
  // What the start-at-login task is told: enable or disable the entry.
  bool enable_start_at_login = false;
};

// The set-up hook. Throws SetupError (the program then ends with
// "Vosketra desktop failed to start" and the text); a backend that cannot start does not throw
// but leaves its text in backend_start_error.
SetupResult setup_desktop(const SetupInputs& inputs);

// The default watcher: a detached thread storing its result into backend_start_error, then
// the started process's end into backend_end.
void start_readiness_watcher_thread(std::shared_ptr<DesktopState> state,
                                    std::unique_ptr<ProbeClient> probe,
                                    std::unique_ptr<StartedProcess> process);

}  // namespace vosketra::shell
