/*
 * One worker thread polls the import and recordings folders and turns each video that has stopped
 * changing into a completed session of its own. A pass lists candidates oldest first, compares
 * size and modification time with what an earlier pass saw, and imports a file once both have held
 * still long enough. An import probes the source, moves or remuxes it into a new session folder,
 * probes the result, writes the session record and only then hands the segment over; a failure
 * before that point rolls back. The per-file maps have no lock, so scans must not overlap; the
 * texts for the health snapshot are guarded by marks_mutex_.
 */
#include "roles/import_watcher.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <vector>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "capture/post_process.hpp"
#include "capture/recorder.hpp"
#include "capture/segment_check.hpp"
#include "config/automation_settings.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::import_watcher {
namespace {

namespace fs = std::filesystem;

// Measured from the start of the pass in which the import failed, so a broken video is not probed
// again on every poll.
constexpr auto kRetryDelay = std::chrono::seconds(60);
constexpr auto kRemuxTimeLimit = std::chrono::seconds(3600);
constexpr std::string_view kSegmentName = "segment_0001.mkv";

// Fractions of a millisecond are cut off, not rounded: 2.5 gives 2500 ms, 0.0004 gives 0.
std::chrono::milliseconds whole_milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// The suffix is lowered before the comparison, so "Clip.MP4" matches ".mp4"; entries of the table
// must therefore be lower case and keep their dot.
bool supported(const fs::path& path) {
  const std::string suffix = text::to_lower_ascii(path.extension().string());
  return std::find(std::begin(SUPPORTED_MEDIA_EXTENSIONS), std::end(SUPPORTED_MEDIA_EXTENSIONS),
                   suffix) != std::end(SUPPORTED_MEDIA_EXTENSIONS);
}

// Throws filesystem_error when the file is gone, which callers must catch. The count starts at the
// file clock's own epoch, so it is good for comparing files with each other, not for display.
std::int64_t modified_ns(const fs::path& path) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             fs::last_write_time(path).time_since_epoch())
      .count();
}

// Every supported, visible regular file directly in the folders, oldest first.
std::vector<fs::path> candidate_files(const std::vector<fs::path>& folders) {
  // The tuple order is the sort order: modification time, then name, then path, so files with
  // equal times still come out in a fixed order.
  std::vector<std::tuple<std::int64_t, std::string, fs::path>> found;
  std::set<std::string> seen;
  for (const fs::path& folder : folders) {
    // With an error code a folder that is missing or cannot be opened yields an empty iteration,
    // and the other folder is still listed.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      std::error_code entry_error;
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.' || !supported(entry.path()) ||
          !entry.is_regular_file(entry_error)) {
        continue;
      }
      const fs::path resolved = utils::resolve_path(entry.path());
      // Keyed by resolved path, so a file reachable twice, for example through a link, is listed
      // once.
      if (!seen.insert(resolved.string()).second) {
        continue;
      }
      std::int64_t time = 0;
      try {
        time = modified_ns(resolved);
      } catch (const fs::filesystem_error&) {
        // The file can vanish between listing and this read; only that file is dropped from the
        // pass.
        continue;
      }
      found.emplace_back(time, name, resolved);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& item : found) {
    files.push_back(std::get<2>(item));
  }
  return files;
}

