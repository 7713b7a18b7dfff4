// Real runs of vosketra-backend on temporary roots: what the bootstrap leaves behind before
// the role parser runs. An unknown role keeps every run independent of the roles' work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/json_text.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A role name the parser refuses, so a run that completes the bootstrap ends with status 2. The
// tests below therefore read status 2 as "the bootstrap went through".
constexpr const char* kProbeRole = "bootstrap-probe";

// Keeps the exit status and the standard error text of one run; standard output is not carried
// over.
struct BackendRun {
  int status;
  std::string err;
};

// GoogleTest builds a new fixture object for each test, so tests do not share temp_. Runs within
// one test do share it, which lets a second run see what the first left behind.
class BootstrapRun : public ::testing::Test {
 protected:
  fs::path data() const { return temp_ / "data"; }
  fs::path media() const { return temp_ / "media"; }
  fs::path config() const { return data() / "config.json"; }

  // Points every folder variable below temp_. The result is a map so that a test can replace or
  // erase single variables before it passes the map to run().
  std::map<std::string, std::string> base_env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_ / "home").string()},
            {"XDG_DATA_HOME", (temp_ / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (temp_ / "xdg-config").string()},
            {"VOSKETRA_DATA_ROOT", data().string()},
            {"VOSKETRA_MEDIA_ROOT", media().string()}};
  }

  // Starts the built backend with the role as its sole argument and passes run_capture a limit of
  // 60 seconds. The default role stops at the parser; a test that names another role gets that
  // role's own outcome.
  BackendRun run(std::map<std::string, std::string> env,
                 const std::string& role = kProbeRole) const {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_BACKEND_PATH, role};
    options.environment = platform::Environment(env.begin(), env.end());
    const auto result = platform::run_capture(options, std::chrono::seconds(60));
    return {result.exit_status, result.standard_error};
  }
  BackendRun run() const { return run(base_env()); }

  Json read_config() const { return json_text::read_file(config()); }

  // Counts the direct entries of data() by name alone, so a folder, pipe or link that was moved
  // aside counts like a file. The data folder must exist, because directory_iterator throws
  // otherwise.
  int broken_backups() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(data())) {
      count += entry.path().filename().string().starts_with("config.broken.") ? 1 : 0;
    }
    return count;
  }

  TempDir temp_;
};

