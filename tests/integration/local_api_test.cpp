// Real `vosketra-backend api` processes on temporary roots and free ports, driven over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/http_client.hpp"
#include "base/json_text.hpp"
#include "base/media_credential.hpp"
#include "config/account_session.hpp"
#include "config/instance_lock.hpp"
#include "config/utils.hpp"
#include "roles/account_config_sync.hpp"
#include "roles/local_api_leftovers.hpp"
#include "roles/update_protocol.hpp"
#include "support/api_process.hpp"
#include "support/eventually.hpp"
#include "support/folder_swapper.hpp"
#include "support/local_api_client.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_lock.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_get;
using testing::http_post;
using testing::RawReply;

constexpr std::string_view kHoldLockEnv = "VOSKETRA_TEST_HOLD_LOCK";

// Helper mode of this test program: hold the lock file named by the environment through
// platform::FileLock, record our pid as its owner, and wait to be killed.
const bool kLockHolderMode = [] {
  const auto path = platform::get_env(kHoldLockEnv);
  if (!path) {
    return false;
  }
  platform::FileLock lock{fs::path(*path)};
  if (!lock.try_lock()) {
    ::_exit(3);
  }
  lock.write_content("pid=" + std::to_string(::getpid()) + " started_at=2026-12-14T10:00:00+08:00");
  for (;;) {
    ::pause();
  }
}();

using testing::eventually;

class ApiProcess : public ::testing::Test {
 protected:
  ApiProcess() { fs::create_directories(data_); }
  ~ApiProcess() override {
    for (auto& child : children_) {
      if (child.kill()) {
        child.wait_for(30s);
      }
    }
  }

  platform::ChildProcess& spawn_api(const platform::Environment& extra = {},
                                    const std::vector<std::string>& launcher = {}) {
    platform::Environment env = testing::backend_environment(root_.path(), data_);
    for (const auto& [name, value] : extra) {
      env[name] = value;
    }
    children_.push_back(testing::spawn_api(root_.path(), data_, env, launcher));
    return children_.back();
  }

  // Starts an API and waits until it has published api.json.
  platform::ChildProcess& start_api(const platform::Environment& extra = {},
                                    const std::vector<std::string>& launcher = {}) {
    auto& child = spawn_api(extra, launcher);
    api_ = testing::wait_for_api_json(runtime(), child);
    EXPECT_EQ(api_.value("pid", -1LL), child.pid());
    EXPECT_FALSE(child.exit_status().has_value()) << testing::read_file(root_ / "err.log");
    return child;
  }

  int port() const { return api_.at("port").get<int>(); }
  std::string token_header() const {
    return "X-Vosket-Token: " + api_.at("token").get<std::string>();
  }
  fs::path runtime() const { return data_ / "runtime"; }
  fs::path configured_path(const char* key) const {
    return json_text::read_file(data_ / "config.json").at("paths").at(key).get<std::string>();
  }
  fs::path markers() const { return runtime() / update_protocol::kApiMutationDirName; }
  bool markers_left() const { return fs::exists(markers()) && !fs::is_empty(markers()); }
  std::string log_text() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
      if (entry.path().filename() == "vosket.log") {
        text += testing::read_file(entry.path());
      }
    }
    return text;
  }
  // A bound for a sanitized process ending on two shared, busy cores; it returns as soon as the
  // process has ended.
  std::optional<platform::ExitStatus> wait_exit(platform::ChildProcess& child) {
    return child.wait_for(2min);
  }

  testing::TempDir root_;
  fs::path data_ = root_ / "data";
  std::vector<platform::ChildProcess> children_;
  Json api_;
};

Json body_of(const RawReply& reply) { return Json::parse(reply.body); }

