// The local API's routes through a real `vosketra-backend api` process on fixture trees with
// real small MP4s: one test per route family, and every route that takes a path against the
// ways out of the recordings root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "config/task_store.hpp"
#include "config/tree_changes.hpp"
#include "config/utils.hpp"
#include "review/review_state.hpp"
#include "roles/task_queue.hpp"
#include "support/api_process.hpp"
#include "support/eventually.hpp"
#include "support/final_clips.hpp"
#include "support/folder_swapper.hpp"
#include "support/local_api_client.hpp"
#include "support/session_tree.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawReply;

class ApiRoutes : public ::testing::Test {
 protected:
  ApiRoutes() {
    fs::create_directories(data_);
    fs::create_directories(home_);
    // A stand-in for the desktop's folder opener that records what it was asked to open.
    testing::write_file(root_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                    (root_ / "opened.txt").string() + "'\n");
    fs::permissions(root_ / "bin/xdg-open", fs::perms::owner_all);
    start_api();
  }
  ~ApiRoutes() override { stop_api(); }

  void start_api() {
    platform::Environment env = testing::backend_environment(root_.path(), data_);
    env["HOME"] = home_.string();
    env["PATH"] = (root_ / "bin").string() + ":" + env["PATH"];
    api_process_.emplace(testing::spawn_api(root_.path(), data_, env));
    api_ = testing::wait_for_api_json(data_ / "runtime", *api_process_);
    config_ = json_text::read_file(data_ / "config.json");
  }
  void stop_api() {
    if (api_process_ && api_process_->kill()) {
      api_process_->wait_for(30s);
    }
  }
  // Starts the API again with the top-level sections of `changes` in its configuration.
  void restart_api_with(const Json& changes) {
    stop_api();
    testing::amend_json(data_ / "config.json", changes);
    start_api();
  }

  fs::path configured(const char* key) const {
    return fs::path(config_.at("paths").at(key).get<std::string>());
  }
  fs::path recordings() const { return configured("recordings"); }
  int port() const { return api_.at("port").get<int>(); }
  std::vector<std::string> auth() const {
    return {"X-Vosket-Token: " + api_.at("token").get<std::string>()};
  }
  RawReply get(const std::string& target) const {
    return testing::http_get(port(), target, auth());
  }
  RawReply post(const std::string& target, const Json& body) const {
    return testing::http_post(port(), target, body.dump(), auth());
  }
  static std::string encoded(const std::string& value) {
    std::string out;
    for (unsigned char ch : value) {
      if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '_' || ch == '-' || ch == '~') {
        out.push_back(static_cast<char>(ch));
      } else {
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%02X", ch);
        out += buffer;
      }
    }
    return out;
  }

  // The final clip clip_001 of segment `index` of `session`, with its video inside the
  // session, as rendered ones are. Returns its final record.
  static fs::path add_final(const fs::path& session, int index) {
    const std::string segment = "segment_000" + std::to_string(index);
    const fs::path clips = session / "clips" / segment;
    fs::create_directories(clips / "final");
    fs::create_directories(session / "segments");
    const fs::path video = clips / "final/clip_001_final.mp4";
    fs::copy_file(testing::final_media(testing::FinalMedia::good), video);
    fs::copy_file(video, session / "segments" / (segment + ".mp4"));
    const fs::path record = testing::write_final_clip(clips, 1, video);
    testing::amend_json(
        record, Json{{"source_video", (session / "segments" / (segment + ".mp4")).string()}});
    testing::write_file(clips / "clip_001.srt", "1\n00:00:00,000 --> 00:00:02,000\n面霜很好用\n");
    testing::amend_json(clips / "clip_001.json",
                        Json{{"subtitle", (clips / "clip_001.srt").string()}});
    return record;
  }

  // add_final's clip made renderable again: cut straight from its segment, with the segment's
  // transcript for its subtitles.
  static fs::path add_renderable_final(const fs::path& session, int index) {
    const fs::path record = add_final(session, index);
    const std::string segment = "segment_000" + std::to_string(index);
    const fs::path source = session / "segments" / (segment + ".mp4");
    testing::amend_json(record.parent_path().parent_path() / "clip_001.json",
                        Json{{"direct_source", true},
                             {"source", source.string()},
                             {"video", source.string()},
                             {"duration", 61.0},
                             {"product_key", "face_cream"},
                             {"product_name", "面霜"}});
    testing::write_file(session / "processed" / segment / "transcript.json",
                        R"({"segments": [{"start": 0.0, "end": 2.0, "text": "面霜很好用"}]})");
    return record;
  }

  // A session with `finals` final clips and one segment file under `recordings`.
  fs::path make_session(const fs::path& under, const std::string& name, int finals) const {
    const fs::path session = testing::write_session(
        under, name,
        Json{{"session_id", name}, {"status", "completed"}, {"segments", Json::array()}});
    for (int index = 1; index <= finals; ++index) {
      add_final(session, index);
    }
    if (finals == 0) {
      testing::write_file(session / "segments/segment_0001.mp4", "segment");
    }
    return session;
  }

  testing::TempDir root_;
  fs::path data_ = root_ / "data";
  fs::path home_ = root_ / "home";
  std::optional<platform::ChildProcess> api_process_;
  Json api_;
  Json config_;
};