TEST_F(BootstrapRun, FreshStartCreatesTheConfigurationFoldersAndFirstLaunchPause) {
  const BackendRun result = run();
  EXPECT_EQ(result.status, 2) << result.err;  // the parser refuses the probe role
  // Status 2 alone could have another cause; this text shows that the run got as far as the
  // parser.
  EXPECT_NE(result.err.find("invalid choice"), std::string::npos);

  const Json config = read_config();
  EXPECT_EQ(config["paths"]["recordings"], (media() / "Recordings").string());
  EXPECT_EQ(config["paths"]["imports"], (media() / "Recordings" / "待处理录播").string());
  EXPECT_EQ(config["paths"]["outputs"], (media() / "成品").string());
  EXPECT_EQ(config["paths"]["logs"], (data() / "logs").string());
  EXPECT_EQ(config["paths"]["runtime"], (data() / "runtime").string());
  EXPECT_EQ(config["paths"]["models"], (data() / "models").string());
  // Both correction files belong in the folder data/config, which is separate from the file
  // data/config.json beside it.
  EXPECT_EQ(config["correction"]["learned_vocabulary_file"],
            (data() / "config" / "learned_corrections.json").string());
  EXPECT_EQ(config["correction"]["auto_learning"]["observation_file"],
            (data() / "config" / "correction_observations.json").string());
  EXPECT_EQ(config["ui"]["port"], 18765);
  EXPECT_EQ(config["ui"]["open_browser_on_start"], false);
  EXPECT_EQ(config["service"]["start_at_login"], false);
  EXPECT_EQ(config["commercial"]["mode"], "ostrak_cloud");
  EXPECT_EQ(config["commercial"]["account_required"], true);
  EXPECT_EQ(config["commercial"]["setup_completed"], false);
  EXPECT_EQ(config["transcription"]["cloud"]["fallback_to_local"], false);
  // The values above are only text in the configuration; this loop checks that the folders are
  // really on disk, including data/config, which has no entry of its own among the checked paths.
  for (const fs::path& folder :
       {media() / "Recordings", media() / "Recordings" / "待处理录播", media() / "成品",
        data() / "logs", data() / "runtime", data() / "models", data() / "config"}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_EQ(testing::read_file(data() / "runtime" / "monitor.paused"), "first_launch");
  EXPECT_FALSE(fs::exists(data() / "workspaces"));  // no desktop mode, no workspace
}

// Whatever sits at the configuration's place that is no configuration, whatever another program
// made of it, is moved aside, said so, and replaced: never a crash, never a wait.
TEST_F(BootstrapRun, UnusableConfigurationsAreMovedAsideAndRebuilt) {
  // Returns a deferred writer, so the file appears only when make() is called, after the loop has
  // emptied the data root. The text is captured by value because the parameter is gone once this
  // lambda returns.
  const auto write = [this](std::string text) {
    return [this, text] { testing::write_file(config(), text); };
  };
  // Builds balanced, valid JSON, so nesting is the sole obstacle, not syntax. With two levels
  // instead of 100,000 it would read {"app": {}, "extra": {"x": {"x": 1}}}.
  std::string deep = "{\"app\": {}, \"extra\": ";
  for (int level = 0; level < 100'000; ++level) {
    deep += "{\"x\": ";
  }
  deep += "1" + std::string(100'000, '}') + "}";
  // Each make() puts one obstacle at the configuration's path. The oversized case is valid JSON
  // too: 7 bytes before the run of x and 2 after it bring the file to kConfigurationReadLimit + 9
  // bytes.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"array", write("[1, 2]")},
      {"invalid", write("{\"ui\": ")},
      {"folder", [this] { fs::create_directories(config()); }},
      {"nested 100,000 deep", write(deep)},
      {"larger than a configuration",
       write("{\"a\": \"" + std::string(platform::kConfigurationReadLimit, 'x') + "\"}")},
      {"a pipe", [this] { ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0); }},
      {"a link to a device", [this] { fs::create_symlink("/dev/zero", config()); }},
      // The link is moved aside, never what it names.
      {"a link to another program's file",
       [this] {
         // The target lies outside data(), so the check after the loop can tell whether moving the
         // link touched the file it names.
         testing::write_file(temp_ / "notes.txt", "the seller's notes");
         fs::create_symlink(temp_ / "notes.txt", config());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the root keeps backups of earlier cases out of the count, so exactly one is
    // expected each time. remove_all deletes a link itself and does not follow it. The folder must
    // be recreated first, since mkfifo and create_symlink need an existing parent.
    fs::remove_all(data());
    fs::create_directories(data());
    c.make();
    const BackendRun result = run();
    ASSERT_EQ(result.status, 2) << result.err;
    // Only the start of the backup's name is compared; the part after "config.broken." is left
    // open.
    EXPECT_NE(result.err.find("已移至 " + (data() / "config.broken.").string()), std::string::npos)
        << result.err;
    EXPECT_TRUE(read_config().is_object());
    EXPECT_EQ(broken_backups(), 1);
  }
  EXPECT_EQ(testing::read_file(temp_ / "notes.txt"), "the seller's notes");
  // Still a character device, so the link was moved and not the device behind it.
  EXPECT_EQ(fs::status("/dev/zero").type(), fs::file_type::character);
  // A second broken file within the same second keeps the first backup.
  testing::write_file(config(), "not json");
  ASSERT_EQ(run().status, 2);
  testing::write_file(config(), "still not json");
  ASSERT_EQ(run().status, 2);
  // Nothing is wiped after the loop: one backup from the last case plus one from each of the two
  // runs above makes 3. A reused name would give a smaller count.
  EXPECT_EQ(broken_backups(), 3);
}

TEST_F(BootstrapRun, ExistingConfigurationKeepsItsValuesAndIsNotPaused) {
  testing::write_file(config(), R"({"ui": {"port": 9000}, "app": {"version": "0.0.1"}})");
  ASSERT_EQ(run().status, 2);
  const Json config_after = read_config();
  EXPECT_EQ(config_after["ui"]["port"], 9000);
  EXPECT_NE(config_after["app"]["version"], "0.0.1");  // release-owned value refreshed
  // The pause marker belongs to a start that finds no configuration, as in the fresh start test;
  // here one was present.
  EXPECT_FALSE(fs::exists(data() / "runtime" / "monitor.paused"));

  // Already merged: the file is not written again.
  const auto before = fs::last_write_time(config());
  // Ageing the file by an hour makes a rewrite visible even if both runs fall within one tick of
  // the file system's clock.
  fs::last_write_time(config(), before - std::chrono::hours(1));
  // Read back instead of computed, because the file system may store the time with less precision
  // than was requested.
  const auto aged = fs::last_write_time(config());
  ASSERT_EQ(run().status, 2);
  EXPECT_EQ(fs::last_write_time(config()), aged);
}

TEST_F(BootstrapRun, BlankDataRootFallsBackToTheDefault) {
  auto env = base_env();
  // Three spaces count as no value, so the root comes from XDG_DATA_HOME, with the application's
  // folder name appended.
  env["VOSKETRA_DATA_ROOT"] = "   ";
  ASSERT_EQ(run(env).status, 2);
  const fs::path expected = temp_ / "xdg-data" / "com.ostrak.vosketra";
  EXPECT_TRUE(fs::is_regular_file(expected / "config.json"));
  EXPECT_EQ(json_text::read_file(expected / "config.json")["paths"]["logs"],
            (expected / "logs").string());
}

TEST_F(BootstrapRun, AnInstalledProgramFindsTheTemplateBesideItBeforeInternal) {
  struct Case {
    const char* name;
    const char* beside;    // app.version of the template beside the program, or nullptr
    const char* internal;  // app.version of the template in _internal, or nullptr
    const char* expected;
  };
  const Case cases[] = {
      {"beside the program", "8.0.1", nullptr, "8.0.1"},
      {"in _internal", nullptr, "8.0.2", "8.0.2"},
      {"both", "8.0.3", "8.0.4", "8.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a configuration from the previous case, the version read at the end can only come
    // from this case's template.
    fs::remove_all(data());
    const fs::path install = temp_ / "install" / c.name;
    fs::create_directories(install / "_internal");
    std::error_code linked;
    // A hard link gives the program a real path inside the install folder without copying it.
    // Linking can fail, for instance across file systems; the error_code overload then reports it
    // instead of throwing, and the copy below takes over.
    fs::create_hard_link(VOSKETRA_BACKEND_PATH, install / "vosketra-backend", linked);
    if (linked) {
      fs::copy_file(VOSKETRA_BACKEND_PATH, install / "vosketra-backend");
    }
    // A null version writes no file, which is how a case leaves one location empty. "8.0.1" yields
    // {"app": {"version": "8.0.1"}}.
    const auto write_template = [](const fs::path& path, const char* version) {
      if (version != nullptr) {
        testing::write_file(path, std::string(R"({"app": {"version": ")") + version + "\"}}");
      }
    };
    write_template(install / "config.default.json", c.beside);
    write_template(install / "_internal" / "config.default.json", c.internal);

    // Built by hand because run() is tied to VOSKETRA_BACKEND_PATH, while this test needs the
    // program started from the install folder.
    platform::SpawnOptions options;
    options.argv = {(install / "vosketra-backend").string(), kProbeRole};
    const auto env = base_env();
    options.environment = platform::Environment(env.begin(), env.end());
    ASSERT_EQ(platform::run_capture(options, std::chrono::seconds(60)).exit_status, 2);
    // In the "both" case 8.0.3 beside the program wins over 8.0.4 in _internal, so location
    // decides and not the higher version.
    EXPECT_EQ(read_config()["app"]["version"], c.expected);
  }
}

TEST_F(BootstrapRun, UsageErrorsExitTwoAfterTheBootstrap) {
  // The empty string is still passed as an argument, so the parser receives a role that is blank,
  // not one that is absent.
  const BackendRun extra = run(base_env(), "");
  EXPECT_EQ(extra.status, 2);
  EXPECT_TRUE(fs::exists(config()));
}

TEST_F(BootstrapRun, BootstrapFailureEndsTheProcessBeforeAnyRole) {
  auto env = base_env();
  env["VOSKETRA_DESKTOP"] = "1";
  // A regular file at this path prevents a folder of the same name from being created. Desktop
  // mode is needed to reach this failure, since a start without it makes no workspaces folder.
  testing::write_file(data() / "workspaces", "a file where the workspaces folder belongs");
  const BackendRun result = run(env, "check");
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("RuntimeBootstrapError: 账号工作区初始化失败："), std::string::npos)
      << result.err;
}

// Desktop mode: the workspace follows the stored session unless a supervisor's child
// inherits a trusted selection.
class DesktopSelection : public BootstrapRun {
 protected:
  std::map<std::string, std::string> desktop_env() const {
    auto env = base_env();
    env["VOSKETRA_DESKTOP"] = "1";
    return env;
  }
  fs::path workspace_config(const std::string& key) const {
    return data() / "workspaces" / key / "config.json";
  }
  // Stores a session exactly as the backend would, under the child's roots.
  void sign_in(const std::string& user_id) const {
    // save_session runs in the test process, not in the child, so both variables must be set here
    // before the call for the session to land where the child looks.
    testing::ScopedEnv root("VOSKETRA_DATA_ROOT", data().string());
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (temp_ / "xdg-config").string());
    account_session::save_session(Json{
        {"account", {{"user", {{"id", user_id}}}}}, {"access_token", "a"}, {"refresh_token", "r"}});
  }
};

