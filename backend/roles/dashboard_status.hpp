// The dashboard status snapshot behind GET /api/status: every key the front end renders,
// in order, with the expensive scans served from the local API's snapshot cache.
// Thread-safe: request threads build snapshots in parallel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "roles/season_lists.hpp"
#include "vosketra/platform/clock.hpp"

namespace vosketra::dashboard_status {

// Cache lifetimes in seconds. What is read from the recordings tree (sessions, review items,
// intake reviews, the records the alerts look at, outputs) is kept until the tree's change
// stamp moves (every writer announces its changes, tree_changes); its lifetime only bounds how
// long a change no writer announced (a file removed by hand) can go unseen, and outlasts the
// idle poll, so an idle dashboard is served from the cache.
inline constexpr double kTreeLifetime = 300.0;
// A session's own values (its review items, the records the alerts look at) come from every
// clip record it holds: rereading a season's thousands of records was the one large cost of an
// idle dashboard, so they are kept longer; a change no writer announced inside a session shows
// within the hour, a session added or removed by hand at the next rebuild of the lists.
inline constexpr double kKeptSessionLifetime = 3600.0;
inline constexpr double kLearningLifetime = 10.0;
// The alert that names the sections a snapshot could not read.
inline constexpr std::string_view kSectionAlertKey = "section_unavailable";
inline constexpr std::size_t kRecentSessions = 8;
inline constexpr std::size_t kRecentOutputs = 20;
inline constexpr std::size_t kReviewItemsShown = 100;
inline constexpr std::size_t kRecentTasks = 30;
inline constexpr std::size_t kIntakeReviewsShown = 20;

// The settings sync status ({version, pending, error, local_hash}) of a signed-in account;
// installed by the settings sync. Without one a signed-in account shows the signed-out
// record.
using ConfigSyncStatus = std::function<Json(const Json& config)>;
void set_config_sync_status(ConfigSyncStatus provider);

// "review-items-all:" + the recordings path: shared with GET /api/review/list.
std::string review_items_key(const std::filesystem::path& recordings);

// Forgets what is kept per session (review items, alert records, intake reviews) and the
// lists made of them, so the next snapshot rereads every session. For tests and benchmarks:
// writers' announcements keep it current.
void forget_kept_sessions();

// Reads every session of the workspace into what the snapshots keep, as the first snapshot
// would, and marks the review states found `processing` as failed (review::fail_rerenders):
// a rerender runs inside the API process, so at its start any such state is the remains of
// one that was killed. The repair and the first snapshot share one read of the recordings;
// the sessions repaired announce their change and are read again by the next snapshot.
// Returns the final records changed.
std::vector<std::filesystem::path> fail_interrupted_rerenders(
    const Json& config, const logging::Logger& logger,
    const platform::Clock& clock = platform::real_clock());

// Every review item of the workspace, newest first, from the cache (shared, never copied).
std::shared_ptr<const season_lists::ReviewListing> all_review_items(
    const Json& config, const platform::Clock& clock = platform::real_clock());

// The newest `limit` (at least 1) session records three levels below the recordings root,
// newest session.json first, each with its product and session report. Unreadable session
// files are skipped; unreadable product files count as empty.
Json recent_sessions(const Json& config, std::size_t limit = kRecentSessions);

// The newest 20 MP4 files anywhere under the outputs root.
Json recent_outputs(const Json& config, std::size_t limit = kRecentOutputs);

// {active, count, sessions}: `sessions`, the recent sessions in an active recording status;
// `count` the rooms being recorded when given (the status counts the rooms its own reading
// says record, so one answer never says both "no recording" and a recording room), else the
// sessions.
Json recording_snapshot(const Json& sessions,
                        std::optional<std::size_t> recording_rooms = std::nullopt);

// `sessions` with the `segment_count` of every session in an active recording status taken
// from its segments folder: the segment files there, less the newest, which FFmpeg is still
// writing. The recorder's session.json lists segments only at a few moments of the live.
Json live_segment_counts(const Json& sessions);

// The whole snapshot for `config`. Each section is read on its own: task-store failures read
// as zero counts and no tasks, any other failure leaves its section empty and adds one
// warning alert (kSectionAlertKey) naming the sections that could not be read. Never throws
// for what it reads.
Json dashboard_status(const Json& config, const platform::Clock& clock = platform::real_clock());

}  // namespace vosketra::dashboard_status