TEST_F(ApiProcess, PublishesPrivateApiJsonAndChecksTokens) {
  auto& child = start_api();
  const std::string raw = testing::read_file(runtime() / "api.json");
  EXPECT_EQ(raw, json_text::dump_compact(api_));
  std::vector<std::string> keys;
  for (const auto& item : api_.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pid", "host", "port", "token", "boot_nonce", "started_at"}));
  EXPECT_EQ(api_.at("pid"), child.pid());
  EXPECT_EQ(api_.at("host"), "127.0.0.1");
  EXPECT_TRUE(
      std::regex_match(api_.at("token").get<std::string>(), std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(
      std::regex_match(api_.at("boot_nonce").get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(api_.at("started_at").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  struct stat info {};
  ASSERT_EQ(::stat((runtime() / "api.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (const char* path : {"/", "/health"}) {
    const auto reply = http_get(port(), path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(body_of(reply), (Json{{"status", "ok"},
                                    {"service", "Vosketra local API"},
                                    {"version", std::string(build_info::kVersion)},
                                    {"supervisor_running", false},
                                    {"boot_nonce", api_.at("boot_nonce")}}));
    EXPECT_EQ(reply.header_names(), (std::vector<std::string>{"Content-Type", "Content-Length",
                                                              "Cache-Control", "X-Frame-Options"}));
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
  }
  EXPECT_EQ(
      body_of(http_get(port(), "/api/update-status")),
      (Json{
          {"status", "ok"}, {"version", std::string(build_info::kVersion)}, {"activity", "idle"}}));

  const std::string token = api_.at("token").get<std::string>();
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/media", {}, 403, "操作验证失败"},
      {"GET", "/api/media", {"X-Vosket-Token: wrong"}, 403, "操作验证失败"},
      {"GET", "/api/media", {"X-Vosket-Token: " + token + "x"}, 403, "操作验证失败"},
      {"GET", "/api/media", {"x-vosket-token: " + token}, 400, "视频文件无效"},
      // The API token in an address opens nothing, not even beside a valid header.
      {"GET", "/api/media?token=" + token, {}, 403, "操作验证失败"},
      {"GET", "/api/media?token=" + token, {"X-Vosket-Token:    "}, 403, "操作验证失败"},
      {"GET", "/api/media?token=" + token, {"X-Vosket-Token: " + token}, 403, "操作验证失败"},
      {"GET", "/api/status?token=" + token, {}, 403, "操作验证失败"},
      {"GET", "/api/review/list?page=1&token=" + token, {}, 403, "操作验证失败"},
      {"GET", "/api/status/", {}, 404, "页面不存在"},
      {"GET", "/nothing", {"X-Vosket-Token: " + token}, 404, "页面不存在"},
      {"POST", "/api/service/stop", {}, 403, "操作验证失败"},
      {"POST", "/api/service/stop?token=" + token, {}, 403, "操作验证失败"},
      {"POST",
       "/api/service/stop?token=" + token,
       {"X-Vosket-Token: " + token},
       403,
       "操作验证失败"},
      {"POST", "/api/backend/restart", {"X-Vosket-Token: 令牌"}, 403, "操作验证失败"},
      {"PUT", "/health", {"X-Vosket-Token: " + token}, 501, ""},
  };
  for (const auto& item : cases) {
    std::string request = item.method + " " + item.target + " HTTP/1.0\r\n";
    for (const auto& line : item.headers) {
      request += line + "\r\n";
    }
    const auto reply = testing::raw_http(port(), request + "\r\n");
    EXPECT_EQ(reply.status, item.status) << item.method << " " << item.target;
    if (!item.error.empty()) {
      EXPECT_EQ(body_of(reply), (Json{{"error", item.error}})) << item.method << " " << item.target;
    }
  }
  EXPECT_FALSE(markers_left());
}

// Sends `request` on a new connection and gives the reply, or status 0 when none has begun
// within `limit`.
RawReply reply_within(int port, const std::string& request, std::chrono::seconds limit) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
    if (fd >= 0) {
      ::close(fd);
    }
    return {};
  }
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) {
    ::close(fd);
    return {};
  }
  return testing::read_reply(fd);
}

// /health and a request with the token both begin their answers within `limit`.
void expect_health_and_status_within(int port, const std::string& token_header,
                                     std::chrono::seconds limit) {
  EXPECT_EQ(reply_within(port, "GET /health HTTP/1.0\r\n\r\n", limit).status, 200);
  EXPECT_EQ(
      reply_within(port, "GET /api/status HTTP/1.0\r\n" + token_header + "\r\n\r\n", limit).status,
      200);
}

// Connections that send nothing, which anyone on the machine can open without a token,
// cannot starve the API: under a descriptor limit far below their number, /health and a
// request with the token are still answered, and the idle connections are dropped. The API
// runs in a child with its own limit; this process only holds the other ends.
TEST_F(ApiProcess, IdleConnectionsCannotStarveTheApiUnderALowDescriptorLimit) {
  constexpr std::size_t kIdle = 300;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kIdle + 200) {
    // Raising the soft limit toward the hard one takes nothing from anyone.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kIdle + 400);
    if (limit.rlim_cur < kIdle + 200 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      GTEST_SKIP() << "this process may not hold " << kIdle << " connections";
    }
  }
  start_api({}, testing::shell_launcher("ulimit -n 96"));
  std::vector<int> idle;
  for (std::size_t count = 0; count < kIdle; ++count) {
    const int fd = testing::connect_loopback(port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Generous limits, far above what serving takes, yet below the 30 s in which a request
  // head must arrive: without room kept, nothing is answered before idle ones time out.
  expect_health_and_status_within(port(), token_header(), 25s);
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(idle.begin(), idle.end(), [](int fd) {
          pollfd entry{fd, POLLIN, 0};
          char byte = 0;
          return ::poll(&entry, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
        });
      },
      25s))
      << "connections that sent nothing are dropped";
  for (const int fd : idle) {
    ::close(fd);
  }
  EXPECT_FALSE(children_.back().poll().has_value()) << testing::read_file(root_ / "err.log");
}

// More clients than the API has places ask for a large video and never read it, the way a
// stalled player or a hostile local program would: /health and a request with the token are
// still answered promptly, because a reply nobody reads gives its place to a newcomer.
TEST_F(ApiProcess, ClientsThatNeverReadCannotSilenceTheApi) {
  constexpr std::size_t kReaders = 24;  // 21 places under this descriptor limit
  start_api({}, testing::shell_launcher("ulimit -n 96"));
  const fs::path video = configured_path("recordings") / "pile.mp4";
  testing::write_file(video, "");
  fs::resize_file(video, 64 << 20);  // sparse: larger than any socket buffers hold
  const std::string request = "GET /api/media?" +
                              http_client::encode_query({{"path", video.string()}}) +
                              " HTTP/1.0\r\n" + token_header() + "\r\n\r\n";
  std::vector<int> readers;
  for (std::size_t count = 0; count < kReaders; ++count) {
    const int fd = testing::connect_loopback(port());
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    readers.push_back(fd);
  }
  // Far above what serving takes; without a place given up, nothing is answered at all while
  // the readers stay connected.
  expect_health_and_status_within(port(), token_header(), 20s);
  for (const int fd : readers) {
    ::close(fd);
  }
  EXPECT_FALSE(children_.back().poll().has_value()) << testing::read_file(root_ / "err.log");
}

TEST_F(ApiProcess, WritesPassTheMarkerAndFreezeGatesAndLeaveNoMarker) {
  start_api();
  struct Case {
    std::string stop_content;  // "" = no update.stop
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"", "/api/open-nothing", 404, "不支持的操作"},
      {"", "/api/account/unknown", 400, "不支持的账号写入操作"},
      {"installer-update-v1\n", "/api/open-nothing", 409,
       "客户端正在准备安全更新，暂不接受新的本地任务"},
      {"installer-update-v1", "/api/open-nothing", 404, "不支持的操作"},
      {"installer-update-v1\n\n", "/api/open-nothing", 404, "不支持的操作"},
  };
  for (const auto& item : cases) {
    fs::remove(runtime() / "update.stop");
    if (!item.stop_content.empty()) {
      testing::write_file(runtime() / "update.stop", item.stop_content);
    }
    const auto reply = http_post(port(), item.target, "{}", {token_header()});
    EXPECT_EQ(reply.status, item.status) << item.target;
    EXPECT_EQ(body_of(reply), (Json{{"error", item.error}})) << item.target;
    EXPECT_FALSE(markers_left()) << item.target;
  }
  fs::remove(runtime() / "update.stop");

  // An untrusted marker folder: writes refuse, the idle check cannot answer, no restart.
  testing::write_file(markers() / "junk.txt", "not a marker");
  auto reply = http_post(port(), "/api/open-nothing", "{}", {token_header()});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(body_of(reply), (Json{{"error", "本地操作安全状态不可用，请重启客户端后再试"}}));
  reply = http_get(port(), "/api/update-status");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(body_of(reply), (Json{{"status", "error"}, {"activity", "unknown"}}));
  EXPECT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 500);
  EXPECT_EQ(http_get(port(), "/health").status, 200);
}

TEST_F(ApiProcess, RestartOnlyWhenIdleAndTheNextStartClearsTheDeadGeneration) {
  auto& first = start_api();
  const Json first_api = api_;
  const fs::path session = configured_path("recordings") / "主播" / "2026-12-14" / "s1";
  fs::create_directories(session);
  testing::write_file(session / "session.json", R"({"status": " RECORDING "})");
  // A session left saying it records, with no monitor of ours recording it, keeps nothing busy
  // (the restart guard's table holds the recording rooms); work still under way in another
  // process does.
  EXPECT_EQ(body_of(http_get(port(), "/api/update-status")).at("activity"), "idle");
  const fs::path under_way =
      update_protocol::begin_api_mutation(runtime(), ::getpid(), std::string(32, 'e'));
  auto reply = http_post(port(), "/api/backend/restart", "", {token_header()});
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(body_of(reply), (Json{{"error", "后台仍在录制或处理任务，为保护用户数据已拒绝重启"}}));
  EXPECT_EQ(body_of(http_get(port(), "/api/update-status")).at("activity"), "busy");

  fs::remove(under_way);
  testing::write_file(session / "session.json", R"({"status": "completed"})");
  reply = http_post(port(), "/api/backend/restart", "", {token_header()});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body_of(reply), (Json{{"message", "后台接口正在安全重启"},
                                  {"boot_nonce", first_api.at("boot_nonce")}}));
  EXPECT_EQ(wait_exit(first), 0);

  // A marker the dead generation left behind is cleared by the next start; one of another,
  // still running process stays.
  const fs::path stale =
      update_protocol::begin_api_mutation(runtime(), first_api.at("pid").get<long long>(),
                                          first_api.at("boot_nonce").get<std::string>());
  const fs::path foreign = update_protocol::begin_api_mutation(runtime(), ::getpid(),
                                                               "ffffffffffffffffffffffffffffffff");
  start_api();
  EXPECT_NE(api_.at("boot_nonce"), first_api.at("boot_nonce"));
  EXPECT_NE(api_.at("token"), first_api.at("token"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(body_of(http_get(port(), "/api/update-status")).at("activity"), "busy");
}

TEST_F(ApiProcess, PreviousApiJsonThatCannotBeReadCountsAsEmptyButABadPidStopsTheStart) {
  fs::create_directories(runtime());
  for (const char* previous : {"not json", "[1, 2]", R"({"boot_nonce": 7})"}) {
    testing::write_file(runtime() / "api.json", previous);
    auto& child = start_api();
    EXPECT_EQ(http_get(port(), "/health").status, 200) << previous;
    child.kill();
    child.wait();
  }
  testing::write_file(runtime() / "api.json", R"({"pid": "abc", "boot_nonce": "x"})");
  auto& child = spawn_api();
  EXPECT_EQ(wait_exit(child), 1);
  EXPECT_NE(log_text().find("本地操作安全状态初始化失败："), std::string::npos) << log_text();
}

TEST_F(ApiProcess, InterruptIsAnOrderlyShutdown) {
  auto& child = start_api();
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGINT), 0);
  EXPECT_EQ(wait_exit(child), 0);
  EXPECT_NE(log_text().find("工作台已关闭"), std::string::npos) << log_text();
}

TEST_F(ApiProcess, HostOutsideLoopbackStopsTheStartOutsideDesktopMode) {
  auto& first = start_api();
  first.kill();
  first.wait();
  Json config = json_text::read_file(data_ / "config.json");
  config["ui"]["host"] = "0.0.0.0";
  testing::write_file(data_ / "config.json", json_text::dump_pretty(config));
  fs::remove(runtime() / "api.json");
  auto& child = spawn_api();
  EXPECT_EQ(wait_exit(child), 1);
  EXPECT_NE(log_text().find("工作台启动失败：本地桌面接口只允许监听 localhost、127.0.0.1 或 ::1"),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(fs::exists(runtime() / "api.json"));
}

TEST_F(ApiProcess, TakenPortEndsTheStartWithStatusOne) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  auto& child = spawn_api({{"VOSKETRA_API_PORT", std::to_string(ntohs(address.sin_port))}});
  EXPECT_EQ(wait_exit(child), 1);
  ::close(blocker);
  EXPECT_NE(log_text().find("工作台启动失败：[Errno 98] Address already in use"), std::string::npos)
      << log_text();
  EXPECT_FALSE(fs::exists(runtime() / "api.json"));
}

TEST_F(ApiProcess, UnusablePortsEndTheStartWithStatusOne) {
  // 70000 and 4294985061 would wrap to other ports if narrowed.
  for (const char* port : {"abc", "-1", "70000", "4294985061"}) {
    auto& child = spawn_api({{"VOSKETRA_API_PORT", port}});
    EXPECT_EQ(wait_exit(child), 1) << port;
    EXPECT_NE(log_text().find(std::string("工作台启动失败：") + "端口"), std::string::npos) << port;
    EXPECT_FALSE(fs::exists(runtime() / "api.json")) << port;
  }
}

TEST_F(ApiProcess, PackagedRuntimeNeedsAValidSupervisorIdentity) {
  struct Case {
    std::optional<std::string> pid;
    std::string log;
  } cases[] = {
      {std::nullopt, "桌面本地 API 缺少有效 supervisor 身份"},
      {"abc", "桌面本地 API 缺少有效 supervisor 身份"},
      {"0", "桌面本地 API 的 supervisor 身份无效"},
      {" -4 ", "桌面本地 API 的 supervisor 身份无效"},
  };
  for (const auto& item : cases) {
    platform::Environment extra{{"VOSKETRA_DESKTOP", "1"}};
    if (item.pid) {
      extra["VOSKETRA_SUPERVISOR_PID"] = *item.pid;
    }
    auto& child = spawn_api(extra);
    EXPECT_EQ(wait_exit(child), 1) << item.pid.value_or("<unset>");
    EXPECT_NE(log_text().find(item.log), std::string::npos) << item.pid.value_or("<unset>");
  }
}

TEST_F(ApiProcess, SupervisorWatchEndsTheApiWhenTheLockHolderDies) {
  fs::create_directories(runtime());
  const fs::path lock = runtime() / instance_lock::kSupervisorLockName;
  platform::SpawnOptions holder_options;
  holder_options.argv = {platform::executable_path().string()};
  holder_options.environment = platform::environment_snapshot();
  (*holder_options.environment)[std::string(kHoldLockEnv)] = lock.string();
  auto holder = platform::ChildProcess::spawn(holder_options);
  ASSERT_TRUE(eventually([&] { return instance_lock::owner_pid(lock) == holder.pid(); }));

  auto& api = start_api({{"VOSKETRA_DESKTOP", "1"},
                         {"VOSKETRA_SUPERVISOR_PID", std::to_string(holder.pid())},
                         {"VOSKETRA_API_PORT", "0"}});
  EXPECT_EQ(body_of(http_get(port(), "/health")).at("supervisor_running"), true);
  EXPECT_FALSE(api.poll().has_value());

  holder.kill();
  holder.wait();
  EXPECT_EQ(wait_exit(api), 0);
  EXPECT_NE(log_text().find("supervisor 已退出或 generation 已变化，本地 API 同步关闭"),
            std::string::npos);
}

// An older version marked every clip accepted when a session passed its sample check; each
// API start undoes that once, before it answers anything.
// The migration runs while /health already answers; every other request waits for it.
TEST_F(ApiProcess, StartUndoesAnOlderBatchAcceptanceBeforeAnsweringMoreThanLiveness) {
  auto& first = start_api();
  const fs::path session = configured_path("recordings") / "主播" / "2026-12-14" / "s1";
  const fs::path final_dir = session / "clips" / "segment_0001" / "final";
  fs::create_directories(final_dir);
  constexpr std::string_view kPassedAt = "2026-12-14T21:00:00+08:00";
  testing::write_file(session / "session.json", R"({"status": "completed"})");
  testing::write_file(
      session / "session_acceptance.json",
      json_text::dump_pretty(
          {{"status", "passed"}, {"completed_at", kPassedAt}, {"accepted_videos", 1}}));
  testing::write_file(final_dir / "clip_001_final.json", "{}");
  testing::write_file(final_dir / "clip_001_final.review.json",
                      json_text::dump_pretty({{"status", "accepted"}, {"updated_at", kPassedAt}}));
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);

  start_api();
  EXPECT_EQ(http_get(port(), "/health").status, 200);
  EXPECT_EQ(http_get(port(), "/api/update-status").status, 200);
  EXPECT_FALSE(fs::exists(final_dir / "clip_001_final.review.json"));
  EXPECT_TRUE(fs::exists(final_dir / "clip_001_final.review.auto-accepted-backup.json"));
  const Json state = json_text::read_file(session / "session_acceptance.json");
  EXPECT_EQ(state.at("migrated_from_batch_acceptance"), true);
  EXPECT_FALSE(state.contains("accepted_videos"));
  // Said once, by the start that restored something; the first start had nothing to restore.
  constexpr std::string_view kRestored = "已恢复旧版自动通过状态：1场，1条成片重新待验收";
  EXPECT_TRUE(eventually([&] { return log_text().find(kRestored) != std::string::npos; }))
      << log_text();
  const std::string log = log_text();
  EXPECT_EQ(log.find(kRestored), log.rfind(kRestored));
  EXPECT_EQ(log.find("已恢复旧版自动通过状态：0场"), std::string::npos);
}

