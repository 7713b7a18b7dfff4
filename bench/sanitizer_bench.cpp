// The cost of rewriting log lines: the support bundle's text sanitiser and the dashboard's
// consumer log-line rewriting. Run by hand on a Release build, pinned to one core:
//   taskset -c 0 sanitizer_bench [rounds] [n]
// It prints, in processor time of this thread (a busy machine disturbs it little):
// - for each rewriting, the median over `rounds` (default 50) of one pass over 200 ordinary log
//   lines with secrets of every kind among them, per line in microseconds, and how many of the
//   lines each rewriting changed;
// - the growth table: for each kind of line (Chinese text with a Chinese secret word, base64
//   with "+/", long JSON, ordinary text, ...) at n and 4n bytes (n defaults to 16,000), the
//   median milliseconds of the bundle's sanitize_text, of sanitize_consumer_log_line over the
//   whole line, and of a status tail's sanitize_consumer_tail_line, with the ratio 4n/n of each
//   (4 for a cost linear in the line, 16 for a quadratic one).
// - the bundle's hiding of the values this installation knows (sensitive_text::hide_values) on
//   one line of 1 MB and of 4 MB made of those values repeated, with the ratio 4 MB/1 MB.
// log_tail_bench measures the status tails and the bundle's reading of a log built of the same
// kinds of line (bench/log_lines.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/consumer_diagnostics.hpp"
#include "base/sensitive_text.hpp"
#include "base/support_sanitizer.hpp"
#include "bench_cpu.hpp"
#include "log_lines.hpp"

namespace {

using namespace vosketra;
using bench::line_kinds;
using bench::line_of;
using bench::sample_lines;

using bench::median_seconds;

void measure(const char* name, const std::vector<std::string>& lines, int rounds,
             const std::function<std::string(const std::string&)>& rewrite) {
  std::size_t changed = 0;
  for (const auto& line : lines) {
    changed += rewrite(line) != line ? 1 : 0;
  }
  const double median = median_seconds(rounds, [&] {
    for (const auto& line : lines) {
      static_cast<void>(rewrite(line));
    }
  });
  fmt::print("{}: {:.1f} us per line ({:.2f} ms per pass of {}), {} of {} lines changed\n", name,
             median * 1e6 / static_cast<double>(lines.size()), median * 1e3, lines.size(), changed,
             lines.size());
}

void growth_table(std::size_t n) {
  using Rewrite = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<const char*, Rewrite>> rewrites = {
      {"bundle", [](const std::string& line) { return support_sanitizer::sanitize_text(line); }},
      {"consumer",
       [](const std::string& line) {
         return consumer_diagnostics::sanitize_consumer_log_line(line);
       }},
      {"tail line",
       [](const std::string& line) {
         return consumer_diagnostics::sanitize_consumer_tail_line(line);
       }},
  };
  fmt::print("\ngrowth table, processor ms at n = {} and 4n bytes (ratio 4n/n)\n", n);
  fmt::print("{:<36}", "line kind");
  for (const auto& [name, rewrite] : rewrites) {
    fmt::print(" | {:>24}", name);
  }
  fmt::print("\n");
  for (const bench::LineKind& kind : line_kinds()) {
    fmt::print("{:<36}", kind.name);
    const std::string small = line_of(kind, n);
    const std::string large = line_of(kind, 4 * n);
    for (const auto& [name, rewrite] : rewrites) {
      const double at_n = median_seconds(5, [&] { static_cast<void>(rewrite(small)); });
      const double at_4n = median_seconds(5, [&] { static_cast<void>(rewrite(large)); });
      fmt::print(" | {:>7.2f} {:>7.2f} ({:>4.1f})", at_n * 1e3, at_4n * 1e3,
                 at_4n / std::max(at_n, 1e-9));
    }
    fmt::print("\n");
  }
}

void known_values_table() {
  const std::vector<std::string> known = {"sk-Abc123Def456Ghi789Jkl", "vk_live_0123456789abcdef",
                                          "Zm9vYmFyYmF6cXV4MTIzNDU2"};
  const auto line_of_values = [&](std::size_t size) {
    std::string line = "INFO | 录制 ";
    for (std::size_t index = 0; line.size() < size; ++index) {
      line += known[index % known.size()] + (index % 2 == 0 ? " " : ",");
    }
    return line;
  };
  const std::string one = line_of_values(1'000'000);
  const std::string four = line_of_values(4'000'000);
  const double at_one =
      median_seconds(3, [&] { static_cast<void>(sensitive_text::hide_values(one, known)); });
  const double at_four =
      median_seconds(3, [&] { static_cast<void>(sensitive_text::hide_values(four, known)); });
  fmt::print(
      "\nhide_values on a line of repeated known values: 1 MB {:.1f} ms, 4 MB {:.1f} ms ({:.1f})\n",
      at_one * 1e3, at_four * 1e3, at_four / std::max(at_one, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::size_t n = argc > 2 ? std::max(100, std::atoi(argv[2])) : 16000;
  const std::vector<std::string> lines = sample_lines();
  measure("support bundle sanitize_text", lines, rounds,
          [](const std::string& line) { return support_sanitizer::sanitize_text(line); });
  measure("status sanitize_consumer_log_line", lines, rounds, [](const std::string& line) {
    return consumer_diagnostics::sanitize_consumer_log_line(line);
  });
  growth_table(n);
  known_values_table();
  return 0;
}