TEST_F(DesktopSelection, SignedOutSelectsTheSanitisedAnonymousWorkspace) {
  auto env = desktop_env();
  // A stale account variable without a supervisor pid is not trusted, even when it names a
  // real account workspace of this data root (the shell's start after a sign-out).
  const fs::path stale = workspace_config("u_" + std::string(64, 'a'));
  testing::write_file(stale, "{}");
  env["VOSKETRA_ACCOUNT_ISOLATION"] = "1";
  env["VOSKETRA_ACTIVE_WORKSPACE"] = stale.string();
  ASSERT_EQ(run(env).status, 2);
  EXPECT_EQ(testing::read_file(stale), "{}");  // neither selected nor refreshed
  const Json anonymous = json_text::read_file(workspace_config("anonymous"));
  EXPECT_EQ(anonymous["anchor"]["name"], "请添加主播");
  EXPECT_EQ(anonymous["anchors"][0]["room_id"], "0");
  EXPECT_EQ(anonymous["account_workspace"]["key"], "anonymous");
  EXPECT_EQ(anonymous["paths"]["recordings"],
            (media() / "workspaces" / "anonymous" / "Recordings").string());
}

TEST_F(DesktopSelection, SignedInSessionSelectsTheAccountWorkspace) {
  ASSERT_EQ(run(desktop_env()).status, 2);  // first start: installation config exists now
  sign_in("10086");
  ASSERT_EQ(run(desktop_env()).status, 2);
  // Computed with the backend's own function, so the test does not depend on the format of the
  // key.
  const std::string key = account_workspace::workspace_key("10086");
  ASSERT_TRUE(fs::is_regular_file(workspace_config(key)));
  const Json account = json_text::read_file(workspace_config(key));
  EXPECT_EQ(account["account_workspace"]["key"], key);
  EXPECT_EQ(account["paths"]["account_runtime"],
            (data() / "workspaces" / key / "runtime").string());

  // The next start keeps the rooms the seller set up.
  Json rooms = account;
  rooms["anchors"] = Json::array({{{"name", "甲"}, {"room_id", "11"}, {"enabled", true}}});
  testing::write_file(workspace_config(key), rooms.dump());
  ASSERT_EQ(run(desktop_env()).status, 2);
  EXPECT_EQ(json_text::read_file(workspace_config(key))["anchors"], rooms["anchors"]);
}

