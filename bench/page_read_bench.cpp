// The page's status read as the seller's window makes it: the real front end on the monitor page
// while a segment is processed (its icon spinning), polling a stand-in API that answers a season's
// snapshot (a quarter of a megabyte) at once, with its times, progress and log tails new at every
// answer. The page asks the status every 5 s by itself; this bench asks it too, as the page does
// (with the tag it holds), and times each read from invoke to settling, beside the shell's own
// backend_runtime and a command the window answers at once. Run by hand, with the machine as busy
// as it is to be measured under:
//   DISPLAY=:N page_read_bench [rounds] [animation: spin|still] [compositing: on|off] [desktop]
// (defaults 24 rounds of 5 s, spin, on, this build's vosketra-desktop; another build's program
// may be named to measure it beside this one). Prints the median, p90 and maximum milliseconds
// from each of the page's status reads reaching the API to its answer on screen, and of the
// round trips of a worker's command that reads no API (backend_runtime), one that does
// (backend_get of the session check) and one the window answers at once.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_local_api.hpp"
#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vosketra::testing::FakeApiReply;

constexpr const char* kToken = "tok-Page-8Rb2-PR";

// The front end's base snapshot grown to a season's size: sessions, review items, tasks and log
// tails as the real one carries them, processing a segment; `turn` changes what changes between
// two real answers.
ordered_json season_snapshot(int turn) {
  std::ifstream in(fs::path(VOSKETRA_SOURCE_DIR) / "desktop/ui/src/testing/fixtures/status.json");
  ordered_json snapshot = ordered_json::parse(in);
  snapshot["app"]["version"] = "1.1.1";
  snapshot["generated_at"] =
      fmt::format("2026-03-02T10:{:02}:{:02}+08:00", turn / 60 % 60, turn % 60);
  snapshot["service"]["paused"] = false;
  snapshot["service"]["monitor_running"] = true;
  snapshot["processing"] = {{"active", true},
                            {"stage", "transcription"},
                            {"stage_label", "字幕识别"},
                            {"source_name", fmt::format("segment_{:04}.mkv", turn)},
                            {"progress",
                             {{"percent", turn % 100},
                              {"detail", "正在识别字幕"},
                              {"elapsed_seconds", turn},
                              {"eta_seconds", 600 - turn % 600}}}};
  ordered_json items = ordered_json::array();
  for (int i = 0; i < 100; ++i) {
    items.push_back(
        {{"final_metadata", fmt::format("/media/outputs/clip_{:03}_final.json", i)},
         {"title", "这款面霜的保湿效果真的很好，适合干皮姐妹在秋冬季节使用"},
         {"summary", std::string(30, 'x') + "主播详细讲解了产品的成分和使用方法，并展示了上脸效果"},
         {"review_status", i % 3 == 0 ? "pending" : "accepted"},
         {"duration", 95.5},
         {"score", 0.87},
         {"product_name", "保湿面霜"},
         {"risk_flags", ordered_json::array({"none"})}});
  }
  snapshot["review_items"] = items;
  ordered_json tasks = ordered_json::array();
  for (int i = 0; i < 30; ++i) {
    tasks.push_back(
        {{"id", i},
         {"status", i == 0 ? "processing" : "completed"},
         {"stage", i == 0 ? "transcription" : "publishing"},
         {"source",
          fmt::format("/media/recordings/晓雨直播间/2026-03-02/s/segments/segment_{:04}.mkv", i)},
         {"attempts", 1},
         {"error", ""},
         {"updated_at", "2026-03-02T10:00:00+08:00"},
         {"details", ordered_json::object()}});
  }
  snapshot["tasks"] = tasks;
  ordered_json tail = ordered_json::array();
  for (int i = 0; i < 80; ++i) {
    tail.push_back(
        fmt::format("2026-03-02 10:{:02}:{:02} | INFO | 第{}行：分段处理进度更新，当前阶段字幕识别",
                    i % 60, turn % 60, i + turn));
  }
  snapshot["log_tail"] = tail;
  snapshot["monitor_log_tail"] =
      ordered_json(std::vector<ordered_json>(tail.begin(), tail.begin() + 12));
  snapshot["processing_log_tail"] =
      ordered_json(std::vector<ordered_json>(tail.begin() + 12, tail.begin() + 24));
  return snapshot;
}

