/*
 * Writes recorded sessions and their final clips below a given root, and names the files that
 * belong to them. The folder returned by write_session is what write_session_finals takes, and its
 * records are what review_state_file takes.
 */
#include "support/session_tree.hpp"

#include <fmt/format.h>

#include "config/utils.hpp"
#include "support/final_clips.hpp"

namespace vosketra::testing {

namespace fs = std::filesystem;

Json session_tree_config(const fs::path& root) {
  Json config = final_clip_config();
  config["paths"] = Json{{"recordings", (root / "Recordings").string()},
                         {"outputs", (root / "成品").string()},
                         {"logs", (root / "logs").string()}};
  return config;
}

// Anchor and date are fixed, so two sessions under one root need different names to get separate
// folders.
fs::path write_session(const fs::path& recordings, std::string_view name, const Json& record) {
  const fs::path session = recordings / "主播" / "2026-12-14" / name;
  fs::create_directories(session);
  utils::write_json(session / "session.json", record);
  return session;
}

std::vector<fs::path> write_session_finals(const fs::path& session, int count) {
  std::vector<fs::path> records;
  for (int index = 1; index <= count; ++index) {
    const fs::path clips = session / "clips" / fmt::format("segment_{:04d}", index);
    // The clips share one video file, so a test that alters it alters it for all of them.
    records.push_back(write_final_clip(clips, 1, final_media(FinalMedia::good)));
  }
  return records;
}

fs::path review_state_file(const fs::path& final_record) {
  // stem() drops only the last extension: clip_001_final.json gives clip_001_final.review.json.
  return final_record.parent_path() / (final_record.stem().string() + ".review.json");
}

}  // namespace vosketra::testing
