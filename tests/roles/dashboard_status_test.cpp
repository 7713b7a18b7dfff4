#include "roles/dashboard_status.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "base/room_state.hpp"
#include "base/time_text.hpp"
#include "config/task_store.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "review/intake_review.hpp"
#include "review/publisher.hpp"
#include "review/review.hpp"
#include "review/review_state.hpp"
#include "roles/local_api.hpp"
#include "roles/recording_rooms.hpp"
#include "roles/runtime_health.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "support/role_stand_in.hpp"
#include "support/scripted_time.hpp"
#include "support/session_tree.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_reading.hpp"

namespace vosketra::dashboard_status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DashboardStatus : public ::testing::Test {
 protected:
  DashboardStatus() {
    config_ = testing::session_tree_config(dir_.path());
    config_["app"] = {{"version", "1.2.3"}};
    config_["paths"]["runtime"] = (dir_ / "runtime").string();
    config_["paths"]["imports"] = (dir_ / "imports").string();
    local_api::clear_cache();
    forget_kept_sessions();
  }
  ~DashboardStatus() override {
    local_api::clear_cache();
    forget_kept_sessions();
    data_root_.reset();
    utils::reset_fixed_paths_for_testing();
  }
  fs::path recordings() const { return dir_ / "Recordings"; }
  // A monitor of this installation recording `room` (the one enabled room): every session left at
  // an active status that names no room may be its recording.
  std::unique_ptr<testing::RoleStandIn> recording_monitor(const std::string& room = "9001") {
    // A monitor of this installation works in its data root.
    data_root_.emplace(std::string(utils::kDataRootEnv), dir_.path().string());
    utils::reset_fixed_paths_for_testing();
    fs::create_directories(dir_ / "runtime");
    config_["anchors"] = Json::array({{{"name", "甲"}, {"room_id", room}}});
    auto monitor = std::make_unique<testing::RoleStandIn>(service::kMonitorRole, dir_.path());
    room_state::RoomState recording;
    recording.room_id = room;
    recording.state = room_state::State::recording;
    recording.pid = monitor->pid();
    room_state::write_room_state(dir_ / "runtime", recording, clock_);
    return monitor;
  }
  std::optional<testing::ScopedEnv> data_root_;
  fs::path session(const std::string& name, const Json& record) const {
    return testing::write_session(recordings(), name, record);
  }
  // A rendered final clip as the renderer leaves it (an empty stand-in video; the snapshot
  // never opens the media), announced as the renderer announces it.
  // `scores` go into the clip record, over its score of 80.
  static fs::path write_clip(const fs::path& session, int segment, int id,
                             const Json& scores = Json::object()) {
    const fs::path clips = session / "clips" / fmt::format("segment_{:04d}", segment);
    const fs::path record = clips / "final" / fmt::format("clip_{:03d}_final.json", id);
    const fs::path clip = clips / fmt::format("clip_{:03d}.json", id);
    testing::write_file(clips / "final" / fmt::format("clip_{:03d}_final.mp4", id), "");
    Json clip_record = Json{{"id", id}, {"start", 0.0}, {"end", 61.0}, {"score", 80}};
    clip_record.update(scores);
    utils::write_json(clip, clip_record);
    utils::write_json(
        record, Json{{"status", "completed"},
                     {"source_metadata", clip.string()},
                     {"output_video",
                      (record.parent_path() / fmt::format("clip_{:03d}_final.mp4", id)).string()},
                     {"product_name", "面霜"},
                     {"subtitle_count", 1},
                     {"encoder", "libx264"},
                     {"completed_at", time_text::local_iso_now()}});
    tree_changes::announce_clip_change(record);
    return record;
  }
  // The snapshot less what differs between two reads of the same state (the time of the
  // answer and of each session report, the free bytes of the disk, which the low-disk alert
  // also names when the test machine's disk runs low).
  Json comparable(Json body) const {
    body.erase("generated_at");
    body.erase("generated_at_utc");
    body.erase("disk");
    for (auto& alert : body["alerts"]) {
      if (alert["key"] == "disk_space") {
        alert.erase("detail");
      }
    }
    for (auto& entry : body["sessions"]) {
      entry["acceptance"].erase("checked_at");
    }
    return body;
  }
  // A session with one clip, kept by a snapshot while it waits for review, then accepted by
  // a writer that does not announce it. Returns the session folder.
  fs::path accept_kept_clip_unannounced() {
    const fs::path folder =
        session("2026-12-14_21-00-00_000000",
                Json{{"status", "completed"}, {"started_at", "2026-12-14T21:00:00+08:00"}});
    const fs::path record = write_clip(folder, 1, 1);
    EXPECT_EQ(dashboard_status(config_, clock_)["review_summary"]["pending"], 1);
    utils::write_json(testing::review_state_file(record), Json{{"status", "accepted"}});
    return folder;
  }
  // The review list's pages from what is kept equal the pages of `fresh_items`: every sort in
  // both status filters, every guidance filter.
  void expect_review_pages_equal(const Json& fresh_items) {
    const auto listing = all_review_items(config_, clock_);
    const auto expect_equal = [&](const char* filter, const char* guidance, const char* sort) {
      for (const auto& [page, size] : {std::pair{1, 60}, std::pair{3, 7}}) {
        EXPECT_EQ(review::review_items_page(listing->items, page, size, filter, guidance, sort),
                  review::review_items_page(fresh_items, page, size, filter, guidance, sort))
            << filter << " " << guidance << " " << sort << " " << page;
      }
    };
    for (const char* filter : {"all", "pending"}) {
      for (const char* sort : {"newest", "score_desc", "hook_desc", "risk_asc"}) {
        expect_equal(filter, "all", sort);
      }
    }
    for (const char* guidance :
         {"priority", "unscored", "recommended", "needs_review", "not_recommended"}) {
      expect_equal("all", guidance, "score_desc");
    }
  }
  Json fresh_snapshot() {
    local_api::clear_cache();
    forget_kept_sessions();
    return comparable(dashboard_status(config_, clock_));
  }