// Whether the process `pid` has a thread of that name (as the kernel keeps it).
bool has_thread_named(platform::ProcessId pid, std::string_view name) {
  std::error_code error;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (auto task = fs::directory_iterator(tasks, error); !error && task != fs::directory_iterator();
       task.increment(error)) {
    if (testing::read_file(task->path() / "comm") == std::string(name) + "\n") {
      return true;
    }
  }
  return false;
}

// Leaves a file at `path` last modified `age` ago.
fs::path leave_file(const fs::path& path, std::chrono::minutes age) {
  testing::write_file(path, "{");
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  return path;
}

fs::path temporary_of(const fs::path& target) {
  return target.parent_path() / platform::unique_temp_name(target.filename().string());
}

// Once the first snapshot has been answered, an API that has ended the sweep of its writers'
// leftovers: `sentinel` (an old temporary of the data root) is gone and the sweep's thread too.
// The sweep runs at the lowest priority, so on busy cores it waits its turn for long.
bool swept(const platform::ChildProcess& api, const fs::path& sentinel) {
  return testing::eventually(
      [&] {
        return !fs::exists(sentinel) &&
               !has_thread_named(api.pid(), local_api_leftovers::kThreadName);
      },
      2min);
}

// Writers killed between creating their temporary and renaming it leave it behind; once the
// first snapshot has been answered, a new API removes those older than any write wherever its
// writers write, and leaves fresh ones and every file of the seller's named like one alone.
TEST_F(ApiProcess, AfterTheFirstSnapshotRemovesEveryWritersOldLeftoverTemporaries) {
  auto& first = start_api();
  Json config = json_text::read_file(data_ / "config.json");
  const fs::path vocabulary = config.at("correction").at("learned_vocabulary_file");
  // The learned corrections moved to the seller's home folder.
  const fs::path home = root_ / "home";
  config["correction"]["learned_vocabulary_file"] = (home / "词库.json").string();
  testing::write_file(data_ / "config.json", config.dump(2));
  const fs::path recordings = configured_path("recordings");
  const fs::path imports = config.at("paths").contains("imports")
                               ? configured_path("imports")
                               : recordings / utils::kImportsFolderName;
  const fs::path session = recordings / "主播" / "2026-12-14" / "s1";
  const fs::path final_dir = session / "clips" / "segment_0001" / "final";
  const fs::path published = configured_path("outputs") / "口红" / "2026-12-14" / "s1";
  const std::vector<fs::path> targets = {
      data_ / "config.json",
      home / "词库.json",
      vocabulary,
      vocabulary.parent_path() / "correction_observations.json",
      data_ / account_session::kSecureDirName / account_session::kSessionFileName,
      runtime() / "api.json",
      runtime() / account_config_sync::kStateFileName,
      runtime() / "monitor_health.json",
      configured_path("logs") / "last_stream_check.json",
      session / "session.json",
      final_dir / "clip_001_final.json",
      published / "segment_0001_clip_001_final.mp4",
  };
  std::vector<fs::path> old_leftovers;
  for (const fs::path& target : targets) {
    old_leftovers.push_back(leave_file(temporary_of(target), 60min));
  }
  const std::vector<fs::path> kept = {
      leave_file(temporary_of(runtime() / "api.json"), 1min),
      leave_file(temporary_of(session / "session.json"), 1min),
      leave_file(data_ / ".config.json.zzzz.tmp", 60min),
      leave_file(data_ / (".config.json." + std::string(32, 'z') + ".tmp"), 60min),
      leave_file(session / "notes.tmp", 60min),
      leave_file(temporary_of(home / "report.docx"), 60min),
      leave_file(temporary_of(home / "工作" / "report.docx"), 60min),
      leave_file(temporary_of(configured_path("outputs") / "manifest.json"), 60min),
      leave_file(temporary_of(published / "剪辑.mp4"), 60min),
      leave_file(temporary_of(imports / "直播.mp4"), 60min),
  };
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);

  auto& api = start_api();
  // Liveness and the start-up work come first; the sweep waits for the first snapshot.
  EXPECT_EQ(http_get(port(), "/health").status, 200);
  EXPECT_EQ(http_get(port(), "/api/update-status").status, 200);  // after the start-up work
  // (The start's own configuration writer takes config.json's, under its write lock.)
  for (std::size_t index = 1; index < old_leftovers.size(); ++index) {
    EXPECT_TRUE(fs::exists(old_leftovers[index]))
        << "swept before the first snapshot: " << old_leftovers[index];
  }
  ASSERT_EQ(http_get(port(), "/api/status", {token_header()}).status, 200);
  EXPECT_TRUE(swept(api, old_leftovers.back()));
  for (const fs::path& leftover : old_leftovers) {
    EXPECT_FALSE(fs::exists(leftover)) << leftover;
  }
  for (const fs::path& file : kept) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
}

