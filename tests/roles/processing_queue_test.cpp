/*
 * Runs the background queue that turns recorded segments into clips, with small scripted chains in
 * place of the media work. A test builds a segment on disk, starts a queue, hands the segment over
 * or lets a recovery scan find it, waits for the worker threads to settle, and then reads the
 * status file, the task row and the log. Latches hold a worker at a known point and a hand-moved
 * monotonic clock stands for elapsed time, so the order of events does not rest on sleeping. The
 * later tests cover the intake gate, whose previews are made apart from the processing jobs, and
 * the ways a stop treats work that is waiting or under way.
 */
#include "roles/processing_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/account_session.hpp"
#include "config/tree_changes.hpp"
#include "fakes/fake_cloud.hpp"
#include "review/intake_review.hpp"
#include "roles/runtime_health.hpp"
#include "roles/stage_chains.hpp"
#include "roles/task_queue.hpp"
#include "speech/analyzer.hpp"
#include "support/captured_log.hpp"
#include "support/config_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/final_clips.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::processing_queue {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::eventually;

// A wall clock that is real and a monotonic clock a test moves by hand; safe from any thread.
class MovableClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    // Counted so that a test can tell that a worker has looked at the clock again since the time
    // was moved. It is mutable because monotonic() is const.
    ++monotonic_reads;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(offset_seconds.load()));
  }
  // Atomic because the test thread moves it while the queue's threads read it. It starts at 1000
  // seconds, and the tests only add to it.
  std::atomic<long long> offset_seconds{1000};
  mutable std::atomic<int> monotonic_reads{0};
};

// Holds a chain until the test opens it.
class Latch {
 public:
  // Once the latch is open a later wait() returns at once, since open_ is not set back. One latch
  // can therefore hold the first job and let the following ones straight through.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The count is not lowered when a waiter leaves, so this stays true after the first arrival,
  // even once the latch has been opened.
  bool someone_waits() {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Does no speech work and only counts releases. The counter belongs to the test and is reached by
// pointer, because the queue owns the model and may destroy it; the counter must outlive the
// queue.
class FakeModel : public speech_engine::SpeechEngine {
 public:
  explicit FakeModel(std::atomic<int>* released) : released_(released) {}
  Json transcribe(const fs::path&, const Json&) override { return Json::object(); }
  void release(const logging::Logger&) override { ++*released_; }

 private:
  std::atomic<int>* released_;
};

TEST(DurableFinalCount, OnlyCompletedFinalsOnDiskWithAPassedReportCount) {
  testing::TempDir dir;
  const fs::path clips = dir.path() / "clips" / "segment_0001";
  const fs::path video = dir.path() / "final.mp4";
  testing::write_file(video, "video");
  EXPECT_EQ(durable_final_count(clips), 0);
  // Writes the record of one finished clip, applies the changes to it and, unless the report text
  // is empty, puts a quality report beside it. The report's name is the record's stem followed by
  // ".qc.json".
  auto final_with = [&](int id, const std::string& report, const Json& changes = Json::object()) {
    const fs::path record = testing::write_final_clip(clips, id, video);
    testing::amend_json(record, changes);
    if (!report.empty()) {
      utils::write_json(record.parent_path() / (record.stem().string() + ".qc.json"),
                        Json{{"status", report}});
    }
    return record;
  };
  // Only the first record meets all the conditions. The others each miss one: the report failed,
  // there is no report, the video is gone, the record's own status is failed, the video path is a
  // number, or the record is an array and not an object.
  final_with(1, "passed");
  final_with(2, "failed");
  final_with(3, "");
  final_with(4, "passed", {{"output_video", (dir.path() / "gone.mp4").string()}});
  final_with(5, "passed", {{"status", "failed"}});
  final_with(6, "passed", {{"output_video", 7}});
  testing::write_file(final_with(7, "passed"), "[]");
  EXPECT_EQ(durable_final_count(clips), 1);
}

// Gives each test its own data root, configuration, captured log and clock. Queues are locals of
// the test bodies, so they are gone before these members are. Tests alter config_ before they
// build the queue from it.
class ProcessingQueueTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    config_ = testing::valid_config();
    // Most tests are about processing, so the intake gate is off here and a submission becomes a
    // task directly. The tests of the gate switch it back on.
    config_["automation"]["require_recording_confirmation"] = false;
    std::tie(logger_, log_) = CapturedLog::make();
  }

  fs::path recordings() const { return root_.path() / "Recordings"; }

  // recordings/<anchor>/<date>/<session>/segments/<name>, a few non-empty bytes.
  fs::path make_segment(const std::string& session, const std::string& name) {
    const fs::path path = recordings() / "主播" / "2026-12-14" / session / "segments" / name;
    fs::create_directories(path.parent_path());
    testing::write_file(path, "segment bytes");
    return path;
  }

  // Goes up two levels, past the file and its "segments" folder: .../s/segments/segment_0001.mkv
  // gives .../s.
  static fs::path session_of(const fs::path& segment) {
    return segment.parent_path().parent_path();
  }

  // Reads the file the queue keeps per segment, in a folder named after the file's stem:
  // segment_0001.mkv has its own under processed/segment_0001.
  static Json status_file(const fs::path& segment) {
    return utils::read_optional_json_object(session_of(segment) / "processed" / segment.stem() /
                                            kSegmentStatusName);
  }

  // Chains whose preprocessing counts its runs and marks the segment completed.
  static StageChains counting_chains(std::atomic<int>& runs) {
    // The counter is captured by reference and has to live longer than the queue. The empty
    // optional returned says that there is nothing to render; a number would pass the segment on
    // to the render chain.
    StageChains chains;
    chains.preprocess = [&runs](SegmentProcessingQueue& queue, const PreprocessJob& job) {
      ++runs;
      queue.write_status(job.segment, job.session, task_store::TaskStatus::completed,
                         task_store::TaskStage::completed);
      return std::optional<int>();
    };
    return chains;
  }

  // A review that never looks at the queue's stop.
  using PlainReview = std::function<Json(const fs::path& session, const fs::path& segment)>;
  std::unique_ptr<SegmentProcessingQueue> make_queue(StageChains chains,
                                                     PlainReview review = nullptr) {
    // Left empty when the test gives no review, so the queue then has no review function at all.
    IntakeReview asked;
    if (review) {
      asked = [review](const fs::path& session, const fs::path& segment, const StopQuestion&) {
        return review(session, segment);
      };
    }
    return make_queue_asking(std::move(chains), std::move(asked));
  }
  std::unique_ptr<SegmentProcessingQueue> make_queue_asking(StageChains chains,
                                                            IntakeReview review) {
    Timing timing;
    timing.supervisor_wait = std::chrono::hours(1);  // only stop wakes it; scans are called
    timing.poll_period = std::chrono::milliseconds(20);
    // The clock holds atomics and cannot be copied, so the queue works on the fixture's own
    // object, and moving offset_seconds reaches a queue that is already running.
    return std::make_unique<SegmentProcessingQueue>(config_, logger_, std::move(chains),
                                                    std::move(review), timing, clock_);
  }

  // Writes the session's review state as the gate stores it; returns it.
  static Json store_review(const fs::path& session, const std::string& status) {
    const Json state = {{"status", status}, {"samples", Json::array()}};
    utils::write_json(session / intake_review::kStateFileName, state);
    return state;
  }
  static std::string stored_review(const fs::path& session) {
    // Gives an empty text when no review has been stored, which the tests use as the sign that no
    // previews were settled.
    return utils::read_optional_json_object(session / intake_review::kStateFileName)
        .value("status", "");
  }

  // Opens its own connection to the task database, so it works whether the queue is running,
  // stopped or gone. A null result means that the segment has no task at all, and several tests
  // check just that.
  Json task_row(const fs::path& segment) {
    task_store::TaskStore store(task_queue::task_database_path(config_));
    for (const Json& row : store.for_session(session_of(segment))) {
      if (row.value("source", "") == segment.string()) {
        return row;
      }
    }
    return Json();
  }

  // All three numbers have to be zero. A chain's run counter rises at the start of the job, so
  // tests wait for this as well before they read what the job left behind.
  bool idle(SegmentProcessingQueue& queue) {
    const Json health = queue.health_snapshot();
    return health["known_tasks"] == 0 && health["preprocess_queue_size"] == 0 &&
           health["render_queue_size"] == 0;
  }

  // Compares whole messages at whatever level, so the result shows how often something was said.
  // logged_containing is the one to use for messages with paths in them.
  int count_logged(const std::string& text) {
    int count = 0;
    for (const auto& [level, message] : log_->records()) {
      count += message == text ? 1 : 0;
    }
    return count;
  }

