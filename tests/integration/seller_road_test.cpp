// The seller's road in the real window: the backend is started first, outside desktop mode,
// against the fake vendor cloud and the fake live site; the shell finds it ready and shows the
// front end, which the test drives through the shell's test driver (scripts run in the page,
// snapshots of the visible page). Each step leaves a picture in the output folder
// (<build>/test-output/seller_road), checked for being a real picture and for the step's text
// in the page it shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "config/account_workspace.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/desktop_road.hpp"
#include "support/eventually.hpp"
#include "support/scripted_clip_answers.hpp"
#include "support/season_workspace.hpp"
#include "support/temp_dir.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using testing::DesktopRoad;

constexpr const char* kPhone = "13800138000";
constexpr const char* kPassword = "seller-pass-2026";
constexpr const char* kRoom = "9001";
constexpr const char* kUserId = "seller-1";
constexpr auto kLimit = DesktopRoad::kLimit;

// The room's page once the live has ended.
testing::FakeReply ended_page() {
  testing::FakeReply page;
  page.body = "<html><body>直播已结束</body></html>";
  return page;
}

class SellerRoad : public ::testing::Test {
 protected:
  // The folder the road's pictures go to; a variant keeps its own, so that it never removes
  // the road's pictures.
  virtual std::string output_name() const {
    const std::string suite =
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    return suite.find("Figures") == std::string::npos ? "seller_road" : "seller_road_figures";
  }
  // The installation's own backend program.
  virtual std::string stand_in_backend() const { return DesktopRoad::kStandInBackend; }

  void SetUp() override {
    VOSKETRA_SKIP_WITHOUT_DISPLAY();
    road_.emplace(output_name(), stand_in_backend());
    cloud_.add_account(kPhone, kPassword, kUserId, "access-s1", "refresh-s1",
                       json{{"display_name", "测试商家"}});
    site_.set_live_page(kRoom, ended_page());
    site_.set_room_api(kRoom, testing::FakeLiveSite::room_api_reply(4, json::object()));
    testing::script_clip_answers(cloud_);
  }

  // The backend and the window end before the fakes they talk to.
  void TearDown() override { road_.reset(); }

  ::testing::AssertionResult start_backend() {
    return road_->start_backend({{"VOSKETRA_CLOUD_BASE_URL", cloud_.origin()},
                                 {"VOSKETRA_DOUYIN_BASE_URL", site_.origin()}});
  }

  // The value `body` returns in the page, or null when the page could not answer.
  json page(const std::string& body) { return road_->page(body); }
  // Waits until `body` returns true in the page.
  bool page_shows(const std::string& body) { return road_->page_shows(body); }
  // Waits until the page's visible text holds `text`.
  bool text_shown(const std::string& text) { return road_->text_shown(text); }
  // A snapshot of the window kept as `name` in the output folder, checked to be a real
  // picture taken while the page showed `key_text`.
  void picture(const std::string& name, const std::string& key_text) {
    ASSERT_TRUE(road_->picture(name, key_text)) << diagnostics();
  }
  json api_status() { return road_->api_status(); }

