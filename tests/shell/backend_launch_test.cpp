/*
 * Checks how the desktop shell finds, starts and watches its backend, with scripted doubles for
 * network, process and clock where timing matters. Readiness needs a health reply, the token from
 * runtime/api.json and a status reply, so tests switch a backend between ready and not ready
 * through the probe's table and that file. start_backend hands back a process, which
 * watch_backend_readiness polls until the backend is ready, the grace after an exit is over or the
 * deadline passes. The tests of starting run real shell scripts and compare exit status,
 * environment and logs.
 */
#include "desktop/shell/backend_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "support/eventually.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers by path; records what was asked.
class TableProbe : public ProbeClient {
 public:
  // A path without an entry behaves like a backend that is not listening: get throws a transport
  // error.
  std::map<std::string, HttpReply> replies;
  std::vector<std::string> asked;
  std::vector<HttpHeaders> headers;
  HttpReply get(const std::string& url, const HttpHeaders& sent) override {
    const std::string path = url.substr(url.find('/', 7));
    // Recorded before the lookup, so requests that fail are listed too.
    asked.push_back(path);
    headers.push_back(sent);
    const auto found = replies.find(path);
    if (found == replies.end()) {
      throw HttpTransportError("Couldn't connect to server");
    }
    return found->second;
  }
  // Puts back both replies that backend_ready accepts, which also undoes a bad reply set by an
  // earlier case. The token file is a separate condition and is not written here.
  void ready() {
    replies["/health"] = {200, R"({"version": "1.1.1", "supervisor_running": true})"};
    replies["/api/status"] = {200, R"({"app": {"version": "1.1.1"}})"};
  }
};

// Each state but the last is handed out once, and the last one repeats. With 68 Running and one
// Exited, polls 1 to 68 say Running and every later one Exited; an empty queue means Running.
class FakeProcess : public StartedProcess {
 public:
  std::deque<State> states;
  platform::ProcessId pid() const override { return 4242; }
  State poll() override {
    ++polls;
    if (states.size() > 1) {
      State next = states.front();
      states.pop_front();
      return next;
    }
    return states.empty() ? State(Running{}) : states.front();
  }
  platform::ExitStatus wait() override { return -1; }
  int polls = 0;
};

class BackendLaunchTest : public ::testing::Test {
 protected:
  BackendLaunchTest() {
    state_.data_root = dir_.path();
    state_.config_path = dir_ / "config.json";
    state_.media_root = dir_ / "media";
    // The port in this address is what the backend environment and the started script are expected
    // to receive as VOSKETRA_API_PORT.
    state_.api_base_url = "http://127.0.0.1:19000";
  }
  void write_token(std::string_view text) {
    testing::write_file(dir_ / "runtime" / "api.json", text);
  }
  std::string logs_suffix() const {
    return "。输出日志：" + (dir_ / "logs" / "desktop-backend.out.log").string() + "；错误日志：" +
           (dir_ / "logs" / "desktop-backend.err.log").string();
  }
  testing::TempDir dir_;
  // These variables keep the folders of the machine running the tests out of the results: a home
  // folder taken from the environment leads to a path that should not exist.
  testing::ScopedEnv no_appdata_{"APPDATA", std::nullopt};
  testing::ScopedEnv no_local_{"LOCALAPPDATA", std::nullopt};
  testing::ScopedEnv no_profile_{"USERPROFILE", std::nullopt};
  testing::ScopedEnv home_{"HOME", "/nonexistent-home"};
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", "/nonexistent-home/share"};
  DesktopState state_;
  TableProbe probe_;
};