  bool logged_containing(const std::string& text) {
    for (const auto& [level, message] : log_->records()) {
      if (message.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  Json config_;
  logging::Logger logger_;
  std::shared_ptr<CapturedLog> log_;
  MovableClock clock_;
};

TEST(StageLabelTest, MapsStoredStagesToTheirLabels) {
  // The last rows fix the edges: an empty stage has a label of its own, while "waiting" and a
  // stage unknown to the table come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"post_process", "媒体预处理"},  {"transcription", "字幕转写"},
      {"correction", "字幕校正"},      {"analysis", "内容分析"},
      {"cutting", "自动切片"},         {"rendering", "成片渲染"},
      {"quality_control", "成片质检"}, {"opening_review", "片头复核"},
      {"publishing", "发布"},          {"", "预处理"},
      {"waiting", "waiting"},          {"step_from_a_later_version", "step_from_a_later_version"},
  };
  for (const auto& [stage, label] : cases) {
    EXPECT_EQ(stage_label(stage), label) << stage;
  }
}

TEST_F(ProcessingQueueTest, AThrowingChainIsRecordedAsTheStageFailure) {
  struct Case {
    bool in_render;
    std::string stage;
    std::string expected_error;
    std::string log_prefix;
  };
  // One failure in a named preprocessing stage, one before the chain has written a stage, and one
  // in rendering. The label goes in front of the error type and its text; "waiting" has no label,
  // so it appears as it is.
  const std::vector<Case> cases = {
      {false, "post_process", "媒体预处理失败（SegmentProcessingError）：坏了", "分段预处理失败："},
      {false, "waiting", "waiting失败（SegmentProcessingError）：坏了", "分段预处理失败："},
      {true, "cutting", "自动切片失败（SegmentProcessingError）：坏了", "分段渲染失败："},
  };
  int index = 0;
  for (const Case& test_case : cases) {
    const fs::path segment = make_segment("session_" + std::to_string(index++), "segment_0001.mkv");
    StageChains chains;
    chains.preprocess = [&](SegmentProcessingQueue& queue, const PreprocessJob& job) {
      // For the render case preprocessing succeeds and returns 2. The render chain must then see 2
      // as the job's clip count, and the failure happens there.
      if (test_case.in_render) {
        queue.write_status(job.segment, job.session, task_store::TaskStatus::queued,
                           task_store::TaskStage::render_waiting);
        return std::optional<int>(2);
      }
      // For "waiting" the chain writes nothing, so the stage set when the segment was submitted is
      // still the current one when it throws.
      if (test_case.stage != "waiting") {
        queue.write_status(job.segment, job.session, task_store::TaskStatus::processing,
                           *task_store::parse_task_stage(test_case.stage));
      }
      throw SegmentProcessingError("坏了");
    };
    chains.render = [&](SegmentProcessingQueue& queue, const RenderJob& job) {
      EXPECT_EQ(job.clip_count, 2);
      queue.write_status(job.segment, job.session, task_store::TaskStatus::processing,
                         *task_store::parse_task_stage(test_case.stage));
      throw SegmentProcessingError("坏了");
    };
    auto queue = make_queue(chains);
    queue->start();
    ASSERT_TRUE(queue->submit(segment, session_of(segment)));
    ASSERT_TRUE(eventually([&] { return idle(*queue); }));
    queue->stop();

    const Json status = status_file(segment);
    // Both status and stage turn to "failed", so the place where the work stopped would be lost
    // but for failed_stage, which is checked in the file and in the row.
    EXPECT_EQ(status["status"], "failed") << test_case.stage;
    EXPECT_EQ(status["stage"], "failed");
    EXPECT_EQ(status["error"], test_case.expected_error);
    EXPECT_EQ(status["schema_version"], 1);
    EXPECT_EQ(status["source"], segment.string());
    const Json row = task_row(segment);
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], test_case.expected_error);
    // Where it stopped stays beside the row's `failed`, for the seller's words.
    EXPECT_EQ(row["details"]["failed_stage"], test_case.stage);
    EXPECT_EQ(status["failed_stage"], test_case.stage);
    EXPECT_TRUE(logged_containing(test_case.log_prefix + segment.string() + " | " +
                                  test_case.expected_error));
    EXPECT_TRUE(fs::exists(session_of(segment) / "pipeline.json"));
  }
}

// A stage that fails with the cloud's own long words (every chat answered 500 with 8 KB of
// Chinese): each retry logs them, the failure is logged and kept in the status file and the
// task row, every one cut as a live page's text is.
TEST_F(ProcessingQueueTest, ACloudFailureOfAnyLengthIsLoggedAndStoredCut) {
  // Points the user's configuration folder into the test's own root before the account session is
  // saved.
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (root_.path() / "xdg").string()};
  testing::FakeCloud cloud;
  testing::LocalCloudEnv cloud_env{cloud};
  account_session::save_session(cloud.sign_in("u1"));
  std::string message;
  // size() counts bytes. The sentence has 24 characters of three bytes each, 72 in all, so the
  // loop ends after 114 rounds with 8208 bytes.
  while (message.size() < 8192) {
    message += "上游模型服务暂时繁忙，请求未能完成，请稍后重试。";
  }
  cloud.set_reply("POST", "/v1/ai/chat", testing::CloudReply::error(500, message));
  Json settings = config_;
  settings["commercial"] = {{"mode", "ostrak_cloud"}};
  // Three attempts give the three requests counted below. Falling back to local rules is off, so
  // the failure reaches the queue.
  settings["analysis"] = {{"provider", "doubao"},
                          {"model", "doubao-seed-pro"},
                          {"retry_attempts", 3},
                          {"max_output_tokens", 4000},
                          {"maximum_clips_per_segment", 3},
                          {"minimum_score", 70},
                          {"fallback_to_local_rules", false}};
  testing::ScriptedTime time;
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue& queue, const PreprocessJob& job) {
    queue.write_status(job.segment, job.session, task_store::TaskStatus::processing,
                       task_store::TaskStage::analysis);
    const fs::path transcript = job.session / "processed" / job.segment.stem() / "transcript.json";
    Json lines = Json::array();
    // Thirty lines of ten seconds each make a transcript of 300 seconds.
    for (int i = 0; i < 30; ++i) {
      lines.push_back({{"start", i * 10}, {"end", i * 10 + 10}, {"text", "这款口红颜色很好看"}});
    }
    testing::write_file(transcript, json_text::dump_pretty(Json{{"segments", lines}}));
    analyzer::analyze_transcript(transcript, settings, logger_, {}, std::nullopt, {&time, &time});
    return std::optional<int>();
  };
  const fs::path segment = make_segment("session_cloud", "segment_0001.mkv");
  auto queue = make_queue(chains);
  queue->start();
  ASSERT_TRUE(queue->submit(segment, session_of(segment)));
  ASSERT_TRUE(eventually([&] { return idle(*queue); }));
  queue->stop();

  EXPECT_EQ(cloud.requests_for("POST", "/v1/ai/chat").size(), 3u);
  const std::string head = text::cut(message, 100);
  std::size_t carrying = 0;
  // The bound holds for every record of the run, not just for the failure. The 200 allowed on top
  // leaves room for the words a message puts around the cut text.
  for (const auto& [level, line] : log_->records()) {
    EXPECT_LE(text::length(line), logging::kMaxLoggedTextLength + 200) << text::cut(line, 100);
    carrying += line.find(head) != std::string::npos ? 1 : 0;
  }
  // Three attempts and the recorded failure make four lines that carry the start of the cloud's
  // message.
  EXPECT_GE(carrying, 4u) << "each attempt and the stage's failure name the cloud's words";
  const std::string stored = status_file(segment).value("error", "");
  EXPECT_NE(stored.find(head), std::string::npos) << stored;
  // The 40 on top is room for the stage label and error type in front of the cut message. The task
  // row below gets no such room: its text must stay within the limit as a whole.
  EXPECT_LE(text::length(stored), logging::kMaxLoggedTextLength + 40);
  const std::string row = task_row(segment).value("error", "");
  EXPECT_NE(row.find(text::cut(head, 40)), std::string::npos);
  EXPECT_LE(text::length(row), logging::kMaxLoggedTextLength);
}

TEST_F(ProcessingQueueTest, SubmitRefusesMissingDuplicateAndLateSegments) {
  const fs::path segment = make_segment("s", "segment_0001.mkv");
  // Keeps the first job on the worker, so the queue is still busy when the duplicate arrives and
  // still stopping when the late segment does.
  Latch latch;
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue&, const PreprocessJob&) {
    latch.wait();
    return std::optional<int>();
  };
  auto queue = make_queue(chains);
  EXPECT_FALSE(queue->submit(segment, session_of(segment)));  // not started yet
  queue->start();
  EXPECT_FALSE(
      queue->submit(session_of(segment) / "segments" / "segment_0009.mkv", session_of(segment)));
  EXPECT_TRUE(logged_containing("忽略不存在的录播分段："));
  ASSERT_TRUE(queue->submit(segment, session_of(segment)));
  EXPECT_EQ(status_file(segment)["status"], "queued");
  EXPECT_EQ(status_file(segment)["stage"], "waiting");
  // The worker may take the job before or after the waiting jobs are counted, so the message may
  // say 1 or 0. Adding the two counts asks for exactly one message in either form.
  EXPECT_EQ(count_logged("分段已进入后台队列：segment_0001.mkv | 等待1个") +
                count_logged("分段已进入后台队列：segment_0001.mkv | 等待0个"),
            1);
  EXPECT_FALSE(queue->submit(segment, session_of(segment)));
  ASSERT_TRUE(eventually([&] { return latch.someone_waits(); }));
  // The stop runs on a thread of its own because the chain is still held. The latch must be opened
  // before the join, or a stop waiting for that worker would keep the test there for ever.
  std::thread stopper([&] { queue->stop(); });
  ASSERT_TRUE(eventually([&] { return !queue->accepting_jobs(); }));
  const fs::path late = make_segment("s", "segment_0002.mkv");
  EXPECT_FALSE(queue->submit(late, session_of(late)));
  EXPECT_EQ(count_logged("流水线正在安全停止，拒绝接收新分段：segment_0002.mkv"), 1);
  latch.open();
  stopper.join();
}

