/*
 * Checks the dashboard's local HTTP API from the outside and, where no connection is needed, by
 * calling its functions directly. Most tests start a real server on a loopback port over a
 * temporary workspace, send it requests and compare the status, the JSON body and the files left
 * behind. A server thread hands each exchange to a DashboardServer, which looks up the route, so a
 * test ends by shutting the HTTP server down and then joining that thread. The snapshot cache is
 * shared by the whole process, so the tests that count its loads empty it first. Workspace state
 * lives in files (sessions, room states, the task database, write markers), and the tests change
 * those files to move the answers between idle and busy.
 */
#include "roles/local_api.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "base/base64.hpp"
#include "base/errors.hpp"
#include "base/room_state.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "clips/renderer_layers.hpp"
#include "config/account_workspace.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "review/intake_review.hpp"
#include "review/review_state.hpp"
#include "roles/runtime_health.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "roles/update_protocol.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/review_tree.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process_id.hpp"

namespace vosketra::local_api {
namespace {

namespace fs = std::filesystem;
using testing::http_get;
using testing::http_post;
using testing::raw_http;

// The servers that take HTTP requests here are built with this token, and token_header() sends the
// same one, so a request without that header stands for a caller who doesn't know it.
constexpr std::string_view kToken = "test-token-0123456789";
// Comes back to clients as boot_nonce in the liveness and restart answers, and also serves as the
// nonce of a write marker made by hand.
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// The version carries blanks on purpose: the health and update answers are expected to give
// "1.1.1", which shows that they trim it. The four folders are merely named here. A test that
// needs one of them creates it, so a fresh workspace has none.
Json workspace_config(const fs::path& root) {
  return Json{{"app", {{"version", " 1.1.1 "}}},
              {"paths",
               {{"recordings", (root / "Recordings").string()},
                {"outputs", (root / "outputs").string()},
                {"logs", (root / "logs").string()},
                {"runtime", (root / "runtime").string()}}}};
}

// `relative` sets how deep the session lies below the recordings folder, which is part of what is
// tested: "a/2026-01-01/s1" is the depth that counts. Calling it again with the same path replaces
// the session's status, as a recorder does when it finishes.
void write_session(const fs::path& recordings, const std::string& relative,
                   const std::string& text) {
  fs::create_directories(recordings / relative);
  testing::write_file(recordings / relative / "session.json", text);
}

// Changes the time allowed for the request body and leaves the other connection limits at their
// defaults.
local_api::ConnectionLimits body_limits(std::chrono::milliseconds body) {
  local_api::ConnectionLimits limits;
  limits.body = body;
  return limits;
}

// A DashboardServer with the product routes plus test routes, served on a free port.
class ServedDashboard {
 public:
  // Serves the plain workspace under `root`. The thirty seconds for a body are far more than a
  // local request takes; the stalled-body test passes one second instead, to reach the time-out
  // quickly.
  explicit ServedDashboard(const fs::path& root,
                           std::chrono::milliseconds body_limit = std::chrono::seconds(30))
      : ServedDashboard(workspace_config(root), root / "config.json", body_limit) {}
  // The same over a configuration of the test's own.
  ServedDashboard(Json config, const fs::path& config_path,
                  std::chrono::milliseconds body_limit = std::chrono::seconds(30))
      : config_(std::move(config)), http_("127.0.0.1", 0, body_limits(body_limit)) {
    // The test routes are added to the product's own table, so they pass through the same token
    // check, write marker and error mapping as the real routes.
    RouteTable routes = default_routes();
    // Sends the parsed body back with marker_seen added, which tells whether a write marker lay in
    // the runtime folder while the handler ran. The client can't see that from outside, since the
    // marker is gone again once the reply is there.
    routes.post.push_back({"/test/echo", [](DashboardHandler& handler) {
                             Json body = handler.read_json_body();
                             body["marker_seen"] = update_protocol::api_mutation_in_progress(
                                 utils::get_project_paths(*handler.server().config()).runtime);
                             return body;
                           }});
    // Holds the request open until slow_released_ is set, so that a test can act while the handler
    // is still at work. The body is read first, so the request is complete by then.
    routes.post.push_back({"/test/slow", [this](DashboardHandler& handler) {
                             handler.read_json_body();
                             testing::eventually([this] { return slow_released_.load(); });
                             // Set before the handler returns, so the write marker can outlive
                             // this flag for a moment. A test that waits for the end must check
                             // both.
                             slow_done_ = true;
                             return Json::object();
                           }});
    // Throws a different exception for each `kind`; a kind not listed, such as "other", reaches
    // the runtime_error at the end. The return type has to be written out, because a lambda
    // without a return statement would otherwise be taken to return void.
    routes.post.push_back({"/test/fail", [](DashboardHandler& handler) -> Json {
                             const std::string kind = handler.read_json_body().value("kind", "");
                             if (kind == "value") {
                               throw ValueError("值错误");
                             }
                             if (kind == "task") {
                               throw task_store::TaskStoreError("任务错误");
                             }
                             // A message with a credential in the middle of an ordinary sentence.
                             // The error answer must lose the credential and keep the words before
                             // it.
                             if (kind == "cloud") {
                               throw ValueError("登录失败：把 token 换成 Hs8Kq3Zm7Vb2Xw5R 再试");
                             }
                             // The error code ENOSPC decides the answer here. The message with its
                             // path is for the log and must not reach the user.
                             if (kind == "disk") {
                               throw platform::PlatformError("写入临时文件失败 /a/.b.tmp", ENOSPC);
                             }
                             // The second acquisition throws ReviewError while `held` still has
                             // the operation, so the line after it isn't reached. Unwinding
                             // destroys `held`, which frees the operation for the next request.
                             if (kind == "review") {
                               const auto held = handler.server().acquire_review_operation();
                               const auto second = handler.server().acquire_review_operation();
                             }
                             throw std::runtime_error("意外错误");
                           }});
    // The read counterpart of /test/fail. The presence of a query parameter picks the failure,
    // whatever its value, and `disk` is looked at before `secret`.
    routes.get.push_back({"/test/get-fail", Token::required, [](DashboardHandler& handler) {
                            if (handler.request().query.count("disk") > 0) {
                              throw platform::PlatformError("读取失败 /a/b.db", ENOSPC);
                            }
                            if (handler.request().query.count("secret") > 0) {
                              throw std::runtime_error("云端拒绝 后台密码我改成Zq7Lm2Vx9Pk4Rt8W了");
                            }
                            throw std::runtime_error("意外错误");
                          }});
    server_ = std::make_shared<DashboardServer>(config_, config_path, std::string(kToken),
                                                std::string(kNonce),
                                                logging::get_logger("vosket.ui"), routes);
    // Stands in for the real restart: the test process goes on and the flag records that the
    // server asked for one.
    server_->on_restart = [this] { restarted_ = true; };
    // Started last, since requests may arrive as soon as serve() runs and must find the routes and
    // on_restart in place. The lambda holds its own shared_ptr, so the server lives as long as the
    // serving loop.
    thread_ = std::thread([this] {
      http_.serve([server = server_](HttpExchange& exchange) { server->handle(exchange); });
    });
  }
  // The order matters. A handler still waiting in /test/slow is released first, then shutdown()
  // makes serve() return, and the join waits for that. Joining before the shutdown would block for
  // ever, and destroying a thread that is still joinable would end the process.
  ~ServedDashboard() {
    slow_released_ = true;
    http_.shutdown();
    thread_.join();
  }
  int port() const { return http_.port(); }
  const Json& config() const { return config_; }
  bool restarted() const { return restarted_; }
  bool slow_done() const { return slow_done_; }
  // Lets the handler of /test/slow, which waits for this, finish.
  void release_slow() { slow_released_ = true; }

