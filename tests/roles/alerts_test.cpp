/*
 * Runs collect_alerts on a temporary folder tree with a scripted clock and checks which alerts
 * come back, in what order, and with what text and event id. Service, disk, task and session facts
 * are passed in as JSON, while the pause file, session record, finished clips, analysis results
 * and processing locks are read from disk under the configured paths. A test therefore has to
 * arrange its files before it collects, and collects again after changing them. Expected ids are
 * built with event_id from a key and an occurrence, which ties a changed id to a new occurrence of
 * the same trouble.
 */
#include "roles/alerts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "base/time_text.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::alerts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Alerts : public ::testing::Test {
 protected:
  // The four paths lie inside the temporary folder, so a test steers the disk side of the result
  // just by writing below dir_.
  Json config() const {
    return Json{{"paths",
                 {{"recordings", (dir_ / "Recordings").string()},
                  {"outputs", (dir_ / "outputs").string()},
                  {"logs", (dir_ / "logs").string()},
                  {"runtime", (dir_ / "runtime").string()}}}};
  }
  fs::path session() const { return dir_ / "Recordings/主播/2026-12-14/s1"; }
  // The defaults describe a healthy system: monitors running and disk level "ok". With an empty
  // folder tree they give no alerts, so what a test finds comes from what it arranged.
  Json collect(const Json& service = Json{{"monitor_running", true}},
               const Json& disk = Json{{"level", "ok"}}, const std::vector<Json>& tasks = {},
               const Json& sessions = Json::array()) {
    return collect_alerts(config(), service, disk, tasks, sessions, clock_);
  }
  // Order and repeats are kept, so one comparison checks the ranking and the number of alerts
  // together.
  std::vector<std::string> keys(const Json& alerts) const {
    std::vector<std::string> found;
    for (const auto& alert : alerts) {
      found.push_back(alert["key"]);
    }
    return found;
  }
  // A completed final record in segment `n` whose video exists, completed `age` ago.
  void write_final(int n, std::chrono::seconds age) {
    // For n = 3 the record is clips/segment_1003/final/clip_3_final.json. The added 1000 keeps
    // segment and clip numbers different, so a text that mixed them up would fail.
    const fs::path folder = session() / ("clips/segment_" + std::to_string(1000 + n)) / "final";
    const fs::path video = folder / ("clip_" + std::to_string(n) + "_final.mp4");
    testing::write_file(video, "v");
    testing::write_file(folder / ("clip_" + std::to_string(n) + "_final.json"),
                        Json{{"status", "completed"},
                             {"encoder", "libx264"},
                             {"output_video", video.string()},
                             {"source_metadata", "/x/clip_" + std::to_string(n) + ".json"},
                             {"completed_at_utc", time_text::utc_iso(clock_.now() - age)}}
                            .dump());
  }

  testing::TempDir dir_;
  // Starts at the present time, which keeps ages taken from this clock comparable with the
  // modification times the file system gives. A test moves it by adding to `elapsed`.
  testing::ScriptedTime clock_{std::chrono::system_clock::now().time_since_epoch()};
};

TEST_F(Alerts, MonitorStoppedComesFirstAndItsIdFollowsThePauseFile) {
  const fs::path paused = dir_ / "runtime/monitor.paused";
  testing::write_file(paused, "1");
  // Dated back so that writing the file again below gives a clearly different modification time,
  // even where file times are coarse.
  fs::last_write_time(paused, fs::file_time_type::clock::now() - 10s);
  // The free space is rounded to one decimal in the text: 1.26 becomes 1.3GB.
  const Json first =
      collect(Json{{"monitor_running", false}}, Json{{"level", "critical"}, {"free_gb", 1.26}});
  ASSERT_EQ(keys(first), (std::vector<std::string>{"monitor_stopped", "disk_space"}));
  EXPECT_EQ(first[0], (Json{{"key", "monitor_stopped"},
                            {"event_id", event_id("monitor_stopped", file_occurrence(paused))},
                            {"level", "critical"},
                            {"title", "直播监控已停止"},
                            {"detail", "当前不会自动发现开播，也不会自动录制。"},
                            {"action", "点击“开始监控”"}}));
  EXPECT_EQ(first[1]["detail"], "目前只剩1.3GB，继续录制可能失败。");
  EXPECT_EQ(first[1]["event_id"], event_id("disk_space", ""));
  // An id is the key, a colon and 16 more characters: 11 + 16 = 27 for disk_space.
  EXPECT_EQ(first[1]["event_id"].get<std::string>().size(), std::string("disk_space:").size() + 16);
  // The same content is written, so only the modification time moves. Pausing again is thereby a
  // new event with a new id.
  testing::write_file(paused, "1");
  EXPECT_NE(collect(Json{{"monitor_running", false}})[0]["event_id"], first[0]["event_id"]);
}

