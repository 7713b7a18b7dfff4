// Figures of what reaches processing, run by hand (never by ctest): a desktop-mode backend
// records two rooms of the fake live site in 20 s segments while its recording FFmpegs are
// killed (kill -9) at several points of a segment and ffprobe fails, hangs past its time limit
// and answers 10 s late around segment boundaries, with a pause and a start among them. The
// processing fails for every segment at its audio, before any cloud call, and one attempt is
// allowed, so each run of a segment is one attempt in its task row. At the end it prints, for
// the segments of at least 15 s (measured by decoding), how many were handed over, processed
// once, processed twice and never, how many shorter ones were queued, and the time from ffprobe
// being mended to the task row of the segment it had kept unjudged. `RetryRace` records five
// minutes with nothing else and counts the rows run more than once.
//
//   build-test/tests/recording_processes_tests --gtest_also_run_disabled_tests \
//       --gtest_filter='*SegmentFigures*'
//
// VOSKETRA_FIGURES_BACKEND names another backend program (an older build, with its
// config.default.json beside it) to take the same figures of; VOSKETRA_FIGURES_KEEP a folder
// that keeps a copy of the roots and logs afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "config/account_session.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/local_api_client.hpp"
#include "support/process_tree.hpp"
#include "support/test_media.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kProcessingLine = 15.0;

class SegmentFigures : public testing::BackendRootsTest {
 protected:
  SegmentFigures() {
    const std::string backend =
        platform::get_env("VOSKETRA_FIGURES_BACKEND").value_or(VOSKETRA_BACKEND_PATH);
    backend_ = backend;
    fs::create_directories(data_);
    const fs::path beside = fs::path(backend).parent_path() / "config.default.json";
    fs::copy_file(
        fs::exists(beside) ? beside : fs::path(VOSKETRA_BUILD_DIR) / "config.default.json",
        data_ / "config.json");
    Json config = utils::read_json(data_ / "config.json");
    testing::record_fake_room(config, 20, static_cast<int>(kProcessingLine));
    testing::keep_failure_diagnostics_local(config);
    config["monitor"]["check_interval_seconds"] = 1;
    config["monitor"]["error_retry_seconds"] = 1;
    config["recording"]["recheck_best_stream_after_segment"] = false;
    config["automation"]["require_recording_confirmation"] = false;
    config["automation"]["automatic_retry_max_attempts"] = 1;
    config["anchors"].push_back(
        {{"id", "2"}, {"name", "第二主播"}, {"room_id", "9002"}, {"enabled", true}});
    utils::write_json(data_ / "config.json", config);
    account_session::save_session(cloud_.sign_in("u1"));
    // A desktop-mode backend speaks to the release's cloud host, never to the fake: the processing
    // fails on this machine instead, at the audio its recognition would need, after
    // VOSKETRA_FIGURES_PREPARE_SECONDS (0 unless set; a loaded machine's slow jobs).
    const auto ffmpeg = platform::find_program("ffmpeg");
    EXPECT_TRUE(ffmpeg.has_value());
    const std::string prepare_seconds = std::to_string(
        std::stoi(platform::get_env("VOSKETRA_FIGURES_PREPARE_SECONDS").value_or("0")));
    testing::write_program(stand_ins_, "ffmpeg",
                           "#!/bin/sh\ncase \"$*\" in\n  *pcm_s16le*) sleep " + prepare_seconds +
                               "; echo 'ffmpeg: audio left out' >&2; exit 1 ;;\nesac\nexec '" +
                               ffmpeg->string() + "' \"$@\"\n");
    // ffprobe as the mode file says: "ok", "fail" (exit 1), "hang" (past every limit), "slow"
    // (10 s late).
    const auto ffprobe = platform::find_program("ffprobe");
    EXPECT_TRUE(ffprobe.has_value());
    set_ffprobe("ok");
    testing::write_program(stand_ins_, "ffprobe",
                           "#!/bin/sh\nmode=$(cat '" + mode_file().string() +
                               "')\n"
                               "case \"$mode\" in\n"
                               "  fail) echo 'ffprobe: broken' >&2; exit 1 ;;\n"
                               "  hang) sleep 120 ;;\n"
                               "  slow) sleep 10 ;;\n"
                               "esac\nexec '" +
                               ffprobe->string() + "' \"$@\"\n");
    environment_ = testing::environment_with_path(stand_ins_.string() + ":" +
                                                  platform::get_env("PATH").value_or(""));
  }
  ~SegmentFigures() override {
    if (supervisor_ && !supervisor_->poll()) {
      const auto left = testing::descendants_of(supervisor_->pid());
      supervisor_->kill();
      supervisor_->wait_for(30s);
      testing::kill_still_running(left);
    }
    // The logs and folders are gone with the roots: VOSKETRA_FIGURES_KEEP names a folder to
    // copy them into first, to read what the monitors said.
    if (const auto keep = platform::get_env("VOSKETRA_FIGURES_KEEP")) {
      std::error_code error;
      fs::copy(root_.path(), *keep, fs::copy_options::recursive, error);
    }
  }

