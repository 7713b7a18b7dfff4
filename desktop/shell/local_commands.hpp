// The commands the shell answers itself: set_media_root, backend_runtime, backend_media_url,
// export_startup_diagnostics and open_client_update. They read the shared state (the two cells
// under their locks) and never change it; calls may run concurrently.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/shell/command_support.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::shell {

inline constexpr std::string_view kStoreUpdatesPage = "ms-windows-store://downloadsandupdates";
inline constexpr int kStartupTimeoutSeconds = 35;

// The address of this platform's full client package on the vendor's update service (a build
// setting): the Linux package here, the Windows installer in a Windows build.
std::string client_download_url();

// Validates and stores the chosen media folder in desktop-settings.json (atomically); it takes
// effect at the next start. Throws ShellError.
Json set_media_root(const CommandState& state, const std::string& path);

// The runtime record of the start-up screen, with `recording_rooms` read from the runtime
// folder's room locks (0 when they cannot be read). Reads files: off the window's thread.
Json backend_runtime(const CommandState& state);

// The loopback /api/media address of `path` for the page's video element, carrying the
// path's own media credential (valid for media_credential::kLifetime from `clock`'s now),
// never the API token. Throws ShellError with the token reader's text.
std::string backend_media_url(const CommandState& state, const std::string& path,
                              const platform::Clock& clock);

// {bytes, exists, modified_unix, path} of one file.
Json file_status_record(const std::filesystem::path& path);

// Writes exports/Vosketra-startup-diagnostics-<seconds>.json under the data root: facts only,
// never the token, account data, configuration or log text. Throws ShellError.
Json export_startup_diagnostics(const CommandState& state, const platform::Clock& clock);

// Hands a URI to the user's handler for it; false when that cannot be done. Blocks.
using UriOpener = std::function<bool(const std::string& uri)>;

// Opens the target with xdg-open and waits for it, at most `limit`.
UriOpener xdg_uri_opener(std::chrono::seconds limit = std::chrono::seconds(10));

// Opens the Store page (packaged) or the client package's address. Throws ShellError.
Json open_client_update(bool packaged, const UriOpener& opener);

}  // namespace vosketra::shell