 private:
  Json config_;
  HttpServer http_;
  std::shared_ptr<DashboardServer> server_;
  std::thread thread_;
  // The three flags are atomic because handlers set or read them on the server's threads while the
  // test's thread uses them too.
  std::atomic<bool> restarted_{false};
  std::atomic<bool> slow_done_{false};
  std::atomic<bool> slow_released_{false};
};

// Has no line end of its own, so it fits both the header lists of http_get and http_post and the
// raw requests, which add "\r\n" themselves.
std::string token_header() { return "X-Vosket-Token: " + std::string(kToken); }

// The announced length is a text of its own and isn't derived from the body. That allows "abc",
// "-5" or a number larger than what is sent, none of which a normal client would produce.
std::string post_with_length(std::string_view target, std::string_view length,
                             std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.0\r\n" + token_header() +
         "\r\nContent-Length: " + std::string(length) + "\r\n\r\n" + std::string(body);
}

// True while at least one entry lies in the marker folder. A folder that doesn't exist yet counts
// as having none, because a workspace without any write so far has no such folder.
bool markers_left(const fs::path& root) {
  const fs::path folder = root / "runtime" / update_protocol::kApiMutationDirName;
  return fs::exists(folder) && !fs::is_empty(folder);
}

// The runs of four or more Latin letters in `text`, other than the name of the body's format,
// which the product's own texts use ("请求必须是JSON对象"): a reply the user reads is in words.
std::vector<std::string> latin_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // The loop runs one step past the end and takes a blank there, so that a word at the very end is
  // stored too. For "JSON abc text" the result is {"text"}: "JSON" is exempt and "abc" is too
  // short.
  for (std::size_t index = 0; index <= text.size(); ++index) {
    const char letter = index < text.size() ? text[index] : ' ';
    // The bytes of a Chinese character in UTF-8 lie outside both ranges, whether char is signed or
    // not, so they end a word just as a blank does.
    if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) {
      word += letter;
      continue;
    }
    if (word.size() >= 4 && word != "JSON") {
      words.push_back(word);
    }
    word.clear();
  }
  return words;
}

// A session counts when it lies exactly three levels down (room, date, session), its status is an
// active one after trimming and lowering the case, and a room is recording. If the session names
// its room, that very room must be among the recording ones; without a name any recording room is
// enough.
TEST(RecordingInProgress, OnlyActiveSessionsOfRecordingRoomsAtSessionDepthCount) {
  const recording_rooms::RecordingRooms room_11{{"11"}};
  struct Case {
    std::string relative;
    std::string content;
    recording_rooms::RecordingRooms recording;
    bool busy;
  } cases[] = {
      {"a/2026-01-01/s1", R"({"status": " Recording "})", room_11, true},
      {"a/2026-01-01/s1", R"({"status": "reconnecting"})", room_11, true},
      {"a/2026-01-01/s1", R"({"status": "starting"})", room_11, true},
      {"a/2026-01-01/s1", R"({"status": "completed"})", room_11, false},
      {"a/2026-01-01/s1", R"({"status": "recording")", room_11, false},  // unreadable: skipped
      {"a/2026-01-01/s1", R"(["recording"])", room_11, false},
      {"a/2026-01-01", R"({"status": "recording"})", room_11, false},  // one level too shallow
      {"a/2026-01-01/s1/x", R"({"status": "recording"})", room_11, false},
      {"a/2026-01-01/s1", R"({"status": "recording", "anchor": {"room_id": "11"}})", room_11, true},
      // Left open by a monitor that is gone, or by a room no longer monitored.
      {"a/2026-01-01/s1", R"({"status": "recording", "anchor": {"room_id": "22"}})", room_11,
       false},
      {"a/2026-01-01/s1", R"({"status": "recording"})", {}, false},
  };
  // Each case gets a folder of its own, so an active session from an earlier row can't make a
  // later one busy.
  for (const auto& item : cases) {
    testing::TempDir dir;
    write_session(dir / "Recordings", item.relative, item.content);
    EXPECT_EQ(recording_in_progress(dir / "Recordings", item.recording), item.busy)
        << item.relative << " " << item.content;
  }
  // A room records while its sessions cannot be seen: the tree moved away, or a file put in its
  // place. FFmpeg writes on into the folders it opened.
  testing::TempDir moved;
  // With no sessions to read, the answer depends on the rooms alone: busy when one records, idle
  // when none does.
  EXPECT_TRUE(recording_in_progress(moved / "missing", room_11));
  EXPECT_FALSE(recording_in_progress(moved / "missing", {}));
  testing::write_file(moved / "Recordings", "a file in the folder's place");
  EXPECT_TRUE(recording_in_progress(moved / "Recordings", room_11));
  EXPECT_FALSE(recording_in_progress(moved / "Recordings", {}));
}

// Goes through the reasons for "busy" one after another in a single workspace and returns to
// "idle" after each. That return proves that the next "busy" comes from the new cause and not from
// a leftover.
TEST(LocalUpdateStatus, BusyForRecordingsTasksAndMarkersAndFailsOnJunk) {
  testing::TempDir dir;
  Json config = workspace_config(dir.path());
  // The room id "11" ties three things together: this configured room, the session that names it,
  // and the room state written further down.
  config["anchors"] = Json::array({{{"name", "甲"}, {"room_id", "11"}}});
  // Nothing but the configuration exists at this point. Missing folders and a missing task
  // database mean idle and are no error.
  Json status = local_update_status(config);
  EXPECT_EQ(status, (Json{{"status", "ok"}, {"version", "1.1.1"}, {"activity", "idle"}}));
  EXPECT_EQ(backend_restart_block_reason(config), std::nullopt);

  // An old session, long out of the newest eight, still recording: busy only while its one room
  // says it records, not when its monitor is gone.
  for (int index = 0; index < 9; ++index) {
    write_session(dir / "Recordings", "a/2026-01-0" + std::to_string(index + 1) + "/s",
                  index == 0 ? R"({"status": "recording", "anchor": {"room_id": "11"}})"
                             : R"({"status": "completed"})");
  }
  // The session file says it is recording, but no room state exists yet, so it counts as left
  // over.
  EXPECT_EQ(local_update_status(config).at("activity"), "idle");
  room_state::RoomState recording;
  recording.room_id = "11";
  recording.state = room_state::State::recording;
  // The state names the process that runs this test, which is certainly alive while the status is
  // read.
  recording.pid = platform::current_process_id();
  room_state::write_room_state(dir / "runtime", recording);
  EXPECT_EQ(local_update_status(config).at("activity"), "busy");
  EXPECT_EQ(backend_restart_block_reason(config), std::string(kRestartBlockedMessage));
  // The room state still says "recording" here. Once the session itself is completed, that alone
  // doesn't keep the workspace busy.
  write_session(dir / "Recordings", "a/2026-01-01/s", R"({"status": "completed"})");
  EXPECT_EQ(local_update_status(config).at("activity"), "idle");
  room_state::remove_room_state(dir / "runtime", "11");

  {
    // The store has a block of its own, so it is gone before the status looks at the same
    // database.
    task_store::TaskStore store(task_queue::task_database_path(config));
    // A task that merely waits in the queue counts as busy: restarting now would come between the
    // request and its processing.
    store.enqueue(dir / "Recordings" / "a" / "seg.mkv", dir / "Recordings" / "a");
  }
  EXPECT_EQ(local_update_status(config).at("activity"), "busy");
  {
    task_store::TaskStore store(task_queue::task_database_path(config));
    store.update(dir / "Recordings" / "a" / "seg.mkv", dir / "Recordings" / "a",
                 task_store::TaskStatus::completed, task_store::TaskStage::completed);
  }
  EXPECT_EQ(local_update_status(config).at("activity"), "idle");

  // The path follows the layout of a real clip (session, clips, segment, final), so that the
  // search for review states can find it.
  const fs::path final_record = dir / "Recordings" / "a" / "2026-01-02" / "s" / "clips" /
                                "segment_0001" / "final" / "clip_001_final.json";
  testing::write_file(final_record, "{}");
  // A clip being processed by a review keeps the workspace busy. A failed review has ended and
  // doesn't, as the next pair of lines shows.
  review::write_review_state(final_record, review::ReviewStatus::processing);
  EXPECT_EQ(local_update_status(config).at("activity"), "busy");
  review::write_review_state(final_record, review::ReviewStatus::failed);
  EXPECT_EQ(local_update_status(config).at("activity"), "idle");

  // Makes by hand the marker that a write request leaves while it runs. finish_api_mutation()
  // takes the path returned here, so the caller must keep it until the end.
  const fs::path marker =
      update_protocol::begin_api_mutation(dir / "runtime", 4242, std::string(kNonce));
  EXPECT_EQ(local_update_status(config).at("activity"), "busy");
  update_protocol::finish_api_mutation(marker);
  // A file in the marker folder that isn't a marker leaves open whether a write is running. Both
  // functions throw then, so that nobody takes an unknown state for an idle one.
  testing::write_file(update_protocol::api_mutation_directory(dir / "runtime") / "junk", "x");
  EXPECT_THROW(local_update_status(config), update_protocol::UpdateProtocolError);
  EXPECT_THROW(backend_restart_block_reason(config), update_protocol::UpdateProtocolError);
}