  testing::TempDir dir_;
  testing::ScopedEnv data_{"VOSKETRA_DATA_ROOT", (dir_ / "data").string()};
  testing::ScopedEnv desktop_{"VOSKETRA_DESKTOP", std::nullopt};
  testing::ScriptedTime clock_{std::chrono::system_clock::now().time_since_epoch()};
  Json config_;
};

TEST_F(DashboardStatus, HasEveryKeyInOrderOnAFreshWorkspace) {
  const Json body = dashboard_status(config_, clock_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"status",
                                            "generated_at",
                                            "generated_at_utc",
                                            "app",
                                            "anchor",
                                            "anchors",
                                            "service",
                                            "disk",
                                            "alerts",
                                            "tasks_summary",
                                            "processing",
                                            "recording",
                                            "runtime_health",
                                            "source_detection",
                                            "tasks",
                                            "sessions",
                                            "recording_reviews",
                                            "video_preferences",
                                            "products_catalog",
                                            "outputs",
                                            "review_items",
                                            "review_summary",
                                            "learning",
                                            "account",
                                            "credentials",
                                            "paths",
                                            "monitor_log_tail",
                                            "processing_log_tail",
                                            "log_tail"}));
  EXPECT_EQ(body["tasks_summary"], (Json{{"queued", 0},
                                         {"processing", 0},
                                         {"failed", 0},
                                         {"completed", 0},
                                         {"no_clips", 0},
                                         {"total", 0}}));
  EXPECT_EQ(body["processing"]["active"], false);
  EXPECT_EQ(body["app"]["version"], "1.2.3");
  EXPECT_EQ(body["account"]["config_sync"],
            (Json{{"version", 0}, {"pending", false}, {"error", ""}, {"local_hash", ""}}));
  EXPECT_EQ(body["runtime_health"]["task_database"]["healthy"], true);
  EXPECT_EQ(body["alerts"][0]["key"], "monitor_stopped");
}

TEST_F(DashboardStatus, CorruptTaskDatabaseGivesZeroCounts) {
  const fs::path database = task_queue::task_database_path(config_, std::nullopt);
  {
    task_store::TaskStore store(database);
    store.update(recordings() / "a/b/c/segment_0001.mp4", recordings() / "a/b/c",
                 task_store::TaskStatus::failed, task_store::TaskStage::analysis,
                 std::string("boom"));
  }
  EXPECT_EQ(dashboard_status(config_, clock_)["tasks_summary"]["failed"], 1);
  for (const char* suffix : {"", "-wal", "-shm", ".backup"}) {
    fs::path file = database;
    file += suffix;
    fs::remove(file);
  }
  testing::write_file(database, std::string(4096, 'x'));
  const Json body = dashboard_status(config_, clock_);
  EXPECT_EQ(body["tasks_summary"]["total"], 0);
  EXPECT_EQ(body["tasks"], Json::array());
  EXPECT_TRUE(body["runtime_health"]["task_database"].contains("healthy"));
}

