// Figures of the rooms' states, run by hand (never by ctest): two backends side by side, each a
// desktop supervisor with its API and two monitors on roots of their own against one fake live
// site, the same things done to both at the same moments.
//
//   VOSKETRA_FIGURES_BEFORE=/path/to/old/vosketra-backend \
//   VOSKETRA_FIGURES_AFTER=/path/to/new/vosketra-backend \
//       build-test/tests/recording_processes_tests --gtest_also_run_disabled_tests \
//       --gtest_filter='*RoomStateFigures*'
//
// Either backend defaults to this build's (each needs config.default.json beside it).
//
// IdleCost: rooms offline; after a settling time it takes each process's user and system time
// over the measuring time and prints them per role, the totals and the ratio of after to
// before; each round starts the two in the other order. VOSKETRA_FIGURES_ROUNDS (4),
// _SETTLE_SECONDS (30) and _MEASURE_SECONDS (120) set the runs; VOSKETRA_FIGURES_STRACE=1
// counts each tree's system calls with `strace -c -f` over the measuring time instead.
//
// Contradictions: both rooms live; the scenario VOSKETRA_FIGURES_SCENARIO (kill_recorders,
// broken_tools, slow_tools, frozen_monitor, recordings_file, recordings_readonly, full_runtime)
// is played on both while the processes, /api/status and /api/update-status are sampled every
// second; it prints each second's contradictions (a state the processes contradict) and their
// count per backend. The last three mount folders and need root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/process_tree.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// What a process of a backend has used: its role, its utime + stime in ticks, and the time its
// threads have run in nanoseconds.
struct Usage {
  std::string role;
  long long ticks = 0;
  long long nanoseconds = 0;
};
using Ticks = std::map<platform::ProcessId, Usage>;

// A blank variable counts as unset and falls back to this build's backend.
std::string backend_from(const char* variable) {
  return platform::get_env_nonblank(variable).value_or(VOSKETRA_BACKEND_PATH);
}

// std::stoi throws on text that does not begin with a number, which fails the test; text after the
// digits is ignored, so "30s" gives 30.
int env_number(const char* variable, int fallback) {
  const auto value = platform::get_env_nonblank(variable);
  return value ? std::stoi(*value) : fallback;
}

std::string proc_file(platform::ProcessId pid, const char* name) {
  // Read to the end as a stream, since files under /proc report no usable size, and as binary,
  // since environ holds NUL bytes. A process that has gone gives an empty string, which the
  // callers below take as "nothing known".
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// utime + stime of a process in clock ticks; 0 once it is gone.
long long cpu_ticks(platform::ProcessId pid) {
  const std::string text = proc_file(pid, "stat");
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so the fields are counted from the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // Skipping ") " makes the process state, field 3, the first one read; the count below therefore
  // starts at 3, and fields 14 and 15 are utime and stime.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long total = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) {
      total += std::stoll(field);
    }
  }
  return total;
}

// The time every thread of a process has run, in nanoseconds (finer than the ticks).
long long cpu_nanoseconds(platform::ProcessId pid) {
  long long total = 0;
  std::error_code error;
  // With the error code, a process that ends during the walk ends the loop instead of throwing,
  // and what was summed so far is returned.
  for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && task != end; task.increment(error)) {
    std::ifstream fields(task->path() / "schedstat");
    long long ran = 0;
    // The first number in schedstat is the time spent on the CPU. If the thread has gone in the
    // meantime, the read fails and adds 0.
    fields >> ran;
    total += ran;
  }
  return total;
}

// The role a backend process runs, by its command line.
std::string role_of(const std::string& command) {
  // The first role in this list that is found wins, wherever it stands in the command line. The
  // space before it keeps a path such as "/opt/api/tool" from matching "api".
  for (const char* role : {"monitor", "api", "supervise"}) {
    if (command.find(std::string(" ") + role) != std::string::npos) {
      return role;
    }
  }
  return "other";
}

// The room a monitor process watches, from its environment.
std::string room_of(platform::ProcessId pid) {
  const std::string environment = proc_file(pid, "environ");
  const std::string key = "VOSKETRA_ANCHOR_ROOM_ID=";
  const auto at = environment.find(key);
  if (at == std::string::npos) {
    return "";
  }
  // Entries in environ end with a NUL. With the key (24 characters) at 100 and the next NUL at
  // 128, the length is 128 - 100 - 24 = 4, as in "9001". Without a closing NUL the length becomes
  // huge and substr takes the rest.
  return environment.substr(at + key.size(), environment.find('\0', at) - at - key.size());
}

