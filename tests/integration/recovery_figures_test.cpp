// Figures of a comeback, run by hand (never by ctest): a desktop-mode supervisor recording two
// rooms while the processing owner holds a backlog of ended sessions' intake samples is killed
// with SIGKILL, and a new supervisor is started five seconds later, as the window's liveness
// poll would. It prints when the old generation was gone, when both rooms recorded again, and,
// in the second run, what a start pressed during the recovery answered. The third run pauses a
// supervisor outside desktop mode while a clip renders and prints when the recording ended,
// when the status said monitoring had stopped and when the stop answered.
//
//   build-test/tests/recording_processes_tests --gtest_also_run_disabled_tests \
//       --gtest_filter='*RecoveryFigures*'
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/account_session.hpp"
#include "config/config.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "review/intake_review.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/process_tree.hpp"
#include "support/scripted_clip_answers.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class RecoveryFigures : public testing::BackendRootsTest {
 protected:
  RecoveryFigures() {
    fs::create_directories(data_);
    fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json", data_ / "config.json");
    Json config = utils::read_json(data_ / "config.json");
    testing::record_fake_room(config, 60, 1);
    config["monitor"]["check_interval_seconds"] = 1;
    config["monitor"]["error_retry_seconds"] = 1;
    config["recording"]["recheck_best_stream_after_segment"] = false;
    testing::keep_failure_diagnostics_local(config);
    config["anchors"].push_back(
        {{"id", "2"}, {"name", "第二主播"}, {"room_id", "9002"}, {"enabled", true}});
    utils::write_json(data_ / "config.json", config);
    offline_.body = "<html>还没有开播</html>";
    for (const std::string room : {"9001", "9002"}) {
      site_.set_live_page(room, offline_);
    }
    account_session::save_session(cloud_.sign_in("u1"));
    // FFmpeg as a busy machine runs it: every sample cut waits 6 s before it starts.
    const auto ffmpeg = platform::find_program("ffmpeg");
    EXPECT_TRUE(ffmpeg.has_value());
    testing::write_file(stand_ins_ / "ffmpeg",
                        "#!/bin/sh\ncase \"$*\" in *vosketra-sample-*) sleep 6 ;; esac\nexec '" +
                            ffmpeg->string() + "' \"$@\"\n");
    fs::permissions(stand_ins_ / "ffmpeg", fs::perms::owner_all);
    environment_ = testing::environment_with_path(stand_ins_.string() + ":" +
                                                  platform::get_env("PATH").value_or(""));
  }
  ~RecoveryFigures() override {
    std::vector<testing::ProcessIdentity> left = watched_;
    for (auto* supervisor : {&first_, &second_}) {
      if (*supervisor && !(*supervisor)->poll()) {
        const auto children = testing::descendants_of((*supervisor)->pid());
        left.insert(left.end(), children.begin(), children.end());
        (*supervisor)->kill();
        (*supervisor)->wait_for(30s);
      }
    }
    testing::kill_still_running(left);
  }

  Json config() const { return config::load_config(data_ / "config.json"); }
  fs::path runtime(std::string_view name) const { return data_ / "runtime" / name; }

  platform::ChildProcess start_supervisor() {
    return testing::spawn_logged({VOSKETRA_BACKEND_PATH, "supervise"}, data_, root_.path(),
                                 environment_);
  }
  // The API of `supervisor` once it answers; an object without a port when it never did.
  Json api_of(platform::ChildProcess& supervisor) {
    return testing::wait_for_supervisor_api(data_ / "runtime", supervisor);
  }
  static testing::RawReply post(const Json& api, std::string_view target) {
    return testing::http_post(api.at("port").get<int>(), target, "",
                              {"X-Vosket-Token: " + api.at("token").get<std::string>()});
  }
  // FFmpeg processes below `supervisor` that write segments: one per recording room.
  static std::size_t recordings_below(platform::ProcessId supervisor) {
    std::size_t count = 0;
    for (const auto& process : testing::descendants_of(supervisor)) {
      count += process.command.find("ffmpeg") != std::string::npos &&
               process.command.find("-f segment ") != std::string::npos;
    }
    return count;
  }
  // Every recorded session of the run, whichever workspace holds it.
  std::vector<fs::path> sessions() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_.path(), error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() == "session.json") {
        found.push_back(it->path().parent_path());
      }
    }
    return found;
  }
  // The last lines of every log of the run (the account's workspace keeps its own).
  std::string log() const {
    std::string text;
    std::error_code error;
    for (fs::recursive_directory_iterator it(data_, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() == ".log") {
        const std::string content = testing::read_file(it->path());
        text += "== " + it->path().string() + "\n" +
                content.substr(content.size() > 6000 ? content.size() - 6000 : 0);
      }
    }
    return text + testing::read_file(root_ / "err.log");
  }

  // Four short lives of the first room, each ended: their samples queue behind each other.
  void make_sample_backlog() {
    for (int life = 0; life < 4; ++life) {
      const std::size_t before = sessions().size();
      const std::string stream = site_.add_live_flv("short" + std::to_string(life),
                                                    testing::FakeMediaSpec{.seconds = 4.0});
      site_.set_live_page("9001", testing::FakeLiveSite::live_page_with({site_.url(stream)}));
      ASSERT_TRUE(testing::eventually([&] { return sessions().size() > before; }, 120s)) << log();
      site_.set_live_page("9001", offline_);
      ASSERT_TRUE(testing::eventually(
          [&] {
            for (const auto& session : sessions()) {
              if (utils::read_optional_json_object(session / "session.json").value("status", "") ==
                  "recording") {
                return false;
              }
            }
            return true;
          },
          120s))
          << log();
    }
  }

  // Both rooms live on long streams and recorded by `supervisor`'s monitors.
  void record_both(platform::ChildProcess& supervisor) {
    const std::string stream = site_.add_live_flv("long", testing::FakeMediaSpec{.seconds = 600.0});
    for (const std::string room : {"9001", "9002"}) {
      site_.set_live_page(room, testing::FakeLiveSite::live_page_with({site_.url(stream)}));
    }
    ASSERT_TRUE(testing::eventually([&] { return recordings_below(supervisor.pid()) == 2; }, 180s))
        << log();
  }

  struct Comeback {
    double old_gone = -1;
    double recording_again = -1;
  };

  // Kills the first supervisor, starts the second five seconds later and watches both.
  Comeback kill_and_come_back(const std::function<void(const Json&, Clock::time_point)>& during) {
    const auto children = testing::descendants_of(first_->pid());
    watched_ = children;
    const auto killed = Clock::now();
    EXPECT_EQ(::kill(first_->pid(), SIGKILL), 0);
    first_->wait();
    Comeback figures;
    bool started = false;
    bool asked = false;
    Json api;
    while (seconds_since(killed) < 300 && (figures.old_gone < 0 || figures.recording_again < 0)) {
      if (figures.old_gone < 0 && testing::still_running(children).empty()) {
        figures.old_gone = seconds_since(killed);
      }
      if (!started && seconds_since(killed) >= 5.0) {
        second_.emplace(start_supervisor());
        started = true;
      }
      if (started && figures.recording_again < 0 && recordings_below(second_->pid()) == 2) {
        figures.recording_again = seconds_since(killed);
      }
      if (started && !asked && during) {
        const Json answer = testing::read_api_json(data_ / "runtime");
        const Json pid = answer.value("pid", Json());
        if (pid.is_number_integer() && testing::parent_of(static_cast<platform::ProcessId>(
                                           pid.get<long long>())) == second_->pid()) {
          asked = true;
          during(answer, killed);
        }
      }
      std::this_thread::sleep_for(100ms);  // the pause of a loop that samples the processes
    }
    return figures;
  }

  void bring_up_with_backlog() {
    // A first start makes the signed-in account's workspace the one every later start selects,
    // so both generations record into the same tree.
    {
      auto once = start_supervisor();
      ASSERT_TRUE(api_of(once).contains("port")) << testing::read_file(root_ / "err.log");
      once.terminate();
      ASSERT_TRUE(once.wait_for(120s).has_value());
    }
    first_.emplace(start_supervisor());
    const Json api = api_of(*first_);
    ASSERT_TRUE(api.contains("port")) << testing::read_file(root_ / "err.log");
    const auto started = post(api, "/api/service/start");
    ASSERT_EQ(started.status, 200) << started.body;
    make_sample_backlog();
    record_both(*first_);
  }

  // Every ended short life has its samples in the end: nothing was lost on the way.
  void expect_samples_made() {
    EXPECT_TRUE(testing::eventually(
        [&] {
          int pending = 0;
          for (const auto& session : sessions()) {
            pending += utils::read_optional_json_object(session / intake_review::kStateFileName)
                           .value("status", "") == "pending";
          }
          return pending >= 4;
        },
        600s))
        << log();
  }

  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  testing::FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  testing::ScopedEnv port_env_{"VOSKETRA_API_PORT", "0"};
  testing::ScopedEnv desktop_env_{"VOSKETRA_DESKTOP", "1"};
  testing::FakeReply offline_;
  fs::path stand_ins_ = root_ / "stand-ins";
  platform::Environment environment_;
  std::optional<platform::ChildProcess> first_;
  std::optional<platform::ChildProcess> second_;
  std::vector<testing::ProcessIdentity> watched_;
};