TEST_F(DashboardStatus, SessionsRecordingAndTheirCacheLifetime) {
  const auto monitor = recording_monitor();
  const fs::path older = session("s0", Json{{"status", "recording"}, {"session_id", "old"}});
  fs::last_write_time(older / "session.json", fs::file_time_type::clock::now() - 1h);
  for (int index = 1; index <= 8; ++index) {
    const fs::path folder =
        session("s" + std::to_string(index),
                Json{{"status", index == 8 ? "reconnecting" : "completed"},
                     {"stream", {{"width", 1920}, {"height", index == 1 ? 0 : 1080}}}});
    fs::last_write_time(folder / "session.json",
                        fs::file_time_type::clock::now() - std::chrono::minutes(30 - index));
  }
  const Json body = dashboard_status(config_, clock_);
  ASSERT_EQ(body["sessions"].size(), 8u);
  EXPECT_EQ(body["sessions"][0]["session_id"], "s8");
  EXPECT_EQ(body["sessions"][0]["quality"], "1920x1080");
  EXPECT_EQ(body["sessions"][7]["quality"], "未知");
  EXPECT_EQ(body["sessions"][0]["product_review_status"], "pending");
  EXPECT_EQ(body["recording"]["count"], 1);
  // Read without adding members: the snapshot is kept under the configuration's text.
  EXPECT_EQ(body["recording"]["segment_seconds"],
            config_.value(Json::json_pointer("/recording/segment_seconds"), Json()));
  EXPECT_TRUE(local_api::recording_in_progress(recordings(),
                                               recording_rooms::recording_rooms(config_, clock_)));

  // The cached list is served until a writer announces a change, its lifetime ends or the
  // cache is emptied.
  session("s9", Json{{"status", "completed"}});
  clock_.elapsed += 5s;
  EXPECT_EQ(dashboard_status(config_, clock_)["sessions"], body["sessions"]);
  tree_changes::announce_change(recordings());
  EXPECT_EQ(dashboard_status(config_, clock_)["sessions"][0]["session_id"], "s9");
  session("s10", Json{{"status", "completed"}});
  clock_.elapsed += std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::duration<double>(kTreeLifetime)) -
                    1s;
  EXPECT_EQ(dashboard_status(config_, clock_)["sessions"][0]["session_id"], "s9");
  clock_.elapsed += 1s;
  EXPECT_EQ(dashboard_status(config_, clock_)["sessions"][0]["session_id"], "s10");
  session("s11", Json{{"status", "completed"}});
  local_api::clear_cache();
  EXPECT_EQ(dashboard_status(config_, clock_)["sessions"][0]["session_id"], "s11");
}

TEST_F(DashboardStatus, OnlyASessionWithItsSampleCheckCompletedIsLabelledAccepted) {
  const fs::path checked = session("checked", Json{{"status", "completed"}});
  utils::write_json(checked / "session_acceptance.json",
                    Json{{"status", "passed"}, {"completed_at", "2026-12-15T10:00:00+08:00"}});
  const fs::path open = session("open", Json{{"status", "completed"}});
  utils::write_json(open / "session_acceptance.json", Json{{"status", "needs_changes"}});
  session("fresh", Json{{"status", "completed"}});

  std::map<std::string, Json> labels;
  const Json body = dashboard_status(config_, clock_);
  for (const Json& entry : body["sessions"]) {
    labels[entry["session_id"].get<std::string>()] =
        entry["acceptance"].value("status_label", Json());
  }
  EXPECT_EQ(labels["checked"], "已验收");
  EXPECT_TRUE(labels["open"].is_null());
  EXPECT_TRUE(labels["fresh"].is_null());
}

// A rendering stage measures its clips, and the progress line says how long is left.
TEST_F(DashboardStatus, ARenderingStageTellsWhatIsLeftInTheProgressLine) {
  const fs::path session = recordings() / "主播/2026-12-14/s1";
  const fs::path source = session / "segments/segment_0001.mp4";
  {
    task_store::TaskStore store(task_queue::task_database_path(config_, std::nullopt));
    store.update(source, session, task_store::TaskStatus::processing,
                 task_store::TaskStage::rendering);
  }
  testing::write_file(session / "processed/segment_0001/analysis.json", R"({"clip_count": 4})");
  testing::write_file(session / "clips/segment_0001/final/clip_001_final.mp4", "x");
  testing::write_file(session / "clips/segment_0001/final/clip_002_final.1a2b.tmp.mp4", "x");
  // The row's time is the wall clock's at its update, however long the fixture took on a busy
  // machine: the stage has run 150 s from then. 2.5 clips left at 100 s each: a little over
  // four minutes.
  clock_.elapsed = std::chrono::system_clock::now().time_since_epoch() + 150s;
  const Json tail = dashboard_status(config_, clock_)["processing_log_tail"];
  ASSERT_FALSE(tail.empty());
  const std::string line = tail.back().get<std::string>();
  EXPECT_TRUE(line.starts_with("实时进度 | 成片渲染 71% | 本阶段已用 2分")) << line;
  EXPECT_NE(line.find(" | 预计剩余 4分"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" | 已完成 1/4 条成片 · 下一条生成中 | segment_0001.mp4")) << line;
}

