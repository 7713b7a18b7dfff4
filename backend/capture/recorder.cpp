#include "capture/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "capture/douyin.hpp"
#include "capture/media_probe.hpp"
#include "capture/product_filter.hpp"
#include "capture/segment_check.hpp"
#include "capture/storage.hpp"
#include "config/automation_settings.hpp"
#include "config/instance_lock.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/stop_signals.hpp"
#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::recorder {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int kMaximumNameCounter = 999;
constexpr std::string_view kRule =
    "=======================================================";  // 55 characters
constexpr std::chrono::milliseconds kInstallerUpdateGrace = std::chrono::seconds(10);
constexpr auto kForceWait = std::chrono::seconds(5);
constexpr auto kSignalCheckStep = std::chrono::milliseconds(100);
constexpr auto kExitPollFirstStep = std::chrono::milliseconds(2);
constexpr auto kExitPollLastStep = std::chrono::milliseconds(50);
constexpr std::string_view kStaleSessionError = "监控进程意外退出，本场录制未留下分段";

using json_text::number_or;
using json_text::text_or;

// Takes the stored record's product_override (an object) into the record about to be
// written; nothing else of the stored file is kept.
void carry_product_override(const Json& stored, Json& record) {
  const auto found = stored.find(kProductOverrideKey);
  if (found != stored.end() && found->is_object()) {
    record[std::string(kProductOverrideKey)] = *found;
  }
}

double config_number(const Json& config, const char* section, const char* key, double fallback) {
  return number_or(json_text::object_or_empty(config, section), key, fallback);
}

