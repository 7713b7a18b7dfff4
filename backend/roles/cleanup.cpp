/*
 * Frees the disk of a segment's raw video, audio and intermediate clips once its completed finals
 * have checked published copies. cleanup_completed_segment either deletes at once or writes a
 * manifest with a due time; sweep_scheduled_cleanup later finds such manifests and sends them
 * through the same verification with force set. The manifest on disk is the state the two share,
 * and its status and times decide what a later sweep does. Verification comes before the first
 * deletion and throws on failure, so the segment's files then stay.
 */
#include "roles/cleanup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/enum_text.hpp"
#include "base/path_guard.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "clips/cutter_media.hpp"
#include "clips/quality_control.hpp"
#include "config/session_layout.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "review/publisher.hpp"

namespace vosketra::cleanup {
namespace {

namespace fs = std::filesystem;
using json_text::member;
using json_text::object_or_empty;
using json_text::text_or;

// A copy has to be longer than this; one of exactly 1.0 second is refused.
constexpr double kMinimumPublishedSeconds = 1.0;
constexpr std::string_view kAudioSuffixes[] = {".aac", ".m4a", ".mp3", ".ogg", ".wav", ".flac"};
constexpr std::string_view kVideoSuffixes[] = {".ts", ".mkv", ".mov", ".mp4", ".webm"};

// These texts are stored in manifests and parsed back by the sweep, so changing "scheduled" would
// make it pass over the manifests already on disk. The 5 has to match the number of rows.
constexpr enum_text::Table<CleanupStatus, 5> kCleanupStatusTexts = {{
    {CleanupStatus::disabled, "disabled"},
    {CleanupStatus::scheduled, "scheduled"},
    {CleanupStatus::dry_run, "dry_run"},
    {CleanupStatus::completed, "completed"},
    {CleanupStatus::completed_with_errors, "completed_with_errors"},
}};

// Takes real JSON booleans only: the text "true" or the number 1 gives the fallback.
bool boolean_or(const Json& section, std::string_view key, bool fallback) {
  const Json* value = member(section, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// The count key differs by caller, "deleted_files" for one segment and "processed" for a sweep, so
// a disabled result has the same count field as an enabled one.
Json disabled_result(std::string_view count_key) {
  return Json{{"status", cleanup_status_text(CleanupStatus::disabled)},
              {count_key, 0},
              {"deleted_bytes", 0}};
}

// Takes the last extension only and keeps its dot: "clip.final.MP4" gives ".mp4", which is why the
// suffix tables carry dots.
std::string lower_suffix(const fs::path& path) {
  return text::to_lower_ascii(path.extension().string());
}

template <std::size_t N>
bool has_suffix(const fs::path& path, const std::string_view (&suffixes)[N]) {
  const std::string suffix = lower_suffix(path);
  return std::find(std::begin(suffixes), std::end(suffixes), suffix) != std::end(suffixes);
}

// A link is never followed to what it names: only files that are themselves regular count.
bool plain_regular_file(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the entry itself. On an error, or for a missing path, the type is not
  // regular, so the answer is false and nothing throws.
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

bool plain_directory(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// Binary megabytes, for the log lines only: 1572864 bytes give 1.5.
double megabytes(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1024 / 1024; }

std::string file_name(const fs::path& path) { return path.filename().string(); }

// The recording, resolved, when it is a segment_*.mkv inside the session's segments folder.
fs::path checked_segment(const fs::path& segment, const fs::path& session_dir) {
  const fs::path segments = session_layout::segments_folder(utils::resolve_path(session_dir));
  // Both sides are compared in resolved form, so a path that climbs out of the folder with ".."
  // does not pass by its spelling. The folder itself is excluded separately, because it also lies
  // within itself.
  const auto resolved = path_guard::resolve_within(segment, segments);
  if (!resolved || *resolved == utils::resolve_path(segments) ||
      !session_layout::is_segment_name(file_name(*resolved)) ||
      lower_suffix(*resolved) != session_layout::kSegmentExtension) {
    throw CleanupError("原始分段路径不符合安全规则，拒绝删除");
  }
  return *resolved;
}

Json publishing_record(const fs::path& session_dir, const std::optional<Json>& publish_result) {
  // A result handed over by the caller wins over the file. A sweep has none to hand over and so
  // depends on the manifest in the session folder; a value that is not an object also falls back
  // to the file.
  if (publish_result && publish_result->is_object()) {
    return *publish_result;
  }
  const fs::path path = session_dir / publisher::kPublishManifestFileName;
  std::error_code error;
  if (!fs::exists(path, error)) {
    throw CleanupError("找不到发布清单，不能确认成品已保存");
  }
  Json record;
  try {
    record = utils::read_json(path);
  } catch (const std::exception&) {
    throw CleanupError("发布清单格式错误");
  }
  if (!record.is_object()) {
    throw CleanupError("发布清单格式错误");
  }
  return record;
}

// The output videos of the segment's completed finals, in name order.
std::vector<fs::path> expected_finals(const fs::path& clips_dir) {
  std::vector<fs::path> videos;
  for (const fs::path& record_path : quality_control::find_final_metadata(clips_dir)) {
    const Json record = utils::read_optional_json_object(record_path);
    const Json* video = member(record, "output_video");
    // Records in another state, or without a video path, are passed over and place no demand on
    // publishing.
    if (text_or(record, "status") == "completed" && video != nullptr && video->is_string()) {
      videos.push_back(utils::resolve_path(video->get<std::string>()));
    }
  }
  // Without this an empty list would pass the later loops with nothing verified, and the raw files
  // would be deleted.
  if (videos.empty()) {
    throw CleanupError("当前分段没有已完成最终成片");
  }
  return videos;
}

// Published entries whose source lies in this segment's clips, from source to copy.
std::map<fs::path, fs::path> published_copies(const Json& record, const fs::path& clips_dir) {
  std::map<fs::path, fs::path> copies;
  const Json* results = member(record, "results");
  // An empty map is no error here; the caller then finds its first final without a copy and
  // refuses the cleanup.
  if (results == nullptr || !results->is_array()) {
    return copies;
  }
  for (const Json& entry : *results) {
    const Json* source = member(entry, "source");
    const Json* video = member(entry, "video");
    if (!entry.is_object() || text_or(entry, "status") != "published" || source == nullptr ||
        !source->is_string() || video == nullptr || !video->is_string()) {
      continue;
    }
    if (path_guard::is_within(source->get<std::string>(), clips_dir)) {
      // The copy stays as written: whether it was reached through a link is checked later.
      copies[utils::resolve_path(source->get<std::string>())] =
          fs::absolute(video->get<std::string>()).lexically_normal();
    }
  }
  return copies;
}

// Looks for the report beside the final in the clips folder, not beside the published copy:
// "a.mp4" needs "a.qc.json". Any status other than passed keeps the raw files.
void verify_quality_report(const fs::path& video) {
  const fs::path report = video.parent_path() / (video.stem().string() + ".qc.json");
  std::error_code error;
  if (!fs::exists(report, error)) {
    throw CleanupError("缺少成片质检报告，保留原始素材");
  }
  if (quality_control::parse_report_status(
          text_or(utils::read_optional_json_object(report), "status")) !=
      quality_control::ReportStatus::passed) {
    throw CleanupError("成片质检未通过，保留原始素材");
  }
}

// Raw media is deleted on the word of the published copy, so the copy must be a real file
// of the outputs tree: below the outputs root as written, with no link on the way or at the
// end (a link could make any video elsewhere stand in for it).
void verify_copy_in_outputs(const fs::path& video, const Json& config) {
  const fs::path configured = fs::absolute(utils::get_project_paths(config).outputs);
  std::optional<fs::path> below;
  // The copy's path is kept as written, so it is tried against the outputs root both as configured
  // and as resolved. Either spelling may have been recorded when the root is itself reached
  // through a link.
  for (const fs::path& root : {configured.lexically_normal(), utils::resolve_path(configured)}) {
    const fs::path relative = video.lexically_relative(root);
    // lexically_relative gives an empty path when there is no relation, a leading ".." when the
    // video lies outside, and "." when it is the root itself; all three are refused.
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
      below = relative;
      break;
    }
  }
  const auto refuse = [&] { throw CleanupError("发布成品不在成品目录中：" + video.string()); };
  if (!below) {
    refuse();
  }
  // Climbs back to the root by removing one folder for each relative part. For "day/a.mp4" that is
  // two steps up, and the next loop then walks down through "day" and "a.mp4". The root itself is
  // not tested for being a link.
  fs::path walked = video;
  for (auto part = below->begin(); part != below->end(); ++part) {
    walked = walked.parent_path();
  }
  for (const fs::path& part : *below) {
    walked /= part;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(walked, error);
    // Each part on the way has to be a real folder and the last one a regular file. The link test
    // stands beside the type test because symlink_status reports the link rather than its target.
    if (error || fs::is_symlink(status) ||
        (walked == video ? !fs::is_regular_file(status) : !fs::is_directory(status))) {
      refuse();
    }
  }
}

void verify_published_video(const fs::path& video) {
  std::error_code error;
  // The cheap size check comes first, so a missing or empty file gets its own message and is not
  // probed.
  const auto size = fs::file_size(video, error);
  if (error || size == 0) {
    throw CleanupError("发布成品不存在或为空：" + video.string());
  }
  cutter::MediaInfo info;
  try {
    info = cutter::probe_media(video);
  } catch (const std::exception& probe_error) {
    throw CleanupError(
        fmt::format("发布成品验证失败：{} | {}", video.string(), probe_error.what()));
  }
  // A file can probe without error and still hold no usable picture, so the duration and both
  // dimensions are checked as well.
  if (info.duration_seconds <= kMinimumPublishedSeconds || info.video.width <= 0 ||
      info.video.height <= 0) {
    throw CleanupError("发布成品参数无效：" + video.string());
  }
}

// The published copies of every final, each checked; throws at the first that fails.
std::vector<fs::path> verify_published_outputs(const fs::path& clips_dir, const Json& record,
                                               const Json& config, bool require_report) {
  const std::vector<fs::path> finals = expected_finals(clips_dir);
  const auto copies = published_copies(record, clips_dir);
  // All finals are matched before any is probed, so a missing copy is reported without first
  // opening media files. It also guarantees that copies.at() below finds its key.
  for (const fs::path& video : finals) {
    if (!copies.contains(video)) {
      throw CleanupError("仍有最终成片没有成功发布，保留原始素材");
    }
  }
  std::vector<fs::path> verified;
  for (const fs::path& video : finals) {
    if (require_report) {
      verify_quality_report(video);
    }
    const fs::path& copy = copies.at(video);
    verify_copy_in_outputs(copy, config);
    verify_published_video(copy);
    verified.push_back(copy);
  }
  return verified;
}

Json path_list(const std::vector<fs::path>& paths) {
  Json list = Json::array();
  for (const fs::path& path : paths) {
    list.push_back(path.string());
  }
  return list;
}

std::uintmax_t total_size(const std::vector<fs::path>& files) {
  std::uintmax_t total = 0;
  for (const fs::path& file : files) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // A file whose size cannot be read counts as 0 rather than stopping the sum.
    total += error ? 0 : size;
  }
  return total;
}

// Gives no value for a missing or non-text entry, and each caller chooses its own default: a
// segment's cleanup counts from now, while the sweep treats it as due.
std::optional<time_text::TimePoint> stored_time(const Json& manifest, std::string_view key) {
  const Json* value = member(manifest, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return time_text::parse_iso(value->get<std::string>());
}

std::chrono::system_clock::duration hours(double count) {
  // Keeps fractions of an hour: 1.5 becomes 5400 seconds in the clock's own ticks.
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::ratio<3600>>(count));
}

// Deletes every file, stopping at the first that cannot go.
std::vector<fs::path> delete_files(const std::vector<fs::path>& files) {
  std::vector<fs::path> deleted;
  for (const fs::path& file : files) {
    std::error_code error;
    // A file that is already gone sets no error, so it still enters the deleted list. Only a real
    // failure throws, and the files removed before it stay removed.
    fs::remove(file, error);
    if (error) {
      throw CleanupError(fmt::format("{}: {}", error.message(), file.string()));
    }
    deleted.push_back(file);
  }
  return deleted;
}

// Every processed/segment_*/cleanup.json three folders below the recordings folder, reached
// without following links, oldest first.
std::vector<fs::path> scheduled_manifests(const fs::path& recordings) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  auto folders = [](const fs::path& parent) {
    std::vector<fs::path> children;
    std::error_code error;
    // An error ends this folder's listing with what was found so far, so one unreadable folder
    // does not stop the search in the others.
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      if (plain_directory(it->path())) {
        children.push_back(it->path());
      }
    }
    return children;
  };
  for (const fs::path& anchor : folders(recordings)) {
    for (const fs::path& date : folders(anchor)) {
      for (const fs::path& session : folders(date)) {
        for (const fs::path& segment : folders(session_layout::processed_folder(session))) {
          const fs::path manifest = segment / kManifestFile;
          std::error_code error;
          const auto modified = fs::last_write_time(manifest, error);
          // The error belongs to the time lookup above and is tested here together with the name
          // and the file type, so a segment folder without a manifest is simply skipped.
          if (session_layout::is_segment_name(file_name(segment)) && plain_regular_file(manifest) &&
              !error) {
            found.emplace_back(modified, manifest);
          }
        }
      }
    }
  }
  // Pairs sort by time first and by path when times are equal, which keeps the order stable
  // between runs. The list is complete before any cleanup starts, so rewriting a manifest cannot
  // move it within the sweep.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> manifests;
  for (auto& entry : found) {
    manifests.push_back(std::move(entry.second));
  }
  return manifests;
}

// The recording a manifest found at `manifest_path` may clean: the one its own folder names,
// and only when the manifest's `source` and `session` agree with that place.
fs::path manifest_source(const fs::path& manifest_path, const Json& manifest,
                         const fs::path& recordings) {
  const fs::path processed_segment = manifest_path.parent_path();
  const fs::path session = processed_segment.parent_path().parent_path();
  // The caller has already checked that source and session are text; get would throw otherwise.
  const fs::path source = manifest["source"].get<std::string>();
  // For processed/segment_001/cleanup.json the source has to lie directly in the same session's
  // segments folder and have the stem segment_001. A manifest copied into another segment's folder
  // fails one of these tests.
  const bool matches =
      path_guard::is_within(session, recordings) &&
      utils::resolve_path(manifest["session"].get<std::string>()) == utils::resolve_path(session) &&
      utils::resolve_path(source).parent_path() ==
          utils::resolve_path(session_layout::segments_folder(session)) &&
      source.stem() == processed_segment.filename();
  if (!matches) {
    throw CleanupError("清理清单与所在会话不符，拒绝删除");
  }
  // Returns the session worked out from the manifest's place on disk, not the text stored in it.
  return session;
}

}  // namespace

std::string_view cleanup_status_text(CleanupStatus status) {
  return enum_text::text_of(kCleanupStatusTexts, status);
}

std::optional<CleanupStatus> parse_cleanup_status(std::string_view text) {
  return enum_text::parse(kCleanupStatusTexts, text);
}

// Collects what the settings allow to go: the recording first, then audio, then intermediate
// videos, each group sorted. It deletes nothing itself, so the same list serves the size estimate,
// a dry run and the real deletion.
std::vector<fs::path> cleanup_candidates(const fs::path& segment, const fs::path& session_dir,
                                         const CleanupSettings& settings) {
  const fs::path session = utils::resolve_path(session_dir);
  const std::string stem = segment.stem().string();
  std::vector<fs::path> candidates;
  if (settings.delete_source_segment) {
    const fs::path source = utils::resolve_path(segment);
    if (plain_regular_file(source)) {
      candidates.push_back(source);
    }
  }
  const fs::path processed = session_layout::processed_folder(session, stem);
  if (settings.delete_processed_audio && plain_directory(processed)) {
    std::vector<fs::path> audio;
    std::error_code error;
    for (fs::directory_iterator it(processed, error), end; !error && it != end;
         it.increment(error)) {
      const fs::path& path = it->path();
      // The name prefix is matched with its case while the suffix is not: "audio.WAV" is taken,
      // "Audio.wav" is left.
      if (file_name(path).starts_with("audio.") && has_suffix(path, kAudioSuffixes) &&
          plain_regular_file(path)) {
        audio.push_back(path);
      }
    }
    std::sort(audio.begin(), audio.end());
    candidates.insert(candidates.end(), audio.begin(), audio.end());
  }
  const fs::path clips = session_layout::clips_folder(session, stem);
  if (settings.delete_intermediate_videos && plain_directory(clips)) {
    std::vector<fs::path> videos;
    std::error_code error;
    // The default options do not descend into linked folders, so videos reached only through a
    // link are not collected.
    for (fs::recursive_directory_iterator it(clips, error), end; !error && it != end;
         it.increment(error)) {
      const fs::path& path = it->path();
      if (plain_directory(path)) {
        if (file_name(path) == session_layout::kFinalFolderName) {
          // Keeps the finished clips out of the list. It has to be called before the iterator
          // moves on, as it only holds back the descent into the current entry.
          it.disable_recursion_pending();
        }
        continue;
      }
      if (has_suffix(path, kVideoSuffixes) && plain_regular_file(path)) {
        videos.push_back(path);
      }
    }
    std::sort(videos.begin(), videos.end());
    candidates.insert(candidates.end(), videos.begin(), videos.end());
  }
  std::vector<fs::path> unique;
  std::set<fs::path> seen;
  for (const fs::path& candidate : candidates) {
    // insert reports whether the path was new, so the first occurrence keeps its place and no file
    // is counted twice in the size total.
    if (seen.insert(candidate).second) {
      unique.push_back(candidate);
    }
  }
  return unique;
}

namespace {

// One segment's cleanup with the settings already read; cleanup is enabled.
Json cleanup_segment(const fs::path& segment, const fs::path& session_dir, const Json& config,
                     const CleanupSettings& settings, const logging::Logger& logger,
                     const std::optional<Json>& publish_result, const CleanupOptions& options,
                     const Environment& environment) {
  const fs::path session = utils::resolve_path(session_dir);
  const fs::path source = checked_segment(segment, session);
  const std::string stem = source.stem().string();
  const Json record = publishing_record(session, publish_result);
  // Has to stay ahead of the candidate list and the deletion; it throws unless each completed
  // final has a verified copy.
  const std::vector<fs::path> verified = verify_published_outputs(
      session_layout::clips_folder(session, stem), record, config, settings.require_quality_report);

  const std::vector<fs::path> files = cleanup_candidates(source, session, settings);
  // Measured now because the sizes cannot be read after the deletion; the same figure is later
  // reported as deleted_bytes.
  const std::uintmax_t reclaimable = total_size(files);
  const fs::path manifest_path = session_layout::processed_folder(session, stem) / kManifestFile;
  const Json previous = utils::read_optional_json_object(manifest_path);
  const double retention = settings.raw_retention_hours;
  const auto now = environment.clock->now();
  // A due time already stored is kept, so repeated runs do not push it back. Scheduled at 10:00
  // with 24 hours, a second run at 15:00 is still due at 10:00 the next day, even if the retention
  // setting has changed since.
  const auto due = stored_time(previous, "eligible_at").value_or(now + hours(retention));
  const auto scheduled = stored_time(previous, "scheduled_at").value_or(now);

  const Json disk = storage::disk_status(config, environment.read_usage);
  const double free_gb = disk["free_gb"].get<double>();
  const bool low_space = settings.low_space_override_retention &&
                         free_gb <= disk["cleanup_trigger_free_gb"].get<double>();
  // Any one reason is enough. A retention of 0 deletes at once even when the previous manifest
  // holds a later due time.
  const bool delete_now = options.force || retention == 0 || low_space || now >= due;

  // Built once in its scheduled form; a dry run or a deletion then overwrites just the fields that
  // differ.
  Json manifest = Json::object();
  manifest["schema_version"] = 1;
  manifest["status"] = cleanup_status_text(CleanupStatus::scheduled);
  manifest["source"] = source.string();
  manifest["session"] = session.string();
  manifest["verified_outputs"] = path_list(verified);
  manifest["deleted_files"] = 0;
  manifest["deleted_bytes"] = 0;
  manifest["reclaimable_files"] = files.size();
  manifest["reclaimable_bytes"] = reclaimable;
  manifest["scheduled_at"] = time_text::local_iso(scheduled);
  manifest["eligible_at"] = time_text::local_iso(due);
  manifest["retention_hours"] = retention;
  manifest["low_space_override"] = low_space;
  manifest["disk_free_gb"] = free_gb;
  manifest["completed_at"] = nullptr;
  manifest["completed_at_utc"] = nullptr;

  // Tested before delete_now, so a dry run wins over force. It returns without writing, which
  // leaves an earlier schedule on disk as it was.
  if (options.dry_run) {
    logger->info("清理干运行：{} | 可释放{:.2f}MB | {}个文件", file_name(source),
                 megabytes(reclaimable), files.size());
    manifest["status"] = cleanup_status_text(CleanupStatus::dry_run);
    return manifest;
  }
  if (!delete_now) {
    utils::write_json(manifest_path, manifest);
    logger->info("原片已进入延迟清理：{} | 保留{:.1f}小时 | 可释放{:.2f}MB", file_name(source),
                 retention, megabytes(reclaimable));
    return manifest;
  }
  // A failure throws before the manifest is rewritten, so one stored as scheduled keeps that
  // status and a later sweep takes it up again.
  const std::vector<fs::path> deleted = delete_files(files);
  const auto finished = environment.clock->now();
  manifest["status"] = cleanup_status_text(CleanupStatus::completed);
  manifest["deleted_files"] = deleted.size();
  manifest["deleted_bytes"] = reclaimable;
  manifest["completed_at"] = time_text::local_iso(finished);
  manifest["completed_at_utc"] = time_text::utc_iso(finished);
  manifest["deleted"] = path_list(deleted);
  utils::write_json(manifest_path, manifest);
  // Only an actual deletion is announced; the dry run and the deferred path have returned by now.
  tree_changes::announce_session_change(session);
  logger->info("空间清理完成：{} | 释放{:.2f}MB | 删除{}个大文件", file_name(source),
               megabytes(reclaimable), deleted.size());
  return manifest;
}

}  // namespace

CleanupSettings CleanupSettings::from_config(const Json& config) {
  const Json& section = object_or_empty(config, "cleanup");
  // The struct's own defaults act as fallbacks, so a missing or wrongly typed option leaves its
  // default in place.
  CleanupSettings settings;
  settings.enabled = boolean_or(section, "enabled", settings.enabled);
  // A negative retention is raised to 0, which means no waiting: -5 deletes as soon as
  // verification passes.
  settings.raw_retention_hours = std::max(
      0.0, json_text::number_or(section, "raw_retention_hours", settings.raw_retention_hours));
  settings.low_space_override_retention =
      boolean_or(section, "low_space_override_retention", settings.low_space_override_retention);
  settings.delete_source_segment =
      boolean_or(section, "delete_source_segment", settings.delete_source_segment);
  settings.delete_processed_audio =
      boolean_or(section, "delete_processed_audio", settings.delete_processed_audio);
  settings.delete_intermediate_videos =
      boolean_or(section, "delete_intermediate_videos", settings.delete_intermediate_videos);
  settings.require_quality_report =
      boolean_or(object_or_empty(config, "quality_control"), "require_for_cleanup",
                 settings.require_quality_report);
  settings.target_free_gb = json_text::number_or(object_or_empty(config, "storage"),
                                                 "cleanup_target_free_gb", settings.target_free_gb);
  return settings;
}

Json cleanup_completed_segment(const fs::path& segment, const fs::path& session_dir,
                               const Json& config, const logging::Logger& logger,
                               const std::optional<Json>& publish_result,
                               const CleanupOptions& options, const Environment& environment) {
  const CleanupSettings settings = CleanupSettings::from_config(config);
  if (!settings.enabled) {
    return disabled_result("deleted_files");
  }
  return cleanup_segment(segment, session_dir, config, settings, logger, publish_result, options,
                         environment);
}

Json sweep_scheduled_cleanup(const Json& config, const logging::Logger& logger,
                             const SweepOptions& options, const Environment& environment) {
  const CleanupSettings settings = CleanupSettings::from_config(config);
  if (!settings.enabled) {
    return disabled_result("processed");
  }
  const fs::path recordings = utils::get_project_paths(config).recordings;
  Json disk = storage::disk_status(config, environment.read_usage);
  // Decided once, before anything is deleted. Crossing the trigger starts early cleanup, and the
  // higher target ends it. With a trigger of 20 and a target of 50, a sweep starting at 15 GB goes
  // on past 20 until 50 is free, while one starting at 30 cleans only what is due.
  const bool aggressive =
      disk["free_gb"].get<double>() <= disk["cleanup_trigger_free_gb"].get<double>();
  const double target = settings.target_free_gb;
  int processed = 0;
  std::uintmax_t deleted_bytes = 0;
  Json failures = Json::array();
  for (const fs::path& manifest_path : scheduled_manifests(recordings)) {
    const Json manifest = utils::read_optional_json_object(manifest_path);
    const Json* source = member(manifest, "source");
    const Json* session = member(manifest, "session");
    // Completed manifests stay on disk and are found on each sweep; the status test is what keeps
    // them from being cleaned again.
    if (parse_cleanup_status(text_or(manifest, "status")) != CleanupStatus::scheduled ||
        source == nullptr || !source->is_string() || session == nullptr || !session->is_string()) {
      continue;
    }
    const auto now = environment.clock->now();
    // A scheduled manifest without a stored due time falls back to now and so counts as due.
    const bool due = stored_time(manifest, "eligible_at").value_or(now) <= now;
    // Uses the disk reading refreshed after each cleaned segment, so early deletion, oldest first,
    // stops once the target is reached. A dry run frees nothing, so it goes on through the
    // remaining schedule.
    const bool low_space = aggressive && disk["free_gb"].get<double>() < target;
    if (!due && !low_space) {
      continue;
    }
    try {
      const fs::path session_dir = manifest_source(manifest_path, manifest, recordings);
      // The due decision has been made above, hence force, but the published copies are verified
      // again in full: they may have been moved or removed since the segment was scheduled.
      const Json result =
          cleanup_segment(source->get<std::string>(), session_dir, config, settings, logger,
                          std::nullopt, {.dry_run = options.dry_run, .force = true}, environment);
      ++processed;
      // Raised to at least 0 before the cast, because a negative number would turn into a huge
      // unsigned one.
      deleted_bytes += static_cast<std::uintmax_t>(
          std::max<std::int64_t>(0, cutter::int_value(result.value("deleted_bytes", Json()))));
      disk = storage::disk_status(config, environment.read_usage);
    } catch (const std::exception& error) {
      // One failing segment is noted and the sweep goes on with the next. It adds nothing to the
      // counts, and the disk reading stays at the last successful one.
      failures.push_back(source->get<std::string>() + ": " + error.what());
    }
  }
  return Json{
      {"status", cleanup_status_text(failures.empty() ? CleanupStatus::completed
                                                      : CleanupStatus::completed_with_errors)},
      {"processed", processed},
      {"deleted_bytes", deleted_bytes},
      {"failures", failures},
      {"disk", disk}};
}

}  // namespace vosketra::cleanup