// With a limit of 2 the submission is the first attempt and the first scan the second. Later scans
// queue nothing, but a retry asked for by hand still runs a third time.
TEST_F(ProcessingQueueTest, RetriesStopAtTheLimitWithOneWarningAndAManualRetryRunsOnceMore) {
  config_["automation"]["automatic_retry_max_attempts"] = 2;
  const fs::path segment = make_segment("s", "segment_0001.mkv");
  std::atomic<int> runs{0};
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue& queue,
                          const PreprocessJob& job) -> std::optional<int> {
    ++runs;
    queue.write_status(job.segment, job.session, task_store::TaskStatus::processing,
                       task_store::TaskStage::post_process);
    throw SegmentProcessingError("坏了");
  };
  auto queue = make_queue(chains);
  queue->start();
  ASSERT_TRUE(queue->submit(segment, session_of(segment)));
  // Both conditions are needed: runs becomes 1 when the chain begins, while idle shows that the
  // failure has been dealt with. A scan between the two would meet a job that is still running.
  ASSERT_TRUE(eventually([&] { return runs == 1 && idle(*queue); }));
  EXPECT_EQ(queue->recover_incomplete(), 1);  // one attempt used of two
  ASSERT_TRUE(eventually([&] { return runs == 2 && idle(*queue); }));
  EXPECT_EQ(task_row(segment)["attempts"], 2);

  const std::string exhausted =
      "1个失败分段已达到自动重试上限（2次），已停止自动重试，可在任务列表中手动重试";
  // Two scans in a row, since the warning about used-up attempts is to be given once and not with
  // each scan.
  EXPECT_EQ(queue->recover_incomplete(), 0);
  EXPECT_EQ(queue->recover_incomplete(), 0);
  EXPECT_EQ(count_logged(exhausted), 1);
  EXPECT_EQ(runs, 2);

  // No scan is called after this: the running queue notices the request in the store by itself.
  queue->store().request_retry(segment);
  ASSERT_TRUE(eventually([&] { return runs == 3 && idle(*queue); }));
  EXPECT_EQ(task_row(segment)["attempts"], 3);
  queue->stop();
}

TEST_F(ProcessingQueueTest, ARetryRequestOnANoClipsTaskReanalysesWithForce) {
  const fs::path segment = make_segment("s", "segment_0001.mkv");
  std::mutex mutex;
  // Written on the worker thread and read by the test while it waits, hence the mutex. The final
  // comparison needs no lock because the queue has been stopped.
  std::vector<bool> forced;
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue& queue, const PreprocessJob& job) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      forced.push_back(job.force_analysis);
    }
    queue.write_status(job.segment, job.session, task_store::TaskStatus::completed,
                       task_store::TaskStage::no_clips);
    return std::optional<int>();
  };
  auto queue = make_queue(chains);
  queue->start();
  ASSERT_TRUE(queue->submit(segment, session_of(segment)));
  ASSERT_TRUE(eventually([&] { return task_row(segment)["status"] == "no_clips"; }));
  // A plain submission of a task that ended without clips is refused, so the second run below can
  // only come from the retry request, and that one carries the force flag.
  EXPECT_FALSE(queue->submit(segment, session_of(segment)));  // finished, not forced
  queue->store().request_retry(segment);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return forced.size() == 2;
  }));
  queue->stop();
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
}

// The scan an ending owner makes for what the other monitors left: a segment that failed is
// not tried again (no automatic retry while the seller waits for the end), and the session
// whose segments the owner handed over itself is passed over (its short ones were kept aside).
TEST_F(ProcessingQueueTest, AScanOfWhatWasNeverBegunRetriesNothingAndPassesOverSkippedSessions) {
  const fs::path failed = make_segment("s1", "segment_0001.mkv");
  const fs::path fresh = make_segment("s2", "segment_0001.mkv");
  std::atomic<int> runs{0};
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue& queue,
                          const PreprocessJob& job) -> std::optional<int> {
    ++runs;
    // Only the segment from s1 fails; any other that is run completes. The one chain can so leave
    // a failed task beside finished ones.
    if (job.segment == failed) {
      queue.write_status(job.segment, job.session, task_store::TaskStatus::processing,
                         task_store::TaskStage::post_process);
      throw SegmentProcessingError("坏了");
    }
    queue.write_status(job.segment, job.session, task_store::TaskStatus::completed,
                       task_store::TaskStage::completed);
    return std::nullopt;
  };
  auto queue = make_queue(chains);
  queue->start();
  ASSERT_TRUE(queue->submit(failed, session_of(failed)));
  ASSERT_TRUE(eventually([&] { return runs == 1 && queue->idle(); }));
  const fs::path skipped = make_segment("s3", "segment_0001.mkv");

  // Three sessions could be taken: s1 has already had its attempt, s3 is named as skipped, and
  // only s2 is left to be queued.
  EXPECT_EQ(queue->recover_incomplete(
                {.not_begun_only = true, .skipped_sessions = {session_of(skipped)}}),
            1);
  EXPECT_FALSE(queue->idle());
  ASSERT_TRUE(eventually([&] { return runs == 2 && queue->idle(); }));
  EXPECT_EQ(task_row(fresh)["status"], "completed");
  EXPECT_EQ(task_row(failed)["attempts"], 1);
  EXPECT_TRUE(task_row(skipped).is_null());
  EXPECT_EQ(queue->recover_incomplete({.not_begun_only = true}), 1);  // the skipped session's
  ASSERT_TRUE(eventually([&] { return runs == 3 && queue->idle(); }));
  // The failed segment has used one attempt, which is below the default limit, so a scan without
  // the restriction picks it up.
  EXPECT_EQ(queue->recover_incomplete(), 1);  // a full scan retries the failed one
  queue->stop();
}

TEST_F(ProcessingQueueTest, RowsLeftProcessingByAKilledProcessAreRecoveredAtStart) {
  const fs::path segment = make_segment("s", "segment_0001.mkv");
  {
    // A store of its own writes the row and is closed before the queue exists, as if an earlier
    // process had died in the middle of transcription.
    task_store::TaskStore store(task_queue::task_database_path(config_));
    store.update(segment, session_of(segment), task_store::TaskStatus::processing,
                 task_store::TaskStage::transcription);
  }
  std::atomic<int> runs{0};
  const StageChains chains = counting_chains(runs);
  auto queue = make_queue(chains);
  // start() only turns the stale row back into a queued one with the stage "recovery_waiting". The
  // segment runs when the scan below submits it.
  queue->start();
  EXPECT_EQ(count_logged("发现1个上次中断任务，准备自动恢复"), 1);
  const Json row = task_row(segment);
  EXPECT_EQ(row["status"], "queued");
  EXPECT_EQ(row["stage"], "recovery_waiting");
  EXPECT_EQ(row["error"], "上次运行中断，等待自动恢复");
  EXPECT_EQ(queue->recover_incomplete(), 1);
  EXPECT_EQ(count_logged("已恢复1个未完成录播分段"), 1);
  ASSERT_TRUE(eventually([&] { return runs == 1 && idle(*queue); }));
  queue->stop();
  EXPECT_EQ(task_row(segment)["status"], "completed");
}

