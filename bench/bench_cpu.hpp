// CPU time of benchmark runs: each measurement is a child process, and its cost is the user
// plus system time of its whole tree (the programs it waited for included), so a machine busy
// with other work still gives a fairer figure than wall time. The child measures itself and
// prints one line that the comparing parent reads, so two measurements can run side by side
// and meet the same load. Header-only, Linux only (getrusage, /proc).
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vosketra/platform/process.hpp"

namespace vosketra::bench {

inline double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// User plus system seconds of `who` (RUSAGE_SELF, or RUSAGE_CHILDREN: every descendant waited
// for so far).
inline double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

struct Measured {
  double cpu_seconds = 0.0;
  double wall_seconds = 0.0;
  std::string standard_output;

  Measured& operator+=(const Measured& other) {
    cpu_seconds += other.cpu_seconds;
    wall_seconds += other.wall_seconds;
    return *this;
  }
};

// Runs `argv` to its end and measures it; throws when it fails.
inline Measured run_measured(std::vector<std::string> argv) {
  const std::string name = argv.size() > 1 ? argv[1] : argv.front();
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto started = std::chrono::steady_clock::now();
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  auto result = platform::run_capture(std::move(options));
  if (result.exit_status != 0) {
    throw std::runtime_error(name + " failed: " + result.standard_error);
  }
  return {cpu_seconds(RUSAGE_CHILDREN) - cpu_before,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
          std::move(result.standard_output)};
}

// CPU seconds of a measured child, as it printed them.
struct CpuSplit {
  double own = 0.0;       // the benchmark process itself
  double programs = 0.0;  // FFmpeg, ffprobe and whatever else it waited for
  double wall_seconds = 0.0;

  double total() const { return own + programs; }
};

inline constexpr std::string_view kCpuLine = "cpu: own ";

// Counts from its construction: make it after the set-up that is not to be measured.
class CpuMeter {
 public:
  CpuMeter() : own_(cpu_seconds(RUSAGE_SELF)), programs_(cpu_seconds(RUSAGE_CHILDREN)) {}

  // Prints the line read_cpu_line reads back.
  void print() const {
    std::cout << fmt::format("{}{:.3f} s, programs {:.3f} s", kCpuLine,
                             cpu_seconds(RUSAGE_SELF) - own_,
                             cpu_seconds(RUSAGE_CHILDREN) - programs_)
              << std::endl;
  }

 private:
  double own_;
  double programs_;
};

inline CpuSplit read_cpu_line(const std::string& output) {
  const std::size_t at = output.find(kCpuLine);
  if (at == std::string::npos) {
    throw std::runtime_error("no CPU line in: " + output);
  }
  CpuSplit split;
  std::sscanf(output.c_str() + at + kCpuLine.size(), "%lf s, programs %lf s", &split.own,
              &split.programs);
  return split;
}

// Starts `argv` (a mode of the benchmark that prints its CPU line) in the background.
inline std::future<CpuSplit> measure_async(std::vector<std::string> argv) {
  return std::async(std::launch::async, [argv = std::move(argv)] {
    const Measured run = run_measured(argv);
    CpuSplit split = read_cpu_line(run.standard_output);
    split.wall_seconds = run.wall_seconds;
    return split;
  });
}

// "load 3.99 2.92 2.30": the machine's load averages over 1, 5 and 15 minutes, so a reader of
// the figures knows how busy the machine was.
inline std::string load_text() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  double five = 0;
  double fifteen = 0;
  file >> one >> five >> fifteen;
  return fmt::format("load {:.2f} {:.2f} {:.2f}", one, five, fifteen);
}

// Processor seconds this thread has used: a measurement made in-process, undisturbed by the
// other threads and processes a busy machine runs.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The median processor seconds of `rounds` runs of `work` on this thread.
inline double median_seconds(int rounds, const std::function<void()>& work) {
  std::vector<double> runs;
  for (int round = 0; round < rounds; ++round) {
    const double start = thread_cpu_seconds();
    work();
    runs.push_back(thread_cpu_seconds() - start);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace vosketra::bench