TEST_F(Alerts, EachRoomThatCannotBeMonitoredHasItsOwnErrorAheadOfWarnings) {
  const Json rooms = Json::array({{{"room_id", "22"},
                                   {"anchor_name", "乙"},
                                   {"reason", "锁文件monitor_22.lock被占用"},
                                   {"kind", "lock_held"}},
                                  {{"room_id", "33"},
                                   {"anchor_name", ""},
                                   {"reason", "锁文件monitor_33.lock是链接"},
                                   {"kind", "lock_unusable"}}});
  const Json alerts = collect(Json{{"monitor_running", true}, {"unavailable_rooms", rooms}},
                              Json{{"level", "warning"}, {"free_gb", 30.0}});
  // Errors rank above the disk warning, and the two rooms keep their input order. One key may
  // appear several times, so a key alone does not identify an alert.
  ASSERT_EQ(keys(alerts), (std::vector<std::string>{"monitor_room_unavailable",
                                                    "monitor_room_unavailable", "disk_space"}));
  EXPECT_EQ(alerts[0]["level"], "error");
  EXPECT_EQ(alerts[0]["title"], "有直播间无法监控");
  EXPECT_EQ(alerts[0]["detail"], "乙（直播间22）无法监控：锁文件monitor_22.lock被占用");
  EXPECT_EQ(alerts[1]["detail"], "主播（直播间33）无法监控：锁文件monitor_33.lock是链接");
  // A room waiting for another program's lock starts by itself; a broken lock needs a new start.
  EXPECT_EQ(alerts[0]["action"], "确认占用锁文件的程序后将其关闭，该直播间会自动开始监控");
  EXPECT_EQ(alerts[1]["action"], "按提示处理后重新开始监控");
  // The id is what tells two rooms with the same key apart.
  EXPECT_NE(alerts[0]["event_id"], alerts[1]["event_id"]);
  // An empty list is the same as no trouble and must not produce an alert.
  EXPECT_EQ(keys(collect(Json{{"monitor_running", true}, {"unavailable_rooms", Json::array()}})),
            std::vector<std::string>{});
}

// A room whose monitor keeps failing is told apart from a room that cannot be monitored: recording
// is not happening there, and the reason already says when the next try comes.
TEST_F(Alerts, EachRoomWhoseMonitorKeepsFailingSaysItIsNotRecorded) {
  const std::string reason =
      "启动检查未通过：未找到FFmpeg。已连续失败2次，系统将于10:00:05自动重试";
  // The middle room carries no kind and is treated as one that cannot be monitored. It comes out
  // first although it is listed second: the order is 22, 11, 33, with the failing rooms following
  // in input order.
  const Json rooms = Json::array(
      {{{"room_id", "11"}, {"anchor_name", "甲"}, {"reason", reason}, {"kind", "monitor_failing"}},
       {{"room_id", "22"}, {"anchor_name", "乙"}, {"reason", "锁文件monitor_22.lock被占用"}},
       {{"room_id", "33"}, {"anchor_name", ""}, {"reason", reason}, {"kind", "monitor_failing"}}});
  const Json alerts = collect(Json{{"monitor_running", true}, {"unavailable_rooms", rooms}});
  ASSERT_EQ(keys(alerts), (std::vector<std::string>{"monitor_room_unavailable", "monitor_failing",
                                                    "monitor_failing"}));
  EXPECT_EQ(alerts[1]["level"], "error");
  EXPECT_EQ(alerts[1]["title"], "有直播间没有在录制");
  // The reason is appended unchanged, so the failure count and the time of the next try reach the
  // reader as they were given.
  EXPECT_EQ(alerts[1]["detail"], "甲（直播间11）的监控没有正常运行，开播也不会录制：" + reason);
  EXPECT_EQ(alerts[2]["detail"], "主播（直播间33）的监控没有正常运行，开播也不会录制：" + reason);
  // Rooms 11 and 33 have the same key and the same reason, so the room itself must take part in
  // the id.
  EXPECT_NE(alerts[1]["event_id"], alerts[2]["event_id"]);
}