// A hostile neighbour swaps a recordings folder for a link to an outside folder of old
// temporaries, back and forth, while new APIs sweep: over ten starts nothing outside goes.
TEST_F(ApiProcess, TheSweepNeverFollowsAFolderSwappedForALink) {
  auto& first = start_api();
  const fs::path anchor = configured_path("recordings") / "主播";
  const fs::path outside = root_ / "outside";
  std::vector<fs::path> outside_files;
  for (int index = 0; index < 200; ++index) {
    outside_files.push_back(
        leave_file(temporary_of(outside / ("session" + std::to_string(index) + ".json")), 60min));
  }
  leave_file(temporary_of(anchor / "2026-12-14" / "s1" / "session.json"), 60min);
  fs::create_directory_symlink(outside, anchor / "link");
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);

  testing::FolderSwapper swapper(anchor / "2026-12-14", anchor / "link");
  for (int start = 0; start < 10; ++start) {
    const fs::path sentinel = leave_file(temporary_of(data_ / "desktop-settings.json"), 60min);
    auto& api = start_api();
    ASSERT_EQ(http_get(port(), "/api/status", {token_header()}).status, 200);
    ASSERT_TRUE(swept(api, sentinel)) << "start " << start;
    ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
    EXPECT_EQ(wait_exit(api), 0);
  }
  EXPECT_GT(swapper.stop(), 0);
  std::size_t removed_outside = 0;
  for (const fs::path& file : outside_files) {
    removed_outside += fs::exists(file) ? 0 : 1;
  }
  EXPECT_EQ(removed_outside, 0u);
}

