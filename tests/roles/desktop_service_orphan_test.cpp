// Retiring an API left behind by a dead supervisor, against real processes that pass for the
// backend's roles.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "config/utils.hpp"
#include "roles/desktop_service.hpp"
#include "roles/service.hpp"
#include "roles/update_protocol.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/role_stand_in.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::desktop_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RoleStandIn;

// Exactly 32 lower-case hex digits. Two cases below each spoil one property: substr(1) leaves 31
// digits, and 32 letters 'A' keep the length but not the case.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// Follows the JSON merge-patch rules: a null in the patch removes the key, so a null token gives a
// file without one, while "" keeps the key with an empty value. `value` is a copy, so the caller's
// document stays as it was.
Json patched(Json value, const Json& patch) {
  value.merge_patch(patch);
  return value;
}

// Fake time for the wait on the old API's writes; `on_sleep` runs at every poll.
using testing::ScriptedTime;

// Each test writes an api.json that names a real process, calls retire_message() under fake time,
// then looks at how the process fared and what was logged.
class OrphanApiTest : public ::testing::Test {
 public:
  OrphanApiTest()
      : data_env_(std::string(utils::kDataRootEnv), root_.path().string()),
        config_env_(std::string(utils::kConfigPathEnv), std::nullopt) {
    // The environment overrides are already in force here, as members are initialised before the
    // body, so no path fixed under an earlier environment carries over.
    utils::reset_fixed_paths_for_testing();
    config_ = Json{{"paths",
                    {{"recordings", (root_ / "rec").string()},
                     {"outputs", (root_ / "out").string()},
                     {"logs", (root_ / "logs").string()},
                     {"runtime", (root_ / "runtime").string()}}}};
    std::tie(logger_, log_) = testing::CapturedLog::make();
  }
  ~OrphanApiTest() override { utils::reset_fixed_paths_for_testing(); }

  fs::path runtime() const { return root_ / "runtime"; }
  void write_api_json(const Json& value) const {
    testing::write_file(runtime() / "api.json", value.dump());
  }
  Json api_json(long long pid) const {
    return Json{{"pid", pid},           {"host", "127.0.0.1"},
                {"port", 18765},        {"token", "tok"},
                {"boot_nonce", kNonce}, {"started_at", "2026-12-14T10:00:00+08:00"}};
  }
  // An empty result means only that no DesktopServiceError was thrown: it covers an API that was
  // ended as well as one left alone, so callers must also check the process or the log. Other
  // exceptions escape and fail the test.
  std::string retire_message(ScriptedTime& time) {
    try {
      // One object is both clock and sleeper, so each sleep moves the very time the wait is
      // measured by.
      retire_orphan_windows_api(config_, logger_, time, time);
    } catch (const DesktopServiceError& error) {
      return error.what();
    }
    return "";
  }
  // The whole text must match, pid included, and the level must be warn.
  bool retired_logged(pid_t pid) {
    const std::string expected = "已回收失去 supervisor 的旧本地 API：pid=" + std::to_string(pid);
    for (const auto& [level, text] : log_->records()) {
      if (text == expected && level == spdlog::level::warn) {
        return true;
      }
    }
    return false;
  }

  // Must stay the first member: data_env_ is initialised from its path.
  testing::TempDir root_;
  testing::ScopedEnv data_env_, config_env_;
  Json config_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<testing::CapturedLog> log_;
};

TEST_F(OrphanApiTest, AnythingButAProvenApiOfThisInstallationIsLeftAlone) {
  RoleStandIn api(service::kApiRole, root_.path());
  testing::TempDir elsewhere;
  // The right role under another root, so only the installation tells it from `api`.
  RoleStandIn other_installation(service::kApiRole, elsewhere.path());
  RoleStandIn monitor(service::kMonitorRole, root_.path());
  platform::SpawnOptions sleep_options;
  sleep_options.argv = {"sleep", "30"};
  sleep_options.working_directory = root_.path();
  // A live pid that belongs to no role, as when the system has given a dead API's pid to another
  // program.
  auto unrelated = platform::ChildProcess::spawn(sleep_options);

  const Json good = api_json(api.pid());
  const struct {
    const char* name;
    std::optional<Json> file;
  } cases[] = {
      {"no api.json", std::nullopt},
      {"boot nonce of 31 digits", patched(good, {{"boot_nonce", kNonce.substr(1)}})},
      {"upper-case boot nonce", patched(good, {{"boot_nonce", std::string(32, 'A')}})},
      {"empty token", patched(good, {{"token", ""}})},
      {"no token", patched(good, {{"token", nullptr}})},
      {"pid as text", patched(good, {{"pid", std::to_string(api.pid())}})},
      {"the supervisor's own pid", api_json(::getpid())},
      {"a pid now used by an unrelated program", api_json(unrelated.pid())},
      {"an api of another installation", api_json(other_installation.pid())},
      {"a monitor of this installation", api_json(monitor.pid())},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    fs::remove(runtime() / "api.json");
    if (item.file) {
      write_api_json(*item.file);
    }
    ScriptedTime time;
    EXPECT_EQ(retire_message(time), "");
    // All four processes are checked after each case, not just the one it names, so a signal sent
    // to the wrong one shows too.
    for (auto* process :
         {&api.process(), &other_installation.process(), &monitor.process(), &unrelated}) {
      EXPECT_FALSE(process->poll().has_value());
    }
  }
  // JSON cut off before the pid's value counts as no usable record, not as an error.
  testing::write_file(runtime() / "api.json", "{\"pid\": ");
  ScriptedTime time;
  EXPECT_EQ(retire_message(time), "");
  EXPECT_FALSE(api.process().poll().has_value());
  EXPECT_TRUE(log_->records().empty());
  unrelated.kill();
  unrelated.wait();
}

