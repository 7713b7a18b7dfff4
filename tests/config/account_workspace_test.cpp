/*
 * Checks how a user id leads to a workspace folder and how that workspace's configuration is
 * created, refreshed or filled from an older installation, all on real files in a temporary
 * directory. Activation takes a user id and a base configuration: an absent workspace is created
 * from the base, an existing one is refreshed from a release template. The first account to sign
 * in also receives the old recordings, task database and logs, and a marker file in the workspaces
 * folder records who got them and how far the move came. Later accounts and the signed-out state
 * start from a sanitised configuration. The environment variables set by the fixture decide the
 * folders, so they must be in place before any call.
 */
#include "config/account_workspace.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/config_write_lock.hpp"
#include "base/digest.hpp"
#include "config/account_session.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::account_workspace {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class Workspaces : public ::testing::Test {
 protected:
  fs::path data() const { return temp_ / "data"; }
  fs::path media() const { return temp_ / "media"; }
  // The installation-level configuration, shared by all accounts, as opposed to the one each
  // workspace keeps for itself.
  fs::path base() const { return data() / "config.json"; }
  fs::path workspace_config(const std::string& key) const {
    return data() / "workspaces" / key / "config.json";
  }
  // Stores a real session, so code that looks up the signed-in user finds this id without being
  // given it.
  void sign_in(const std::string& user_id) const {
    account_session::save_session(Json{
        {"account", {{"user", {{"id", user_id}}}}}, {"access_token", "a"}, {"refresh_token", "r"}});
  }
  // An installation from before workspaces: anchors, products and a recording.
  void write_legacy_installation() const {
    fs::create_directories(media() / "Recordings" / "主播A");
    testing::write_file(media() / "Recordings" / "主播A" / "session.json", "{}");
    // Room 123 is a real room, not the placeholder "0", and the catalog has one entry, so this
    // counts as business data. The migration test expects app, ui, service and commercial to stay
    // in the installation file while anchors and products leave it.
    Json config = {{"app", {{"version", "1.0.0"}}},
                   {"ui", {{"port", 18765}}},
                   {"service", {{"start_at_login", false}}},
                   {"commercial", {{"mode", "ostrak_cloud"}, {"setup_completed", true}}},
                   {"anchors", Json::array({{{"id", "a"}, {"name", "A"}, {"room_id", "123"}}})},
                   {"products", {{"catalog", {{"p1", {{"name", "商品"}}}}}}},
                   {"paths", {{"recordings", (media() / "Recordings").string()}}}};
    write_json_object(base(), config);
  }

  // Has to come before the variables: their initialisers call data() and media(), which read it.
  TempDir temp_;
  ScopedEnv data_env_{"VOSKETRA_DATA_ROOT", data().string()};
  ScopedEnv media_env_{"VOSKETRA_MEDIA_ROOT", media().string()};
  // This and the three variables after it are cleared so that values from the surrounding
  // environment cannot choose another configuration, template or workspace. Tests that need one
  // set it locally.
  ScopedEnv config_env_{"VOSKETRA_CONFIG_PATH", std::nullopt};
  ScopedEnv template_env_{"VOSKETRA_CONFIG_TEMPLATE_PATH", std::nullopt};
  ScopedEnv isolation_env_{"VOSKETRA_ACCOUNT_ISOLATION", std::nullopt};
  ScopedEnv active_env_{"VOSKETRA_ACTIVE_WORKSPACE", std::nullopt};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
};