bool config_flag(const Json& config, const char* section, const char* key, bool fallback) {
  const Json* value = json_text::member(json_text::object_or_empty(config, section), key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string signal_stop_reason(platform::StopSignal signal) {
  return signal == platform::StopSignal::interrupt ? "signal_sigint" : "signal_sigterm";
}

std::string rank_text(const douyin::StreamRank& rank) {
  const auto& [short_side, long_side, pixels, fps, bitrate, codec] = rank;
  return fmt::format("({}, {}, {}, {}, {}, {})", short_side, long_side, pixels, fps, bitrate,
                     codec);
}

// The segment files of a folder, sorted by name.
std::vector<fs::path> segment_files(const fs::path& segments_dir) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(segments_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (session_layout::is_segment_file_name(name)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Offers each file not in `handled` to `on_segment` in the given order, with the checks of a
// finished segment; each file judged to the end joins `handled`. A file ffprobe gave no answer
// for stays out of it, to be looked at again once `retries` says so (with none, at the next
// call or by the owner's recovery scan). A yes of `stop_requested` during a look ends the round,
// leaving that file and the rest unhandled.
std::vector<fs::path> hand_over_files(
    const std::vector<fs::path>& files, const fs::path& session_dir, const Json& config,
    const logging::Logger& logger, const SegmentCallback& on_segment, std::set<fs::path>& handled,
    const std::function<bool()>& stop_requested, segment_check::CheckRetries* retries) {
  using segment_check::Verdict;
  std::vector<fs::path> handed_over;
  const double minimum = segment_check::minimum_process_seconds(config);
  for (const auto& file : files) {
    try {
      const fs::path resolved = fs::weakly_canonical(file);
      if (handled.contains(resolved) || fs::file_size(file) == 0 ||
          (retries != nullptr && !retries->due(resolved))) {
        continue;
      }
      const segment_check::SegmentCheck check =
          segment_check::check_segment(file, minimum, stop_requested);
      if (check.verdict == Verdict::stopped) {
        // The segment is offered again, or left to the scan.
        break;
      }
      if (check.verdict == Verdict::not_checked) {
        if (retries != nullptr) {
          retries->failed(resolved);
        }
        logger->warn("{}", segment_check::verdict_text(file, check, minimum));
        continue;
      }
      if (retries != nullptr) {
        retries->answered(resolved);
      }
      if (check.verdict != Verdict::ready) {
        // A recording stopped within seconds leaves the container's headers and nothing else,
        // and a short one is not worth a paid recognition: both are kept, never processed.
        handled.insert(resolved);
        logger->warn("{}", segment_check::verdict_text(file, check, minimum));
        continue;
      }
      if (on_segment) {
        on_segment(file, session_dir);
      }
      handled.insert(resolved);
      handed_over.push_back(file);
      logger->info("录制分段已封装并提交处理：{}", file.filename().string());
    } catch (const std::exception& error) {
      logger->error("提交录制分段失败：{} | {}", file.string(),
                    media_probe::sanitize_process_detail(error));
    }
  }
  return handed_over;
}

}  // namespace

SessionRecordError::SessionRecordError(const std::string& message, fs::path session_dir,
                                       Json record)
    : RecorderError(message),
      session_dir_(std::make_shared<const fs::path>(std::move(session_dir))),
      record_(std::make_shared<const Json>(std::move(record))) {}

void write_session_record(const fs::path& session_dir, Json& record) {
  record["segments"] = scan_segments(session_dir / kSegmentsFolderName, session_dir);
  const fs::path record_path = session_dir / kSessionFileName;
  try {
    // The user may confirm the session's product while it records; the confirmation adds
    // product_override to the file, which the record kept in memory does not have.
    const instance_lock::SessionLock lock(session_dir);
    carry_product_override(utils::read_optional_json_object(record_path), record);
    utils::write_json(record_path, record);
  } catch (const std::exception& error) {
    throw SessionRecordError(media_probe::sanitize_process_detail(error), session_dir, Json());
  }
  // The dashboard shows a live (and its segments) from the poll after this write.
  tree_changes::announce_session_change(session_dir);
}

SessionDirectory create_unique_session_directory(
    const fs::path& recordings_root, std::string_view anchor_name,
    std::optional<std::chrono::system_clock::time_point> start) {
  const auto when = start.value_or(std::chrono::system_clock::now());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          when.time_since_epoch() % std::chrono::seconds(1))
                          .count();
  const std::string base = time_text::format_local(when, "%Y-%m-%d_%H-%M-%S") +
                           fmt::format("_{:06d}", micros < 0 ? micros + 1000000 : micros);
  const fs::path parent = recordings_root / utils::safe_filename(anchor_name) /
                          time_text::format_local(when, "%Y-%m-%d");
  fs::create_directories(parent);
  for (int counter = 0; counter <= kMaximumNameCounter; ++counter) {
    const std::string id = counter == 0 ? base : fmt::format("{}_{:03d}", base, counter);
    const fs::path folder = parent / id;
    // create_directory is exclusive: false when the name exists already.
    if (fs::create_directory(folder)) {
      fs::create_directory(folder / kSegmentsFolderName);
      return {id, folder, folder / kSegmentsFolderName};
    }
  }
  throw RecorderError("无法创建唯一录制会话目录");
}

std::vector<std::string> build_ffmpeg_command(const std::string& url,
                                              const fs::path& output_pattern,
                                              std::int64_t segment_seconds,
                                              std::optional<std::int64_t> max_duration_seconds) {
  if (max_duration_seconds && *max_duration_seconds <= 0) {
    throw RecorderError("max_duration_seconds 必须大于 0");
  }
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "warning"};
  const std::string lower = text::to_lower_ascii(url);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    command.insert(command.end(), {"-rw_timeout", "15000000", "-user_agent",
                                   std::string(douyin::USER_AGENT), "-referer", douyin::REFERER()});
  }
  command.insert(command.end(), {"-i", url, "-map", "0:v:0", "-map", "0:a:0?", "-map_metadata",
                                 "-1", "-c", "copy"});
  if (max_duration_seconds) {
    command.insert(command.end(), {"-t", std::to_string(*max_duration_seconds)});
  }
  command.insert(command.end(), {"-f", "segment", "-segment_time", std::to_string(segment_seconds),
                                 "-segment_start_number", "1", "-reset_timestamps", "1",
                                 "-avoid_negative_ts", "make_zero", "-n", output_pattern.string()});
  return command;
}