// Runs up to two backends by name against one fake cloud and one fake site. The fakes are members,
// so they still answer while the destructor's body ends the backends.
class RoomStateFigures : public testing::BackendRootsTest {
 protected:
  RoomStateFigures() {
    const auto real_ffmpeg = platform::find_program("ffmpeg");
    const auto real_ffprobe = platform::find_program("ffprobe");
    EXPECT_TRUE(real_ffmpeg && real_ffprobe);
    // FFmpeg and FFprobe as a scenario makes them: broken while a flag file stands, 10 s slower
    // while another does.
    for (const auto& [name, real] :
         {std::pair{"ffmpeg", *real_ffmpeg}, {"ffprobe", *real_ffprobe}}) {
      // The flags are looked at when a tool starts, so one already running is not affected by a
      // flag set later. The exec replaces the shell, so a signal sent to the script's process id
      // reaches the real tool.
      testing::write_file(stand_ins_ / name,
                          std::string("#!/bin/sh\n[ -e '") + (flags_ / "broken").string() +
                              "' ] && exit 1\n[ -e '" + (flags_ / "slow").string() +
                              "' ] && sleep 10\nexec '" + real.string() + "' \"$@\"\n");
      fs::permissions(stand_ins_ / name, fs::perms::owner_all);
    }
    fs::create_directories(flags_);
  }
  ~RoomStateFigures() override {
    // The backends end before anything is unmounted, because their processes may still have files
    // open on those mounts.
    for (auto& [name, backend] : backends_) {
      end(backend);
    }
    // A folder the scenario has already unmounted is still listed here; the second umount2 merely
    // fails and its result is ignored.
    for (const auto& mounted : mounts_) {
      ::umount2(mounted.c_str(), MNT_DETACH);
    }
  }

  struct Backend {
    std::string name;
    fs::path data;
    // Empty while the backend is not running, which makes a second end() do nothing.
    std::optional<platform::ChildProcess> supervisor;
    // The port and token as they were when the backend started; press_start uses these.
    Json api;
    // The recordings folder its recorders write into, once seen.
    fs::path recordings;
  };

  void end(Backend& backend) {
    if (!backend.supervisor) {
      return;
    }
    // A monitor stopped by the frozen_monitor scenario cannot act on a request to terminate until
    // it is continued, so the whole tree gets SIGCONT first.
    for (const auto& process : testing::descendants_of(backend.supervisor->pid())) {
      ::kill(process.pid, SIGCONT);
    }
    // Listed before the supervisor is told to stop: once it has gone, its children have another
    // parent and can no longer be found through it.
    const auto children = testing::descendants_of(backend.supervisor->pid());
    backend.supervisor->terminate();
    if (!backend.supervisor->wait_for(60s)) {
      backend.supervisor->kill();
      backend.supervisor->wait_for(30s);
    }
    // Whatever outlived the supervisor is ended here, so that it neither holds files below the
    // root nor adds load to the next round.
    testing::kill_still_running(children);
    backend.supervisor.reset();
  }

