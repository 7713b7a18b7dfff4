#include "roles/processing_queue.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/enum_text.hpp"
#include "base/time_text.hpp"
#include "capture/media_probe.hpp"
#include "capture/segment_check.hpp"
#include "capture/session_state.hpp"
#include "clips/quality_control.hpp"
#include "config/automation_settings.hpp"
#include "config/session_layout.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "review/intake_review.hpp"
#include "roles/diagnostic_upload.hpp"
#include "roles/task_queue.hpp"
#include "speech/transcription_settings.hpp"
#include "vosketra/platform/process_id.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::processing_queue {
namespace {

namespace fs = std::filesystem;
using json_text::member;
using json_text::text_or;
using task_store::TaskStage;
using task_store::TaskStatus;

constexpr int kRetryRequestBatch = 20;
// The status the renderer gives a final record it wrote whole.
constexpr std::string_view kFinalRecordCompleted = "completed";

// The stages a failure can be named after; the others are shown as they are stored.
constexpr enum_text::Table<TaskStage, 9> kStageLabels = {{
    {TaskStage::post_process, "媒体预处理"},
    {TaskStage::transcription, "字幕转写"},
    {TaskStage::correction, "字幕校正"},
    {TaskStage::analysis, "内容分析"},
    {TaskStage::cutting, "自动切片"},
    {TaskStage::rendering, "成片渲染"},
    {TaskStage::quality_control, "成片质检"},
    {TaskStage::opening_review, "片头复核"},
    {TaskStage::publishing, "发布"},
}};

std::chrono::milliseconds idle_limit(const Json& config) {
  const double seconds =
      transcription_settings::transcription_settings(config).release_model_after_idle_seconds;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

fs::path status_path(const fs::path& segment, const fs::path& session) {
  return session_layout::processed_folder(session, segment.stem().string()) / kSegmentStatusName;
}

std::string file_name(const fs::path& path) { return path.filename().string(); }

// Unreadable files count as absent: callers only look at their fields.
std::string stored_status(const fs::path& path) {
  return text_or(utils::read_optional_json_object(path), "status");
}

// The task status a segment's segment_pipeline.json holds; nullopt when none is readable.
std::optional<TaskStatus> stored_task_status(const fs::path& path) {
  return task_store::parse_task_status(stored_status(path));
}

}  // namespace

int durable_final_count(const fs::path& clips_dir) {
  int count = 0;
  for (const fs::path& record_path :
       quality_control::find_final_metadata(utils::resolve_path(clips_dir))) {
    const Json record = utils::read_optional_json_object(record_path);
    const Json* video = member(record, "output_video");
    if (text_or(record, "status") != kFinalRecordCompleted || video == nullptr ||
        !video->is_string()) {
      continue;
    }
    std::error_code error;
    if (!fs::exists(fs::path(video->get<std::string>()), error)) {
      continue;
    }
    const Json report =
        utils::read_optional_json_object(quality_control::qc_path_for_metadata(record_path));
    if (quality_control::parse_report_status(text_or(report, "status")) ==
        quality_control::ReportStatus::passed) {
      ++count;
    }
  }
  return count;
}

std::string stage_label(std::string_view stage) {
  if (stage.empty()) {
    return "预处理";
  }
  // A stage this version does not know, or one without a label, still names the failure.
  const std::optional<TaskStage> known = task_store::parse_task_stage(stage);
  const std::string_view label = known ? enum_text::text_of(kStageLabels, *known) : "";
  return std::string(label.empty() ? stage : label);
}

template <typename Job>
void SegmentProcessingQueue::JobQueue<Job>::put(std::optional<Job> job) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(std::move(job));
  }
  changed_.notify_all();
}

template <typename Job>
std::optional<std::optional<Job>> SegmentProcessingQueue::JobQueue<Job>::get(
    std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this] { return !entries_.empty(); };
  if (timeout) {
    if (!changed_.wait_for(lock, *timeout, ready)) {
      return std::nullopt;
    }
  } else {
    changed_.wait(lock, ready);
  }
  std::optional<Job> job = std::move(entries_.front());
  entries_.pop_front();
  return job;
}

template <typename Job>
std::size_t SegmentProcessingQueue::JobQueue<Job>::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

template <typename Job>
std::vector<Job> SegmentProcessingQueue::JobQueue<Job>::drop_jobs() {
  std::vector<Job> dropped;
  std::lock_guard<std::mutex> guard(mutex_);
  std::deque<std::optional<Job>> kept;
  for (auto& entry : entries_) {
    if (entry) {
      dropped.push_back(std::move(*entry));
    } else {
      kept.push_back(std::nullopt);
    }
  }
  entries_ = std::move(kept);
  return dropped;
}

SegmentProcessingQueue::SegmentProcessingQueue(Json config, logging::Logger logger,
                                               StageChains chains, IntakeReview intake_review,
                                               Timing timing, const platform::Clock& clock)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      chains_(std::move(chains)),
      intake_review_(std::move(intake_review)),
      timing_(timing),
      clock_(clock),
      scan_retries_(clock) {
  store_ = std::make_unique<task_store::TaskStore>(task_queue::task_database_path(config_));
  const utils::ProjectPaths paths = utils::get_project_paths(config_);
  const fs::path folder = paths.account_runtime.empty() ? paths.runtime : paths.account_runtime;
  heartbeat_ = std::make_unique<runtime_health::RuntimeHeartbeat>(
      folder / runtime_health::kPipelineHealthName, std::string(kComponentName),
      std::chrono::duration<double>(timing_.heartbeat_interval_seconds),
      [this] { return health_snapshot(); }, clock_);
}