Json scan_segments(const fs::path& segments_dir, const fs::path& session_dir) {
  Json entries = Json::array();
  for (const auto& file : segment_files(segments_dir)) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) {
      continue;
    }
    const auto modified = fs::last_write_time(file, error);
    if (error) {
      continue;
    }
    const auto system_time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(modified));
    entries.push_back(Json{{"name", file.filename().string()},
                           {"relative_path", file.lexically_relative(session_dir).string()},
                           {"size_bytes", size},
                           {"modified_time", time_text::local_iso(system_time)}});
  }
  return entries;
}

double segment_duration_seconds(const fs::path& segment) {
  return segment_check::check_segment(segment, 0).duration_seconds;
}

bool stop_reason_ends_monitor(const std::optional<std::string>& stop_reason) {
  return stop_reason &&
         (stop_reason->starts_with("signal_") || *stop_reason == kStopInstallerUpdate);
}

std::vector<fs::path> hand_over_session_segments(const fs::path& session_dir, const Json& config,
                                                 const logging::Logger& logger,
                                                 const SegmentCallback& on_segment,
                                                 std::set<fs::path> handled,
                                                 const std::function<bool()>& stop_requested) {
  return hand_over_files(segment_files(session_layout::segments_folder(session_dir)), session_dir,
                         config, logger, on_segment, handled, stop_requested, nullptr);
}