// Rewraps the source's first video and audio track into the target by stream copy.
void remux(const fs::path& source, const fs::path& target) {
  // For segment_0001.mkv this is .segment_0001.importing.mkv. Staying in the target's folder lets
  // the final step be a plain rename, and keeping the extension lets FFmpeg choose the container
  // from it.
  const fs::path temporary = target.parent_path() / ("." + target.stem().string() + ".importing" +
                                                     target.extension().string());
  std::error_code ignored;
  fs::remove(temporary, ignored);
  constexpr std::string_view kFailed = "重新封装视频失败：";
  media_probe::CapturedCommand result;
  try {
    // The question mark in "0:a:0?" makes audio optional, while a source without a video track
    // makes FFmpeg fail. "make_zero" shifts the timestamps so that the output starts at zero.
    result = media_probe::run_program(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", source.string(), "-map", "0:v:0",
         "-map", "0:a:0?", "-map_metadata", "0", "-c", "copy", "-avoid_negative_ts", "make_zero",
         "-y", temporary.string()},
        "FFmpeg", &media_probe::raise_as<ManualImportError>, kRemuxTimeLimit);
  } catch (const std::exception& error) {
    fs::remove(temporary, ignored);
    throw ManualImportError(std::string(kFailed) + media_probe::sanitize_process_detail(error));
  }
  if (result.returncode != 0) {
    fs::remove(temporary, ignored);
    // The error output is preferred, then the standard output; this fixed text remains when both
    // are blank.
    std::string detail = "没有错误信息";
    if (!text::trim(result.standard_error).empty()) {
      detail = media_probe::sanitize_process_detail(result.standard_error);
    } else if (!text::trim(result.standard_output).empty()) {
      detail = media_probe::sanitize_process_detail(result.standard_output);
    }
    throw ManualImportError(std::string(kFailed) + detail);
  }
  // The target name appears only once FFmpeg has finished successfully, so a half-written file
  // never stands as the segment.
  fs::rename(temporary, target);
}

// An .mkv is renamed, so its source disappears here; any other format leaves the source in place
// for import_file to delete at the end. The caller's rollback depends on this difference.
void move_or_remux(const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  if (text::to_lower_ascii(source.extension().string()) == ".mkv") {
    // A fresh session folder never holds the target; refuse rather than replace if it does.
    if (!platform::rename_no_replace(source, target)) {
      throw ManualImportError("导入目标已存在：" + target.string());
    }
    return;
  }
  remux(source, target);
}

// Needs the segment in place already, because the segments list is scanned from the folder. Start
// and end carry the same import moment, so the length of the video is found only in
// elapsed_seconds and segment_seconds, both from the probed duration.
Json session_record(const recorder::SessionDirectory& directory, const fs::path& source,
                    const post_process::SegmentMediaInfo& info) {
  const auto now = std::chrono::system_clock::now();
  const std::string local = time_text::local_iso(now);
  const std::string utc = time_text::utc_iso(now);
  const auto& video = info.video;
  // Falls back to the bitrate of the whole file when the video track reports none.
  const std::int64_t bitrate = video.bitrate > 0 ? video.bitrate : info.file.bitrate;
  // For example "1920x1080"; one missing dimension is enough to make it "unknown".
  const std::string quality = video.width > 0 && video.height > 0
                                  ? std::to_string(video.width) + "x" + std::to_string(video.height)
                                  : std::string("unknown");
  const Json probe = info.to_json();
  return Json{
      {"schema_version", 1},
      {"session_id", directory.session_id},
      {"status", "completed"},
      {"anchor",
       {{"name", kImportAnchorName},
        {"room_id", kImportRoomId},
        {"desired_products", Json::array()}}},
      {"stream",
       {{"width", video.width},
        {"height", video.height},
        {"short_side", std::min(video.width, video.height)},
        {"long_side", std::max(video.width, video.height)},
        {"fps", video.fps},
        {"bitrate", bitrate},
        {"codec", video.codec ? Json(*video.codec) : Json()},
        {"has_audio", info.has_audio()},
        {"verified", true},
        {"source_quality", quality}}},
      {"recording",
       {{"container", "mkv"},
        {"copy_stream", true},
        {"segment_seconds", static_cast<std::int64_t>(std::llround(info.file.duration_seconds))},
        {"captures_local_microphone", false},
        {"max_duration_seconds", nullptr},
        {"origin", "manual_import"},
        {"original_filename", utils::safe_filename(source.filename().string())},
        {"audio", probe["audio"]}}},
      {"paths", {{"session", directory.session_dir.string()}, {"segments", "segments"}}},
      {"created_at", local},
      {"started_at", local},
      {"started_at_utc", utc},
      {"ended_at", local},
      {"ended_at_utc", utc},
      {"elapsed_seconds", numbers::round_decimals(info.file.duration_seconds, 3)},
      {"ffmpeg_return_code", 0},
      {"stop_reason", "manual_import_completed"},
      {"segments", recorder::scan_segments(directory.segments_dir, directory.session_dir)},
      {"stream_checks", Json::array()},
      {"error", nullptr},
  };
}