// The same neighbour swaps the recordings folder itself for a link to an outside folder of old
// temporaries while new APIs sweep: over ten starts nothing outside goes.
TEST_F(ApiProcess, TheSweepNeverFollowsTheRecordingsFolderSwappedForALink) {
  auto& first = start_api();
  const fs::path recordings = configured_path("recordings");
  const fs::path outside = root_ / "outside";
  std::vector<fs::path> outside_files;
  for (int index = 0; index < 200; ++index) {
    outside_files.push_back(
        leave_file(temporary_of(outside / ("session" + std::to_string(index) + ".json")), 60min));
  }
  fs::create_directories(recordings);
  fs::create_directory_symlink(outside, recordings.parent_path() / "link");
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);

  long swaps = 0;
  for (int start = 0; start < 10; ++start) {
    const fs::path sentinel = leave_file(temporary_of(data_ / "desktop-settings.json"), 60min);
    auto& api = start_api();
    testing::FolderSwapper swapper(recordings, recordings.parent_path() / "link");
    ASSERT_EQ(http_get(port(), "/api/status", {token_header()}).status, 200);
    ASSERT_TRUE(swept(api, sentinel)) << "start " << start;
    swaps += swapper.stop();
    ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
    EXPECT_EQ(wait_exit(api), 0);
  }
  EXPECT_GT(swaps, 0);
  std::size_t removed_outside = 0;
  for (const fs::path& file : outside_files) {
    removed_outside += fs::exists(file) ? 0 : 1;
  }
  EXPECT_EQ(removed_outside, 0u);
}

// The same neighbour swaps each folder between the data root and the files the sweep removes
// for a link to an outside folder of old temporaries, back and forth, while new APIs sweep: over
// ten starts per folder nothing outside goes, and the data root's own temporary still does.
TEST_F(ApiProcess, TheSweepNeverFollowsAnyFolderOnTheWaySwappedForALink) {
  auto& first = start_api();
  const fs::path session = configured_path("recordings") / "主播" / "2026-12-14" / "s1";
  const fs::path folders[] = {runtime(), configured_path("logs"), data_ / "exports",
                              session.parent_path(), session};
  for (const fs::path& folder : folders) {
    leave_file(temporary_of(folder / "session.json"), 60min);
  }
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);

  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    const fs::path outside = root_ / "outside" / folder.filename();
    std::vector<fs::path> outside_files;
    for (int index = 0; index < 200; ++index) {
      outside_files.push_back(
          leave_file(temporary_of(outside / ("session" + std::to_string(index) + ".json")), 60min));
    }
    const fs::path link = folder.parent_path() / "swapped-in";
    fs::create_directory_symlink(outside, link);
    long swaps = 0;
    for (int start = 0; start < 10; ++start) {
      const fs::path sentinel = leave_file(temporary_of(data_ / "desktop-settings.json"), 60min);
      auto& api = start_api();
      testing::FolderSwapper swapper(folder, link);
      ASSERT_EQ(http_get(port(), "/api/status", {token_header()}).status, 200)
          << "start " << start << ", exit " << api.poll().has_value() << "\n"
          << testing::read_file(root_ / "err.log") << log_text();
      ASSERT_TRUE(swept(api, sentinel)) << "start " << start;
      swaps += swapper.stop();
      ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
      EXPECT_EQ(wait_exit(api), 0);
    }
    EXPECT_GT(swaps, 0);
    std::size_t removed_outside = 0;
    for (const fs::path& file : outside_files) {
      removed_outside += fs::exists(file) ? 0 : 1;
    }
    EXPECT_EQ(removed_outside, 0u);
    fs::remove(link);
  }
}

