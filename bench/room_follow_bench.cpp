// What the seller reads against what the rooms do, on a real process tree: two rooms of the fake
// live site recorded by a desktop-mode backend, and the real window showing them. Every half
// second it reads each room's state record, the API's status (every second) and the window's
// room lines, and prints for each change of a record how long the status and the window took to
// say it, and how many seconds the window said something else than the record. Run by hand, with
// an X server of your own (Xvfb :51 -screen 0 1400x900x24) and the machine as busy as it is to be
// measured under:
//   DISPLAY=:51 room_follow_bench follow <desktop> <backend> [api_port]
//   DISPLAY=:51 room_follow_bench idle <desktop> <backend> [api_port] [minutes]
// `follow`: 开始监控 with both rooms live, their recorders killed once they record, then their
// lives ended. `freeze`: both rooms record, then one room's monitor is stopped (SIGSTOP) for a
// minute while its FFmpeg records on, then let go. `recordings_file`: both rooms record, then the
// recordings folder is moved aside and a file put in its place for half a minute (FFmpeg writes on
// into the folders it opened until its next segment), then put back. `idle`: monitoring on, both
// rooms offline, the window on the dashboard; it counts the window's calls per minute through a
// counting proxy in front of the API and the API process's processor time. <desktop> and <backend>
// are the programs to measure, so a build of another commit can be measured beside this one. Beside
// the rooms' lines it counts the seconds in which the window's headline says no live is recorded
// while a recorder runs for a room whose record says it records. With VOSKETRA_BENCH_SHOTS=<folder>
// the window is pictured at each step (at 1320×860, then at 1024×700 through xdotool).
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/room_state.hpp"
#include "config/account_session.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "fakes/loopback_server.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/process_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vosketra::Json;
using Clock = std::chrono::steady_clock;
namespace testing = ::vosketra::testing;

const std::vector<std::pair<std::string, std::string>> kRooms = {{"9001", "测试主播"},
                                                                 {"9002", "第二主播"}};

// What a state says to the seller, as one word shared by the record, the status and the window.
std::string kind_of_state(const std::string& state) {
  static const std::map<std::string, std::string> kinds = {{"recording", "recording"},
                                                           {"recording_starting", "starting"},
                                                           {"watching", "watching"},
                                                           {"offline", "offline"},
                                                           {"monitor_starting", "monitor_starting"},
                                                           {"stopping", "stopping"},
                                                           {"stopped", "stopped"},
                                                           {"paused", "paused"},
                                                           {"unknown", "unknown"}};
  const auto found = kinds.find(state);
  return found != kinds.end() ? found->second : "cannot";
}

// The same word read from a room's line in the window ("" when the window names no such room).
std::string kind_of_line(const std::string& line) {
  const std::pair<const char*, const char*> words[] = {{"正在启动录制", "starting"},
                                                       {"正在录制", "recording"},
                                                       {"正在检测是否开播", "watching"},
                                                       {"未开播", "offline"},
                                                       {"监控正在启动", "monitor_starting"},
                                                       {"正在结束录制", "stopping"},
                                                       {"监控已结束", "stopped"},
                                                       {"无法录制", "cannot"}};
  for (const auto& [word, kind] : words) {
    if (line.find(word) != std::string::npos) {
      return kind;
    }
  }
  // A paused room has no line: the headline says it.
  return line.empty() ? "paused" : "unknown";
}

struct Sample {
  double at = 0;                              // seconds since the bench began
  std::map<std::string, std::string> record;  // room → kind
  std::map<std::string, std::string> state;   // room → the record's state as written
  std::map<std::string, std::string> status;  // room → kind ("" when not read this time)
  std::map<std::string, std::string> window;  // room → kind
  std::string headline;
  int recorders = 0;
};

