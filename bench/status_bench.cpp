// The dashboard status snapshot (GET /api/status) on a generated workspace of 500 sessions
// and 5,000 final clips (records and empty placeholder videos, no real media). Run by hand
// on a Release build pinned to one core:
//   taskset -c 0 status_bench DIR [cold_runs] [warm_runs]
// It prints the median and p99 latency of snapshots with an emptied cache (cold: what follows
// a POST), after another process changed one session (changed: what a poll meets while the
// monitor works), with nothing kept at all (first: the first poll of an API process) and with
// a filled cache (warm: an idle poll). DIR is created and filled on the first run and reused
// afterwards; the figures are wall-clock time, so note the machine's load beside them.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "config/task_store.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "roles/dashboard_status.hpp"
#include "roles/local_api.hpp"
#include "roles/task_queue.hpp"
#include "support/season_workspace.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vosketra;

constexpr int kSessions = testing::kSeasonSessions;
constexpr int kFinalsPerSession = testing::kSeasonFinalsPerSession;

Json workspace_config(const fs::path& root) {
  return Json{{"app", {{"version", "1.0.0"}}},
              {"paths",
               {{"recordings", (root / "Recordings").string()},
                {"outputs", (root / "outputs").string()},
                {"imports", (root / "imports").string()},
                {"logs", (root / "logs").string()},
                {"runtime", (root / "runtime").string()}}}};
}

void generate(const fs::path& root, const Json& config) {
  if (fs::exists(root / "generated")) {
    return;
  }
  task_store::TaskStore store(task_queue::task_database_path(config, std::nullopt));
  testing::write_season_sessions(root / "Recordings", kSessions, kFinalsPerSession, &store);
  testing::write_file(root / "generated", "");
}

struct Figures {
  double median_ms;
  double p99_ms;
};

// What each measured snapshot finds before it starts.
enum class Start { warm, cold, changed, first };

Figures measure(int runs, const Json& config, Start start) {
  const fs::path session =
      fs::path(config["paths"]["recordings"].get<std::string>()) / "主播0/2026-12-01/s000";
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    if (start == Start::cold || start == Start::first) {
      local_api::clear_cache();
    }
    if (start == Start::first) {
      dashboard_status::forget_kept_sessions();
    }
    if (start == Start::changed) {
      tree_changes::announce_session_change(session);
    }
    const auto start = std::chrono::steady_clock::now();
    const Json body = dashboard_status::dashboard_status(config);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (body.size() != 29) {
      throw std::runtime_error("incomplete snapshot");
    }
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double share) {
    return times[std::min(times.size() - 1,
                          static_cast<std::size_t>(share * (times.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: status_bench DIR [cold_runs] [warm_runs]\n";
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int cold_runs = argc > 2 ? std::stoi(argv[2]) : 15;
  const int warm_runs = argc > 3 ? std::stoi(argv[3]) : 100;
  platform::set_env("VOSKETRA_DATA_ROOT", (root / "data").string());
  const Json config = workspace_config(root);
  generate(root, config);
  const Json sample = dashboard_status::dashboard_status(config);
  std::cout << fmt::format("sessions {} review items {}\n", kSessions,
                           sample["review_summary"]["all"].dump());
  const auto report = [](std::string_view name, int runs, const Figures& figures) {
    std::cout << fmt::format("{} median {:.1f} ms p99 {:.1f} ms ({} runs)\n", name,
                             figures.median_ms, figures.p99_ms, runs);
  };
  report("cold", cold_runs, measure(cold_runs, config, Start::cold));
  report("changed", cold_runs, measure(cold_runs, config, Start::changed));
  report("first", std::max(1, cold_runs / 3),
         measure(std::max(1, cold_runs / 3), config, Start::first));
  local_api::clear_cache();
  dashboard_status::dashboard_status(config);
  report("warm", warm_runs, measure(warm_runs, config, Start::warm));
  return 0;
}
