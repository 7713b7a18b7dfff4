// The owner monitor's segment processing queue: one preprocess worker, one render worker and a
// supervisor that carry each finished segment through its stage chains, with the durable state
// in the task store and in segment_pipeline.json, and an intake worker that makes a new
// session's previews for the intake gate. Thread-safe: submit may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "capture/media_probe.hpp"
#include "capture/segment_check.hpp"
#include "config/task_store.hpp"
#include "review/intake_review.hpp"
#include "roles/runtime_health.hpp"
#include "speech/speech_engine.hpp"
#include "vosketra/platform/clock.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::processing_queue {

// Raised by the stage chains; its type name appears in the stored stage error text.
VOSKETRA_DECLARE_ERROR(SegmentProcessingError, ::vosketra::Error);

inline constexpr std::string_view kSegmentStatusName = "segment_pipeline.json";
inline constexpr std::string_view kComponentName = "segment_pipeline";
inline constexpr std::string_view kPreprocessThreadName = "vosket-cloud-preprocessor";
inline constexpr std::string_view kRenderThreadName = "vosket-local-renderer";
inline constexpr std::string_view kSupervisorThreadName = "vosket-pipeline-supervisor";
inline constexpr std::string_view kIntakeThreadName = "vosket-intake-previews";
// How long a recovery scan trusts a session it found nothing to do in while no writer
// announces a change there; the dashboard keeps what it read from the tree as long.
inline constexpr std::chrono::seconds kSettledSessionLifetime{300};

struct PreprocessJob {
  std::filesystem::path segment;
  std::filesystem::path session;
  bool force_analysis = false;
};

struct RenderJob {
  std::filesystem::path segment;
  std::filesystem::path session;
  int clip_count = 0;
};

class SegmentProcessingQueue;

// The stage chains the workers run. Each may throw anything; the worker records the failure.
struct StageChains {
  // Media preparation through clip analysis. The clip count to render, or nullopt when the
  // segment ended early (no clips, filtered product) and has written its final status.
  std::function<std::optional<int>(SegmentProcessingQueue&, const PreprocessJob&)> preprocess;
  // Cutting through publishing; writes the final status itself.
  std::function<void(SegmentProcessingQueue&, const RenderJob&)> render;
  // Loads the speech model for the queue's configuration; called at most once per load.
  std::function<std::unique_ptr<speech_engine::SpeechEngine>(const Json& config,
                                                             const logging::Logger& logger)>
      load_speech_model;
  // Judges a segment before anything is queued or sampled for it, on every path that queues:
  // whether it holds media up to the processing line (`minimum_seconds`), or whether ffprobe
  // gave no answer, when it is looked at again later. A recording stopped before its first
  // frame leaves a file of headers only, which is neither sampled nor processed. Null: every
  // non-empty segment file is ready.
  std::function<segment_check::SegmentCheck(const std::filesystem::path& segment,
                                            double minimum_seconds,
                                            const media_probe::StopQuestion& stopping)>
      check_segment;
};

// Asked while the intake previews are made: true once the queue stops, when the previews are
// to be given up (FFmpeg ended, the session left for the next owner's scan).
using StopQuestion = std::function<bool()>;

// The intake gate's answer for a session, naming the completed segment: the review state
// (its `status` decides), making the session's previews when none are settled yet. Throws
// when the review cannot be prepared or `stopping` said yes. Asked only on the queue's intake
// worker, as making the previews takes as long as three FFmpeg cuts.
using IntakeReview = std::function<Json(const std::filesystem::path& session,
                                        const std::filesystem::path& completed_segment,
                                        const StopQuestion& stopping)>;

// Waits the queue takes; the defaults are the product's, tests shorten them.
struct Timing {
  std::chrono::milliseconds supervisor_wait{5000};
  std::chrono::milliseconds scan_interval{20000};
  // Upper bound of the preprocess worker's poll period (also bounded by the idle limit).
  std::chrono::milliseconds poll_period{5000};
  double heartbeat_interval_seconds = runtime_health::kDefaultIntervalSeconds;
};

// How a segment is taken in by `submit`.
// A finished task (completed or no_clips) is never queued again by a submission: only a retry
// request, which queues its row itself, brings it back.
struct SubmitOptions {
  // The analysis runs again even where the segment has one already.
  bool force_analysis = false;
};

// A session whose previews the intake worker makes, with the segment that asked for them.
struct IntakeJob {
  std::filesystem::path segment;
  std::filesystem::path session;
  SubmitOptions options;
};

// Which segments a recovery scan takes up: all it may, or only those never begun.
struct ScanScope {
  // Only segments without a row or still queued: none that failed (no automatic retry) or
  // was under way, and none of `skipped_sessions` (resolved paths).
  bool not_begun_only = false;
  std::set<std::filesystem::path> skipped_sessions;
};

