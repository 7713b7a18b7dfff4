// Final clips for the checks that read them: small real MP4s made once per test process
// by FFmpeg (lavfi testsrc2 and a sine tone), final records written by hand in the
// renderer's format beside their clip records, and a configuration for the small canvas.
// One test thread each.
#pragma once

#include <filesystem>
#include <string>

#include "base/json_text.hpp"

namespace vosketra::testing {

inline constexpr int kFinalWidth = 96;
inline constexpr int kFinalHeight = 160;

enum class FinalMedia {
  good,    // 96x160, 20 fps, 61 s, H.264 and AAC
  silent,  // the same without an audio stream
  short_,  // the same, 10 s long
  // 96x160, 20 fps, H.264 and AAC, lasting exactly the shortest, the longest and just over
  // the longest final.
  shortest,
  longest,
  too_long,
};

// The shared file of that kind, made at its first use (kept until the process ends).
const std::filesystem::path& final_media(FinalMedia kind);

// A configuration for final clips of the small canvas: output 96x160 at 20 fps, a 0.01 MiB
// size limit, the catalogue product `face_cream` and the generation mode `mode`.
Json final_clip_config(const std::string& mode = "fast");

// Writes clips_dir/clip_NNN.json (score `score`, start 0) and
// clips_dir/final/clip_NNN_final.json naming `video`, completed, with
// `face_cream`, three cues and no label. Returns the final record's path.
std::filesystem::path write_final_clip(const std::filesystem::path& clips_dir, int id,
                                       const std::filesystem::path& video, double score = 80.0);

// Rewrites the members of `changes` into the JSON object stored at `path`.
void amend_json(const std::filesystem::path& path, const Json& changes);

}  // namespace vosketra::testing