TEST_F(Workspaces, KeysComeFromTheTrimmedServerUserId) {
  EXPECT_EQ(workspace_key(" 12345 "), workspace_key("12345"));
  EXPECT_EQ(workspace_key("12345"), "u_" + digest::sha256_hex("12345"));
  // The prefix "u_" and the 64 hex digits of a SHA-256 make 66 characters.
  EXPECT_EQ(workspace_key("12345").size(), 66u);
  // A missing, empty or blank id is a valid request for paths and means the anonymous workspace.
  // Asking for a key with a blank id is an error instead, as checked next.
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("  ")}) {
    EXPECT_EQ(workspace_paths(id).key, "anonymous");
  }
  try {
    workspace_key("  ");
    FAIL();
  } catch (const AccountWorkspaceError& error) {
    EXPECT_STREQ(error.what(), "账号缺少服务端 user_id，无法切换本地工作区");
  }
  // A numeric id becomes text, so 77 and "77" lead to the same workspace. A user entry that is not
  // an object gives an empty id, not an exception.
  EXPECT_EQ(user_id_from_account(Json{{"user", {{"id", 77}}}}), "77");
  EXPECT_EQ(user_id_from_account(Json{{"user", "x"}}), "");
}

TEST_F(Workspaces, MediaFolderFollowsTheExplicitMediaRoot) {
  const std::string key = workspace_key("u1");
  EXPECT_EQ(workspace_paths("u1").recordings, media() / "workspaces" / key / "Recordings");
  EXPECT_EQ(workspace_paths("u1").imports,
            media() / "workspaces" / key / "Recordings" / "待处理录播");
  // A blank value counts as unset, so the recordings move under the workspace's own folder in the
  // data root.
  ScopedEnv no_media("VOSKETRA_MEDIA_ROOT", "  ");
  const WorkspacePaths paths =
      workspace_paths("u1", std::nullopt, std::nullopt, CreateFolders::yes);
  EXPECT_EQ(paths.recordings, data() / "workspaces" / key / "media" / "Recordings");
  // The coordination runtime is the one shared folder of the installation, while the task database
  // belongs to the workspace. Mixing them up would let accounts see each other's tasks.
  EXPECT_EQ(paths.coordination_runtime, data() / "runtime");
  EXPECT_EQ(paths.task_database(), data() / "workspaces" / key / "runtime" / "tasks.db");
  EXPECT_TRUE(fs::is_directory(paths.cache));
  // Creating a workspace's folders leaves the shared runtime folder alone. Its presence would not
  // be neutral: the legacy check looks at whether such folders hold files.
  EXPECT_FALSE(fs::exists(paths.coordination_runtime));
}

TEST_F(Workspaces, TrustedSelectionAcceptsOnlyAWorkspaceConfigOfThisDataRoot) {
  const std::string key = workspace_key("u1");
  const fs::path good = workspace_config(key);
  testing::write_file(good, "{}");
  // The key is "u_" followed by 64 lowercase hex digits. This one has the right length in upper
  // case, the next has the right case but is one digit short.
  const fs::path upper = data() / "workspaces" / ("u_" + std::string(64, 'A')) / "config.json";
  const fs::path short_key = data() / "workspaces" / ("u_" + std::string(63, 'a')) / "config.json";
  const fs::path foreign = temp_ / "other" / "workspaces" / key / "config.json";
  const fs::path renamed = data() / "workspaces" / key / "settings.json";
  // All four files really exist, so each is refused for its path and not because it is missing.
  for (const fs::path& file : {upper, short_key, foreign, renamed}) {
    testing::write_file(file, "{}");
  }
  struct Case {
    std::string isolation;
    fs::path path;
    bool trusted;
  };
  // The isolation switch is trimmed and must then be exactly "1"; "true" does not turn it on. The
  // last row is refused because no such file exists.
  const Case cases[] = {
      {"1", good, true},       {" 1 ", good, true},
      {"true", good, false},   {"1", upper, false},
      {"1", short_key, false}, {"1", foreign, false},
      {"1", renamed, false},   {"1", workspace_config("anonymous"), false}};  // missing file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " isolation=" + c.isolation);
    ScopedEnv isolation("VOSKETRA_ACCOUNT_ISOLATION", c.isolation);
    ScopedEnv active("VOSKETRA_ACTIVE_WORKSPACE", c.path.string());
    EXPECT_EQ(trusted_active_workspace_path().has_value(), c.trusted);
  }
  // Asking must not create the missing file as a side effect.
  EXPECT_FALSE(fs::exists(workspace_config("anonymous")));
}