TEST_F(DashboardStatus, ProgressLineAndSanitisedTaskErrors) {
  const fs::path source = recordings() / "主播/2026-12-14/s1/segments/segment_0001.mp4";
  {
    task_store::TaskStore store(task_queue::task_database_path(config_, std::nullopt));
    store.update(source, source.parent_path().parent_path(), task_store::TaskStatus::processing,
                 task_store::TaskStage::analysis);
    store.update(recordings() / "x.mp4", recordings(), task_store::TaskStatus::failed,
                 task_store::TaskStage::analysis, std::string("DeepSeek 超时 https://a.example/x"));
  }
  testing::write_file(dir_ / "logs/vosket.log", "INFO | 分析开始\n");
  utils::write_json(source.parent_path().parent_path() / "session.json",
                    Json{{"status", "completed"}, {"started_at", "2026-12-14T20:15:00+08:00"}});
  const Json body = dashboard_status(config_, clock_);
  const Json& tail = body["processing_log_tail"];
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], "INFO | 分析开始");
  EXPECT_TRUE(tail[1].get<std::string>().starts_with("实时进度 | AI切片分析 42% | 本阶段已用 "));
  EXPECT_TRUE(tail[1].get<std::string>().ends_with(" | 正在分析可用片段 | segment_0001.mp4"));
  bool saw_failed = false;
  for (const auto& row : body["tasks"]) {
    if (row["status"] == "failed") {
      EXPECT_EQ(row["error"], "云端分析 超时 [云端地址已隐藏]");
      EXPECT_EQ(row["source_label"], "");  // no session holds it
      saw_failed = true;
    } else {
      // Every session's first segment is segment_0001: the live tells them apart.
      EXPECT_EQ(row["source_label"], "12月14日 20:15 场 · 第1段");
    }
  }
  EXPECT_TRUE(saw_failed);
}

// What the snapshot keeps between polls must give the answers a fresh read gives, before and
// after another process changes the tree.
TEST_F(DashboardStatus, KeptAnswersEqualFreshOnesBeforeAndAfterAWrite) {
  std::vector<fs::path> records;
  for (int index = 1; index <= 3; ++index) {
    const fs::path folder =
        session("2026-12-14_2" + std::to_string(index) + "-00-00_000000",
                Json{{"status", "completed"},
                     {"started_at", "2026-12-14T2" + std::to_string(index) + ":00:00+08:00"}});
    for (int segment = 1; segment <= 3; ++segment) {
      records.push_back(write_clip(folder, segment, 1));
    }
  }
  utils::write_json(testing::review_state_file(records[0]), Json{{"status", "accepted"}});
  const Json first = comparable(dashboard_status(config_, clock_));
  EXPECT_EQ(first["review_summary"], (Json{{"all", 9}, {"pending", 8}}));
  EXPECT_EQ(comparable(dashboard_status(config_, clock_)), first);  // served from what is kept
  EXPECT_EQ(fresh_snapshot(), first);

  // Another process finishes a clip and rejects one: both announce, as the writers do.
  dashboard_status(config_, clock_);
  const fs::path added =
      write_clip(records[4].parent_path().parent_path().parent_path().parent_path(), 7, 2);
  review::write_review_state(records[7], review::ReviewStatus::rejected);
  const Json after = comparable(dashboard_status(config_, clock_));
  EXPECT_EQ(after["review_summary"], (Json{{"all", 10}, {"pending", 8}}));
  EXPECT_EQ(after["review_items"][0]["final_metadata"], added.string());
  EXPECT_EQ(after["review_items"][0]["clip_label"], "12月14日 22:00 场 · 第7段 · 片段2");
  expect_review_pages_equal(review::recent_review_items(config_, 0));
  EXPECT_EQ(fresh_snapshot(), after);
}

