// The growth of the shell's pass over the status text with the size of the API's answer:
// split_members on each shape at n and 4n bytes, which should take about four times as long, and
// the delta's answer to an idle poll of a snapshot of rooms. Run by hand on a Release build:
//   status_split_bench [n_kib]  (default 256)
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include "desktop/shell/status_delta.hpp"

namespace {

using vosketra::shell::StatusDelta;

// Keeps the measured work from being optimised away.
volatile std::size_t benchmark_sink = 0;

// Shapes of outside text that a scanner of strings and brackets may find hard.
std::string shaped(const std::string& shape, std::size_t bytes) {
  std::string body = R"({"app":{"version":"1.1.1"},"x":)";
  if (shape == "rooms") {
    body += "[";
    while (body.size() < bytes) {
      body += R"({"room_id":"9001","reason":"直播间正在录制，系统正在持续监控直播"},)";
    }
    body += "0]";
  } else if (shape == "nested") {
    const std::size_t depth = bytes / 2;
    body += std::string(depth, '[') + std::string(depth, ']');
  } else if (shape == "escapes") {
    body += "\"";
    while (body.size() < bytes) {
      body += "\\\\\\\"";
    }
    body += "\"";
  } else {
    body += "\"" + std::string(bytes, 'a') + "\"";
  }
  return body + "}";
}

double milliseconds(const std::function<void()>& work, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    work();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = (argc > 1 ? std::stoul(argv[1]) : 256) * 1024;
  for (const std::string shape : {"rooms", "nested", "escapes", "long string"}) {
    double figures[2] = {};
    for (int factor : {1, 4}) {
      const std::string text = shaped(shape, n * factor);
      figures[factor == 4] =
          milliseconds([&] { benchmark_sink = vosketra::shell::split_members(text)->size(); }, 20);
    }
    std::cout << fmt::format("{:<12} n {:8.2f} ms   4n {:8.2f} ms   ratio {:.1f}\n", shape,
                             figures[0], figures[1], figures[1] / figures[0]);
  }
  // An idle poll of a snapshot of rooms: split, compared, nothing parsed.
  double figures[2] = {};
  for (int factor : {1, 4}) {
    const std::string text = shaped("rooms", n * factor);
    StatusDelta delta;
    std::string tag = delta.answer(*vosketra::shell::split_members(text), std::nullopt)
                          .at(vosketra::shell::kSnapshotTagMember);
    figures[factor == 4] = milliseconds(
        [&] {
          tag = delta.answer(*vosketra::shell::split_members(text), tag)
                    .at(vosketra::shell::kSnapshotTagMember);
        },
        20);
  }
  std::cout << fmt::format("{:<12} n {:8.2f} ms   4n {:8.2f} ms   ratio {:.1f}\n", "idle answer",
                           figures[0], figures[1], figures[1] / figures[0]);
  return 0;
}