// How `stop` ends: `stop` ("stopping" in the heartbeat) ends the intake previews; `drain`
// ("draining") also makes the previews asked for before it, unless refuse_new_work or
// abandon_waiting_jobs ended them. Every accepted job is finished in both.
enum class StopMode { stop, drain };

// The stage label of a failure for a stage as stored ("成片渲染" for `rendering`); an empty
// stage gives "预处理", an unknown one, or one without a label, is used as it is.
std::string stage_label(std::string_view stage);

// The finals of `clips_dir`/final that a user can really preview: clip_*_final.json records
// with status `completed` whose `output_video` exists and whose quality report beside them
// says `passed`. Unreadable or missing files do not count; never throws.
int durable_final_count(const std::filesystem::path& clips_dir);

class SegmentProcessingQueue {
 public:
  // Builds the task store (its start-up check and backup run here) and the heartbeat; starts
  // nothing. While the configuration turns the intake gate on, a session's settled review
  // (intake_review.json) decides, and `intake_review` is asked for a session without one.
  // Throws TaskStoreError when the store cannot be opened.
  SegmentProcessingQueue(Json config, logging::Logger logger, StageChains chains,
                         IntakeReview intake_review, Timing timing = {},
                         const platform::Clock& clock = platform::real_clock());
  // Stops without draining when still running.
  ~SegmentProcessingQueue();
  SegmentProcessingQueue(const SegmentProcessingQueue&) = delete;
  SegmentProcessingQueue& operator=(const SegmentProcessingQueue&) = delete;

  // Starts the workers, the supervisor and the heartbeat; resets interrupted task rows.
  // Does nothing while both workers are alive.
  void start();

  // True when the segment was queued or is held at the intake gate; false when refused (the
  // reason is logged). Never waits for previews: a session without a settled review is held,
  // its previews are made on the intake worker, and its segments are queued once accepted
  // (by that worker when the review it gets is already accepted, else by a later scan).
  bool submit(const std::filesystem::path& segment, const std::filesystem::path& session,
              SubmitOptions options = {});

  // One recovery scan; the number of segments it queued. Never throws for the store's sake.
  int recover_incomplete(const ScanScope& scope = {});

  // The first step of a stop, taken at once when the owner learns it is to end: refuses new
  // segments, cuts a recovery scan short and ends the intake previews (as `stop` does), and
  // returns without waiting for anything. The accepted jobs run on until `stop`.
  void refuse_new_work();

  // Takes work again after refuse_new_work, while no stop has begun: for an owner whose
  // recording has ended and which now hands over what that stop left before it drains. The
  // previews the refusal dropped or ended are asked for again; jobs given up by
  // abandon_waiting_jobs stay given up; the periodic scans, which retry failed segments, do
  // not come back. Returns at once.
  void take_work_again();

  // No job is queued or under way, previews included.
  bool idle();

  // The process is ending on a signal: refuses new work as refuse_new_work does, and gives up
  // the jobs not yet begun, whose rows stay `queued` for the next start's scan; the job under
  // way in each worker is finished. Returns at once; safe during `stop`.
  void abandon_waiting_jobs();

  // Finishes every accepted job (unless given up), then ends all threads and the heartbeat
  // ("stopped"). With StopMode::stop, or after refuse_new_work, intake previews are not
  // waited for: those not begun are left, the one being made is ended, and their sessions wait
  // on disk for the next start's scan; a drain makes them first. Safe to call more than once.
  void stop(StopMode mode = StopMode::stop);

  // The heartbeat's details.
  Json health_snapshot();

  // Writes segment_pipeline.json, updates the task row and rebuilds the session's
  // pipeline.json; a failed status also queues a failure diagnostic. `completed` with the
  // stage `no_clips` is stored in the task row as the status `no_clips`. Store and summary
  // errors are logged, never raised; a status file that cannot be written raises.
  void write_status(const std::filesystem::path& segment, const std::filesystem::path& session,
                    task_store::TaskStatus status, task_store::TaskStage stage,
                    const std::optional<std::string>& error = std::nullopt,
                    const Json& extra = Json::object());

  // The loaded speech model, loaded through the chains' loader on first use. Only the
  // preprocess worker calls it. Throws what the loader throws.
  speech_engine::SpeechEngine& speech_model();
  // Records a recognition, so the idle release counts from now.
  void mark_speech_model_used();
  bool speech_model_loaded() const;

  const Json& config() const { return config_; }
  const logging::Logger& logger() const { return logger_; }
  task_store::TaskStore& store() { return *store_; }
  bool accepting_jobs();