TEST_F(Alerts, DiskLevels) {
  // Four disk levels map to three outcomes: "ok" gives nothing, "cleanup" is shown as a warning
  // like "warning" itself, and "critical" keeps its own level.
  const std::pair<std::string, std::string> cases[] = {
      {"ok", ""}, {"warning", "warning"}, {"cleanup", "warning"}, {"critical", "critical"}};
  for (const auto& [level, expected] : cases) {
    const Json alerts =
        collect(Json{{"monitor_running", true}}, Json{{"level", level}, {"free_gb", 3}});
    if (expected.empty()) {
      EXPECT_TRUE(alerts.empty()) << level;
    } else {
      // This has to stop the test on failure, because the next line indexes the first element.
      ASSERT_EQ(alerts.size(), 1u) << level;
      EXPECT_EQ(alerts[0]["level"], expected) << level;
    }
  }
}

TEST_F(Alerts, TwelveRenderedClipsGiveTheTenNewest) {
  for (int n = 1; n <= 12; ++n) {
    // Clip n finished n minutes ago, so clip 1 is the newest and clips 11 and 12 are the ones that
    // fall outside the limit of ten.
    write_final(n, std::chrono::seconds(n * 60));
  }
  const Json alerts = collect();
  ASSERT_EQ(alerts.size(), 10u);
  for (int n = 1; n <= 10; ++n) {
    // Newest first puts clip n at index n - 1.
    EXPECT_EQ(alerts[n - 1]["key"], "render_completed");
    // The seller knows a clip by its segment and number, not by its file name.
    EXPECT_EQ(alerts[n - 1]["detail"], "第" + std::to_string(1000 + n) + "段 · 片段" +
                                           std::to_string(n) + " 已生成，可在审核中心查看。");
    // The window opens this very clip from the notice.
    EXPECT_EQ(alerts[n - 1].value("final_metadata", Json()),
              (session() / ("clips/segment_" + std::to_string(1000 + n)) / "final" /
               ("clip_" + std::to_string(n) + "_final.json"))
                  .string());
  }
}

// The detail names the live, the segment, the clip and its product, each once.
TEST_F(Alerts, ARenderedClipIsNamedByItsLiveSegmentClipAndProductOnce) {
  // The start time is shown to the minute as 12月14日 20:15, without its seconds. Without this file
  // the text begins at the segment, as the test of twelve clips expects.
  testing::write_file(session() / "session.json", R"({"started_at": "2026-12-14T20:15:09+08:00"})");
  write_final(3, 60s);
  const fs::path record = session() / "clips/segment_1003/final/clip_3_final.json";
  // The record is read back and extended rather than replaced, so it keeps its status, video path
  // and completion time and still counts as a finished clip.
  Json stored = Json::parse(testing::read_file(record));
  stored["product_name"] = "面霜";
  testing::write_file(record, stored.dump());
  const Json alerts = collect();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["detail"],
            "12月14日 20:15 场 · 第1003段 · 片段3（面霜） 已生成，可在审核中心查看。");
}