TEST_F(ApiRoutes, StatusReviewListAndReportOnAFixtureTree) {
  const fs::path session = make_session(recordings(), "s1", 2);
  const auto finals =
      std::vector<fs::path>{session / "clips/segment_0001/final/clip_001_final.json",
                            session / "clips/segment_0002/final/clip_001_final.json"};
  const RawReply status = get("/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json body = Json::parse(status.body);
  EXPECT_EQ(body.size(), 29u);
  EXPECT_EQ(body["sessions"][0]["session_id"], "s1");
  EXPECT_EQ(body["review_summary"]["all"], 2);
  EXPECT_EQ(testing::http_get(port(), "/api/status").status, 403);

  const RawReply list = get("/api/review/list?filter=all&page_size=500");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Json::parse(list.body)["total"], 2);
  EXPECT_EQ(Json::parse(list.body)["page_size"], 60);
  EXPECT_EQ(get("/api/review/list?page=x").status, 400);

  const RawReply item = get("/api/review/item?metadata=" + encoded(finals[0].string()));
  EXPECT_EQ(item.status, 200) << item.body;

  const RawReply report = get("/api/session/report?session=" + encoded(session.string()));
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(Json::parse(report.body)["session_id"], "s1");
  EXPECT_EQ(Json::parse(get("/api/session/report?session=" + encoded(recordings().string())).body),
            (Json{{"error", "直播会话目录无效"}}));
}