// Runs one step and rethrows its failure as a ManualImportError that names the stage, so the text
// kept in last_error_ tells how far the import came.
template <typename Step>
auto in_stage(std::string_view stage, Step step) {
  try {
    return step();
  } catch (const std::exception& error) {
    throw ManualImportError(media_probe::format_stage_error(stage, error));
  }
}

}  // namespace

void roll_back_import(const fs::path& source, const fs::path& target, const fs::path& session_dir,
                      bool source_moved, const logging::Logger& logger) {
  std::error_code error;
  // When the source was not moved, the target is only a remuxed copy and may go with the folder.
  // When it was moved, the target is the recording itself and must be back in place before
  // anything is deleted.
  if (source_moved && fs::exists(target, error)) {
    bool restored = false;
    try {
      restored = platform::rename_no_replace(target, source);
    } catch (const std::exception& move_error) {
      logger->error("导入回滚失败，录播文件保留在：{} | {}", target.string(), move_error.what());
      return;
    }
    if (!restored) {
      logger->error("导入回滚失败，原位置已有文件，录播文件保留在：{}", target.string());
      return;
    }
  }
  fs::remove_all(session_dir, error);
}

// The clock is held by reference and must outlive the watcher. Folders and times are worked out
// once here, so a later configuration change needs a new watcher.
ManualImportWatcher::ManualImportWatcher(Json config, logging::Logger logger, HandOver hand_over,
                                         const platform::Clock& clock)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      hand_over_(std::move(hand_over)),
      clock_(clock) {
  // Reads the member, since the parameter of the same content has been moved from.
  const utils::ProjectPaths paths = utils::get_project_paths(config_);
  import_folder_ = paths.imports;
  recordings_folder_ = paths.recordings;
  const auto automation = automation_settings::automation_settings(config_);
  poll_interval_ = whole_milliseconds(automation.manual_import_poll_seconds);
  stable_time_ = whole_milliseconds(automation.manual_import_stable_seconds);
  minimum_seconds_ = segment_check::minimum_process_seconds(config_);
}

ManualImportWatcher::~ManualImportWatcher() { stop(); }

void ManualImportWatcher::start() {
  std::lock_guard<std::mutex> guard(lifecycle_mutex_);
  if (running_) {
    return;
  }
  // A thread that has ended but was not joined is still joinable, and assigning a new thread over
  // it would terminate the process.
  if (thread_.joinable()) {
    thread_.join();
  }
  if (!utils::create_seller_folder(import_folder_)) {
    // Recording needs no import folder: only the imports wait until the seller mends it.
    const std::string text =
        "录播导入文件夹无法使用（该位置不是文件夹或无法创建），手动导入已暂停；录制不受影响";
    {
      std::lock_guard<std::mutex> marks(marks_mutex_);
      last_error_ = text;
    }
    logger_->error("{}", text);
  }
  stop_requested_ = false;
  // Set before the thread exists; set afterwards, it could overwrite the false that a quickly
  // ending thread stores.
  running_ = true;
  thread_ = std::thread([this] {
    platform::set_current_thread_name(kThreadName);
    run();
    running_ = false;
  });
  logger_->info("录播文件自动导入已启动：{}", import_folder_.string());
}

