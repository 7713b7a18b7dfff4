// The local API's cost on generated workspaces (sessions of ten final clips each: records and
// empty placeholder videos, no real media), each served by real `vosketra-backend api`
// processes over loopback HTTP. Run by hand on a Release build pinned to one core:
//   taskset -c 0 status_bench [--backend NAME=PROGRAM]... DIR [runs] [warm_runs] [SESSIONS...]
// (SESSIONS defaults to 500 2000; PROGRAM to this build's vosketra-backend; several
// --backend options measure builds side by side, one after the other on each workspace).
// For the empty workspace and each size it prints the
// median and p99 of: spawn to the first `/api/status` answer and the API's processor time by
// then, the backends' spawns taking turns (with two backends, also the ratios of the medians);
// spawn to the first `/health` 200; the first `/api/status` of a fresh API process (one new process
// per run); a snapshot after this process announced a change of one session, as a writer does
// (changed); a snapshot with nothing changed (warm); the API's resident memory after those
// snapshots; a review list page after a change of one session, and the resident memory after those
// pages. DIR/<size> is created and filled on the first run and reused afterwards; the figures
// other than processor time are wall-clock time, so note the machine's load beside them.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "config/task_store.hpp"
#include "config/tree_changes.hpp"
#include "roles/task_queue.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/local_api_client.hpp"
#include "support/loopback_port.hpp"
#include "support/season_workspace.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vosketra;
namespace support = vosketra::testing;
using Clock = std::chrono::steady_clock;

constexpr int kFinalsPerSession = support::kSeasonFinalsPerSession;
constexpr auto kPollInterval = std::chrono::milliseconds(2);

Json workspace_config(const fs::path& root) {
  return Json{{"app", {{"version", "1.0.0"}}},
              {"paths",
               {{"recordings", (root / "Recordings").string()},
                {"outputs", (root / "outputs").string()},
                {"imports", (root / "imports").string()},
                {"logs", (root / "logs").string()},
                {"runtime", (root / "runtime").string()}}}};
}

// DIR/<sessions>: the API's data root (its config.json names the workspace) and the workspace.
fs::path prepare(const fs::path& dir, int sessions) {
  const fs::path root = dir / std::to_string(sessions);
  if (fs::exists(root / "generated")) {
    return root;
  }
  const Json config = workspace_config(root);
  support::write_file(root / "data/config.json", config.dump(2));
  fs::create_directories(root / "Recordings");
  if (sessions > 0) {
    task_store::TaskStore store(task_queue::task_database_path(config, std::nullopt));
    support::write_season_sessions(root / "Recordings", sessions, kFinalsPerSession, &store);
  }
  support::write_file(root / "generated", "");
  return root;
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double median_ms = 0;
  double p99_ms = 0;
};