// The texts separate three situations: no readable file yet, a file that is not valid JSON, and
// valid JSON without a non-empty string as token.
TEST_F(BackendLaunchTest, TokenReaderTexts) {
  const std::pair<std::optional<const char*>, const char*> cases[] = {
      {std::nullopt, "生产后台正在启动，请稍候"},
      {"{", "生产后台状态无效，请稍候重试"},
      {"[]", "生产后台验证信息尚未就绪"},
      {R"({"token": ""})", "生产后台验证信息尚未就绪"},
      {R"({"token": 5})", "生产后台验证信息尚未就绪"},
  };
  for (const auto& [file, text] : cases) {
    fs::remove(dir_ / "runtime" / "api.json");
    if (file) {
      write_token(*file);
    }
    try {
      read_api_token(dir_.path());
      ADD_FAILURE() << text;
    } catch (const ShellError& error) {
      EXPECT_STREQ(error.what(), text);
    }
  }
  // The window's thread reads it: what another program left in its place is never waited on.
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Opening a fifo without a writer can block, /dev/zero never ends, and 100,000 nested arrays can
  // exhaust the stack of a recursive parser. The first two read like a missing file, the third
  // like broken JSON.
  const std::pair<std::function<void(const fs::path&)>, const char*> hostile[] = {
      {[](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "生产后台正在启动，请稍候"},
      {[](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "生产后台正在启动，请稍候"},
      {[&deep](const fs::path& at) { testing::write_file(at, deep); },
       "生产后台状态无效，请稍候重试"},
  };
  for (const auto& [make, text] : hostile) {
    fs::remove(dir_ / "runtime" / "api.json");
    make(dir_ / "runtime" / "api.json");
    try {
      read_api_token(dir_.path());
      ADD_FAILURE() << text;
    } catch (const ShellError& error) {
      EXPECT_STREQ(error.what(), text);
    }
  }
  fs::remove(dir_ / "runtime" / "api.json");
  write_token(R"({"token": "t1", "port": 1})");
  EXPECT_EQ(read_api_token(dir_.path()), "t1");
  write_token(R"({"token": "t2"})");  // read afresh: a restarted API has a new token
  EXPECT_EQ(read_api_token(dir_.path()), "t2");
}

TEST_F(BackendLaunchTest, ProbeAcceptsOnlyThisVersionWithItsSupervisorAndAToken) {
  write_token(R"({"token": "tok"})");
  probe_.ready();
  EXPECT_TRUE(backend_ready(probe_, state_));
  // The status request comes last, so back() holds its headers; this is the one that must carry
  // the token.
  EXPECT_EQ(probe_.headers.back(), (HttpHeaders{{"X-Vosket-Token", "tok"}}));

  const std::pair<const char*, HttpReply> bad_health[] = {
      {"old version", {200, R"({"version": "1.1.0", "supervisor_running": true})"}},
      {"no supervisor", {200, R"({"version": "1.1.1", "supervisor_running": false})"}},
      {"truthy supervisor", {200, R"({"version": "1.1.1", "supervisor_running": 1})"}},
      {"status 503", {503, R"({"version": "1.1.1", "supervisor_running": true})"}},
      {"not json", {200, "ok"}},
      {"not an object", {200, "[]"}},
  };
  for (const auto& [why, reply] : bad_health) {
    // Starts each case from a ready backend, so the replaced health reply alone can cause the
    // refusal.
    probe_.ready();
    probe_.replies["/health"] = reply;
    EXPECT_FALSE(backend_ready(probe_, state_)) << why;
  }
  probe_.ready();
  probe_.replies["/api/status"] = {200, R"({"app": {"version": "1.1.0"}})"};
  EXPECT_FALSE(backend_ready(probe_, state_));
  // Without an entry the probe throws, so a false here shows that backend_ready turns a transport
  // error into "not ready".
  probe_.replies.erase("/api/status");
  EXPECT_FALSE(backend_ready(probe_, state_));

  // Without api.json the second request is never sent.
  fs::remove(dir_ / "runtime" / "api.json");
  probe_.ready();
  probe_.asked.clear();
  EXPECT_FALSE(backend_ready(probe_, state_));
  EXPECT_EQ(probe_.asked, std::vector<std::string>{"/health"});
}

TEST_F(BackendLaunchTest, BackendEnvironmentStripsOverridesAndSetsTheRoots) {
  // The port override is replaced by the one from the state, the other VOSKETRA_ names are
  // removed, and unrelated variables pass through.
  const platform::Environment shell = {{"VOSKETRA_API_PORT", "1"},
                                       {"VOSKETRA_LOCAL_DEV", "1"},
                                       {"VOSKETRA_CLOUD_BASE_URL", "x"},
                                       {"VOSKETRA_ACCOUNT_ISOLATION", "1"},
                                       {"VOSKETRA_ACTIVE_WORKSPACE", "w"},
                                       {"VOSKETRA_SUPERVISOR_PID", "1"},
                                       {"VOSKETRA_WINDOWS_MONITOR_SMOKE", "1"},
                                       {"PATH", "/usr/bin:/bin"},
                                       {"KEEP", "me"}};
  const auto env = backend_environment(shell, state_, "/opt/v/backend");
  EXPECT_EQ(env.at("VOSKETRA_DATA_ROOT"), dir_.path().string());
  EXPECT_EQ(env.at("VOSKETRA_MEDIA_ROOT"), (dir_ / "media").string());
  EXPECT_EQ(env.at("VOSKETRA_CONFIG_PATH"), (dir_ / "config.json").string());
  EXPECT_EQ(env.at("VOSKETRA_DESKTOP"), "1");
  EXPECT_EQ(env.at("VOSKETRA_API_PORT"), "19000");
  EXPECT_EQ(env.at("KEEP"), "me");
  EXPECT_EQ(env.at("PATH"), "/opt/v/backend:/opt/v/backend/_internal:/usr/bin:/bin");
  for (const char* gone :
       {"VOSKETRA_LOCAL_DEV", "VOSKETRA_CLOUD_BASE_URL", "VOSKETRA_ACCOUNT_ISOLATION",
        "VOSKETRA_ACTIVE_WORKSPACE", "VOSKETRA_SUPERVISOR_PID", "VOSKETRA_WINDOWS_MONITOR_SMOKE"}) {
    EXPECT_EQ(env.count(gone), 0u) << gone;
  }
  // Without an old PATH there must be no trailing colon, because an empty entry would mean the
  // current directory.
  EXPECT_EQ(compose_search_path("/b", std::nullopt), "/b:/b/_internal");
}

TEST_F(BackendLaunchTest, ExitStatusText) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(3), "exit code: 3");
  // As an int this is -1073741819, so the sign alone does not mark a signal: small negative values
  // such as -9 get a signal name, this one is shown in hexadecimal.
  EXPECT_EQ(exit_status_text(static_cast<int>(0xc0000005u)), "exit code: 0xc0000005");
  // A backend killed from outside is named by its signal, not by a negative code.
  EXPECT_EQ(exit_status_text(-SIGKILL), "signal: SIGKILL");
  EXPECT_EQ(exit_status_text(-SIGSEGV), "signal: SIGSEGV");
}

