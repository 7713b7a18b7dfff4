/*
 * Fills a recordings folder with many sessions made of small JSON, SRT and empty files. Names,
 * dates and contents follow from the loop indexes alone, so two runs with the same arguments give
 * the same layout. Each final clip has a clip record, a final record and a segment file of its
 * own, tied together by the paths stored in the records.
 */
#include "support/season_workspace.hpp"

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {

namespace fs = std::filesystem;

void write_season_sessions(const fs::path& recordings, int sessions, int finals,
                           task_store::TaskStore* store) {
  for (int s = 0; s < sessions; ++s) {
    // Session 37 lands in 主播2 (37 % 5), on 2026-12-10 (1 + 37 % 28), as s037. Anchors and dates
    // repeat, but the session number keeps each folder distinct. The anchor name inside the record
    // is the same for all sessions; only the folder carries the number.
    const fs::path session = recordings / fmt::format("主播{}", s % 5) /
                             fmt::format("2026-12-{:02d}", 1 + s % 28) / fmt::format("s{:03d}", s);
    write_file(session / "session.json", Json{{"session_id", fmt::format("s{:03d}", s)},
                                              {"status", "completed"},
                                              {"anchor", {{"name", "主播"}, {"room_id", "1"}}},
                                              {"stream", {{"width", 1080}, {"height", 1920}}},
                                              {"segments", Json::array()}}
                                             .dump());
    // Each clip sits in a segment folder of its own, which is why it can be clip_001 with id 1
    // every time. With `finals` at 0 a session has only its session.json.
    for (int c = 1; c <= finals; ++c) {
      const fs::path clips = session / "clips" / fmt::format("segment_{:04d}", c);
      const fs::path video = clips / "final/clip_001_final.mp4";
      const fs::path segment = session / "segments" / fmt::format("segment_{:04d}.mp4", c);
      write_file(video, "");
      write_file(segment, "");
      write_file(clips / "clip_001.srt", "1\n00:00:00,000 --> 00:00:02,000\n面霜\n");
      write_file(clips / "clip_001.json", Json{{"id", 1},
                                               {"status", "completed"},
                                               {"start", 0.0},
                                               {"end", 61.0},
                                               {"score", 80},
                                               {"subtitle", (clips / "clip_001.srt").string()}}
                                              .dump());
      // The links are the paths as built from `recordings`, so a tree moved after writing would
      // still point to its old place.
      write_file(clips / "final/clip_001_final.json",
                 Json{{"status", "completed"},
                      {"source_metadata", (clips / "clip_001.json").string()},
                      {"source_video", segment.string()},
                      {"output_video", video.string()},
                      {"product_key", "face_cream"},
                      {"product_name", "面霜"},
                      {"subtitle_count", 1},
                      {"encoder", "libx264"},
                      {"completed_at", "2026-12-01T10:00:00+08:00"}}
                     .dump());
      // Keeps the table small: ten finals per session give 30 rows, however many sessions are
      // written. A null store gets none.
      if (store != nullptr && s < 3) {
        store->update(segment, session, task_store::TaskStatus::completed,
                      task_store::TaskStage::completed);
      }
    }
  }
}

}  // namespace vosketra::testing