TEST_F(ApiRoutes, ReviewActionsEmptyTheCacheAndBatchesCheckEveryEntryFirst) {
  const fs::path session = make_session(recordings(), "s1", 2);
  const fs::path first = session / "clips/segment_0001/final/clip_001_final.json";
  const fs::path second = session / "clips/segment_0002/final/clip_001_final.json";
  ASSERT_EQ(get("/api/review/list?filter=pending").status, 200);  // fills the cache

  const RawReply rejected = post("/api/review/reject", Json{{"final_metadata", first.string()}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(Json::parse(rejected.body)["message"], "已从成品目录移出，内部文件仍保留");
  EXPECT_EQ(Json::parse(get("/api/review/list?filter=pending").body)["total"], 1);

  const RawReply batch = post(
      "/api/review/batch", Json{{"action", "reject"},
                                {"final_metadata", Json::array({second.string(), "/etc/passwd"})}});
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(Json::parse(get("/api/review/list?filter=pending").body)["total"], 1);

  const RawReply done =
      post("/api/review/batch",
           Json{{"action", "reject"}, {"final_metadata", Json::array({second.string()})}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Json::parse(done.body)["message"], "已批量淘汰1条");
  EXPECT_EQ(Json::parse(get("/api/review/list?filter=pending").body)["total"], 0);
}

// The API keeps what it read of the tree between polls; the monitor's workers, in other
// processes, announce what they change, and the next poll shows it.
TEST_F(ApiRoutes, AClipFinishedByAnotherProcessShowsAtTheNextPoll) {
  const fs::path session = make_session(recordings(), "2026-12-14_20-15-00_000000", 1);
  const auto summary = [&] {
    const RawReply status = get("/api/status");
    EXPECT_EQ(status.status, 200) << status.body;
    return Json::parse(status.body);
  };
  EXPECT_EQ(summary()["review_summary"]["all"], 1);

  // Written but not announced: the kept answer stands, so the cache is real.
  const fs::path record = add_final(session, 2);
  EXPECT_EQ(summary()["review_summary"]["all"], 1);

  // This test's process stands for the renderer of another process.
  tree_changes::announce_clip_change(record);
  const Json body = summary();
  EXPECT_EQ(body["review_summary"]["all"], 2);
  ASSERT_FALSE(body["review_items"].empty());
  EXPECT_EQ(body["review_items"][0]["final_metadata"], record.string());
  EXPECT_EQ(body["review_items"][0]["segment_number"], 2);
  EXPECT_EQ(body["review_items"][0]["clip_number"], 1);

  // A review decision taken elsewhere (a second API generation, a developer command) shows too.
  review::write_review_state(record, review::ReviewStatus::accepted);
  EXPECT_EQ(summary()["review_summary"]["pending"], 1);
}

TEST_F(ApiRoutes, FoldersRetryVocabularyAndUnknownRoutes) {
  const RawReply imports = post("/api/open-imports", Json::object());
  ASSERT_EQ(imports.status, 200) << imports.body;
  EXPECT_TRUE(fs::is_directory(configured("imports")));
  // The stand-in's shell creates the file before it writes the line: wait for the line.
  ASSERT_TRUE(testing::eventually([&] {
    return fs::exists(root_ / "opened.txt") && !testing::read_lines(root_ / "opened.txt").empty();
  }));
  EXPECT_EQ(testing::read_lines(root_ / "opened.txt").front(), configured("imports").string());

  const fs::path session = make_session(recordings(), "s1", 0);
  const fs::path segment = session / "segments/segment_0001.mp4";
  EXPECT_EQ(Json::parse(post("/api/task/retry", Json{{"source", segment.string()}}).body),
            (Json{{"error", "只有失败或无合格片段任务可以重试"}}));

  const RawReply learned =
      post("/api/vocabulary/learn", Json{{"wrong", "面霜霜"}, {"correct", "面霜"}});
  ASSERT_EQ(learned.status, 200) << learned.body;
  EXPECT_EQ(Json::parse(learned.body)["message"], "已学会：面霜霜 → 面霜");
  EXPECT_EQ(Json::parse(post("/api/vocabulary/action", Json{{"action", "x"}}).body),
            (Json{{"error", "不支持的字幕学习操作"}}));

  const RawReply exported = post("/api/diagnostics/export", Json::object());
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(Json::parse(exported.body)["message"], "诊断包已生成");
  EXPECT_EQ(Json::parse(post("/api/nothing", Json::object()).body),
            (Json{{"error", "不支持的操作"}}));
  EXPECT_EQ(Json::parse(post("/api/account/nothing", Json::object()).body),
            (Json{{"error", "不支持的账号写入操作"}}));
}

// Every file below `folder` with its size and content digest.
std::map<std::string, std::string> tree_state(const fs::path& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      state[entry.path().string()] = digest::sha256_hex(testing::read_file(entry.path()));
    } else {
      state[entry.path().string()] = "folder";
    }
  }
  return state;
}

// New intake samples are made after the answer: the request returns while FFmpeg is held, a
// second request joins the run instead of starting another, and the review turns pending.
TEST_F(ApiRoutes, IntakeRegenerationAnswersAtOnceAndAPressWhileItRunsJoinsIt) {
  const fs::path session = testing::write_session(
      recordings(), "s1",
      Json{{"session_id", "s1"}, {"status", "completed"}, {"segments", Json::array()}});
  fs::create_directories(session / "segments");
  fs::copy_file(testing::final_media(testing::FinalMedia::good),
                session / "segments/segment_0001.mp4");
  testing::write_file(session / "intake_review.json", Json{{"version", 1},
                                                           {"status", "error"},
                                                           {"session", session.string()},
                                                           {"samples", Json::array()},
                                                           {"error", "样片编码失败"},
                                                           {"completed_segment", ""}}
                                                          .dump());
  // FFmpeg as the API finds it on its PATH: counts its runs and waits for the gate to open.
  const auto ffmpeg = platform::find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  const fs::path gate = root_ / "gate";
  const fs::path runs = root_ / "ffmpeg-runs.txt";
  testing::write_file(root_ / "bin/ffmpeg", "#!/bin/sh\necho run >> '" + runs.string() +
                                                "'\nwhile [ ! -e '" + gate.string() +
                                                "' ]; do sleep 0.05; done\nexec '" +
                                                ffmpeg->string() + "' \"$@\"\n");
  fs::permissions(root_ / "bin/ffmpeg", fs::perms::owner_all);
  const Json retry = {{"session", session.string()}, {"decision", "retry"}};

  auto answer =
      std::async(std::launch::async, [&] { return post("/api/session/intake-review", retry); });
  const bool answered = answer.wait_for(60s) == std::future_status::ready;
  if (!answered) {
    testing::write_file(gate, "");  // lets a request that waits for FFmpeg end
  }
  ASSERT_TRUE(answered) << "the request waited for the samples";
  const RawReply started = answer.get();
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Json::parse(started.body)["recording_review"]["status"], "generating");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(runs); }, 60s));
  const RawReply joined = post("/api/session/intake-review", retry);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(Json::parse(joined.body)["message"], "头中尾确认样片正在重新生成，请稍候");

  testing::write_file(gate, "");
  Json review;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const Json status = Json::parse(get("/api/status").body);
        for (const Json& entry : status["recording_reviews"]) {
          if (entry.value("session", "") == session.string()) {
            review = entry;
          }
        }
        return review.is_object() && review.value("status", "") == "pending";
      },
      120s))
      << review.dump();
  EXPECT_EQ(review["samples"].size(), 3u);
  EXPECT_EQ(review.value("error", "?"), "");
  // One run of three previews, not two.
  EXPECT_EQ(testing::read_file(runs), "run\nrun\nrun\n");
}