  // Waits until the video in `scope` has decoded frames to show (readyState 2 or more) and has
  // played past half a second; the last look at the element goes into `seen`.
  bool video_plays(const std::string& scope, json& seen) {
    return testing::eventually(
        [&] {
          seen = page(R"JS(
            const video = document.querySelector(")JS" +
                      scope + R"JS( video");
            if (!video) return { shown: document.querySelector(")JS" +
                      scope +
                      R"JS(")?.textContent ?? null };
            return { src: video.src, ready: video.readyState, time: video.currentTime,
                     error: video.error?.code ?? null };
          )JS");
          return seen.is_object() && seen.value("ready", 0) >= 2 && seen.value("time", 0.0) > 0.5;
        },
        kLimit);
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

  // The signed-in account's folders, as the backend lays them out.
  account_workspace::WorkspacePaths workspace() const {
    return account_workspace::workspace_paths(std::string(kUserId), road_->data(), road_->media());
  }

  // The account's workspace as this computer already holds it before the sign-in, made the
  // way the backend makes it, with segments of a little over a minute (the shortest clip the
  // product makes), a look at the room every two seconds and a small canvas, so that a live
  // session records and renders in seconds of waiting. Every backend process reads it from
  // the sign-in on.
  void prepare_quick_workspace() {
    const fs::path path =
        account_workspace::ensure_workspace(std::string(kUserId), road_->data() / "config.json",
                                            road_->data(), road_->media())
            .config_path;
    Json config = utils::read_json(path);
    const Json changes = {
        {"monitor", {{"check_interval_seconds", 2}, {"error_retry_seconds", 1}}},
        {"stream", {{"minimum_short_side", 100}}},
        {"recording",
         {{"segment_seconds", 65},
          {"minimum_process_segment_seconds", 30},
          {"recheck_best_stream_after_segment", false}}},
        {"automation", {{"segment_poll_seconds", 1}}},
        {"storage",
         {{"critical_free_gb", 0.01},
          {"warning_free_gb", 0.02},
          {"cleanup_trigger_free_gb", 0.015}}},
        {"output", {{"width", 180}, {"height", 320}, {"fps", 20}}},
        {"quality_control", {{"minimum_file_size_mb", 0.01}}},
    };
    for (const auto& [section, members] : changes.items()) {
      for (const auto& [key, value] : members.items()) {
        config[section][key] = value;
      }
    }
    utils::write_json(path, config);
  }

  // The files below `folder` whose name ends with `suffix`.
  static std::vector<fs::path> files_ending(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder, error);
         entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (entry->is_regular_file(error) && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(entry->path());
      }
    }
    return found;
  }

  std::size_t pending_clips() {
    const json status = api_status();
    const json pending = status.is_object() && status.contains("review_summary")
                             ? status["review_summary"].value("pending", json())
                             : json();
    return pending.is_number_unsigned() ? pending.get<std::size_t>() : 0;
  }

  // 1. The sign-in gate; a phone and password the cloud accepts.
  void sign_in_at_gate() {
    ASSERT_TRUE(road_->sign_in_at_gate(kPhone, kPassword, "01-sign-in"));
    ASSERT_TRUE(testing::eventually(
        [&] { return !cloud_.requests_for("POST", "/v1/auth/login").empty(); }, kLimit));
  }

  // 2. The first set-up: the fake room's anchor, saved; monitoring starts.
  void complete_first_setup() {
    // A fresh account offers one empty, listening row: the seller fills in name and room.
    ASSERT_TRUE(page_shows(R"JS(
    const rows = document.querySelectorAll(".first-setup .anchor-row");
    if (rows.length !== 1) return false;
    const [enabled, name, room] = rows[0].querySelectorAll("input");
    return enabled.checked && name.value === "" && room.value === "";
  )JS")) << diagnostics();
    ASSERT_EQ(page(R"JS(
    const [, name, room] = document.querySelector(".first-setup .anchor-row").querySelectorAll("input");
    setValue(name, "测试主播");
    setValue(room, "9001");
    return true;
  )JS"),
              true);
    ASSERT_TRUE(page_shows(R"JS(
    const [enabled, name, room] = document.querySelector(".first-setup .anchor-row").querySelectorAll("input");
    return enabled.checked && name.value === "测试主播" && room.value === "9001";
  )JS")) << diagnostics();
    picture("02-first-setup", "完成首次设置");
    const std::size_t polls_before = room_polls();
    ASSERT_TRUE(page_shows(R"JS(
    const save = document.querySelector(".first-setup .save-bar button.primary");
    if (!save || save.disabled) return false;
    save.click();
    return true;
  )JS")) << diagnostics();
    ASSERT_TRUE(page_shows("return document.querySelector('.first-setup') === null;"))
        << diagnostics();
    ASSERT_TRUE(testing::eventually([&] { return room_polls() > polls_before; }, kLimit))
        << "the live site was never asked about the room\n"
        << diagnostics();
    ASSERT_TRUE(testing::eventually([&] { return monitor_running(); }, kLimit)) << diagnostics();
    ASSERT_TRUE(page_shows("return document.querySelector('.status-dot.online') !== null;"))
        << diagnostics();
    picture("02-monitoring", "生产服务已连接");
  }

  // From here on, every headline and sidebar line the page draws is kept in the page, and
  // every change of the headline with the time it was drawn (ms since the epoch).
  void watch_headlines() {
    ASSERT_EQ(page(R"JS(
    window.__seen = new Set();
    window.__headlines = [];
    const look = () => {
      for (const element of document.querySelectorAll(".hero h2, .sidebar-foot span")) {
        window.__seen.add(element.textContent);
      }
      const headline = document.querySelector(".hero h2")?.textContent ?? "";
      const last = window.__headlines[window.__headlines.length - 1];
      if (!last || last[0] !== headline) window.__headlines.push([headline, Date.now()]);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
    return true;
  )JS"),
              true);
  }

  // No headline or sidebar line drawn since watch_headlines said monitoring was paused or not
  // running: the backend that came back was monitoring all along, starting its monitors again.
  void expect_never_paused() {
    const json seen = page("return [...window.__seen];");
    ASSERT_TRUE(seen.is_array()) << diagnostics();
    for (const auto& words : seen) {
      for (const char* claim : {"已暂停", "未运行"}) {
        EXPECT_EQ(words.get<std::string>().find(claim), std::string::npos) << seen.dump();
      }
    }
  }

  // When the headline first said `words` again after it had said something else (ms since the
  // epoch), or nullopt.
  std::optional<double> headline_back_at(const std::string& words) {
    const json headlines = page("return window.__headlines;");
    bool left = false;
    for (const auto& change : headlines.is_array() ? headlines : json::array()) {
      if (change.at(0) != words) {
        left = true;
      } else if (left) {
        return change.at(1).get<double>();
      }
    }
    return std::nullopt;
  }

  static std::string tail(const std::string& text, std::size_t length) {
    return text.size() > length ? text.substr(text.size() - length) : text;
  }

  std::string diagnostics() {
    return road_->diagnostics() +
           "\nworkspace log: " + tail(testing::read_file(workspace().logs / "vosket.log"), 6000);
  }
  // The sample decisions on disk and the log of the process that writes them.
  std::string sampling_state() {
    std::string state;
    for (const fs::path& file : files_ending(workspace().recordings, "session_acceptance.json")) {
      state += file.string() + ": " + testing::read_file(file) + "\n";
    }
    return state +
           "api log: " + tail(testing::read_file(road_->data() / "logs" / "vosket.log"), 4000) +
           "\n";
  }

  testing::FakeCloud cloud_;
  testing::FakeLiveSite site_;
  std::optional<DesktopRoad> road_;
};

TEST_F(SellerRoad, FromSignInThroughAPublishedSessionToSignOut) {
  prepare_quick_workspace();
  ASSERT_TRUE(start_backend());
  road_->start_shell();

  sign_in_at_gate();
  ASSERT_FALSE(HasFatalFailure());
  complete_first_setup();
  ASSERT_FALSE(HasFatalFailure());

  // 3. The room goes live; the recorder takes the stream, which runs for two segments and
  // ends, and from then on the room is offline. The intake modal asks about the recording.
  const fs::path recordings = workspace().recordings;
  const std::string live =
      site_.add_live_flv("room", testing::FakeMediaSpec{.seconds = 130, .read_rate = 3});
  testing::FakeReply no_room_api;
  no_room_api.status = 404;
  site_.set_room_api(kRoom, no_room_api);
  site_.set_live_page(kRoom, testing::FakeLiveSite::live_page_with({site_.url(live)}));
  ASSERT_TRUE(
      testing::eventually([&] { return !files_ending(recordings, ".mkv").empty(); }, kLimit))
      << diagnostics();
  site_.set_live_page(kRoom, ended_page());
  site_.set_room_api(kRoom, testing::FakeLiveSite::room_api_reply(4, json::object()));
  // The recorder goes on to the stream's end (about 43 s at three times real time). The seller
  // asks for fresh figures: the dashboard shows the live at once, and counts its first segment
  // once it is finished, while the second is still being written.
  ASSERT_TRUE(page_shows(R"JS(
    const sync = document.querySelector("button.sync");
    if (!sync || sync.disabled) return false;
    sync.click();
    return true;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    return /正在直播录制 · 已录制 \S+ · 已生成 1 个分段/.test(document.body.innerText);
  )JS"))
      << diagnostics();
  picture("03-recording", "正在直播录制");
  ASSERT_TRUE(page_shows(R"JS(
    const modal = document.querySelector(".intake-modal");
    return modal !== null && modal.querySelectorAll("[role=tab]").length === 3 &&
      buttonNamed(modal, "确认产品并开始字幕识别") !== null;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    return setChoice(document.querySelector(".intake-modal select[aria-label='本场直播产品']"), "自定义产品…");
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    const name = document.querySelector(".intake-modal input[aria-label='本场自定义产品名称']");
    if (!name) return false;
    setValue(name, "保湿面霜");
    return true;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    const accept = buttonNamed(document.querySelector(".intake-modal"), "确认产品并开始字幕识别");
    return accept !== null && !accept.disabled;
  )JS"))
      << diagnostics();
  json sample;
  ASSERT_TRUE(video_plays(".intake-modal", sample)) << sample.dump() << "\n" << diagnostics();
  picture("03-intake", "确认直播内容和本场产品");
  ASSERT_TRUE(page_shows("return press('.intake-modal', '确认产品并开始字幕识别');"))
      << diagnostics();
  ASSERT_TRUE(page_shows("return document.querySelector('.intake-modal') === null;"))
      << diagnostics();

  // 4. With nothing more from the seller, both segments become final clips waiting for review.
  // The clip tab, left open while they are made, shows each as it becomes ready.
  ASSERT_TRUE(page_shows("return openPage('审核中心');")) << diagnostics();
  ASSERT_TRUE(page_shows("return openTab('成片验收');")) << diagnostics();
  ASSERT_TRUE(testing::eventually([&] { return pending_clips() >= 2; }, kLimit)) << diagnostics();
  ASSERT_TRUE(page_shows("return document.querySelectorAll('.clip-card').length >= 2;"))
      << diagnostics();
  picture("04-clips-in-open-tab", "条成片等待确认");
  EXPECT_FALSE(cloud_.requests_for("POST", "/v1/ai/transcribe").empty());
  EXPECT_FALSE(cloud_.requests_for("POST", "/v1/ai/opening-review").empty());
  ASSERT_TRUE(page_shows("return openPage('工作台');")) << diagnostics();
  picture("04-clips-ready", "待验收成片");

  // 5. The review centre lists the clips; one plays through the media address, gets one
  // subtitle word changed and is rendered again, then kept.
  ASSERT_TRUE(page_shows("return openPage('审核中心');")) << diagnostics();
  ASSERT_TRUE(page_shows("return openTab('成片验收');")) << diagnostics();
  ASSERT_TRUE(page_shows("return document.querySelectorAll('.clip-card').length >= 2;"))
      << diagnostics();
  picture("05-review-list", "条成片等待确认");
  ASSERT_TRUE(page_shows(R"JS(
    const open = document.querySelector(".clip-card .clip-open");
    if (!open) return false;
    open.click();
    return true;
  )JS"))
      << diagnostics();
  // The clip plays in the window, through the media address.
  json clip;
  ASSERT_TRUE(video_plays(".clip-modal", clip)) << clip.dump() << "\n" << diagnostics();
  const std::string origin = "http://127.0.0.1:" + std::to_string(road_->port());
  EXPECT_EQ(clip.value("src", "").rfind(origin + "/api/media?", 0), 0u) << clip.dump();
  ASSERT_TRUE(page_shows(R"JS(
    const subtitles = document.querySelector(".clip-modal textarea[aria-label='字幕校对']");
    return subtitles !== null && subtitles.value.includes("讲得");
  )JS"))
      << diagnostics();
  picture("05-clip-playing", "成片预览与调整");
  ASSERT_EQ(page(R"JS(
    const subtitles = document.querySelector(".clip-modal textarea[aria-label='字幕校对']");
    setText(subtitles, subtitles.value.replace("讲得", "说得"));
    return true;
  )JS"),
            true);
  ASSERT_TRUE(page_shows("return press('.clip-modal', '按当前调整重新生成');")) << diagnostics();
  // The rerender runs in the background: done once its state carries an end time (in cloud
  // mode the clip then waits for the seller again); the new subtitles carry the changed word.
  Json rerendered;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const fs::path& state : files_ending(recordings, ".review.json")) {
          const Json read = utils::read_optional_json_object(state);
          if (read.contains("completed_at")) {
            rerendered = read;
          }
        }
        return rerendered.is_object();
      },
      kLimit))
      << diagnostics();
  EXPECT_NE(rerendered.value("status", ""), "failed") << rerendered.dump();
  EXPECT_TRUE(rerendered.value("error", Json()).is_null()) << rerendered.dump();
  const auto edited = files_ending(recordings, ".srt");
  EXPECT_TRUE(std::any_of(edited.begin(), edited.end(), [](const fs::path& srt) {
    return testing::read_file(srt).find("说得") != std::string::npos;
  }));
  ASSERT_TRUE(page_shows("return press('.clip-modal', '确认保留');")) << diagnostics();
  ASSERT_TRUE(page_shows("return document.querySelector('.clip-modal') === null;"))
      << diagnostics();

  // The other clips in one batch.
  ASSERT_TRUE(page_shows(R"JS(
    const all = [...document.querySelectorAll(".batch-bar label")].find((l) => l.textContent.includes("全选当前页"));
    const box = all?.querySelector("input[type=checkbox]");
    if (!box) return false;
    if (!box.checked) box.click();
    return true;
  )JS"))
      << diagnostics();
  ASSERT_TRUE(page_shows("return press('.batch-bar', '批量通过');")) << diagnostics();
  ASSERT_TRUE(text_shown("没有待验收成片")) << diagnostics();
  ASSERT_TRUE(testing::eventually([&] { return pending_clips() == 0; }, kLimit)) << diagnostics();

  // The sampled session acceptance: every sample passed, then the check completed.
  ASSERT_TRUE(page_shows("return openTab('产品与抽样');")) << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    const table = document.querySelector(".product-table");
    const open = table && [...table.querySelectorAll("button")].find(
      (b) => /^查看并确认\d+条样片$|^查看抽样$/.test(b.textContent.trim()));
    if (!open) return false;
    open.click();
    return true;
  )JS"))
      << diagnostics();
  // The picture shows the sample's first frame, not an empty player still loading.
  ASSERT_TRUE(
      page_shows("const v = document.querySelector('.sampling-modal video'); return v !== null && "
                 "v.readyState >= 2;"))
      << diagnostics();
  picture("05-sampling", "整场预览样片检查");
  // One sample at a time: the first undecided one is chosen, then passed, once, as a seller
  // does: each pass asks for the status again and drops the request still on its way, so
  // passing again before the last pass shows would keep any status from arriving. What the
  // modal showed at each change (its tabs, whether the buttons waited, any failure) is kept for
  // a failure's message.
  const bool sampled = page_shows(R"JS(
    const modal = document.querySelector(".sampling-modal");
    if (!modal) return false;
    const finish = buttonNamed(modal, "完成抽样检查");
    const pass = buttonNamed(modal, "这条通过");
    const tabs = [...modal.querySelectorAll("[role=tab]")];
    const seen = tabs.map((t) => `${t.getAttribute("aria-selected")}:${t.textContent}`).join("|") +
      ` pass=${pass?.disabled ? "waiting" : "ready"} alert=${modal.querySelector("[role=alert]")?.textContent ?? ""}`;
    window.samplingSeen = window.samplingSeen ?? [];
    if (window.samplingSeen.at(-1)?.seen !== seen) {
      window.samplingSeen.push({ at: Math.round(performance.now()), seen });
    }
    if (finish && !finish.disabled) return true;
    const undecided = tabs.find((t) => t.textContent.includes("待确认"));
    if (!undecided) return false;
    if (undecided.getAttribute("aria-selected") !== "true") {
      undecided.click();
      return false;
    }
    // A pass that shows nothing for a while (lost on its way) is made again.
    window.samplingPassed = window.samplingPassed ?? {};
    if (performance.now() - (window.samplingPassed[undecided.textContent] ?? -Infinity) < 15000) {
      return false;
    }
    if (press(".sampling-modal", "这条通过")) {
      window.samplingPassed[undecided.textContent] = performance.now();
    }
    return false;
  )JS");
  ASSERT_TRUE(sampled) << "seen: " << page("return window.samplingSeen ?? [];").dump(1) << "\n"
                       << sampling_state() << diagnostics();
  ASSERT_TRUE(page_shows("return press('.sampling-modal', '完成抽样检查');")) << diagnostics();
  ASSERT_TRUE(page_shows("return document.querySelector('.sampling-modal') === null;"))
      << diagnostics();

  // 6. The accepted clips lie in the outputs tree, and the dashboard shows the session done.
  ASSERT_TRUE(testing::eventually(
      [&] { return files_ending(workspace().outputs, ".mp4").size() >= 2; }, kLimit))
      << diagnostics();
  for (const fs::path& published : files_ending(workspace().outputs, ".mp4")) {
    EXPECT_GT(fs::file_size(published), 0u) << published;
  }
  ASSERT_TRUE(page_shows("return openPage('工作台');")) << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    const rows = [...document.querySelectorAll(".data-table tbody tr")];
    const done = rows.find((row) => row.textContent.includes("保湿面霜") && row.textContent.includes("已验收"));
    done?.scrollIntoView({ block: "center" });
    return done !== undefined;
  )JS"))
      << diagnostics();
  picture("06-session-done", "已验收");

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

  EXPECT_FALSE(fs::exists(road_->installation() / "backend" / "vosketra-backend.started"))
      << "the shell used the backend that was already running";
}

// CPU seconds used so far by a process (0 when it is gone).
double cpu_seconds(long pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0.0;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() < 13) {
    return 0.0;
  }
  // After the name: state is field 3, utime field 14 and stime field 15.
  return (std::stod(values[11]) + std::stod(values[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every process: pid, parent and the program it runs.
struct ProcessEntry {
  long pid = 0;
  long parent = 0;
  fs::path program;
};

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = testing::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    std::error_code error;
    found.push_back({std::stol(name), parent, fs::read_symlink(entry.path() / "exe", error)});
  }
  return found;
}

// `root` and every process of `table` below it; with a `program`, only those running it.
// A machine shared with other runs holds strangers' backends too: only the tree counts.
std::vector<long> process_tree(const std::vector<ProcessEntry>& table, long root,
                               const std::optional<fs::path>& program = std::nullopt) {
  std::vector<long> tree{root};
  for (std::size_t next = 0; next < tree.size(); ++next) {
    for (const ProcessEntry& entry : table) {
      if (entry.parent == tree[next]) {
        tree.push_back(entry.pid);
      }
    }
  }
  if (!program) {
    return tree;
  }
  std::vector<long> running;
  for (long pid : tree) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const ProcessEntry& entry) { return entry.pid == pid; });
    if (found != table.end() && found->program == *program) {
      running.push_back(pid);
    }
  }
  return running;
}