void print_figures(const std::string& name, std::vector<double> values) {
  if (values.empty()) {
    return;
  }
  std::sort(values.begin(), values.end());
  const auto at = [&](double share) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
  };
  std::cout << fmt::format(
      "{:<24} median {:7.1f} ms   p90 {:7.1f} ms   max {:7.1f} ms   ({} reads)\n", name, at(0.5),
      at(0.9), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::stoi(argv[1]) : 24;
  const std::string desktop = argc > 4 ? argv[4] : VOSKETRA_DESKTOP_PATH;
  const bool spin = argc <= 2 || std::string(argv[2]) != "still";
  const bool composited = argc <= 3 || std::string(argv[3]) != "off";
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "set DISPLAY to an X server\n";
    return 2;
  }
  const auto steady_origin = std::chrono::steady_clock::now();
  const auto system_origin = std::chrono::system_clock::now();
  vosketra::testing::TempDir dir;
  vosketra::testing::FakeLocalApi api;
  api.require_token(kToken);
  api.write_api_json(dir / "data", kToken);
  api.set_reply("GET", "/api/status", FakeApiReply::json(200, season_snapshot(0)));
  for (int turn = 1; turn < 2000; ++turn) {
    api.enqueue("GET", "/api/status", FakeApiReply::json(200, season_snapshot(turn)));
  }
  api.set_reply("GET", "/api/account/session-status",
                FakeApiReply::json(200, {{"active", true}, {"superseded", false}}));

  vosketra::testing::lay_out_window_installation(dir.path(), "", desktop);
  auto environment =
      vosketra::testing::window_environment(dir.path(), std::getenv("DISPLAY"), api.port());
  if (composited) {
    environment.erase("WEBKIT_DISABLE_COMPOSITING_MODE");
  }
  auto window = vosketra::platform::ChildProcess::spawn(
      vosketra::testing::window_spawn_options(dir.path(), environment));
  vosketra::testing::DesktopDriver driver(dir / "driver");

  const bool on_page = vosketra::testing::eventually(
      [&] {
        const auto reply = driver.evaluate(R"JS(
          const entry = [...document.querySelectorAll("nav button")].find((b) => b.textContent.includes("直播监控"));
          if (!entry) return false;
          entry.click();
          return document.querySelector(".icon.spinning") !== null;)JS");
        return reply.value("ok", false) && reply.value("value", false);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500));
  if (!on_page) {
    std::cerr << "the monitor page never showed its spinning icon\n";
    window.kill();
    return 1;
  }
  // The page's own reads: each answer names its turn in the segment the monitor page shows, so the
  // moment it is on screen is caught; the stand-in API recorded when the read came in.
  const std::string install = fmt::format(R"JS(
    if (!{spin}) {{
      const style = document.createElement("style");
      style.textContent = ".spinning, .spinner {{ animation: none !important; }}";
      document.head.appendChild(style);
    }}
    const bench = {{shown: {{}}, runtime: [], direct: [], session: []}};
    window.__bench = bench;
    new MutationObserver(() => {{
      const match = document.body.innerText.match(/segment_(\d{{4}})\.mkv/);
      if (match && !(match[1] in bench.shown)) bench.shown[match[1]] = Date.now();
    }}).observe(document.body, {{subtree: true, childList: true, characterData: true}});
    return true;)JS",
                                          fmt::arg("spin", spin ? "true" : "false"));
  const std::string round = R"JS(
    const bench = window.__bench;
    const timed = async (into, command, args) => {
      const start = performance.now();
      try { await window.vosketraBridge.invoke(command, args); } catch (error) {}
      into.push(performance.now() - start);
    };
    await timed(bench.runtime, "backend_runtime", {});
    await timed(bench.session, "backend_get", {path: "/api/account/session-status", params: {}});
    await timed(bench.direct, "plugin:app|version", {});
    return true;)JS";
  nlohmann::json answer = driver.evaluate(install);
  for (int i = 0; i < reads && answer.value("ok", false); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    answer = driver.evaluate(round);
  }
  answer = driver.evaluate("return window.__bench;");
  const bool done = answer.value("ok", false) && answer["value"].is_object();
  window.kill();
  window.wait();
  if (!done) {
    std::cerr << "the page never answered: " << answer.dump() << "\n";
    return 1;
  }
  std::cout << fmt::format("monitor page, icon {}, compositing {}\n", spin ? "spinning" : "still",
                           composited ? "on" : "off");
  // From the read's arrival at the API to its answer on screen, for each read the page made.
  const auto to_wall = [&](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double, std::milli>((at - steady_origin) +
                                                     (system_origin.time_since_epoch()))
        .count();
  };
  std::vector<double> on_screen;
  const auto reads_made = api.requests_for("/api/status");
  for (std::size_t turn = 0; turn < reads_made.size(); ++turn) {
    const std::string key = fmt::format("{:04}", turn + 1);  // one-shot replies come first
    if (answer["value"]["shown"].contains(key)) {
      on_screen.push_back(answer["value"]["shown"][key].get<double>() -
                          to_wall(reads_made[turn].received));
    }
  }
  print_figures("status read to screen", on_screen);
  print_figures("backend_runtime", answer["value"]["runtime"].get<std::vector<double>>());
  print_figures("backend_get session", answer["value"]["session"].get<std::vector<double>>());
  print_figures("plugin:app|version", answer["value"]["direct"].get<std::vector<double>>());
  return 0;
}
