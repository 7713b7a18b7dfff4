/*
 * Turns the recorded segments of a session into a media description, a WAV file for Whisper and a
 * preview image, and keeps a record of each step on disk. process_session lists the segments,
 * hands them one after another to process_segment and enters each result in the manifest.
 * process_segment probes first, then extracts the audio and then the image, and writes its info
 * file before and after that work. Outputs are made under a temporary name and renamed once
 * finished. A failing segment is recorded and rethrown by process_segment, and process_session
 * catches it and goes on with the next.
 */
#include "capture/post_process.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/numbers.hpp"
#include "base/path_guard.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "config/session_layout.hpp"
#include "config/session_run.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::post_process {
namespace fs = std::filesystem;
using session_run::run_status_text;
using session_run::RunStatus;

namespace {

// The temporary output beside a target (".audio.tmp.wav"), removed whatever happens.
class TemporaryOutput {
 public:
  // The temporary file lies in the target's folder, so the later rename stays on one file system.
  // It keeps the extension because ffmpeg chooses the output format by it. A leftover of an
  // earlier run is removed first, so that publish cannot take it for new output.
  explicit TemporaryOutput(const fs::path& target)
      : path_(target.parent_path() /
              ("." + target.stem().string() + ".tmp" + target.extension().string())) {
    remove();
  }
  // After a successful publish the temporary name no longer exists and this does nothing. After a
  // failure it clears away the partial output.
  ~TemporaryOutput() { remove(); }
  // A copy would delete the file the other object still works on.
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  const fs::path& path() const { return path_; }

  // Moves the finished file onto `target`; `empty_message` when there is nothing to move.
  void publish(const fs::path& target, std::string_view empty_message) const {
    std::error_code error;
    // file_size reports a failure as the largest possible number, not as 0, so `error` is tested
    // after it.
    if (!fs::is_regular_file(path_, error) || fs::file_size(path_, error) == 0 || error) {
      throw PostProcessError(std::string(empty_message));
    }
    // Readers of `target` see the old file or the finished one, not one that is still being
    // written.
    fs::rename(path_, target);
  }