TEST_F(ProcessingQueueTest, RecoveryScanSkipsWhatIsFinishedOrStillBeingWritten) {
  std::atomic<int> runs{0};
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue&, const PreprocessJob&) {
    ++runs;
    return std::optional<int>();
  };
  // Each case: a session with one prepared segment; whether the scan picks it up.
  struct Case {
    std::string name;
    std::function<void(const fs::path& segment)> prepare;
    bool recovered;
  };
  // A completed status file, a final clip, or an analysis with zero clips each mark a segment as
  // finished, even without a task row. The newest segment of a session that is recording may still
  // be growing, and an empty file holds nothing to process.
  const std::vector<Case> cases = {
      {"plain", [](const fs::path&) {}, true},
      {"completed status",
       [](const fs::path& s) {
         testing::write_file(session_of(s) / "processed" / s.stem() / kSegmentStatusName,
                             R"({"status": "completed"})");
       },
       false},
      {"final clip",
       [](const fs::path& s) {
         testing::write_file(session_of(s) / "clips" / s.stem() / "final" / "clip_01_final.mp4",
                             "x");
       },
       false},
      {"analysis without clips",
       [](const fs::path& s) {
         testing::write_file(session_of(s) / "processed" / s.stem() / "analysis.json",
                             R"({"status": "completed", "clip_count": 0})");
       },
       false},
      {"newest while recording",
       [](const fs::path& s) {
         testing::write_file(session_of(s) / "session.json", R"({"status": "recording"})");
       },
       false},
      {"empty file", [](const fs::path& s) { testing::write_file(s, ""); }, false},
  };
  for (const Case& test_case : cases) {
    testing::TempDir fresh;
    // A new recordings folder for each case, set before the queue is built, so its scan cannot
    // meet the segments of the case before.
    config_["paths"]["recordings"] = (fresh.path() / "Recordings").string();
    const fs::path segment =
        fresh.path() / "Recordings" / "a" / "d" / "s" / "segments" / "segment_0001.mkv";
    fs::create_directories(segment.parent_path());
    testing::write_file(segment, "bytes");
    test_case.prepare(segment);
    runs = 0;
    auto queue = make_queue(chains);
    queue->start();
    EXPECT_EQ(queue->recover_incomplete(), test_case.recovered ? 1 : 0) << test_case.name;
    // A drain finishes what was queued before it returns, so the run count can be read without
    // waiting.
    queue->stop(StopMode::drain);
    EXPECT_EQ(runs, test_case.recovered ? 1 : 0) << test_case.name;
  }
}

// A session the scan found finished is not read again until a writer announces a change in it,
// or until it has been trusted for kSettledSessionLifetime; a session being recorded is always
// read (another monitor's segments announce nothing).
TEST_F(ProcessingQueueTest, TheScanLooksAgainIntoAFinishedSessionOnceAChangeIsAnnounced) {
  std::atomic<int> runs{0};
  const StageChains chains = counting_chains(runs);
  const fs::path finished = make_segment("finished", "segment_0001.mkv");
  testing::write_file(session_of(finished) / "processed" / "segment_0001" / kSegmentStatusName,
                      R"({"status": "completed"})");
  const fs::path live = make_segment("live", "segment_0001.mkv");
  testing::write_file(session_of(live) / "session.json", R"({"status": "recording"})");
  auto queue = make_queue(chains);
  queue->start();
  // Finds nothing in either session: one is finished, and the other's single segment is the newest
  // of a live recording. From here on the finished session is trusted and not read again.
  EXPECT_EQ(queue->recover_incomplete(), 0);

  // Dropped in by hand: nobody announces it, so the finished session waits.
  make_segment("finished", "segment_0002.mkv");
  make_segment("live", "segment_0002.mkv");
  // In the live session the second segment has made the first one eligible. The finished session
  // also has a new segment, but the result of 1 shows that it was not looked into.
  EXPECT_EQ(queue->recover_incomplete(), 1);  // the live's first segment, now finished
  ASSERT_TRUE(eventually([&] { return runs == 1 && idle(*queue); }));
  EXPECT_EQ(queue->recover_incomplete(), 0);

  tree_changes::announce_session_change(session_of(finished));
  // The announcement makes the scan read the finished session again, and it finds the segment
  // added by hand earlier.
  EXPECT_EQ(queue->recover_incomplete(), 1);
  ASSERT_TRUE(eventually([&] { return runs == 2 && idle(*queue); }));

  // Unannounced edits are seen once the trust runs out.
  EXPECT_EQ(queue->recover_incomplete(), 0);  // settles the session again
  make_segment("finished", "segment_0003.mkv");
  EXPECT_EQ(queue->recover_incomplete(), 0);
  // Exactly the lifetime is added, so this also fixes the boundary: a session trusted for that
  // long is due to be read again.
  clock_.offset_seconds += kSettledSessionLifetime.count();
  EXPECT_EQ(queue->recover_incomplete(), 1);
  ASSERT_TRUE(eventually([&] { return runs == 3 && idle(*queue); }));
  queue->stop();
}

TEST_F(ProcessingQueueTest, RecoveryQueuesNoMoreThanItsLimit) {
  config_["automation"]["recovery_max_segments"] = 2;
  for (const char* name : {"segment_0001.mkv", "segment_0002.mkv", "segment_0003.mkv"}) {
    make_segment("s", name);
  }
  std::atomic<int> runs{0};
  const StageChains chains = counting_chains(runs);
  auto queue = make_queue(chains);
  queue->start();
  // Three segments are waiting and the limit is 2. The third gets no task row either, as the count
  // of rows at the end shows, and is left to a later scan.
  EXPECT_EQ(queue->recover_incomplete(), 2);
  ASSERT_TRUE(eventually([&] { return runs == 2 && idle(*queue); }));
  queue->stop();
  task_store::TaskStore store(task_queue::task_database_path(config_));
  EXPECT_EQ(store.for_session(recordings() / "主播" / "2026-12-14" / "s").size(), 2u);
}

// Without a whole number for the limit a failing segment gets three attempts in all.
TEST_F(ProcessingQueueTest, TheDefaultRetryLimitIsThreeAttempts) {
  std::atomic<int> runs{0};
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue& queue,
                          const PreprocessJob& job) -> std::optional<int> {
    ++runs;
    queue.write_status(job.segment, job.session, task_store::TaskStatus::processing,
                       task_store::TaskStage::post_process);
    throw SegmentProcessingError("坏了");
  };
  // Absent, the text "2" and null. The text matters most: if it were read as a number, the segment
  // would stop after two attempts.
  for (const std::optional<Json>& limit :
       {std::optional<Json>(), std::optional<Json>("2"), std::optional<Json>(Json(nullptr))}) {
    SCOPED_TRACE(limit ? limit->dump() : "absent");
    testing::TempDir fresh;
    config_["paths"]["recordings"] = (fresh.path() / "Recordings").string();
    // Erased first, so that "absent" really means absent and not the value of the fixture or of
    // the round before.
    config_["automation"].erase("automatic_retry_max_attempts");
    if (limit) {
      config_["automation"]["automatic_retry_max_attempts"] = *limit;
    }
    const fs::path segment =
        fresh.path() / "Recordings" / "a" / "d" / "s" / "segments" / "segment_0001.mkv";
    fs::create_directories(segment.parent_path());
    testing::write_file(segment, "bytes");
    runs = 0;
    auto queue = make_queue(chains);
    queue->start();
    ASSERT_TRUE(queue->submit(segment, session_of(segment)));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_TRUE(eventually([&] { return runs == attempt && idle(*queue); })) << attempt;
      // The scans after attempts 1 and 2 queue the segment again; the one after attempt 3 must
      // not.
      EXPECT_EQ(queue->recover_incomplete(), attempt < 3 ? 1 : 0) << attempt;
    }
    queue->stop();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(task_row(segment)["attempts"], 3);
  }
}

TEST_F(ProcessingQueueTest, TheScanSwitchesTurnRecoveryOff) {
  make_segment("s", "segment_0001.mkv");
  StageChains chains;
  chains.preprocess = [](SegmentProcessingQueue&, const PreprocessJob&) {
    return std::optional<int>();
  };
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"recover_incomplete_segments_on_start", false}, {"recovery_max_segments", 0}}) {
    // Replaces the whole section, so each switch is tried alone and the key of the previous round
    // is gone. One segment serves both rounds because neither of them processes it.
    config_["automation"] = Json{{"require_recording_confirmation", false}, {key, value}};
    auto queue = make_queue(chains);
    queue->start();
    EXPECT_EQ(queue->recover_incomplete(), 0) << key;
    queue->stop();
  }
}

TEST_F(ProcessingQueueTest, TheIntakeGateHoldsSegmentsUntilTheSessionIsAccepted) {
  config_["automation"]["require_recording_confirmation"] = true;
  const fs::path segment = make_segment("s", "segment_0001.mkv");
  std::atomic<int> runs{0};
  std::atomic<bool> accepted{false};
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue&, const PreprocessJob&) {
    ++runs;
    return std::optional<int>();
  };
  // The queue asks this for the state of the session. It stores what it returns, as the queue
  // decides from the stored file in later scans.
  auto queue = make_queue(chains, [&](const fs::path& session, const fs::path&) {
    return store_review(session, accepted ? "accepted" : "pending");
  });
  queue->start();
  // With the gate on, true means that the segment was taken over, not that it was queued: there is
  // no task row until the session is accepted.
  EXPECT_TRUE(queue->submit(segment, session_of(segment)));
  EXPECT_EQ(queue->recover_incomplete(), 0);
  // The review runs on another thread, so the test waits for its file. The scan after it reads
  // "pending" and must still hold the segment back.
  ASSERT_TRUE(eventually([&] { return stored_review(session_of(segment)) == "pending"; }));
  EXPECT_EQ(queue->recover_incomplete(), 0);
  EXPECT_TRUE(task_row(segment).is_null());
  accepted = true;
  store_review(session_of(segment), "accepted");
  tree_changes::announce_session_change(session_of(segment));  // as the acceptance does
  EXPECT_EQ(queue->recover_incomplete(), 1);
  ASSERT_TRUE(eventually([&] { return runs == 1 && idle(*queue); }));
  queue->stop();
}

