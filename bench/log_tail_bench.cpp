// The status tails and the support bundle's reading of a log, on logs of long lines. Run by hand
// on a Release build, pinned to one core:
//   taskset -c 0 log_tail_bench [line_bytes] [rounds]
// It prints, in processor time of this thread: for each kind of line (bench/log_lines.hpp), one
// status poll's two consumer tails over a log of 60 such lines of `line_bytes` (default 20,000)
// read the first time, and again while the log is unchanged; then the median over `rounds`
// (default 5) of the bundle's recent_log over a 5 MB log of ordinary lines with secrets.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_cpu.hpp"
#include "log_lines.hpp"
#include "roles/local_logs.hpp"
#include "roles/support_bundle.hpp"

namespace {

using namespace vosketra;
namespace fs = std::filesystem;

using bench::median_seconds;

void write_text(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void status_tails(const fs::path& folder, std::size_t line_bytes) {
  fmt::print("status tails (both keyword sets) over 60 lines of {} bytes, processor ms\n",
             line_bytes);
  for (const bench::LineKind& kind : bench::line_kinds()) {
    // Each log is a new file, so the first poll rewrites it.
    const fs::path log = folder / (std::to_string(&kind - &bench::line_kinds()[0]) + ".log");
    std::string content;
    for (int i = 0; i < 60; ++i) {
      content += bench::line_of(kind, line_bytes) + " 分析 直播\n";
    }
    write_text(log, content);
    const auto both = [&] {
      static_cast<void>(local_logs::consumer_log_tail(log, local_logs::kMonitorKeywords));
      static_cast<void>(local_logs::consumer_log_tail(log, local_logs::kProcessingKeywords));
    };
    const double first = median_seconds(1, both);
    const double cached = median_seconds(5, both);
    fmt::print("{:<36} first {:>8.2f}  unchanged {:>6.3f}\n", kind.name, first * 1e3, cached * 1e3);
  }
}

void bundle_log(const fs::path& folder, int rounds) {
  const std::vector<std::string> lines = bench::sample_lines();
  std::string content;
  for (std::size_t i = 0; content.size() < 5 * 1024 * 1024; ++i) {
    content += lines[i % lines.size()] + "\n";
  }
  const fs::path log = folder / "vosket.log";
  write_text(log, content);
  const double median =
      median_seconds(rounds, [&] { static_cast<void>(support_bundle::recent_log(log)); });
  fmt::print("\nbundle log of {:.1f} MB (recent_log): {:.1f} ms\n",
             static_cast<double>(content.size()) / 1048576.0, median * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t line_bytes = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path folder =
      fs::temp_directory_path() / ("log_tail_bench." + std::to_string(getpid()));
  fs::create_directories(folder);
  status_tails(folder, line_bytes);
  bundle_log(folder, rounds);
  fs::remove_all(folder);
  return 0;
}