  // A desktop supervisor of `program` on its own data root, signed in, monitoring rooms 9001 and
  // 9002; `before_start` may prepare its data root first.
  Backend& start(const std::string& name, const std::string& program,
                 const std::function<void(const fs::path& data)>& before_start = nullptr) {
    // Creates the entry, or reuses the one an earlier round left. References into a std::map stay
    // valid when another entry is added, so the one returned here survives the start of the second
    // backend.
    Backend& backend = backends_[name];
    backend.name = name;
    backend.data = root_ / name;
    fs::create_directories(backend.data);
    // The defaults come from beside the program itself, so an older backend gets the configuration
    // it was shipped with.
    fs::copy_file(fs::path(program).parent_path() / "config.default.json",
                  backend.data / "config.json", fs::copy_options::overwrite_existing);
    Json config = utils::read_json(backend.data / "config.json");
    testing::record_fake_room(config, 20, 1);
    config["anchors"].push_back(
        {{"id", "2"}, {"name", "第二主播"}, {"room_id", "9002"}, {"enabled", true}});
    config["automation"]["process_after_recording"] = false;
    testing::keep_failure_diagnostics_local(config);
    utils::write_json(backend.data / "config.json", config);
    {
      // Signed in on this data root: monitoring starts for an account alone.
      testing::ScopedEnv data_root(std::string(utils::kDataRootEnv), backend.data.string());
      // The session is saved by this test process, not by the backend, so its own paths must point
      // at the backend's data root for the moment. They are reset again once the variable is
      // restored, or the next use could keep this root.
      utils::reset_fixed_paths_for_testing();
      account_session::save_session(cloud_.sign_in("u1"));
    }
    utils::reset_fixed_paths_for_testing();
    // Runs before the supervisor is spawned, so that a mount made here is in place before a
    // backend process opens files below it.
    if (before_start) {
      before_start(backend.data);
    }
    platform::Environment environment = testing::environment_with_path(
        stand_ins_.string() + ":" + platform::get_env("PATH").value_or(""));
    environment["VOSKETRA_DATA_ROOT"] = backend.data.string();
    environment["VOSKETRA_MEDIA_ROOT"] = (root_ / (name + "-media")).string();
    environment["VOSKETRA_DESKTOP"] = "1";
    // Port 0 lets the system choose a free port, which two backends side by side need; the chosen
    // one is read from the runtime folder below.
    environment["VOSKETRA_API_PORT"] = "0";
    backend.supervisor.emplace(
        testing::spawn_logged({program, "supervise"}, backend.data, backend.data, environment));
    // The API counts as up once the process its file names is a child of this very supervisor; a
    // file that names some other process does not satisfy the wait.
    EXPECT_TRUE(testing::eventually(
        [&] {
          const Json api = testing::read_api_json(backend.data / "runtime");
          return api.contains("port") && api.contains("pid") &&
                 testing::parent_of(static_cast<platform::ProcessId>(
                     api["pid"].get<long long>())) == backend.supervisor->pid();
        },
        120s))
        << testing::read_file(backend.data / "err.log");
    backend.api = testing::read_api_json(backend.data / "runtime");
    return backend;
  }

  void press_start(const Backend& backend) {
    const auto started =
        testing::http_post(backend.api["port"].get<int>(), "/api/service/start", "",
                           {"X-Vosket-Token: " + backend.api["token"].get<std::string>()});
    // The answer is printed, not asserted, so a backend that refuses the start still goes on to
    // give figures.
    std::printf("figure: %s start answered %d %s\n", backend.name.c_str(), started.status,
                started.body.substr(0, 300).c_str());
  }

  Json status(const Backend& backend) {
    // The API restarts itself when asked to: its port and token are read again each time.
    const Json api = testing::read_api_json(backend.data / "runtime");
    if (!api.contains("port")) {
      return Json();
    }
    const auto reply = testing::http_get(api["port"].get<int>(), "/api/status",
                                         {"X-Vosket-Token: " + api["token"].get<std::string>()});
    // An answer other than 200 gives a null value, as does a missing port above.
    return reply.status == 200 ? json_text::parse(reply.body) : Json();
  }

  std::string update_activity(const Backend& backend) {
    const Json api = testing::read_api_json(backend.data / "runtime");
    if (!api.contains("port")) {
      return "no api";
    }
    const auto reply = testing::http_get(api["port"].get<int>(), "/api/update-status");
    // An answer that is no JSON object becomes "?", as does one without an activity, so one bad
    // answer does not end the run.
    try {
      return json_text::parse(reply.body).value("activity", "?");
    } catch (const std::exception&) {
      return "?";
    }
  }

  Ticks sample_ticks(const Backend& backend) {
    Ticks processes;
    const platform::ProcessId supervisor = backend.supervisor->pid();
    // The supervisor is not among its own descendants and is added by hand.
    processes[supervisor] = {"supervise", cpu_ticks(supervisor), cpu_nanoseconds(supervisor)};
    for (const auto& child : testing::descendants_of(supervisor)) {
      processes[child.pid] = {role_of(child.command), cpu_ticks(child.pid),
                              cpu_nanoseconds(child.pid)};
    }
    return processes;
  }