// The previews take minutes on a long segment: the recorder that hands a segment over and the
// scans must not wait for them.
TEST_F(ProcessingQueueTest, PreviewsAreMadeOffTheHandOverAndAnAcceptedReviewQueuesTheSegment) {
  config_["automation"]["require_recording_confirmation"] = true;
  // In the accepted case one run is expected although two segments are handed over. The finished
  // review queues the segment it was asked about and leaves the other to a later scan.
  const struct Case {
    std::string name;
    std::optional<std::string> review;  // nullopt: the review throws
    int runs;
  } cases[] = {
      {"new review", "pending", 0},
      {"decided meanwhile", "accepted", 1},
      {"failing review", std::nullopt, 0},
  };
  for (const Case& item : cases) {
    const fs::path first = make_segment(item.name, "segment_0001.mkv");
    const fs::path second = make_segment(item.name, "segment_0002.mkv");
    const fs::path session = session_of(first);
    std::atomic<int> runs{0};
    std::atomic<int> reviews{0};
    Latch previews;
    auto queue = make_queue(counting_chains(runs), [&](const fs::path& asked, const fs::path&) {
      ++reviews;
      previews.wait();
      if (!item.review) {
        throw std::runtime_error("录播会话中没有有效视频分段");
      }
      return store_review(asked, *item.review);
    });
    queue->start();
    // The two submissions and the scan run on a thread of their own with a time limit, since the
    // fault looked for here would block the caller.
    auto hand_over = std::async(std::launch::async, [&] {
      return queue->submit(first, session) && queue->submit(second, session) &&
             queue->recover_incomplete() == 0;
    });
    // The outcome is kept and not asserted yet. A future from std::async waits in its destructor,
    // so leaving the test while the previews are still held would hang it; the latch has to be
    // opened first.
    const bool returned = hand_over.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The hand-over only queues the previews; their worker picks them up in its own time.
    EXPECT_TRUE(eventually([&] { return previews.someone_waits(); }))
        << item.name << ": the previews were never asked for";
    previews.open();
    ASSERT_TRUE(returned) << item.name << ": the hand-over waited for the previews";
    EXPECT_TRUE(hand_over.get()) << item.name;
    if (item.runs > 0) {
      ASSERT_TRUE(eventually([&] { return runs == item.runs && idle(*queue); })) << item.name;
    }
    queue->stop();
    // Two submissions and a scan for the same session lead to one review, not three.
    EXPECT_EQ(reviews, 1) << item.name;
    EXPECT_EQ(runs, item.runs) << item.name;
    EXPECT_EQ(task_row(first).is_null(), item.runs == 0) << item.name;
    EXPECT_TRUE(task_row(second).is_null()) << item.name;
    // An exception from the review ends in the log and not in the caller, whose submissions still
    // returned true.
    EXPECT_EQ(logged_containing("录播会话中没有有效视频分段"), !item.review) << item.name;
    fs::remove_all(session);  // the next case's scans see only their own session
  }
}

TEST_F(ProcessingQueueTest, DrainingStopFinishesEveryAcceptedJobAndTheHealthFileFollows) {
  std::vector<fs::path> segments;
  for (int i = 1; i <= 3; ++i) {
    segments.push_back(make_segment("s", "segment_000" + std::to_string(i) + ".mkv"));
  }
  Latch latch;
  std::atomic<int> rendered{0};
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue&, const PreprocessJob&) {
    latch.wait();
    // One clip to render for each segment, so the drain has to bring the jobs through both queues,
    // including render jobs that are created after the drain began.
    return std::optional<int>(1);
  };
  chains.render = [&](SegmentProcessingQueue& queue, const RenderJob& job) {
    queue.write_status(job.segment, job.session, task_store::TaskStatus::completed,
                       task_store::TaskStage::completed);
    ++rendered;
  };
  auto queue = make_queue(chains);
  const fs::path health = root_.path() / "runtime" / runtime_health::kPipelineHealthName;
  queue->start();
  // Reads the health file from disk and not the queue's own view, as another process would.
  // Without the file the state is an empty text.
  const auto state = [&] { return utils::read_optional_json_object(health).value("state", ""); };
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(utils::read_optional_json_object(health)["component"], "segment_pipeline");
  for (const fs::path& segment : segments) {
    ASSERT_TRUE(queue->submit(segment, session_of(segment)));
  }
  ASSERT_TRUE(eventually([&] { return latch.someone_waits(); }));
  // The first job is still held, so the drain cannot finish, and the test can catch the "draining"
  // state before it opens the latch.
  std::thread stopper([&] { queue->stop(StopMode::drain); });
  ASSERT_TRUE(eventually([&] { return state() == "draining"; }));
  const Json details = queue->health_snapshot();
  EXPECT_EQ(details["accepting_jobs"], false);
  EXPECT_EQ(details["shutdown_requested"], true);
  EXPECT_EQ(details["task_database_healthy"], true);
  latch.open();
  stopper.join();
  EXPECT_EQ(rendered, 3);
  EXPECT_EQ(state(), "stopped");
  EXPECT_FALSE(queue->health_snapshot()["preprocess_worker_alive"]);
}

TEST_F(ProcessingQueueTest, TheSpeechModelIsReleasedAfterTheIdleLimit) {
  config_["transcription"]["release_model_after_idle_seconds"] = 10;  // raised to 30
  const fs::path segment = make_segment("s", "segment_0001.mkv");
  std::atomic<int> loads{0};
  std::atomic<int> released{0};
  StageChains chains;
  chains.load_speech_model = [&](const Json&, const logging::Logger&) {
    ++loads;
    return std::make_unique<FakeModel>(&released);
  };
  chains.preprocess = [&](SegmentProcessingQueue& queue, const PreprocessJob&) {
    // Loads the model on first use and then notes the time of use, which is the moment the idle
    // limit is counted from.
    queue.speech_model();
    queue.mark_speech_model_used();
    return std::optional<int>();
  };
  auto queue = make_queue(chains);
  queue->start();
  ASSERT_TRUE(queue->submit(segment, session_of(segment)));
  // The loaded model has to be seen before the clock is moved; otherwise a model that was never
  // loaded would look like one released early.
  ASSERT_TRUE(eventually([&] { return idle(*queue) && queue->speech_model_loaded(); }));
  clock_.offset_seconds += 29;
  // The idle pass reads the clock before it decides; once a second pass has read it, the
  // first one has decided at 29 s, so an early release would already show.
  const int reads_before = clock_.monotonic_reads;
  ASSERT_TRUE(eventually([&] { return clock_.monotonic_reads >= reads_before + 2; }));
  EXPECT_EQ(released, 0);
  // Brings the idle time from 29 to exactly 30 seconds, which is enough for the release.
  clock_.offset_seconds += 1;
  ASSERT_TRUE(eventually([&] { return released == 1; }));
  EXPECT_FALSE(queue->speech_model_loaded());
  queue->stop();
  EXPECT_EQ(loads, 1);
  // Still 1 after the stop: a model that was let go while idle is not released a second time.
  EXPECT_EQ(released, 1);
}

// A stored review decides without new previews; only a session whose previews were never
// settled is asked for them, and asked again by a later scan when the asking failed.
TEST_F(ProcessingQueueTest, TheStoredReviewDecidesHowOftenThePreviewsAreAskedFor) {
  config_["automation"]["require_recording_confirmation"] = true;
  // The second number is a total over both rounds, not a count for the second alone. A
  // "generating" session is asked once and then stored as pending, so it stays at 1; the throwing
  // one stores nothing and is asked in each round, giving 2.
  const struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: none, and the review throws
    int asked_first;
    int asked_after_a_later_scan;
  } cases[] = {
      {"error", "error", 0, 0},         {"pending", "pending", 0, 0},
      {"rejected", "rejected", 0, 0},   {"generating", "generating", 1, 1},
      {"throwing", std::nullopt, 1, 2},
  };
  for (const Case& item : cases) {
    const fs::path segment = make_segment(item.name, "segment_0001.mkv");
    const fs::path session = session_of(segment);
    if (item.stored) {
      store_review(session, *item.stored);
    }
    std::atomic<int> runs{0};
    std::atomic<int> asked{0};
    auto queue = make_queue(counting_chains(runs), [&](const fs::path& asked_for, const fs::path&) {
      ++asked;
      if (!item.stored) {
        throw std::runtime_error("录播确认样片暂时无法生成");
      }
      return store_review(asked_for, "pending");
    });
    // Each round ends with a stop, which lets a preview that has begun finish.
    for (const int expected : {item.asked_first, item.asked_after_a_later_scan}) {
      queue->start();
      queue->recover_incomplete();
      if (expected > 0) {
        ASSERT_TRUE(eventually([&] { return asked >= expected; })) << item.name;
      }
      queue->stop();
      EXPECT_EQ(asked, expected) << item.name;
    }
    EXPECT_EQ(runs, 0) << item.name;
    EXPECT_TRUE(task_row(segment).is_null()) << item.name;
    fs::remove_all(session);  // the next case's scans see only their own session
  }
}