SegmentProcessingQueue::~SegmentProcessingQueue() {
  stop(StopMode::stop);
  // A stop called from a worker itself leaves that worker to end on its own.
  for (Worker* worker : {&preprocess_worker_, &render_worker_, &supervisor_, &intake_worker_}) {
    if (worker->thread.joinable()) {
      worker->thread.join();
    }
  }
}

bool SegmentProcessingQueue::intake_gate_on() const {
  return intake_review_ && intake_review::intake_review_enabled(config_);
}

segment_check::SegmentCheck SegmentProcessingQueue::check_segment(const fs::path& segment) {
  if (!chains_.check_segment) {
    return {.verdict = segment_check::Verdict::ready};
  }
  return chains_.check_segment(segment, segment_check::minimum_process_seconds(config_),
                               [this] { return stopping_.load(); });
}

bool SegmentProcessingQueue::accepting_jobs() {
  std::lock_guard<std::mutex> guard(lifecycle_mutex_);
  return accepting_;
}

void SegmentProcessingQueue::start_worker(Worker& worker, std::string_view name,
                                          void (SegmentProcessingQueue::*body)()) {
  if (worker.thread.joinable()) {
    worker.thread.join();
  }
  auto alive = std::make_shared<std::atomic<bool>>(true);
  worker.alive = alive;
  worker.thread = std::thread([this, alive, name = std::string(name), body] {
    platform::set_current_thread_name(name);
    try {
      (this->*body)();
    } catch (const std::exception& error) {
      logger_->error("{}线程异常结束：{}", name, error.what());
    } catch (...) {
      logger_->error("{}线程异常结束", name);
    }
    alive->store(false);
  });
}

void SegmentProcessingQueue::start() {
  {
    std::lock_guard<std::mutex> guard(worker_mutex_);
    if (preprocess_worker_.is_alive() && render_worker_.is_alive()) {
      return;
    }
  }
  {
    std::lock_guard<std::mutex> guard(lifecycle_mutex_);
    accepting_ = true;
    stop_requested_ = false;
    stopping_ = false;
    abandoned_ = false;
    periodic_scans_ended_ = false;
    stopped_ = false;
  }
  int reset = 0;
  try {
    reset = store_->reset_interrupted();
  } catch (const std::exception& error) {
    logger_->warn("任务数据库恢复扫描失败：{}", error.what());
  }
  {
    std::lock_guard<std::mutex> guard(worker_mutex_);
    if (!preprocess_worker_.is_alive()) {
      start_worker(preprocess_worker_, kPreprocessThreadName,
                   &SegmentProcessingQueue::preprocess_loop);
    }
    if (!render_worker_.is_alive()) {
      start_worker(render_worker_, kRenderThreadName, &SegmentProcessingQueue::render_loop);
    }
    if (!supervisor_.is_alive()) {
      start_worker(supervisor_, kSupervisorThreadName, &SegmentProcessingQueue::supervisor_loop);
    }
    if (!intake_worker_.is_alive()) {
      start_worker(intake_worker_, kIntakeThreadName, &SegmentProcessingQueue::intake_loop);
    }
  }
  heartbeat_->start();
  heartbeat_->update("running");
  logger_->info("分段流水线已启动：云端预处理=1，本地渲染=1");
  if (store_->recovery_message()) {
    logger_->warn("{}", *store_->recovery_message());
  }
  if (reset > 0) {
    logger_->warn("发现{}个上次中断任务，准备自动恢复", reset);
  }
}

