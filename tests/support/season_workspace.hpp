// A season's worth of recorded sessions for figures runs: session records, clip records and
// final clip records with empty placeholder videos (no real media), laid out as the backend
// lays them out. Writes files only; not for use while a backend writes the same folder.
#pragma once

#include <filesystem>

#include "config/task_store.hpp"

namespace vosketra::testing {

inline constexpr int kSeasonSessions = 500;
inline constexpr int kSeasonFinalsPerSession = 10;

// Writes `sessions` completed sessions of `finals` final clips each below `recordings`,
// spread over five anchors and 28 days. With a task store, the segments of the first three
// sessions also get a completed task row (the snapshot reads the newest rows only).
void write_season_sessions(const std::filesystem::path& recordings, int sessions, int finals,
                           task_store::TaskStore* store = nullptr);

}  // namespace vosketra::testing