  fs::path mode_file() const { return root_ / "ffprobe.mode"; }
  void set_ffprobe(const std::string& mode) const { testing::write_file(mode_file(), mode); }

  platform::ChildProcess start_supervisor() {
    return testing::spawn_logged({backend_, "supervise"}, data_, root_.path(), environment_);
  }
  Json api_of(platform::ChildProcess& supervisor) {
    return testing::wait_for_supervisor_api(data_ / "runtime", supervisor);
  }
  testing::RawReply post(std::string_view target) const {
    return testing::http_post(api_.at("port").get<int>(), target, "",
                              {"X-Vosket-Token: " + api_.at("token").get<std::string>()});
  }

  // Both rooms live on long streams and monitored by a fresh supervisor; `before_start` runs
  // once the account's workspace exists.
  void start_recording(const std::function<void()>& before_start = nullptr) {
    {
      auto once = start_supervisor();
      ASSERT_TRUE(api_of(once).contains("port")) << log();
      once.terminate();
      ASSERT_TRUE(once.wait_for(120s).has_value());
    }
    if (before_start) {
      before_start();
    }
    supervisor_.emplace(start_supervisor());
    api_ = api_of(*supervisor_);
    ASSERT_TRUE(api_.contains("port")) << log();
    ASSERT_EQ(post("/api/service/start").status, 200) << log();
    const std::string stream =
        site_.add_live_flv("long", testing::FakeMediaSpec{.seconds = 3600.0});
    for (const std::string room : {"9001", "9002"}) {
      site_.set_live_page(room, testing::FakeLiveSite::live_page_with({site_.url(stream)}));
    }
    for (const char* anchor : {"测试主播", "第二主播"}) {
      ASSERT_TRUE(testing::eventually([&] { return recorder_of(anchor).has_value(); }, 180s))
          << log();
    }
  }

