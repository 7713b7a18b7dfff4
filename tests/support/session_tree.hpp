// Recorded live sessions for the session-level checks: a recordings root with
// <anchor>/<date>/<session> folders, their session.json and real small final clips in
// clips/segment_NNNN/final. One test thread each.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::testing {

// final_clip_config() with paths.recordings, paths.outputs and paths.logs under `root`.
Json session_tree_config(const std::filesystem::path& root);

// <recordings>/主播/2026-12-14/<name> holding session.json with `record`; returns the folder.
std::filesystem::path write_session(const std::filesystem::path& recordings, std::string_view name,
                                    const Json& record);

// `count` final clips, the n-th (from 1) as clip_001 in clips/segment_000n, each naming the
// shared real MP4 as its video. Returns the final records in path order.
std::vector<std::filesystem::path> write_session_finals(const std::filesystem::path& session,
                                                        int count);

// <stem>.review.json beside a final record.
std::filesystem::path review_state_file(const std::filesystem::path& final_record);

}  // namespace vosketra::testing