// A proxy in front of the API that counts the window's calls by path.
class CountingProxy {
 public:
  explicit CountingProxy(int api_port)
      : server_("the counting proxy", [this, api_port](httplib::Server& server) {
          const auto forward = [this, api_port](const httplib::Request& request,
                                                httplib::Response& response) {
            {
              std::lock_guard guard(mutex_);
              calls_.push_back({Clock::now(), request.path});
            }
            httplib::Client client("127.0.0.1", api_port);
            client.set_read_timeout(300, 0);
            httplib::Headers headers;
            for (const auto& [name, value] : request.headers) {
              if (name == "X-Vosket-Token" || name == "Content-Type") {
                headers.emplace(name, value);
              }
            }
            const std::string target =
                request.target.empty() ? request.path : std::string(request.target);
            const auto reply = request.method == "POST"
                                   ? client.Post(target, headers, request.body, "application/json")
                                   : client.Get(target, headers);
            if (!reply) {
              response.status = 502;
              return;
            }
            response.status = reply->status;
            response.set_content(reply->body, reply->get_header_value("Content-Type"));
          };
          server.Get(".*", forward);
          server.Post(".*", forward);
        }) {}
  int port() const { return server_.port(); }
  std::map<std::string, int> calls_since(Clock::time_point since) const {
    std::lock_guard guard(mutex_);
    std::map<std::string, int> counts;
    for (const auto& [at, path] : calls_) {
      counts[path] += at >= since;
    }
    return counts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> calls_;
  testing::LoopbackServer server_;
};

class Bench {
 public:
  Bench(std::string desktop, std::string backend, int api_port)
      : desktop_(std::move(desktop)), backend_(std::move(backend)), api_port_(api_port) {
    fs::create_directories(data_);
    vosketra::utils::reset_fixed_paths_for_testing();
    fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json", data_ / "config.json");
    Json config = vosketra::utils::read_json(data_ / "config.json");
    testing::record_fake_room(config, 60, 1);
    config["monitor"]["check_interval_seconds"] = 5;
    config["monitor"]["error_retry_seconds"] = 5;
    config["recording"]["recheck_best_stream_after_segment"] = false;
    config["anchors"].push_back(
        {{"id", "2"}, {"name", "第二主播"}, {"room_id", "9002"}, {"enabled", true}});
    vosketra::utils::write_json(data_ / "config.json", config);
    vosketra::account_session::save_session(cloud_.sign_in("u1"));
  }

  ~Bench() {
    if (window_) {
      window_->kill();
      window_->wait_for(30s);
    }
    if (supervisor_ && !supervisor_->poll()) {
      const auto left = testing::descendants_of(supervisor_->pid());
      supervisor_->terminate();
      supervisor_->wait_for(60s);
      testing::kill_still_running(left);
    }
    vosketra::utils::reset_fixed_paths_for_testing();
  }

  void live(bool on) {
    for (const auto& [room, name] : kRooms) {
      if (on) {
        site_.set_live_page(room, testing::FakeLiveSite::live_page_with({site_.url(stream_)}));
      } else {
        testing::FakeReply offline;
        offline.body = "<html>还没有开播</html>";
        site_.set_live_page(room, offline);
        site_.set_room_api(room, testing::FakeLiveSite::room_api_reply(4, Json()));
      }
    }
  }

  bool start() {
    platform_env("VOSKETRA_DESKTOP", "1");
    {
      // A first start makes the signed-in account's workspace the one the next start selects.
      auto once = testing::spawn_logged({backend_, "supervise"}, data_, root_.path(), env());
      if (!wait_api(once)) {
        return false;
      }
      once.terminate();
      once.wait_for(120s);
    }
    supervisor_.emplace(testing::spawn_logged({backend_, "supervise"}, data_, root_.path(), env()));
    if (!wait_api(*supervisor_)) {
      return false;
    }
    proxy_.emplace(api_port_);
    start_window();
    if (!testing::eventually(
            [&] {
              return !page("return document.querySelector('.hero h2')?.textContent ?? null;")
                          .is_null();
            },
            240s, 500ms)) {
      return false;
    }
    // The account has not finished its first setup: the seller skips it to look at the rooms.
    page(R"JS(
      const skip = [...document.querySelectorAll("button")].find(
          (b) => b.textContent.trim() === "暂时跳过，先查看客户端");
      if (skip) skip.click();
      return true;)JS");
    return true;
  }