TEST_F(ApiRoutes, EveryClientPathStaysInsideTheRecordingsRoot) {
  make_session(recordings(), "inside", 1);
  const fs::path sibling = recordings().parent_path() / (recordings().filename().string() + "2");
  const fs::path outside_sibling = make_session(sibling, "s1", 1);
  const fs::path outside_home = make_session(home_ / "rec", "s1", 1);
  fs::create_directories(recordings() / "主播/2026-12-14");
  fs::create_symlink(outside_sibling, recordings() / "主播/2026-12-14/link");
  const auto before_sibling = tree_state(sibling);
  const auto before_home = tree_state(home_ / "rec");

  const std::string home_relative = "~/rec/主播/2026-12-14/s1";
  // Each way out names the outside session folder.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"sibling", outside_sibling.string()},
      {"dot-dot", (recordings() / ".." / sibling.filename() / "主播/2026-12-14/s1").string()},
      {"tilde", home_relative},
      {"symlink", (recordings() / "主播/2026-12-14/link").string()},
      // Text collapses "missing/.." and sees a name inside; the system walks through the link.
      {"missing-dot-dot-symlink", (recordings() / "missing/../主播/2026-12-14/link").string()},
  };
  const std::string final_in = "/clips/segment_0001/final/clip_001_final.json";
  const std::string segment_in = "/segments/segment_0001.mp4";
  const std::string inside_final = (recordings() / "主播/2026-12-14/inside").string() + final_in;

  for (const auto& [way, session] : escapes) {
    const std::string final_record = session + final_in;
    struct Route {
      std::string method;
      std::string target;
      Json body;
    };
    const std::vector<Route> routes = {
        {"GET", "/api/review/item?metadata=" + encoded(final_record), nullptr},
        {"GET", "/api/session/report?session=" + encoded(session), nullptr},
        {"POST", "/api/review/reject", Json{{"final_metadata", final_record}}},
        {"POST", "/api/review/accept", Json{{"final_metadata", final_record}}},
        {"POST", "/api/review/delete", Json{{"final_metadata", final_record}}},
        {"POST", "/api/review/rerender",
         Json{{"final_metadata", final_record}, {"start_delta", 1}}},
        {"POST", "/api/review/batch",
         Json{{"action", "delete"}, {"final_metadata", Json::array({inside_final, final_record})}}},
        {"POST", "/api/session/acceptance/sample",
         Json{{"session", session}, {"final_metadata", final_record}, {"decision", "passed"}}},
        {"POST", "/api/session/acceptance/complete", Json{{"session", session}}},
        {"POST", "/api/session/product", Json{{"session", session}, {"product_name", "外面"}}},
        {"POST", "/api/session/intake-review",
         Json{{"session", session}, {"decision", "rejected"}}},
        {"POST", "/api/session/intake-delete", Json{{"session", session}}},
        {"POST", "/api/task/retry", Json{{"source", session + segment_in}}},
    };
    for (const auto& route : routes) {
      const RawReply reply =
          route.method == "GET" ? get(route.target) : post(route.target, route.body);
      EXPECT_EQ(reply.status, 400) << way << " " << route.target << " " << reply.body;
    }
  }
  EXPECT_EQ(tree_state(sibling), before_sibling);
  EXPECT_EQ(tree_state(home_ / "rec"), before_home);
  EXPECT_TRUE(fs::exists(inside_final));  // the batch refused before its first entry
}

