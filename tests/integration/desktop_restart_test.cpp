// The shell's restart pressed while a desktop-mode backend records two rooms of the fake live
// site and its API is stopped (SIGSTOP), as on a machine too busy to answer: the restart never
// takes a recording down. It restarts the stalled API alone while the supervisor runs, and says
// why it restarted nothing while the supervisor is stalled too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/room_state.hpp"
#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "desktop/shell/backend_restart.hpp"
#include "desktop/shell/local_commands.hpp"
#include "desktop/shell/shell_commands.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/loopback_port.hpp"
#include "support/process_tree.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DesktopRestart : public testing::BackendRootsTest {
 protected:
  DesktopRestart() {
    fs::create_directories(data_);
    fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json", data_ / "config.json");
    Json config = utils::read_json(data_ / "config.json");
    testing::record_fake_room(config, 60, 1);
    config["monitor"]["check_interval_seconds"] = 1;
    config["monitor"]["error_retry_seconds"] = 1;
    config["recording"]["recheck_best_stream_after_segment"] = false;
    config["anchors"].push_back(
        {{"id", "2"}, {"name", "第二主播"}, {"room_id", "9002"}, {"enabled", true}});
    utils::write_json(data_ / "config.json", config);
    account_session::save_session(cloud_.sign_in("u1"));
  }
  ~DesktopRestart() override {
    std::vector<testing::ProcessIdentity> left;
    if (supervisor_ && !supervisor_->poll()) {
      left = testing::descendants_of(supervisor_->pid());
      ::kill(supervisor_->pid(), SIGCONT);
      supervisor_->kill();
      supervisor_->wait_for(30s);
    }
    for (const auto& process : left) {
      ::kill(process.pid, SIGCONT);
    }
    testing::kill_still_running(left);
  }

  platform::ChildProcess start_supervisor() {
    return testing::spawn_logged({VOSKETRA_BACKEND_PATH, "supervise"}, data_, root_.path());
  }
  // The API record once an API of `supervisor` has published it.
  Json api_of(platform::ChildProcess& supervisor) {
    return testing::wait_for_supervisor_api(data_ / "runtime", supervisor);
  }
  // The FFmpeg processes below the supervisor that write segments: one per recording room.
  std::vector<testing::ProcessIdentity> recordings() const {
    std::vector<testing::ProcessIdentity> found;
    for (const auto& process : testing::descendants_of(supervisor_->pid())) {
      if (process.command.find("ffmpeg") != std::string::npos &&
          process.command.find("-f segment ") != std::string::npos) {
        found.push_back(process);
      }
    }
    return found;
  }
  std::size_t sessions() const {
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_.path(), error), end; !error && it != end;
         it.increment(error)) {
      count += it->path().filename() == "session.json";
    }
    return count;
  }
  std::string log() const { return testing::read_file(root_ / "err.log"); }

  // Starts the backend on the signed-in account's workspace, starts monitoring and puts both
  // rooms live; returns once both record, with the API's record in `api`.
  void start_both_rooms_recording(Json& api) {
    {
      // A first start makes the signed-in account's workspace the one the next start selects.
      auto once = start_supervisor();
      ASSERT_TRUE(api_of(once).contains("port")) << log();
      once.terminate();
      ASSERT_TRUE(once.wait_for(120s).has_value());
    }
    supervisor_.emplace(start_supervisor());
    api = api_of(*supervisor_);
    ASSERT_TRUE(api.contains("port")) << log();
    const auto started =
        testing::http_post(api.at("port").get<int>(), "/api/service/start", "",
                           {"X-Vosket-Token: " + api.at("token").get<std::string>()});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string stream = site_.add_live_flv("long", testing::FakeMediaSpec{.seconds = 600.0});
    for (const std::string room : {"9001", "9002"}) {
      site_.set_live_page(room, testing::FakeLiveSite::live_page_with({site_.url(stream)}));
    }
    ASSERT_TRUE(testing::eventually([&] { return recordings().size() == 2; }, 180s)) << log();
  }

  // The shell's restart command as the window runs it, for the backend it started.
  std::string press_restart(Json& answer) {
    try {
      shell::DesktopBackendLauncher launcher(state_, platform::real_clock(),
                                             platform::real_sleeper());
      answer = shell::restart_backend(
          state_, [] { return std::make_unique<shell::CurlHttpClient>(); }, launcher,
          platform::real_clock(), platform::real_sleeper());
      return "";
    } catch (const shell::ShellError& error) {
      return error.what();
    }
  }

  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  testing::FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  // The shell asks one fixed port, as the window does: each new API takes it again.
  testing::ScopedEnv port_env_{"VOSKETRA_API_PORT", std::to_string(testing::free_loopback_port())};
  testing::ScopedEnv desktop_env_{"VOSKETRA_DESKTOP", "1"};
  std::optional<platform::ChildProcess> supervisor_;
  shell::DesktopState state_;
};

