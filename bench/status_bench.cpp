// The dashboard status snapshot (GET /api/status) on a generated workspace of 500 sessions
// and 5,000 final clips (records and empty placeholder videos, no real media). Run by hand
// on a Release build pinned to one core:
//   taskset -c 0 status_bench DIR [cold_runs] [warm_runs]
// It prints the median and p99 latency of snapshots with an emptied cache (cold) and with a
// filled one (warm). DIR is created and filled on the first run and reused afterwards.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "config/task_store.hpp"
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

Figures measure(int runs, const Json& config, bool cold) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    if (cold) {
      local_api::clear_cache();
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
  const Figures cold = measure(cold_runs, config, true);
  local_api::clear_cache();
  dashboard_status::dashboard_status(config);
  const Figures warm = measure(warm_runs, config, false);
  std::cout << fmt::format("cold median {:.1f} ms p99 {:.1f} ms ({} runs)\n", cold.median_ms,
                           cold.p99_ms, cold_runs);
  std::cout << fmt::format("warm median {:.1f} ms p99 {:.1f} ms ({} runs)\n", warm.median_ms,
                           warm.p99_ms, warm_runs);
  return 0;
}