// The numbers imply steps of 500 ms: ready after 6 sleeps takes 3000 ms, the 35 s deadline is 70
// steps, and the 5 s grace after an exit or a failed query is 10. A backend that turns ready
// during the grace still counts as success, shown by an empty result.
TEST_F(BackendLaunchTest, WatcherOutcomesUnderScriptedTime) {
  struct Case {
    const char* why;
    std::deque<StartedProcess::State> process;  // empty: no started process
    int ready_after_sleeps;                     // -1: never
    std::optional<std::string> result;
    std::chrono::milliseconds elapsed;
  };
  const std::string timeout = "生产后台在35秒内未就绪，已停止自动重试" + logs_suffix();
  const std::string exited = "后台启动进程已提前退出（exit code: 0）" + logs_suffix();
  const std::string unknown = "无法确认后台启动进程状态：no such process" + logs_suffix();
  const Case cases[] = {
      {"ready at once", {StartedProcess::Running{}}, 0, std::nullopt, 0ms},
      {"ready later", {StartedProcess::Running{}}, 6, std::nullopt, 3000ms},
      {"never ready", {StartedProcess::Running{}}, -1, timeout, 35000ms},
      {"no process, never ready", {}, -1, timeout, 35000ms},
      {"exited, 5 s grace", {StartedProcess::Exited{0}}, -1, exited, 5000ms},
      {"exited but another backend turns ready",
       {StartedProcess::Exited{0}},
       4,
       std::nullopt,
       2000ms},
      {"state unknown", {StartedProcess::QueryFailed{"no such process"}}, -1, unknown, 5000ms},
      {"exit noted late: the deadline wins",
       {std::deque<StartedProcess::State>(68, StartedProcess::Running{})},
       -1,
       timeout,
       35000ms},
  };
  for (const auto& c : cases) {
    testing::ScriptedTime time;
    // The fixture is shared by all rows of this test, so replies and token of the row before must
    // go first.
    probe_.replies.clear();
    fs::remove(dir_ / "runtime" / "api.json");
    // Makes the backend ready in the middle of the watch, at an exact number of sleeps and without
    // real waiting.
    time.on_sleep = [&](int sleeps) {
      if (sleeps == c.ready_after_sleeps) {
        write_token(R"({"token": "t"})");
        probe_.ready();
      }
    };
    // A backend that is ready at once causes no sleep, so the hook above would never run for it.
    if (c.ready_after_sleeps == 0) {
      write_token(R"({"token": "t"})");
      probe_.ready();
    }
    FakeProcess process;
    process.states = c.process;
    // At one poll per step the exit shows up after 68 steps, about 34 s. Its 5 s grace would last
    // until 39 s, past the 35 s deadline, so the timeout text is expected and not the exit text.
    if (std::string(c.why).starts_with("exit noted late")) {
      process.states.push_back(StartedProcess::Exited{1});
    }
    const auto result =
        watch_backend_readiness(state_, probe_, c.process.empty() ? nullptr : &process, time, time);
    EXPECT_EQ(result, c.result) << c.why;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(time.elapsed), c.elapsed)
        << c.why;
  }
}