void ManualImportWatcher::stop() {
  {
    std::lock_guard<std::mutex> guard(lifecycle_mutex_);
    // Changed under the mutex the waiting thread uses, so the request cannot slip in between its
    // check of the flag and its sleep.
    stop_requested_ = true;
  }
  // The lock is already released, and must be before the join: run() takes the same mutex to see
  // the flag, so joining while holding it would deadlock. The thread id check below keeps the
  // worker from joining itself.
  stop_changed_.notify_all();
  // Joined without a bound: a thread left behind would outlive this object in the middle of
  // an import. The longest wait is one import (its remux and the gate's previews).
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void ManualImportWatcher::run() {
  while (true) {
    try {
      // An exception that escapes a scan costs only that pass; it is recorded and the loop goes on
      // to its usual pause.
      scan_once();
    } catch (const std::exception& error) {
      {
        std::lock_guard<std::mutex> guard(marks_mutex_);
        last_error_ = error.what();
      }
      logger_->error("扫描录播导入目录失败：{}", error.what());
    }
    std::unique_lock<std::mutex> lock(lifecycle_mutex_);
    // Returns true as soon as a stop is requested and false when the interval runs out, which
    // starts the next scan. A stop requested during a scan is noticed here without any waiting.
    if (stop_changed_.wait_for(lock, poll_interval_, [this] { return stop_requested_; })) {
      return;
    }
  }
}

int ManualImportWatcher::scan_once(std::optional<std::chrono::steady_clock::time_point> now_at) {
  // Taken once for the whole pass, so a long import does not age the files that follow it.
  const auto now = now_at.value_or(clock_.monotonic());
  {
    std::lock_guard<std::mutex> guard(marks_mutex_);
    last_scan_at_ = time_text::local_iso(clock_.now());
  }
  const std::vector<fs::path> candidates = candidate_files({import_folder_, recordings_folder_});
  std::set<std::string> current;
  int imported = 0;
  for (const fs::path& file : candidates) {
    const std::string key = file.string();
    current.insert(key);
    const auto retry = retry_at_.find(key);
    // The observation is kept during the delay, so an unchanged file is tried again as soon as the
    // delay ends, while a changed one must first prove stable again.
    if (retry != retry_at_.end() && retry->second > now) {
      continue;
    }
    Observed signature;
    std::error_code error;
    signature.size = fs::file_size(file, error);
    if (error) {
      continue;
    }
    try {
      signature.modified_ns = modified_ns(file);
    } catch (const fs::filesystem_error&) {
      continue;
    }
    const auto known = observed_.find(key);
    // A new or changed file starts its quiet time now. With a stable time of 10 s, a file first
    // seen at 0 s is passed over at 5 s and imported at 10 s; a change noticed at 5 s moves that
    // to 15 s.
    if (known == observed_.end() || known->second.size != signature.size ||
        known->second.modified_ns != signature.modified_ns) {
      signature.stable_since = now;
      observed_[key] = signature;
      continue;
    }
    if (now - known->second.stable_since < stable_time_) {
      continue;
    }
    try {
      import_file(file);
    } catch (const std::exception& failure) {
      ++failed_count_;
      {
        std::lock_guard<std::mutex> guard(marks_mutex_);
        last_error_ = failure.what();
      }
      // A failure in a pass at 100 s blocks the file until 160 s; a pass at exactly 160 s tries it
      // again.
      retry_at_[key] = now + kRetryDelay;
      logger_->error("导入录播文件失败：{} | {}", file.filename().string(), failure.what());
      continue;
    }
    ++imported;
    ++imported_count_;
    {
      std::lock_guard<std::mutex> guard(marks_mutex_);
      last_import_at_ = time_text::local_iso(clock_.now());
      last_error_.clear();
    }
    // Forgotten after success, so a later file under the same path starts its own quiet time.
    observed_.erase(key);
    retry_at_.erase(key);
  }
  // Drops files that no longer appear among the candidates, which keeps the maps from growing; a
  // file that comes back is treated as new.
  std::erase_if(observed_, [&](const auto& item) { return !current.count(item.first); });
  std::erase_if(retry_at_, [&](const auto& item) { return !current.count(item.first); });
  // Published as an atomic because the health snapshot runs on other threads and must not touch
  // the map itself.
  observed_count_ = observed_.size();
  return imported;
}

std::pair<fs::path, fs::path> ManualImportWatcher::import_file(const fs::path& source_path) {
  const fs::path source = utils::resolve_path(source_path);
  std::error_code error;
  if (!fs::is_regular_file(source, error)) {
    throw ManualImportError("导入文件不存在：" + source.string());
  }
  post_process::SegmentMediaInfo info;
  try {
    info = post_process::probe_media(source);
  } catch (const std::exception& probe_error) {
    throw ManualImportError(std::string("媒体文件不可用：") + probe_error.what());
  }
  // This and the audio check come before the session folder is created, so a refused file leaves
  // nothing to undo.
  if (info.file.duration_seconds < minimum_seconds_) {
    throw ManualImportError("视频时长不足" + numbers::shortest_text(minimum_seconds_) + "秒");
  }
  if (!info.has_audio()) {
    throw ManualImportError("视频没有音频轨道，无法识别字幕");
  }
  const recorder::SessionDirectory directory =
      recorder::create_unique_session_directory(recordings_folder_, kImportAnchorName);
  const fs::path target = directory.segments_dir / kSegmentName;
  bool source_moved = false;
  try {
    in_stage("导入封装阶段", [&] {
      move_or_remux(source, target);
      // True after a rename, false after a remux, which leaves the source standing.
      source_moved = !fs::exists(source);
      return 0;
    });
    // Probes the written segment instead of reusing the source's values, so the record describes
    // the file that was stored and an unreadable result fails the import.
    const post_process::SegmentMediaInfo checked =
        in_stage("导入媒体复检阶段", [&] { return post_process::probe_media(target); });
    in_stage("导入会话元数据阶段", [&] {
      // The record is written before the change is announced, so whoever reacts to the
      // announcement finds it on disk.
      utils::write_json(directory.session_dir / recorder::kSessionFileName,
                        session_record(directory, source, checked));
      tree_changes::announce_session_change(directory.session_dir);
      return 0;
    });
    std::error_code remove_error;
    // Only a remuxed source still exists here. It is deleted last, once its session is complete;
    // if it cannot be deleted, the session is rolled back, since the remaining file would be
    // imported again.
    if (fs::exists(source, remove_error) && !fs::remove(source, remove_error)) {
      throw ManualImportError("无法删除已导入的源文件：" + remove_error.message());
    }
  } catch (...) {
    roll_back_import(source, target, directory.session_dir, source_moved, logger_);
    throw;
  }
  // Outside the try block on purpose of order: the session is complete by now, so a refused or
  // absent hand-over is only logged and the import still counts as successful.
  if (!hand_over_ || !hand_over_(target, directory.session_dir)) {
    logger_->warn("导入分段已存在处理记录，将由恢复机制接管：{}", target.filename().string());
  }
  logger_->info("录播文件已导入；确认头中尾样片后才会进入字幕识别：{} → {}",
                source.filename().string(), directory.session_id);
  return {target, directory.session_dir};
}

Json ManualImportWatcher::health_snapshot() const {
  std::lock_guard<std::mutex> guard(marks_mutex_);
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    stopping = stop_requested_;
  }
  // Reports not running from the moment a stop is requested, even while the thread finishes an
  // import. Marks that are still empty are given as null.
  return Json{{"running", running_.load() && !stopping},
              {"folder", import_folder_.string()},
              {"observed_files", observed_count_.load()},
              {"imported_count", imported_count_.load()},
              {"failed_count", failed_count_.load()},
              {"last_scan_at", last_scan_at_.empty() ? Json() : Json(last_scan_at_)},
              {"last_import_at", last_import_at_.empty() ? Json() : Json(last_import_at_)},
              {"last_error", last_error_.empty() ? Json() : Json(last_error_)}};
}

}  // namespace vosketra::import_watcher