 private:
  void remove() const {
    // The error is dropped because this also runs in the destructor, which must not throw, and
    // because a missing file is the normal case.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

  fs::path path_;
};

// A missing key and a JSON null both give nullopt, so the two look alike in the written record.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  return json_text::as_text(*found);
}

// ffprobe writes bit_rate and sample_rate as JSON strings but width and height as numbers, hence
// the conversion in place of a plain read. A result of 0 can mean that the value was missing or
// unreadable.
std::int64_t integer_field(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? 0 : numbers::to_int_truncated(*found).value_or(0);
}

Json nullable(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string now_local(const platform::Clock& clock) { return time_text::local_iso(clock.now()); }
std::string now_utc(const platform::Clock& clock) { return time_text::utc_iso(clock.now()); }

}  // namespace

// Keys are written even when there is no value: absent text becomes null and an unknown number
// stays as it is stored. Without an audio track the whole "audio" member is null.
Json SegmentMediaInfo::to_json() const {
  Json document;
  document["file"] = Json{{"name", file.name},
                          {"size_bytes", file.size_bytes},
                          {"duration_seconds", file.duration_seconds},
                          {"format_name", nullable(file.format_name)},
                          {"bitrate", file.bitrate}};
  document["video"] =
      Json{{"codec", nullable(video.codec)}, {"width", video.width},
           {"height", video.height},         {"fps", video.fps},
           {"bitrate", video.bitrate},       {"pixel_format", nullable(video.pixel_format)}};
  document["audio"] = audio ? Json{{"codec", nullable(audio->codec)},
                                   {"sample_rate", audio->sample_rate},
                                   {"channels", audio->channels},
                                   {"channel_layout", nullable(audio->channel_layout)},
                                   {"bitrate", audio->bitrate}}
                            : Json(nullptr);
  document["has_audio"] = has_audio();
  return document;
}

SegmentMediaInfo probe_media(const fs::path& segment_path,
                             const media_probe::StopQuestion& stop_requested) {
  const fs::path segment = utils::resolve_path(segment_path);
  // Looked at before the file is opened, so a missing segment gets its own message.
  const platform::EntryKind kind = platform::checked_entry_kind(segment);
  if (kind == platform::EntryKind::missing) {
    throw PostProcessError("录制分段不存在：" + segment.string());
  }
  // ffprobe reads the file checked here, whatever its name leads to while it runs.
  const platform::ProgramInput input = platform::ProgramInput::open(segment);
  const std::optional<platform::FileFacts> facts = input.facts();
  // A size of 0 is taken as a verdict only for a regular file, and only when the facts could be
  // read.
  if (kind == platform::EntryKind::regular && facts && facts->size == 0) {
    throw PostProcessError("录制分段是空文件：" + segment.string());
  }
  const Json payload =
      media_probe::probe_media_payload<PostProcessError>(input.path(), stop_requested);
  // A copy that has to outlive the loop, because `video` and `audio` point into it. A missing or
  // wrongly typed list becomes an empty one and ends in the error for a missing video track.
  const Json streams = payload.contains("streams") && payload["streams"].is_array()
                           ? payload["streams"]
                           : Json::array();
  const Json format = payload.contains("format") && payload["format"].is_object()
                          ? payload["format"]
                          : Json::object();
  const Json* video = nullptr;
  const Json* audio = nullptr;
  for (const Json& stream : streams) {
    if (!stream.is_object()) {
      continue;
    }
    // The first stream of each type wins, which matches the "0:v:0" and "0:a:0" that the ffmpeg
    // calls select. The default keeps a stream without a type from throwing.
    const Json codec_type = stream.value("codec_type", Json());
    if (video == nullptr && codec_type == "video") {
      video = &stream;
    } else if (audio == nullptr && codec_type == "audio") {
      audio = &stream;
    }
  }
  if (video == nullptr) {
    throw PostProcessError("录制分段中没有视频轨道");
  }

  const double duration = media_probe::payload_duration_seconds(payload);

  SegmentMediaInfo info;
  info.file.name = segment.filename().string();
  // Asked again after the probe, so a file that grew in the meantime is recorded with its later
  // size. Without facts the size is 0.
  const std::optional<platform::FileFacts> probed = input.facts();
  info.file.size_bytes = probed ? static_cast<std::int64_t>(probed->size) : 0;
  // Rounded to milliseconds: 12.3456 becomes 12.346.
  info.file.duration_seconds = numbers::round_decimals(duration, 3);
  info.file.format_name = optional_text(format, "format_name");
  info.file.bitrate = integer_field(format, "bit_rate");
  info.video.codec = optional_text(*video, "codec_name");
  info.video.width = integer_field(*video, "width");
  info.video.height = integer_field(*video, "height");
  double fps = utils::parse_frame_rate(video->value("avg_frame_rate", Json()));
  // ffprobe states "0/0" when it knows no average rate. The negated test also catches a NaN, and
  // r_frame_rate is then tried as the second source.
  if (!(fps > 0)) {
    fps = utils::parse_frame_rate(video->value("r_frame_rate", Json()));
  }
  info.video.fps = fps;
  info.video.bitrate = integer_field(*video, "bit_rate");
  info.video.pixel_format = optional_text(*video, "pix_fmt");
  if (audio != nullptr) {
    // Filled only when a track was found; otherwise info.audio stays empty, which is what to_json
    // writes as null.
    SegmentMediaInfo::Audio track;
    track.codec = optional_text(*audio, "codec_name");
    track.sample_rate = integer_field(*audio, "sample_rate");
    track.channels = integer_field(*audio, "channels");
    track.channel_layout = optional_text(*audio, "channel_layout");
    track.bitrate = integer_field(*audio, "bit_rate");
    info.audio = track;
  }
  return info;
}

// Takes the first audio track and writes it as mono 16-bit PCM at 16 kHz. ffmpeg fails on a
// segment without audio, so process_segment checks for a track before it calls this. No time limit
// is passed, so the call lasts as long as ffmpeg does.
fs::path extract_whisper_audio(const fs::path& segment, const fs::path& target) {
  const TemporaryOutput temporary(target);
  media_probe::run_captured_command<PostProcessError>(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", segment.string(), "-map", "0:a:0",
       "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-y", temporary.path().string()},
      "Whisper音频提取");
  temporary.publish(target, "Whisper音频提取完成但输出为空");
  return target;
}

fs::path create_thumbnail(const fs::path& segment, const fs::path& target,
                          double duration_seconds) {
  // A quarter of the way in, but at most 5 seconds: a segment of 8 seconds is sampled at 2, one of
  // 60 seconds at 5 and not at 15. An unknown duration of 0 takes the start of the file.
  const double seek =
      duration_seconds > 0 ? std::min(std::max(duration_seconds * 0.25, 0.0), 5.0) : 0.0;
  const TemporaryOutput temporary(target);
  // "-ss" stands before "-i", so ffmpeg seeks in the input and need not decode and discard
  // everything up to that point.
  media_probe::run_captured_command<PostProcessError>({"ffmpeg",    "-hide_banner",
                                                       "-loglevel", "error",
                                                       "-ss",       numbers::fixed_text(seek, 3),
                                                       "-i",        segment.string(),
                                                       "-map",      "0:v:0",
                                                       "-frames:v", "1",
                                                       "-pix_fmt",  "yuvj420p",
                                                       "-strict",   "unofficial",
                                                       "-q:v",      "2",
                                                       "-y",        temporary.path().string()},
                                                      "预览图生成");
  temporary.publish(target, "预览图生成完成但输出为空");
  return target;
}

