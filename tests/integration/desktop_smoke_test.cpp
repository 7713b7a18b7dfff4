// The real window under a private X display: what the seller sees at start, the page from the
// embedded table, one bridge call, the hand-over of a second start, and the backend the shell
// starts. The backend here is a stand-in that records how it was started.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DesktopSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOSKETRA_SKIP_WITHOUT_DISPLAY();
    // Nothing listens on the port, so the readiness probe is refused at once.
    const int port = testing::free_loopback_port();
    port_ = std::to_string(port);
    // An installation: the shell, its template and its backend in one folder.
    window_.emplace(dir_.path(),
                    "#!/bin/sh\n"
                    "{ echo \"args=$*\"; echo \"cwd=$(pwd)\"; env; } > \"$0.started.tmp\"\n"
                    "mv \"$0.started.tmp\" \"$0.started\"\n",
                    port);
    // A development override the backend must not get.
    window_->environment()["VOSKETRA_LOCAL_DEV"] = "1";
  }

  // The heading of the front end's start-up card: the page mounted from the asset table.
  std::string page_status(testing::DesktopDriver& driver) {
    const json reply = driver.evaluate(
        "const s = document.querySelector('.startup-card h2'); return s ? s.textContent : null;");
    return reply["ok"] == true && reply["value"].is_string() ? reply["value"].get<std::string>()
                                                             : "";
  }

  testing::TempDir dir_;
  std::optional<testing::DesktopWindow> window_;
  std::string port_;
};

TEST_F(DesktopSmokeTest, TheWindowShowsThePageTalksToTheShellAndTakesOverASecondStart) {
  platform::ChildProcess& shell = window_->start();
  testing::DesktopDriver driver(dir_ / "driver");

  // The front end mounted from the embedded table: its start-up card waits for the backend.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string heading = page_status(driver);
        return heading == "正在启动 Vosketra 生产后台" || heading == "生产后台启动失败";
      },
      std::chrono::seconds(180)))
      << testing::read_file(dir_ / "shell.err.log");

  const json window = driver.window();
  EXPECT_EQ(window["title"], "Vosketra");
  EXPECT_EQ(window["width"], 1320);
  EXPECT_EQ(window["height"], 860);
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["uri"], "vosketra://localhost/index.html");

  // The X server sees the same window under that title and size.
  if (platform::find_program("xdotool")) {
    platform::SpawnOptions search;
    search.argv = {"xdotool", "search", "--name", "^Vosketra$", "getwindowgeometry"};
    search.environment = window_->environment();
    const auto found = platform::run_capture(search, std::chrono::seconds(60));
    EXPECT_NE(found.standard_output.find("Geometry: 1320x860"), std::string::npos)
        << found.standard_output << found.standard_error;
  }

  const json calls = driver.evaluate(R"JS(
    const name = await window.vosketraBridge.invoke("plugin:app|name", {});
    const refused = await window.vosketraBridge.invoke("plugin:dialog|message", {})
        .then(() => "answered", (error) => error);
    const unknown = await window.vosketraBridge.invoke("plugin:app|version", 5)
        .then(() => "answered", (error) => error);
    return {name, refused, unknown, violations: window.__vosketraPolicyViolations};
  )JS");
  ASSERT_EQ(calls["ok"], true) << calls.dump();
  EXPECT_EQ(calls["value"]["name"], "Vosketra");
  EXPECT_EQ(calls["value"]["refused"], "命令未获允许：plugin:dialog|message");
  EXPECT_EQ(calls["value"]["unknown"], "命令参数无效");
  EXPECT_EQ(calls["value"]["violations"], json::array()) << "the page loads within its policy";

  // Commands that run on workers are answered later, each by its own ticket, also when many are
  // in flight at once; an answer for no ticket of this page changes nothing.
  const json workers = driver.evaluate(R"JS(
    window.__vosketraBridgeAnswer(987654321, '{"ok":true,"value":"stray"}');
    const settle = (call) => call.then((value) => ({value}), (error) => ({error}));
    const alive = await Promise.all(
        Array.from({length: 12}, () => settle(window.vosketraBridge.invoke("backend_alive"))));
    const status = await settle(window.vosketraBridge.invoke("backend_status"));
    return {alive: alive.map((a) => a.value ? typeof a.value.alive : a.error), status};
  )JS");
  ASSERT_EQ(workers["ok"], true) << workers.dump();
  EXPECT_EQ(workers["value"]["alive"], json(std::vector<std::string>(12, "boolean")))
      << workers.dump();
  EXPECT_TRUE(workers["value"]["status"]["error"].is_string()) << workers.dump();

  // The policy travels with the page: a connection to the API port is blocked.
  const json blocked =
      driver.evaluate("await fetch('http://127.0.0.1:" + port_ +
                      "/health').catch(() => null); return window.__vosketraPolicyViolations;");
  ASSERT_EQ(blocked["ok"], true) << blocked.dump();
  ASSERT_EQ(blocked["value"].size(), 1u) << blocked.dump();
  EXPECT_EQ(blocked["value"][0].get<std::string>().rfind("connect-src", 0), 0u) << blocked.dump();

  // A second start hands over to this window and ends.
  auto second_options = window_->spawn_options();
  second_options.end_with_parent = false;
  const auto second = platform::run_capture(second_options, std::chrono::seconds(120));
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.exit_status, 0) << second.standard_error;
  EXPECT_EQ(driver.window()["presented"], 1);
  EXPECT_FALSE(shell.poll().has_value()) << "the first copy still runs";

  // The backend was started as the shell starts it.
  const fs::path record = dir_ / "install" / "backend" / "vosketra-backend.started";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }, std::chrono::seconds(60)));
  const std::string started = testing::read_file(record);
  const fs::path data = dir_ / "data";
  for (const std::string& line :
       std::vector<std::string>{"args=supervise", "cwd=" + fs::canonical(data).string(),
                                "VOSKETRA_DESKTOP=1", "VOSKETRA_DATA_ROOT=" + data.string(),
                                "VOSKETRA_MEDIA_ROOT=" + (dir_ / "media").string(),
                                "VOSKETRA_CONFIG_PATH=" + (data / "config.json").string(),
                                "VOSKETRA_API_PORT=" + port_}) {
    EXPECT_NE(started.find(line + "\n"), std::string::npos) << line << "\n" << started;
  }
  EXPECT_EQ(started.find("VOSKETRA_LOCAL_DEV="), std::string::npos);
  EXPECT_NE(started.find("PATH=" + (dir_ / "install" / "backend").string() + ":"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(data / "logs" / "desktop-backend.out.log"));
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_EQ(testing::read_file(data / "runtime" / "monitor.paused"), "first_launch");
}

}  // namespace
}  // namespace vosketra