bool SegmentProcessingQueue::submit(const fs::path& segment_path, const fs::path& session_path,
                                    SubmitOptions options) {
  const fs::path segment = utils::resolve_path(segment_path);
  const fs::path session = utils::resolve_path(session_path);
  const auto refuse_while_stopping = [&] {
    logger_->info("流水线正在安全停止，拒绝接收新分段：{}", file_name(segment));
    return false;
  };
  if (!accepting_jobs()) {
    return refuse_while_stopping();
  }
  // The intake status, the task row and the status files are worked out without the
  // lifecycle lock: on a busy disk they take seconds, and a stop (the recorder's, which
  // hands its last segment over) must never wait behind them. Only the accepting check and
  // the put are one step, so a stop cannot begin between them.
  std::error_code error;
  if (!fs::is_regular_file(segment, error)) {
    logger_->warn("忽略不存在的录播分段：{}", segment.string());
    return false;
  }
  // Every way into the queue passes here, so no path queues a segment below the processing
  // line or one ffprobe has not answered for; those that judged it already find the answer in
  // the probe cache.
  if (const segment_check::SegmentCheck check = check_segment(segment);
      check.verdict != segment_check::Verdict::ready) {
    const std::string text = segment_check::verdict_text(
        segment, check, segment_check::minimum_process_seconds(config_));
    if (!text.empty()) {
      logger_->warn("{}", text);
    }
    if (check.verdict == segment_check::Verdict::too_short ||
        check.verdict == segment_check::Verdict::no_media) {
      finish_waiting_row(segment, session, text);
    }
    return false;
  }
  if (intake_gate_on() &&
      intake_status(segment, session, options) != intake_review::IntakeStatus::accepted) {
    return true;
  }
  {
    std::lock_guard<std::mutex> known(known_mutex_);
    if (!known_sources_.insert(segment.string()).second) {
      return false;
    }
  }
  try {
    if (!store_->enqueue(
            segment, session, task_store::FinishedTask::keep,
            automation_settings::automation_settings(config_).automatic_retry_max_attempts)) {
      forget(segment);
      return false;
    }
  } catch (const std::exception& store_error) {
    forget(segment);
    logger_->error("{}", store_error.what());
    return false;
  }
  try {
    write_status(segment, session, TaskStatus::queued, TaskStage::waiting);
  } catch (const std::exception& write_error) {
    logger_->warn("{}", write_error.what());
  }
  {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (!accepting_) {
      // The row stays queued, and the next start's scan takes the segment up.
      forget(segment);
      return refuse_while_stopping();
    }
    preprocess_jobs_.put(PreprocessJob{segment, session, options.force_analysis});
  }
  logger_->info("分段已进入后台队列：{} | 等待{}个", file_name(segment), preprocess_jobs_.size());
  return true;
}

// A row that waits for a segment which will never be processed (a retry asked of a short one
// that an earlier version queued) would wait for ever and keep asking for a drain: it ends as a
// segment without clips, saying why.
void SegmentProcessingQueue::finish_waiting_row(const fs::path& segment, const fs::path& session,
                                                const std::string& reason) {
  try {
    for (const Json& row : store_->for_session(session)) {
      if (text_or(row, "source") == segment.string() &&
          text_or(row, "status") == task_store::task_status_text(TaskStatus::queued)) {
        write_status(segment, session, TaskStatus::completed, TaskStage::no_clips, std::nullopt,
                     Json{{"clip_count", 0}, {"no_clip_reason", reason}});
        return;
      }
    }
  } catch (const std::exception& error) {
    logger_->warn("{}", error.what());
  }
}

void SegmentProcessingQueue::refuse_new_work() {
  {
    std::lock_guard<std::mutex> guard(lifecycle_mutex_);
    if (stopped_) {
      return;
    }
    accepting_ = false;
    stopping_ = true;
  }
  stop_changed_.notify_all();
  const std::vector<IntakeJob> dropped = drop_intake_jobs();
  std::lock_guard<std::mutex> guard(intake_mutex_);
  set_aside_previews_.insert(set_aside_previews_.end(), dropped.begin(), dropped.end());
}

// A stop under way may have put its marker already: only the jobs go, and their sessions
// are asked for again by whoever takes work next.
std::vector<IntakeJob> SegmentProcessingQueue::drop_intake_jobs() {
  std::vector<IntakeJob> dropped = intake_jobs_.drop_jobs();
  std::lock_guard<std::mutex> guard(intake_mutex_);
  for (const IntakeJob& job : dropped) {
    intake_sessions_.erase(job.session.string());
  }
  return dropped;
}

void SegmentProcessingQueue::take_work_again() {
  {
    std::lock_guard<std::mutex> guard(lifecycle_mutex_);
    if (stopped_ || stop_requested_ || abandoned_) {
      return;
    }
    accepting_ = true;
    stopping_ = false;
    periodic_scans_ended_ = true;
  }
  std::vector<IntakeJob> previews;
  {
    std::lock_guard<std::mutex> guard(intake_mutex_);
    previews.swap(set_aside_previews_);
  }
  for (const IntakeJob& job : previews) {
    intake_status(job.segment, job.session, job.options);
  }
}

bool SegmentProcessingQueue::idle() {
  {
    std::lock_guard<std::mutex> guard(known_mutex_);
    if (!known_sources_.empty()) {
      return false;
    }
  }
  std::lock_guard<std::mutex> guard(intake_mutex_);
  return intake_sessions_.empty();
}

void SegmentProcessingQueue::abandon_waiting_jobs() {
  {
    std::lock_guard<std::mutex> guard(lifecycle_mutex_);
    accepting_ = false;
    stopping_ = true;
    abandoned_ = true;
  }
  stop_changed_.notify_all();
  drop_intake_jobs();
  {
    std::lock_guard<std::mutex> guard(intake_mutex_);
    set_aside_previews_.clear();
  }
  // Their rows and status files still say queued: the next start's scan takes them up.
  std::size_t dropped = 0;
  for (const PreprocessJob& job : preprocess_jobs_.drop_jobs()) {
    forget(job.segment);
    ++dropped;
  }
  for (const RenderJob& job : render_jobs_.drop_jobs()) {
    forget(job.segment);
    ++dropped;
  }
  if (dropped > 0) {
    logger_->info("进程正在结束，{}个排队中的分段留待下次启动后处理", dropped);
  }
}