TEST_F(Alerts, CriticalMovesBeforeWarningsAndInfoComesLast) {
  write_final(1, 60s);
  const Json sessions = Json::array({Json{{"session_id", "s9"}, {"status", "interrupted"}}});
  // The completed task gives no alert; only the failed one does. The failed task's own stage is
  // just "failed", so the step is taken from its details.
  const std::vector<Json> tasks = {Json{{"status", "completed"}},
                                   Json{{"status", "failed"},
                                        {"source", "/r/segment_0003.mp4"},
                                        {"stage", "failed"},
                                        {"details", {{"failed_stage", "analysis"}}},
                                        {"error", "DeepSeek 超时"},
                                        {"updated_at", "2026-12-14T10:00:00+08:00"},
                                        {"attempts", 2}}};
  const Json alerts = collect(Json{{"monitor_running", true}},
                              Json{{"level", "warning"}, {"free_gb", 5}}, tasks, sessions);
  // The order follows importance, not the source of the facts: the failed task leads, the disk and
  // recording warnings follow, and the finished clip is last.
  EXPECT_EQ(keys(alerts), (std::vector<std::string>{"processing_failed", "disk_space",
                                                    "recording_interrupted", "render_completed"}));
  // The source path is cut to its file name, "analysis" is shown as AI切片分析, and the provider's
  // name inside the error is replaced by 云端分析.
  EXPECT_EQ(alerts[0]["detail"], "segment_0003.mp4 停在AI切片分析。原因：云端分析 超时");
  // The occurrence joins source, update time and attempt count with bars, so the same failure read
  // twice keeps its id.
  EXPECT_EQ(alerts[0]["event_id"],
            event_id("processing_failed", "/r/segment_0003.mp4|2026-12-14T10:00:00+08:00|2"));
  EXPECT_EQ(alerts[2]["detail"], "会话 s9 没有正常结束，请检查网络或直播源。");
  // A retry that failed again is a new occurrence.
  std::vector<Json> retried = tasks;
  // Only the count moves, from 2 to 3, while the update time stays. The count alone is enough for
  // a new id.
  retried[1]["attempts"] = 3;
  EXPECT_NE(collect(Json{{"monitor_running", true}}, Json{{"level", "ok"}}, retried)[0]["event_id"],
            alerts[0]["event_id"]);
}

// The row's own stage of a failed task is `failed`: the alert names where it stopped as the
// page's progress does, and no step at all when the row does not say.
TEST_F(Alerts, AFailedSegmentIsNamedByTheStepWhereItStopped) {
  // Known steps get the name the page uses, for example "post_process" becomes 提取音频. An unknown
  // step and missing details both fall back to the plain 处理失败, so a raw step name never reaches
  // the text in these cases.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"failed_stage", "transcription"}}, "segment_0001.mkv 停在字幕识别。原因：断网"},
      {Json{{"failed_stage", "rendering"}}, "segment_0001.mkv 停在成片渲染。原因：断网"},
      {Json{{"failed_stage", "post_process"}}, "segment_0001.mkv 停在提取音频。原因：断网"},
      {Json{{"failed_stage", "a_later_step"}}, "segment_0001.mkv 处理失败。原因：断网"},
      {Json::object(), "segment_0001.mkv 处理失败。原因：断网"},
  };
  for (const auto& [details, detail] : cases) {
    const std::vector<Json> tasks = {Json{{"status", "failed"},
                                          {"source", "/r/segment_0001.mkv"},
                                          {"stage", "failed"},
                                          {"details", details},
                                          {"error", "断网"}}};
    const Json alerts = collect(Json{{"monitor_running", true}}, Json{{"level", "ok"}}, tasks);
    ASSERT_FALSE(alerts.empty()) << detail;
    EXPECT_EQ(alerts[0]["detail"], detail);
  }
}