TEST(WindowFiguresProcesses, CountsTheRoadsOwnBackendAndNoStranger) {
  const fs::path backend = "/build/vosketra-backend";
  const std::vector<ProcessEntry> table = {
      {1, 0, "/sbin/init"},
      {100, 1, backend},              // the road's supervisor
      {101, 100, backend},            // its API
      {102, 100, backend},            // its monitor
      {103, 102, "/usr/bin/ffmpeg"},  // the monitor's recorder
      {200, 1, backend},              // another run's supervisor on the same machine
      {201, 200, backend},
  };
  EXPECT_EQ(process_tree(table, 100, backend), (std::vector<long>{100, 101, 102}));
  EXPECT_EQ(process_tree(table, 100), (std::vector<long>{100, 101, 102, 103}));
}

// The role a backend process was started in (its first argument; none is the supervisor).
std::string backend_role(long pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string program;
  std::string role;
  std::getline(cmdline, program, '\0');
  std::getline(cmdline, role, '\0');
  return role.empty() ? "supervise" : role;
}

double cpu_of(const std::vector<long>& pids) {
  double total = 0.0;
  for (long pid : pids) {
    total += cpu_seconds(pid);
  }
  return total;
}

// A length of the figures from the environment, else its default.
double figures_seconds(const char* name, double fallback) {
  const char* given = std::getenv(name);
  return given && *given ? std::stod(given) : fallback;
}