namespace {

// Anchor, date, session, then non-empty segments/segment_*.mkv; newest first.
// A recording's segment files on disk, newest first, and the session folders looked into
// with the change stamp each had before it was listed. `skip` passes over a session folder.
struct DiskSegments {
  std::vector<fs::path> segments;
  std::map<std::string, std::string> listed_stamps;
};

DiskSegments segments_on_disk(const fs::path& recordings,
                              const std::function<bool(const fs::path&)>& skip) {
  std::vector<std::pair<fs::file_time_type, fs::path>> on_disk;
  DiskSegments found;
  std::error_code error;
  for (const auto& anchor : fs::directory_iterator(recordings, error)) {
    for (const auto& date : fs::directory_iterator(anchor.path(), error)) {
      for (const auto& session : fs::directory_iterator(date.path(), error)) {
        if (skip(session.path())) {
          continue;
        }
        found.listed_stamps[session.path().string()] = tree_changes::read_stamp(session.path());
        for (const auto& file :
             fs::directory_iterator(session_layout::segments_folder(session.path()), error)) {
          const std::string name = file.path().filename().string();
          std::error_code file_error;
          if (session_layout::is_segment_file_name(name) && file.is_regular_file(file_error) &&
              file.file_size(file_error) > 0) {
            on_disk.emplace_back(file.last_write_time(file_error), file.path());
          }
        }
      }
    }
  }
  std::stable_sort(on_disk.begin(), on_disk.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [time, path] : on_disk) {
    found.segments.push_back(std::move(path));
  }
  return found;
}

struct RecoveryCandidate {
  fs::path segment;
  bool from_store;
};

// The stored rows' sources in their order, then the files on disk; each resolved source
// once, and none that used up its automatic retries.
std::vector<RecoveryCandidate> recovery_candidates(const std::vector<Json>& rows,
                                                   const std::vector<fs::path>& on_disk,
                                                   const std::set<std::string>& exhausted) {
  std::vector<RecoveryCandidate> candidates;
  std::set<std::string> seen;
  const auto add = [&](const fs::path& path, bool from_store) {
    const fs::path resolved = utils::resolve_path(path);
    if (exhausted.count(resolved.string()) > 0 || !seen.insert(resolved.string()).second) {
      return;
    }
    candidates.push_back({resolved, from_store});
  };
  for (const Json& row : rows) {
    const std::string source = text_or(row, "source");
    if (!source.empty()) {
      add(source, true);
    }
  }
  for (const fs::path& path : on_disk) {
    add(path, false);
  }
  return candidates;
}

bool is_recording(const fs::path& session) {
  return stored_status(session / session_layout::kSessionFileName) == "recording";
}

// The newest segment file of a session that is still recording (the one being written),
// else "".
std::string newest_while_recording(const fs::path& session) {
  std::string newest;
  if (is_recording(session)) {
    std::error_code error;
    for (const auto& file :
         fs::directory_iterator(session_layout::segments_folder(session), error)) {
      const std::string name = file.path().filename().string();
      if (session_layout::is_segment_file_name(name)) {
        newest = std::max(newest, name);
      }
    }
  }
  return newest;
}

// Whether the segment's work is already done: its status says completed, a final video of it
// is on disk (asked only of files the store does not know), or its analysis found no clips.
bool finished_already(const RecoveryCandidate& candidate, const fs::path& session) {
  const fs::path& segment = candidate.segment;
  const std::string stem = segment.stem().string();
  if (stored_task_status(status_path(segment, session)) == TaskStatus::completed) {
    return true;
  }
  if (!candidate.from_store) {
    bool has_final = false;
    std::error_code error;
    for (const auto& file : fs::directory_iterator(
             session_layout::final_folder(session_layout::clips_folder(session, stem)), error)) {
      has_final = has_final || session_layout::is_final_video_name(file.path().filename().string());
    }
    if (has_final) {
      return true;
    }
  }
  const Json analysis = utils::read_optional_json_object(
      session_layout::processed_folder(session, stem) / session_layout::kAnalysisFileName);
  const Json* clip_count = member(analysis, "clip_count");
  return text_or(analysis, "status") == "completed" && clip_count && clip_count->is_number() &&
         clip_count->get<double>() == 0;
}

}  // namespace

void SegmentProcessingQueue::settle_sessions(const std::map<std::string, std::string>& listed,
                                             const std::set<std::string>& unsettled,
                                             std::chrono::steady_clock::time_point now) {
  for (const auto& [session, stamp] : listed) {
    // Another monitor's live announces nothing per segment: a recording session is always
    // looked into.
    if (unsettled.count(session) > 0 || is_recording(session)) {
      settled_sessions_.erase(session);
    } else {
      settled_sessions_[session] = SettledSession{stamp, now};
    }
  }
}

namespace {

// Whether the segment's row says it was taken up before (any status but queued); the rows of
// each session are read once per scan. A store that cannot be read counts as yes.
bool begun_before(const fs::path& segment, const fs::path& session, task_store::TaskStore& store,
                  std::map<std::string, std::optional<std::set<std::string>>>& begun) {
  auto found = begun.find(session.string());
  if (found == begun.end()) {
    std::optional<std::set<std::string>> sources;
    try {
      sources.emplace();
      for (const Json& row : store.for_session(session)) {
        if (text_or(row, "status") != task_store::task_status_text(TaskStatus::queued)) {
          sources->insert(utils::resolve_path(text_or(row, "source")).string());
        }
      }
    } catch (const std::exception&) {
      sources.reset();
    }
    found = begun.emplace(session.string(), std::move(sources)).first;
  }
  return !found->second || found->second->count(segment.string()) > 0;
}

}  // namespace