TEST_F(Alerts, EncoderModelAndSpeechFallbacks) {
  write_final(1, 60s);
  // Finished 10 seconds ago, this record is newer than the clip above, which had no fallback, so
  // it is the latest render. It names no output video, and the list below expects just one
  // render_completed.
  Json fallback = Json{{"status", "completed"},
                       {"encoder", "libx264"},
                       {"encoder_fallback_from", "h264_nvenc"},
                       {"completed_at_utc", time_text::utc_iso(clock_.now() - 10s)}};
  testing::write_file(session() / "clips/segment_2000/final/clip_9_final.json", fallback.dump());

  const fs::path local_analysis = session() / "processed/segment_0001/analysis.json";
  // The outer provider is the same here and in the rewritten file below. What signals the fallback
  // is the request's actual_provider.
  testing::write_file(
      local_analysis,
      R"({"provider": "deepseek", "request": {"actual_provider": "local_fallback"}})");
  testing::write_file(session() / "processed/segment_0001/transcript.json",
                      R"({"engine": {"device": "cpu"}})");
  Json alerts = collect();
  EXPECT_EQ(keys(alerts), (std::vector<std::string>{"encoder_fallback", "model_fallback",
                                                    "asr_fallback", "render_completed"}));
  // The record gives no cause for the fallback, so process_failed stands in its place.
  EXPECT_EQ(alerts[0]["detail"], "最近一次任务从h264_nvenc回退到libx264（process_failed）。");

  // Both files are overwritten in place and the render records stay. The model and speech alerts
  // must vanish while the encoder alert remains, which shows that each one is judged from its own
  // file.
  testing::write_file(local_analysis,
                      R"({"provider": "deepseek", "request": {"provider": "deepseek"}})");
  testing::write_file(session() / "processed/segment_0001/transcript.json",
                      R"({"engine": {"device": "cloud"}})");
  alerts = collect();
  EXPECT_EQ(keys(alerts), (std::vector<std::string>{"encoder_fallback", "render_completed"}));

  // Records older than 48 hours are not looked at.
  clock_.elapsed += 49h;
  EXPECT_TRUE(collect().empty());
}

TEST_F(Alerts, SourceQualityIssuesOfTheNewestFinishedSession) {
  // The first session is still starting and is passed over, so s1 is the one judged. Of its three
  // issues the two about the source are kept and joined with ；, while "other" is dropped.
  const Json sessions = Json::array(
      {Json{{"session_id", "s2"}, {"status", "starting"}},
       Json{{"session_id", "s1"},
            {"status", "completed"},
            {"started_at", "t"},
            {"acceptance",
             {{"issues",
               Json::array({Json{{"code", "source_fps"}, {"text", "帧率低"}},
                            Json{{"code", "other"}, {"text", "无关"}},
                            Json{{"code", "source_resolution"}, {"text", "分辨率低"}}})}}}}});
  Json alerts = collect(Json{{"monitor_running", true}}, Json{{"level", "ok"}}, {}, sessions);
  ASSERT_EQ(keys(alerts), (std::vector<std::string>{"source_quality_below_target"}));
  EXPECT_EQ(alerts[0]["detail"], "帧率低；分辨率低");
  // The occurrence is the session id and its start joined by a bar, here s1|t, so one session is
  // reported under one id however often it is collected.
  EXPECT_EQ(alerts[0]["event_id"], event_id("source_quality_below_target", "s1|t"));
}