// A backend that goes away with the dashboard open: the window stops claiming a connection and
// marks the figures it still shows, and it recovers by itself once a backend answers again. The
// backend here was started before the window, so the window only reports; it does not restart it.
TEST_F(SellerRoad, ABackendThatGoesAwayIsShownAndTheWindowRecovers) {
  ASSERT_TRUE(start_backend());
  road_->start_shell();
  sign_in_at_gate();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(road_->press(".first-setup", "暂时跳过，先查看客户端")) << diagnostics();
  ASSERT_TRUE(page_shows(R"JS(
    return document.querySelector(".page.dashboard") !== null &&
      document.querySelector(".sidebar-foot")?.textContent.includes("生产服务已连接");
  )JS"))
      << diagnostics();
  picture("loss-01-connected", "生产服务已连接");

  // Every process of the backend ends at once, as after a crash of the whole backend.
  const std::vector<long> backend =
      process_tree(processes(), road_->backend().pid(), fs::path(VOSKETRA_BACKEND_PATH));
  for (long pid : backend) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_shows(R"JS(
    const foot = document.querySelector(".sidebar-foot")?.textContent ?? "";
    return foot.includes("生产服务连接中断") && !foot.includes("已连接") &&
      document.querySelector(".sidebar-foot .status-dot.online") === null &&
      document.querySelector(".hero h2")?.textContent === "生产服务连接中断" &&
      document.querySelector("main.content.stale .connection-banner") !== null;
  )JS"))
      << diagnostics();
  std::printf("the window showed the lost backend %.1f s after it was killed\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  picture("loss-02-backend-gone", "生产服务连接中断");
  ASSERT_TRUE(page(R"JS(
    document.querySelector(".top-bar button.sync").click();
    return true;
  )JS")
                  .is_boolean());
  ASSERT_TRUE(text_shown("无法连接本机生产服务")) << diagnostics();

  ASSERT_TRUE(start_backend());
  ASSERT_TRUE(page_shows(R"JS(
    return document.querySelector(".sidebar-foot")?.textContent.includes("生产服务已连接") &&
      document.querySelector(".connection-banner") === null &&
      document.querySelector("main.content.stale") === null;
  )JS"))
      << diagnostics();
  picture("loss-03-recovered", "生产服务已连接");
}

// The start-up failure card leaves once 重新启动后台 has brought a backend back: after the
// start was declared failed the page asks nothing by itself, and the restart alone takes it on
// to the sign-in gate and the dashboard, without 重新连接. Once monitoring runs, the whole
// backend is lost and started again: the window follows its monitors back within seconds and
// never calls monitoring paused meanwhile. Pictures at both window sizes sellers use.
class SellerRoadComeback : public SellerRoad {
 protected:
  std::string output_name() const override { return "seller_road_comeback"; }
  // The installation's backend starts and never answers, like one that hangs, until the test
  // lets it end in order (so that the shell does not start it again).
  std::string stand_in_backend() const override {
    return "#!/bin/sh\ntouch \"$0.started\"\nwhile [ ! -e \"$0.stop\" ]; do sleep 0.2; done\n";
  }
};

TEST_F(SellerRoadComeback, TheWindowComesBackWithTheBackend) {
  const fs::path stand_in = road_->installation() / "backend" / "vosketra-backend";
  road_->start_shell();
  // The shell's readiness watch and the page's own wait both give up after 35 s.
  ASSERT_TRUE(page_shows(
      "return document.querySelector('.startup-card h2')?.textContent === '生产后台启动失败' && "
      "document.body.innerText.includes('生产后台在35秒内未就绪');"))
      << diagnostics();
  picture("comeback-01-start-failed", "生产后台启动失败");
  std::ofstream(stand_in.string() + ".stop").close();
  // The set-up's start is expected here; the check that nothing else is started stays.
  fs::remove(stand_in.string() + ".started");

  // The page's own wait runs 35 s from its mount, a few seconds after its navigation began; by
  // 50 s on the page's clock it has declared the start failed, and it goes on asking.
  ASSERT_TRUE(page_shows("return performance.now() > 50000;")) << diagnostics();
  ASSERT_TRUE(start_backend());
  // A backend that answers late is found without a press: the failure card gives way by itself.
  ASSERT_TRUE(page_shows(R"JS(
    return document.querySelector('.startup-card h2')?.textContent !== '生产后台启动失败';
  )JS"))
      << diagnostics();
  ASSERT_TRUE(road_->sign_in_at_gate(kPhone, kPassword)) << diagnostics();
  complete_first_setup();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(page_shows(
      "return document.querySelector('.hero h2')?.textContent === '系统正在持续监控直播';"))
      << diagnostics();
  picture("comeback-02-dashboard-1320x860", "系统正在持续监控直播");
  if (road_->resize_window(1024, 700)) {
    picture("comeback-03-dashboard-1024x700", "系统正在持续监控直播");
  } else {
    std::printf("[road] no xdotool: the window keeps its first size\n");
  }

  watch_headlines();
  ASSERT_FALSE(HasFatalFailure());
  // The whole backend is lost, its monitor with it.
  std::vector<long> backend =
      process_tree(processes(), road_->backend().pid(), fs::path(VOSKETRA_BACKEND_PATH));
  const std::string owner = testing::read_file(road_->data() / "runtime" / "monitor.lock.owner");
  if (owner.rfind("pid=", 0) == 0 && std::atol(owner.c_str() + 4) > 0) {
    backend.push_back(std::atol(owner.c_str() + 4));
  }
  for (long pid : backend) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_TRUE(text_shown("生产服务连接中断")) << diagnostics();
  ASSERT_TRUE(start_backend());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return monitor_running(); }, kLimit)) << diagnostics();
  const auto running = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_shows(R"JS(
    return document.querySelector(".hero h2")?.textContent === "系统正在持续监控直播" &&
      document.querySelector(".connection-banner") === null;
  )JS"))
      << diagnostics();
  std::printf(
      "[road] monitors ran %.1f s after the backend answered; the window said so %.1f s "
      "after they ran\n",
      std::chrono::duration<double>(running - back).count(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - running).count());
  picture("comeback-04-monitoring-again", "系统正在持续监控直播");
  expect_never_paused();
}

// How the backend the window started itself goes away before it comes back.
enum class Departure {
  // Its supervisor is killed outright (its children end with it): the shell sees an abnormal
  // end and starts it again by itself.
  killed,
  // Its supervisor accepts an installer's stop and ends with status 0: the shell leaves it
  // stopped and the page offers 重新启动后台, which the seller presses.
  installer_stop,
};

struct ShellComeback {
  const char* name;
  Departure departure;
};

void PrintTo(const ShellComeback& comeback, std::ostream* out) { *out << comeback.name; }

// The backend the window started itself comes back, revived by the shell or restarted by the
// seller, and the window follows its monitors back within seconds without ever calling
// monitoring paused. The seller signs in and sets up on the test's own backend, which alone
// reaches the fake cloud; once it is gone the page offers the restart, and the shell starts
// the installation's backend in desktop mode on the same roots. Prints how long after
// /api/status said the monitors ran the headline said so, for that hand-over and for the way
// back under test; pictures of the states on the way at both window sizes in
// seller_road_<name>.
class SellerRoadShellComeback : public SellerRoad,
                                public ::testing::WithParamInterface<ShellComeback> {
 protected:
  std::string output_name() const override { return std::string("seller_road_") + GetParam().name; }
  // The installation's backend is the real one with the fake live site. In desktop mode it
  // always takes the vendor's cloud address, so it runs with name look-ups answered on loopback
  // alone (its own mount of a resolver file), and its cloud requests fail on this machine
  // instead of leaving it. It notes its pid, the supervisor's.
  std::string stand_in_backend() const override {
    return "#!/bin/sh\necho $$ > \"$0.pid\"\necho 'nameserver 127.0.0.1' > \"$0.resolv\"\n"
           "export VOSKETRA_LOCAL_DEV=1 VOSKETRA_DOUYIN_BASE_URL='" +
           site_.origin() +
           "'\n"
           "exec unshare --mount sh -c 'mount --bind \"$1\" /etc/resolv.conf && shift && "
           "exec \"$@\"' sh \"$0.resolv\" '" VOSKETRA_BACKEND_PATH "' \"$@\"\n";
  }

  // Whether this machine lets a process mount a file of its own over the resolver's.
  static bool private_mounts_allowed() {
    platform::SpawnOptions probe;
    probe.argv = {"unshare", "--mount", "true"};
    const auto done = platform::run_capture(probe, seconds(30));
    return !done.timed_out && done.exit_status == 0;
  }

  // The supervisor the shell started last (0 before any).
  long supervisor_pid() const {
    return std::atol(
        testing::read_file(road_->installation() / "backend" / "vosketra-backend.pid").c_str());
  }

  // Ended, whether or not its parent has collected it yet.
  static bool gone(long pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
  }

  // Asks `pid`, when it still runs the backend, to end in order and waits for it.
  static void end_backend_process(long pid) {
    if (pid <= 0 || gone(pid) ||
        testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("vosketra-backend") ==
            std::string::npos) {
      return;
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!testing::eventually([&] { return gone(pid); }, seconds(60))) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // The shell's backend ends first, in order, while the shell still collects it and leaves it
  // stopped; then once more, for one the shell was starting again as it ended.
  void TearDown() override {
    const long pid = road_ ? supervisor_pid() : 0;
    end_backend_process(pid);
    const long last = road_ ? supervisor_pid() : 0;
    SellerRoad::TearDown();
    if (last != pid) {
      end_backend_process(last);
    }
  }

  // The test's own backend ends, the monitor it left running on its own with it.
  void end_test_backend() {
    const std::string owner = testing::read_file(road_->data() / "runtime" / "monitor.lock.owner");
    ASSERT_TRUE(road_->backend().terminate());
    ASSERT_TRUE(road_->backend().wait_for(seconds(60)).has_value());
    if (owner.rfind("pid=", 0) == 0) {
      end_backend_process(std::atol(owner.c_str() + 4));
    }
  }

  // When /api/status first says the monitors run after it has said they do not (or could not
  // answer); nullopt when that never came.
  std::optional<std::chrono::system_clock::time_point> when_monitors_run() {
    if (!testing::eventually([&] { return !monitor_running(); }, kLimit) ||
        !testing::eventually([&] { return monitor_running(); }, kLimit)) {
      return std::nullopt;
    }
    return std::chrono::system_clock::now();
  }

  // Pictures `name`-1320x860 and `name`-1024x700 of the page showing `key_text`; the window
  // keeps its first size afterwards.
  void pictures_at_both_sizes(const std::string& name, const std::string& key_text) {
    picture(name + "-1320x860", key_text);
    if (!road_->resize_window(1024, 700)) {
      std::printf("[road] no xdotool: the window keeps its first size\n");
      return;
    }
    picture(name + "-1024x700", key_text);
    ASSERT_TRUE(road_->resize_window(1320, 860)) << diagnostics();
  }

  // Waits until the page's banner says `stopped_text` beside 重新启动后台.
  bool restart_offered(const std::string& stopped_text) {
    return page_shows(R"JS(
      const banner = document.querySelector(".connection-banner");
      return banner !== null && banner.textContent.includes()JS" +
                      json(stopped_text).dump() + R"JS() &&
        buttonNamed(banner, "重新启动后台") !== null;
    )JS");
  }

  // The backend has gone (or is going) at `left`. With `stopped_text`, nothing brings it back by
  // itself: the page offers 重新启动后台 beside that text, pictured, and the seller presses it.
  // Then the window must say its monitors run again, and the figure is printed under `label`.
  // The pictures of the states on the way back start with `prefix`.
  void follow_monitors_back(const std::string& label, const std::string& prefix,
                            std::chrono::system_clock::time_point left,
                            const std::string& stopped_text = "") {
    // /api/status is watched apart from the pictures, which take a while each.
    auto running = std::async(std::launch::async, [this] { return when_monitors_run(); });
    std::string from = "kill";
    if (!stopped_text.empty()) {
      ASSERT_TRUE(restart_offered(stopped_text)) << diagnostics();
      pictures_at_both_sizes(prefix + "-1-stopped", stopped_text);
      ASSERT_FALSE(HasFatalFailure());
      left = std::chrono::system_clock::now();
      from = "press";
      ASSERT_TRUE(road_->press(".connection-banner", "重新启动后台")) << diagnostics();
    }
    // The states on the way back last seconds at most: kept where they are caught.
    bool restarting = false;
    bool restoring = false;
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      restarting = restarting || road_->picture_if_shown(prefix + "-2-restarting",
                                                         "生产后台已停止，正在重新启动");
      restoring = restoring || road_->picture_if_shown(prefix + "-3-restoring", "正在恢复自动监控");
    }
    const auto ran = running.get();
    ASSERT_TRUE(ran) << "the monitors never ran again\n" << diagnostics();
    ASSERT_TRUE(page_shows(R"JS(
      return document.querySelector(".hero h2")?.textContent === "系统正在持续监控直播" &&
        document.querySelector(".connection-banner") === null;
    )JS"))
        << diagnostics();
    const auto said = headline_back_at("系统正在持续监控直播");
    ASSERT_TRUE(said) << page("return window.__headlines;").dump();
    const double ran_ms =
        std::chrono::duration<double, std::milli>(ran->time_since_epoch()).count();
    std::printf(
        "[road] %s: monitors ran %.1f s after the %s; the window said so %.1f s after they ran "
        "(restarting %s, restoring %s)\n",
        label.c_str(), std::chrono::duration<double>(*ran - left).count(), from.c_str(),
        (*said - ran_ms) / 1000.0, restarting ? "seen" : "not seen",
        restoring ? "seen" : "not seen");
    // The headlines on the way, in seconds from when the monitors ran.
    std::printf("[road] %s: headlines", label.c_str());
    for (const auto& change : page("return window.__headlines;")) {
      std::printf(" | %s %+.1f", change.at(0).get<std::string>().c_str(),
                  (change.at(1).get<double>() - ran_ms) / 1000.0);
    }
    std::printf("\n");
    std::fflush(stdout);
    pictures_at_both_sizes(prefix + "-4-monitoring-again", "系统正在持续监控直播");
    ASSERT_FALSE(HasFatalFailure());
    expect_never_paused();
  }
};

TEST_P(SellerRoadShellComeback, TheWindowFollowsTheMonitorsBack) {
  if (!private_mounts_allowed()) {
    GTEST_SKIP() << "unshare --mount is not allowed here: the backend would look up the cloud";
  }
  ASSERT_TRUE(start_backend());
  road_->start_shell();
  sign_in_at_gate();
  ASSERT_FALSE(HasFatalFailure());
  complete_first_setup();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(page_shows(
      "return document.querySelector('.hero h2')?.textContent === '系统正在持续监控直播';"))
      << diagnostics();

  watch_headlines();
  ASSERT_FALSE(HasFatalFailure());
  end_test_backend();
  ASSERT_FALSE(HasFatalFailure());
  follow_monitors_back("hand-over", "handover", std::chrono::system_clock::now(),
                       "这个生产后台不是由本窗口启动的");
  ASSERT_FALSE(HasFatalFailure());
  const long supervisor = supervisor_pid();
  ASSERT_TRUE(supervisor > 0 && !gone(supervisor))
      << "the shell runs no backend of the installation\n"
      << diagnostics();

  watch_headlines();
  ASSERT_FALSE(HasFatalFailure());
  const auto left = std::chrono::system_clock::now();
  if (GetParam().departure == Departure::killed) {
    ASSERT_EQ(::kill(static_cast<pid_t>(supervisor), SIGKILL), 0);
  } else {
    testing::write_file(road_->data() / "runtime" / "update.stop", "installer-update-v1\n");
  }
  ASSERT_TRUE(testing::eventually([&] { return gone(supervisor); }, kLimit)) << diagnostics();
  const std::string stopped_text =
      GetParam().departure == Departure::killed ? "" : "生产后台已停止，请重新启动后台";
  if (GetParam().departure == Departure::installer_stop) {
    // An installer's stop ends the monitors before their supervisor, so until the page has
    // learnt that the backend is gone (its next look, later on a busy machine) it may truly say
    // they are not running; from then on it never says so.
    ASSERT_TRUE(restart_offered(stopped_text)) << diagnostics();
    watch_headlines();
    ASSERT_FALSE(HasFatalFailure());
  }
  follow_monitors_back(GetParam().name, "comeback", left, stopped_text);
}

INSTANTIATE_TEST_SUITE_P(Ways, SellerRoadShellComeback,
                         ::testing::Values(ShellComeback{"revival", Departure::killed},
                                           ShellComeback{"restart", Departure::installer_stop}),
                         [](const ::testing::TestParamInfo<ShellComeback>& info) {
                           return std::string(info.param.name);
                         });

// The figures of the window, not a timed test: run it alone on a Release build with
//   recording_processes_tests --gtest_also_run_disabled_tests --gtest_filter='*WindowFigures*'
// It signs in and sets up once, then starts the window again on the ready, signed-in backend
// and prints how long the window took to a usable dashboard, and for five minutes of
// idleness (VOSKETRA_FIGURES_IDLE_SECONDS) with monitoring on and no live the CPU used by the
// road's own backend processes and by the window with its web processes. The idle minutes begin
// once the window has settled (VOSKETRA_FIGURES_SETTLE_SECONDS after the dashboard was drawn,
// 30 s unless given); the settling's own CPU is printed apart. The Season variant
// first adds 500 recorded sessions of ten clips each to the account's workspace.
class WindowFigures : public SellerRoad, public ::testing::WithParamInterface<int> {};

TEST_P(WindowFigures, DISABLED_IdleCpu) {
  if (GetParam() > 0) {
    testing::write_season_sessions(workspace().recordings, GetParam(),
                                   testing::kSeasonFinalsPerSession);
  }
  ASSERT_TRUE(start_backend());
  road_->start_shell();
  sign_in_at_gate();
  ASSERT_FALSE(HasFatalFailure());
  complete_first_setup();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(road_->shell().terminate());
  ASSERT_TRUE(road_->shell().wait_for(seconds(60)).has_value());

  const auto started = std::chrono::steady_clock::now();
  road_->start_shell();
  ASSERT_TRUE(page_shows("return document.getElementById('root') !== null;"));
  // Resolves at the first frame that shows the dashboard (at once when it already shows).
  const json shown = page(R"JS(
    return await new Promise((resolve) => {
      const look = () => document.querySelector(".page.dashboard")
        ? resolve({ at_ms: performance.now(),
                    first_paint_ms: performance.getEntriesByType("paint")
                      .find((entry) => entry.name === "first-paint")?.startTime ?? null })
        : requestAnimationFrame(look);
      look();
    });
  )JS");
  const auto usable = std::chrono::steady_clock::now();
  ASSERT_TRUE(shown.is_object()) << diagnostics();
  ASSERT_TRUE(monitor_running()) << diagnostics();

  const std::vector<ProcessEntry> table = processes();
  const std::vector<long> window = process_tree(table, road_->shell().pid());
  const std::vector<long> backend =
      process_tree(table, road_->backend().pid(), fs::path(VOSKETRA_BACKEND_PATH));
  const double idle_seconds = figures_seconds("VOSKETRA_FIGURES_IDLE_SECONDS", 300.0);
  // The page's first poll answers and its code settles in the first seconds after it is drawn:
  // that is the start's cost, printed apart, not what an open window costs while it waits.
  const double settle_seconds = figures_seconds("VOSKETRA_FIGURES_SETTLE_SECONDS", 30.0);
  const double settle_from = cpu_of(backend) + cpu_of(window);
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_seconds));
  const double settle_used = cpu_of(backend) + cpu_of(window) - settle_from;
  const double backend_before = cpu_of(backend);
  const double window_before = cpu_of(window);
  std::map<long, double> each_before;
  for (long pid : window) {
    each_before[pid] = cpu_seconds(pid);
  }
  for (long pid : backend) {
    each_before[pid] = cpu_seconds(pid);
  }
  const auto idle_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  const double measured =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();
  const double backend_used = cpu_of(backend) - backend_before;
  const double window_used = cpu_of(window) - window_before;

  std::printf(
      "window start to usable dashboard: %.0f ms (in the page: first paint %s ms, dashboard at "
      "%.0f ms)\n",
      std::chrono::duration<double, std::milli>(usable - started).count(),
      shown["first_paint_ms"].is_number()
          ? std::to_string(shown["first_paint_ms"].get<double>()).c_str()
          : "-",
      shown.value("at_ms", 0.0));
  std::printf("the first %.0f s after the dashboard was drawn: %.2f %% of one core\n",
              settle_seconds, 100.0 * settle_used / settle_seconds);
  for (long pid : window) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const ProcessEntry& entry) { return entry.pid == pid; });
    std::printf("  window process %s: %.2f %%\n",
                found == table.end() ? "?" : found->program.filename().c_str(),
                100.0 * (cpu_seconds(pid) - each_before[pid]) / measured);
  }
  for (long pid : backend) {
    std::printf("  backend process %s: %.2f %%\n", backend_role(pid).c_str(),
                100.0 * (cpu_seconds(pid) - each_before[pid]) / measured);
  }
  std::printf(
      "idle CPU over %.0f s with %d extra sessions, monitoring on: backend %.2f %% of one core "
      "(%zu processes), window %.2f %% (%zu processes), together %.2f %%\n",
      measured, GetParam(), 100.0 * backend_used / measured, backend.size(),
      100.0 * window_used / measured, window.size(),
      100.0 * (backend_used + window_used) / measured);
}

INSTANTIATE_TEST_SUITE_P(Workspaces, WindowFigures, ::testing::Values(0, testing::kSeasonSessions),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Empty") : std::string("Season");
                         });

}  // namespace
}  // namespace vosketra