std::string mask_stream_url(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

Json public_stream_info(const Json& stream) {
  Json info = Json::object();
  if (!stream.is_object()) {
    return info;
  }
  for (const char* key :
       {"width", "height", "short_side", "long_side", "fps", "bitrate", "codec", "has_audio",
        "quality", "variant", "verified", "source_quality", "source_quality_note"}) {
    if (stream.contains(key)) {
      info[key] = stream[key];
    }
  }
  const std::string url = text_or(stream, "url");
  if (!url.empty()) {
    info["masked_url"] = mask_stream_url(url);
  }
  if (stream.contains("quality_diagnostic")) {
    info["quality_diagnostic"] = stream["quality_diagnostic"];
  }
  return info;
}

std::vector<std::string> sanitized_command(const std::vector<std::string>& command,
                                           std::string_view url) {
  std::vector<std::string> safe = command;
  for (auto& argument : safe) {
    if (!url.empty() && argument == url) {
      argument = mask_stream_url(url);
    }
  }
  return safe;
}

// ---- StreamRecorder ---------------------------------------------------------------------

StreamRecorder::StreamRecorder(Json stream, Json config, logging::Logger logger,
                               std::optional<std::int64_t> max_duration_seconds,
                               SegmentCallback on_segment, StopCallback should_stop,
                               platform::Clock& clock, platform::Sleeper& sleeper)
    : stream_(std::move(stream)),
      config_(std::move(config)),
      logger_(logger ? std::move(logger) : logging::get_logger(std::string(kLoggerName))),
      max_duration_seconds_(max_duration_seconds),
      on_segment_(std::move(on_segment)),
      should_stop_(std::move(should_stop)),
      clock_(clock),
      sleeper_(sleeper) {
  const Json anchor = config_.contains("anchor") && config_["anchor"].is_object()
                          ? config_["anchor"]
                          : Json::object();
  anchor_name_ = text_or(anchor, "name");
  room_id_ = text_or(anchor, "room_id");
  const auto paths = utils::get_project_paths(config_);
  directory_ = create_unique_session_directory(paths.recordings, anchor_name_, clock_.now());
  const Json desired = anchor.contains("desired_products") && anchor["desired_products"].is_array()
                           ? anchor["desired_products"]
                           : Json::array();
  const Json recording = config_.value("recording", Json::object());
  metadata_ = Json{
      {"schema_version", 1},
      {"session_id", directory_.session_id},
      {"status", kStatusCreated},
      {"anchor", {{"name", anchor_name_}, {"room_id", room_id_}, {"desired_products", desired}}},
      {"stream", public_stream_info(stream_)},
      {"recording",
       {{"container", recording.value("container", Json())},
        {"copy_stream", true},
        {"segment_seconds", recording.value("segment_seconds", Json())},
        {"captures_local_microphone", false},
        {"max_duration_seconds",
         max_duration_seconds_ ? Json(*max_duration_seconds_) : Json(nullptr)}}},
      {"paths",
       {{"session", fs::absolute(directory_.session_dir).string()},
        {"segments", std::string(kSegmentsFolderName)}}},
      {"created_at", time_text::local_iso(clock_.now())},
      {"started_at", nullptr},
      {"started_at_utc", nullptr},
      {"ended_at", nullptr},
      {"ended_at_utc", nullptr},
      {"elapsed_seconds", nullptr},
      {"ffmpeg_return_code", nullptr},
      {"stop_reason", nullptr},
      {"segments", Json::array()},
      {"stream_checks", Json::array()},
      {"error", nullptr}};
  try {
    write_metadata();
  } catch (const SessionRecordError&) {
    // Nothing was recorded yet: the folder goes, so no session without a record is left.
    std::error_code ignored;
    fs::remove(directory_.segments_dir, ignored);
    fs::remove(directory_.session_dir, ignored);
    throw;
  }
}

StreamRecorder::~StreamRecorder() { join_message_reader(); }

void StreamRecorder::write_metadata() { write_session_record(directory_.session_dir, metadata_); }

void StreamRecorder::finalize_metadata(std::string_view status,
                                       const std::optional<std::string>& error) {
  const auto now = clock_.now();
  metadata_["status"] = status;
  metadata_["ended_at"] = time_text::local_iso(now);
  metadata_["ended_at_utc"] = time_text::utc_iso(now);
  if (ffmpeg_ && ffmpeg_->exit_status()) {
    metadata_["ffmpeg_return_code"] = *ffmpeg_->exit_status();
  }
  metadata_["stop_reason"] = stop_reason_ ? Json(*stop_reason_) : Json(nullptr);
  metadata_["error"] = error ? Json(*error) : Json(nullptr);
  if (started_) {
    const double elapsed = Seconds(clock_.monotonic() - *started_).count();
    metadata_["elapsed_seconds"] = numbers::round_decimals(elapsed, 3);
  }
  try {
    write_metadata();
  } catch (const SessionRecordError& unwritten) {
    // The caller writes the final record once the disk allows; until then the file keeps
    // its last active status, which a later close also repairs.
    throw SessionRecordError(unwritten.what(), directory_.session_dir, metadata_);
  }
}

void StreamRecorder::end_failed(const std::exception& error) {
  try {
    stop(kStopUnexpectedError);
  } catch (const std::exception&) {
    // The original error is the one worth reporting.
  }
  join_message_reader();
  finalize_metadata(kStatusFailed, media_probe::sanitize_process_detail(error));
}

void StreamRecorder::refuse(const std::string& record_error, const std::string& raised_error) {
  finalize_metadata(kStatusFailed, record_error);
  throw RecorderError(raised_error);
}

RecordResult StreamRecorder::run() {
  const std::string url = text_or(stream_, "url");
  if (text::trim(url).empty()) {
    refuse("直播流地址为空", "直播流地址为空");
  }
  const auto verified = stream_.find("verified");
  if (verified == stream_.end() || !verified->is_boolean() || !verified->get<bool>()) {
    refuse("拒绝录制未经验证的直播流", "拒绝录制未经 FFprobe 验证的直播流");
  }
  const auto command = build_ffmpeg_command(
      url, directory_.segments_dir / kSegmentPattern,
      static_cast<std::int64_t>(config_number(config_, "recording", "segment_seconds", 0)),
      max_duration_seconds_);

  const auto now = clock_.now();
  metadata_["status"] = kStatusRecording;
  metadata_["started_at"] = time_text::local_iso(now);
  metadata_["started_at_utc"] = time_text::utc_iso(now);
  started_ = clock_.monotonic();
  try {
    write_metadata();
  } catch (const SessionRecordError& error) {
    started_.reset();  // FFmpeg never ran: no elapsed time
    end_failed(error);
    throw;
  }

  logger_->info(kRule);
  logger_->info("开始原流录制");
  logger_->info("主播：{}", anchor_name_);
  logger_->info("画质：{}x{} | {} | {:.3f}fps | {}", text_or(stream_, "width"),
                text_or(stream_, "height"), text_or(stream_, "quality"),
                number_or(stream_, "fps", 0.0), text_or(stream_, "codec"));
  logger_->info("会话目录：{}", directory_.session_dir.string());
  logger_->info("本机麦克风：不采集");
  logger_->info("视频和音频：原流复制，不重新编码");

  try {
    platform::SpawnOptions options = utils::subprocess_no_window_kwargs();
    options.argv = command;
    options.standard_input = platform::StreamSpec::pipe();
    options.standard_output = platform::StreamSpec::inherit();
    // FFmpeg's messages quote the full input address; they reach the log only masked.
    options.standard_error = platform::StreamSpec::pipe();
    // A monitor killed outright must not leave FFmpeg writing into its session.
    options.end_with_parent = true;
    // FFmpeg may end just before "q" is written: the closed pipe must fail that write, not
    // end this process and leave the session unfinished.
    platform::ignore_broken_pipe_signal();
    try {
      ffmpeg_ = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
    } catch (const platform::PlatformError& error) {
      if (error.code() == ENOENT) {
        started_.reset();  // FFmpeg never ran: no elapsed time
        refuse("未找到 FFmpeg", "未找到 FFmpeg");
      }
      throw;
    }
    start_message_reader();
    poll_until_ffmpeg_ends();
    join_message_reader();
  } catch (const SessionRecordError& error) {
    end_failed(error);
    throw;
  } catch (const RecorderError&) {
    throw;
  } catch (const std::exception& error) {
    end_failed(error);
    throw;
  }

  const int code = ffmpeg_->exit_status().value_or(-1);
  std::string status;
  std::optional<std::string> error;
  if (stop_requested_) {
    status = kStatusStopped;
  } else if (code == 0) {
    status = kStatusCompleted;
  } else if (!segment_files(directory_.segments_dir).empty()) {
    status = kStatusInterrupted;
  } else {
    status = kStatusFailed;
    error = "FFmpeg异常退出，返回码：" + std::to_string(code);
  }
  try {
    finalize_metadata(status, error);
  } catch (const SessionRecordError& unwritten) {
    // A session whose record cannot be written closes as a failed recording.
    const std::string text = unwritten.what();
    finalize_metadata(kStatusFailed, text);
    throw RecorderError(text);
  }
  // Told before the last segments are probed, which takes long on a busy machine: the room has
  // stopped recording now.
  if (events_.ended) {
    events_.ended(status);
  }
  logger_->info("录制结束：{}", status);
  logger_->info("生成分段：{}个", metadata_["segments"].size());
  logger_->info("元数据：{}", (directory_.session_dir / kSessionFileName).string());
  logger_->info(kRule);
  hand_over_last_segments();
  if (status == kStatusFailed) {
    throw RecorderError(error.value_or("录制失败"));
  }
  return result();
}

RecordResult StreamRecorder::result() const {
  RecordResult result;
  result.status = metadata_["status"].get<std::string>();
  result.session_id = directory_.session_id;
  result.session_dir = directory_.session_dir;
  result.metadata_path = directory_.session_dir / kSessionFileName;
  result.segments = metadata_["segments"];
  if (metadata_["ffmpeg_return_code"].is_number_integer()) {
    result.ffmpeg_return_code = metadata_["ffmpeg_return_code"].get<int>();
  }
  result.stop_reason = stop_reason_;
  result.handled_segments = handled_;
  result.elapsed_seconds =
      metadata_["elapsed_seconds"].is_number() ? metadata_["elapsed_seconds"].get<double>() : 0.0;
  return result;
}

void StreamRecorder::poll_until_ffmpeg_ends() {
  const auto poll_interval =
      Seconds(automation_settings::automation_settings(config_).segment_poll_seconds);
  const auto disk_interval =
      Seconds(std::max(10.0, config_number(config_, "storage", "recording_check_seconds", 60.0)));
  std::optional<std::chrono::steady_clock::time_point> last_disk_check;
  while (!ffmpeg_->poll()) {
    if (stop_for_signal()) {
      continue;
    }
    if (should_stop_ && should_stop_()) {
      stop(kStopInstallerUpdate, StopOptions{kInstallerUpdateGrace, StopForce::never});
      continue;
    }
    note_writing();
    if (!notify_ready_segments(Newest::still_written).empty()) {
      check_for_better_stream();
    }
    if (const auto reason = product_filter::rejection_stop_reason(directory_.session_dir)) {
      logger_->warn("产品不符合用户设置，正在安全停止本场录制");
      stop(*reason);
      continue;
    }
    const auto now = clock_.monotonic();
    if (!last_disk_check || now - *last_disk_check >= disk_interval) {
      last_disk_check = now;
      const Json disk = storage::disk_status(config_);
      if (!disk["recording_allowed"].get<bool>()) {
        logger_->error("磁盘仅剩{:.2f}GB，低于安全线{:.2f}GB，正在安全停止录制",
                       disk["free_gb"].get<double>(), disk["critical_free_gb"].get<double>());
        stop(kStopDiskCritical);
        continue;
      }
    }
    // Sleeps in short steps so a signal is acted on without waiting out the poll.
    const auto wake = clock_.monotonic() + poll_interval;
    while (!(stop_signals_ && stop_signals_->received()) && clock_.monotonic() < wake &&
           !ffmpeg_->poll()) {
      sleeper_.sleep_for(kSignalCheckStep);
    }
  }
  // A console interrupt reaches FFmpeg too (one process group), so FFmpeg may end on the
  // very signal this loop had no pass left to act on: it still names the stop.
  stop_for_signal();
}

void StreamRecorder::note_writing() {
  if (writing_seen_ || !events_.writing || segment_files(directory_.segments_dir).empty()) {
    return;
  }
  writing_seen_ = true;
  events_.writing();
}

bool StreamRecorder::stop_for_signal() {
  // Taken, so the signal is not raised again for the caller once record_stream ends.
  const auto signal = stop_signals_ ? stop_signals_->take() : std::nullopt;
  if (!signal) {
    return false;
  }
  stop(signal_stop_reason(*signal));
  return true;
}

// The session is closed before its last segments are handed over: a probe or a hand-over
// that takes long on a busy machine must not keep the session `recording` when the process is
// ended meanwhile. A stop that ends the monitor hands nothing over at all, so the monitor's
// stop never waits on it; the owner hands those segments over once its room is given up
// (hand_over_session_segments), else they wait on disk for the owner's next recovery scan.
void StreamRecorder::hand_over_last_segments() {
  if (stop_reason_ends_monitor(stop_reason_)) {
    return;
  }
  try {
    notify_ready_segments(Newest::finished);
  } catch (const std::exception& error) {
    logger_->error("提交录制分段失败：{} | {}", directory_.segments_dir.string(),
                   media_probe::sanitize_process_detail(error));
  }
}

bool StreamRecorder::stop_asked() {
  return (stop_signals_ != nullptr && stop_signals_->received().has_value()) ||
         (should_stop_ && should_stop_());
}

std::vector<fs::path> StreamRecorder::notify_ready_segments(Newest newest) {
  auto files = segment_files(directory_.segments_dir);
  if (newest == Newest::still_written && !files.empty()) {
    files.pop_back();
  }
  return hand_over_files(
      files, directory_.session_dir, config_, logger_, on_segment_, handled_,
      [this] { return stop_asked(); }, &check_retries_);
}

void StreamRecorder::check_for_better_stream() {
  if (!config_flag(config_, "recording", "recheck_best_stream_after_segment", true) ||
      stop_requested_) {
    return;
  }
  Json detection;
  try {
    detection = douyin::detect_live_stream(room_id_, config_, logger_);
  } catch (const douyin::DouyinError& error) {
    logger_->warn("分段画质复检失败，继续当前录制：{}", error.what());
    return;
  }
  const Json best = detection.value("best_stream", Json());
  if (!best.is_object()) {
    logger_->info("分段画质复检：未发现更优流");
    return;
  }
  const auto current_rank = douyin::stream_rank(stream_);
  const auto candidate_rank = douyin::stream_rank(best);
  const bool upgrade = candidate_rank > current_rank;
  metadata_["stream_checks"].push_back(Json{{"checked_at", time_text::local_iso(clock_.now())},
                                            {"current", public_stream_info(stream_)},
                                            {"candidate", public_stream_info(best)},
                                            {"upgrade_available", upgrade}});
  write_metadata();
  if (!upgrade) {
    logger_->info("分段画质复检：当前流排序{}，候选排序{}，继续录制", rank_text(current_rank),
                  rank_text(candidate_rank));
    return;
  }
  logger_->warn("发现更优直播源：{}x{} → {}x{}；正在安全结束当前会话，主循环将自动切换",
                text_or(stream_, "width"), text_or(stream_, "height"), text_or(best, "width"),
                text_or(best, "height"));
  stop(kStopHigherQuality);
}

bool StreamRecorder::stop(std::string_view reason, StopOptions options) {
  // Recorded first, even when FFmpeg has ended: the last reason given wins.
  stop_requested_ = true;
  stop_reason_ = std::string(reason);
  if (!ffmpeg_ || ffmpeg_->exit_status() || ffmpeg_->poll()) {
    return true;
  }
  std::string words =
      reason == kStopInstallerUpdate && events_.stop_words ? events_.stop_words() : std::string();
  logger_->info("正在优雅停止录制：{}", words.empty() ? std::string(reason) : words);
  if (!quit_sent_) {
    // "q" lets FFmpeg finish the current segment and write the container's tail. A
    // second request while it is still finishing would only interrupt that work.
    if (!ffmpeg_->write_stdin("q\n")) {
      ffmpeg_->terminate();
    }
    ffmpeg_->close_stdin();
    quit_sent_ = true;
  }
  if (wait_for_ffmpeg(options.graceful_timeout)) {
    return true;
  }
  logger_->warn("FFmpeg未在{}秒内完成优雅停止", Seconds(options.graceful_timeout).count());
  if (options.force == StopForce::never) {
    // Never forced for a pause or update: the next poll asks again and waits another round.
    stop_requested_ = false;
    stop_reason_.reset();
    return false;
  }
  ffmpeg_->terminate();
  if (!wait_for_ffmpeg(kForceWait)) {
    logger_->error("FFmpeg仍未停止，将强制结束");
    ffmpeg_->kill();
    wait_for_ffmpeg(kForceWait);
  }
  return true;
}

bool StreamRecorder::wait_for_ffmpeg(std::chrono::milliseconds timeout) {
  // Short pauses at first, so an FFmpeg that ends at once is seen at once.
  const auto deadline = clock_.monotonic() + timeout;
  std::chrono::nanoseconds pause = kExitPollFirstStep;
  while (!ffmpeg_->poll()) {
    const auto now = clock_.monotonic();
    if (now >= deadline) {
      return false;
    }
    sleeper_.sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kExitPollLastStep);
  }
  return true;
}