int SegmentProcessingQueue::recover_incomplete(const ScanScope& scope) {
  const std::lock_guard<std::mutex> scanning(scan_mutex_);
  const auto automation = automation_settings::automation_settings(config_);
  const std::int64_t limit = automation.recovery_max_segments;
  if (!automation.recover_incomplete_segments_on_start || limit == 0) {
    return 0;
  }
  const std::int64_t attempts = automation.automatic_retry_max_attempts;

  std::vector<Json> rows;
  std::set<std::string> exhausted;
  bool store_read = true;
  try {
    rows = store_->recoverable(limit, attempts);
    exhausted = store_->exhausted_sources(attempts);
  } catch (const std::exception& error) {
    logger_->warn("任务数据库恢复扫描失败：{}", error.what());
    rows.clear();
    exhausted.clear();
    store_read = false;
  }
  // A season's workspace holds hundreds of finished sessions: reading each one's files every
  // scan was most of an idle monitor's work. A session is looked into again once a writer
  // announces a change in it.
  const auto now = clock_.monotonic();
  const DiskSegments disk =
      segments_on_disk(utils::get_project_paths(config_).recordings, [&](const fs::path& session) {
        const auto found = settled_sessions_.find(session.string());
        return found != settled_sessions_.end() &&
               now - found->second.at < kSettledSessionLifetime &&
               tree_changes::read_stamp(session) == found->second.stamp;
      });
  if (scope.not_begun_only) {
    std::erase_if(rows, [](const Json& row) {
      return text_or(row, "status") != task_store::task_status_text(TaskStatus::queued);
    });
  }
  const std::vector<RecoveryCandidate> candidates =
      recovery_candidates(rows, disk.segments, exhausted);
  std::map<std::string, std::optional<std::set<std::string>>> begun_of_session;

  SessionReviews review_of_session;
  std::map<std::string, std::string> newest_of_session;
  std::set<std::string> unsettled;  // sessions with work queued or not looked at to the end
  int recovered = 0;
  for (auto candidate = candidates.begin(); candidate != candidates.end(); ++candidate) {
    const fs::path& segment = candidate->segment;
    const fs::path session = segment.parent_path().parent_path();
    // A stopping queue takes nothing more: the rest is the next start's.
    if (stopping_) {
      unsettled.insert(session.string());
      continue;
    }
    if (recovered >= limit) {
      unsettled.insert(session.string());
      continue;
    }
    if (scope.not_begun_only && (scope.skipped_sessions.count(session) > 0 ||
                                 begun_before(segment, session, *store_, begun_of_session))) {
      unsettled.insert(session.string());  // a full scan still looks at it
      continue;
    }
    if (!newest_of_session.count(session.string())) {
      newest_of_session[session.string()] = newest_while_recording(session);
    }
    const std::string& newest = newest_of_session[session.string()];
    if (!newest.empty() && segment.filename().string() == newest) {
      // Still being written when looked at: a recording that ends before this scan settles its
      // sessions must not leave its last segment settled unseen.
      unsettled.insert(session.string());
      continue;
    }
    if (finished_already(*candidate, session) ||
        !scan_admits(segment, session, review_of_session, unsettled)) {
      continue;
    }
    unsettled.insert(session.string());
    // What the scan read of the files is already old: a run of this segment may have finished
    // since. Only the row, as it stands at the submission, may say whether another run begins,
    // so a finished task is never queued again from here.
    if (submit(segment, session)) {
      ++recovered;
    }
  }
  settle_sessions(disk.listed_stamps, unsettled, now);
  if (recovered > 0) {
    logger_->info("已恢复{}个未完成录播分段", recovered);
  }
  if (store_read) {
    std::lock_guard<std::mutex> guard(exhausted_mutex_);
    if (!exhausted.empty() && exhausted != last_exhausted_) {
      logger_->warn(
          "{}个失败分段已达到自动重试上限（{}次），已停止自动重试，可在任务列表中手动重试",
          exhausted.size(), attempts);
    }
    last_exhausted_ = exhausted;
  }
  return recovered;
}