TEST(LocalApiHealth, ReportsTrimmedVersionAndNoSupervisor) {
  testing::TempDir dir;
  EXPECT_EQ(local_api_health(workspace_config(dir.path())), (Json{{"status", "ok"},
                                                                  {"service", "Vosketra local API"},
                                                                  {"version", "1.1.1"},
                                                                  {"supervisor_running", false}}));
  // A configuration whose "app" isn't an object gives an empty version. The liveness answer must
  // work even when the configuration is malformed.
  EXPECT_EQ(local_api_health(Json{{"app", 5}, {"paths", {}}}).at("version"), "");
}

// The type of the exception picks the status, not its text: 400 for errors the user can act on,
// 503 for a full disk, 500 for anything else. An UpdateProtocolError counts as internal, although
// the classes above it here are shown to the user.
TEST(FailureStatus, UserFacingErrorsAre400AndTheRest500) {
  EXPECT_EQ(failure_status(ValueError("x")), 400);
  EXPECT_EQ(failure_status(task_store::TaskStoreError("x")), 400);
  EXPECT_EQ(failure_status(ReviewError("x")), 400);
  EXPECT_EQ(failure_status(renderer::RendererError("切片还没有生成完成")), 400);
  EXPECT_EQ(failure_status(update_protocol::UpdateProtocolError("x")), 500);
  EXPECT_EQ(failure_status(platform::PlatformError("x", ENOSPC)), 503);
  EXPECT_EQ(failure_status(std::runtime_error("x")), 500);
}

// In the cloud account mode an acceptance renders the clip again; a renderer that refuses the
// clip (here one not cut yet) is a refusal the seller reads, not a failure of the server.
class ReviewRoutes : public testing::ReviewTreeTest {};

TEST_F(ReviewRoutes, AnAcceptanceWhoseRenderIsRefusedAnswers400WithTheRenderersText) {
  // Works on a copy of the fixture's configuration and changes the mode alone, so the clip tree
  // stays the one the fixture built.
  Json cloud = config;
  cloud["commercial"] = {{"mode", "ostrak_cloud"}};
  // The status "cutting" marks a clip that isn't finished, and that is what makes the renderer
  // refuse it.
  const fs::path record = add_clip(1, 1, Json{{"status", "cutting"}});
  ServedDashboard dashboard(cloud, root_ / "config.json");
  const auto reply = http_post(dashboard.port(), "/api/review/accept",
                               json_text::dump_compact(Json{{"final_metadata", record.string()}}),
                               {token_header()});
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(Json::parse(reply.body, nullptr, false), (Json{{"error", "切片还没有生成完成"}}));
  // A refused render must not leave the clip marked as accepted. Reading with a default lets a
  // clip that has no review state at all pass as well.
  EXPECT_NE(review::read_review_state(record).value("status", ""), "accepted");
}

TEST(ReadJsonBody, EnforcesSizeEncodingAndShapeAndAlwaysDropsTheMarker) {
  testing::TempDir dir;
  ServedDashboard dashboard(dir.path());
  // Exactly the largest size allowed: `{"a":1` has 6 bytes, the blanks 65529 and the closing brace
  // 1, which makes 65536. JSON permits blanks before the brace, so the document stays valid.
  const std::string exact_body = "{\"a\":1" + std::string(65536 - 7, ' ') + "}";
  // The lengths count bytes, not characters: the row with "中" has 10 characters but 12 bytes. The
  // number 1e999 is well-formed JSON, yet too large for a double, and is refused as invalid. Rows
  // that announce too much are refused by the announced length, even when no body follows.
  struct Case {
    std::string length;
    std::string body;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {"0", "", 400, "请求内容为空或过大"},
      {"65537", std::string(65537, ' '), 400, "请求内容为空或过大"},
      {"1048577", "", 400, "请求内容为空或过大"},  // beyond the HTTP parser's own default limit
      {"-5", "", 400, ""},
      {"abc", "", 400, "请求长度不是整数：abc"},
      {"12", R"({"a": "中"})", 200, ""},
      {"65536", exact_body, 200, ""},
      {"3", "[1]", 400, "请求必须是JSON对象"},
      {"5", "{\"a\":", 400, ""},
      {"6", "\"\xff\xfe\"  ", 400, ""},
      {"11", "{\"a\":1e999}", 400, "请求内容不是有效的JSON"},
  };
  for (const auto& item : cases) {
    const auto reply =
        raw_http(dashboard.port(), post_with_length("/test/echo", item.length, item.body));
    EXPECT_EQ(reply.status, item.status) << item.length;
    const Json body = Json::parse(reply.body);
    if (item.status == 200) {
      // Shows that the marker existed while the handler ran. The check after the branches shows
      // that it was gone again once the client had its reply.
      EXPECT_TRUE(body.at("marker_seen").get<bool>());
    } else {
      ASSERT_TRUE(body.at("error").is_string()) << reply.body;
      EXPECT_EQ(body.size(), 1u);
      // An empty text in a row with status 400 leaves the wording open; the row still demands a
      // single "error" field holding a string.
      if (!item.error.empty()) {
        EXPECT_EQ(body.at("error"), item.error) << item.length;
      }
    }
    EXPECT_FALSE(markers_left(dir.path())) << item.length;
  }
}

// Every route that reads a body refuses a malformed one with 400 and a text the user can read,
// whatever the parser made of it. The routes come from the product's table, so a new one is
// covered as it is registered; only those that take no body are left out.
TEST(ReadJsonBody, EveryWriteRouteRefusesMalformedBodiesInWords) {
  // These routes act without reading a body, so a malformed one wouldn't be refused. The loop at
  // the end checks that each name is still a route; without it a renamed route would leave a dead
  // entry here unnoticed.
  const std::set<std::string> takes_no_body = {
      "/api/service/start",  "/api/service/stop",          "/api/open-outputs",
      "/api/open-imports",   "/api/diagnostics/export",    "/api/account/logout",
      "/api/account/export", "/api/account/deletion-code", "/api/account/refresh"};
  // The row with '\0' is put together from two strings, because a plain literal would end at the
  // zero byte and the cut-off text would test something else. Bytes that aren't UTF-8 have a
  // message of their own, checked separately from the JSON syntax.
  const struct {
    std::string body;
    std::string error;
  } bodies[] = {
      {"x", "请求内容不是有效的JSON"},
      {R"({"final_metadata": 1e999})", "请求内容不是有效的JSON"},
      {std::string(R"({"final_metadata": "a)") + '\0' + R"(b"})", "请求内容不是有效的JSON"},
      {R"({"final_metadata": "a)", "请求内容不是有效的JSON"},
      {"\"\xff\"", "请求内容不是有效的UTF-8文本"},
      {"[1]", "请求必须是JSON对象"},
      {R"("text")", "请求必须是JSON对象"},
  };
  testing::TempDir dir;
  ServedDashboard dashboard(dir.path());
  std::set<std::string> registered;
  // Walks the product's table and not the one being served, so the /test routes stay out of it.
  for (const PostRoute& route : default_routes().post) {
    registered.insert(route.path);
    if (takes_no_body.contains(route.path)) {
      continue;
    }
    for (const auto& item : bodies) {
      const auto reply = http_post(dashboard.port(), route.path, item.body, {token_header()});
      EXPECT_EQ(reply.status, 400) << route.path << " " << item.body;
      // Parsing without exceptions gives a discarded value when the text isn't JSON. The check on
      // the next line then fails and prints the reply, where an exception would end the test
      // without showing it.
      const Json answer = Json::parse(reply.body, nullptr, false);
      ASSERT_TRUE(answer.is_object() && answer.contains("error")) << route.path << reply.body;
      const std::string error = answer.at("error").get<std::string>();
      EXPECT_EQ(error, item.error) << route.path << " " << item.body;
      // Catches a parser's English message that slips into the answer, which a comparison with a
      // changed expected text might let through.
      EXPECT_EQ(latin_words(error), std::vector<std::string>{}) << route.path;
    }
  }
  for (const std::string& path : takes_no_body) {
    EXPECT_TRUE(registered.contains(path)) << path << " is no route any more";
  }
  // Not one of the many refused requests may leave a marker, since a single leftover would make
  // the workspace look busy for good.
  EXPECT_FALSE(markers_left(dir.path()));
}

// What the HTTP layer refuses before any route sees the request is said in words too.
TEST(PostPipeline, MalformedHeadsAndOtherMethodsAreRefusedInWords) {
  testing::TempDir dir;
  ServedDashboard dashboard(dir.path());
  // The 9000 letters exceed the limit for the head both in the request line and in a field, and
  // the text is the same for both. The unknown method comes with a valid token, so that its
  // refusal is about the method.
  const struct {
    std::string request;
    int status;
    std::string error;
  } cases[] = {
      {"BREW /api/status HTTP/1.0\r\n" + token_header() + "\r\n\r\n", 501, "不支持的请求方法"},
      {"GET / HTTP/1.0\r\nno colon here\r\n\r\n", 400, "请求格式无效"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n", 400, "请求头过长"},
      {"GET / HTTP/1.0\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", 400, "请求头过长"},
  };
  for (const auto& item : cases) {
    const auto reply = raw_http(dashboard.port(), item.request);
    // Prints the first 40 characters of the request, as the long rows would otherwise fill the
    // output with 9000 letters.
    EXPECT_EQ(reply.status, item.status) << item.request.substr(0, 40);
    const Json answer = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("error")) << reply.body;
    EXPECT_EQ(answer.at("error"), item.error) << item.request.substr(0, 40);
    EXPECT_EQ(latin_words(answer.at("error").get<std::string>()), std::vector<std::string>{});
  }
}

// A stalled body is no write yet: the update check must not see the workspace busy while the
// server waits for it, and the request ends with the time-out text.
TEST(ReadJsonBody, StalledBodyTimesOutWithoutEverCountingAsAWrite) {
  testing::TempDir dir;
  // One second is the time limit for the body that this test waits out.
  ServedDashboard dashboard(dir.path(), std::chrono::seconds(1));
  const int fd = testing::connect_loopback(dashboard.port());
  // Announces 20 bytes and sends 5, so the server waits for 15 more that never come.
  const std::string partial = post_with_length("/test/echo", "20", "{\"a\":");
  // Without MSG_NOSIGNAL a connection already closed by the server would raise SIGPIPE and end the
  // whole test process. With it, send() returns an error, which the assertion reports.
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  bool marker_seen = false;
  pollfd entry{fd, POLLIN, 0};
  // poll() returns 0 each time 2 milliseconds pass without an answer, so the loop looks for a
  // marker again and again during the whole wait and ends when the reply arrives. One sighting is
  // enough to keep marker_seen true.
  while (::poll(&entry, 1, 2) == 0) {
    marker_seen = marker_seen || markers_left(dir.path());
  }
  const auto reply = testing::read_reply(fd);
  EXPECT_FALSE(marker_seen);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Json::parse(reply.body).at("error"), "请求内容读取超时");
  EXPECT_FALSE(markers_left(dir.path()));
}