TEST_F(RecoveryFigures, DISABLED_KilledSupervisorWithSlowSamples) {
  bring_up_with_backlog();
  const Comeback figures = kill_and_come_back({});
  std::printf("figure: old generation gone %.1f s after the kill\n", figures.old_gone);
  std::printf("figure: both rooms recording again %.1f s after the kill\n",
              figures.recording_again);
  expect_samples_made();
}

TEST_F(RecoveryFigures, DISABLED_AStartPressedDuringTheRecovery) {
  bring_up_with_backlog();
  const Comeback figures = kill_and_come_back([&](const Json& api, Clock::time_point killed) {
    const auto asked_at = seconds_since(killed);
    const auto answer = post(api, "/api/service/start");
    std::printf("figure: start pressed %.1f s after the kill answered %d after %.1f s: %s\n",
                asked_at, answer.status, seconds_since(killed) - asked_at, answer.body.c_str());
  });
  std::printf("figure: old generation gone %.1f s after the kill\n", figures.old_gone);
  std::printf("figure: both rooms recording again %.1f s after the kill\n",
              figures.recording_again);
  std::printf("figure: monitor.paused afterwards: \"%s\"\n",
              testing::read_file(runtime("monitor.paused")).c_str());
}

TEST_F(RecoveryFigures, DISABLED_APauseWhileAClipRenders) {
  // Outside desktop mode, where the development overrides reach the fake cloud too.
  testing::ScopedEnv developer{"VOSKETRA_DESKTOP", std::nullopt};
  environment_.erase("VOSKETRA_DESKTOP");
  Json settings = utils::read_json(data_ / "config.json");
  settings["anchors"][1]["enabled"] = false;
  settings["recording"]["segment_seconds"] = 65;
  settings["recording"]["minimum_process_segment_seconds"] = 30;
  settings["output"]["width"] = 180;
  settings["output"]["height"] = 320;
  settings["output"]["fps"] = 20;
  settings["quality_control"]["minimum_file_size_mb"] = 0.01;
  utils::write_json(data_ / "config.json", settings);
  testing::script_clip_answers(cloud_);
  // A final render as a busy machine makes it: a minute before it starts.
  const auto ffmpeg = platform::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  testing::write_file(stand_ins_ / "ffmpeg",
                      "#!/bin/sh\ncase \"$*\" in *_final*) sleep 60 ;; esac\nexec '" +
                          ffmpeg->string() + "' \"$@\"\n");
  const std::string stream = site_.add_live_flv("long", testing::FakeMediaSpec{.seconds = 600.0});
  site_.set_live_page("9001", testing::FakeLiveSite::live_page_with({site_.url(stream)}));

  first_.emplace(start_supervisor());
  const Json api = api_of(*first_);
  ASSERT_TRUE(api.contains("port")) << testing::read_file(root_ / "err.log");
  ASSERT_EQ(post(api, "/api/service/start").status, 200);
  std::optional<fs::path> session;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& found : sessions()) {
          if (utils::read_optional_json_object(found / intake_review::kStateFileName)
                  .value("status", "") == "pending") {
            session = found;
          }
        }
        return session.has_value();
      },
      300s))
      << log();
  intake_review::decide_intake_review(utils::get_project_paths(config()).recordings,
                                      session->string(), "accepted", config(), "", "测试产品", "");
  const auto rendering = [&] {
    for (const auto& process : testing::descendants_of(first_->pid())) {
      if (process.command.find("_final") != std::string::npos &&
          process.command.find("ffmpeg") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually(rendering, 600s)) << log();
  ASSERT_EQ(recordings_below(first_->pid()), 1u) << log();

  const auto paused = Clock::now();
  double answered = -1;
  testing::RawReply answer;
  std::thread stop([&] {
    answer = post(api, "/api/service/stop");
    answered = seconds_since(paused);
  });
  double recording_ended = -1;
  double status_stopped = -1;
  double render_ended = -1;
  std::string processing_then;
  while (seconds_since(paused) < 180 &&
         (answered < 0 || recording_ended < 0 || status_stopped < 0 || render_ended < 0)) {
    if (recording_ended < 0 && recordings_below(first_->pid()) == 0) {
      recording_ended = seconds_since(paused);
    }
    if (render_ended < 0 && !rendering()) {
      render_ended = seconds_since(paused);
    }
    if (status_stopped < 0) {
      const auto status =
          testing::http_get(api.at("port").get<int>(), "/api/status",
                            {"X-Vosket-Token: " + api.at("token").get<std::string>()});
      const Json body = Json::parse(status.body, nullptr, false);
      if (status.status == 200 && body.is_object() && body.contains("service") &&
          body["service"].value("monitor_running", true) == false) {
        status_stopped = seconds_since(paused);
        processing_then = body.value("processing", Json()).dump();
      }
    }
    std::this_thread::sleep_for(100ms);  // the pause of a loop that samples the processes
  }
  stop.join();
  std::printf("figure: recording ended %.1f s after the pause\n", recording_ended);
  std::printf("figure: the status said monitoring stopped %.1f s after the pause\n",
              status_stopped);
  std::printf("figure: the stop answered %d %.1f s after the pause: %s\n", answer.status, answered,
              answer.body.substr(0, 300).c_str());
  std::printf("figure: the render ended %.1f s after the pause\n", render_ended);
  std::printf("figure: the snapshot's processing when it said monitoring stopped: %s\n",
              processing_then.substr(0, 400).c_str());
}

}  // namespace
}  // namespace vosketra