// A neighbour swaps the runtime folder for a link to an empty folder, back and forth, from
// before each of ten APIs starts: each makes, examines and restricts its marker folder through
// the runtime folder it holds, so none ends for a folder that its path no longer names.
TEST_F(ApiProcess, StartsWhileItsRuntimeFolderIsSwappedForALink) {
  auto& first = start_api();
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);
  const fs::path twin = root_ / "outside" / "runtime";
  const fs::path link = data_ / "swapped-in";
  fs::create_directories(twin);
  fs::create_directory_symlink(twin, link);
  long swaps = 0;
  for (int start = 0; start < 10; ++start) {
    for (const auto& entry : fs::directory_iterator(twin)) {
      fs::remove_all(entry.path());
    }
    testing::FolderSwapper swapper(runtime(), link);
    auto& api = spawn_api();
    // The handshake lands in whichever folder the runtime path named at that moment.
    Json record = Json::object();
    testing::eventually(
        [&] {
          for (const fs::path& folder : {runtime(), link}) {
            if (Json found = testing::read_api_json(folder);
                found.value("pid", -1LL) == api.pid()) {
              record = std::move(found);
              return true;
            }
          }
          return api.poll().has_value();
        },
        2min);
    ASSERT_EQ(record.value("pid", -1LL), api.pid())
        << "start " << start << "\n"
        << testing::read_file(root_ / "err.log") << log_text();
    const std::string token = "X-Vosket-Token: " + record.at("token").get<std::string>();
    const int api_port = record.at("port").get<int>();
    EXPECT_EQ(http_get(api_port, "/api/status", {token}).status, 200) << "start " << start;
    swaps += swapper.stop();
    ASSERT_EQ(http_post(api_port, "/api/backend/restart", "", {token}).status, 200);
    EXPECT_EQ(wait_exit(api), 0);
  }
  EXPECT_GT(swaps, 0);
}

// A twin of `folder` outside (a copy, so an API reading through a link to it still answers),
// with old temporaries where the sweep would look: in the folder, its runtime and logs folders
// and a recordings session. Returns the temporaries.
std::vector<fs::path> outside_twin(const fs::path& folder, const fs::path& twin) {
  fs::create_directories(twin.parent_path());
  fs::copy(folder, twin, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  std::vector<fs::path> files;
  for (const fs::path& below :
       {fs::path(), fs::path("runtime"), fs::path("logs"), fs::path("recordings/主播/s1")}) {
    for (const char* target : {"desktop-settings.json", "api.json", "session.json"}) {
      files.push_back(leave_file(temporary_of(twin / below / target), 60min));
    }
  }
  return files;
}

// A hostile neighbour swaps the data root or the media root for a link to an outside twin full
// of old temporaries, back and forth, while each of ten new APIs answers its first snapshot:
// the sweep starts from folders held before it, so nothing outside goes.
TEST_F(ApiProcess, TheSweepNeverFollowsARootSwappedForALinkWhileTheFirstSnapshotIsAnswered) {
  auto& first = start_api();
  const fs::path media = configured_path("recordings").parent_path();
  const struct {
    const char* name;
    fs::path swapped;
    fs::path sentinel_folder;  // out of the swap's reach
  } cases[] = {
      {"the data root", data_, configured_path("recordings") / "主播" / "s0"},
      {"the media root", media, data_},
  };
  fs::create_directories(cases[0].sentinel_folder);
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);

  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const fs::path twin = root_ / "outside" / item.swapped.filename();
    const std::vector<fs::path> outside_files = outside_twin(item.swapped, twin);
    const fs::path link = item.swapped.parent_path() / "swapped-in";
    fs::create_directory_symlink(twin, link);
    long swaps = 0;
    for (int start = 0; start < 10; ++start) {
      const fs::path sentinel =
          leave_file(temporary_of(item.sentinel_folder / "desktop-settings.json"), 60min);
      auto& api = start_api();
      testing::FolderSwapper swapper(item.swapped, link);
      EXPECT_TRUE(testing::eventually(
          [&] { return http_get(port(), "/api/status", {token_header()}).status == 200; }));
      EXPECT_TRUE(swept(api, sentinel)) << "start " << start;
      swaps += swapper.stop();
      ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
      EXPECT_EQ(wait_exit(api), 0);
    }
    EXPECT_GT(swaps, 0);
    std::size_t removed_outside = 0;
    for (const fs::path& file : outside_files) {
      removed_outside += fs::exists(file) ? 0 : 1;
    }
    EXPECT_EQ(removed_outside, 0u);
    fs::remove(link);
  }
}

// The data root swapped for a link to an outside twin once the API has started: its sweep passes
// the data root over, sweeps the media root, and says so in its own log, not the twin's.
TEST_F(ApiProcess, ADataRootThatHasBecomeALinkIsNotSweptAndTheLogSaysSoInside) {
  auto& first = start_api();
  const fs::path sentinel_folder = configured_path("recordings") / "主播" / "s0";
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(first), 0);
  const fs::path twin = root_ / "outside" / "data";
  const std::vector<fs::path> outside_files = outside_twin(data_, twin);
  const fs::path inside = leave_file(temporary_of(data_ / "desktop-settings.json"), 60min);
  const fs::path sentinel =
      leave_file(temporary_of(sentinel_folder / "desktop-settings.json"), 60min);
  const fs::path link = root_ / "swapped-in";
  fs::create_directory_symlink(twin, link);

  auto& api = start_api();
  const auto exchange = [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, data_.c_str(), AT_FDCWD, link.c_str(),
                     RENAME_EXCHANGE) == 0;
  };
  ASSERT_TRUE(exchange());
  const int status = http_get(port(), "/api/status", {token_header()}).status;
  const bool sweep_ended = swept(api, sentinel);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(sweep_ended);

  EXPECT_TRUE(fs::exists(inside));
  for (const fs::path& file : outside_files) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  const std::string skipped =
      "遗留临时文件清理跳过了已被链接或其他文件夹替换的目录：" + data_.string();
  EXPECT_NE(log_text().find(skipped), std::string::npos) << log_text();
  EXPECT_EQ(testing::read_file(twin / "logs" / "vosket.log").find(skipped), std::string::npos);
}