TEST(PostPipeline, ClientLeavingEarlyStillDropsTheMarker) {
  testing::TempDir dir;
  ServedDashboard dashboard(dir.path());
  const int fd = testing::connect_loopback(dashboard.port());
  // The body is complete, so the handler starts and then waits. The server isn't held up by
  // missing bytes as in the test above.
  const std::string request = post_with_length("/test/slow", "2", "{}");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Waits until the marker is there, which proves that the request has been taken up. Closing the
  // connection earlier could end it before any write began, and the test would show nothing.
  EXPECT_TRUE(testing::eventually([&] { return markers_left(dir.path()); }));
  ::close(fd);  // gone while the handler is still at work
  // Released after the connection is closed, so the reply goes to a client that has left. The
  // marker has to go even if sending fails.
  dashboard.release_slow();
  EXPECT_TRUE(
      testing::eventually([&] { return dashboard.slow_done() && !markers_left(dir.path()); }));
}

TEST(PostPipeline, TokenComesFirstAndRoutesWithoutABodyIgnoreTheLength) {
  testing::TempDir dir;
  ServedDashboard dashboard(dir.path());
  // The rows fix the order of the checks. A POST without a token gets 403 even if its length is
  // nonsense or given twice; with the token an unknown route gets 404 before its length is looked
  // at. GET /health reads no body, so a bad length doesn't matter there.
  struct Case {
    std::string request;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {"GET /health HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 200, ""},
      {"POST /test/echo HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 403, "操作验证失败"},
      {"POST /test/echo HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 403,
       "操作验证失败"},
      {"POST /api/nothing HTTP/1.0\r\n" + token_header() + "\r\nContent-Length: x\r\n\r\n", 404,
       "不支持的操作"},
      // Too long a head, in the request line or in the fields: the envelope either way.
      {"GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n", 400, ""},
      {"GET / HTTP/1.0\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", 400, ""},
  };
  for (const auto& item : cases) {
    const auto reply = raw_http(dashboard.port(), item.request);
    EXPECT_EQ(reply.status, item.status) << item.request.substr(0, 40);
    const Json body = Json::parse(reply.body, nullptr, false);
    if (item.status == 200) {
      EXPECT_EQ(body.value("status", ""), "ok");
    } else {
      ASSERT_TRUE(body.is_object() && body.size() == 1 && body.at("error").is_string())
          << reply.body;
      if (!item.error.empty()) {
        EXPECT_EQ(body.at("error"), item.error);
      }
    }
  }
}

TEST(PostPipeline, MapsRouteFailuresToTheEnvelope) {
  testing::TempDir dir;
  ServedDashboard dashboard(dir.path());
  // The row "other" matches no branch of the handler and so gets the plain runtime_error, whose
  // own text is passed on with 500.
  struct Case {
    std::string kind;
    int status;
    std::string error;
  } cases[] = {
      {"value", 400, "值错误"},
      {"task", 400, "任务错误"},
      {"disk", 503, "磁盘空间不足，请清理后重试"},  // not the system's English text and path
      {"review", 400, "另一项成片审核或重生成任务正在进行，请等待完成后点击同步，勿重复提交"},
      {"other", 500, "意外错误"},
  };
  for (const auto& item : cases) {
    const auto reply = http_post(dashboard.port(), "/test/fail",
                                 R"({"kind": ")" + item.kind + R"("})", {token_header()});
    EXPECT_EQ(reply.status, item.status) << item.kind;
    // Compares the exact bytes, so the blank after the colon and the unescaped Chinese characters
    // are part of what is fixed here.
    EXPECT_EQ(reply.body, R"({"error": ")" + item.error + R"("})") << item.kind;
    // Error answers need these headers just as good ones do; "no-store" keeps a browser from
    // showing an old failure again.
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
  }
  EXPECT_FALSE(markers_left(dir.path()));
}

// A read that fails for a full disk says so in Chinese, like a write; other failures keep their
// own text.
TEST(GetRoutes, AFullDiskIsSaidToBeOne) {
  testing::TempDir dir;
  ServedDashboard dashboard(dir.path());
  const struct {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/test/get-fail?disk=1", 503, "磁盘空间不足，请清理后重试"},
      {"/test/get-fail", 500, "意外错误"},
  };
  // The whole body is compared, which also shows that the path in the thrown message doesn't reach
  // the page.
  for (const auto& item : cases) {
    const auto reply = http_get(dashboard.port(), item.target, {token_header()});
    EXPECT_EQ(reply.status, item.status) << item.target;
    EXPECT_EQ(reply.body, R"({"error": ")" + item.error + R"("})") << item.target;
  }
}

TEST(PostPipeline, RestartAnswersByTheIdleCheckAloneEvenWhileFrozen) {
  testing::TempDir dir;
  Json config = workspace_config(dir.path());
  config["anchors"] = Json::array({{{"name", "甲"}, {"room_id", "11"}}});
  ServedDashboard dashboard(config, dir / "config.json");
  fs::create_directories(dir / "runtime");
  // This file with this text is what freezes writes: the ordinary write route answers 409 as long
  // as it exists. It stays in place to the end of the test, so the restart below is granted in
  // spite of it.
  testing::write_file(dir / "runtime" / "update.stop", "installer-update-v1\n");
  // Writes are frozen, the restart is not.
  EXPECT_EQ(http_post(dashboard.port(), "/test/echo", "{}", {token_header()}).status, 409);
  // One room records: the restart is refused.
  room_state::RoomState recording;
  recording.room_id = "11";
  recording.state = room_state::State::recording;
  recording.pid = platform::current_process_id();
  room_state::write_room_state(dir / "runtime", recording);
  // The session names no room, so it counts as soon as any room is recording, which the state
  // written just before says.
  write_session(dir / "Recordings", "a/d/s", R"({"status": "recording"})");
  auto reply = http_post(dashboard.port(), "/api/backend/restart", "", {token_header()});
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(Json::parse(reply.body).at("error"), kRestartBlockedMessage);
  EXPECT_FALSE(dashboard.restarted());

  // The room state still says "recording". Completing the session is enough to let the restart
  // through, the same rule as in the update status.
  write_session(dir / "Recordings", "a/d/s", R"({"status": "completed"})");
  reply = http_post(dashboard.port(), "/api/backend/restart", "", {token_header()});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body),
            (Json{{"message", "后台接口正在安全重启"}, {"boot_nonce", kNonce}}));
  // The restart is polled for because the reply can reach the client before the callback has run.
  // The result of the wait is ignored, as the next line checks the flag itself.
  testing::eventually([&] { return dashboard.restarted(); }, std::chrono::seconds(30),
                      std::chrono::milliseconds(10));
  EXPECT_TRUE(dashboard.restarted());

  // A failing idle check refuses the restart with 500.
  testing::write_file(update_protocol::api_mutation_directory(dir / "runtime") / "junk", "x");
  reply = http_post(dashboard.port(), "/api/backend/restart", "", {token_header()});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(http_get(dashboard.port(), "/api/update-status").body,
            R"({"status": "error", "activity": "unknown"})");
}

