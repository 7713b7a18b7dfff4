// The fixed paths, the project folders, the backend log, the FFmpeg availability check and
// small file helpers that nearly every module needs; configuration loading is `config`.
// Thread-safe: the only shared state is the fixed paths, computed once on first use.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "vosketra/platform/error.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::utils {

inline constexpr std::string_view APP_IDENTIFIER = "com.ostrak.vosketra";
inline constexpr std::string_view kDataRootEnv = "VOSKETRA_DATA_ROOT";
// What the resolved data root of VOSKETRA_DATA_ROOT was resolved from: "<resolved>\n<named>".
inline constexpr std::string_view kNamedDataRootEnv = "VOSKETRA_DATA_ROOT_NAMED";
inline constexpr std::string_view kConfigPathEnv = "VOSKETRA_CONFIG_PATH";
inline constexpr std::string_view kServiceEnv = "VOSKET_SERVICE";
inline constexpr std::string_view kAnchorNameEnv = "VOSKETRA_ANCHOR_NAME";
inline constexpr std::string_view kAnchorRoomIdEnv = "VOSKETRA_ANCHOR_ROOM_ID";
inline constexpr std::string_view kProcessorOwnerEnv = "VOSKETRA_PROCESSOR_OWNER";
inline constexpr std::string_view kImportsFolderName = "待处理录播";

// The fixed paths. Each is computed at its first call (which must come after the bootstrap
// has exported the roots) and never changes afterwards in this process.
// PROJECT_ROOT: VOSKETRA_DATA_ROOT (blank = unset; "~" expanded, absolute, links resolved),
// else the folder of the backend program.
const std::filesystem::path& PROJECT_ROOT();
// CONFIG_PATH: VOSKETRA_CONFIG_PATH (same treatment), else PROJECT_ROOT/config.json.
const std::filesystem::path& CONFIG_PATH();
// CORE_DIR: the folder holding the backend program.
const std::filesystem::path& CORE_DIR();
// PROJECT_ROOT and CONFIG_PATH as named, computed with them: no link resolved (named_path).
// Where one differs from its resolved twin, the resolution went through a link.
const std::filesystem::path& NAMED_PROJECT_ROOT();
const std::filesystem::path& NAMED_CONFIG_PATH();
// Tests only: forget the fixed paths so the next call computes them from the environment.
void reset_fixed_paths_for_testing();

// "~" expanded, made absolute against the working folder, links resolved (the part that
// exists). Never throws; a path that cannot be resolved comes back absolute and normalised.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The data root: `folder`, else VOSKETRA_DATA_ROOT (not blank), else the per-user
// application data folder's com.ostrak.vosketra. Always absolute and resolved.
std::filesystem::path installation_root(
    const std::optional<std::filesystem::path>& folder = std::nullopt);

// The same data root as named, no link resolved: where VOSKETRA_DATA_ROOT holds a root that
// export_data_root recorded (in this process or a parent), the name it was resolved from.
std::filesystem::path named_installation_root(
    const std::optional<std::filesystem::path>& folder = std::nullopt);

// Sets VOSKETRA_DATA_ROOT to `resolved` for this process and its children, recording that it was
// resolved from `named`, so that the first resolution of the process tree is the one every later
// process holds, with what it was made from.
void export_data_root(const std::filesystem::path& resolved, const std::filesystem::path& named);

// The named path `path` stands for when it is one of the fixed paths resolved at the start
// (CONFIG_PATH, or a path below PROJECT_ROOT): its twin below NAMED_PROJECT_ROOT; else `path`
// itself as named.
std::filesystem::path named_twin(const std::filesystem::path& path);

// "~" expanded; an absolute path resolved; a relative one joined to PROJECT_ROOT first.
std::filesystem::path resolve_project_path(const std::string& path_text);

// `path` as named: "~" expanded, made absolute against the working folder, lexically normal and
// without a trailing separator; no link resolved. Never throws for a path of the file system.
std::filesystem::path named_path(const std::filesystem::path& path);

// resolve_project_path without resolving links: a relative path joined to NAMED_PROJECT_ROOT.
std::filesystem::path named_project_path(const std::string& path_text);

// Whether `resolved`, a path resolved from `named`, was reached through a link: the two differ
// as named paths. Work that must never be led outside by a link swapped into a folder's place
// (a sweep that removes files) passes over a folder for which this holds.
bool resolved_through_link(const std::filesystem::path& resolved,
                           const std::filesystem::path& named);