TEST_F(Workspaces, SessionConfigPathFallsBackToTheBase) {
  // Nobody is signed in and the anonymous workspace has no file, so the base is used.
  EXPECT_EQ(session_config_path(), base());
  // With folder creation requested the anonymous path is returned even though its file does not
  // exist yet. The caller gets the folders and has to write the file itself.
  EXPECT_EQ(session_config_path(std::nullopt, std::nullopt, std::nullopt, CreateFolders::yes),
            workspace_config("anonymous"));
  EXPECT_TRUE(fs::is_directory(data() / "workspaces" / "anonymous" / "runtime"));
  EXPECT_FALSE(fs::exists(workspace_config("anonymous")));
  sign_in("u1");
  testing::write_file(workspace_config(workspace_key("u1")), "{}");
  // With a stored session and an existing workspace file, the account's configuration wins over
  // the base that was passed in.
  EXPECT_EQ(active_config_path(base()), workspace_config(workspace_key("u1")));
}

TEST_F(Workspaces, ActivationRefreshesFromTheTemplateOnlyWhenSomethingChanged) {
  write_json_object(base(), Json{{"app", {{"version", "1.0.0"}}}});
  const Json release_template = {{"app", {{"version", "2.0.0"}}}, {"recording", {{"x", 1}}}};
  // The first activation copies the base and ignores the template's newer version, so 1.0.0 is
  // still expected here.
  const WorkspacePaths created =
      activate_account_workspace("u1", base(), std::nullopt, std::nullopt, release_template);
  EXPECT_EQ(read_json_object(created.config_path)["app"]["version"], "1.0.0");  // created as is

  // The workspace exists now, so the same call takes the refresh path: the version rises to 2.0.0
  // and the missing recording section is added.
  activate_account_workspace("u1", base(), std::nullopt, std::nullopt, release_template);
  const Json refreshed = read_json_object(created.config_path);
  EXPECT_EQ(refreshed["app"]["version"], "2.0.0");
  EXPECT_EQ(refreshed["recording"]["x"], 1);
  // The refresh also writes the workspace's own folders into the configuration.
  EXPECT_EQ(refreshed["paths"]["account_runtime"], created.runtime.string());

  // Sets the file time back an hour before a refresh with nothing new. Without that, a rewrite
  // within the resolution of the file clock could leave the same time and go unnoticed.
  const auto aged = fs::last_write_time(created.config_path) - std::chrono::hours(1);
  fs::last_write_time(created.config_path, aged);
  activate_account_workspace("u1", base(), std::nullopt, std::nullopt, release_template);
  EXPECT_EQ(fs::last_write_time(created.config_path), aged);

  // Valid JSON but not an object, which is reported like an unreadable template.
  testing::write_file(temp_ / "broken-template.json", "[]");
  ScopedEnv named("VOSKETRA_CONFIG_TEMPLATE_PATH", (temp_ / "broken-template.json").string());
  try {
    // No template argument is passed, so the one named by the environment variable is read. The
    // workspace exists already, and a bad template still fails the activation.
    activate_account_workspace("u1", base());
    FAIL();
  } catch (const AccountWorkspaceError& error) {
    EXPECT_EQ(std::string(error.what()),
              "无法读取内置发布配置模板：" + (temp_ / "broken-template.json").string());
  }
}