// An API whose data and media roots lie on a small file system of its own (a tmpfs mounted
// in a private mount namespace, so nothing of the machine's changes). This process reaches
// that file system through the API process's view of it, /proc/<pid>/root.
class FullDisk : public ApiProcess {
 protected:
  void SetUp() override {
    if (!testing::private_mounts_work(root_ / "probe")) {
      GTEST_SKIP() << "no private mounts here (unshare -rm with a tmpfs)";
    }
    fs::create_directories(disk_);
    auto& child = spawn_api({{"VOSKETRA_DATA_ROOT", (disk_ / "data").string()},
                             {"VOSKETRA_MEDIA_ROOT", (disk_ / "media").string()},
                             {"VOSKETRA_TEST_DISK", disk_.string()}},
                            {"unshare", "-rm", "/bin/sh", "-c",
                             "mount -t tmpfs -o size=16m tmpfs \"$VOSKETRA_TEST_DISK\" && "
                             "mkdir -p \"$VOSKETRA_DATA_ROOT\" && exec \"$0\" \"$@\""});
    view_ = fs::path("/proc") / std::to_string(child.pid()) / "root";
    std::error_code denied;
    fs::directory_iterator{view_, denied};
    if (denied) {
      GTEST_SKIP() << "the API's own view of its files cannot be read here: " << denied.message();
    }
    api_ = testing::wait_for_api_json(seen(disk_ / "data" / "runtime"), child);
    ASSERT_EQ(api_.value("pid", -1LL), child.pid()) << testing::read_file(root_ / "err.log");
  }

  // `path` as the API process sees it.
  fs::path seen(const fs::path& path) const { return view_ / path.relative_path(); }

  // Fills the file system but for `spare` bytes (rounded to its pages).
  void fill_leaving(std::uintmax_t spare) {
    const fs::path filler = seen(disk_ / "filler");
    {
      std::ofstream out(filler, std::ios::binary | std::ios::app);
      const std::string block(1 << 20, '\0');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    const std::string small(4096, '\0');
    for (;;) {
      std::ofstream out(filler, std::ios::binary | std::ios::app);
      if (!out.write(small.data(), static_cast<std::streamsize>(small.size())).flush()) {
        break;
      }
    }
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > spare ? size - spare : 0);
  }

  // Every file with content on the small disk (but the filler and the logs) with its digest,
  // and every temporary file (a name starting with ".") whatever its size. Folders and empty
  // files do not count: reading the task list creates its empty database, as it always does.
  std::map<std::string, std::string> disk_state() const {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(seen(disk_))) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name == "filler" || name.ends_with(".log")) {
        continue;
      }
      if (entry.file_size() > 0 || name.starts_with(".")) {
        state[entry.path().string()] = digest::sha256_hex(testing::read_file(entry.path()));
      }
    }
    return state;
  }

  RawReply post(const std::string& path, const Json& body) const {
    return http_post(port(), path, body.dump(), {token_header()});
  }

  fs::path disk_ = root_ / "disk";
  fs::path view_;
};

// A full or nearly full disk is said to be one, in Chinese, with what to do, for writes of
// settings and for the support export alike; nothing on disk changes, and once space is
// freed the same request works without a restart.
TEST_F(FullDisk, WritesSayTheDiskIsFullAndChangeNothing) {
  const Json anchor = {{"name", "主播甲"}, {"room_id", "123456"}};
  const Json disk_full = {{"error", "磁盘空间不足，请清理后重试"}};
  const auto before = disk_state();
  for (const std::uintmax_t spare : {std::uintmax_t{0}, std::uintmax_t{4096}}) {
    fill_leaving(spare);
    for (const std::string route : {"/api/settings/anchor", "/api/diagnostics/export"}) {
      const auto reply = post(route, route == "/api/settings/anchor" ? anchor : Json::object());
      EXPECT_EQ(reply.status, 503) << spare << " " << route << " " << reply.body;
      EXPECT_EQ(body_of(reply), disk_full) << spare << " " << route;
    }
    if (spare == 0) {
      // Not even the announcement of a write fits (the unknown route writes nothing itself).
      const auto reply = post("/api/open-nothing", Json::object());
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_EQ(body_of(reply), disk_full);
    }
    EXPECT_EQ(disk_state(), before) << "left " << spare << " bytes";
  }
  fs::remove(seen(disk_ / "filler"));
  const auto saved = post("/api/settings/anchor", anchor);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(disk_state(), before);
}

class MediaRoute : public ApiProcess {
 protected:
  void SetUp() override {
    start_api();
    recordings_ = configured_path("recordings");
    outputs_ = configured_path("outputs");
    fs::create_directories(recordings_ / "a" / "2026-12-14" / "s1");
    fs::create_directories(outputs_ / "cat");
    fs::create_directories(root_ / "outside");
    small_ = recordings_ / "a" / "2026-12-14" / "s1" / "preview.mp4";
    testing::write_file(small_, "0123456789");
  }
  static std::string encoded(const std::string& text) {
    std::string escaped_text;
    for (const unsigned char c : text) {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
      escaped_text += escaped;
    }
    return escaped_text;
  }
  RawReply media(const fs::path& file, const std::vector<std::string>& headers = {}) const {
    const std::string target = "/api/media?path=" + encoded(file.string());
    auto all = headers;
    all.push_back(token_header());
    return http_get(port(), target, all);
  }

  fs::path recordings_, outputs_, small_;
};

TEST_F(MediaRoute, AnswersRangesOfASmallFile) {
  struct Case {
    std::string range;  // "" = no Range header
    int status;
    std::string body;
    std::string content_range;  // "" = none
  } cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=3-999", 206, "3456789", "bytes 3-9/10"},
      {"Bytes=0-1", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=8-2", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 416, "", "bytes */10"},
  };
  for (const auto& item : cases) {
    const auto reply =
        media(small_, item.range.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{"Range: " + item.range});
    EXPECT_EQ(reply.status, item.status) << item.range;
    EXPECT_EQ(reply.body, item.body) << item.range;
    if (item.status == 416) {
      EXPECT_EQ(reply.header_names(), std::vector<std::string>{"Content-Range"}) << item.range;
      EXPECT_EQ(reply.header("Content-Range"), item.content_range);
      continue;
    }
    std::vector<std::string> expected{"Content-Type", "Accept-Ranges", "Content-Length"};
    if (item.status == 206) {
      expected.push_back("Content-Range");
      EXPECT_EQ(reply.header("Content-Range"), item.content_range) << item.range;
    }
    expected.push_back("Cache-Control");
    EXPECT_EQ(reply.header_names(), expected) << item.range;
    EXPECT_EQ(reply.header("Content-Type"), "video/mp4");
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(item.body.size())) << item.range;
  }

  const fs::path empty = outputs_ / "cat" / "EMPTY.MP4";
  testing::write_file(empty, "");
  const auto whole = media(empty);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "0");
  EXPECT_EQ(media(empty, {"Range: bytes=0-"}).status, 416);
}

