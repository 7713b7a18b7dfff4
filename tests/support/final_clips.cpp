/*
 * Makes test clips with FFmpeg and writes the JSON records that name them. Each kind of clip is
 * encoded at its first request and then served from a map shared by the whole process, which no
 * lock guards. The record writer only stores the path it is given, so any file can stand behind a
 * record, and single fields can be changed afterwards to build a deviating case.
 */
#include "support/final_clips.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "config/utils.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

namespace fs = std::filesystem;

namespace {

// A grey picture and a tone at a low sample rate, which make three minutes cheaply. The sound
// sets the length to the hundredth of a second: 180.01 s ends 0.01 s after the last picture.
void write_exact_length_media(double seconds, const fs::path& file) {
  const std::string picture = "color=c=gray:size=" + std::to_string(kFinalWidth) + "x" +
                              std::to_string(kFinalHeight) + ":rate=20";
  platform::SpawnOptions options;
  options.argv = {"ffmpeg",     "-hide_banner",
                  "-loglevel",  "error",
                  "-nostdin",   "-y",
                  "-f",         "lavfi",
                  "-i",         picture,
                  "-f",         "lavfi",
                  "-i",         "sine=frequency=440:sample_rate=8000",
                  "-t",         std::to_string(seconds),
                  "-pix_fmt",   "yuv420p",
                  "-c:v",       "libx264",
                  "-preset",    "ultrafast",
                  "-g",         "20",
                  "-c:a",       "aac",
                  "-b:a",       "16k",
                  file.string()};
  // A hung encoder is stopped by the two-minute limit, so the time-out is checked beside the exit
  // status.
  const auto result = platform::run_capture(std::move(options), std::chrono::minutes(2));
  if (result.exit_status != 0 || result.timed_out) {
    throw std::runtime_error("FFmpeg could not make the final clip: " + result.standard_error);
  }
}

}  // namespace

const fs::path& final_media(FinalMedia kind) {
  // Allocated and never deleted, so no destructor at exit can take the folder away while a
  // returned path is still in use.
  static TempDir* folder = new TempDir();
  static std::map<FinalMedia, fs::path> made;
  const auto found = made.find(kind);
  if (found != made.end()) {
    // Adding other kinds later does not move a map's entries, so references handed out earlier
    // stay valid.
    return found->second;
  }
  FakeMediaSpec spec{.width = kFinalWidth, .height = kFinalHeight, .fps = 20, .seconds = 61.0};
  std::string name = "good.mp4";
  if (kind == FinalMedia::silent) {
    spec.audio = false;
    name = "silent.mp4";
  } else if (kind == FinalMedia::short_) {
    spec.seconds = 10.0;
    name = "short.mp4";
  } else if (kind != FinalMedia::good) {
    // The last branch covers too_long. The length goes into the file name with six decimals, so
    // 180.0 gives 180.000000.mp4 and 180.01 gives 180.010000.mp4, and the two never collide.
    const double seconds = kind == FinalMedia::shortest  ? 60.0
                           : kind == FinalMedia::longest ? 180.0
                                                         : 180.01;
    const fs::path file = folder->path() / (std::to_string(seconds) + ".mp4");
    write_exact_length_media(seconds, file);
    // Recorded only after the encoding succeeded: if it throws, the kind stays unknown and the
    // next call tries again.
    return made.emplace(kind, file).first->second;
  }
  write_fake_media_file(spec, folder->path() / name);
  return made.emplace(kind, folder->path() / name).first->second;
}

Json final_clip_config(const std::string& mode) {
  // The mode is spliced into the JSON text unescaped, so it must hold no quote or backslash;
  // "fast" yields {"mode": "fast"}.
  return Json::parse(R"({
    "output": {"width": 96, "height": 160, "fps": 20},
    "quality_control": {"minimum_file_size_mb": 0.01},
    "products": {"catalog": {"face_cream": {"display_name": "面霜"}}, "approval_labels": {},
                 "classification": {}},
    "opening_review": {},
    "generation": {"mode": ")" +
                     mode + R"("}
  })");
}

fs::path write_final_clip(const fs::path& clips_dir, int id, const fs::path& video, double score) {
  char number[8];
  // Pads to at least three digits: 7 becomes 007 and 1234 stays 1234. The buffer has room for
  // seven characters, and a longer number would be cut.
  std::snprintf(number, sizeof number, "%03d", id);
  const fs::path clip = clips_dir / ("clip_" + std::string(number) + ".json");
  const fs::path final_dir = clips_dir / "final";
  const fs::path record = final_dir / ("clip_" + std::string(number) + "_final.json");
  // Creates clips_dir as well when it is missing, since that is the parent; both records need
  // their folders first.
  fs::create_directories(final_dir);
  // The end of 61 s fits the good clip and is written whatever video is passed, so a test with
  // another length may have to amend it.
  utils::write_json(clip, Json{{"id", id},
                               {"status", "completed"},
                               {"start", 0.0},
                               {"end", 61.0},
                               {"score", score},
                               {"tail_padding_seconds", 2.0}});
  Json final_record = Json::object();
  final_record["schema_version"] = 1;
  final_record["status"] = "completed";
  // Ties the final record to the clip record written just above; the same video serves as both
  // source and output.
  final_record["source_metadata"] = clip.string();
  final_record["source_video"] = video.string();
  final_record["multi_source"] = false;
  final_record["source_ranges"] = nullptr;
  final_record["source_ranges_fingerprint"] = nullptr;
  final_record["output_video"] = video.string();
  final_record["product_key"] = "face_cream";
  final_record["product_name"] = "面霜";
  final_record["product_resolution"] = {
      {"mode", "locked"}, {"source", "model_only"}, {"approval_safe", false}};
  final_record["product_label"] = nullptr;
  final_record["subtitle_count"] = 3;
  utils::write_json(record, final_record);
  return record;
}

void amend_json(const fs::path& path, const Json& changes) {
  Json document = json_text::read_file(path);
  for (const auto& [key, value] : changes.items()) {
    // Replaces whole top-level members: a nested object is overwritten rather than merged, a
    // missing key is added, and null is stored as null.
    document[key] = value;
  }
  utils::write_json(path, document);
}

}  // namespace vosketra::testing