// The hostile neighbour of a shared recordings root: while requests run, the anchor folder
// is swapped back and forth with a link to an outside tree of the same shape. What a route
// checked must be what it acts on: nothing outside is read out, changed or removed, every
// answer is the route's own, and no temporary file stays behind.
class PathRace : public ApiRoutes {
 protected:
  PathRace() {
    fs::create_directories(root_ / "staging");
    fs::create_directory_symlink(outside_, root_ / "staging/主播");
  }
  // The same session inside the recordings root and in the outside tree.
  fs::path session_pair(const Json& intake_state) const {
    const fs::path inside = testing::write_session(
        recordings(), "s", Json{{"session_id", "s"}, {"status", "completed"}});
    const fs::path outside = testing::write_session(
        outside_.parent_path(), "s", Json{{"session_id", "outside"}, {"status", "completed"}});
    for (const fs::path& session : {inside, outside}) {
      testing::write_file(session / "intake_review.json", intake_state.dump());
      testing::write_file(session / "segments/segment_0001.mp4", session.string());
    }
    return inside;
  }
  testing::FolderSwapper swap_anchor_folder() const {
    return testing::FolderSwapper(recordings() / "主播", root_ / "staging/主播");
  }
  // The review's refusals, and what it says of a file that is not where it looks (removed by an
  // earlier attempt, or missing in the outside tree it checked through the swapped folder).
  static bool review_refusal(const std::string& text) {
    return text == "审核文件不在项目目录中" || text == "待删除文件不在项目目录中" ||
           text.starts_with("审核文件不存在：");
  }
  static bool in_time(std::chrono::steady_clock::time_point started) {
    return std::chrono::steady_clock::now() - started < 90s;
  }
  // Stand-ins for ffprobe and FFmpeg on the API's PATH that swap the anchor folder for the
  // link to the outside tree, run the real program, and swap it back once it has exited: the
  // swap happens exactly while a program reads what the work checked.
  void swap_while_programs_run() const {
    const std::string anchor = (recordings() / "主播").string();
    const std::string staged = (root_ / "staging/主播").string();
    const std::string held = (root_ / "held").string();
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      const fs::path stand_in = root_ / "bin" / name;
      testing::write_file(stand_in, "#!/bin/sh\nmv '" + anchor + "' '" + held + "' && mv '" +
                                        staged + "' '" + anchor + "'\n'" +
                                        platform::find_program(name)->string() +
                                        "' \"$@\"\nstatus=$?\nmv '" + anchor + "' '" + staged +
                                        "' && mv '" + held + "' '" + anchor + "'\nexit $status\n");
      fs::permissions(stand_in, fs::perms::owner_all);
    }
  }
  // Whether the video has a sound stream (only the inside media have one).
  static bool has_sound(const fs::path& video) {
    platform::SpawnOptions options;
    options.argv = {"ffprobe",           "-v",  "error",   "-show_entries",
                    "stream=codec_type", "-of", "csv=p=0", video.string()};
    const std::string streams = platform::run_capture(std::move(options), 30s).standard_output;
    return streams.find("audio") != std::string::npos;
  }
  // Every background job (a rerender, a regeneration) has ended.
  bool runs_ended() const {
    std::error_code error;
    return fs::is_empty(data_ / "runtime/api-mutations", error) || error;
  }

  // An intake review whose samples failed, waiting for the seller to retry.
  inline static const Json kFailedSamples = {{"version", 1},
                                             {"status", "error"},
                                             {"samples", Json::array()},
                                             {"error", "样片编码失败"},
                                             {"completed_segment", ""}};

  // Laid out as <outside>/2026-12-14/s, so that the link stands for <recordings>/主播.
  fs::path outside_ = root_ / "outside/主播";
};

TEST_F(PathRace, IntakeDeleteRemovesTheCheckedFolderOrNothing) {
  const fs::path inside = session_pair(Json{{"status", "rejected"}});
  const auto before = tree_state(root_ / "outside");
  const auto started = std::chrono::steady_clock::now();
  int deleted = 0;
  for (int round = 0; round < 10 && in_time(started); ++round) {
    {
      const auto swapper = swap_anchor_folder();
      for (int attempt = 0; attempt < 10; ++attempt) {
        const RawReply reply =
            post("/api/session/intake-delete", Json{{"session", inside.string()}});
        ASSERT_TRUE(reply.status == 200 || reply.status == 400) << reply.status << reply.body;
        if (reply.status == 200) {
          ++deleted;
          break;
        }
        EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "录播会话目录无效"}}));
      }
    }
    ASSERT_EQ(tree_state(root_ / "outside"), before) << "round " << round;
    if (!fs::exists(inside)) {
      session_pair(Json{{"status", "rejected"}});
    }
  }
  EXPECT_GT(deleted, 0);
}

TEST_F(PathRace, MediaServesTheCheckedFileOrNothing) {
  const fs::path inside = session_pair(Json::object());
  const fs::path video = inside / "clip.mp4";
  testing::write_file(video, "inside bytes");
  testing::write_file(outside_ / "2026-12-14/s/clip.mp4", "OUTSIDE BYTES");
  fs::create_symlink(outside_ / "2026-12-14/s/clip.mp4", root_ / "staging/clip.mp4");
  const auto started = std::chrono::steady_clock::now();
  int served = 0;
  // First a folder on the way, then the file itself swapped for a link.
  for (const bool swap_file : {false, true}) {
    const testing::FolderSwapper swapper =
        swap_file ? testing::FolderSwapper(video, root_ / "staging/clip.mp4")
                  : swap_anchor_folder();
    for (int attempt = 0; attempt < 100 && in_time(started); ++attempt) {
      const RawReply reply = get("/api/media?path=" + encoded(video.string()));
      ASSERT_NE(reply.body, "OUTSIDE BYTES") << "attempt " << attempt;
      if (reply.status == 200) {
        ++served;
        EXPECT_EQ(reply.body, "inside bytes");
      } else {
        ASSERT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "视频文件无效"}}));
      }
    }
  }
  EXPECT_GT(served, 0);
}