bool SegmentProcessingQueue::scan_admits(const fs::path& segment, const fs::path& session,
                                         SessionReviews& reviews,
                                         std::set<std::string>& unsettled) {
  using intake_review::IntakeStatus;
  const bool gate = intake_gate_on();
  auto found = reviews.find(session.string());
  if (gate && found == reviews.end()) {
    if (const std::optional<Json> settled = intake_review::settled_intake_review(session)) {
      found = reviews
                  .emplace(session.string(),
                           intake_review::parse_intake_status(text_or(*settled, "status")))
                  .first;
    }
  }
  // A session decided otherwise, or whose previews are on their way, costs no probe.
  if (found != reviews.end() && found->second != IntakeStatus::accepted) {
    return false;
  }
  if (!scan_retries_.due(segment)) {
    unsettled.insert(session.string());
    return false;
  }
  const segment_check::SegmentCheck check = check_segment(segment);
  if (check.verdict == segment_check::Verdict::not_checked ||
      check.verdict == segment_check::Verdict::stopped) {
    // Not yet judged: the session is never taken as settled while it holds such a file.
    if (check.verdict == segment_check::Verdict::not_checked) {
      scan_retries_.failed(segment);
      logger_->warn("{}", segment_check::verdict_text(
                              segment, check, segment_check::minimum_process_seconds(config_)));
    }
    unsettled.insert(session.string());
    return false;
  }
  scan_retries_.answered(segment);
  if (check.verdict != segment_check::Verdict::ready) {
    if (kept_aside_told_.insert(segment.string()).second) {
      logger_->warn("{}", segment_check::verdict_text(
                              segment, check, segment_check::minimum_process_seconds(config_)));
    }
    return false;
  }
  if (!gate || found != reviews.end()) {
    return true;
  }
  const std::optional<IntakeStatus> status = intake_status(segment, session, {});
  reviews.emplace(session.string(), status);
  if (!status) {
    // Its previews are yet to be made (or failed without a state): the next scan looks again.
    unsettled.insert(session.string());
  }
  return status == IntakeStatus::accepted;
}

std::optional<intake_review::IntakeStatus> SegmentProcessingQueue::intake_status(
    const fs::path& segment, const fs::path& session, SubmitOptions options) {
  if (const std::optional<Json> settled = intake_review::settled_intake_review(session)) {
    return intake_review::parse_intake_status(text_or(*settled, "status"));
  }
  {
    std::lock_guard<std::mutex> guard(intake_mutex_);
    if (!intake_sessions_.insert(session.string()).second) {
      return std::nullopt;
    }
  }
  intake_jobs_.put(IntakeJob{segment, session, options});
  return std::nullopt;
}

void SegmentProcessingQueue::intake_loop() {
  const StopQuestion stopping = [this] { return stopping_.load(); };
  while (true) {
    auto entry = intake_jobs_.get(std::nullopt);
    if (!*entry) {
      return;
    }
    const IntakeJob& job = **entry;
    // A stop leaves the previews not yet begun to the next owner's scan: the session has no
    // settled review, so that scan asks for them again.
    if (stopping()) {
      continue;
    }
    std::optional<intake_review::IntakeStatus> status;
    bool ended = false;
    try {
      status = intake_review::parse_intake_status(
          text_or(intake_review_(job.session, job.segment, stopping), "status"));
    } catch (const intake_review::IntakePreviewsStopped&) {
      ended = true;
      logger_->info("流水线正在安全停止，录播确认样片留待下次启动后生成：{}",
                    job.session.filename().string());
    } catch (const std::exception& review_error) {
      // The segment stays on disk; a later scan asks the gate again.
      logger_->warn("{}", review_error.what());
    } catch (...) {
      logger_->error("录播确认样片生成失败，字幕识别已暂停：{} | 未知错误",
                     job.session.filename().string());
    }
    bool ask_again = false;
    {
      std::lock_guard<std::mutex> guard(intake_mutex_);
      intake_sessions_.erase(job.session.string());
      // Ended by a refusal of new work: an owner that takes work again still makes them.
      if (ended && stopping()) {
        set_aside_previews_.push_back(job);
      }
      ask_again = ended && !stopping();
    }
    if (ask_again) {
      intake_status(job.segment, job.session, job.options);
      continue;
    }
    // A review that was decided already queues the segment at once; a new one waits for the
    // user, after whose acceptance a scan queues the session's segments.
    if (status == intake_review::IntakeStatus::accepted) {
      submit(job.segment, job.session, job.options);
    }
  }
}

void SegmentProcessingQueue::collect_retry_requests() {
  std::vector<Json> rows;
  try {
    rows = store_->retry_requested(kRetryRequestBatch);
  } catch (const std::exception& error) {
    logger_->warn("读取重试请求失败：{}", error.what());
    return;
  }
  for (const Json& row : rows) {
    const std::string source = text_or(row, "source");
    const std::string session = text_or(row, "session");
    if (source.empty() || session.empty()) {
      continue;
    }
    const bool reanalyze =
        task_store::parse_task_stage(text_or(row, "stage")) == TaskStage::reanalyze_requested;
    // The request queued the row itself; a run that took it up since this list was read and
    // finished it leaves nothing to do.
    submit(source, session, {.force_analysis = reanalyze});
  }
}

void SegmentProcessingQueue::forget(const fs::path& segment) {
  std::lock_guard<std::mutex> guard(known_mutex_);
  known_sources_.erase(segment.string());
}

void SegmentProcessingQueue::record_failure(const fs::path& segment, const fs::path& session,
                                            const std::exception& error,
                                            std::string_view log_format) {
  const std::string stage =
      text_or(utils::read_optional_json_object(status_path(segment, session)), "stage");
  const std::string text = media_probe::format_stage_error(stage_label(stage), error);
  // The row's stage becomes `failed`: where it stopped is kept beside it, for the seller's words.
  const Json where =
      stage.empty() ? Json::object() : Json{{std::string(task_store::kFailedStageKey), stage}};
  try {
    write_status(segment, session, TaskStatus::failed, TaskStage::failed, text, where);
  } catch (const std::exception& write_error) {
    logger_->error("{}", write_error.what());
  }
  logger_->error(fmt::runtime(log_format), segment.string(), text);
}