// The settings routes, the settings sync and the shell write the same files from other
// processes: every workspace writer holds a file's lock from its read to its write, and so
// waits while another program writes it.
TEST_F(Workspaces, EveryWriterWaitsForTheConfigurationLock) {
  using namespace std::chrono_literals;
  const Json release_template = {{"app", {{"version", "2.0.0"}}}};
  struct Case {
    std::string name;
    // The file another program holds while the action tries to write it.
    fs::path locked;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"refresh at start", workspace_config(workspace_key("u1")),
       [&] {
         activate_account_workspace("u1", base(), std::nullopt, std::nullopt, release_template);
       }},
      {"new account workspace", workspace_config(workspace_key("u2")),
       [&] { activate_account_workspace("u2", base()); }},
      {"anonymous workspace", workspace_config("anonymous"),
       [&] { activate_anonymous_workspace(base()); }},
      {"installation configuration", base(),
       [&] {
         activate_anonymous_workspace(base(), std::nullopt, std::nullopt,
                                      InstallationConfig::sanitize);
       }},
  };
  // Gives u1 a workspace beforehand, so the first case is a refresh. u2 and the anonymous
  // workspace have none yet, so theirs are creations.
  write_json_object(base(), Json{{"app", {{"version", "1.0.0"}}}});
  activate_account_workspace("u1", base());
  for (const auto& test_case : cases) {
    const Json before = read_json_object(test_case.locked);
    // Held until the end of the loop body. It has to conflict with a second lock in the same
    // process, since the writer under test runs here too.
    const config_write_lock::ConfigWriteLock other_program(test_case.locked, 0ms);
    // With no waiting time the writer gives up at once and throws, which proves that it asked for
    // the lock. The normal wait is restored right after the call, so later tests are not affected.
    config_write_lock::set_default_wait_for_testing(0ms);
    EXPECT_THROW(test_case.write(), config_write_lock::ConfigWriteLockError) << test_case.name;
    config_write_lock::set_default_wait_for_testing(std::nullopt);
    // The file still reads as it did before, so the writer did not change it before asking for the
    // lock.
    EXPECT_EQ(read_json_object(test_case.locked), before) << test_case.name;
  }
}

// A backend killed in the middle of writing a workspace's file leaves its temporary; the next
// start, which refreshes the workspace, removes it.
TEST_F(Workspaces, StartRemovesTheTemporaryOfAKilledWriter) {
  write_json_object(base(), Json{{"app", {{"version", "1.0.0"}}}});
  const WorkspacePaths created = activate_account_workspace("u1", base());
  // Uses the naming function of the platform layer, so the cleanup can recognise the file as a
  // leftover of this configuration.
  const fs::path leftover = created.root / platform::unique_temp_name("config.json");
  // Half a JSON object, as a write cut short would leave it.
  testing::write_file(leftover, "{\"app\"");
  activate_account_workspace("u1", base(), std::nullopt, std::nullopt,
                             Json{{"app", {{"version", "1.0.0"}}}});
  EXPECT_FALSE(fs::exists(leftover));
  // The unfinished text must be thrown away, not taken over: the configuration keeps its complete
  // content.
  EXPECT_EQ(read_json_object(created.config_path)["app"]["version"], "1.0.0");
}