  Json page(const std::string& body) {
    const Json reply = driver_.evaluate(body);
    return reply.value("ok", false) ? reply.value("value", Json()) : Json();
  }

  bool press(const std::string& name) {
    return page(fmt::format(R"JS(
      const button = [...document.querySelectorAll(".hero button")].find((b) => b.textContent.trim() === "{}");
      if (!button || button.disabled) return false;
      button.click();
      return true;)JS",
                            name)) == Json(true);
  }

  Sample sample(bool with_status) {
    Sample sample;
    sample.at = std::chrono::duration<double>(Clock::now() - began_).count();
    for (const auto& [room, name] : kRooms) {
      sample.state[room] = std::string(vosketra::room_state::state_name(
          vosketra::room_state::read_room_state(data_ / "runtime", room).state));
      sample.record[room] = kind_of_state(sample.state[room]);
    }
    if (with_status) {
      const Json status = api_status();
      for (const auto& room :
           status.value("service", Json::object()).value("rooms", Json::array())) {
        sample.status[room.value("room_id", "")] = kind_of_state(room.value("state", ""));
      }
    }
    const Json shown = page(R"JS(
      const lines = [...document.querySelectorAll(".hero .room-lines li")].map((li) => li.textContent);
      return {headline: document.querySelector(".hero h2")?.textContent ?? "", lines};)JS");
    sample.headline = shown.value("headline", "");
    for (const auto& [room, name] : kRooms) {
      std::string line;
      for (const auto& text : shown.value("lines", Json::array())) {
        if (text.get<std::string>().find(room) != std::string::npos) {
          line = text.get<std::string>();
        }
      }
      sample.window[room] = kind_of_line(line);
    }
    sample.recorders = static_cast<int>(recorders().size());
    return sample;
  }

  std::vector<testing::ProcessIdentity> recorders() const {
    std::vector<testing::ProcessIdentity> found;
    if (!supervisor_) {
      return found;
    }
    for (const auto& process : testing::descendants_of(supervisor_->pid())) {
      if (process.command.find("ffmpeg") != std::string::npos &&
          process.command.find("-f segment ") != std::string::npos) {
        found.push_back(process);
      }
    }
    return found;
  }