// The lists that span the season are updated from the entries of the sessions that changed:
// after every kind of change they must equal lists built from nothing, and those the
// listings of their own modules give, also where an entry crosses a list's limit.
TEST_F(DashboardStatus, KeptListsEqualFreshOnesAfterEachKindOfChange) {
  const auto when = [](int minutes) {
    return fs::file_time_type::clock::now() - std::chrono::hours(24) +
           std::chrono::minutes(minutes);
  };
  // Nine sessions (one more than the recent list shows) of twelve clips: 108 review items,
  // eight more than the snapshot shows. Their scores, risks and openings differ (with ties),
  // so that every sort and guidance filter of the review list has something to order.
  std::vector<fs::path> sessions;
  std::vector<fs::path> records;
  for (int index = 0; index < 9; ++index) {
    const fs::path folder = session(fmt::format("2026-12-14_1{}-00-00_000000", index),
                                    Json{{"status", "completed"}, {"session_id", index}});
    for (int segment = 1; segment <= 12; ++segment) {
      Json scores = {{"score", (index * 7 + segment * 13) % 100}};
      if (segment % 4 != 0) {
        scores["compliance_risk"] = (segment * 17) % 60;
      }
      records.push_back(write_clip(folder, segment, 1, scores));
      if (segment % 3 == 0) {
        utils::write_json(
            publisher::qc_report_for_metadata(records.back()),
            Json{{"status", "passed"},
                 {"opening_review", {{"commercial_hook_score", (index * 5 + segment) % 100}}}});
      }
      fs::last_write_time(records.back(), when(index * 100 + segment));
    }
    fs::last_write_time(folder / "session.json", when(index * 100));
    sessions.push_back(folder);
  }
  const auto touch = [&](const fs::path& file, int minutes) {
    fs::last_write_time(file, when(minutes));
    if (file.filename() == "session.json") {
      tree_changes::announce_session_change(file.parent_path());
    } else {
      tree_changes::announce_clip_change(file);
    }
  };
  const auto write_intake = [&](const fs::path& folder, const char* status, int minutes) {
    utils::write_json(folder / "intake_review.json", Json{{"version", 1}, {"status", status}});
    fs::last_write_time(folder / "intake_review.json", when(minutes));
    tree_changes::announce_session_change(folder);
  };
  write_intake(sessions[2], "pending", 1);

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing changed", [] {}},
      {"one clip of one session rejected",
       [&] { review::write_review_state(records[30], review::ReviewStatus::rejected); }},
      {"the oldest clip becomes the newest, crossing the shown items' limit",
       [&] { touch(records[0], 2000); }},
      {"the oldest session's record rewritten, crossing the recent sessions' limit",
       [&] { touch(sessions[0] / "session.json", 2000); }},
      {"a session added",
       [&] {
         const fs::path added =
             session("2026-12-14_20-00-00_000000", Json{{"status", "completed"}});
         touch(write_clip(added, 1, 1), 3000);
         touch(added / "session.json", 3000);
         write_intake(added, "error", 3000);
       }},
      {"an intake review decided", [&] { write_intake(sessions[2], "accepted", 2); }},
      {"a quality report beside one clip",
       [&] {
         utils::write_json(publisher::qc_report_for_metadata(records[40]),
                           Json{{"status", "failed"}, {"opening_review", {{"score", 20}}}});
         tree_changes::announce_clip_change(records[40]);
       }},
      {"a session removed",
       [&] {
         fs::remove_all(sessions[5]);
         tree_changes::announce_change(recordings());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const Json kept = comparable(dashboard_status(config_, clock_));
    Json listed_sessions = recent_sessions(config_);
    for (auto& entry : listed_sessions) {
      entry["acceptance"].erase("checked_at");
    }
    EXPECT_EQ(kept["sessions"], listed_sessions);
    EXPECT_EQ(kept["review_items"], review::recent_review_items(config_, kReviewItemsShown));
    const Json fresh_items = review::recent_review_items(config_, 0);
    const Json page = review::review_items_page(fresh_items, 1, 1, "all");
    EXPECT_EQ(kept["review_summary"],
              (Json{{"all", page["all_total"]}, {"pending", page["pending_total"]}}));
    EXPECT_EQ(kept["recording_reviews"],
              Json(intake_review::list_pending_intake_reviews(recordings(), kIntakeReviewsShown)));
    expect_review_pages_equal(fresh_items);
    EXPECT_EQ(kept, fresh_snapshot());
  }
  const Json last = comparable(dashboard_status(config_, clock_));
  EXPECT_EQ(last["sessions"][0]["session"],
            (recordings() / "主播/2026-12-14/2026-12-14_20-00-00_000000").string());
  EXPECT_EQ(last["sessions"].size(), kRecentSessions);
  EXPECT_EQ(last["review_items"].size(), 97u);
  EXPECT_EQ(last["review_summary"], (Json{{"all", 97}, {"pending", 96}}));
  EXPECT_EQ(last["recording_reviews"].size(), 1u);
}

// Review items depend on settings besides their sessions' files (in cloud mode a clip waits for
// its session's product to be confirmed): lists kept under other settings are never served.
TEST_F(DashboardStatus, KeptListsEqualFreshOnesAfterASettingTheyDependOnChanges) {
  write_clip(session("2026-12-14_21-00-00_000000", Json{{"status", "completed"}}), 1, 1);
  const Json direct = comparable(dashboard_status(config_, clock_));
  all_review_items(config_, clock_);
  config_["commercial"] = {{"mode", "ostrak_cloud"}};
  const Json kept = comparable(dashboard_status(config_, clock_));
  EXPECT_NE(kept["review_items"], direct["review_items"]);
  expect_review_pages_equal(review::recent_review_items(config_, 0));
  EXPECT_EQ(kept["review_items"], fresh_snapshot()["review_items"]);
}

// The start-up repair of rerenders an ended process left unfinished reads the sessions as the
// first snapshot does and keeps what it read: the snapshot after it equals one built from
// nothing, and nothing is left for the separate walk to repair.
TEST_F(DashboardStatus, TheStartUpRepairKeepsWhatTheFirstSnapshotReads) {
  const fs::path folder =
      session("2026-12-14_21-00-00_000000",
              Json{{"status", "completed"}, {"started_at", "2026-12-14T21:00:00+08:00"}});
  const fs::path listed = write_clip(folder, 1, 1);
  const fs::path settled = write_clip(folder, 2, 1);
  // Left out of the list (its clip record is gone), yet its rerender was cut off too.
  const fs::path unlisted = write_clip(folder, 3, 1);
  fs::remove(unlisted.parent_path().parent_path() / "clip_001.json");
  for (const fs::path& record : {listed, unlisted}) {
    review::write_review_state(record, review::ReviewStatus::processing);
  }
  review::write_review_state(settled, review::ReviewStatus::accepted);
  ASSERT_TRUE(review::rerender_in_progress(recordings()));

  EXPECT_EQ(fail_interrupted_rerenders(config_, nullptr, clock_),
            (std::vector<fs::path>{listed, unlisted}));
  EXPECT_FALSE(review::rerender_in_progress(recordings()));
  for (const fs::path& record : {listed, unlisted}) {
    const Json state = review::read_review_state(record);
    EXPECT_EQ(state["status"], "failed");
    EXPECT_EQ(state["error"], "重新生成在完成前被中断，请重新提交");
  }
  const Json first = comparable(dashboard_status(config_, clock_));
  ASSERT_EQ(first["review_items"].size(), 2u);
  std::map<std::string, std::string> statuses;
  for (const Json& item : first["review_items"]) {
    statuses[item["final_metadata"].get<std::string>()] = item["review_status"];
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{listed.string(), "failed"},
                                                          {settled.string(), "accepted"}}));
  expect_review_pages_equal(review::recent_review_items(config_, 0));
  EXPECT_EQ(first, fresh_snapshot());
  EXPECT_TRUE(fail_interrupted_rerenders(config_, nullptr, clock_).empty());
}