TEST(WatchSupervisor, EndsWhenTheSupervisorIsGoneOrReplacedAndStopsWhenTold) {
  const Json ours{{"running", true}, {"pid", 77}};
  // `sleeps` tells how far the watch got. In "still ours" it asks, pauses, asks, pauses and is
  // then told to stop: 2 pauses. In "exited" the second answer ends it after 1. The pid "77" as
  // text isn't the number 77, so that row ends at once with 0.
  struct Case {
    std::string name;
    std::vector<Json> answers;  // after the last one the watch is told to stop
    bool gone;
    std::size_t sleeps;
  } cases[] = {
      {"still ours", {ours, ours}, false, 2},
      {"exited", {ours, Json{{"running", false}, {"pid", nullptr}}}, true, 1},
      {"replaced", {ours, Json{{"running", true}, {"pid", 78}}}, true, 1},
      {"pid as text", {Json{{"running", true}, {"pid", "77"}}}, true, 0},
      // A check that failed (out of descriptors) is asked again, never taken as "gone".
      {"check failed", {ours, service::unchecked_supervisor_status(), ours}, false, 3},
      {"check failed, then gone",
       {service::unchecked_supervisor_status(), Json{{"running", false}, {"pid", nullptr}}},
       true,
       1},
  };
  for (const auto& item : cases) {
    testing::ScriptedTime sleeper;
    std::size_t asked = 0;
    // For the rows that end with "gone" the stop condition stays false, so the watch has to end by
    // itself. If it asked once more than planned, at() would throw and the test would fail instead
    // of running on.
    const bool gone =
        watch_supervisor([&] { return item.answers.at(asked++); }, 77,
                         [&] { return asked == item.answers.size() && !item.gone; }, sleeper);
    EXPECT_EQ(gone, item.gone) << item.name;
    EXPECT_EQ(sleeper.slept.size(), item.sleeps) << item.name;
    // The time between two questions is fixed at half a second, and a failed check doesn't change
    // it.
    for (const auto pause : sleeper.slept) {
      EXPECT_EQ(pause, std::chrono::milliseconds(500)) << item.name;
    }
  }
}

TEST(CachedSnapshot, ReusesWithinTheLifetimeAndNeverStoresFailures) {
  // The cache outlives a single test, so entries from an earlier one could otherwise answer for
  // "k".
  clear_cache();
  testing::ScriptedTime clock;
  int loads = 0;
  // Returns the number of loads so far, so the value itself tells which load an answer came from.
  auto loader = [&] { return Json(++loads); };
  const auto cached = [&](const std::string& key) {
    return *cached_snapshot(key, std::chrono::seconds(10), loader, clock);
  };
  EXPECT_EQ(cached("k"), 1);
  clock.elapsed += std::chrono::milliseconds(9999);
  EXPECT_EQ(cached("k"), 1);
  // The two steps add up to 10000 milliseconds, the full lifetime. An entry is fresh while its age
  // is below the lifetime, not when it equals it.
  clock.elapsed += std::chrono::milliseconds(1);  // exactly the lifetime: stale
  EXPECT_EQ(cached("k"), 2);
  // The exception of the loader reaches the caller. This loader doesn't count, so the 3 in the
  // next check is the third load of the counting one: had the failure been stored, "other" would
  // not have loaded again.
  EXPECT_THROW(cached_snapshot(
                   "other", std::chrono::seconds(10),
                   []() -> Json { throw std::runtime_error("x"); }, clock),
               std::runtime_error);
  EXPECT_EQ(cached("other"), 3);
  clear_cache();
  EXPECT_EQ(cached("k"), 4);
}

TEST(CachedSnapshot, SharesTheStoredValueAndReloadsWhenTheStampMoves) {
  clear_cache();
  testing::ScriptedTime clock;
  int loads = 0;
  // With a lifetime of one hour and a clock that stands still, a changed stamp is the one thing
  // that can cause a new load here.
  const auto cached = [&](std::string_view stamp) {
    return cached_snapshot(
        "k", std::chrono::hours(1), [&] { return Json(++loads); }, clock, stamp);
  };
  const auto first = cached("a");
  EXPECT_EQ(cached("a").get(), first.get());  // the same value, not a copy
  EXPECT_EQ(*cached("b"), 2);
  EXPECT_EQ(*cached("b"), 2);
  EXPECT_EQ(*first, 1);  // a holder keeps its value after the entry is replaced
}

// A snapshot load that began before a write emptied the cache must not store its older answer
// afterwards: the next poll would show the state from before the write.
TEST(CachedSnapshot, ALoadOverlappingAnEmptyingIsNotStored) {
  clear_cache();
  testing::ScriptedTime clock;
  int loads = 0;
  const auto loader = [&] {
    ++loads;
    // The loader empties the cache from inside its own load, on the same thread. That works as
    // long as cached_snapshot() holds no lock while the loader runs; taking one there would bring
    // a deadlock.
    if (loads == 1) {
      clear_cache();  // a POST empties the cache while this load reads the tree
    }
    return Json(loads);
  };
  // The caller still gets the value it loaded, 1. It isn't stored, so the second call loads again
  // and gets 2, and the third finds that 2 in the cache.
  EXPECT_EQ(*cached_snapshot("k", std::chrono::hours(1), loader, clock), 1);
  EXPECT_EQ(*cached_snapshot("k", std::chrono::hours(1), loader, clock), 2);
  EXPECT_EQ(*cached_snapshot("k", std::chrono::hours(1), loader, clock), 2);

  // Of two loads that overlap, the one that began later is kept.
  clear_cache();
  // A second clock, one second ahead, makes the inner load of the same key count as begun later
  // than the outer one around it.
  testing::ScriptedTime later;
  later.elapsed += std::chrono::seconds(1);
  // The inner load finishes first and stores "newer". The outer one then returns "older" to its
  // own caller but must not overwrite the entry, so the last call finds "newer" and doesn't run
  // its loader.
  EXPECT_EQ(*cached_snapshot(
                "j", std::chrono::hours(1),
                [&] {
                  cached_snapshot(
                      "j", std::chrono::hours(1), [] { return Json("newer"); }, later);
                  return Json("older");
                },
                clock),
            "older");
  EXPECT_EQ(*cached_snapshot(
                "j", std::chrono::hours(1), [] { return Json("reloaded"); }, later),
            "newer");
}

// What a folder holds, entry by entry: the file itself (its inode) and, but for the shared
// memory file that readers mark in place, its last change (seconds and nanoseconds).
using FileState = std::tuple<ino_t, std::time_t, long>;