TEST_F(PathRace, SessionProductWritesInsideOrRefuses) {
  const fs::path inside = session_pair(Json::object());
  const auto before = tree_state(root_ / "outside");
  const auto started = std::chrono::steady_clock::now();
  int confirmed = 0;
  {
    const auto swapper = swap_anchor_folder();
    for (int attempt = 0; attempt < 80 && in_time(started); ++attempt) {
      // A new name each time, so that every answer writes.
      const RawReply reply =
          post("/api/session/product", Json{{"session", inside.string()},
                                            {"product_key", ""},
                                            {"product_name", attempt % 2 == 0 ? "面霜" : "精华"}});
      if (reply.status == 200) {
        ++confirmed;
        continue;
      }
      ASSERT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "会话目录无效"}}));
    }
  }
  EXPECT_EQ(tree_state(root_ / "outside"), before);
  EXPECT_FALSE(testing::holds_temporary_files(recordings()));
  EXPECT_FALSE(testing::holds_temporary_files(root_ / "outside"));
  // What was written inside was read inside: the outside session's record never came in.
  EXPECT_EQ(json_text::read_file(inside / "session.json").value("session_id", ""), "s");
  // On a loaded machine every answer during the swaps may be a refusal; once they stop, the
  // same request is written.
  if (confirmed == 0) {
    const RawReply reply =
        post("/api/session/product",
             Json{{"session", inside.string()}, {"product_key", ""}, {"product_name", "面霜"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
}

// A final clip's files are removed and its state written where they were checked, one clip
// at a time or in a batch: a step that meets the swapped folder is refused with the review's
// own text.
TEST_F(PathRace, ReviewActionsActInsideOrRefuse) {
  const fs::path inside = session_pair(Json::object());
  const fs::path outside = outside_ / "2026-12-14/s";
  std::vector<fs::path> records;
  for (int index = 2; index <= 9; ++index) {  // segment 1 is the pair's own
    records.push_back(add_final(inside, index));
    add_final(outside, index);
  }
  const auto before = tree_state(root_ / "outside");
  const auto request = [&](std::size_t round) {
    const std::string record = records[round].string();
    switch (round % 3) {
      case 0:
        return post("/api/review/delete", Json{{"final_metadata", record}});
      case 1:
        return post("/api/review/batch", Json{{"action", "reject"}, {"final_metadata", {record}}});
      default:
        return post("/api/review/batch", Json{{"action", "delete"}, {"final_metadata", {record}}});
    }
  };
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t round = 0; round + 1 < records.size() && in_time(started); ++round) {
    const bool batch = round % 3 != 0;
    const auto swapper = swap_anchor_folder();
    for (int attempt = 0; attempt < 30; ++attempt) {
      const RawReply reply = request(round);
      const Json answer = Json::parse(reply.body);
      if (reply.status != 200) {
        // The check before the first change met the swapped folder.
        ASSERT_EQ(reply.status, 400) << reply.body;
        EXPECT_TRUE(review_refusal(answer.value("error", ""))) << reply.body;
      } else if (batch && answer["result"]["completed"] != 1) {
        EXPECT_TRUE(review_refusal(answer["result"]["errors"][0].value("error", ""))) << reply.body;
      } else {
        break;
      }
    }
  }
  EXPECT_EQ(tree_state(root_ / "outside"), before);
  EXPECT_FALSE(testing::holds_temporary_files(recordings()));
  EXPECT_FALSE(testing::holds_temporary_files(root_ / "outside"));
  // Every step of a deletion may meet the swapped folder; once the swaps stop, it is done.
  const RawReply reply =
      post("/api/review/delete", Json{{"final_metadata", records.back().string()}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(fs::exists(records.back()));
}

// A clip's details are read from the folders held from the root: the outside clip's record
// never shows, whatever the answer.
TEST_F(PathRace, ReviewItemShowsTheCheckedClipOrRefuses) {
  const fs::path inside = session_pair(Json::object());
  const fs::path record = add_final(inside, 2);
  // The outside record names the inside files, as a copy of the clip would.
  const fs::path copied = outside_ / "2026-12-14/s" / fs::relative(record, inside);
  fs::create_directories(copied.parent_path());
  fs::copy_file(record, copied);
  testing::amend_json(copied, Json{{"title", "OUTSIDE-RECORD"}});
  // And a subtitle of its own where the inside clip's subtitle would be reached through the link.
  testing::write_file(copied.parent_path().parent_path() / "clip_001.srt",
                      "1\n00:00:00,000 --> 00:00:02,000\nOUTSIDE-SUBTITLE\n");
  const std::string outside_text = "OUTSIDE-";
  int shown = 0;
  {
    const auto swapper = swap_anchor_folder();
    for (int attempt = 0; attempt < 60; ++attempt) {
      const RawReply reply = get("/api/review/item?metadata=" + encoded(record.string()));
      ASSERT_EQ(reply.body.find(outside_text), std::string::npos) << reply.body;
      if (reply.status == 200) {
        ++shown;
      } else {
        ASSERT_EQ(reply.status, 400) << reply.body;
        EXPECT_TRUE(review_refusal(Json::parse(reply.body).value("error", ""))) << reply.body;
      }
    }
  }
  if (shown == 0) {
    EXPECT_EQ(get("/api/review/item?metadata=" + encoded(record.string())).status, 200);
  }
}

// The checks that a clip's files exist look through the held folders too: while the folder above
// the session is swapped for a link to an outside tree that lacks the clip, the answer is the
// clip or the review's refusal, never that a file is missing.
TEST_F(PathRace, ExistenceChecksNeverAnswerForTheOutsideTree) {
  const fs::path record = add_final(session_pair(Json::object()), 2);
  int shown = 0;
  {
    const auto swapper = swap_anchor_folder();
    for (int attempt = 0; attempt < 200; ++attempt) {
      const RawReply reply = get("/api/review/item?metadata=" + encoded(record.string()));
      if (reply.status == 200) {
        ++shown;
        continue;
      }
      ASSERT_EQ(reply.status, 400) << reply.body;
      ASSERT_EQ(Json::parse(reply.body), (Json{{"error", "审核文件不在项目目录中"}}));
    }
  }
  if (shown == 0) {
    EXPECT_EQ(get("/api/review/item?metadata=" + encoded(record.string())).status, 200);
  }
}

// The samples made again after an answer are written by a thread that outlives the request:
// it reads, writes and places its samples only inside, or stores the request's refusal.
TEST_F(PathRace, IntakeRegenerationWritesInsideOrRefuses) {
  const fs::path inside = session_pair(kFailedSamples);
  for (const fs::path& session : {inside, outside_ / "2026-12-14/s"}) {
    fs::copy_file(testing::final_media(testing::FinalMedia::good),
                  session / "segments/segment_0001.mp4", fs::copy_options::overwrite_existing);
  }
  const auto before = tree_state(root_ / "outside");
  const Json retry = {{"session", inside.string()}, {"decision", "retry"}};
  {
    const auto swapper = swap_anchor_folder();
    int runs = 0;
    for (int attempt = 0; attempt < 100 && runs < 2; ++attempt) {
      const RawReply reply = post("/api/session/intake-review", retry);
      if (reply.status != 200) {
        ASSERT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "录播会话目录无效"}}));
        continue;
      }
      ++runs;
      ASSERT_TRUE(testing::eventually([this] { return runs_ended(); }, 120s));
    }
  }
  EXPECT_EQ(tree_state(root_ / "outside"), before);
  EXPECT_FALSE(testing::holds_temporary_files(recordings()));
  EXPECT_FALSE(testing::holds_temporary_files(root_ / "outside"));
  const Json stored = json_text::read_file(inside / "intake_review.json");
  if (stored.value("status", "") == "error" && stored.value("error", "") != "样片编码失败") {
    EXPECT_EQ(stored.value("error", ""), "录播会话目录无效");
  }
  // Once the swaps stop, the same request makes the samples inside.
  ASSERT_EQ(post("/api/session/intake-review", retry).status, 200);
  ASSERT_TRUE(testing::eventually([this] { return runs_ended(); }, 120s));
  const Json made = json_text::read_file(inside / "intake_review.json");
  ASSERT_EQ(made.value("status", ""), "pending") << made.dump();
  for (const Json& sample : made["samples"]) {
    EXPECT_TRUE(fs::is_regular_file(inside / "intake_review" / (sample.value("id", "") + ".mp4")));
  }
}