// A change nobody announces inside a kept session (a review state edited by hand) shows once
// the kept session outlives its own lifetime, which is longer than the lists'.
TEST_F(DashboardStatus, AnUnannouncedEditInsideAKeptSessionShowsWhenItsLifetimeEnds) {
  accept_kept_clip_unannounced();
  const auto advance = [&](double seconds) {
    clock_.elapsed +=
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(seconds));
  };
  advance(kTreeLifetime);
  EXPECT_EQ(dashboard_status(config_, clock_)["review_summary"]["pending"], 1);
  advance(kKeptSessionLifetime - kTreeLifetime);
  EXPECT_EQ(dashboard_status(config_, clock_)["review_summary"]["pending"], 0);
}

// A change announced while a folder above its session was swapped for a link: the session's
// stamp could not be written, yet this process's next snapshot shows the change as a fresh one
// does, not once the kept session expires.
TEST_F(DashboardStatus, AChangeWhoseNoticeWasRefusedShowsInTheNextSnapshot) {
  const fs::path folder = accept_kept_clip_unannounced();
  const fs::path anchor = folder.parent_path().parent_path();
  fs::create_directories(dir_ / "outside" / fs::relative(folder, anchor));
  fs::rename(anchor, dir_ / "anchor_moved");
  fs::create_directory_symlink(dir_ / "outside", anchor);
  {
    const platform::ContainedWrites confined(recordings());
    tree_changes::announce_session_change(folder);
    EXPECT_TRUE(confined.refused());
  }
  fs::remove(anchor);
  fs::rename(dir_ / "anchor_moved", anchor);
  EXPECT_EQ(tree_changes::read_stamp(dir_ / "outside" / fs::relative(folder, anchor)), "");
  const Json next = comparable(dashboard_status(config_, clock_));
  EXPECT_EQ(next["review_summary"]["pending"], 0);
  EXPECT_EQ(next, fresh_snapshot());
}

