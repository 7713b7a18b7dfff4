// The dashboard status snapshot behind GET /api/status: every key the front end renders,
// in order, with the expensive scans served from the local API's snapshot cache.
// Thread-safe: request threads build snapshots in parallel.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::dashboard_status {

// Cache lifetimes in seconds and key prefixes.
inline constexpr double kSessionsLifetime = 10.0;
inline constexpr double kReviewItemsLifetime = 20.0;
inline constexpr double kIntakeReviewsLifetime = 5.0;
inline constexpr double kOutputsLifetime = 20.0;
inline constexpr double kLearningLifetime = 10.0;
inline constexpr std::size_t kRecentSessions = 8;
inline constexpr std::size_t kRecentOutputs = 20;
inline constexpr std::size_t kReviewItemsShown = 100;
inline constexpr std::size_t kRecentTasks = 30;

// The settings sync status ({version, pending, error, local_hash}) of a signed-in account;
// installed by the settings sync. Without one a signed-in account shows the signed-out
// record.
using ConfigSyncStatus = std::function<Json(const Json& config)>;
void set_config_sync_status(ConfigSyncStatus provider);

// "review-items-all:" + the recordings path: shared with GET /api/review/list.
std::string review_items_key(const std::filesystem::path& recordings);

// Every review item of the workspace, newest first, from the cache (20 s).
Json all_review_items(const Json& config, const platform::Clock& clock = platform::real_clock());

// The newest `limit` (at least 1) session records three levels below the recordings root,
// newest session.json first, each with its product and session report. Unreadable session
// files are skipped; unreadable product files count as empty.
Json recent_sessions(const Json& config, std::size_t limit = kRecentSessions);

// The newest 20 MP4 files anywhere under the outputs root.
Json recent_outputs(const Json& config, std::size_t limit = kRecentOutputs);

// {active, count, sessions}: the recent sessions in an active recording status.
Json recording_snapshot(const Json& sessions);

// The whole snapshot for `config`. Task-store failures read as zero counts and no tasks;
// every other failure throws (the route answers 500).
Json dashboard_status(const Json& config, const platform::Clock& clock = platform::real_clock());

}  // namespace vosketra::dashboard_status