// A recording stopped before its first frame leaves a segment of headers only: a scan never
// asks for previews of it nor queues it, and samples a session from its segments with media.
TEST_F(ProcessingQueueTest, ASegmentOfHeadersOnlyIsNeitherSampledNorProcessed) {
  config_["automation"]["require_recording_confirmation"] = true;
  const fs::path recorded = recordings() / "主播" / "2026-12-14" / "mixed" / "segments";
  // The last argument is the length in seconds: 2 gives a real segment, while 0 gives a file with
  // headers but no media.
  testing::make_test_video(recorded / "segment_0001.mkv", 2);
  testing::make_test_video(recorded / "segment_0002.mkv", 0);  // the newer one, looked at first
  const fs::path alone = recordings() / "主播" / "2026-12-14" / "headers" / "segments";
  testing::make_test_video(alone / "segment_0001.mkv", 0);
  config_["recording"]["minimum_process_segment_seconds"] = 1;
  std::atomic<int> runs{0};
  StageChains chains = counting_chains(runs);
  // The counting chain has no check of its own. The real one is borrowed here, as the test depends
  // on the files being probed.
  chains.check_segment = stage_chains::make_stage_chains().check_segment;
  std::mutex mutex;
  std::vector<std::string> asked;  // "<session>/<segment>"
  auto queue = make_queue(std::move(chains), [&](const fs::path& session, const fs::path& segment) {
    std::lock_guard<std::mutex> guard(mutex);
    asked.push_back(session.filename().string() + "/" + segment.filename().string());
    return store_review(session, "pending");
  });
  queue->start();
  EXPECT_EQ(queue->recover_incomplete(), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return !asked.empty();
  }));
  // Stopped and started again to show that a second scan, which finds the stored "pending", asks
  // for nothing more. The list must still hold its single entry afterwards.
  queue->stop();
  queue->start();
  EXPECT_EQ(queue->recover_incomplete(), 0);
  queue->stop();
  EXPECT_EQ(asked, std::vector<std::string>{"mixed/segment_0001.mkv"});
  // The session with headers only gets no review file, no task row and no run, so nobody is asked
  // to confirm an empty recording.
  EXPECT_FALSE(fs::exists(alone.parent_path() / intake_review::kStateFileName));
  EXPECT_TRUE(task_row(alone / "segment_0001.mkv").is_null());
  EXPECT_EQ(runs, 0);
}

// The task ends while a scan looks at its segment (after the scan read the rows and found it
// neither recoverable nor finished): the store decides at the submission, so a task that used
// up its one attempt, or that finished, is not run a second time.
TEST_F(ProcessingQueueTest, ATaskEndingBetweenTheScansReadAndItsSubmissionRunsOnce) {
  // With a single attempt allowed, a failed row that has counted one attempt is used up, and a
  // second run would show at once in the counters.
  config_["automation"]["automatic_retry_max_attempts"] = 1;
  struct Case {
    task_store::TaskStatus status;
    task_store::TaskStage stage;
    std::optional<std::string> error;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {task_store::TaskStatus::failed, task_store::TaskStage::failed,
       "字幕转写失败（CloudGatewayError）：断网", "failed"},
      {task_store::TaskStatus::completed, task_store::TaskStage::completed, std::nullopt,
       "completed"},
      {task_store::TaskStatus::no_clips, task_store::TaskStage::no_clips, std::nullopt, "no_clips"},
  };
  int index = 0;
  for (const Case& test_case : cases) {
    const fs::path segment = make_segment("raced_" + std::to_string(index++), "segment_0001.mkv");
    const fs::path session = session_of(segment);
    // Writes to the same database as the queue, behind its back, which is how the end of another
    // run looks to the scan.
    task_store::TaskStore store(task_queue::task_database_path(config_));
    // A run of it is under way when the scan reads the store: neither recoverable nor used up.
    store.update(segment, session, task_store::TaskStatus::processing,
                 task_store::TaskStage::transcription, std::nullopt, Json(),
                 task_store::AttemptCount::increment);
    std::atomic<int> runs{0};
    StageChains chains = counting_chains(runs);
    bool ended = false;
    chains.check_segment = [&](const fs::path& checked, double, const StopQuestion&) {
      // ... and ends while the scan judges the segment on disk.
      if (checked == segment && !ended) {
        ended = true;
        store.update(segment, session, test_case.status, test_case.stage, test_case.error);
      }
      return segment_check::SegmentCheck{.verdict = segment_check::Verdict::ready};
    };
    auto queue = make_queue(std::move(chains));
    queue->start();
    EXPECT_EQ(queue->recover_incomplete(), 0) << test_case.stored;
    EXPECT_EQ(queue->recover_incomplete(), 0) << test_case.stored;
    queue->stop();
    EXPECT_TRUE(ended);
    EXPECT_EQ(runs, 0) << test_case.stored;
    const Json row = task_row(segment);
    EXPECT_EQ(row["status"], test_case.stored);
    EXPECT_EQ(row["attempts"], 1);
    EXPECT_EQ(store.for_session(session).size(), 1u);
  }
}

// Two retries asked together: while the first is taken in, a run of the second (the scan takes
// up queued rows too) finishes it. The list of requests read before is old by then, and the
// finished task is not run again on its word.
TEST_F(ProcessingQueueTest, ARetryRequestFinishedMeanwhileIsNotRunAgain) {
  const fs::path first = make_segment("retried", "segment_0001.mkv");
  const fs::path second = make_segment("retried", "segment_0002.mkv");
  const fs::path session = session_of(first);
  task_store::TaskStore store(task_queue::task_database_path(config_));
  for (const fs::path& segment : {first, second}) {
    // Both rows have failed after one counted attempt and have a retry requested, so the starting
    // queue finds two requests at the same time.
    store.update(segment, session, task_store::TaskStatus::failed, task_store::TaskStage::failed,
                 "字幕转写失败（CloudGatewayError）：断网", Json(),
                 task_store::AttemptCount::increment);
    store.request_retry(segment);
  }
  std::mutex mutex;
  std::vector<fs::path> ran;
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue& queue, const PreprocessJob& job) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ran.push_back(job.segment);
    }
    queue.write_status(job.segment, job.session, task_store::TaskStatus::completed,
                       task_store::TaskStage::completed);
    return std::optional<int>();
  };
  std::atomic<bool> finished_meanwhile{false};
  chains.check_segment = [&](const fs::path& checked, double, const StopQuestion&) {
    // exchange lets the change happen once, whichever thread gets here first. Checking the first
    // segment is the moment at which the list of requests has been read but the second has not yet
    // been taken in.
    if (checked == first && !finished_meanwhile.exchange(true)) {
      store.update(second, session, task_store::TaskStatus::completed,
                   task_store::TaskStage::completed);
    }
    return segment_check::SegmentCheck{.verdict = segment_check::Verdict::ready};
  };
  auto queue = make_queue(std::move(chains));
  queue->start();
  ASSERT_TRUE(eventually([&] {
    // The list alone would be true as soon as the first job began. Idle must hold too, so that a
    // wrong second run has had its chance to appear.
    std::lock_guard<std::mutex> guard(mutex);
    return !ran.empty() && idle(*queue);
  }));
  queue->stop();
  EXPECT_TRUE(finished_meanwhile);
  EXPECT_EQ(ran, std::vector<fs::path>{first});
  EXPECT_EQ(task_row(second)["status"], "completed");
  // The one attempt is that of the set-up. Finishing the task did not count another, and no second
  // run was begun.
  EXPECT_EQ(task_row(second)["attempts"], 1);
}

