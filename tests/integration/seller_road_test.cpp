// The seller's road in the real window: the backend is started first, outside desktop mode,
// against the fake vendor cloud and the fake live site; the shell finds it ready and shows the
// front end, which the test drives through the shell's test driver (scripts run in the page,
// snapshots of the visible page). Each step leaves a picture in the output folder
// (<build>/test-output/seller_road), checked for being a real picture and for the step's text
// in the page it shows.
#include <cairo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <set>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/desktop_driver.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/private_display.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kPhone = "13800138000";
constexpr const char* kPassword = "seller-pass-2026";
constexpr const char* kRoom = "9001";
// Whole processes start, build pages and talk over loopback on a loaded two-core machine:
// every wait is a bound, never an expectation of speed.
constexpr seconds kLimit{240};

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sets a React-controlled input the way typing does, so the page's state follows.
constexpr const char* kPageHelpers = R"JS(
  const setValue = (input, value) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const buttonNamed = (root, name) =>
    [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === name) ?? null;
)JS";

// How many distinct colours a PNG holds (0 when it is no readable PNG).
std::size_t colours_in(const fs::path& png) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  std::set<std::uint32_t> colours;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < height && colours.size() < 64; y += 3) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < width && colours.size() < 64; x += 3) {
        colours.insert(row[x]);
      }
    }
  }
  cairo_surface_destroy(surface);
  return colours.size();
}

class SellerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivateDisplay::available()) {
      GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    }
    display_.emplace();
    output_ = fs::path(VOSKETRA_BUILD_DIR) / "test-output" / "seller_road";
    fs::remove_all(output_);
    fs::create_directories(output_ / "logs");

    // An installation as the smoke test builds it; its backend only records a start, which
    // must never happen: the backend the test started is the one in use.
    fs::create_directories(dir_ / "install" / "backend");
    fs::copy_file(VOSKETRA_DESKTOP_PATH, dir_ / "install" / "vosketra-desktop");
    fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json",
                  dir_ / "install" / "config.default.json");
    testing::write_file(dir_ / "install" / "backend" / "vosketra-backend",
                        "#!/bin/sh\ntouch \"$0.started\"\n");
    fs::permissions(dir_ / "install" / "backend" / "vosketra-backend", fs::perms::owner_all);
    fs::create_directories(dir_ / "driver");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(data_);
    fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json", data_ / "config.json");
    port_ = free_port();

    cloud_.add_account(kPhone, kPassword, "seller-1", "access-s1", "refresh-s1",
                       json{{"display_name", "测试商家"}});
    testing::FakeReply ended;
    ended.body = "<html><body>直播已结束</body></html>";
    site_.set_live_page(kRoom, ended);
    site_.set_room_api(kRoom, testing::FakeLiveSite::room_api_reply(4, json::object()));
  }

  void TearDown() override {
    // Outside desktop mode the monitor runs on its own, beyond the backend that started it.
    const auto owner = testing::read_file(data_ / "runtime" / "monitor.lock.owner");
    if (owner.rfind("pid=", 0) == 0) {
      const long pid = std::atol(owner.c_str() + 4);
      const std::string command = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (pid > 0 && command.find("vosketra-backend") != std::string::npos) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
      }
    }
    for (auto* child : {&shell_, &backend_}) {
      if (*child && (*child)->terminate()) {
        if (!(*child)->wait_for(seconds(60))) {
          (*child)->kill();
        }
      }
    }
    // The logs stay beside the pictures, for a run that went wrong.
    std::error_code ignored;
    for (auto entry = fs::recursive_directory_iterator(dir_.path(), ignored);
         entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
      if (entry->is_regular_file(ignored) && entry->path().extension() == ".log") {
        const fs::path kept = output_ / "logs" / fs::relative(entry->path(), dir_.path());
        fs::create_directories(kept.parent_path(), ignored);
        fs::copy_file(entry->path(), kept, fs::copy_options::overwrite_existing, ignored);
      }
    }
  }

  void start_backend() {
    platform::Environment environment = testing::backend_environment(dir_.path(), data_);
    environment["VOSKETRA_CONFIG_PATH"] = (data_ / "config.json").string();
    environment["VOSKETRA_API_PORT"] = std::to_string(port_);
    environment["VOSKETRA_LOCAL_DEV"] = "1";
    environment["VOSKETRA_CLOUD_BASE_URL"] = cloud_.origin();
    environment["VOSKETRA_DOUYIN_BASE_URL"] = site_.origin();
    environment["ASAN_OPTIONS"] = "detect_leaks=0";
    fs::create_directories(dir_ / "backend-logs");
    backend_.emplace(testing::spawn_logged({VOSKETRA_BACKEND_PATH, "supervise"}, data_,
                                           dir_ / "backend-logs", environment));
  }

  void start_shell() {
    platform::Environment environment = platform::environment_snapshot();
    environment["DISPLAY"] = display_->name();
    environment["GDK_BACKEND"] = "x11";
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    environment["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
    environment["VOSKETRA_DATA_ROOT"] = data_.string();
    environment["VOSKETRA_MEDIA_ROOT"] = (dir_ / "media").string();
    environment["VOSKETRA_TEST_DRIVER_DIR"] = (dir_ / "driver").string();
    environment["VOSKETRA_API_PORT"] = std::to_string(port_);
    environment["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    environment["ASAN_OPTIONS"] = "detect_leaks=0";  // the toolkits keep their caches
    if (::geteuid() == 0) {
      environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    }
    platform::SpawnOptions options;
    options.argv = {(dir_ / "install" / "vosketra-desktop").string()};
    options.environment = environment;
    options.working_directory = dir_.path();
    options.standard_output = platform::StreamSpec::append_to(dir_ / "shell.out.log");
    options.standard_error = platform::StreamSpec::append_to(dir_ / "shell.err.log");
    options.end_with_parent = true;
    shell_.emplace(platform::ChildProcess::spawn(options));
  }

  // The value `body` returns in the page, or null when the page could not answer.
  json page(const std::string& body) {
    const json reply = driver_.evaluate(std::string(kPageHelpers) + body);
    return reply.value("ok", false) ? reply.value("value", json()) : json();
  }

  // Waits until `body` returns true in the page.
  bool page_shows(const std::string& body) {
    return testing::eventually([&] { return page(body) == true; }, kLimit);
  }

  // Waits until the page's visible text holds `text`.
  bool text_shown(const std::string& text) {
    return page_shows("return document.body.innerText.includes(" + json(text).dump() + ");");
  }

  // A snapshot of the window kept as `name` in the output folder, checked to be a real
  // picture taken while the page showed `key_text`.
  void picture(const std::string& name, const std::string& key_text) {
    ASSERT_TRUE(text_shown(key_text)) << key_text << "\n" << diagnostics();
    const fs::path taken = driver_.snapshot(name);
    ASSERT_TRUE(fs::exists(taken)) << name;
    fs::copy_file(taken, output_ / (name + ".png"), fs::copy_options::overwrite_existing);
    EXPECT_GT(colours_in(output_ / (name + ".png")), 8u) << name << " is blank";
    EXPECT_TRUE(text_shown(key_text))
        << key_text << " left the page while " << name << " was taken";
  }

  json api_status() {
    const Json record = testing::read_api_json(data_ / "runtime");
    if (!record.contains("token")) {
      return json();
    }
    const auto reply = testing::http_get(port_, "/api/status",
                                         {"X-Vosket-Token: " + record["token"].get<std::string>()});
    if (reply.status != 200) {
      return json();
    }
    try {
      return json::parse(reply.body);
    } catch (const std::exception&) {
      return json();
    }
  }

  bool monitor_running() {
    const json status = api_status();
    return status.is_object() && status.contains("service") &&
           status["service"].value("monitor_running", false);
  }

  std::size_t room_polls() {
    std::size_t count = 0;
    for (const auto& request : site_.requests()) {
      if (request.path == std::string("/") + kRoom ||
          request.query.find(std::string("web_rid=") + kRoom) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  std::string diagnostics() {
    return "page: " + page("return document.body.innerText;").dump() +
           "\nshell: " + testing::read_file(dir_ / "shell.err.log").substr(0, 4000) +
           "\nbackend: " + testing::read_file(dir_ / "backend-logs" / "err.log").substr(0, 4000);
  }

  testing::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path output_;
  std::optional<testing::PrivateDisplay> display_;
  testing::FakeCloud cloud_;
  testing::FakeLiveSite site_;
  int port_ = 0;
  std::optional<platform::ChildProcess> backend_;
  std::optional<platform::ChildProcess> shell_;
  testing::DesktopDriver driver_{dir_ / "driver"};
};

TEST_F(SellerRoad, SignsInSetsUpMonitoringAndSignsOutAgain) {
  start_backend();
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::http_get(port_, "/health").status == 200 && api_status().is_object(); },
      kLimit))
      << testing::read_file(dir_ / "backend-logs" / "err.log");
  start_shell();

  // 1. The sign-in gate; a phone and password the cloud accepts.
  ASSERT_TRUE(page_shows(
      "return document.querySelector('main.sign-in-gate h2')?.textContent === '登录 Vosketra';"))
      << diagnostics();
  ASSERT_EQ(page(R"JS(
    const gate = document.querySelector("main.sign-in-gate");
    setValue(gate.querySelector("input[autocomplete=tel]"), "13800138000");
    setValue(gate.querySelector("input[type=password]"), "seller-pass-2026");
    return true;
  )JS"),
            true);
  picture("01-sign-in", "登录 Vosketra");
  ASSERT_TRUE(page_shows(R"JS(
    const submit = document.querySelector("main.sign-in-gate button[type=submit]");
    if (!submit || submit.disabled) return false;
    submit.click();
    return true;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(testing::eventually(
      [&] { return !cloud_.requests_for("POST", "/v1/auth/login").empty(); }, kLimit));

  // 2. The first set-up: the fake room's anchor, saved; monitoring starts.
  ASSERT_TRUE(page_shows("return document.querySelector('.first-setup .anchor-row') !== null;"))
      << diagnostics();
  ASSERT_EQ(page(R"JS(
    const row = document.querySelector(".first-setup .anchor-row");
    const [enabled, name, room] = row.querySelectorAll("input");
    setValue(name, "测试主播");
    setValue(room, "9001");
    if (!enabled.checked) enabled.click();
    return true;
  )JS"),
            true);
  ASSERT_TRUE(page_shows(R"JS(
    const [enabled, name, room] = document.querySelector(".first-setup .anchor-row").querySelectorAll("input");
    return enabled.checked && name.value === "测试主播" && room.value === "9001";
  )JS"))
      << diagnostics();
  picture("02-first-setup", "完成首次设置");
  const std::size_t polls_before = room_polls();
  ASSERT_TRUE(page_shows(R"JS(
    const save = document.querySelector(".first-setup .save-bar button.primary");
    if (!save || save.disabled) return false;
    save.click();
    return true;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows("return document.querySelector('.first-setup') === null;"))
      << diagnostics();
  ASSERT_TRUE(testing::eventually([&] { return room_polls() > polls_before; }, kLimit))
      << "the live site was never asked about the room\n"
      << diagnostics();
  ASSERT_TRUE(testing::eventually([&] { return monitor_running(); }, kLimit)) << diagnostics();
  ASSERT_TRUE(page_shows("return document.querySelector('.status-dot.online') !== null;"))
      << diagnostics();
  picture("02-monitoring", "生产服务已连接");

  // 7. Sign out from the account page: the gate again, monitoring paused.
  ASSERT_TRUE(page_shows(R"JS(
    const entry = buttonNamed(document.querySelector("nav[aria-label='主导航']"), "账户");
    if (!entry) return false;
    entry.click();
    return true;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    const out = buttonNamed(document, "退出登录");
    if (!out || out.disabled) return false;
    out.click();
    return true;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows(
      "return document.querySelector('main.sign-in-gate h2')?.textContent === '登录 Vosketra';"))
      << diagnostics();
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json status = api_status();
        return status.is_object() && status.contains("service") &&
               status["service"].value("monitor_running", true) == false;
      },
      kLimit))
      << diagnostics();
  EXPECT_FALSE(cloud_.requests_for("POST", "/v1/auth/logout").empty());
  picture("07-signed-out", "登录 Vosketra");

  EXPECT_FALSE(fs::exists(dir_ / "install" / "backend" / "vosketra-backend.started"))
      << "the shell used the backend that was already running";
}

}  // namespace
}  // namespace vosketra