TEST_F(BackendLaunchTest, StartRunsTheProgramInTheDataRootAndAppendsItsLogs) {
  const fs::path program = dir_ / "bin" / "vosketra-backend";
  testing::write_file(
      program,
      "#!/bin/sh\n"
      "echo \"args=$*\"\n"
      "echo \"cwd=$(pwd)\"\n"
      "echo \"desktop=$VOSKETRA_DESKTOP port=$VOSKETRA_API_PORT dev=${VOSKETRA_LOCAL_DEV-unset}\"\n"
      "echo oops >&2\n"
      "exit 3\n");
  // The script needs the execute bit to be started as a program.
  fs::permissions(program, fs::perms::owner_all);
  state_.backend_executable = program;
  testing::write_file(dir_ / "logs" / "desktop-backend.out.log", "earlier\n");
  // The script prints "unset" for VOSKETRA_LOCAL_DEV only if the variable was removed from this
  // environment.
  const platform::Environment shell = {{"PATH", "/usr/bin:/bin"}, {"VOSKETRA_LOCAL_DEV", "1"}};

  StartOutcome outcome = start_backend(probe_, state_, shell);
  ASSERT_EQ(outcome.kind, StartOutcome::Kind::started) << outcome.error;
  StartedProcess::State ended;
  // A real process ends in its own time, so it is polled; the logs are read afterwards, when the
  // script has written everything.
  ASSERT_TRUE(testing::eventually([&] {
    ended = outcome.process->poll();
    return std::holds_alternative<StartedProcess::Exited>(ended);
  }));
  EXPECT_EQ(std::get<StartedProcess::Exited>(ended).status, 3);
  // The earlier line must still come first, since the log is appended to. The expected folder has
  // its links resolved, as the temporary directory may be reached through one.
  EXPECT_EQ(testing::read_file(dir_ / "logs" / "desktop-backend.out.log"),
            "earlier\nargs=supervise\ncwd=" + fs::canonical(dir_.path()).string() +
                "\ndesktop=1 port=19000 dev=unset\n");
  EXPECT_EQ(testing::read_file(dir_ / "logs" / "desktop-backend.err.log"), "oops\n");
}

// What the window shows of a backend that ended at its start: its own Chinese reason, never the
// system's English, a path or the error's type name.
TEST(StartFailureWords, TheSellersPartOfTheLastErrorLine) {
  // A leading error type is dropped, and the text stops where English detail or a position in
  // parentheses begins. Full-width parentheses and Latin words within the Chinese text stay. A
  // line with a path inside its only phrase gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"RuntimeBootstrapError: 账号工作区初始化失败：filesystem error: cannot create directories: "
       "Not a directory [/tmp/m/Recordings]",
       "账号工作区初始化失败"},
      {"RuntimeBootstrapError: "
       "账号工作区初始化失败：无法创建录制目录（媒体目录位置被一个文件占用）",
       "账号工作区初始化失败：无法创建录制目录（媒体目录位置被一个文件占用）"},
      {"配置错误：FFmpeg不可用", "配置错误：FFmpeg不可用"},
      {"  无法读取配置文件 /home/a/.local/share/x/config.json  ", ""},
      {"ConfigError: 配置文件无效 (line 3, column 7)", "配置文件无效"},
      {"terminate called after throwing an instance of 'std::bad_alloc'", ""},
      {"==4242==ERROR: AddressSanitizer: heap-use-after-free", ""},
      {"", ""},
  };
  for (const auto& [line, words] : cases) {
    EXPECT_EQ(start_failure_words(line), words) << line;
  }
  // 602 characters are cut to 240. The two Chinese ones take three bytes each in UTF-8, so
  // counting bytes would give another result.
  EXPECT_EQ(text::length(start_failure_words("目录" + std::string(600, 'a'))), 240U);
}