// ffprobe failing when a scan looks at a finished segment: the segment is not set aside, its
// session is looked into again, and once ffprobe answers (after the wait) it is queued once.
TEST_F(ProcessingQueueTest, ASegmentFfprobeCouldNotCheckIsQueuedOnceItAnswers) {
  config_["recording"]["minimum_process_segment_seconds"] = 1;
  const fs::path segment =
      recordings() / "主播" / "2026-12-14" / "outage" / "segments" / "segment_0001.mkv";
  testing::make_test_video(segment, 2);
  // While this file exists the fake ffprobe fails with an error; once it is removed the script
  // hands over to the real program. The outage can so be ended in the middle of the test.
  const fs::path broken = root_.path() / "broken";
  testing::write_file(broken, "");
  // Looked up before the fake is added, so that the script starts the real ffprobe and not itself.
  const std::string real = platform::find_program("ffprobe").value().string();
  testing::FakePrograms programs;
  programs.add("ffprobe", "#!/bin/sh\nif [ -e '" + broken.string() +
                              "' ]; then echo 'ffprobe: broken' >&2; exit 1; fi\nexec '" + real +
                              "' \"$@\"\n");
  std::atomic<int> runs{0};
  StageChains chains = counting_chains(runs);
  chains.check_segment = stage_chains::make_stage_chains().check_segment;
  auto queue = make_queue(std::move(chains));
  queue->start();
  // The probe failed, which says nothing about the segment: the log must speak of a length that
  // cannot be measured for now, not of a file without content, and no task row is made.
  EXPECT_EQ(queue->recover_incomplete(), 0);
  EXPECT_TRUE(logged_containing("录制分段暂时无法检测时长"));
  EXPECT_FALSE(logged_containing("没有可识别的音视频内容"));
  EXPECT_TRUE(task_row(segment).is_null());
  fs::remove(broken);
  // Mended, but the wait after the failed look has not passed.
  EXPECT_EQ(queue->recover_incomplete(), 0);
  clock_.offset_seconds += 5;
  EXPECT_EQ(queue->recover_incomplete(), 1);
  ASSERT_TRUE(eventually([&] { return runs == 1 && idle(*queue); }));
  // Well past the wait, the segment is completed, so it is not queued a second time.
  clock_.offset_seconds += 60;
  EXPECT_EQ(queue->recover_incomplete(), 0);
  queue->stop();
  EXPECT_EQ(runs, 1);
}

// Whatever ended it, a segment below the processing line is never queued by a scan: the short
// last segment of a recording that ended, and the tail a killed FFmpeg left; the full segments
// beside them are, the killed one at its measured length.
TEST_F(ProcessingQueueTest, ASegmentBelowTheLineIsNeverQueuedWhateverEndedIt) {
  // The line is 8 seconds: the 10 second segment is above it and the 3 second one below.
  config_["recording"]["minimum_process_segment_seconds"] = 8;
  const fs::path folder = recordings() / "主播" / "2026-12-14";
  const fs::path full = folder / "ended" / "segments" / "segment_0001.mkv";
  const fs::path short_last = folder / "ended" / "segments" / "segment_0002.mkv";
  const fs::path killed_full = folder / "killed" / "segments" / "segment_0001.mkv";
  const fs::path killed_tail = folder / "killed" / "segments" / "segment_0002.mkv";
  testing::make_test_video(full, 10);
  testing::make_test_video(short_last, 3);
  testing::make_killed_recording(killed_full, 300 * 1024);
  testing::make_killed_recording(killed_tail, 1);
  // A killed recording has no length that can be set exactly, so the test first measures that its
  // two files fall on either side of the line.
  ASSERT_GT(testing::decoded_video_seconds(killed_full), 8.0);
  ASSERT_LT(testing::decoded_video_seconds(killed_tail), 8.0);
  std::atomic<int> runs{0};
  StageChains chains = counting_chains(runs);
  chains.check_segment = stage_chains::make_stage_chains().check_segment;
  auto queue = make_queue(std::move(chains));
  queue->start();
  // The two long segments, one from each session. Ending in an orderly way or being killed makes
  // no difference.
  EXPECT_EQ(queue->recover_incomplete(), 2);
  ASSERT_TRUE(eventually([&] { return runs == 2 && idle(*queue); }));
  clock_.offset_seconds += 600;  // every session is looked into again
  EXPECT_EQ(queue->recover_incomplete(), 0);
  // Both short segments (each named segment_0002.mkv) are said to be kept aside once, over the
  // two scans: no monitor said it of the segments it left to the scan.
  int kept_aside_said = 0;
  for (const auto& [level, message] : log_->records()) {
    // Compares the end of the message, as the part before it differs between the two segments.
    kept_aside_said += message.ends_with("保留文件但不生成切片：segment_0002.mkv") ? 1 : 0;
  }
  EXPECT_EQ(kept_aside_said, 2);
  // A submission asked directly meets the same line.
  EXPECT_FALSE(queue->submit(killed_tail, session_of(killed_tail)));
  // A retry asked of a short segment that an earlier version ran ends it without clips, so no
  // row waits for ever.
  task_store::TaskStore store(task_queue::task_database_path(config_));
  // The row is written straight to the store because a submission would be refused. It stands for
  // a segment that already has a task although it is too short.
  store.update(short_last, session_of(short_last), task_store::TaskStatus::failed,
               task_store::TaskStage::failed, "字幕转写失败（CloudGatewayError）：断网");
  store.request_retry(short_last);
  ASSERT_TRUE(eventually([&] { return task_row(short_last)["status"] == "no_clips"; }));
  EXPECT_NE(task_row(short_last)["details"].value("no_clip_reason", "").find("低于处理安全线"),
            std::string::npos);
  queue->stop();
  // The retry of the short segment ended in "no_clips" without reaching the chain, so the count is
  // still that of the two long ones.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(task_row(killed_tail).is_null());
  for (const fs::path& kept : {short_last, killed_tail}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(task_row(killed_full)["status"], "completed");
}

// A stop never waits for intake previews: the one being cut is ended and its work folder
// removed, those not begun are left, and the next queue's scan asks for every one of them.
TEST_F(ProcessingQueueTest, AStopEndsThePreviewBeingCutAndLeavesTheQueuedOnesToTheNextScan) {
  config_["automation"]["require_recording_confirmation"] = true;
  const testing::TempDir media;
  testing::make_test_video(media / "clip.mkv", 2);
  std::vector<fs::path> sessions;
  // Five sessions wait for previews, so there is one being cut and others behind it when the stop
  // arrives.
  for (const std::string name : {"s1", "s2", "s3", "s4", "s5"}) {
    const fs::path segment =
        recordings() / "主播" / "2026-12-14" / name / "segments" / "segment_0001.mkv";
    fs::create_directories(segment.parent_path());
    fs::copy_file(media / "clip.mkv", segment);
    sessions.push_back(session_of(segment));
  }
  // Every cut writes part of its sample, notes that it began and runs until it is ended.
  const fs::path cuts = media / "cuts";
  testing::FakePrograms programs;
  // The empty loop leaves the script's last argument in $last, which is the sample to be written.
  // The script leaves a partial sample, notes the path and then becomes a sleep of 120 seconds,
  // longer than the test is ready to wait.
  programs.add("ffmpeg",
               "#!/bin/sh\nfor last; do :; done\nprintf part > \"$last\"\n"
               "echo \"$last\" >> '" +
                   cuts.string() + "'\nexec sleep 120\n");
  const fs::path work = root_.path() / "tmp";
  fs::create_directories(work);
  // Temporary folders are made under this one, so whatever a stopped preview leaves behind can be
  // found by listing it.
  testing::ScopedEnv tmpdir("TMPDIR", work.string());
  std::atomic<int> runs{0};
  auto queue = make_queue_asking(
      counting_chains(runs),
      [&](const fs::path& session, const fs::path& segment, const StopQuestion& stopping) {
        return intake_review::ensure_intake_review(
            session, config_, logger_, {.completed_segment = segment, .stop_requested = stopping});
      });
  queue->start();
  EXPECT_EQ(queue->recover_incomplete(), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(cuts); }));
  auto stopped = std::async(std::launch::async, [&] { queue->stop(); });
  // Sixty seconds is half of the fake program's sleep, so a stop that waits for the cut to end by
  // itself is caught.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stop waited for the previews";
  std::vector<std::string> began;
  std::istringstream lines(testing::read_file(cuts));
  for (std::string line; std::getline(lines, line);) {
    began.push_back(line);
  }
  // One line in the notes means that one cut had begun: previews are made one after another, and
  // the stop did not go on to the next.
  EXPECT_EQ(began.size(), 1u);
  for (const auto& entry : fs::directory_iterator(work)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(intake_review::kSampleFolderPrefix))
        << "left behind: " << entry.path();
  }
  for (const fs::path& session : sessions) {
    // Not even the session whose preview was being cut may have a review file, or the next scan
    // would take it for one already settled.
    EXPECT_FALSE(fs::exists(session / intake_review::kStateFileName)) << session;
  }

  std::mutex mutex;
  std::set<std::string> asked;
  // A second queue over the same folders, with a review that only notes who was asked. The set has
  // to grow to all five sessions.
  auto next = make_queue(counting_chains(runs), [&](const fs::path& session, const fs::path&) {
    std::lock_guard<std::mutex> guard(mutex);
    asked.insert(session.filename().string());
    return store_review(session, "pending");
  });
  next->start();
  next->recover_incomplete();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return asked.size() == sessions.size();
  }));
  next->stop();
  EXPECT_EQ(runs, 0);
}