  // Samples every half second (the status every second) for `seconds`, or until `done`.
  void watch(double seconds, const std::function<bool(const Sample&)>& done = {}) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    int turn = 0;
    while (Clock::now() < until) {
      const auto next = Clock::now() + 500ms;
      samples_.push_back(sample(turn++ % 2 == 0));
      if (done && done(samples_.back())) {
        return;
      }
      std::this_thread::sleep_until(next);
    }
  }

  // Pictures of the window at both sizes, when VOSKETRA_BENCH_SHOTS names a folder.
  void shoot(const std::string& name) {
    const char* folder = std::getenv("VOSKETRA_BENCH_SHOTS");
    if (folder == nullptr) {
      return;
    }
    fs::create_directories(folder);
    for (const auto& [width, height] : {std::pair{1320, 860}, std::pair{1024, 700}}) {
      const std::string size = fmt::format("{}x{}", width, height);
      const std::string resize = fmt::format(
          "xdotool search --name '^Vosketra$' windowsize {} {} >/dev/null 2>&1", width, height);
      [[maybe_unused]] const int resized = std::system(resize.c_str());
      std::this_thread::sleep_for(1s);
      const fs::path picture = driver_.snapshot(name + "-" + size);
      std::error_code error;
      fs::copy_file(picture, fs::path(folder) / (name + "-" + size + ".png"),
                    fs::copy_options::overwrite_existing, error);
    }
  }

  // The recordings folder the recorders write into, from their command lines; "" when none runs.
  fs::path recordings_folder() const {
    constexpr std::string_view kFolder = "/Recordings/";
    for (const auto& process : recorders()) {
      const auto at = process.command.find(kFolder);
      if (at != std::string::npos) {
        const auto begins = process.command.rfind(' ', at);
        return process.command.substr(begins + 1, at + kFolder.size() - 1 - begins - 1);
      }
    }
    return {};
  }

  // The monitor process of `room`, below the supervisor.
  std::optional<testing::ProcessIdentity> monitor_of(const std::string& room) const {
    for (const auto& process : testing::descendants_of(supervisor_->pid())) {
      if (process.command.find(" monitor") == std::string::npos) {
        continue;
      }
      std::ifstream environ("/proc/" + std::to_string(process.pid) + "/environ");
      std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      if (text.find("VOSKETRA_ANCHOR_ROOM_ID=" + room + std::string(1, '\0')) !=
          std::string::npos) {
        return process;
      }
    }
    return std::nullopt;
  }

  void mark(const std::string& what) {
    const double at = std::chrono::duration<double>(Clock::now() - began_).count();
    marks_.emplace_back(at, what);
    std::cout << fmt::format("{:7.1f} s  {}\n", at, what) << std::flush;
  }

  void report() const;
  long long api_cpu_ticks() const;
  long long window_cpu_ticks() const;
  void idle(double minutes);
  const std::vector<Sample>& samples() const { return samples_; }
  CountingProxy& proxy() { return *proxy_; }

 private:
  void platform_env(const char* name, const char* value) { extra_[name] = value; }
  vosketra::platform::Environment env() const {
    auto environment = vosketra::platform::environment_snapshot();
    environment["VOSKETRA_API_PORT"] = std::to_string(api_port_);
    environment["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const auto& [name, value] : extra_) {
      environment[name] = value;
    }
    return environment;
  }
  bool wait_api(vosketra::platform::ChildProcess& supervisor) {
    return testing::eventually(
               [&] { return supervisor.poll().has_value() || api_status().is_object(); }, 180s,
               500ms) &&
           !supervisor.poll().has_value();
  }
  Json api_status() const { return testing::read_status(api_port_, data_ / "runtime"); }
  // The window on the caller's display, composited as the seller's is, asking the API through
  // the counting proxy.
  void start_window() {
    testing::lay_out_window_installation(root_.path(), "", desktop_);
    auto environment =
        testing::window_environment(root_.path(), std::getenv("DISPLAY"), proxy_->port());
    environment.erase("WEBKIT_DISABLE_COMPOSITING_MODE");
    window_.emplace(vosketra::platform::ChildProcess::spawn(
        testing::window_spawn_options(root_.path(), environment)));
  }

  const std::string desktop_;
  const std::string backend_;
  const int api_port_;
  const Clock::time_point began_ = Clock::now();
  testing::TempDir root_;
  fs::path data_ = root_ / "data";
  testing::ScopedEnv data_env_{std::string(vosketra::utils::kDataRootEnv), data_.string()};
  testing::ScopedEnv media_env_{"VOSKETRA_MEDIA_ROOT", (root_ / "media").string()};
  testing::ScopedEnv config_env_{std::string(vosketra::utils::kConfigPathEnv), std::nullopt};
  testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  testing::FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  std::string stream_ = site_.add_live_flv("long", testing::FakeMediaSpec{.seconds = 900.0});
  std::map<std::string, std::string> extra_;
  std::optional<vosketra::platform::ChildProcess> supervisor_;
  std::optional<CountingProxy> proxy_;
  std::optional<vosketra::platform::ChildProcess> window_;
  testing::DesktopDriver driver_{root_ / "driver"};
  std::vector<Sample> samples_;
  std::vector<std::pair<double, std::string>> marks_;
};