TEST_F(OrphanApiTest, IdleOrphanIsEndedAndLogged) {
  RoleStandIn api(service::kApiRole, root_.path());
  write_api_json(api_json(api.pid()));
  ScriptedTime time;
  EXPECT_EQ(retire_message(time), "");
  // The process is real, so its end is awaited in real time. A negative status names the signal:
  // it was asked to end, not killed.
  EXPECT_EQ(api.process().wait_for(10s), -SIGTERM);
  EXPECT_TRUE(retired_logged(api.pid()));
  EXPECT_EQ(time.sleeps, 0);
}

TEST_F(OrphanApiTest, OrphanStillWritingIsNeverEnded) {
  RoleStandIn api(service::kApiRole, root_.path());
  write_api_json(api_json(api.pid()));
  // The marker carries the same pid and nonce as api.json, which ties the unfinished write to this
  // API.
  const fs::path marker = update_protocol::begin_api_mutation(runtime(), api.pid(), kNonce);
  ScriptedTime time;
  EXPECT_EQ(retire_message(time), "旧 API 仍有本地写操作，拒绝强制回收");
  // The refusal comes only after the full 10 s of fake time, and neither the process nor its
  // marker is touched.
  EXPECT_GE(time.elapsed, 10s);
  EXPECT_FALSE(api.process().poll().has_value());
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(OrphanApiTest, OrphanIsEndedOnlyOnceItsWritesFinish) {
  RoleStandIn api(service::kApiRole, root_.path());
  write_api_json(api_json(api.pid()));
  const fs::path marker = update_protocol::begin_api_mutation(runtime(), api.pid(), kNonce);
  ScriptedTime time;
  // Runs inside each sleep: the API must still be alive at polls 1 to 3, and its write finishes
  // during the third. The next check finds no marker, so exactly three sleeps are counted.
  time.on_sleep = [&](int sleeps) {
    EXPECT_FALSE(api.process().poll().has_value());
    if (sleeps == 3) {
      update_protocol::finish_api_mutation(marker);
    }
  };
  EXPECT_EQ(retire_message(time), "");
  EXPECT_EQ(time.sleeps, 3);
  EXPECT_EQ(api.process().wait_for(10s), -SIGTERM);
  EXPECT_TRUE(retired_logged(api.pid()));
}

TEST_F(OrphanApiTest, OrphanThatEndsByItselfDuringTheWaitIsLeftToItsSuccessor) {
  RoleStandIn api(service::kApiRole, root_.path());
  write_api_json(api_json(api.pid()));
  const fs::path marker = update_protocol::begin_api_mutation(runtime(), api.pid(), kNonce);
  ScriptedTime time;
  time.on_sleep = [&](int sleeps) {
    if (sleeps == 2) {
      api.kill();
    }
  };
  EXPECT_EQ(retire_message(time), "");
  EXPECT_LT(time.elapsed, 10s);
  // SIGKILL is the test's own signal; -SIGTERM here would mean that the retirement had ended the
  // process.
  EXPECT_EQ(api.process().exit_status(), -SIGKILL);
  EXPECT_TRUE(fs::exists(marker));  // the next API start clears it
  EXPECT_TRUE(log_->records().empty());
}

TEST_F(OrphanApiTest, OrphanThatHasEndedButIsNotCollectedIsLeftAlone) {
  RoleStandIn api(service::kApiRole, root_.path());
  write_api_json(api_json(api.pid()));
  // Ended but not yet collected: a dead supervisor's API under a parent that does not reap.
  ::kill(api.pid(), SIGKILL);
  // kill() returns before the process has turned into a zombie, so the test waits for that state
  // in real time. Reading the stat does not collect the process, and its pid stays taken for the
  // call below.
  testing::eventually(
      [&] {
        const auto stat = platform::read_process_stat(api.pid());
        return stat && stat->zombie();
      },
      30s, 10ms);
  ScriptedTime time;
  EXPECT_EQ(retire_message(time), "");
  EXPECT_TRUE(log_->records().empty());
}

}  // namespace
}  // namespace vosketra::desktop_service