// A stored watermark text over the catalogue's limit (synced or edited by hand) must not fail
// the whole snapshot: a blank dashboard would also fail the shell's readiness probe.
TEST_F(DashboardStatus, ABadSectionIsLeftEmptyAndNamedWhileTheRestAnswers) {
  config_["products"]["approval_labels"]["face_cream"] = {{"text", std::string(81, 'x')},
                                                          {"enabled", true}};
  session("s1", Json{{"status", "completed"}});
  Json body;
  ASSERT_NO_THROW(body = dashboard_status(config_, clock_));
  EXPECT_EQ(body["products_catalog"], Json::array());
  EXPECT_EQ(body["app"]["version"], "1.2.3");
  EXPECT_EQ(body["sessions"].size(), 1u);
  const auto problem =
      std::find_if(body["alerts"].begin(), body["alerts"].end(),
                   [](const Json& alert) { return alert["key"] == kSectionAlertKey; });
  ASSERT_NE(problem, body["alerts"].end());
  EXPECT_EQ((*problem)["level"], "warning");
  EXPECT_NE((*problem)["detail"].get<std::string>().find("产品目录（产品水印不能超过80个字符）"),
            std::string::npos);

  // A configuration without paths still answers with the version the shell compares.
  Json broken = config_;
  broken.erase("paths");
  ASSERT_NO_THROW(body = dashboard_status(broken, clock_));
  EXPECT_EQ(body["app"]["version"], "1.2.3");
  EXPECT_EQ(body["review_items"], Json::array());
  EXPECT_EQ(body["service"]["monitor_running"].is_boolean(), true);
  EXPECT_EQ(body["account"]["required"], false);
}

// The recorder rewrites session.json only at a few moments, so during a live its segment
// list lags the folder: the dashboard said 0 segments while four were done.
TEST_F(DashboardStatus, ALiveCountsTheSegmentsFinishedSoFar) {
  const auto monitor = recording_monitor();
  const fs::path live = session("live", Json{{"status", "recording"},
                                             {"started_at", "2026-12-14T20:00:00+08:00"},
                                             {"segments", Json::array()}});
  for (int index = 1; index <= 5; ++index) {
    testing::write_file(live / "segments" / fmt::format("segment_{:04d}.mkv", index), "x");
  }
  testing::write_file(live / "segments/notes.txt", "x");
  const fs::path done = session(
      "done",
      Json{{"status", "completed"}, {"segments", Json::array({Json::object(), Json::object()})}});
  testing::write_file(done / "segments/segment_0001.mkv", "x");
  const Json body = dashboard_status(config_, clock_);
  std::map<std::string, Json> counts;
  for (const Json& entry : body["sessions"]) {
    counts[entry["session_id"].get<std::string>()] = entry["segment_count"];
  }
  EXPECT_EQ(counts["live"], 4);  // the fifth is still being written
  EXPECT_EQ(counts["done"], 2);  // a finished session keeps its own list
  ASSERT_EQ(body["recording"]["sessions"].size(), 1u);
  EXPECT_EQ(body["recording"]["sessions"][0]["segment_count"], 4);

  // The next segment shows at the next poll, though nothing rewrote session.json.
  testing::write_file(live / "segments/segment_0006.mkv", "x");
  EXPECT_EQ(dashboard_status(config_, clock_)["recording"]["sessions"][0]["segment_count"], 5);
}

// A monitor killed while recording (alone, or with its whole tree) leaves its session.json at
// `recording` until it is closed: nothing records it, so the status does not count it.
TEST_F(DashboardStatus, ASessionWhoseMonitorIsGoneIsNotCountedAsRecording) {
  session("left", Json{{"status", "recording"}, {"anchor", {{"name", "甲"}, {"room_id", "11"}}}});
  Json body = dashboard_status(config_, clock_);
  EXPECT_EQ(body["recording"]["count"], 0);
  EXPECT_EQ(body["recording"]["active"], false);
  EXPECT_EQ(body["sessions"][0]["status"], "recording") << "its record is left as it is";

  // Another room records: it is counted, as its room's record says, while the left session is
  // not among the recordings.
  const auto other_room = recording_monitor();
  body = dashboard_status(config_, clock_);
  EXPECT_EQ(body["recording"]["count"], 1);
  EXPECT_EQ(body["recording"]["sessions"], Json::array()) << "another room records";
  const auto monitor = recording_monitor("11");
  body = dashboard_status(config_, clock_);
  EXPECT_EQ(body["recording"]["count"], 1);
  EXPECT_EQ(body["recording"]["sessions"].size(), 1u);
}

// The recording count and the rooms come from one reading: a room that records is counted
// even while the session list cannot be read (its folder replaced by a file).
TEST_F(DashboardStatus, ARecordingRoomIsCountedWhateverTheSessionListSays) {
  const auto monitor = recording_monitor("11");
  fs::remove_all(recordings());
  testing::write_file(recordings(), "not a folder");
  const Json body = dashboard_status(config_, clock_);
  EXPECT_EQ(body["service"]["rooms"][0]["state"], "recording");
  EXPECT_EQ(body["recording"]["count"], 1);
  EXPECT_EQ(body["recording"]["active"], true);
}