// The project folders of a configuration, every one absolute and resolved.
struct ProjectPaths {
  std::filesystem::path root;
  std::filesystem::path core;
  std::filesystem::path recordings;
  std::filesystem::path imports;
  std::filesystem::path outputs;
  std::filesystem::path logs;
  std::filesystem::path runtime;
  std::filesystem::path account_runtime;
  std::filesystem::path exports;
  std::filesystem::path cache;
};

// The project folders. Throws a missing-key error (nlohmann::json::out_of_range, not
// ConfigError) when paths, paths.recordings, paths.outputs or paths.logs is missing.
ProjectPaths get_project_paths(const Json& config);

// The same folders as the configuration names them (named_project_path, `root` the named data
// root); a folder of get_project_paths that differs from its twin here was reached through a
// link when it was resolved. Throws as get_project_paths.
ProjectPaths named_project_paths(const Json& config);

// Creates the folders (all but root and core, and paths.models when set) and returns them.
// The seller's own folders (imports, outputs, exports) are made where they can be
// (create_seller_folder): one that cannot is named by the work that writes there, and never
// stops recording. Throws the file system's error for the others.
ProjectPaths ensure_directories(const Json& config);

// Makes a folder the seller may have replaced by something else (a file, a read-only place);
// false when it is not a folder afterwards. Never throws.
bool create_seller_folder(const std::filesystem::path& folder) noexcept;

// Configures the named logger: level from app.log_level, console output unless
// VOSKET_SERVICE is "1", and the shared rotating log file. Replaces earlier sinks.
logging::Logger setup_logger(const Json& config, const std::string& name = "vosket");

// The log file name of this process: monitor_<room>.log for a monitor that is not the
// processing owner, else vosket.log.
std::string log_file_name();

// How long `-version` of FFmpeg or FFprobe may take. A quiet machine answers in a fraction of a
// second; one busy with other encodes has been seen to need nine and more, and a check that
// gives up too early stops a monitor that would have run.
inline constexpr std::chrono::seconds kToolVersionLimit{30};

// What `<command> -version` showed: its first line when that starts with "<command> version "
// (else nullopt: the command is missing, fails or names something else), and whether it ran
// out of time.
struct CommandVersion {
  std::optional<std::string> version;
  bool timed_out = false;
  // Found, but it failed or gave no version (a broken update, a removed library).
  bool failed = false;
};
CommandVersion check_command_version(const std::string& command,
                                     std::chrono::milliseconds timeout = kToolVersionLimit);

// check_command_version's version alone. Never throws.
std::optional<std::string> command_version(const std::string& command,
                                           std::chrono::milliseconds timeout = kToolVersionLimit);

// {ok, issues, ffmpeg, ffprobe, runtime_version, executable}. FFmpeg and FFprobe are checked at
// the same time, each within `tool_limit`; one that does not answer in time is reported as slow,
// not as missing. Never throws.
Json check_environment(std::chrono::milliseconds tool_limit = kToolVersionLimit);

// A name that is safe as one folder or file name: never empty, never "." or "..", no
// control characters and none of < > : " / \ | ? *.
std::string safe_filename(std::string_view text);

// Parses a JSON file read the one way (json_text::read_file: no regular file, or one larger
// than `max_bytes`, is unreadable and never waited on); every error reaches the caller.
Json read_json(const std::filesystem::path& path,
               std::size_t max_bytes = platform::kDocumentReadLimit);

// The object in the file, or {} when missing, unreadable (as read_json says), invalid or not an
// object.
Json read_optional_json_object(const std::filesystem::path& path,
                               std::size_t max_bytes = platform::kDocumentReadLimit);

// Writes text atomically (unique temporary file, fsync, replace) and returns the path.
// A refused replace is retried up to 20 attempts; the temporary file never stays behind.
std::filesystem::path atomic_write_text(const std::filesystem::path& path, std::string_view text);

// The value as indented JSON (2 spaces, non-ASCII kept, no final line end), atomically.
std::filesystem::path write_json(const std::filesystem::path& path, const Json& value);

// write_json for a record updated on the way out of a failure: a failure to write is dropped,
// so the caller reports the first error, not this one.
void write_json_quietly(const std::filesystem::path& path, const Json& value);

// "30000/1001" -> 29.97, "25" -> 25.0; unusable values give 0.0. Rounded to 3 decimals.
double parse_frame_rate(const Json& value);

// The options every child program starts with. The platform layer never opens a console
// window for a child, so these carry only the defaults (standard input closed).
platform::SpawnOptions subprocess_no_window_kwargs();

}  // namespace vosketra::utils