Figures figures_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto at = [&](double share) {
    return times[std::min(times.size() - 1,
                          static_cast<std::size_t>(share * (times.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99)};
}

// One API process on a workspace, listening on a port chosen here so that `/health` can be
// asked before the handshake file names it.
class Api {
 public:
  Api(const fs::path& root, const std::string& program)
      : root_(root), port_(support::free_loopback_port()) {
    platform::Environment environment = support::backend_environment(root, root / "data");
    environment["VOSKETRA_API_PORT"] = std::to_string(port_);
    fs::remove(root / "runtime/api.json");
    started_ = Clock::now();
    child_.emplace(support::spawn_logged({program, "api"}, root / "data", root, environment));
  }
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  ~Api() {
    if (child_->kill()) {
      child_->wait_for(std::chrono::seconds(30));
    }
  }

  // Milliseconds from the spawn to the first `/health` 200.
  double wait_for_health() {
    while (support::http_get(port_, "/health").status != 200) {
      if (child_->poll()) {
        throw std::runtime_error("the API ended: " + support::read_file(root_ / "err.log"));
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return elapsed_ms(started_);
  }

  // Milliseconds since the spawn.
  double since_spawn_ms() const { return elapsed_ms(started_); }

  // Milliseconds of processor time (user and system) the process has used so far: the work
  // itself, whatever else the machine's load adds to the wall-clock figures.
  double cpu_ms() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", child_->pid()));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the program name, which is in parentheses: state is the third field,
    // utime the fourteenth and stime the fifteenth.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    const double ticks = std::stod(values.at(11)) + std::stod(values.at(12));
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Milliseconds one `/api/status` took.
  double status_ms() {
    const auto [took, body] = timed_get("/api/status");
    if (body.size() != 29) {
      throw std::runtime_error("incomplete snapshot: " + body.dump().substr(0, 300));
    }
    return took;
  }

  // Milliseconds one page of the review list (every status, best score first) took.
  double review_page_ms() {
    const auto [took, body] = timed_get("/api/review/list?filter=all&sort=score_desc&page=2");
    if (body.value("page", 0) != 2) {
      throw std::runtime_error("no review page: " + body.dump().substr(0, 300));
    }
    return took;
  }

  // The time of one token-checked GET of `path`, and its answer.
  std::pair<double, Json> timed_get(const std::string& path) {
    if (token_.empty()) {
      token_ = support::wait_for_api_json(root_ / "runtime", *child_).value("token", "");
    }
    const auto start = Clock::now();
    const auto reply = support::http_get(port_, path, {"X-Vosket-Token: " + token_});
    const double took = elapsed_ms(start);
    if (reply.status != 200) {
      throw std::runtime_error(path + " answered " + std::to_string(reply.status));
    }
    return {took, Json::parse(reply.body)};
  }

  // The process's resident memory in MB.
  double resident_mb() const {
    std::ifstream status(fmt::format("/proc/{}/status", child_->pid()));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::stod(line.substr(6)) / 1024.0;
      }
    }
    return 0;
  }

 private:
  fs::path root_;
  int port_;
  Clock::time_point started_;
  std::optional<platform::ChildProcess> child_;
  std::string token_;
};

void report(std::string_view name, const std::vector<double>& times) {
  const Figures figures = figures_of(times);
  std::cout << fmt::format("  {} median {:.1f} ms p99 {:.1f} ms ({} runs)\n", name,
                           figures.median_ms, figures.p99_ms, times.size());
}

struct Backend {
  std::string name;
  std::string program;
};

// Spawn to the first `/api/status` answer, liveness awaited first as the desktop does. In
// every run each backend is spawned in turn, so that all of them meet the same load.
void measure_first_status(const fs::path& root, int sessions, const std::vector<Backend>& backends,
                          int runs) {
  std::vector<std::vector<double>> times(backends.size());
  std::vector<std::vector<double>> cpu(backends.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t index = 0; index < backends.size(); ++index) {
      Api api(root, backends[index].program);
      api.wait_for_health();
      api.status_ms();
      times[index].push_back(api.since_spawn_ms());
      cpu[index].push_back(api.cpu_ms());
    }
  }
  std::cout << fmt::format("{} sessions, spawn to the first /api/status, paired spawns:\n",
                           sessions);
  for (std::size_t index = 0; index < backends.size(); ++index) {
    std::cout << "  " << backends[index].name << ":";
    report("", times[index]);
    std::cout << "  " << backends[index].name << " processor time:";
    report("", cpu[index]);
  }
  if (backends.size() == 2) {
    std::cout << fmt::format("  {} / {}: {:.3f}x, processor time {:.3f}x\n", backends[1].name,
                             backends[0].name,
                             figures_of(times[1]).median_ms / figures_of(times[0]).median_ms,
                             figures_of(cpu[1]).median_ms / figures_of(cpu[0]).median_ms);
  }
}

void measure_workspace(const fs::path& root, int sessions, const Backend& backend, int runs,
                       int warm_runs) {
  std::cout << fmt::format("{}: {} sessions ({} final clips)\n", backend.name, sessions,
                           sessions * kFinalsPerSession);
  std::vector<double> health;
  for (int run = 0; run < runs; ++run) {
    Api api(root, backend.program);
    health.push_back(api.wait_for_health());
  }
  report("spawn to /health 200", health);
  if (sessions == 0) {
    return;
  }
  std::vector<double> first;
  for (int run = 0; run < std::max(1, runs / 3); ++run) {
    Api api(root, backend.program);
    api.wait_for_health();
    first.push_back(api.status_ms());
  }
  report("first snapshot", first);

  Api api(root, backend.program);
  api.wait_for_health();
  api.status_ms();
  const fs::path session = root / "Recordings/主播0/2026-12-01/s000";
  std::vector<double> changed;
  for (int run = 0; run < runs; ++run) {
    tree_changes::announce_session_change(session);
    changed.push_back(api.status_ms());
  }
  report("one session changed", changed);
  std::vector<double> warm;
  for (int run = 0; run < warm_runs; ++run) {
    warm.push_back(api.status_ms());
  }
  report("warm snapshot", warm);
  std::cout << fmt::format("  resident memory {:.1f} MB\n", api.resident_mb());
  // The review list holds every item of the season: a page after a change must cost the page.
  std::vector<double> review_page;
  for (int run = 0; run < runs; ++run) {
    tree_changes::announce_session_change(session);
    review_page.push_back(api.review_page_ms());
  }
  report("review list page after one session changed", review_page);
  std::cout << fmt::format("  resident memory after the review list {:.1f} MB\n",
                           api.resident_mb());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::vector<Backend> backends;
  while (arguments.size() >= 2 && arguments[0] == "--backend") {
    const std::string& named = arguments[1];
    const auto equals = named.find('=');
    backends.push_back(
        {named.substr(0, equals), equals == std::string::npos ? named : named.substr(equals + 1)});
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.empty()) {
    std::cerr << "usage: status_bench [--backend NAME=PROGRAM]... DIR [runs] [warm_runs] "
                 "[SESSIONS...]\n";
    return 2;
  }
  if (backends.empty()) {
    backends.push_back({"this build", VOSKETRA_BACKEND_PATH});
  }
  const fs::path dir = fs::absolute(arguments[0]);
  const int runs = arguments.size() > 1 ? std::stoi(arguments[1]) : 9;
  const int warm_runs = arguments.size() > 2 ? std::stoi(arguments[2]) : 100;
  std::vector<int> sizes{0};
  for (std::size_t index = 3; index < arguments.size(); ++index) {
    sizes.push_back(std::stoi(arguments[index]));
  }
  if (sizes.size() == 1) {
    sizes.insert(sizes.end(), {500, 2000});
  }
  std::vector<fs::path> roots;
  for (const int sessions : sizes) {
    roots.push_back(prepare(dir, sessions));
  }
  for (std::size_t index = 0; index < sizes.size(); ++index) {
    if (sizes[index] > 0) {
      measure_first_status(roots[index], sizes[index], backends, runs);
    }
    for (const Backend& backend : backends) {
      measure_workspace(roots[index], sizes[index], backend, runs, warm_runs);
    }
  }
  return 0;
}