// For each change of a room's record: when the status and the window first said it (while the
// record still said it); then the seconds in which the window said another thing than the record.
void Bench::report() const {
  for (const auto& [room, name] : kRooms) {
    std::cout << fmt::format("room {} ({})\n", room, name);
    std::string before;
    double contradicted = 0;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      const std::string now = samples_[i].record.at(room);
      if (i > 0 && samples_[i].window.at(room) != now) {
        contradicted += samples_[i].at - samples_[i - 1].at;
      }
      if (now == before) {
        continue;
      }
      before = now;
      std::string status_lag = "never";
      std::string window_lag = "never";
      for (std::size_t j = i; j < samples_.size() && samples_[j].record.at(room) == now; ++j) {
        const auto found = samples_[j].status.find(room);
        if (status_lag == "never" && found != samples_[j].status.end() && found->second == now) {
          status_lag = fmt::format("{:.1f} s", samples_[j].at - samples_[i].at);
        }
        if (window_lag == "never" && samples_[j].window.at(room) == now) {
          window_lag = fmt::format("{:.1f} s", samples_[j].at - samples_[i].at);
        }
      }
      std::cout << fmt::format(
          "  {:7.1f} s  record {:<18} status after {:>7}  window after {:>7}\n", samples_[i].at,
          samples_[i].state.at(room), status_lag, window_lag);
    }
    std::cout << fmt::format("  window said another thing than the record for {:.1f} s\n",
                             contradicted);
  }
  double unsaid = 0;
  for (std::size_t i = 1; i < samples_.size(); ++i) {
    const auto& sample = samples_[i];
    const bool recorded = std::any_of(sample.record.begin(), sample.record.end(),
                                      [](const auto& room) { return room.second == "recording"; });
    if (recorded && sample.recorders > 0 && sample.headline.find("正在录制") == std::string::npos) {
      unsaid += sample.at - samples_[i - 1].at;
    }
  }
  std::cout << fmt::format(
      "the headline said no live is recorded while a room recorded for {:.1f} s\n", unsaid);
  for (const auto& [at, what] : marks_) {
    std::cout << fmt::format("mark {:7.1f} s  {}\n", at, what);
  }
}

// utime + stime of a process, in clock ticks; -1 when it cannot be read.
long long cpu_ticks(long long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values((std::istream_iterator<std::string>(fields)),
                                  std::istream_iterator<std::string>());
  // utime and stime are the 14th and 15th fields; the 3rd is the first after the name.
  return values.size() > 12 ? std::stoll(values[11]) + std::stoll(values[12]) : -1;
}

long long Bench::api_cpu_ticks() const {
  return cpu_ticks(testing::read_api_json(data_ / "runtime").value("pid", 0LL));
}

// The window's processes: the shell and the web view's processes below it.
long long Bench::window_cpu_ticks() const {
  long long ticks = cpu_ticks(window_->pid());
  for (const auto& process : testing::descendants_of(window_->pid())) {
    ticks += std::max(0LL, cpu_ticks(process.pid));
  }
  return ticks;
}