// A clip made again in the background: FFmpeg's output is written, and moved into place, only
// in the final folder the job checked, though a folder above it is swapped for a link from the
// moment the render begins (once and left so, or back and forth). Once the swaps stop, the
// same request renders it inside.
TEST_F(PathRace, RerenderWritesInsideOrRefuses) {
  restart_api_with(testing::final_clip_config());
  const fs::path inside = session_pair(Json::object());
  const fs::path record = add_renderable_final(inside, 2);
  add_renderable_final(outside_ / "2026-12-14/s", 2);
  const auto before = tree_state(root_ / "outside");
  const auto rendering = [&] {
    return utils::read_optional_json_object(record).value("status", "") == "processing";
  };
  // What a render writes beside the final before moving it into place.
  const auto render_leftovers = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp") || name.ends_with(".tmp.mp4")) {
        names.push_back(name);
      }
    }
    return names;
  };
  const Json rerender = {{"final_metadata", record.string()}};
  const auto rerender_once = [&](long swaps) {
    testing::amend_json(record, Json{{"status", "completed"}});
    ASSERT_EQ(post("/api/review/rerender", rerender).status, 200);
    std::optional<testing::FolderSwapper> swapper;
    if (swaps > 0) {
      // The swaps begin as the render does, so that FFmpeg starts while they run.
      ASSERT_TRUE(testing::eventually(rendering, 60s, 1ms));
      swapper.emplace(recordings() / "主播", root_ / "staging/主播", swaps);
    }
    ASSERT_TRUE(testing::eventually([this] { return runs_ended(); }, 120s));
  };
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < 4 && in_time(started); ++run) {
    rerender_once(run % 2 == 0 ? 1 : 5'000'000);
    ASSERT_EQ(tree_state(root_ / "outside"), before) << "run " << run;
  }
  EXPECT_FALSE(testing::holds_temporary_files(recordings()));
  EXPECT_FALSE(testing::holds_temporary_files(root_ / "outside"));
  EXPECT_EQ(render_leftovers(record.parent_path()), std::vector<std::string>{});

  rerender_once(0);
  const Json state = utils::read_optional_json_object(review::review_state_path(record));
  EXPECT_TRUE(state.contains("completed_at")) << state.dump();
  EXPECT_EQ(state.value("error", Json()), nullptr) << state.dump();
  EXPECT_EQ(utils::read_optional_json_object(record).value("status", ""), "completed");
  EXPECT_EQ(render_leftovers(record.parent_path()), std::vector<std::string>{});
  EXPECT_EQ(tree_state(root_ / "outside"), before);
}