TEST_F(DesktopRestart, ARestartBesideTwoRecordingRoomsEndsNoRecording) {
  Json api;
  ASSERT_NO_FATAL_FAILURE(start_both_rooms_recording(api));
  const auto recording = recordings();
  const std::size_t sessions_before = sessions();

  state_.data_root = data_;
  state_.api_base_url = "http://127.0.0.1:" + std::to_string(api.at("port").get<int>());
  state_.backend_executable = VOSKETRA_BACKEND_PATH;
  state_.backend_pid->set(supervisor_->pid());
  // A room reads recording once its FFmpeg has written a segment file, a poll after it started.
  EXPECT_TRUE(testing::eventually(
      [&] { return shell::backend_runtime(state_)["recording_rooms"] == 2; }, 60s))
      << shell::backend_runtime(state_).dump();

  // The API stops answering; the supervisor and the monitors run on.
  const auto api_pid = static_cast<pid_t>(api.at("pid").get<long long>());
  std::vector<testing::ProcessIdentity> stalled_api;
  for (const auto& process : testing::descendants_of(supervisor_->pid())) {
    if (process.pid == api_pid) {
      stalled_api.push_back(process);
    }
  }
  ASSERT_EQ(stalled_api.size(), 1u);
  ASSERT_EQ(::kill(api_pid, SIGSTOP), 0);
  auto pressed = Clock::now();
  Json answer;
  std::string refused = press_restart(answer);
  std::printf("figure: restart with the API stopped answered after %.1f s: %s%s\n",
              std::chrono::duration<double>(Clock::now() - pressed).count(), refused.c_str(),
              answer.dump().c_str());
  EXPECT_EQ(refused, "") << log();
  EXPECT_EQ(answer, Json({{"message", "接口服务已重新启动并重新连接，直播监控与录制未受影响"}}));
  EXPECT_TRUE(testing::still_running(stalled_api).empty()) << "the stalled API is gone";
  EXPECT_EQ(testing::still_running(recording).size(), 2u) << testing::describe(recording);

  // The supervisor stalls as well: no new API can come, and nothing is stopped.
  const Json second_api = testing::read_api_json(data_ / "runtime");
  ASSERT_EQ(::kill(supervisor_->pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(second_api.at("pid").get<long long>()), SIGSTOP), 0);
  pressed = Clock::now();
  answer = nullptr;
  refused = press_restart(answer);
  std::printf("figure: restart with the supervisor stopped too answered after %.1f s: %s\n",
              std::chrono::duration<double>(Clock::now() - pressed).count(), refused.c_str());
  ::kill(supervisor_->pid(), SIGCONT);
  EXPECT_EQ(refused, "后台仍在录制2个直播间，为保护录制内容没有重新启动；录制结束或暂停监控后再试");
  EXPECT_EQ(state_.backend_start_error->get(), std::nullopt);
  EXPECT_EQ(testing::still_running(recording).size(), 2u) << testing::describe(recording);
  EXPECT_EQ(sessions(), sessions_before);
  std::printf("figure: recordings ended by the two presses: %zu of 2\n",
              2 - testing::still_running(recording).size());
}

// The seller saves the room list with one room renamed while both rooms record: that room alone
// is restarted (its FFmpeg ends in order and a new one records under the new name); the other
// room's FFmpeg runs on through the whole change, and a save that changes nothing restarts
// nothing.
TEST_F(DesktopRestart, SavingTheRoomsRestartsOnlyTheRoomThatChanged) {
  Json api;
  ASSERT_NO_FATAL_FAILURE(start_both_rooms_recording(api));
  const int port = api.at("port").get<int>();
  const std::vector<std::string> token = {"X-Vosket-Token: " + api.at("token").get<std::string>()};
  const auto of_room = [&](const std::string& anchor_folder) {
    std::vector<testing::ProcessIdentity> found;
    for (const auto& process : recordings()) {
      if (process.command.find("/" + anchor_folder + "/") != std::string::npos) {
        found.push_back(process);
      }
    }
    return found;
  };
  const auto untouched = of_room("测试主播");
  const auto renamed = of_room("第二主播");
  ASSERT_EQ(untouched.size(), 1u) << testing::describe(recordings());
  ASSERT_EQ(renamed.size(), 1u) << testing::describe(recordings());

  const auto save = [&](const std::string& second_name) {
    const Json rooms = {{"anchors",
                         {{{"name", "测试主播"}, {"room_id", "9001"}, {"enabled", true}},
                          {{"name", second_name}, {"room_id", "9002"}, {"enabled", true}}}}};
    return testing::http_post(port, "/api/settings/anchors", rooms.dump(), token);
  };
  const auto saved = Clock::now();
  const auto reply = save("第二主播改");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Looked at every quarter second until the renamed room records again: the other room's
  // FFmpeg never stops.
  std::optional<double> restarted_after;
  // Looks at which the renamed room's state could not be told.
  int unknown_looks = 0;
  while (Clock::now() - saved < 120s) {
    ASSERT_EQ(testing::still_running(untouched).size(), 1u) << log();
    unknown_looks +=
        room_state::read_room_state(data_ / "runtime", "9002").state == room_state::State::unknown;
    if (!of_room("第二主播改").empty()) {
      restarted_after = std::chrono::duration<double>(Clock::now() - saved).count();
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  std::printf("figure: the renamed room read unknown at %d looks of one every 0.25 s\n",
              unknown_looks);
  ASSERT_TRUE(restarted_after) << log();
  EXPECT_TRUE(testing::still_running(renamed).empty()) << "the changed room's old FFmpeg ended";
  std::printf(
      "figure: renamed room recording again %.1f s after the save; the other room's "
      "FFmpeg ran throughout\n",
      *restarted_after);

  // The same list again: nothing changed, nothing restarts over two synchronisations.
  const auto current = recordings();
  ASSERT_EQ(save("第二主播改").status, 200);
  const auto again = Clock::now();
  while (Clock::now() - again < 11s) {
    ASSERT_EQ(testing::still_running(current).size(), 2u) << testing::describe(current);
    std::this_thread::sleep_for(250ms);
  }
}

}  // namespace
}  // namespace vosketra