void SegmentProcessingQueue::preprocess_loop() {
  const auto idle = idle_limit(config_);
  const auto poll = std::min(timing_.poll_period, idle);
  while (true) {
    auto entry = preprocess_jobs_.get(poll);
    if (!entry) {
      collect_retry_requests();
      bool idle_long_enough = false;
      {
        std::lock_guard<std::mutex> guard(model_mutex_);
        idle_long_enough = model_last_used_ && clock_.monotonic() - *model_last_used_ >= idle;
      }
      if (idle_long_enough && preprocess_jobs_.size() == 0) {
        release_speech_model();
      }
      continue;
    }
    if (!*entry) {
      release_speech_model();
      return;
    }
    const PreprocessJob& job = **entry;
    if (abandoned_) {
      forget(job.segment);
      continue;
    }
    try {
      if (!chains_.preprocess) {
        throw SegmentProcessingError("未配置预处理流程");
      }
      const std::optional<int> clips = chains_.preprocess(*this, job);
      if (clips) {
        render_jobs_.put(RenderJob{job.segment, job.session, *clips});
        logger_->info("分段已进入渲染队列：{} | 等待{}个", file_name(job.segment),
                      render_jobs_.size());
      } else {
        forget(job.segment);
      }
    } catch (const std::exception& error) {
      record_failure(job.segment, job.session, error, "分段预处理失败：{} | {}");
      forget(job.segment);
    } catch (...) {
      record_failure(job.segment, job.session, SegmentProcessingError("未知错误"),
                     "分段预处理失败：{} | {}");
      forget(job.segment);
    }
  }
}

void SegmentProcessingQueue::render_loop() {
  while (true) {
    auto entry = render_jobs_.get(std::nullopt);
    if (!*entry) {
      return;
    }
    const RenderJob& job = **entry;
    if (abandoned_) {
      forget(job.segment);
      continue;
    }
    try {
      if (!chains_.render) {
        throw SegmentProcessingError("未配置渲染流程");
      }
      chains_.render(*this, job);
    } catch (const std::exception& error) {
      record_failure(job.segment, job.session, error, "分段渲染失败：{} | {}");
    } catch (...) {
      record_failure(job.segment, job.session, SegmentProcessingError("未知错误"),
                     "分段渲染失败：{} | {}");
    }
    forget(job.segment);
  }
}

void SegmentProcessingQueue::supervisor_loop() {
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(lifecycle_mutex_);
      if (stop_changed_.wait_for(lock, timing_.supervisor_wait,
                                 [this] { return stop_requested_; })) {
        return;
      }
    }
    {
      std::lock_guard<std::mutex> guard(worker_mutex_);
      if (!preprocess_worker_.is_alive()) {
        logger_->error("云端预处理线程意外退出，正在自动恢复");
        start_worker(preprocess_worker_, kPreprocessThreadName,
                     &SegmentProcessingQueue::preprocess_loop);
      }
      if (!render_worker_.is_alive()) {
        logger_->error("本地渲染线程意外退出，正在自动恢复");
        start_worker(render_worker_, kRenderThreadName, &SegmentProcessingQueue::render_loop);
      }
    }
    const auto now = clock_.monotonic();
    if (!periodic_scans_ended_ && (!last_scan || now - *last_scan >= timing_.scan_interval)) {
      last_scan = now;
      try {
        recover_incomplete();
      } catch (const std::exception& error) {
        logger_->warn("多主播分段恢复扫描失败：{}", error.what());
      }
    }
  }
}

void SegmentProcessingQueue::stop(StopMode mode) {
  std::lock_guard<std::mutex> shutdown(shutdown_mutex_);
  if (stopped_) {
    return;
  }
  bool make_previews = false;
  {
    std::lock_guard<std::mutex> guard(lifecycle_mutex_);
    // A session waiting for its previews is what the user sees next: a drain makes them,
    // unless the owner was told to end at once.
    make_previews = mode == StopMode::drain && !stopping_;
    accepting_ = false;
    stop_requested_ = true;
    stopping_ = !make_previews;
  }
  stop_changed_.notify_all();
  try {
    heartbeat_->update(mode == StopMode::drain ? "draining" : "stopping");
  } catch (const std::exception& error) {
    logger_->warn("{}", error.what());
  }
  const auto join = [](Worker& worker) {
    if (worker.thread.joinable() && worker.thread.get_id() != std::this_thread::get_id()) {
      worker.thread.join();
    }
  };
  // The supervisor goes first: it must not replace a worker that ended at its stop marker.
  join(supervisor_);
  // Without a drain previews are not waited for: those not begun are dropped and the one being
  // made is ended (stopping_), each session left without a settled review, which the next
  // start's scan samples. Accepted jobs below are still finished.
  if (!make_previews) {
    drop_intake_jobs();
  }
  intake_jobs_.put(std::nullopt);
  join(intake_worker_);
  {
    std::lock_guard<std::mutex> guard(intake_mutex_);
    intake_sessions_.clear();
  }
  preprocess_jobs_.put(std::nullopt);
  join(preprocess_worker_);
  render_jobs_.put(std::nullopt);
  join(render_worker_);
  release_speech_model();
  heartbeat_->stop("stopped");
  stopped_ = true;
}