// The whole log tail and the heartbeats travel to the page: a key a process logged or kept as
// its last error must not travel with them.
TEST_F(DashboardStatus, TheLogTailAndTheHeartbeatsCarryNoSecret) {
  const std::string token = "ghp_" + std::string(36, 'Q');
  testing::write_file(dir_ / "logs/vosket.log",
                      "INFO | 上传失败 Authorization: Bearer " + token + "\nINFO | 开播 主播甲\n");
  const fs::path runtime = utils::get_project_paths(config_).account_runtime;
  utils::write_json(runtime / runtime_health::kMonitorHealthName,
                    Json{{"updated_at", "2026-12-14T20:15:00+08:00"},
                         {"last_error", "刷新失败 password=" + token}});
  const Json body = dashboard_status(config_, clock_);
  const std::string shown = body["log_tail"].dump() + body["runtime_health"].dump();
  EXPECT_EQ(shown.find(token), std::string::npos) << shown;
  EXPECT_EQ(body["log_tail"].back(), "INFO | 开播 主播甲") << "a line without a secret stays";
  EXPECT_EQ(body["runtime_health"]["monitor"]["updated_at"], "2026-12-14T20:15:00+08:00");
}

// What another program may leave where a poll reads (a heartbeat, a session record, its change
// stamp, the log): every poll answers at once; the heartbeat is not available and says why, the
// session is left out, the log shows nothing. A wait would hold the test until ctest's limit.
TEST_F(DashboardStatus, HostileFilesWhereAPollReadsNeitherStallNorCrashIt) {
  std::string deep = "{\"updated_at\": \"2026-12-14T20:15:00+08:00\", \"x\": ";
  for (int level = 0; level < 100'000; ++level) {
    deep += "[";
  }
  deep += std::string(100'000, ']') + "}";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;  // what the heartbeat's reason says
  } kinds[] = {
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "尚未生成运行心跳"},
      {"a link to a pipe",
       [](const fs::path& at) {
         const fs::path pipe = at.parent_path() / ("pipe-" + at.filename().string());
         ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         fs::create_symlink(pipe, at);
       },
       "尚未生成运行心跳"},
      {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "尚未生成运行心跳"},
      {"larger than a record",
       [](const fs::path& at) {
         testing::write_file(at, "\"" + std::string(platform::kRecordReadLimit, 'x') + "\"");
       },
       "超过读取上限"},
      {"nested 100,000 deep", [&deep](const fs::path& at) { testing::write_file(at, deep); },
       "嵌套超过 128 层"},
  };
  const fs::path runtime = utils::get_project_paths(config_).account_runtime;
  fs::create_directories(runtime);
  const fs::path kept = session("kept", Json{{"status", "completed"}});
  const fs::path hostile = session("hostile", Json{{"status", "completed"}});
  testing::write_file(dir_ / "logs" / "vosket.log", "INFO | 开播 主播甲\n");
  const std::vector<fs::path> places = {
      runtime / runtime_health::kMonitorHealthName, hostile / "session.json",
      hostile / tree_changes::kStampFileName, recordings() / tree_changes::kStampFileName,
      dir_ / "logs" / "vosket.log"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (const fs::path& place : places) {
      fs::remove(place);
      kind.make(place);
    }
    local_api::clear_cache();
    forget_kept_sessions();
    const Json body = dashboard_status(config_, clock_);
    const Json& heartbeat = body["runtime_health"]["monitor"];
    EXPECT_EQ(heartbeat["available"], false);
    EXPECT_NE(heartbeat["reason"].get<std::string>().find(kind.reason), std::string::npos)
        << heartbeat["reason"];
    std::vector<std::string> shown;
    for (const auto& entry : body["sessions"]) {
      shown.push_back(entry["session_id"].get<std::string>());
    }
    EXPECT_EQ(shown, std::vector<std::string>{"kept"});
    EXPECT_EQ(body["log_tail"].size() <= 1, true);
  }
}

// The vocabulary view was cached under one key for every workspace: after an account switch
// the previous account's vocabulary showed for up to 10 s.
TEST_F(DashboardStatus, TheLearningViewIsKeptPerWorkspace) {
  Json other = config_;
  config_["correction"]["learned_vocabulary_file"] = (dir_ / "a/vocabulary.json").string();
  other["correction"]["learned_vocabulary_file"] = (dir_ / "b/vocabulary.json").string();
  utils::write_json(
      dir_ / "a/vocabulary.json",
      Json{{"replacements",
            Json::array({Json{{"wrong", "面双"}, {"correct", "面霜"}, {"source", "manual"}}})}});
  const Json first = dashboard_status(config_, clock_)["learning"];
  const Json second = dashboard_status(other, clock_)["learning"];
  EXPECT_NE(first, second);
  EXPECT_EQ(dashboard_status(config_, clock_)["learning"], first);
}

}  // namespace
}  // namespace vosketra::dashboard_status