  // What runs below the backend: the monitor of each room, and the rooms a recorder records.
  struct Processes {
    std::map<std::string, platform::ProcessId> monitors;
    std::set<std::string> recorded;
  };
  Processes processes(const Backend& backend) {
    Processes found;
    for (const auto& process : testing::descendants_of(backend.supervisor->pid())) {
      if (role_of(process.command) == "monitor") {
        found.monitors[room_of(process.pid)] = process.pid;
      } else if (process.command.find("segment_%04d.mkv") != std::string::npos) {
        if (const auto parent = testing::parent_of(process.pid)) {
          found.recorded.insert(room_of(*parent));
        }
      }
    }
    return found;
  }

  // The recordings folder the backend's recorders write into, from their command lines.
  fs::path recordings_of(const Backend& backend) const {
    constexpr std::string_view kFolder = "/Recordings/";
    for (const auto& process : testing::descendants_of(backend.supervisor->pid())) {
      const auto at = process.command.find(kFolder);
      if (process.command.find("segment_%04d.mkv") != std::string::npos &&
          at != std::string::npos) {
        // Takes the text from the space before the path up to the folder's name, without the last
        // slash. In " /r/Recordings/a" the space is at 0 and the match at 3, so the length is 3 +
        // 12 - 1 - 0 - 1 = 13: "/r/Recordings". The path must hold no space.
        const auto begins = process.command.rfind(' ', at);
        return process.command.substr(begins + 1, at + kFolder.size() - 1 - begins - 1);
      }
    }
    return {};
  }

  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  testing::FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  fs::path stand_ins_ = root_ / "stand-ins";
  fs::path flags_ = root_ / "flags";
  // The map sorts its names, so loops over it handle "after" first and "before" second.
  std::map<std::string, Backend> backends_;
  // Noted as soon as they are mounted, so that the destructor detaches them even when a test stops
  // midway.
  std::vector<fs::path> mounts_;
};