// A supervisor that cannot create its folders ends before its API answers: the watcher's text
// carries what it said on this start, not a line an earlier start left in the same log.
TEST_F(BackendLaunchTest, AStartThatEndsSaysWhyInTheWindow) {
  const fs::path program = dir_ / "bin" / "vosketra-backend";
  state_.backend_executable = program;
  // Both scripts append to this log. The silent one shows that neither this line nor the first
  // script's message is taken for the reason of a later start.
  testing::write_file(dir_ / "logs" / "desktop-backend.err.log",
                      "RuntimeBootstrapError: 上一次启动的原因\n");
  const std::pair<const char*, std::string> cases[] = {
      {"#!/bin/sh\n"
       "echo 'RuntimeBootstrapError: 账号工作区初始化失败：filesystem error: "
       "cannot create directories: Not a directory [/x]' >&2\n"
       "exit 1\n",
       "后台启动进程已提前退出（exit code: 1）：账号工作区初始化失败"},
      // A start that says nothing on its error output is told by its exit status alone.
      {"#!/bin/sh\nexit 1\n", "后台启动进程已提前退出（exit code: 1）"},
  };
  for (const auto& [script, text] : cases) {
    testing::write_file(program, script);
    fs::permissions(program, fs::perms::owner_all);
    StartOutcome outcome = start_backend(probe_, state_, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(outcome.kind, StartOutcome::Kind::started) << outcome.error;
    // The watcher runs on scripted time, where 35 s pass at once. A script still running then
    // would produce the timeout text, so its real end is awaited first.
    ASSERT_TRUE(testing::eventually(
        [&] { return std::holds_alternative<StartedProcess::Exited>(outcome.process->poll()); }));
    testing::ScriptedTime time;
    EXPECT_EQ(watch_backend_readiness(state_, probe_, outcome.process.get(), time, time),
              text + logs_suffix());
  }
}

TEST_F(BackendLaunchTest, TheEndOfAStartedBackendIsRecordedWithItsStatus) {
  struct Case {
    std::string script;
    platform::ExitStatus status;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", -SIGKILL},
  };
  for (const auto& item : cases) {
    platform::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", item.script};
    auto process = wrap_child(platform::ChildProcess::spawn(options));
    const platform::ProcessId pid = process->pid();
    SharedCell<std::optional<BackendEnd>> ends;
    // The cell is read right after this call, so it must return only once the child has ended and
    // its status is stored.
    record_backend_end(*process, ends);
    EXPECT_EQ(ends.get(), (BackendEnd{pid, item.status})) << item.script;
  }
}

TEST_F(BackendLaunchTest, StartFailures) {
  EXPECT_EQ(start_backend(probe_, state_, {}).error, "安装包缺少内置生产后台");
  // A bare name is refused as a path, so the program is not searched for in PATH.
  state_.backend_executable = "vosketra-backend";
  EXPECT_EQ(start_backend(probe_, state_, {}).error, "内置后台路径无效");
  // Only the start of the message is compared, because the rest depends on the system's error.
  state_.backend_executable = dir_ / "missing" / "vosketra-backend";
  EXPECT_EQ(start_backend(probe_, state_, {}).error.rfind("无法启动内置生产后台：", 0), 0u);
  // A colon separates PATH entries, so a folder with one in its name cannot be put on the search
  // path. The program is missing as well, yet the environment error comes back: the environment is
  // built before the start is tried.
  state_.backend_executable = dir_ / "bin:x" / "vosketra-backend";
  EXPECT_EQ(start_backend(probe_, state_, {}).error.rfind("无法生成后台运行环境：", 0), 0u);

  // A ready backend is used as it is: nothing starts.
  write_token(R"({"token": "t"})");
  // backend_executable still holds the path refused just above, so this also shows that readiness
  // is checked before the program is looked at.
  probe_.ready();
  EXPECT_EQ(start_backend(probe_, state_, {}).kind, StartOutcome::Kind::already_ready);
}

}  // namespace
}  // namespace vosketra::shell