 private:
  template <typename Job>
  class JobQueue {
   public:
    void put(std::optional<Job> job);
    // The next entry (nullopt inside = stop marker); empty when none came within `timeout`.
    std::optional<std::optional<Job>> get(std::optional<std::chrono::milliseconds> timeout);
    std::size_t size();
    // Drops every job not yet taken, keeping stop markers; the jobs dropped.
    std::vector<Job> drop_jobs();

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<Job>> entries_;
  };

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> alive;
    bool is_alive() const { return alive && alive->load(); }
  };

  void start_worker(Worker& worker, std::string_view name, void (SegmentProcessingQueue::*body)());
  void preprocess_loop();
  void render_loop();
  void supervisor_loop();
  void intake_loop();
  // The gate's answer per session within one scan.
  using SessionReviews = std::map<std::string, std::optional<intake_review::IntakeStatus>>;
  // Whether a scan may queue `segment`: it holds media up to the processing line and, while
  // the gate is on, its session was accepted. The gate is asked once per session and scan,
  // naming the first segment that holds media, so no preview is cut from a file of headers
  // only; a session whose previews are still to be made, or that holds a segment ffprobe gave
  // no answer for, is added to `unsettled`, so the next scan looks at it again.
  bool scan_admits(const std::filesystem::path& segment, const std::filesystem::path& session,
                   SessionReviews& reviews, std::set<std::string>& unsettled);
  // The gate's status for the session as it stands, without waiting: nullopt while its
  // previews are still to be made, which are then handed to the intake worker once.
  std::optional<intake_review::IntakeStatus> intake_status(const std::filesystem::path& segment,
                                                           const std::filesystem::path& session,
                                                           SubmitOptions options);
  std::vector<IntakeJob> drop_intake_jobs();
  void collect_retry_requests();
  void release_speech_model();
  void record_failure(const std::filesystem::path& segment, const std::filesystem::path& session,
                      const std::exception& error, std::string_view log_format);
  void forget(const std::filesystem::path& segment);
  bool intake_gate_on() const;
  // Ends the segment's row as without clips when it waits in the queue, with `reason`.
  void finish_waiting_row(const std::filesystem::path& segment,
                          const std::filesystem::path& session, const std::string& reason);
  // The segment's judgement, ready when the chains judge nothing.
  segment_check::SegmentCheck check_segment(const std::filesystem::path& segment);
  void settle_sessions(const std::map<std::string, std::string>& listed,
                       const std::set<std::string>& unsettled,
                       std::chrono::steady_clock::time_point now);

  Json config_;
  logging::Logger logger_;
  StageChains chains_;
  IntakeReview intake_review_;
  Timing timing_;
  const platform::Clock& clock_;
  std::unique_ptr<task_store::TaskStore> store_;
  std::unique_ptr<runtime_health::RuntimeHeartbeat> heartbeat_;

  JobQueue<PreprocessJob> preprocess_jobs_;
  JobQueue<RenderJob> render_jobs_;
  JobQueue<IntakeJob> intake_jobs_;
  // Sessions whose previews wait for or are on the intake worker.
  std::mutex intake_mutex_;
  std::set<std::string> intake_sessions_;
  // Previews refuse_new_work dropped: take_work_again asks for them again.
  std::vector<IntakeJob> set_aside_previews_;

  std::mutex known_mutex_;
  std::set<std::string> known_sources_;
  std::mutex exhausted_mutex_;
  std::set<std::string> last_exhausted_;
  // Sessions in which a recovery scan found nothing to queue, with the change stamp the scan
  // read before it looked: later scans skip their folders while the stamp stays and the entry
  // is younger than kSettledSessionLifetime (which bounds how long a file dropped in by hand,
  // which nobody announces, waits). Touched only under scan_mutex_.
  struct SettledSession {
    std::string stamp;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, SettledSession> settled_sessions_;
  // Segments a scan found ffprobe silent about, looked at again after a growing wait.
  segment_check::CheckRetries scan_retries_;
  // The segments the scans kept aside (too short, no media), each said in the log once: a
  // monitor that left its last segments to this owner has not said it.
  std::set<std::string> kept_aside_told_;
  // One recovery scan at a time: the owner's own scans and the supervisor thread's share the
  // members above.
  std::mutex scan_mutex_;

  std::mutex worker_mutex_;
  Worker preprocess_worker_;
  Worker render_worker_;
  Worker supervisor_;
  Worker intake_worker_;

  std::mutex lifecycle_mutex_;
  std::condition_variable stop_changed_;
  bool accepting_ = false;
  bool stop_requested_ = false;
  // stop_requested_ for the intake worker's FFmpeg run, which asks without the lifecycle lock.
  std::atomic<bool> stopping_{false};
  // abandon_waiting_jobs was called: the workers take no further job.
  std::atomic<bool> abandoned_{false};
  // take_work_again was called: the owner scans what it hands over itself.
  std::atomic<bool> periodic_scans_ended_{false};
  std::mutex shutdown_mutex_;
  std::atomic<bool> stopped_{true};

  mutable std::mutex model_mutex_;
  std::unique_ptr<speech_engine::SpeechEngine> model_;
  std::optional<std::chrono::steady_clock::time_point> model_last_used_;
};

}  // namespace vosketra::processing_queue