// Returns the info document, either the new one or, for a segment that is already done, the stored
// one. On failure it writes a failed record and lets the original exception through.
Json process_segment(const fs::path& segment_path, const fs::path& session_path,
                     const logging::Logger& logger, const ProcessOptions& options,
                     const platform::Clock& clock) {
  const fs::path segment = utils::resolve_path(segment_path);
  const fs::path session_dir = utils::resolve_path(session_path);
  // Both paths are resolved before the comparison, and it comes before anything is created, so a
  // segment from elsewhere leaves no folder behind.
  if (!path_guard::is_within(segment, session_dir)) {
    throw PostProcessError("录制分段不属于指定会话目录");
  }
  const fs::path output_dir =
      session_layout::processed_folder(session_dir, segment.stem().string());
  fs::create_directories(output_dir);
  const fs::path info_path = output_dir / kInfoFile;
  const fs::path audio_path = output_dir / kAudioFile;
  const fs::path thumbnail_path = output_dir / kThumbnailFile;
  const std::string name = segment.filename().string();

  // All three files have to exist and the record must say completed. If only the preview image was
  // deleted, the whole segment is processed again.
  if (!options.force && fs::exists(info_path) && fs::exists(audio_path) &&
      fs::exists(thumbnail_path)) {
    const Json stored = utils::read_optional_json_object(info_path);
    const Json status = stored.value("status", Json());
    // A run that was killed leaves "processing" in the record, and a failed one leaves its
    // failure, so neither is skipped here.
    if (status.is_string() &&
        session_run::parse_run_status(status.get<std::string>()) == RunStatus::completed) {
      logger->info("跳过已完成分段：{}", name);
      return stored;
    }
  }

  // The fields that are filled later are set to null now, so the record has these keys in whatever
  // state the run ends.
  Json info;
  info["schema_version"] = 1;
  info["status"] = run_status_text(RunStatus::processing);
  info["source"] =
      Json{{"name", name},
           {"relative_path", segment.lexically_relative(session_dir).make_preferred().string()},
           {"absolute_path", segment.string()}};
  info["started_at"] = now_local(clock);
  info["started_at_utc"] = now_utc(clock);
  info["ended_at"] = nullptr;
  info["ended_at_utc"] = nullptr;
  info["probe"] = nullptr;
  info["outputs"] = Json{{"audio", kAudioFile}, {"thumbnail", kThumbnailFile}};
  info["error"] = nullptr;

  try {
    logger->info("开始后处理：{}", name);
    // Written before the work starts, which also replaces an older completed record. If a forced
    // run is interrupted, new and old outputs are then not taken for a finished set. It stands
    // inside the try, so a failing write is handled like any other failure.
    utils::write_json(info_path, info);
    const SegmentMediaInfo media = probe_media(segment);
    info["probe"] = media.to_json();
    // Checked after "probe" has been filled, so the failed record still shows what was found in
    // the segment.
    if (!media.has_audio()) {
      throw PostProcessError("录制分段没有音频轨道，无法进入Whisper转写");
    }
    extract_whisper_audio(segment, audio_path);
    create_thumbnail(segment, thumbnail_path, media.file.duration_seconds);
    // Set only once both outputs are in place. If a file size cannot be read below, the handler
    // turns the status into failed before the record is written.
    info["status"] = run_status_text(RunStatus::completed);
    info["ended_at"] = now_local(clock);
    info["ended_at_utc"] = now_utc(clock);
    info["outputs"]["audio_size_bytes"] = fs::file_size(audio_path);
    info["outputs"]["thumbnail_size_bytes"] = fs::file_size(thumbnail_path);
    // This write makes the segment count as done for the skip test of a later run.
    utils::write_json(info_path, info);
    logger->info("后处理完成：{} | {}秒", name,
                 numbers::fixed_text(media.file.duration_seconds, 3));
    return info;
  } catch (const std::exception& error) {
    // "probe" keeps its value if the run got that far. Outputs already published stay on disk, but
    // the failed status keeps them from being accepted as finished.
    info["status"] = run_status_text(RunStatus::failed);
    info["ended_at"] = now_local(clock);
    info["ended_at_utc"] = now_utc(clock);
    info["error"] = error.what();
    try {
      utils::write_json(info_path, info);
    } catch (const std::exception&) {
      // The original failure is what the caller must see; the record is best effort.
    }
    // The inner handler has ended by now, so this rethrows the outer exception with its own type,
    // not one from the failed write.
    throw;
  }
}