TEST_F(ProcessingQueueTest, AStopAndTheRefusalOfNewWorkEndAPreviewStillProbingItsSegment) {
  config_["automation"]["require_recording_confirmation"] = true;
  const fs::path segment = make_segment("s1", "segment_0001.mkv");
  // ffprobe answers as slowly as a busy machine makes it: here never, until it is ended.
  const testing::TempDir marks;
  testing::FakePrograms programs;
  // Leaves a mark when it begins and then sleeps for 120 seconds. The test waits for the mark, so
  // the refusal and the stop arrive while the probe is really running.
  programs.add("ffprobe", "#!/bin/sh\necho probing > '" + (marks / "probing").string() +
                              "'\nexec sleep 120\n");
  std::atomic<int> runs{0};
  auto queue = make_queue_asking(counting_chains(runs), [&](const fs::path& session,
                                                            const fs::path& completed,
                                                            const StopQuestion& stopping) {
    return intake_review::ensure_intake_review(
        session, config_, logger_, {.completed_segment = completed, .stop_requested = stopping});
  });
  queue->start();
  EXPECT_TRUE(queue->submit(segment, session_of(segment)));
  ASSERT_TRUE(eventually([&] { return fs::exists(marks / "probing"); }));

  // The owner's first step when told to end: returns at once, and nothing new is taken.
  auto refused = std::async(std::launch::async, [&] { queue->refuse_new_work(); });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const fs::path later = make_segment("s2", "segment_0001.mkv");
  // The refusal reaches the caller as false, with the same message a stopping queue gives,
  // although stop() has not been called yet.
  EXPECT_FALSE(queue->submit(later, session_of(later)));
  EXPECT_TRUE(logged_containing("流水线正在安全停止，拒绝接收新分段：segment_0001.mkv"));

  // ffprobe's own limit is 30 s: a stop that waited for it would take that long.
  auto stopped = std::async(std::launch::async, [&] { queue->stop(); });
  // Fifteen seconds lies well below the probe's limit of 30, so a return within it means that the
  // probe was ended and not waited for.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(15)), std::future_status::ready)
      << "the stop waited for the probe";
  EXPECT_FALSE(fs::exists(session_of(segment) / intake_review::kStateFileName))
      << "a stopped generation leaves the session to the next scan";
  EXPECT_EQ(runs, 0);
}

// A session waiting for its previews is what the owner's drain makes last; a plain stop, or a
// drain after the owner was told to end at once, leaves it to the next start's scan, until the
// owner takes work again.
TEST_F(ProcessingQueueTest, ADrainMakesTheAskedPreviewsUnlessTheOwnerWasToldToEndAtOnce) {
  config_["automation"]["require_recording_confirmation"] = true;
  // The flags say whether new work is refused before the submission, whether it is taken again,
  // and whether the previews are expected to be made in the end.
  const struct Case {
    std::string name;
    StopMode mode;
    bool refused;
    bool taken_again;
    bool made;
  } cases[] = {
      {"drain", StopMode::drain, false, false, true},
      {"stop", StopMode::stop, false, false, false},
      {"drain after a refusal", StopMode::drain, true, false, false},
      {"drain after work was taken again", StopMode::drain, true, true, true},
  };
  for (const Case& item : cases) {
    const fs::path segment = make_segment(item.name, "segment_0001.mkv");
    const fs::path session = session_of(segment);
    std::atomic<int> runs{0};
    Latch previews;
    auto queue = make_queue_asking(
        counting_chains(runs),
        [&](const fs::path& asked, const fs::path&, const StopQuestion& stopping) {
          // Waits before it asks whether to stop, so the answer reflects the stop or refusal that
          // has taken effect by the time the latch opens.
          previews.wait();
          if (stopping()) {
            throw intake_review::IntakePreviewsStopped("录播确认样片生成已停止");
          }
          return store_review(asked, "pending");
        });
    queue->start();
    if (item.refused) {
      queue->refuse_new_work();
    }
    if (item.taken_again) {
      queue->take_work_again();
    }
    // After a refusal the submission fails unless work was taken again in between; in the two
    // cases without one it succeeds.
    EXPECT_EQ(queue->submit(segment, session), !item.refused || item.taken_again) << item.name;
    // The previews are let go once they are being made and the stop has begun, or once the
    // stop returned without them.
    std::atomic<bool> stopped{false};
    // The stop below runs on this thread and may wait for the previews, so something else has to
    // open the latch.
    std::thread opener([&] {
      testing::eventually(
          [&] { return stopped || (previews.someone_waits() && !queue->accepting_jobs()); });
      previews.open();
    });
    queue->stop(item.mode);
    // Tells the opener that the stop has returned. Without it, a case whose previews are not made
    // would leave the opener waiting for them until its time ran out.
    stopped = true;
    opener.join();
    EXPECT_EQ(stored_review(session), item.made ? "pending" : "") << item.name;
    EXPECT_EQ(runs, 0) << item.name;
    fs::remove_all(session);
  }
}

// A signal gives up the jobs not begun: the one under way is finished, the others stay queued
// in the task store for the next start's scan, and the stop under way returns after that one.
TEST_F(ProcessingQueueTest, AbandonedJobsStayQueuedAndOnlyTheJobUnderWayIsFinished) {
  std::vector<fs::path> segments;
  for (int i = 1; i <= 3; ++i) {
    segments.push_back(make_segment("s", "segment_000" + std::to_string(i) + ".mkv"));
  }
  Latch latch;
  std::atomic<int> runs{0};
  StageChains chains;
  chains.preprocess = [&](SegmentProcessingQueue& queue, const PreprocessJob& job) {
    // Counted before the latch, so the count includes the job that is held and shows at the end
    // that no other was begun.
    ++runs;
    latch.wait();
    queue.write_status(job.segment, job.session, task_store::TaskStatus::completed,
                       task_store::TaskStage::completed);
    return std::optional<int>();
  };
  auto queue = make_queue(chains);
  queue->start();
  for (const fs::path& segment : segments) {
    ASSERT_TRUE(queue->submit(segment, session_of(segment)));
  }
  ASSERT_TRUE(eventually([&] { return latch.someone_waits(); }));
  auto stopped = std::async(std::launch::async, [&] { queue->stop(StopMode::drain); });
  // Waits until the drain has begun, so that abandoning the jobs changes a stop that is already
  // under way.
  ASSERT_TRUE(eventually([&] { return !queue->accepting_jobs(); }));
  queue->abandon_waiting_jobs();
  EXPECT_FALSE(queue->submit(segments[0], session_of(segments[0])));
  latch.open();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(task_row(segments[0])["status"], "completed");
  for (std::size_t i = 1; i < segments.size(); ++i) {
    // The store and the file beside the segment must agree that the job is still queued; the next
    // start finds it through them.
    EXPECT_EQ(task_row(segments[i])["status"], "queued") << segments[i];
    EXPECT_EQ(status_file(segments[i])["status"], "queued") << segments[i];
  }
  EXPECT_TRUE(logged_containing("2个排队中的分段留待下次启动后处理"));

  // The next start takes them up.
  auto next = make_queue(counting_chains(runs));
  next->start();
  // The first segment is completed, so the scan takes the other two, and the shared counter goes
  // from 1 to 3.
  EXPECT_EQ(next->recover_incomplete(), 2);
  EXPECT_TRUE(eventually([&] { return runs == 3 && idle(*next); }));
  next->stop();
}

// Previews a refusal of new work ended are made after all once the owner takes work again.
TEST_F(ProcessingQueueTest, PreviewsARefusalEndedAreMadeOnceWorkIsTakenAgain) {
  config_["automation"]["require_recording_confirmation"] = true;
  const fs::path segment = make_segment("s", "segment_0001.mkv");
  const fs::path session = session_of(segment);
  std::atomic<int> runs{0};
  // asked counts the calls of the review and ended those that gave up. Together they show that the
  // first was broken off and a second one was made.
  std::atomic<int> asked{0};
  std::atomic<int> ended{0};
  Latch previews;
  auto queue = make_queue_asking(
      counting_chains(runs),
      [&](const fs::path& asked_session, const fs::path&, const StopQuestion& stopping) {
        ++asked;
        previews.wait();
        if (stopping()) {
          ++ended;
          throw intake_review::IntakePreviewsStopped("录播确认样片生成已停止");
        }
        return store_review(asked_session, "pending");
      });
  queue->start();
  ASSERT_TRUE(queue->submit(segment, session));
  ASSERT_TRUE(eventually([&] { return previews.someone_waits(); }));
  // The refusal comes before the latch is opened, so the held review finds stopping() true as soon
  // as it wakes.
  queue->refuse_new_work();
  previews.open();
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
  // The review that was broken off stored nothing, so the session still counts as waiting for its
  // previews.
  EXPECT_EQ(stored_review(session), "");

  // Nothing is submitted again: the queue has kept the session in mind. The latch is open by now,
  // so the second review runs straight through, and the drain returns only after it has stored its
  // result.
  queue->take_work_again();
  queue->stop(StopMode::drain);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(stored_review(session), "pending");
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace vosketra::processing_queue