TEST_F(Workspaces, WithoutABaseTheTemplateNamedByTheBootstrapIsUsed) {
  // The parent folder is absent too, so the base cannot be read in any of the cases.
  const fs::path missing_base = temp_ / "absent" / "config.json";
  testing::write_file(temp_ / "template.json", R"({"app": {"version": "7.0.0"}})");
  struct Case {
    const char* name;
    std::optional<std::string> template_env;
    // Holds the start of the message; the path of the missing base is appended when it is
    // compared.
    std::string failure;  // "" when the workspace is created from the template
  };
  const Case cases[] = {
      {"named template", (temp_ / "template.json").string(), ""},
      {"no template", std::nullopt, "无法读取配置模板："},
      {"unusable template", (temp_ / "absent.json").string(), "无法读取配置模板："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without a workspace, or the second one would refresh what the first
    // created and never look for a base.
    fs::remove_all(data());
    fs::remove_all(missing_base.parent_path());  // a finished migration writes the base
    ScopedEnv named("VOSKETRA_CONFIG_TEMPLATE_PATH", c.template_env);
    try {
      const WorkspacePaths created = activate_account_workspace("u1", missing_base);
      // Reached only when nothing was thrown, so a case that should have failed is reported here
      // with the message it lacked.
      EXPECT_EQ(c.failure, "");
      const Json config = read_json_object(created.config_path);
      EXPECT_EQ(config["app"]["version"], "7.0.0");
      EXPECT_EQ(config["account_workspace"]["key"], created.key);
    } catch (const AccountWorkspaceError& error) {
      // The message names the base that was asked for, even when the template was the file that
      // could not be read.
      EXPECT_EQ(std::string(error.what()), c.failure + missing_base.string());
    }
    // The migration falls back the same way, with its own message.
    try {
      migrate_legacy_workspace("u2", missing_base);
      EXPECT_EQ(c.failure, "");
    } catch (const AccountWorkspaceError& error) {
      EXPECT_EQ(std::string(error.what()), "无法读取安装级配置：" + missing_base.string());
      // A failure is accepted only in the cases that also expect the activation to fail.
      EXPECT_NE(c.failure, "");
    }
  }
}

TEST_F(Workspaces, SwitchingRunsTheActionBeforeActivating) {
  write_json_object(base(), Json{{"app", {{"version", "1.0.0"}}}});
  const fs::path target = workspace_config(workspace_key("u1"));
  // Starts as true, so the check below also fails if the action is never called.
  bool existed_during_action = true;
  // The action runs while the target's configuration does not exist yet. Work for the old
  // workspace can therefore be stopped before the new one appears.
  const WorkspacePaths switched = switch_workspace(
      "u1", [&] { existed_during_action = fs::exists(target); }, base());
  EXPECT_FALSE(existed_during_action);
  EXPECT_EQ(switched.config_path, target);
  EXPECT_TRUE(fs::is_regular_file(target));

  // A failing action (the pause before a switch) leaves the workspace unchosen.
  const fs::path other = workspace_config(workspace_key("u2"));
  // The action's exception reaches the caller, and u2 gets no configuration.
  EXPECT_THROW(switch_workspace(
                   "u2", [] { throw AccountWorkspaceError("暂停失败"); }, base()),
               AccountWorkspaceError);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(Workspaces, BlankUserIdFailsBeforeAnythingIsWritten) {
  EXPECT_THROW(activate_account_workspace(" ", base()), AccountWorkspaceError);
  // The id is checked before any folder is made, so not even the parent of the workspaces exists
  // afterwards.
  EXPECT_FALSE(fs::exists(data() / "workspaces"));
}

TEST_F(Workspaces, SignOutWritesTheSanitisedAnonymousConfiguration) {
  // Mixes account data (anchors, catalog, labels, finished setup) with a preference (the model),
  // so the test can tell what is dropped from what is kept.
  Json account = {{"transcription", {{"model", "m"}}},
                  {"anchors", Json::array({{{"room_id", "555"}}})},
                  {"products", {{"catalog", {{"p", 1}}}, {"approval_labels", {{"p", 1}}}}},
                  {"commercial", {{"setup_completed", true}, {"account_required", false}}}};
  write_json_object(temp_ / "account.json", account);
  const WorkspacePaths anonymous = activate_anonymous_workspace(temp_ / "account.json");
  const Json sanitized = read_json_object(anonymous.config_path);
  // Room "0" marks the placeholder, which the business data check does not count as a real anchor.
  // That keeps a signed-out configuration from looking like an account's data.
  EXPECT_EQ(sanitized["anchor"], Json({{"name", "请添加主播"}, {"room_id", "0"}}));
  EXPECT_EQ(sanitized["anchors"].size(), 1u);
  EXPECT_EQ(sanitized["anchors"][0]["enabled"], false);
  EXPECT_EQ(sanitized["products"]["catalog"], Json::object());
  EXPECT_EQ(sanitized["products"]["approval_labels"], Json::object());
  EXPECT_EQ(sanitized["commercial"]["setup_completed"], false);
  // Was false in the source: signing out forces it to true, whereas the setup flag goes back to
  // false.
  EXPECT_EQ(sanitized["commercial"]["account_required"], true);
  EXPECT_EQ(sanitized["transcription"]["model"], "m");  // preferences carry over
  EXPECT_EQ(sanitized["paths"]["recordings"], anonymous.recordings.string());
  EXPECT_EQ(read_json_object(temp_ / "account.json"), account);  // base untouched
}

TEST_F(Workspaces, SecondAccountStartsFromTheAnonymousConfigurationNotTheFirstAccounts) {
  write_legacy_installation();
  // The first account takes over the old installation, room 123 and the recording included.
  const WorkspacePaths first = activate_account_workspace("first", base());
  // The first account's own configuration is passed as the base here. Copying it as given would
  // hand its anchors and products to the second account.
  const WorkspacePaths second =
      activate_account_workspace("second", first.config_path);  // from a running workspace
  const Json config = read_json_object(second.config_path);
  EXPECT_EQ(config["anchors"][0]["room_id"], "0");
  EXPECT_EQ(config["products"]["catalog"], Json::object());
  EXPECT_EQ(config["commercial"]["setup_completed"], false);
  // The old data stays assigned to the first account; a later sign-in does not change the owner.
  EXPECT_EQ(read_json_object(data() / "workspaces" / LEGACY_MARKER_NAME)["assigned_key"],
            first.key);
  EXPECT_TRUE(fs::is_directory(second.recordings));
  // The second account has its own recordings folder, without the first one's recordings in it.
  EXPECT_FALSE(fs::exists(second.recordings / "主播A"));
}

TEST_F(Workspaces, FirstSignInReceivesTheLegacyTreeOnce) {
  write_legacy_installation();
  fs::create_directories(data() / "runtime");
  // The first four belong to the account's work and should move. The last two coordinate the whole
  // installation and have to stay where other programs look for them.
  for (const char* name : {"tasks.db", "tasks.db-wal", "tasks.db-shm", "monitor_health_1.json",
                           "supervisor.lock", "monitor.paused"}) {
    testing::write_file(data() / "runtime" / name, name);
  }
  // Read before the activation, because the migration rewrites this file.
  const std::string original_base = testing::read_file(base());
  const WorkspacePaths account = activate_account_workspace("first", base());

  EXPECT_TRUE(fs::exists(account.recordings / "主播A" / "session.json"));
  // Gone from the old place, so the recordings were moved and not copied.
  EXPECT_FALSE(fs::exists(media() / "Recordings"));
  // The database moves together with its -wal and -shm files: SQLite may keep committed rows in
  // the write-ahead log, which would be lost to a database without it.
  for (const char* name : {"tasks.db", "tasks.db-wal", "tasks.db-shm", "monitor_health_1.json"}) {
    EXPECT_EQ(testing::read_file(account.runtime / name), name);
  }
  EXPECT_TRUE(fs::exists(data() / "runtime" / "supervisor.lock"));  // coordination stays
  EXPECT_TRUE(fs::exists(data() / "runtime" / "monitor.paused"));

  const Json marker = read_json_object(data() / "workspaces" / LEGACY_MARKER_NAME);
  EXPECT_EQ(marker["status"], "complete");
  EXPECT_EQ(marker["assigned_key"], account.key);
  // Each path has its own outcome. "missing" means there was nothing to move, and
  // "coordination_preserved" means the shared folder stayed while the account's files in it were
  // listed one by one.
  EXPECT_EQ(marker["moved_paths"]["recordings"], "moved");
  EXPECT_EQ(marker["moved_paths"]["imports"], "missing");
  EXPECT_EQ(marker["moved_paths"]["runtime"], "coordination_preserved");
  EXPECT_EQ(marker["moved_paths"]["account_runtime/tasks.db"], "moved");
  EXPECT_EQ(marker["moved_paths"]["account_runtime/media-render.lock"], "missing");
  EXPECT_TRUE(marker["started_at"].get<std::string>().ends_with("+00:00"));
  const fs::path backup = data() / ("config.legacy-backup." + account.key + ".json");
  EXPECT_EQ(marker["backup_path"], backup.string());
  // The backup is the old file byte for byte, with the anchors and products that the installation
  // file is about to lose.
  EXPECT_EQ(testing::read_file(backup), original_base);

  const Json installation = read_json_object(base());
  std::vector<std::string> keys;
  for (const auto& [key, value] : installation.items()) {
    keys.push_back(key);
  }
  // Anchors and products are gone and the order of the remaining sections is kept. Of the paths,
  // only the shared logs and runtime folders are left.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "ui", "service", "commercial", "paths"}));
  EXPECT_EQ(installation["paths"], Json({{"logs", (data() / "logs").string()},
                                         {"runtime", (data() / "runtime").string()}}));
  const Json account_config = read_json_object(account.config_path);
  // What the installation file lost is found here, with the recordings path now pointing into the
  // workspace.
  EXPECT_EQ(account_config["anchors"][0]["room_id"], "123");
  EXPECT_EQ(account_config["products"]["catalog"].size(), 1u);
  EXPECT_EQ(account_config["paths"]["recordings"], account.recordings.string());

  // A second run of the same account only refreshes; nothing moves again.
  activate_account_workspace("first", base());
  // An unchanged start time shows that the finished migration was not started over.
  EXPECT_EQ(read_json_object(data() / "workspaces" / LEGACY_MARKER_NAME)["started_at"],
            marker["started_at"]);
}

TEST_F(Workspaces, FirstSignInFromTheAnonymousWorkspaceTakesOverAFreshInstallation) {
  // What the bootstrap leaves on a new installation: coordination files and a log, no
  // recordings. The non-empty runtime folder makes it legacy business data.
  write_json_object(base(), Json{{"ui", {{"port", 18766}}},
                                 {"commercial", {{"setup_completed", false}}},
                                 {"paths", {{"runtime", (data() / "runtime").string()}}}});
  testing::write_file(data() / "runtime" / "monitor.paused", "first_launch");
  testing::write_file(data() / "runtime" / "supervisor.lock", "pid=1");
  testing::write_file(data() / "logs" / "desktop-backend.out.log", "started");
  // The anonymous workspace is created first and must not claim the installation's data, or the
  // sign-in below would find it assigned already.
  const WorkspacePaths anonymous = activate_anonymous_workspace(base());

  // Sign-in from the running anonymous workspace, as the local API does.
  const WorkspacePaths account = activate_account_workspace("first", anonymous.config_path);
  const Json marker = read_json_object(data() / "workspaces" / LEGACY_MARKER_NAME);
  EXPECT_EQ(marker["status"], "complete");
  EXPECT_EQ(marker["assigned_key"], account.key);
  EXPECT_EQ(marker["moved_paths"]["runtime"], "coordination_preserved");
  EXPECT_EQ(testing::read_file(data() / "runtime" / "monitor.paused"), "first_launch");
  EXPECT_EQ(testing::read_file(data() / "runtime" / "supervisor.lock"), "pid=1");
  // The log moved to the account although there were no recordings, while the two coordination
  // files above kept their place and content.
  EXPECT_EQ(testing::read_file(account.logs / "desktop-backend.out.log"), "started");
  // The port went from the installation through the anonymous configuration into the account's,
  // and the installation kept its own copy.
  EXPECT_EQ(read_json_object(account.config_path)["ui"]["port"], 18766);
  EXPECT_EQ(read_json_object(base())["ui"]["port"], 18766);  // the shell's port stays
  EXPECT_TRUE(fs::is_regular_file(anonymous.config_path));
}

TEST_F(Workspaces, OutputsOutsideTheMediaRootStayWhereTheyAre) {
  write_legacy_installation();
  Json config = read_json_object(base());
  // Lies under the temporary folder but outside both the data root and the media root.
  const fs::path outside = temp_ / "elsewhere" / "成品";
  fs::create_directories(outside);
  testing::write_file(outside / "clip.mp4", "x");
  config["paths"]["outputs"] = outside.string();
  write_json_object(base(), config);

  const WorkspacePaths account = activate_account_workspace("first", base());
  EXPECT_TRUE(fs::exists(outside / "clip.mp4"));
  const Json marker = read_json_object(data() / "workspaces" / LEGACY_MARKER_NAME);
  // A folder the user placed elsewhere is recorded and left alone, and the account's configuration
  // goes on pointing to it. Rewriting that path without moving the files would make them vanish
  // from the account.
  EXPECT_EQ(marker["moved_paths"]["outputs"], "external_preserved");
  EXPECT_EQ(read_json_object(account.config_path)["paths"]["outputs"], outside.string());
}

TEST_F(Workspaces, InterruptedMigrationResumesWithoutMovingAgain) {
  write_legacy_installation();
  const std::string key = workspace_key("first");
  // A run cut short after the recordings moved: the marker says so, the folder is back.
  fs::create_directories(media() / "workspaces" / key / "Recordings");
  // No file is created here. The path is only compared later, to see that the resumed run keeps
  // the backup it finds in the marker.
  const fs::path earlier_backup = data() / "earlier-backup.json";
  write_json_object(data() / "workspaces" / LEGACY_MARKER_NAME,
                    Json{{"schema_version", 1},
                         {"status", "started"},
                         {"assigned_key", key},
                         {"started_at", "2026-12-01T00:00:00.000000+00:00"},
                         {"backup_path", earlier_backup.string()},
                         {"moved_paths", {{"recordings", "moved"}}}});
  // The workspace has a configuration already, so its existence alone must not be taken as a
  // finished migration; the "started" status decides.
  testing::write_file(workspace_config(key), "{}");
  // Cut short between the database's journal and the database: they meet again in the
  // workspace, so no committed row is left behind.
  testing::write_file(data() / "runtime" / "tasks.db", "db");
  // The journal has already arrived while the database still waits in the old folder. The resumed
  // run must move the database and leave the journal untouched.
  testing::write_file(data() / "workspaces" / key / "runtime" / "tasks.db-wal", "wal");

  activate_account_workspace("first", base());
  EXPECT_EQ(testing::read_file(data() / "workspaces" / key / "runtime" / "tasks.db"), "db");
  EXPECT_EQ(testing::read_file(data() / "workspaces" / key / "runtime" / "tasks.db-wal"), "wal");
  // The marker lists the recordings as moved, so a folder found again at the old place is not
  // touched.
  EXPECT_TRUE(fs::exists(media() / "Recordings" / "主播A" / "session.json"));  // not moved again
  const Json marker = read_json_object(data() / "workspaces" / LEGACY_MARKER_NAME);
  EXPECT_EQ(marker["status"], "complete");
  // The resumed run keeps the first backup and start time. A new backup could be taken from a file
  // that the first run had already changed.
  EXPECT_EQ(marker["backup_path"], earlier_backup.string());
  EXPECT_EQ(marker["started_at"], "2026-12-01T00:00:00.000000+00:00");
}

TEST_F(Workspaces, BusinessTestIgnoresThePlaceholderButNotNonEmptyFolders) {
  struct Case {
    const char* name;
    Json config;
    bool business;
  };
  // A room of " 0 " is trimmed and counts as the placeholder, while a numeric 42 is a real room.
  // The setup flag must be the boolean true; the text "true" does not count.
  const Case cases[] = {
      {"empty", Json::object(), false},
      {"placeholder", Json{{"anchors", Json::array({{{"room_id", " 0 "}}})}}, false},
      {"real anchor", Json{{"anchors", Json::array({{{"room_id", 42}}})}}, true},
      {"catalog", Json{{"products", {{"catalog", {{"a", 1}}}}}}, true},
      {"setup done", Json{{"commercial", {{"setup_completed", true}}}}, true},
      {"setup text", Json{{"commercial", {{"setup_completed", "true"}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither root holds any files yet, so the configuration alone decides the result.
    EXPECT_EQ(legacy_has_business_data(c.config, data(), media()), c.business);
  }
  // Comes after the table because a single log file makes the answer true even for an empty
  // configuration, which would hide the rows that expect false.
  testing::write_file(data() / "logs" / "vosket.log", "x");
  EXPECT_TRUE(legacy_has_business_data(Json::object(), data(), media()));
}

}  // namespace
}  // namespace vosketra::account_workspace