std::vector<fs::path> find_session_segments(const fs::path& session_path) {
  const fs::path session_dir = utils::resolve_path(session_path);
  std::error_code error;
  if (!fs::is_directory(session_dir, error)) {
    throw PostProcessError("会话目录不存在：" + session_dir.string());
  }
  const fs::path segments_dir = session_layout::segments_folder(session_dir);
  if (!fs::is_directory(segments_dir, error)) {
    throw PostProcessError("会话中不存在 segments 目录：" + segments_dir.string());
  }
  std::vector<fs::path> segments;
  // The error_code forms keep the iteration from throwing. A listing that breaks off leaves the
  // loop and is caught by the check below, so a partial list is not taken for the complete one.
  for (fs::directory_iterator it(segments_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string file_name = it->path().filename().string();
    std::error_code entry_error;
    // Empty files and files that cannot be examined are passed over. They use an error variable of
    // their own, so one bad entry does not end the listing.
    if (session_layout::is_segment_file_name(file_name) && it->is_regular_file(entry_error) &&
        fs::file_size(it->path(), entry_error) > 0 && !entry_error) {
      segments.push_back(it->path());
    }
  }
  if (error) {
    throw PostProcessError("会话中不存在 segments 目录：" + segments_dir.string());
  }
  // A directory is listed in no particular order; sorting makes processing, log and manifest
  // follow the file names.
  std::sort(segments.begin(), segments.end());
  // An empty list is an error, so callers can count on at least one segment.
  if (segments.empty()) {
    throw PostProcessError("会话中没有可处理的MKV分段");
  }
  return segments;
}

Json process_session(const fs::path& session_path, const logging::Logger& logger,
                     const ProcessOptions& options, const platform::Clock& clock) {
  const fs::path session_dir = utils::resolve_path(session_path);
  // Throws before anything is created, so a session without usable segments gets no processed
  // folder from this call.
  const std::vector<fs::path> segments = find_session_segments(session_dir);
  const fs::path processed_dir = session_layout::processed_folder(session_dir);
  fs::create_directories(processed_dir);
  const fs::path manifest_path = processed_dir / kManifestFile;
  session_run::SessionRunManifest manifest(manifest_path, session_dir, segments.size(), clock);
  // Written before the first segment, so a run that is interrupted still leaves a manifest behind.
  manifest.write();
  const std::string rule(55, '=');
  logger->info("{}", rule);
  logger->info("开始处理会话：{}", session_dir.string());
  logger->info("录制分段：{}个", segments.size());
  for (const fs::path& segment : segments) {
    const std::string name = segment.filename().string();
    Json info;
    std::optional<std::string> failure;
    try {
      info = process_segment(segment, session_dir, logger, options, clock);
    } catch (const std::exception& error) {
      // Copied into a string because the exception object ends with the handler, while the text is
      // needed after it.
      failure = error.what();
      logger->error("分段处理失败：{} | {}", name, *failure);
    }
    // Outside the try: a manifest that cannot be written is the caller's problem, not the
    // segment's.
    if (failure) {
      manifest.record_failure(name, *failure);
    } else {
      // A segment that was skipped as already completed also arrives here and counts as a success.
      manifest.record_success(
          Json{{"segment", name},
               {"status", info.value("status", Json())},
               {"info", (processed_dir / segment.stem() / kInfoFile).string()}});
    }
  }
  // The reference belongs to the local manifest. Returning by value copies the document before the
  // manifest is destroyed.
  const Json& document = manifest.finish();
  logger->info("会话后处理结束：成功{}，失败{}", manifest.completed_segments(),
               manifest.failed_segments());
  logger->info("处理清单：{}", manifest_path.string());
  logger->info("{}", rule);
  return document;
}

// Goes by the name of the direct parent folder alone, so "show/segments/a.mkv" gives "show".
// Whether the file or the session exists is not checked here.
fs::path infer_session_directory(const fs::path& segment_path) {
  const fs::path segment = utils::resolve_path(segment_path);
  const fs::path parent = segment.parent_path();
  if (parent.filename() != session_layout::kSegmentsFolderName) {
    throw PostProcessError("分段不在标准 segments 目录中，请使用 --session 指定会话目录");
  }
  return parent.parent_path();
}

}  // namespace vosketra::post_process
