/*
 * Builds on disk the session that a review test works on. The constructor writes the
 * configuration, the session record and the product; add_clip then lays down a final clip with its
 * subtitle and clip record, and calls source_recording for the segment's media and transcript. The
 * final record it returns is the handle for the rest: internal_video and clip_record_of lead from
 * it to the other files.
 */
#include "support/review_tree.hpp"

#include <fmt/format.h>

#include "config/utils.hpp"
#include "support/final_clips.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {

namespace fs = std::filesystem;

ReviewTreeTest::ReviewTreeTest() {
  config = valid_config();
  const Json small_canvas = final_clip_config();
  // Replaces whole top-level keys, so a nested object from the canvas settings displaces the
  // valid_config() one instead of merging with it. The paths are set afterwards and so point into
  // this tree whatever either source held.
  for (const auto& [key, value] : small_canvas.items()) {
    config[key] = value;
  }
  recordings = root_ / "Recordings";
  outputs = root_ / "成品";
  config["paths"] = {{"recordings", recordings.string()},
                     {"outputs", outputs.string()},
                     {"logs", (root_ / "logs").string()}};
  session = recordings / "主播" / "2026-12-14" / "2026-12-14_20-00-00_000000";
  fs::create_directories(session);
  utils::write_json(session / "session.json", Json{{"session_id", "2026-12-14_20-00-00_000000"},
                                                   {"created_at", "2026-12-14T20:00:00+08:00"},
                                                   {"anchor", {{"name", "主播"}}}});
  confirm_product();
}

void ReviewTreeTest::confirm_product(const std::string& source) {
  // Only `source` varies between calls; the lock, the confidence and the approval flag stay fixed,
  // so a test can change where the confirmation came from and nothing else.
  utils::write_json(session / "session_product.json", Json{{"schema_version", 2},
                                                           {"locked", true},
                                                           {"key", "face_cream"},
                                                           {"name", "面霜"},
                                                           {"source", source},
                                                           {"confidence", 1.0},
                                                           {"approval_safe", true}});
}

fs::path ReviewTreeTest::source_recording(int segment) {
  const fs::path recording = session / "segments" / fmt::format("segment_{:04}.mp4", segment);
  // Made on first use and then left alone: clips of one segment share the recording and
  // transcript, and a test's own changes to them survive a later add_clip. Segment 3 gives
  // segments/segment_0003.mp4 and processed/segment_0003/transcript.json.
  if (!fs::exists(recording)) {
    fs::create_directories(recording.parent_path());
    fs::copy_file(final_media(FinalMedia::good), recording);
  }
  const fs::path transcript =
      session / "processed" / fmt::format("segment_{:04}", segment) / "transcript.json";
  if (!fs::exists(transcript)) {
    fs::create_directories(transcript.parent_path());
    // Same texts and times as the three cues of kReviewSrt, except that the second cue there
    // breaks its text over two lines.
    utils::write_json(transcript,
                      Json{{"segments",
                            {{{"start", 0.0}, {"end", 2.0}, {"text", "这款粉底液很好用"}},
                             {{"start", 2.0}, {"end", 4.0}, {"text", "大家看一下质地"}},
                             {{"start", 4.0}, {"end", 6.0}, {"text", "今天有优惠"}}}}});
  }
  return recording;
}

fs::path ReviewTreeTest::add_clip(int segment, int id, const Json& clip_changes) {
  const fs::path clips = session / "clips" / fmt::format("segment_{:04}", segment);
  const fs::path video = clips / "final" / fmt::format("clip_{:03}_final.mp4", id);
  fs::create_directories(video.parent_path());
  // A copy for each clip, so changing one clip's video leaves the shared media intact. Overwriting
  // lets a test add the same segment and id again, where copy_file would otherwise throw.
  fs::copy_file(final_media(FinalMedia::good), video, fs::copy_options::overwrite_existing);
  const fs::path record = write_final_clip(clips, id, video);
  const fs::path subtitle = clips / fmt::format("clip_{:03}.srt", id);
  write_file(subtitle, kReviewSrt);
  const std::string source = source_recording(segment).string();
  Json changes = {{"direct_source", true}, {"source", source},
                  {"video", source},       {"subtitle", subtitle.string()},
                  {"duration", 61.0},      {"product_key", "face_cream"},
                  {"product_name", "面霜"}};
  // Applied after the defaults so that the caller wins, key by key; a nested value is replaced
  // whole.
  for (const auto& [key, value] : clip_changes.items()) {
    changes[key] = value;
  }
  amend_json(clip_record_of(record), changes);
  return record;
}

fs::path ReviewTreeTest::internal_video(const fs::path& final_record) {
  return json_text::read_file(final_record)["output_video"].get<std::string>();
}

// Turns final/clip_007_final.json into clip_007.json one folder up. The name must contain
// "_final.json": otherwise find gives npos and replace throws std::out_of_range.
fs::path ReviewTreeTest::clip_record_of(const fs::path& final_record) {
  std::string name = final_record.filename().string();
  name.replace(name.find("_final.json"), std::string("_final.json").size(), ".json");
  return final_record.parent_path().parent_path() / name;
}

}  // namespace vosketra::testing