// The address the shell hands the page: its credential opens its one path, ranges included,
// and nothing else: not another file, not after it expires, not another route.
TEST_F(MediaRoute, SignedAddressOpensItsOnePathOnly) {
  const std::string token = api_.at("token").get<std::string>();
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const auto address = [&](const std::string& route, const fs::path& signed_path,
                           const fs::path& asked_path, long long expires) {
    return route + "?path=" + encoded(asked_path.string()) + "&expires=" + std::to_string(expires) +
           "&signature=" + media_credential::sign(token, signed_path.string(), expires);
  };
  const long long later = now + 3600;
  const fs::path other = recordings_ / "a" / "2026-12-14" / "s1" / "other.mp4";
  testing::write_file(other, "other");

  const auto whole = http_get(port(), address("/api/media", small_, small_, later));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  const auto part =
      http_get(port(), address("/api/media", small_, small_, later), {"Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");

  const std::string refused[] = {
      address("/api/media", small_, other, later),                  // another file
      address("/api/media", small_, small_, now - 1),               // expired
      address("/api/media", small_, small_, now + 30 * 24 * 3600),  // beyond any address's life
      address("/api/media", small_, small_, later) + "0",           // altered
      address("/api/media", small_, small_, later) + "&token=" + token,
      address("/api/status", small_, small_, later),  // the credential is the media route's
      address("/api/review/list", small_, small_, later),
  };
  for (const auto& target : refused) {
    const auto reply = http_get(port(), target);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(body_of(reply), (Json{{"error", "操作验证失败"}})) << target;
  }
  // A new API generation (a new token) voids every address handed out before.
  const std::string before = address("/api/media", small_, small_, later);
  ASSERT_EQ(http_post(port(), "/api/backend/restart", "", {token_header()}).status, 200);
  EXPECT_EQ(wait_exit(children_.back()), 0);
  start_api();
  EXPECT_EQ(http_get(port(), before).status, 403);
}

TEST_F(MediaRoute, RefusesFilesOutsideTheRootsAndOtherKinds) {
  testing::write_file(root_ / "outside" / "secret.mp4", "secret");
  fs::create_symlink(root_ / "outside" / "secret.mp4", outputs_ / "cat" / "link.mp4");
  fs::create_symlink(root_ / "outside", recordings_ / "a" / "escape");
  testing::write_file(recordings_ / "a" / "2026-12-14" / "s1" / "segment_0001.mkv", "mkv");
  const fs::path refused[] = {
      outputs_ / "cat" / "link.mp4",
      recordings_ / "a" / "escape" / "secret.mp4",
      recordings_ / "a" / "missing" / ".." / "escape" / "secret.mp4",
      root_ / "outside" / "secret.mp4",
      root_ / "outside" / ".." / "outside" / "secret.mp4",
      recordings_ / "a" / "2026-12-14" / "s1" / "segment_0001.mkv",
      recordings_ / "a" / "2026-12-14" / "s1",
      recordings_ / "a" / "missing.mp4",
      "",
  };
  for (const auto& path : refused) {
    const auto reply = media(path);
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(body_of(reply), (Json{{"error", "视频文件无效"}})) << path;
  }
  // Reaching into the roots through ".." from outside is judged by where it lands.
  const auto inside =
      media(root_ / "outside" / ".." / "media" / fs::relative(small_, root_ / "media"));
  EXPECT_EQ(inside.body, "0123456789");
}

// A video the system will not open for the API (no read permission) is said in words, never
// with the system's text. Root reads every file whatever its mode, so the API runs here without
// that privilege.
TEST_F(MediaRoute, AVideoTheSystemWillNotOpenIsSaidInWords) {
  if (::geteuid() == 0) {
    ASSERT_TRUE(children_.back().kill());
    children_.back().wait();
    start_api({}, {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  }
  fs::permissions(small_, fs::perms::none);
  const auto reply = media(small_);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply), (Json{{"error", "无法读取视频文件"}}));
}

TEST_F(MediaRoute, RealMp4SurvivesWholeAndRangedDownloads) {
  const fs::path video = outputs_ / "cat" / "clip_001_final.MP4";
  platform::SpawnOptions ffmpeg;
  ffmpeg.argv = {"ffmpeg",  "-v",          "error",     "-y",
                 "-f",      "lavfi",       "-i",        "testsrc2=size=640x480:rate=25",
                 "-f",      "lavfi",       "-i",        "sine=frequency=440",
                 "-t",      "4",           "-c:v",      "libx264",
                 "-preset", "ultrafast",   "-qp",       "0",
                 "-c:a",    "aac",         "-shortest", "-f",
                 "mp4",     video.string()};
  const auto result = platform::run_capture(ffmpeg, 120s);
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string original = testing::read_file(video);
  ASSERT_GT(original.size(), 2 * 1048576u);  // several 1 MiB chunks

  const auto whole = media(video);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(original.size()));
  EXPECT_EQ(digest::sha256_hex(whole.body), digest::sha256_hex(original));

  // The way a video element seeks: consecutive ranges, the last one open-ended.
  std::string assembled;
  const std::size_t step = 1048576 + 12345;
  for (std::size_t start = 0; start < original.size(); start += step) {
    const std::string range =
        start + step >= original.size()
            ? "bytes=" + std::to_string(start) + "-"
            : "bytes=" + std::to_string(start) + "-" + std::to_string(start + step - 1);
    const auto part = media(video, {"Range: " + range});
    ASSERT_EQ(part.status, 206) << range;
    assembled += part.body;
  }
  EXPECT_EQ(digest::sha256_hex(assembled), digest::sha256_hex(original));
}

}  // namespace
}  // namespace vosketra
