// Automatic failure diagnostics, the registering side: background roles record a failure as
// a small state file that a later upload turns into a sanitised report. Registration is cheap
// and never disturbs the caller. Thread-safe: the in-process set of queued events is locked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/logging.hpp"

namespace vosketra::diagnostic_upload {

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
// last 48 hours, oldest first; returns how many were queued. Never throws.
int resume_pending_failure_diagnostics(const Json& config, const logging::Logger& logger = nullptr,
                                       int limit = 5);

}  // namespace vosketra::diagnostic_upload