  // The FFmpeg recording the anchor's room, when one runs.
  std::optional<testing::ProcessIdentity> recorder_of(const std::string& anchor) const {
    for (const auto& process : testing::descendants_of(supervisor_->pid())) {
      if (process.command.find("-f segment ") != std::string::npos &&
          process.command.find("/" + anchor + "/") != std::string::npos) {
        return process;
      }
    }
    return std::nullopt;
  }
  // The segment files the recorder writes now, newest last.
  static std::vector<fs::path> segments_of(const testing::ProcessIdentity& recorder) {
    const std::string& command = recorder.command;
    const fs::path folder = fs::path(command.substr(command.rfind(' ') + 1)).parent_path();
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // Waits until the anchor's recorder is `seconds` into its current segment; nullopt when no
  // recorder runs within two minutes.
  std::optional<testing::ProcessIdentity> into_segment(const std::string& anchor,
                                                       double seconds) const {
    const auto give_up = Clock::now() + 120s;
    std::optional<testing::ProcessIdentity> recorder;
    std::size_t files = 0;
    Clock::time_point began;
    while (Clock::now() < give_up) {
      const auto now_recording = recorder_of(anchor);
      if (now_recording && (!recorder || now_recording->pid != recorder->pid ||
                            segments_of(*now_recording).size() != files)) {
        recorder = now_recording;
        files = segments_of(*recorder).size();
        began = Clock::now();
      }
      if (recorder && files > 0 &&
          std::chrono::duration<double>(Clock::now() - began).count() >= seconds) {
        return recorder;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  void kill_recorder(const std::string& anchor, double seconds_into_segment) {
    const auto recorder = into_segment(anchor, seconds_into_segment);
    ASSERT_TRUE(recorder) << log();
    ::kill(recorder->pid, SIGKILL);
    std::printf("figure: killed %s's FFmpeg %.0f s into a segment\n", anchor.c_str(),
                seconds_into_segment);
  }
  // ffprobe is `mode` from `lead` seconds before the owner's next segment boundary for `span`.
  void break_ffprobe_around_a_boundary(const std::string& mode, double lead, double span) {
    ASSERT_TRUE(into_segment("测试主播", 20.0 - lead)) << log();
    set_ffprobe(mode);
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    set_ffprobe("ok");
    std::printf("figure: ffprobe %s for %.0f s around a boundary\n", mode.c_str(), span);
  }

  std::optional<fs::path> task_database() const {
    std::error_code error;
    for (fs::recursive_directory_iterator it(data_, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() == task_store::kTaskDatabaseName) {
        return it->path();
      }
    }
    return std::nullopt;
  }
  std::map<std::string, Json> rows() const {
    std::map<std::string, Json> by_source;
    if (const auto database = task_database()) {
      for (const Json& row : task_store::TaskStore(*database).recent(1000)) {
        by_source[row.value("source", "")] = row;
      }
    }
    return by_source;
  }
  bool queue_settled() const {
    for (const auto& [source, row] : rows()) {
      const std::string status = row.value("status", "");
      if (status == "queued" || status == "processing") {
        return false;
      }
    }
    return true;
  }
  std::vector<fs::path> segment_files() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_ / "media", error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("segment_") && name.ends_with(".mkv") &&
          it->path().parent_path().filename() == "segments" && fs::file_size(it->path()) > 0) {
        found.push_back(it->path());
      }
    }
    return found;
  }

  // The counts the issue asks for, printed as figure lines.
  void print_counts(const std::string& scenario) const {
    const auto by_source = rows();
    int full = 0, handed = 0, once = 0, twice = 0, never = 0, short_count = 0, short_queued = 0;
    for (const fs::path& segment : segment_files()) {
      double seconds = 0;
      try {
        seconds = testing::decoded_video_seconds(segment);
      } catch (const std::exception&) {
      }
      const auto row = by_source.find(fs::weakly_canonical(segment).string());
      const int attempts =
          row == by_source.end() ? 0 : row->second.value("attempts", Json(0)).get<int>();
      if (seconds < kProcessingLine) {
        ++short_count;
        short_queued += row != by_source.end();
        continue;
      }
      ++full;
      handed += row != by_source.end();
      once += attempts == 1;
      twice += attempts >= 2;
      never += attempts == 0;
    }
    std::printf(
        "figure: %s: segments of 15 s or more %d: handed over %d, processed once %d, twice or "
        "more %d, never %d; shorter segments %d, of them queued %d\n",
        scenario.c_str(), full, handed, once, twice, never, short_count, short_queued);
  }

  std::string log() const { return testing::read_file(root_ / "err.log"); }

  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  testing::FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  testing::ScopedEnv port_env_{"VOSKETRA_API_PORT", "0"};
  testing::ScopedEnv desktop_env_{"VOSKETRA_DESKTOP", "1"};
  fs::path stand_ins_ = root_ / "bin";
  std::string backend_;
  platform::Environment environment_;
  std::optional<platform::ChildProcess> supervisor_;
  Json api_;
};

TEST_F(SegmentFigures, DISABLED_KilledRecordersAndFfprobeOutages) {
  ASSERT_NO_FATAL_FAILURE(start_recording());
  // Kills at several points of a segment: the tail is below the line, or the killed segment
  // above it.
  ASSERT_NO_FATAL_FAILURE(kill_recorder("测试主播", 6));
  ASSERT_NO_FATAL_FAILURE(kill_recorder("第二主播", 17));
  ASSERT_NO_FATAL_FAILURE(kill_recorder("测试主播", 13));
  ASSERT_NO_FATAL_FAILURE(kill_recorder("第二主播", 19));
  // ffprobe failing, running out of time and answering late at segment boundaries.
  ASSERT_NO_FATAL_FAILURE(break_ffprobe_around_a_boundary("fail", 2, 6));
  ASSERT_NO_FATAL_FAILURE(break_ffprobe_around_a_boundary("hang", 2, 40));
  ASSERT_NO_FATAL_FAILURE(break_ffprobe_around_a_boundary("slow", 5, 30));
  // A pause and a start while ffprobe fails.
  set_ffprobe("fail");
  EXPECT_EQ(post("/api/service/stop").status, 200) << log();
  set_ffprobe("ok");
  EXPECT_EQ(post("/api/service/start").status, 200) << log();
  // A 45 s outage with the recorder killed in it: the segment it leaves has no verdict until
  // ffprobe is mended.
  ASSERT_TRUE(into_segment("测试主播", 18)) << log();
  set_ffprobe("fail");
  std::this_thread::sleep_for(5s);
  const auto killed = recorder_of("测试主播");
  ASSERT_TRUE(killed) << log();
  const std::vector<fs::path> left = segments_of(*killed);
  ::kill(killed->pid, SIGKILL);
  std::this_thread::sleep_for(40s);
  set_ffprobe("ok");
  const auto mended = Clock::now();
  std::optional<double> row_after;
  const auto give_up = Clock::now() + 300s;
  while (Clock::now() < give_up && !row_after) {
    const auto by_source = rows();
    bool all = !left.empty();
    for (const fs::path& segment : left) {
      if (testing::decoded_video_seconds(segment) >= kProcessingLine) {
        all = all && by_source.contains(fs::weakly_canonical(segment).string());
      }
    }
    if (all) {
      row_after = std::chrono::duration<double>(Clock::now() - mended).count();
    }
    std::this_thread::sleep_for(500ms);
  }
  std::printf("figure: from ffprobe mended to the task row of the segment left in the outage: %s\n",
              row_after ? std::to_string(*row_after).c_str() : "none within 300 s");
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(post("/api/service/stop").status, 200) << log();
  testing::eventually([&] { return queue_settled(); }, 600s);
  print_counts("kills and ffprobe outages");
}

TEST_F(SegmentFigures, DISABLED_RetryRace) {
  ASSERT_NO_FATAL_FAILURE(start_recording());
  const double minutes = std::stod(platform::get_env("VOSKETRA_FIGURES_MINUTES").value_or("5"));
  std::this_thread::sleep_for(std::chrono::duration<double>(minutes * 60));
  EXPECT_EQ(post("/api/service/stop").status, 200) << log();
  testing::eventually([&] { return queue_settled(); }, 600s);
  int above_one = 0;
  int total = 0;
  for (const auto& [source, row] : rows()) {
    ++total;
    above_one += row.value("attempts", Json(0)).get<int>() > 1;
  }
  std::printf("figure: retry race: %d task rows, %d with attempts above 1\n", total, above_one);
  print_counts("five minutes, processing failing");
}

// Files where the import and outputs folders should be: both rooms record all the same, and the
// import watcher names its folder.
TEST_F(SegmentFigures, DISABLED_FilesInPlaceOfTheSellersFolders) {
  const auto replace_with_files = [&] {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_ / "media", error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name == "成品" || name == "待处理录播")) {
        folders.push_back(it->path());
      }
    }
    for (const fs::path& folder : folders) {
      fs::remove_all(folder);
      testing::write_file(folder, "not a folder");
      std::printf("figure: a file now stands for %s\n", folder.filename().string().c_str());
    }
  };
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start_recording(replace_with_files));
  std::printf("figure: both rooms recording %.1f s after the start\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  std::error_code error;
  for (fs::recursive_directory_iterator it(data_, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() == "monitor_health.json") {
      testing::eventually([&] {
        return !utils::read_optional_json_object(it->path())["details"]["manual_import"]
                    .value("last_error", "")
                    .empty();
      });
      std::printf("figure: the import watcher says: %s\n",
                  utils::read_optional_json_object(it->path())["details"]["manual_import"]
                      .value("last_error", "")
                      .c_str());
    }
  }
  EXPECT_EQ(post("/api/service/stop").status, 200) << log();
}

}  // namespace
}  // namespace vosketra