Json SegmentProcessingQueue::health_snapshot() {
  bool preprocess_alive = false;
  bool render_alive = false;
  bool supervisor_alive = false;
  {
    std::lock_guard<std::mutex> guard(worker_mutex_);
    preprocess_alive = preprocess_worker_.is_alive();
    render_alive = render_worker_.is_alive();
    supervisor_alive = supervisor_.is_alive();
  }
  std::size_t known = 0;
  {
    std::lock_guard<std::mutex> guard(known_mutex_);
    known = known_sources_.size();
  }
  bool accepting = false;
  bool shutdown = false;
  {
    std::lock_guard<std::mutex> guard(lifecycle_mutex_);
    accepting = accepting_;
    shutdown = stop_requested_;
  }
  const Json health = store_->health();
  return Json{{"process_id", static_cast<long long>(platform::current_process_id())},
              {"preprocess_worker_alive", preprocess_alive},
              {"render_worker_alive", render_alive},
              {"supervisor_alive", supervisor_alive},
              {"preprocess_queue_size", preprocess_jobs_.size()},
              {"render_queue_size", render_jobs_.size()},
              {"known_tasks", known},
              {"accepting_jobs", accepting},
              {"shutdown_requested", shutdown},
              {"task_database_healthy", health.value("healthy", false)},
              {"task_database_backup_available", health.value("backup_available", false)}};
}

void SegmentProcessingQueue::write_status(const fs::path& segment, const fs::path& session,
                                          TaskStatus status, TaskStage stage,
                                          const std::optional<std::string>& error,
                                          const Json& extra) {
  const fs::path path = status_path(segment, session);
  const Json previous = utils::read_optional_json_object(path);
  const std::string now = time_text::local_iso(clock_.now());
  const std::string_view stage_text = task_store::task_stage_text(stage);
  Json record = Json::object();
  record["schema_version"] = 1;
  record["status"] = task_store::task_status_text(status);
  record["stage"] = stage_text;
  record["source"] = segment.string();
  record["session"] = session.string();
  record["queued_at"] = text_or(previous, "queued_at", now);
  record["updated_at"] = now;
  record["error"] = error ? Json(*error) : Json();
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      record[key] = value;
    }
  }
  fs::create_directories(path.parent_path());
  utils::write_json(path, record);

  const bool no_clips = stage == TaskStage::no_clips && status == TaskStatus::completed;
  const bool failed = status == TaskStatus::failed;
  // Each run of a segment starts at post_process; that write counts the attempt.
  const bool new_attempt = status == TaskStatus::processing && stage == TaskStage::post_process;
  try {
    store_->update(
        segment, session, no_clips ? TaskStatus::no_clips : status, stage, error,
        extra.is_object() && !extra.empty() ? extra : Json(),
        new_attempt ? task_store::AttemptCount::increment : task_store::AttemptCount::unchanged);
  } catch (const std::exception& store_error) {
    tree_changes::announce_session_change(session);
    logger_->error("任务数据库状态同步失败：{}", store_error.what());
    if (failed) {
      const std::string text = error ? *error : std::string(store_error.what());
      diagnostic_upload::queue_failure_diagnostic(
          config_, diagnostic_upload::failure_category(stage_text, text),
          segment.string() + ":" + now + ":" + text, text, logger_);
    }
    return;
  }
  try {
    session_state::rebuild_session_pipeline(session, *store_);
  } catch (const std::exception& summary_error) {
    logger_->warn("会话进度汇总失败：{} | {}", file_name(session), summary_error.what());
  }
  // Every stage ends here, after its files are written: the dashboard sees them next poll.
  tree_changes::announce_session_change(session);
  if (failed) {
    const std::string text = error.value_or("");
    diagnostic_upload::queue_failure_diagnostic(
        config_, diagnostic_upload::failure_category(stage_text, text),
        segment.string() + ":" + now + ":" + text, text, logger_);
  }
}

speech_engine::SpeechEngine& SegmentProcessingQueue::speech_model() {
  std::lock_guard<std::mutex> guard(model_mutex_);
  if (!model_) {
    if (!chains_.load_speech_model) {
      throw SegmentProcessingError("未配置语音识别模型");
    }
    model_ = chains_.load_speech_model(config_, logger_);
    if (!model_) {
      throw SegmentProcessingError("语音识别模型加载失败");
    }
  }
  return *model_;
}

void SegmentProcessingQueue::mark_speech_model_used() {
  std::lock_guard<std::mutex> guard(model_mutex_);
  model_last_used_ = clock_.monotonic();
}

bool SegmentProcessingQueue::speech_model_loaded() const {
  std::lock_guard<std::mutex> guard(model_mutex_);
  return model_ != nullptr;
}

void SegmentProcessingQueue::release_speech_model() {
  std::unique_ptr<speech_engine::SpeechEngine> model;
  {
    std::lock_guard<std::mutex> guard(model_mutex_);
    model = std::move(model_);
    model_last_used_.reset();
  }
  if (model) {
    model->release(logger_);
  }
}

}  // namespace vosketra::processing_queue
