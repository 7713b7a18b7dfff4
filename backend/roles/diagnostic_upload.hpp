// Automatic failure diagnostics: background roles record a failure as a small state file and
// a queued report, which one background worker per process turns into a sanitised support
// bundle and uploads to the vendor cloud. Registration is cheap and never disturbs the
// caller. Thread-safe: the queue, the set of queued events and the worker are locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "speech/cloud_gateway.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::diagnostic_upload {

inline constexpr std::uintmax_t MAX_BUNDLE_BYTES = 2'097'152;
inline constexpr int MAX_UPLOAD_ATTEMPTS = 3;
inline constexpr int kUploadReadTimeoutSeconds = 60;
inline constexpr std::string_view kUploadPath = "/v1/diagnostics/failures";
inline constexpr std::size_t kMaxReportsPerHour = 30;
inline constexpr int kPendingRetentionHours = 48;
inline constexpr std::string_view kStateFolderName = "automatic_diagnostics";
inline constexpr std::string_view kResumedPublicError = "客户端曾发生失败，正在补传诊断";

// The product-level class of a failure: the first rule whose markers occur in the lower-cased
// stage text, else in the lower-cased error text, else "client_failure".
std::string failure_category(std::string_view stage = {}, std::string_view error = {});

// Lower-cased, runs of characters outside a-z 0-9 _ - collapsed to "_", "_"/"-" stripped at
// both ends, cut to 48 characters; "client_failure" when nothing is left.
std::string normalize_category(std::string_view category);

// SHA-256 hex of the normalised category, one NUL and the event key.
std::string event_id(std::string_view normalized_category, std::string_view event_key);

// The state folder inside the configuration's account runtime folder.
std::filesystem::path state_folder(const Json& config);

// Registers a failure for background upload; true when this call queued a report. False
// without queuing when diagnostics.auto_upload_failures is the boolean false, the event was
// uploaded or is queued in this process already, 30 or more reports were registered within
// the last hour, or the state cannot be written. Never throws. `logger` may be null.
bool queue_failure_diagnostic(const Json& config, std::string_view category,
                              std::string_view event_key, std::string_view error = {},
                              const logging::Logger& logger = nullptr);

// Queues again up to `limit` state files with status queued or failed modified within the
// last 48 hours, oldest first, whose event id is 64 lowercase hex digits; returns how many
// were queued. First removes the bundles and unfinished bundle files that uploads of ended
// processes left in the working folders. Never throws.
int resume_pending_failure_diagnostics(const Json& config, const logging::Logger& logger = nullptr,
                                       int limit = 5);

// One registered failure waiting for its upload.
struct FailureReport {
  Json config;  // the configuration when the failure was registered
  std::string event_id;
  std::string category;
  std::string public_error;  // already consumer-sanitised
  std::filesystem::path state_path;
};

// What an upload takes from outside: the sleeper of the back-off between attempts, the cloud
// transport, and the bundle builder (config, destination folder, trigger context -> ZIP).
// `paused` keeps the process's worker from starting a report until it is cleared.
struct UploadEnvironment {
  platform::Sleeper* sleeper = &platform::real_sleeper();
  cloud_gateway::Transport transport;
  std::function<std::filesystem::path(const Json&, const std::filesystem::path&, const Json&)>
      build_bundle;  // empty: create_support_bundle
  bool paused = false;
};

// Replaces the environment of this process's uploads; reports already running keep theirs.
void set_upload_environment(UploadEnvironment environment);

// Ends this process's uploads as the process ends: the worker starts no further report
// (their state files stay queued, and the next start resumes them) and the one it runs is
// waited for up to `wait`. True when no upload runs any more. False when one still runs: it
// uses the process's static objects, so the caller must then end the process without
// destroying them. Blocks up to `wait`; never throws.
bool finish_uploads(std::chrono::milliseconds wait);

// How long a program's end waits for an upload under way.
inline constexpr std::chrono::seconds kUploadWaitAtExit{5};

// The end of a program's main: finish_uploads(kUploadWaitAtExit), and when an upload still
// runs, the standard streams are flushed and the process ends at once with `status` (its
// report stays queued on disk for the next start). Returns `status` otherwise.
int finish_uploads_at_exit(int status);

enum class UploadOutcome { uploaded, upload_failed, generation_failed };

// One run of a report: builds the bundle in a working folder beside the state file, sends it
// (at most 3 attempts, 1 s then 2 s apart, each one authorised call without transport retry)
// only while the signed-in account is the one whose workspace the report's configuration
// belongs to, and records the result in the state file: uploaded only once the cloud echoes
// the event id, never deleted. The bundle and the working folder are removed afterwards. Blocks;
// never throws; warnings go to standard error.
UploadOutcome upload_report(const FailureReport& report, const UploadEnvironment& environment);

}  // namespace vosketra::diagnostic_upload