TEST_F(Alerts, ProcessingThatCannotTakeItsLockSaysWhyWhileMonitorsRun) {
  const fs::path runtime = dir_ / "runtime";
  const fs::path lock_path = runtime / "processing.lock";
  const fs::path side_path = runtime / "processing.lock.owner";
  // The test process takes the locks itself, so the owner named in the alert must be its own pid.
  const std::string pid = std::to_string(::getpid());
  // The seller is told the file's name, never the folder the machine keeps it in.
  const auto unusable = [](const std::string& name, const std::string& kind) {
    return "处理锁文件 " + name + " 是" + kind +
           "而不是普通文件，系统不会打开或改写它，请确认后在运行目录中手动删除";
  };
  // `arrange` is stored and run later, inside the loop, after the folder has been reset. Building
  // the table therefore touches no files.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json service;
    std::string detail;  // "" when no alert is expected
  };
  // Lives outside the loop so that a lock taken in `arrange` is still held when the alerts are
  // collected. The lambdas capture it by reference, so it must be declared before the table.
  std::optional<platform::FileLock> held;
  const Case cases[] = {
      {"no lock file", [] {}, Json{{"monitor_running", true}}, ""},
      {"a free lock file", [&] { testing::write_file(lock_path, ""); },
       Json{{"monitor_running", true}}, ""},
      {"held by a program that is no monitor of ours",
       [&] {
         testing::write_file(lock_path, "");
         held.emplace(lock_path, platform::FileAccess::owner_only);
         // A failed ASSERT returns from the enclosing function, which must return void. Here that
         // is only the lambda: the failure is recorded, but the loop still goes on to collect.
         ASSERT_TRUE(held->try_lock());
       },
       Json{{"monitor_running", true}},
       "处理锁文件 processing.lock 被不属于本程序监控的进程占用（pid=" + pid +
           "），系统没有结束该进程，请确认后手动处理"},
      {"its side file held by a program that is no monitor of ours",
       [&] {
         testing::write_file(side_path, "");
         held.emplace(side_path, platform::FileAccess::owner_only);
         ASSERT_TRUE(held->try_lock());
       },
       Json{{"monitor_running", true}},
       "处理锁文件 processing.lock.owner 被不属于本程序监控的进程占用（pid=" + pid +
           "），系统没有结束该进程，请确认后手动处理"},
      {"held while monitoring is stopped",
       [&] {
         // The same held lock as in the earlier case, but with monitoring stopped it must stay
         // silent: processing is not expected to run then.
         testing::write_file(lock_path, "");
         held.emplace(lock_path, platform::FileAccess::owner_only);
         ASSERT_TRUE(held->try_lock());
       },
       Json{{"monitor_running", false}}, ""},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", lock_path); },
       Json{{"monitor_running", true}}, unusable("processing.lock", "符号链接")},
      {"a link to a file",
       [&] {
         // Here the link leads to an ordinary file, yet the result matches the dangling link:
         // being a link is what counts, not where it leads.
         testing::write_file(dir_ / "target", "");
         fs::create_symlink(dir_ / "target", lock_path);
       },
       Json{{"monitor_running", true}}, unusable("processing.lock", "符号链接")},
      {"a folder", [&] { fs::create_directories(lock_path); }, Json{{"monitor_running", true}},
       unusable("processing.lock", "文件夹")},
      {"its side file a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", side_path); },
       Json{{"monitor_running", true}}, unusable("processing.lock.owner", "符号链接")},
      {"its side file a folder beside a free lock",
       [&] {
         // The lock itself is free, so this alert can come only from the side file. A usable lock
         // does not end the check.
         testing::write_file(lock_path, "");
         fs::create_directories(side_path);
       },
       Json{{"monitor_running", true}}, unusable("processing.lock.owner", "文件夹")},
  };
  for (const Case& item : cases) {
    // The lock is released before its file is deleted, so each case starts with nothing held.
    held.reset();
    fs::remove_all(runtime);
    // Removing the runtime folder deletes the link but not what it points to, and the target lies
    // outside that folder, so it needs its own removal.
    fs::remove(dir_ / "target");
    fs::create_directories(runtime);
    item.arrange();
    const Json alerts = collect(item.service);
    // Searched by key rather than by position, since other alerts may be present: the stopped case
    // also reports monitor_stopped.
    const auto found = std::find_if(alerts.begin(), alerts.end(), [](const Json& alert) {
      return alert["key"] == kProcessingUnavailableKey;
    });
    if (item.detail.empty()) {
      EXPECT_EQ(found, alerts.end()) << item.name;
      continue;
    }
    // Needed before `found` is dereferenced below; an end iterator must not be read.
    ASSERT_NE(found, alerts.end()) << item.name;
    EXPECT_EQ((*found)["level"], "warning") << item.name;
    EXPECT_EQ((*found)["title"], "录播处理暂时无法进行") << item.name;
    EXPECT_EQ((*found)["detail"], "录制照常进行，但不会生成确认样片和成片。原因：" + item.detail)
        << item.name;
    // The occurrence is the reason without its introduction, so the id holds while the cause stays
    // the same and changes when the file, the kind or the pid does.
    EXPECT_EQ((*found)["event_id"], event_id(kProcessingUnavailableKey, item.detail)) << item.name;
    // Opening a dangling link with permission to create would make its target, so a file appearing
    // here would betray that.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << item.name << ": the link was followed";
    EXPECT_EQ((*found)["detail"].get<std::string>().find(dir_.path().string()), std::string::npos)
        << item.name;
  }
}

}  // namespace
}  // namespace vosketra::alerts
