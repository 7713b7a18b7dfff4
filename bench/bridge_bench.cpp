// The round trip of the page's commands through the real window: the page's invoke, the shell's
// handler, a worker's HTTP call to a loopback stand-in API that answers at once, and the answer's
// way back to the page through the window's main loop. Run by hand (Xvfb installed), with the
// machine as busy as it is to be measured under:
//   bridge_bench [calls] [snapshot_kib] [spinners]
// (defaults 200, 300 and 0). `spinners` elements with an endless CSS animation are added to the
// page, as the window shows spinners while it waits. For each of a command the window's thread
// answers inside the handler (plugin:app|version), backend_status asked for the whole snapshot
// and backend_status asked as the page asks (with the tag of the snapshot it holds; the page's
// own polls in between make some of these whole too), all of them a worker's answers, it prints
// the median, p99 and maximum milliseconds from invoke to settling, as the page sees them.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_local_api.hpp"
#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using vosketra::testing::FakeApiReply;

constexpr const char* kToken = "tok-Bench-4Kq8-BB";

// A status snapshot of about `kib` KiB whose texts are Chinese, as the real one's are.
json snapshot(int kib) {
  json rooms = json::array();
  const std::string line = "直播间正在录制，系统正在持续监控直播并生成切片";
  for (int size = 0; size < kib * 1024; size += static_cast<int>(line.size()) + 40) {
    rooms.push_back({{"room_id", std::to_string(size)}, {"reason", line}});
  }
  return {{"app", {{"version", "1.1.1"}}}, {"service", {{"running", true}}}, {"rooms", rooms}};
}

void print_figures(const std::string& name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double share) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
  };
  std::cout << fmt::format("{:<22} median {:8.1f} ms   p99 {:8.1f} ms   max {:8.1f} ms\n", name,
                           at(0.5), at(0.99), values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 200;
  const int kib = argc > 2 ? std::stoi(argv[2]) : 300;
  const int spinners = argc > 3 ? std::stoi(argv[3]) : 0;
  if (!vosketra::testing::DesktopWindow::available()) {
    std::cerr << "Xvfb is not installed\n";
    return 2;
  }
  vosketra::testing::TempDir dir;
  vosketra::testing::FakeLocalApi api;
  api.require_token(kToken);
  api.write_api_json(dir / "data", kToken);
  api.set_reply("GET", "/api/status", FakeApiReply::json(200, snapshot(kib)));
  vosketra::testing::DesktopWindow window(dir.path(), "", api.port());
  window.start();
  vosketra::testing::DesktopDriver driver(dir / "driver");
  const std::string body = fmt::format(R"JS(
    const bridge = window.vosketraBridge;
    if (!bridge || document.readyState !== "complete") {{ return null; }}
    const style = document.createElement("style");
    style.textContent = "@keyframes bench-spin {{ to {{ transform: rotate(360deg); }} }}" +
      ".bench-spin {{ width: 40px; height: 40px; border: 4px solid #888;" +
      " border-top-color: transparent; border-radius: 50%;" +
      " animation: bench-spin 0.8s linear infinite; }}";
    document.head.appendChild(style);
    for (let i = 0; i < {spinners}; i++) {{
      const spinner = document.createElement("div");
      spinner.className = "bench-spin";
      document.body.appendChild(spinner);
    }}
    const direct = [], worker = [], delta = [];
    const timed = async (into, command, args) => {{
      const start = performance.now();
      const value = await bridge.invoke(command, args);
      into.push(performance.now() - start);
      return value;
    }};
    for (let i = 0; i < {calls}; i++) {{
      await timed(direct, "plugin:app|version", {{}});
      await timed(worker, "backend_status", {{}});
    }}
    let tag = null;
    for (let i = 0; i < {calls}; i++) {{
      tag = (await timed(delta, "backend_status", tag ? {{known: tag}} : {{}})).snapshot_tag;
    }}
    return {{direct, worker, delta}};
  )JS",
                                       fmt::arg("calls", calls), fmt::arg("spinners", spinners));
  json answer;
  const bool done = vosketra::testing::eventually(
      [&] {
        answer = driver.evaluate(body);
        return answer["ok"] == true && answer["value"].is_object();
      },
      std::chrono::seconds(300), std::chrono::milliseconds(500));
  if (!done) {
    std::cerr << "the page never answered: " << answer.dump() << "\n";
    return 1;
  }
  std::cout << fmt::format("{} calls each, snapshot {} KiB, {} spinners\n", calls, kib, spinners);
  print_figures("plugin:app|version", answer["value"]["direct"].get<std::vector<double>>());
  print_figures("backend_status whole", answer["value"]["worker"].get<std::vector<double>>());
  print_figures("backend_status delta", answer["value"]["delta"].get<std::vector<double>>());
  return 0;
}