void Bench::idle(double minutes) {
  live(false);
  press("开始监控");
  watch(120, [](const Sample& sample) {
    return std::all_of(kRooms.begin(), kRooms.end(), [&](const auto& room) {
      return sample.record.at(room.first) == "offline" && sample.window.at(room.first) == "offline";
    });
  });
  mark("both rooms offline; counting");
  std::this_thread::sleep_for(5s);
  const auto since = Clock::now();
  const long long ticks = api_cpu_ticks();
  const long long window_ticks = window_cpu_ticks();
  std::this_thread::sleep_for(std::chrono::duration<double, std::ratio<60>>(minutes));
  const long long spent = api_cpu_ticks() - ticks;
  const long long window_spent = window_cpu_ticks() - window_ticks;
  const double elapsed = std::chrono::duration<double>(Clock::now() - since).count();
  std::cout << fmt::format("idle {:.0f} s: API processor time {:.2f} s ({:.3f} % of a core)\n",
                           elapsed, spent / static_cast<double>(::sysconf(_SC_CLK_TCK)),
                           100.0 * spent / ::sysconf(_SC_CLK_TCK) / elapsed);
  std::cout << fmt::format("  the window's processes: {:.2f} s ({:.3f} % of a core)\n",
                           window_spent / static_cast<double>(::sysconf(_SC_CLK_TCK)),
                           100.0 * window_spent / ::sysconf(_SC_CLK_TCK) / elapsed);
  for (const auto& [path, count] : proxy_->calls_since(since)) {
    std::cout << fmt::format("  {:<32} {:6.2f} calls per minute\n", path, count * 60.0 / elapsed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::getenv("DISPLAY") == nullptr) {
    std::cerr << "usage: DISPLAY=:N room_follow_bench follow|freeze|recordings_file|idle <desktop> "
                 "<backend> [api_port] "
                 "[minutes]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int api_port = argc > 4 ? std::stoi(argv[4]) : 19301;
  Bench bench(argv[2], argv[3], api_port);
  if (!bench.start()) {
    std::cerr << "the backend or the window did not come up\n";
    return 1;
  }
  bench.mark("window up");
  if (mode == "idle") {
    bench.idle(argc > 5 ? std::stod(argv[5]) : 5.0);
    return 0;
  }
  bench.live(true);
  bench.mark("both rooms live; 开始监控 pressed");
  bench.press("开始监控");
  const auto both = [](const Sample& sample) {
    return sample.recorders == 2 && sample.window.at("9001") == "recording" &&
           sample.window.at("9002") == "recording";
  };
  bench.watch(150, both);
  bench.watch(5);
  bench.shoot("recording");
  if (mode == "freeze") {
    const auto monitor = bench.monitor_of("9001");
    if (!monitor) {
      std::cerr << "no monitor of room 9001\n";
      return 1;
    }
    bench.mark("room 9001's monitor stopped (SIGSTOP), its FFmpeg records on");
    ::kill(monitor->pid, SIGSTOP);
    bench.watch(45);
    bench.shoot("monitor-silent");
    bench.watch(15);
    ::kill(monitor->pid, SIGCONT);
    bench.mark("room 9001's monitor let go (SIGCONT)");
    bench.watch(30);
    bench.report();
    return 0;
  }
  if (mode == "recordings_file") {
    const fs::path recordings = bench.recordings_folder();
    if (recordings.empty()) {
      std::cerr << "no recorder names its recordings folder\n";
      return 1;
    }
    bench.mark("the recordings folder moved aside, a file in its place");
    fs::rename(recordings, recordings.string() + ".aside");
    std::ofstream(recordings) << "a file in the folder's place";
    bench.watch(8);
    bench.shoot("recordings-file");
    bench.watch(22);
    fs::remove(recordings);
    fs::rename(recordings.string() + ".aside", recordings);
    bench.mark("the recordings folder put back");
    bench.watch(30);
    bench.report();
    return 0;
  }
  bench.mark("the recorders killed");
  vosketra::testing::kill_still_running(bench.recorders());
  bench.watch(8);
  bench.shoot("recorders-killed");
  bench.watch(112, both);
  bench.watch(5);
  bench.mark("the lives end (pages offline, the stream's sender killed)");
  bench.live(false);
  for (const auto& process : vosketra::testing::descendants_of(::getpid())) {
    if (process.command.find("lavfi") != std::string::npos &&
        process.command.find("pipe:1") != std::string::npos) {
      ::kill(process.pid, SIGKILL);
    }
  }
  bench.watch(90, [](const Sample& sample) {
    return sample.window.at("9001") == "offline" && sample.window.at("9002") == "offline" &&
           sample.record.at("9001") == "offline" && sample.record.at("9002") == "offline";
  });
  bench.watch(3);
  bench.shoot("lives-ended");
  bench.report();
  return 0;
}