TEST_F(RoomStateFigures, DISABLED_IdleCost) {
  testing::FakeReply offline;
  offline.body = "<html>还没有开播</html>";
  for (const std::string room : {"9001", "9002"}) {
    site_.set_live_page(room, offline);
    site_.set_room_api(room, testing::FakeLiveSite::room_api_reply(4, Json()));
  }
  const std::map<std::string, std::string> programs = {
      {"before", backend_from("VOSKETRA_FIGURES_BEFORE")},
      {"after", backend_from("VOSKETRA_FIGURES_AFTER")}};
  const int rounds = env_number("VOSKETRA_FIGURES_ROUNDS", 4);
  const auto settle = std::chrono::seconds(env_number("VOSKETRA_FIGURES_SETTLE_SECONDS", 30));
  const auto measure = std::chrono::seconds(env_number("VOSKETRA_FIGURES_MEASURE_SECONDS", 120));
  // Any nonblank value turns the tracing on, "0" included.
  const bool strace = platform::get_env_nonblank("VOSKETRA_FIGURES_STRACE").has_value();
  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int round = 0; round < rounds; ++round) {
    // Even rounds start "before" first and odd ones "after", so that an advantage of starting
    // first does not fall to the same backend throughout.
    const auto order = round % 2 == 0 ? std::vector<std::string>{"before", "after"}
                                      : std::vector<std::string>{"after", "before"};
    for (const auto& name : order) {
      // Each round begins on empty folders; the previous round has ended its backends by then.
      fs::remove_all(root_ / name);
      fs::remove_all(root_ / (name + "-media"));
      press_start(start(name, programs.at(name)));
    }
    std::this_thread::sleep_for(settle);
    std::map<std::string, platform::ChildProcess> tracers;
    if (strace) {
      for (const auto& name : order) {
        std::vector<std::string> command = {"strace", "-c", "-f", "-o",
                                            (root_ / (name + ".strace")).string()};
        // strace attaches to the processes that exist now, and -f follows the ones they start
        // later. Tracing slows them down, so CPU figures from such a run do not compare with those
        // of an untraced one.
        for (const auto& [pid, role] : sample_ticks(backends_[name])) {
          command.insert(command.end(), {"-p", std::to_string(pid)});
        }
        tracers.emplace(name, testing::spawn_logged(command, root_.path(), root_.path()));
      }
    }
    std::map<std::string, Ticks> first;
    for (const auto& name : order) {
      // Both samples go through the backends in the same order, so the two are measured over about
      // the same length of time.
      first[name] = sample_ticks(backends_[name]);
    }
    std::this_thread::sleep_for(measure);
    std::map<std::string, double> totals;
    std::map<std::string, double> run_totals;
    for (const auto& name : order) {
      std::map<std::string, std::pair<double, double>> by_role;
      for (const auto& [pid, usage] : sample_ticks(backends_[name])) {
        const auto before = first[name].find(pid);
        // A process started since the first sample counts from zero, that is in full; one that
        // ended in between is missing from the second sample and is not counted. At 100 ticks a
        // second, 100 ticks first and 340 later make 2.4 s.
        const Usage start = before != first[name].end() ? before->second : Usage{};
        by_role[usage.role].first += (usage.ticks - start.ticks) / ticks_per_second;
        by_role[usage.role].second += (usage.nanoseconds - start.nanoseconds) / 1e9;
      }
      std::string line;
      for (const auto& [role, seconds] : by_role) {
        line +=
            " " + role + "=" + std::to_string(seconds.first) + "/" + std::to_string(seconds.second);
        totals[name] += seconds.first;
        run_totals[name] += seconds.second;
      }
      std::printf(
          "figure: round %d %s cpu seconds over %llds (utime+stime/threads' run time):%s "
          "total=%.3f/%.4f\n",
          round, name.c_str(), static_cast<long long>(measure.count()), line.c_str(), totals[name],
          run_totals[name]);
    }
    // Avoids dividing by zero when "before" used no measurable time. A ratio below 1 means "after"
    // used less.
    if (totals["before"] > 0 && run_totals["before"] > 0) {
      std::printf("figure: round %d after/before %.3f (run time %.3f)\n", round,
                  totals["after"] / totals["before"], run_totals["after"] / run_totals["before"]);
    }
    for (auto& [name, tracer] : tracers) {
      // strace writes its summary when it is ended, so it must have exited before its file is
      // read.
      tracer.terminate();
      tracer.wait_for(30s);
      std::printf("figure: round %d %s system calls\n%s\n", round, name.c_str(),
                  testing::read_file(root_ / (name + ".strace")).c_str());
    }
    for (auto& [name, backend] : backends_) {
      end(backend);
    }
  }
}

// One second's contradictions between what the status says and what runs.
std::vector<std::string> contradictions(const Json& status, const std::string& update,
                                        const std::set<std::string>& monitored,
                                        const std::set<std::string>& recorded) {
  std::vector<std::string> found;
  // Without a status object there is nothing to compare, so this is the one entry returned.
  if (!status.is_object()) {
    return {"no status"};
  }
  int recording = 0;
  const Json& service = status.value("service", Json::object());
  for (const auto& room : service.value("rooms", Json::array())) {
    const std::string id = room.value("room_id", "");
    const std::string state = room.value("state", "");
    const std::string reason = room.value("reason", "");
    recording += state == "recording";
    // The two phrases say that a monitor is still running and that the running state cannot be
    // written. With either, the backend admits that it does not know the room's state, so a
    // recorder beside it is no contradiction.
    const bool silent_monitor =
        state == "unknown" && (reason.find("仍在运行") != std::string::npos ||
                               reason.find("无法写入运行状态") != std::string::npos);
    if (state == "recording" && !recorded.contains(id)) {
      found.push_back(id + " recording, no recorder");
    }
    // Starting and stopping are allowed beside a recorder, as it may already run in the one and
    // still run in the other.
    if (recorded.contains(id) && state != "recording" && state != "recording_starting" &&
        state != "stopping" && !silent_monitor) {
      found.push_back(id + " " + state + " beside its recorder");
    }
    // The states listed here can hold without a monitor process; the others claim one. A room said
    // to be "recording" with nothing running therefore gives two entries, one for the recorder and
    // one for the monitor.
    if (state != "unknown" && state != "paused" && state != "monitor_starting" &&
        state != "not_monitored" && state != "monitor_failing" && state != "lock_held" &&
        state != "lock_unusable" && !monitored.contains(id)) {
      found.push_back(id + " " + state + ", no monitor");
    }
  }
  // A missing count is read as 0 and so agrees with a status in which no room records.
  const Json& count = status.value("recording", Json::object()).value("count", Json(0));
  if (count != recording) {
    found.push_back("recording.count " + count.dump() + " beside " + std::to_string(recording) +
                    " recording rooms");
  }
  for (const auto& alert : status.value("alerts", Json::array())) {
    if (alert.value("key", "") == "monitor_stopped" && !monitored.empty() &&
        !service.value("paused", false)) {
      found.push_back("monitoring stopped beside running monitors");
    }
  }
  // While a recorder runs, "busy" is the one accepted answer; "?" and "no api" count as
  // contradictions too.
  if (!recorded.empty() && update != "busy") {
    found.push_back("update status " + update + " beside a recorder");
  }
  return found;
}