std::map<std::string, FileState> folder_state(const fs::path& folder) {
  std::map<std::string, FileState> state;
  const auto state_of = [](const fs::path& path, bool marked_in_place) {
    // lstat() looks at the entry itself, so a symbolic link that was swapped for another would
    // show up even if both lead to the same file.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // For the "-shm" file the two times are set to zero and the inode is kept: a change in place
    // is allowed, a replaced file is not.
    return marked_in_place ? FileState{info.st_ino, 0, 0}
                           : FileState{info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  };
  for (const auto& entry : fs::directory_iterator(folder)) {
    state[entry.path().filename().string()] =
        state_of(entry.path(), entry.path().string().ends_with("-shm"));
  }
  // The folder's own change time moves whenever an entry is created or removed. That reveals a
  // temporary file that came and went between the two looks and is missing from both lists.
  state["."] = state_of(folder, false);
  return state;
}

// Reading the status polls every few seconds for as long as the window is open: it must not
// create, replace or remove a file, the task database's journal included.
TEST(ReadRoutes, StatusAndUpdateStatusLeaveTheRuntimeFolderAsTheyFoundIt) {
  testing::TempDir dir;
  ServedDashboard served(dir.path());
  // A temporary store that is gone at the end of the statement. It leaves a database with one
  // task, so the status has something to read.
  task_store::TaskStore(task_queue::task_database_path(served.config()))
      .enqueue(dir / "Recordings" / "a" / "1.flv", dir / "Recordings" / "a");
  const std::vector<std::string> auth = {token_header()};
  // The first request may still open the database and create its journal. The comparison starts
  // after it, because the rule is about the polls that follow.
  ASSERT_EQ(http_get(served.port(), "/api/status", auth).status, 200);

  const fs::path runtime = dir / "runtime";
  const auto before = folder_state(runtime);
  ASSERT_TRUE(before.contains("tasks.db-wal")) << "the journal is kept open between requests";
  for (int poll = 0; poll < 2; ++poll) {
    EXPECT_EQ(http_get(served.port(), "/api/status", auth).status, 200);
    EXPECT_EQ(http_get(served.port(), "/api/update-status").status, 200);
  }
  EXPECT_EQ(folder_state(runtime), before);
}

// Every field of the status the processes, the model or the cloud write into reaches the page
// through one gate: a secret planted in any of them is hidden there, while what the page hands
// back (a task's source, a session's folder, the seller's rooms) comes back exact.
TEST(PageGate, NoFieldOfTheStatusCarriesAPlantedSecret) {
  testing::TempDir dir;
  Json config = workspace_config(dir.path());
  config["anchors"] = Json::array({Json{{"name", "主播甲"}, {"room_id", "123456"}}});
  ServedDashboard served(config, dir / "config.json");
  const fs::path runtime = dir / "runtime";
  const fs::path session = dir / "Recordings/主播甲/2026-05-20/session_1";
  const fs::path source = session / "segments/segment_0001.mp4";
  testing::write_file(source, "");
  // One secret per field, so that a row names the field that let its secret through.
  const auto secret = [](int row) { return "Fd" + std::to_string(row) + "Xq9Lm2Vb7Rt4Wz"; };
  // The position in this list is the number of the secret, so the order must match the calls of
  // secret() below. The first five rows also name the key under which their secret goes into the
  // monitor's details; the others are written by hand and leave it empty.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"source_detection.detail", "source_message"},
      {"source_detection.selected_codec", "source_codec"},
      {"source_detection.selected_protocol", "source_protocol"},
      {"source_detection.selection_reason", "source_selection_reason"},
      {"runtime_health.monitor", "last_error"},
      {"tasks.error", ""},
      {"tasks.details.stage_error", ""},
      {"tasks.details.product_filter", ""},
      {"sessions.quality_note", ""},
      {"recording_reviews.error", ""},
      {"log_tail", ""},
      {"tasks.details, a named pair", ""},
  };
  Json details = {{"source_status", "live"}, {"source_verified_count", 1}, {"source_width", 1920}};
  for (std::size_t row = 0; row < 5; ++row) {
    details[rows[row].second] = "读取失败 密码：" + secret(static_cast<int>(row));
  }
  utils::write_json(runtime / runtime_health::kMonitorHealthName,
                    Json{{"state", "recording"},
                         {"updated_at", time_text::local_iso(std::chrono::system_clock::now())},
                         {"details", details}});
  // The task was never queued here; update() on a new source is enough for the status to list it.
  // The secrets sit in its error text and at several depths of its details.
  task_store::TaskStore(task_queue::task_database_path(served.config()))
      .update(source, session, task_store::TaskStatus::failed, task_store::TaskStage::analysis,
              "模型失败 token=" + secret(5),
              Json{{"stage_error", "apiKey: " + secret(6)},
                   {"product_filter", {{"reason", "把 token 换成 " + secret(7) + " 再试"}}},
                   {"auth", {{"key", "api_secret"}, {"val", secret(11)}}}});
  utils::write_json(session / "session.json",
                    Json{{"session_id", "s1"},
                         {"status", "completed"},
                         {"anchor", {{"name", "主播甲"}, {"room_id", "123456"}}},
                         {"stream", {{"source_quality_note", "secret: " + secret(8)}}}});
  utils::write_json(session / intake_review::kStateFileName,
                    Json{{"status", "error"}, {"error", "Authorization: Bearer " + secret(9)}});
  testing::write_file(dir / "logs/vosket.log", "ERROR | 直播 password=" + secret(10) + "\n");

  const auto reply = http_get(served.port(), "/api/status", {token_header()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Searches the raw body instead of single fields, so a secret also counts as shown when it turns
  // up in a place the list doesn't name.
  for (std::size_t row = 0; row < rows.size(); ++row) {
    EXPECT_EQ(reply.body.find(secret(static_cast<int>(row))), std::string::npos)
        << rows[row].first << " shows its secret";
  }
  const Json body = json_text::parse(reply.body);
  EXPECT_EQ(body["tasks"][0]["source"], source.string()) << "the page retries by this path";
  EXPECT_EQ(body["tasks"][0]["session"], session.string());
  EXPECT_EQ(body["sessions"][0]["session"], session.string());
  EXPECT_EQ(body["anchors"][0]["name"], "主播甲");
  EXPECT_EQ(body["runtime_health"]["monitor"]["state"], "recording");
}

// A tool's error quotes its input's path first; the secret after that path is hidden as in any
// other text, while a path alone still comes back exact.
TEST(PageGate, ATextThatStartsWithAWorkspacePathIsCleanedToo) {
  testing::TempDir dir;
  ServedDashboard served(dir.path());
  const fs::path session = dir / "Recordings/主播甲/2026-05-20/session_1";
  const fs::path source = session / "segments/segment_0001.mp4";
  testing::write_file(source, "");
  // Both texts start with a real path of the workspace. A gate that lets anything through that
  // begins like a path would show the credential after it.
  const std::vector<std::string> texts = {
      source.string() + ": password=Ab7mF0uI7lH7Kk8O",
      source.string() + " token=Zx1Wu5Wp2Fu3Na6W",
  };
  utils::write_json(dir / "runtime" / runtime_health::kMonitorHealthName,
                    Json{{"state", "recording"},
                         {"updated_at", time_text::local_iso(std::chrono::system_clock::now())},
                         {"details",
                          {{"source_status", "live"},
                           {"source_verified_count", 1},
                           {"source_message", texts[0]},
                           {"source_codec", texts[1]}}}});
  task_store::TaskStore(task_queue::task_database_path(served.config()))
      .update(source, session, task_store::TaskStatus::failed, task_store::TaskStage::analysis,
              "模型失败", Json{{"stage_error", texts[0]}, {"message", texts[1]}});
  const auto reply = http_get(served.port(), "/api/status", {token_header()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (const std::string secret : {"Ab7mF0uI7lH7Kk8O", "Zx1Wu5Wp2Fu3Na6W"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret << " shown";
  }
  const Json body = json_text::parse(reply.body);
  EXPECT_EQ(body["tasks"][0]["source"], source.string());
  // The path at the start of the message is still there, so the cleaning takes out the credential
  // and not the whole text.
  EXPECT_NE(body["source_detection"]["detail"].get<std::string>().find(source.string()),
            std::string::npos);
}

// An error answers with whatever failed, the cloud's and a model's words among it: its secrets
// stay behind on a read and on a write alike.
TEST(PageGate, AnErrorEnvelopeCarriesNoSecret) {
  testing::TempDir dir;
  ServedDashboard served(dir.path());
  // Both halves check two things: the credential is gone and the words around it remain. An answer
  // that dropped the whole message would fail the second check.
  const auto read = http_get(served.port(), "/test/get-fail?secret=1", {token_header()});
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body.find("Zq7Lm2Vx9Pk4Rt8W"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find("云端拒绝"), std::string::npos) << read.body;
  const auto write =
      http_post(served.port(), "/test/fail", R"({"kind": "cloud"})", {token_header()});
  EXPECT_EQ(write.status, 400);
  EXPECT_EQ(write.body.find("Hs8Kq3Zm7Vb2Xw5R"), std::string::npos) << write.body;
  EXPECT_NE(write.body.find("登录失败"), std::string::npos) << write.body;
}

// A key the seller configured shows nowhere on the page, in none of the forms a line carries it.
TEST(PageGate, AConfiguredKeyInEveryFormIsHiddenFromTheStatus) {
  testing::TempDir dir;
  const std::string key = "Cf9Kq2Lm7Vb4Xw8R";
  Json config = workspace_config(dir.path());
  config["analysis"]["api_key"] = key;
  ServedDashboard served(config, dir / "config.json");
  // Two hex digits for each of the key's 16 characters, starting with "43" for 'C' and "66" for
  // 'f'. The cast keeps a char from being formatted as a negative number.
  std::string hex;
  for (const char ch : key) {
    hex += fmt::format("{:02x}", static_cast<unsigned char>(ch));
  }
  // The encoded "shop:" pair needs a row of its own. Base64 works in groups of three bytes, and
  // the five bytes in front shift the key within its groups, so the encoding of the key alone
  // doesn't occur in it.
  const std::vector<std::string> forms = {
      key, "prefix" + key + "suffix", base64::encode(key), base64::encode("shop:" + key),
      hex, text::to_upper_ascii(key)};
  std::string log;
  // Each form stands in an ordinary line, with no word such as "key" or "token" in front of it.
  // The gate has to recognise the configured value itself.
  for (const auto& form : forms) {
    log += "ERROR | 直播 处理失败 " + form + "\n";
  }
  log += "ERROR | 直播 Authorization basic " + base64::encode("shop:" + key) + "\n";
  testing::write_file(dir / "logs/vosket.log", log);
  utils::write_json(dir / "runtime" / runtime_health::kPipelineHealthName,
                    Json{{"details", {{"last_error", "失败 " + forms[1]}}}});
  const auto reply = http_get(served.port(), "/api/status", {token_header()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (const auto& form : forms) {
    EXPECT_EQ(reply.body.find(form), std::string::npos) << form;
  }
  // Proves that the log lines did reach the page. Without this check an empty log would pass the
  // loop above.
  EXPECT_NE(reply.body.find("处理失败"), std::string::npos);
}

// The start-up work on the recordings runs while the API already listens, begun by the first
// request: after the first liveness answer is out (so that answer does not share the processor
// with it), or before the first request that must wait for it. Liveness is answered at once
// meanwhile, and every other request waits until that work is done.
TEST(StartupWork, BegunByTheFirstRequestWhileOnlyLivenessIsAnswered) {
  for (const std::string first : {"/health", "/test/work-done"}) {
    SCOPED_TRACE(first);
    testing::TempDir dir;
    // The work reports its start through one promise and then waits for the other, so the test
    // decides how long it runs. A second run would throw, since a promise can be set once.
    std::promise<void> begun;
    std::promise<void> release;
    std::atomic<bool> work_done{false};
    RouteTable routes = default_routes();
    // Answers whether the work was finished at the moment the handler ran, so a request let
    // through too early would show up as "false".
    routes.add_get_json("/test/work-done",
                        [&](DashboardHandler&) { return Json(work_done.load()); });
    HttpServer http("127.0.0.1", 0);
    auto server = std::make_shared<DashboardServer>(
        workspace_config(dir.path()), dir / "config.json", std::string(kToken), std::string(kNonce),
        logging::get_logger("vosket.ui"), routes);
    // Handed over before the serving thread exists, so that no request can arrive before the
    // server knows of the work.
    server->defer_startup_work([&] {
      begun.set_value();
      release.get_future().wait();
      work_done = true;
    });
    auto begun_yet = begun.get_future();
    std::thread serving(
        [&] { http.serve([&](HttpExchange& exchange) { server->handle(exchange); }); });
    EXPECT_EQ(begun_yet.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "nothing asked yet";

    testing::RawReply probe;
    // Asked from a thread of its own because /test/work-done isn't answered until the work is
    // released, and this test does that further down.
    std::thread asking([&] { probe = http_get(http.port(), first, {token_header()}); });
    begun_yet.wait();
    // The work is begun and blocked at this point, so each of these answers is given while it
    // runs. They are sent without a token and still carry the nonce.
    for (const char* path : {"/health", "/", "/health"}) {
      const auto reply = http_get(http.port(), path);
      EXPECT_EQ(reply.status, 200) << path;
      EXPECT_EQ(Json::parse(reply.body).at("boot_nonce"), std::string(kNonce)) << path;
    }
    auto waiting = std::async(std::launch::async, [&] {
      return http_get(http.port(), "/test/work-done", {token_header()});
    });
    // Everything that waits can go on from here: the work ends, then the held-back requests are
    // answered.
    release.set_value();
    asking.join();
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(waiting.get().body, "true");
    http.shutdown();
    serving.join();
    // Called while the promises and the flag still exist, which the work uses by reference.
    server->finish_startup_work();
  }
}

// Reads from `fd` until a whole reply (head and the body its Content-Length announces) has
// arrived, without waiting for the server to close the connection; false when it closes first.
bool read_one_whole_reply(int fd) {
  std::string received;
  char buffer[4096];
  for (;;) {
    // Looks again at all that has arrived after each read, because the head and the body may come
    // in any number of pieces.
    const std::size_t head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t length_at = received.find("Content-Length: ");
      // The field must lie before the end of the head; the same words inside a body don't count.
      if (length_at != std::string::npos && length_at < head_end) {
        // 16 is the number of characters in "Content-Length: ", and stoul() stops at the line end
        // after the digits. With the blank line found at 100 and a length of 20, the reply is
        // whole at 100 + 4 + 20 = 124 bytes.
        const std::size_t length = std::stoul(received.substr(length_at + 16));
        if (received.size() >= head_end + 4 + length) {
          return true;
        }
      }
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 means that the server closed the connection, a negative value that reading failed. Either
    // way the reply isn't complete.
    if (got <= 0) {
      return false;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// Work that must not slow the window's first snapshot begins only once that answer is out:
// never for liveness, other reads or a refused snapshot, and once however many follow.
TEST(FirstStatus, WorkBeginsOnceTheFirstSnapshotHasBeenAnswered) {
  testing::TempDir dir;
  HttpServer http("127.0.0.1", 0);
  auto server = std::make_shared<DashboardServer>(
      workspace_config(dir.path()), dir / "config.json", std::string(kToken), std::string(kNonce),
      logging::get_logger("vosket.ui"), default_routes());
  std::atomic<int> begun{0};
  std::promise<void> answer_read;
  const std::shared_future<void> answer_read_yet = answer_read.get_future().share();
  std::atomic<bool> answer_was_out{false};
  // The callback waits up to ten seconds for the test to say that it has read the reply. Run
  // before the reply was sent, it would hold that reply back, wait in vain and record false.
  server->on_first_status = [&] {
    ++begun;
    answer_was_out =
        answer_read_yet.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  std::thread serving(
      [&] { http.serve([&](HttpExchange& exchange) { server->handle(exchange); }); });
  for (const char* path : {"/health", "/", "/api/update-status", "/api/review/list"}) {
    EXPECT_EQ(http_get(http.port(), path, {token_header()}).status, 200) << path;
  }
  // A refused snapshot must not use up the first start: the count is still 0 after it.
  EXPECT_EQ(http_get(http.port(), "/api/status").status, 403);
  EXPECT_EQ(begun, 0);

  const int fd = testing::connect_loopback(http.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/status HTTP/1.0\r\n" + token_header() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Reads by the announced length and doesn't wait for the connection to close, which might not
  // happen until the callback has returned, and the callback is waiting for this test.
  EXPECT_TRUE(read_one_whole_reply(fd));
  answer_read.set_value();
  EXPECT_EQ(testing::read_reply(fd).status, 0) << "nothing but the one reply";
  EXPECT_TRUE(testing::eventually([&] { return begun == 1; }));
  EXPECT_TRUE(answer_was_out);
  // A second snapshot is answered as usual and leaves the count at 1.
  EXPECT_EQ(http_get(http.port(), "/api/status", {token_header()}).status, 200);
  EXPECT_EQ(begun, 1);
  http.shutdown();
  serving.join();
}

// Without a request the start-up work never runs; ending the server does not wait for it.
TEST(StartupWork, NeverAskedNeverRuns) {
  testing::TempDir dir;
  // Read after the block has destroyed the server, so work started by the destructor would be
  // noticed as well.
  bool ran = false;
  {
    DashboardServer server(workspace_config(dir.path()), dir / "config.json", "t",
                           std::string(kNonce), logging::get_logger("vosket.ui"), {});
    server.defer_startup_work([&] { ran = true; });
    server.finish_startup_work();
  }
  EXPECT_FALSE(ran);
}

TEST(DashboardServerState, AccountSwitchReplacesConfigPathAndCache) {
  testing::TempDir dir;
  // This server handles no requests and has an empty route table; its methods are called directly.
  DashboardServer server(workspace_config(dir.path()), dir / "config.json", "t",
                         std::string(kNonce), logging::get_logger("vosket.ui"), {});
  EXPECT_EQ(server.config_persistence_path(*server.config()), dir / "config.json");
  Json with_workspace = workspace_config(dir.path());
  // The path named inside the given configuration goes first. Without one, or with one made of
  // blanks as below, the path from the server's construction is used.
  with_workspace["account_workspace"] = {{"config_path", (dir / "ws" / "config.json").string()}};
  EXPECT_EQ(server.config_persistence_path(with_workspace), dir / "ws" / "config.json");
  with_workspace["account_workspace"]["config_path"] = "  ";
  EXPECT_EQ(server.config_persistence_path(with_workspace), dir / "config.json");

  testing::write_file(dir / "list.json", "[1]");
  // The file is valid JSON but holds a list, which can't be a configuration. The switch is
  // refused, and the next check shows that the old configuration is still in use.
  EXPECT_THROW(server.replace_server_workspace(dir / "list.json"),
               account_workspace::AccountWorkspaceError);
  EXPECT_EQ(*server.config(), workspace_config(dir.path()));

  clear_cache();
  int loads = 0;
  // Fills the entry with 1 under a lifetime that the test doesn't outlast. The 2 at the end
  // therefore comes from the account switch emptying the cache and not from age.
  cached_snapshot("k", std::chrono::seconds(100), [&] { return Json(++loads); });
  testing::write_file(dir / "ws.json", R"({"app": {"version": "9"}})");
  EXPECT_EQ(server.replace_server_workspace(dir / "ws.json"), (Json{{"app", {{"version", "9"}}}}));
  EXPECT_EQ(*server.config(), (Json{{"app", {{"version", "9"}}}}));
  // The file just read has become the default path, so later changes are saved to the new
  // account's file and not to the former one.
  EXPECT_EQ(server.config_persistence_path(*server.config()), dir / "ws.json");
  EXPECT_EQ(*cached_snapshot("k", std::chrono::seconds(100), [&] { return Json(++loads); }), 2);
}

TEST(RouteTable, RefusesDuplicatesAndEmptiesTheCacheOnlyForMarkedRoutes) {
  RouteTable routes;
  routes.add_post("/a", [](DashboardHandler&) { return Json::object(); });
  EXPECT_THROW(routes.add_post("/a", [](DashboardHandler&) { return Json::object(); }),
               std::logic_error);
  routes.add_get("/g", Token::required, [](DashboardHandler&) {});
  // add_get() and add_get_json() share one set of paths: a path taken by the first is refused by
  // the second.
  EXPECT_THROW(routes.add_get_json("/g", [](DashboardHandler&) { return Json::object(); }),
               std::logic_error);
  // Building the product's table goes through the same check, so a path registered twice there
  // would fail here.
  EXPECT_NO_THROW(default_routes());

  testing::TempDir dir;
  routes.add_post(
      "/empties", [](DashboardHandler&) { return Json::object(); }, CacheEffect::empties);
  routes.add_post(
      "/fails", [](DashboardHandler&) -> Json { throw ValueError("坏"); }, CacheEffect::empties);
  // The handler returns JSON or throws, and the table turns either into a reply. The checks below
  // expect the same mapping to 400 and 500 as for writes, and a token to be required without its
  // being asked for here.
  routes.add_get_json("/json", [](DashboardHandler& handler) -> Json {
    if (handler.query_value("fail") == "value") {
      throw ValueError("值错误");
    }
    if (handler.query_value("fail") == "other") {
      throw std::runtime_error("意外");
    }
    return Json{{"ok", true}};
  });
  HttpServer http("127.0.0.1", 0);
  auto server = std::make_shared<DashboardServer>(workspace_config(dir.path()), dir / "config.json",
                                                  std::string(kToken), std::string(kNonce),
                                                  logging::get_logger("vosket.ui"), routes);
  std::thread serving(
      [&] { http.serve([&](HttpExchange& exchange) { server->handle(exchange); }); });
  const std::vector<std::string> auth = {token_header()};
  int loads = 0;
  // Gives the number of loads so far. An unchanged number means that the entry survived the
  // request before it.
  const auto load = [&] {
    return *cached_snapshot("route-cache", std::chrono::hours(1), [&] { return Json(++loads); });
  };
  clear_cache();
  load();
  EXPECT_EQ(http_post(http.port(), "/a", "", auth).status, 200);
  EXPECT_EQ(load(), 1);
  // The route is marked as emptying the cache, but it failed, so the entry stays and the count
  // remains 1. The successful one after it brings the count to 2.
  EXPECT_EQ(http_post(http.port(), "/fails", "", auth).status, 400);
  EXPECT_EQ(load(), 1);
  EXPECT_EQ(http_post(http.port(), "/empties", "", auth).status, 200);
  EXPECT_EQ(load(), 2);

  EXPECT_EQ(http_get(http.port(), "/json", auth).body, R"({"ok": true})");
  const auto refused = http_get(http.port(), "/json?fail=value", auth);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error": "值错误"})");
  EXPECT_EQ(http_get(http.port(), "/json?fail=other", auth).status, 500);
  EXPECT_EQ(http_get(http.port(), "/json").status, 403);
  http.shutdown();
  serving.join();
}

// A review action that fails partway may already have changed files (a deletion that stops
// at a path outside the project, an acceptance whose publishing left no copy), so it empties
// the snapshot cache whatever its outcome, not only after succeeding.
TEST(RouteTable, AFailedReviewActionStillEmptiesTheCache) {
  testing::TempDir dir;
  HttpServer http("127.0.0.1", 0);
  auto server = std::make_shared<DashboardServer>(
      workspace_config(dir.path()), dir / "config.json", std::string(kToken), std::string(kNonce),
      logging::get_logger("vosket.ui"), default_routes());
  std::thread serving(
      [&] { http.serve([&](HttpExchange& exchange) { server->handle(exchange); }); });
  int loads = 0;
  const auto load = [&] {
    return *cached_snapshot("review-cache", std::chrono::hours(1), [&] { return Json(++loads); });
  };
  clear_cache();
  load();
  // Has the shape of a real clip's path, but no such file exists in this workspace, so the three
  // actions below fail.
  const Json missing = {
      {"final_metadata",
       (dir / "Recordings/a/d/s/clips/segment_0001/final/clip_001_final.json").string()}};
  for (const char* route : {"/api/review/reject", "/api/review/accept", "/api/review/delete"}) {
    // Taken anew in each round, because every emptying raises the count by one: the first round
    // goes from 1 to 2, the next from 2 to 3.
    const int before = load();
    EXPECT_EQ(http_post(http.port(), route, missing.dump(), {token_header()}).status, 400) << route;
    EXPECT_EQ(load(), before + 1) << route;
  }
  // Names a file outside the workspace, which the batch action must refuse. The cache is emptied
  // by this route as well.
  const Json batch = {{"action", "delete"}, {"final_metadata", Json::array({"/etc/passwd"})}};
  const int before = load();
  EXPECT_EQ(http_post(http.port(), "/api/review/batch", batch.dump(), {token_header()}).status,
            400);
  EXPECT_EQ(load(), before + 1);
  http.shutdown();
  serving.join();
}

TEST(DashboardServerState, AmendmentsFromManyThreadsAreAllKept) {
  testing::TempDir dir;
  DashboardServer server(Json{{"n", Json::array()}}, dir / "config.json", "t", std::string(kNonce),
                         logging::get_logger("vosket.ui"), {});
  const auto before = server.config();
  std::vector<std::thread> threads;
  for (int index = 0; index < 8; ++index) {
    // The eight changes start from the same document. Unless reading, changing and storing happen
    // as one step, two threads would build on the same version and one of the numbers would be
    // lost. Their order is open, so the test checks the count.
    threads.emplace_back([&server, index] {
      server.amend_config([index](Json& config) { config["n"].push_back(index); });
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(server.config()->at("n").size(), 8u);
  EXPECT_TRUE(before->at("n").empty());  // a reader's document never changes under it
  // A change that throws is dropped as a whole and its exception reaches the caller; the eight
  // entries are still there afterwards.
  EXPECT_THROW(server.amend_config([](Json&) { throw ValueError("x"); }), ValueError);
  EXPECT_EQ(server.config()->at("n").size(), 8u);
}

TEST(ReviewOperationLock, RefusesASecondActionAndIsFreedByTheThreadThatEndsTheJob) {
  testing::TempDir dir;
  DashboardServer server(workspace_config(dir.path()), dir / "config.json", "t",
                         std::string(kNonce), logging::get_logger("vosket.ui"), {});
  auto held = server.acquire_review_operation();
  EXPECT_THROW(server.acquire_review_operation(), ReviewError);  // the same thread included
  // A rerender hands its hold to the background job, which frees it when it ends.
  std::thread job([hold = std::move(held)]() mutable { hold.release(); });
  job.join();
  auto next = server.acquire_review_operation();
  EXPECT_THROW(server.acquire_review_operation(), ReviewError);
  next.release();
  next.release();  // a second release changes nothing
  { const auto scoped = server.acquire_review_operation(); }
  EXPECT_NO_THROW(server.acquire_review_operation());
}

}  // namespace
}  // namespace vosketra::local_api