void StreamRecorder::start_message_reader() {
  const int fd = ffmpeg_->stderr_fd();
  if (fd < 0) {
    return;
  }
  message_reader_ = std::thread([fd, logger = logger_] {
    std::string pending;
    char buffer[4096];
    auto emit = [&](std::string_view line) {
      if (!text::trim(line).empty()) {
        logger->warn("FFmpeg：{}", media_probe::sanitize_process_detail(line));
      }
    };
    while (true) {
      const platform::IoResult got = platform::read_some(fd, buffer, sizeof buffer);
      if (got.bytes == 0) {
        break;
      }
      pending.append(buffer, got.bytes);
      std::size_t end;
      while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
        emit(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    emit(pending);
  });
}

void StreamRecorder::join_message_reader() {
  if (message_reader_.joinable()) {
    message_reader_.join();
  }
}

namespace {

// Every session of the recordings (recordings/<anchor>/<date>/<session>) whose record says it
// is being recorded, with its record and room. Unreadable records are passed over.
void for_each_active_session(
    const fs::path& recordings_root,
    const std::function<void(const fs::path&, Json&, const std::string&)>& visit) {
  // Never followed through a link: a linked folder may hold another room's sessions.
  const auto subfolders = [](const fs::path& folder) {
    return session_layout::subfolders(folder, session_layout::Links::skip);
  };
  for (const auto& anchor : subfolders(recordings_root)) {
    for (const auto& date : subfolders(anchor)) {
      for (const auto& session : subfolders(date)) {
        Json record;
        try {
          record = utils::read_json(session / kSessionFileName);
        } catch (const std::exception&) {
          continue;
        }
        if (!record.is_object() || !record.contains("anchor")) {
          continue;
        }
        const std::string status = text::to_lower(text::trim(text_or(record, "status")));
        if (status != "starting" && status != "recording" && status != "reconnecting") {
          continue;
        }
        visit(session, record, text_or(record["anchor"], "room_id"));
      }
    }
  }
}

}  // namespace

std::set<std::string> rooms_with_active_sessions(const fs::path& recordings_root) {
  std::set<std::string> rooms;
  for_each_active_session(recordings_root, [&](const fs::path&, Json&, const std::string& room) {
    rooms.insert(room);
  });
  return rooms;
}

StaleSessionClose close_stale_sessions(const fs::path& recordings_root, std::string_view room_id,
                                       const logging::Logger& logger) {
  StaleSessionClose result;
  for_each_active_session(
      recordings_root, [&](const fs::path& session, Json& record, const std::string& room) {
        if (room != room_id) {
          return;
        }
        const fs::path record_path = session / kSessionFileName;
        // Re-read under the session lock, so a product confirmation landing meanwhile is
        // carried into the closed record.
        std::optional<instance_lock::SessionLock> lock;
        try {
          lock.emplace(session);
        } catch (const std::exception& error) {
          logger->warn("关闭异常中断的录制会话失败：{}：{}", session.string(),
                       text::sanitize_utf8(error.what()));
          result.left_open.push_back(session);
          return;
        }
        carry_product_override(utils::read_optional_json_object(record_path), record);
        const Json segments = scan_segments(session / kSegmentsFolderName, session);
        const auto now = std::chrono::system_clock::now();
        record["status"] = segments.empty() ? kStatusFailed : kStatusInterrupted;
        record["ended_at"] = time_text::local_iso(now);
        record["ended_at_utc"] = time_text::utc_iso(now);
        record["segments"] = segments;
        record["error"] = segments.empty() ? Json(kStaleSessionError) : Json(nullptr);
        try {
          utils::write_json(record_path, record);
          tree_changes::announce_session_change(session);
        } catch (const std::exception& error) {
          // One record we cannot rewrite (a full disk, a read-only folder) must not keep this
          // room from being recorded again; the caller tries again later.
          logger->warn("关闭异常中断的录制会话失败：{}：{}", session.string(),
                       text::sanitize_utf8(error.what()));
          result.left_open.push_back(session);
          return;
        }
        logger->warn("已关闭异常中断的录制会话：{}", session.string());
        result.closed.push_back(session);
      });
  return result;
}

RecordResult record_stream(const Json& stream, const Json& config, const logging::Logger& logger,
                           std::optional<std::int64_t> max_duration_seconds,
                           SegmentCallback on_segment, StopCallback should_stop,
                           platform::Clock& clock, platform::Sleeper& sleeper,
                           std::atomic<bool>* signalled, RecordingEvents events) {
  // A signal that comes while FFmpeg is not running (before its start, or during the final
  // hand-over) stops nothing here; it is raised again once the caller's handling is back, or
  // the monitor would go on recording after being told to end.
  platform::StopSignals signals(signalled);
  StreamRecorder recorder(stream, config, logger, max_duration_seconds, std::move(on_segment),
                          std::move(should_stop), clock, sleeper);
  recorder.stop_signals_ = &signals;
  recorder.events_ = std::move(events);
  return recorder.run();
}

}  // namespace vosketra::recorder
