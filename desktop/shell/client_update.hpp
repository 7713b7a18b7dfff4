// Client updates: the check (Store channel behind PackageStore, or the signed updater) and the
// signed install (idle check, download with progress, minisign check, installer start).
// Each call builds what it needs afresh; calls may run concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/command_support.hpp"
#include "desktop/shell/shell_http.hpp"
#include "vosketra/build_info.hpp"

namespace vosketra::shell {

enum class InstallMode { passive, quiet, basic_ui };

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, asked in order
  std::string pubkey;                  // base64 of a minisign public key file
  InstallMode install_mode = InstallMode::passive;
  // Manifest and payload come over https only, redirects included. A development run may
  // also use plain http to a loopback address (never redirected), for a local update server.
  bool allow_loopback_http = false;
};

// What this release ships: no endpoint, no key, passive installs.
UpdaterSettings shipped_updater_settings();

// The shipped settings; in an unpackaged build started with VOSKETRA_LOCAL_DEV=1,
// VOSKETRA_UPDATE_ENDPOINT and VOSKETRA_UPDATE_PUBKEY (when both set) take their place, so a
// development run can be pointed at a loopback update server (plain http allowed there) and
// a test key.
UpdaterSettings effective_updater_settings(bool packaged_build = build_info::kPackaged);

// -1, 0 or 1 as `left` is older, equal or newer; parts compare as numbers, missing parts are
// 0. Throws UpdaterError for a text that is not dot-separated decimal numbers.
int compare_versions(std::string_view left, std::string_view right);

VOSKETRA_DECLARE_ERROR(UpdaterError, ::vosketra::Error);

// One update as the manifest offers it: {"version", "url", "signature"} (signature: base64 of
// the minisign signature file of the payload).
struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

// The request for one update address: https only with redirects kept on https; plain http
// only when `settings` allow it and the host is 127.0.0.1, localhost or [::1], and then
// without redirects. Throws UpdaterError for any other address.
HttpRequest update_request(const UpdaterSettings& settings, const std::string& url,
                           std::chrono::milliseconds timeout);

class Updater {
 public:
  // Throws UpdaterError when the settings name no endpoint or the key cannot be read.
  Updater(const UpdaterSettings& settings, HttpClient& client);

  // The first endpoint that answers a valid manifest decides: an update when its version is
  // newer than `current_version`, else nullopt. Throws UpdaterError when none answers one.
  std::optional<OfferedUpdate> check(std::string_view current_version);

  // Downloads the payload, calling `on_chunk` per chunk and `on_complete` once, then checks
  // its signature with the configured key. Returns the verified bytes. Throws UpdaterError;
  // nothing is written anywhere before the check holds.
  std::string download_verified(const OfferedUpdate& update, const ChunkSink& on_chunk,
                                const std::function<void()>& on_complete);

  InstallMode install_mode() const { return settings_.install_mode; }

 private:
  UpdaterSettings settings_;
  HttpClient& client_;
};

// The installer inside a verified payload: an executable ELF file or a shebang script, as it
// stands or as an entry of a ZIP archive, recognised by its first bytes. Throws UpdaterError.
std::string installer_bytes(const std::string& payload);

// Writes the installer as an owner-only executable under a fixed name in a new temporary
// folder (never under a name taken from the archive). Throws UpdaterError.
std::filesystem::path write_installer(const std::string& installer);

// The installer's arguments: the install mode's, "/UPDATE", "/ARGS", then the shell's own.
std::vector<std::string> installer_arguments(InstallMode mode,
                                             const std::vector<std::string>& shell_arguments);

// Starts the installer detached; it outlives the shell.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Throws on a failed start.
  virtual void launch(const std::vector<std::string>& argv) = 0;
};

class DetachedInstallerLauncher final : public InstallerLauncher {
 public:
  void launch(const std::vector<std::string>& argv) override;
};

// The Store channel. This platform's packages never carry a Store identity.
struct PackageVersion {
  std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
};
enum class StoreFailure { unavailable, list_unreadable, version_unreadable };
class StoreError : public ::vosketra::Error {
 public:
  StoreError(StoreFailure failure, const std::string& what)
      : ::vosketra::Error(what), failure_(failure) {}
  StoreFailure failure() const noexcept { return failure_; }
  const char* type_name() const noexcept override { return "StoreError"; }

 private:
  StoreFailure failure_;
};
struct StoreUpdates {
  std::size_t count = 0;
  std::optional<PackageVersion> first;  // read only when count > 0
};

class PackageStore {
 public:
  virtual ~PackageStore() = default;
  // Whether this process runs as a Store package; asked afresh on every call.
  virtual bool is_packaged() const = 0;
  // The Store's pending updates for the application and its optional packages. Throws
  // StoreError.
  virtual StoreUpdates pending_updates() = 0;
};

// Answers "not packaged": programs on this platform come from the direct installer.
class UnpackagedStore final : public PackageStore {
 public:
  bool is_packaged() const override { return false; }
  StoreUpdates pending_updates() override;
};

// check_client_update: the result record of the Store or the signed channel. Throws
// ShellError with the channel's text.
Json check_client_update(PackageStore& store, const UpdaterSettings& settings,
                         HttpClient& update_client);

struct InstallDependencies {
  HttpClient& api_client;     // for /api/update-status
  HttpClient& update_client;  // for the manifest and the payload
  InstallerLauncher& launcher;
  std::vector<std::string> shell_arguments;
  // Emits client-update-progress to every window; failures are the emitter's to swallow.
  std::function<void(const Json&)> emit_progress;
  // Ends the shell with status 0 once the installer runs.
  std::function<void()> exit_shell;
};

// install_client_update: answers {message, version} only when the exit does not end the
// process. Throws ShellError with the step's text; nothing runs unless the payload's
// signature, key id and file type all hold.
Json install_client_update(const CommandState& state, const UpdaterSettings& settings,
                           InstallDependencies& dependencies);

}  // namespace vosketra::shell