TEST_F(DesktopSelection, SupervisorChildKeepsATrustedInheritedWorkspace) {
  // This signed-out start creates the anonymous workspace that the supervised run inherits below.
  ASSERT_EQ(run(desktop_env()).status, 2);
  const fs::path anonymous = workspace_config("anonymous");
  ASSERT_TRUE(fs::exists(anonymous));
  sign_in("10086");  // would select the account if the session were read
  auto env = desktop_env();
  env["VOSKETRA_SUPERVISOR_PID"] = "4242";
  env["VOSKETRA_ACCOUNT_ISOLATION"] = "1";
  env["VOSKETRA_ACTIVE_WORKSPACE"] = anonymous.string();
  ASSERT_EQ(run(env).status, 2);
  // The account's folder is absent although a session is stored, so the inherited selection took
  // precedence over it.
  EXPECT_FALSE(fs::exists(data() / "workspaces" / account_workspace::workspace_key("10086")));

  // Only a positive whole number marks a supervisor's child; otherwise (the shell's start)
  // the session decides.
  const fs::path account_root = data() / "workspaces" / account_workspace::workspace_key("10086");
  // The four cases are no variable, zero, a negative number and digits followed by a letter; "42a"
  // shows that a leading number is not enough. The other variables stay in env, so only the pid
  // differs from the accepted run.
  for (const std::optional<std::string>& pid :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("-4242"), std::optional<std::string>("42a")}) {
    SCOPED_TRACE(pid.value_or("unset"));
    // Removed before each run, so the configuration found afterwards was made by this case and not
    // by an earlier one.
    fs::remove_all(account_root);
    if (pid) {
      env["VOSKETRA_SUPERVISOR_PID"] = *pid;
    } else {
      env.erase("VOSKETRA_SUPERVISOR_PID");
    }
    ASSERT_EQ(run(env).status, 2);
    EXPECT_TRUE(fs::exists(account_root / "config.json"));
  }
}

}  // namespace
}  // namespace vosketra