TEST_F(RoomStateFigures, DISABLED_Contradictions) {
  // A name that matches no scenario below does nothing to the backends, and the run just samples
  // them.
  const std::string scenario =
      platform::get_env_nonblank("VOSKETRA_FIGURES_SCENARIO").value_or("kill_recorders");
  // The 900 s of media are longer than both waits below (180 s at most each) and the default 125 s
  // of sampling together.
  const std::string stream = site_.add_live_flv("long", testing::FakeMediaSpec{.seconds = 900.0});
  for (const std::string room : {"9001", "9002"}) {
    site_.set_live_page(room, testing::FakeLiveSite::live_page_with({site_.url(stream)}));
  }
  if (scenario == "slow_tools") {
    // Set before the backends start, so that their first use of the tools is slow already. The
    // waits for recordings below are skipped in this scenario.
    testing::write_file(flags_ / "slow", "");
  }
  const auto prepare = [&](const fs::path& data) {
    if (scenario == "full_runtime") {
      fs::create_directories(data / "runtime");
      // A small file system of its own lets the scenario fill the runtime folder without filling
      // the disk.
      ASSERT_EQ(::mount("tmpfs", (data / "runtime").c_str(), "tmpfs", 0, "size=3m"), 0);
      mounts_.push_back(data / "runtime");
    }
  };
  for (const std::string name : {"before", "after"}) {
    start(name,
          backend_from(name == "before" ? "VOSKETRA_FIGURES_BEFORE" : "VOSKETRA_FIGURES_AFTER"),
          prepare);
  }
  std::vector<std::thread> presses;
  for (auto& [name, backend] : backends_) {
    // The backends are started one after the other but pressed at the same time, so that their
    // recordings begin together. The reference is to the map's own element and outlives this turn
    // of the loop.
    presses.emplace_back([&] { press_start(backend); });
  }
  for (auto& press : presses) {
    press.join();
  }
  if (scenario != "slow_tools") {
    // Both trees record both rooms before anything is done to them.
    ASSERT_TRUE(testing::eventually(
        [&] {
          for (auto& [name, backend] : backends_) {
            if (processes(backend).recorded.size() < 2) {
              return false;
            }
          }
          return true;
        },
        180s));
    // Both rooms' first segments are finished: their second ones are being written.
    ASSERT_TRUE(testing::eventually(
        [&] {
          for (auto& [name, backend] : backends_) {
            // Empty while no recorder runs; then nothing is counted and the wait goes on.
            const fs::path recordings = recordings_of(backend);
            std::error_code error;
            int second_segments = 0;
            for (fs::recursive_directory_iterator entry(recordings, error), end;
                 !recordings.empty() && !error && entry != end; entry.increment(error)) {
              second_segments += entry->path().filename() == "segment_0002.mkv" ? 1 : 0;
            }
            if (second_segments < 2) {
              return false;
            }
          }
          return true;
        },
        180s));
  }
  // What the scenario does at each second, to both trees at once.
  const auto act = [&](int second) {
    for (auto& [name, backend] : backends_) {
      const Processes running = processes(backend);
      if ((scenario == "kill_recorders" || scenario == "broken_tools") && second == 5) {
        if (scenario == "broken_tools") {
          // The flag goes up before the recorders are killed, so that their replacements meet the
          // broken tools. Both backends share it, so the second pass merely writes it again.
          testing::write_file(flags_ / "broken", "");
        }
        for (const auto& process : testing::descendants_of(backend.supervisor->pid())) {
          if (process.command.find("segment_%04d.mkv") != std::string::npos) {
            ::kill(process.pid, SIGKILL);
          }
        }
      }
      if (scenario == "broken_tools" && second == 65) {
        fs::remove(flags_ / "broken");
      }
      if (scenario == "frozen_monitor" && running.monitors.contains("9001")) {
        // Room 9002 is left alone as a comparison. The process id is looked up anew at each
        // second.
        if (second == 5) {
          ::kill(running.monitors.at("9001"), SIGSTOP);
        } else if (second == 65) {
          ::kill(running.monitors.at("9001"), SIGCONT);
        }
      }
      // Remembered once seen, because by the time a scenario is undone no recorder may be left
      // whose command line names the folder.
      if (backend.recordings.empty()) {
        backend.recordings = recordings_of(backend);
      }
      const fs::path recordings = backend.recordings;
      if (recordings.empty()) {
        continue;
      }
      if (scenario == "recordings_file" && second == 5) {
        // A recorder with a segment open goes on writing into the moved folder, while opening a
        // new file under the old path fails.
        fs::rename(recordings, recordings.string() + ".aside");
        testing::write_file(recordings, "a file in the folder's place");
      } else if (scenario == "recordings_file" && second == 65) {
        // The file must go first: a folder cannot be renamed over a file.
        fs::remove(recordings);
        fs::rename(recordings.string() + ".aside", recordings);
      }
      if (scenario == "recordings_readonly" && second == 5) {
        ::mount(recordings.c_str(), recordings.c_str(), nullptr, MS_BIND, nullptr);
        ::mount(nullptr, recordings.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        // The folder was first bound onto itself, so that read-only applies to this mount and not
        // to the whole file system. Taking away write permission would not do, since root passes
        // over it.
        mounts_.push_back(recordings);
      } else if (scenario == "recordings_readonly" && second == 65) {
        ::umount2(recordings.c_str(), MNT_DETACH);
      }
      if (scenario == "full_runtime" && second == 5) {
        std::ofstream fill(backend.data / "runtime" / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        // Writes until the file system refuses; 3 MB hold at most 48 blocks of 64 KiB.
        while (fill.write(block.data(), block.size())) {
        }
      } else if (scenario == "full_runtime" && second == 95) {
        fs::remove(backend.data / "runtime" / "filler");
      }
    }
  };
  // The default leaves time to recover after a scenario is undone: 60 s after second 65, and 30 s
  // after second 95 in full_runtime.
  const int seconds = env_number("VOSKETRA_FIGURES_SECONDS", 125);
  std::map<std::string, int> contradicted;
  for (int second = 0; second < seconds; ++second) {
    const auto tick = std::chrono::steady_clock::now();
    act(second);
    for (auto& [name, backend] : backends_) {
      // The processes are sampled first, then the status, then the update status. A change that
      // falls in between can show as a contradiction for that one second.
      const Processes running = processes(backend);
      std::set<std::string> monitored;
      for (const auto& [room, pid] : running.monitors) {
        monitored.insert(room);
      }
      const Json now = status(backend);
      const auto found = contradictions(now, update_activity(backend), monitored, running.recorded);
      std::string states;
      for (const auto& room : now.value("service", Json::object()).value("rooms", Json::array())) {
        states += " " + room.value("room_id", "") + "=" + room.value("state", "");
      }
      std::string said;
      for (const auto& text : found) {
        said += " [" + text + "]";
      }
      std::printf("%s t=%d recorders=%zu%s%s\n", name.c_str(), second, running.recorded.size(),
                  states.c_str(), said.c_str());
      // Counts seconds, not entries: three contradictions in one second add 1. Adding 0 still
      // creates the entry, so a backend without contradictions is printed as well.
      contradicted[name] += found.empty() ? 0 : 1;
    }
    // A sample that takes longer than a second is not caught up, because the next turn takes its
    // own starting time; t then counts turns, not elapsed seconds.
    std::this_thread::sleep_until(tick + 1s);
  }
  for (const auto& [name, count] : contradicted) {
    std::printf("figure: %s %s %d of %d seconds contradicted\n", scenario.c_str(), name.c_str(),
                count, seconds);
  }
}

}  // namespace
}  // namespace vosketra