// A clip made again while the folder above its session is swapped for a link to an outside copy
// whose source has no sound, exactly while ffprobe or FFmpeg runs: stand-ins for both make the
// swap around the real program and undo it once it has exited. The programs read the files the
// job checked, so the clip has the inside source's sound.
TEST_F(PathRace, RerenderReadsOnlyTheCheckedSourceWhileProgramsRun) {
  restart_api_with(testing::final_clip_config());
  const fs::path inside = session_pair(Json::object());
  const fs::path record = add_renderable_final(inside, 2);
  const fs::path outside = outside_ / "2026-12-14/s";
  add_renderable_final(outside, 2);
  fs::copy_file(testing::final_media(testing::FinalMedia::silent),
                outside / "segments/segment_0002.mp4", fs::copy_options::overwrite_existing);
  const auto before = tree_state(root_ / "outside");
  swap_while_programs_run();
  ASSERT_EQ(post("/api/review/rerender", Json{{"final_metadata", record.string()}}).status, 200);
  ASSERT_TRUE(testing::eventually([this] { return runs_ended(); }, 120s));
  const Json state = utils::read_optional_json_object(review::review_state_path(record));
  EXPECT_EQ(state.value("error", Json()), nullptr) << state.dump();
  EXPECT_TRUE(state.contains("completed_at")) << state.dump();
  EXPECT_TRUE(has_sound(record.parent_path() / "clip_001_final.mp4"));
  EXPECT_TRUE(fs::is_directory(recordings() / "主播") && !fs::is_symlink(recordings() / "主播"));
  EXPECT_EQ(tree_state(root_ / "outside"), before);
  EXPECT_FALSE(testing::holds_temporary_files(recordings()));
}

// The same for the samples made again after an answer: ffprobe measures and FFmpeg cuts only
// the segment the run checked.
TEST_F(PathRace, IntakeSamplesReadOnlyTheCheckedSegmentWhileProgramsRun) {
  const fs::path inside = session_pair(kFailedSamples);
  fs::copy_file(testing::final_media(testing::FinalMedia::good),
                inside / "segments/segment_0001.mp4", fs::copy_options::overwrite_existing);
  fs::copy_file(testing::final_media(testing::FinalMedia::silent),
                outside_ / "2026-12-14/s/segments/segment_0001.mp4",
                fs::copy_options::overwrite_existing);
  const auto before = tree_state(root_ / "outside");
  swap_while_programs_run();
  ASSERT_EQ(
      post("/api/session/intake-review", {{"session", inside.string()}, {"decision", "retry"}})
          .status,
      200);
  ASSERT_TRUE(testing::eventually([this] { return runs_ended(); }, 120s));
  const Json made = json_text::read_file(inside / "intake_review.json");
  ASSERT_EQ(made.value("status", ""), "pending") << made.dump();
  ASSERT_EQ(made["samples"].size(), 3u);
  for (const Json& sample : made["samples"]) {
    EXPECT_TRUE(has_sound(inside / "intake_review" / (sample.value("id", "") + ".mp4")));
  }
  EXPECT_EQ(tree_state(root_ / "outside"), before);
  EXPECT_FALSE(testing::holds_temporary_files(recordings()));
}

}  // namespace
}  // namespace vosketra
