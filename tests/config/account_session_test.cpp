/*
 * Runs the stored account session against real files under a temporary directory, with the
 * environment pointing both the data root and the configuration home there. Most tests save a
 * session, apply one operation to it and load it again, so they check what reached the disk and
 * not just what a call returned. The stored file is the shared state: merges, token refreshes and
 * deletions each compare something with it before they change it. The last tests cover settings
 * derived from configuration and environment, where a packaged build overrides the expected
 * values.
 */
#include "config/account_session.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "vosketra/build_info.hpp"

namespace vosketra::account_session {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Exactly three top-level members; the concurrency test counts on that number. An empty user_id
// gives a complete session that names no user.
Json session_for(const std::string& user_id, const std::string& refresh = "r1") {
  return Json{{"account", {{"user", {{"id", user_id}}}}},
              {"access_token", "a1"},
              {"refresh_token", refresh}};
}

class AccountSession : public ::testing::Test {
 protected:
  // Must stay the first member: the environment values below are built from it. Destruction runs
  // in reverse, so the variables are released before the directory.
  TempDir temp_;
  ScopedEnv data_{"VOSKETRA_DATA_ROOT", (temp_ / "data").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  ScopedEnv desktop_{"VOSKETRA_DESKTOP", std::nullopt};
};

TEST_F(AccountSession, StoresSealedAndLoadsWhatWasSaved) {
  // Nothing saved yet reads as an empty result, not as an error.
  EXPECT_FALSE(load_session());
  const Json session = session_for("用户-1");
  save_session(session);
  EXPECT_EQ(load_session(), session);
  // Reads the raw bytes: a member name found there would mean the JSON was written as plain text.
  const std::string stored = testing::read_file(session_file_path());
  EXPECT_EQ(stored.find("access_token"), std::string::npos);
  EXPECT_EQ(session_file_path(), temp_ / "data" / "secure" / "account-session.dpapi");
  // Both files under `secure` are the current user's alone.
  for (const auto& path : {session_file_path(), session_lock_path()}) {
    // The mask drops special bits such as setgid, so this compares the nine access bits with 0600.
    // A lock file that does not exist fails too, so the save must have created it.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << path;
  }
}

TEST_F(AccountSession, IncompleteSessionIsRefusedAndTheStoredOneStays) {
  save_session(session_for("1"));
  // A missing, null, empty or non-text token is no session to keep (nullopt: key removed).
  const std::vector<std::pair<std::string, std::optional<Json>>> broken = {
      {"refresh_token", std::nullopt},   {"refresh_token", nullptr}, {"refresh_token", ""},
      {"access_token", nullptr},         {"access_token", ""},       {"access_token", 7},
      {"refresh_token", Json::object()},
  };
  // Each round breaks one member of an otherwise complete session, so the refusal can come from
  // that member alone.
  for (const auto& [key, value] : broken) {
    Json incomplete = session_for("2");
    // An engaged optional holding JSON null stores a null member; an empty optional erases the
    // key. Both forms must be refused.
    if (value) {
      incomplete[key] = *value;
    } else {
      incomplete.erase(key);
    }
    try {
      save_session(incomplete);
      ADD_FAILURE() << "expected CloudGatewayError for " << incomplete.dump();
    } catch (const CloudGatewayError& error) {
      EXPECT_STREQ(error.what(), "登录服务返回内容不完整");
    }
    // The broken session is user 2's, so an id of 1 shows that the refused save did not touch the
    // file.
    EXPECT_EQ(session_user_id(load_session()), "1") << incomplete.dump();
  }
}

TEST_F(AccountSession, DamagedOrForeignFilesReadAsSignedOut) {
  save_session(session_for("1"));
  const std::string sealed = testing::read_file(session_file_path());
  std::string damaged = sealed;
  // Flips one bit in the middle and keeps the length, so the damage can be noticed only through
  // the content.
  damaged[damaged.size() / 2] ^= 0x01;
  testing::write_file(session_file_path(), damaged);
  EXPECT_FALSE(load_session());

  // Restores the intact bytes, so the next failure is due to the changed configuration home and
  // not to the damage.
  testing::write_file(session_file_path(), sealed);
  {
    ScopedEnv other_user_key("XDG_CONFIG_HOME", (temp_ / "other-user").string());
    EXPECT_FALSE(load_session());
  }
  // The scope has ended and the first configuration home is back. Loading works again, so the
  // failed read neither removed nor changed the file.
  EXPECT_TRUE(load_session());
  save_session(session_for("2"));  // signing in again replaces whatever was there
  EXPECT_EQ(session_user_id(load_session()), "2");
}

TEST_F(AccountSession, MergeNeverWritesOneUsersSnapshotIntoAnothersSession) {
  EXPECT_FALSE(merge_session_fields(Json{{"invite", Json::object()}}));  // nothing stored
  save_session(session_for("1"));
  // The third argument names the user the snapshot belongs to. On a mismatch the caller gets the
  // stored session of user 1 back, not an empty result.
  const auto foreign =
      merge_session_fields(Json{{"account", {{"user", {{"id", "2"}}}}}}, {}, std::string("2"));
  EXPECT_EQ(session_user_id(foreign), "1");
  EXPECT_EQ(session_user_id(load_session()), "1");

  // A snapshot without a user id names nobody: it is merged.
  const auto anonymous_snapshot = merge_session_fields(
      Json{{"account", {{"user", Json::object()}, {"plan", "pro"}}}}, {}, std::string(" "));
  ASSERT_TRUE(anonymous_snapshot);
  EXPECT_EQ((*load_session())["account"]["plan"], "pro");
  // Starts again from a session that names user 1: the account just merged had an empty user
  // object, and the next step depends on comparing ids.
  save_session(session_for("1"));

  // The expected id is trimmed before the comparison, so " 1 " matches the stored "1".
  const auto merged =
      merge_session_fields(Json{{"invite", {{"code", "X"}}}}, {}, std::string(" 1 "));
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["invite"]["code"], "X");
  // The second argument lists members to remove; the empty object adds nothing.
  merge_session_fields(Json::object(), {"invite"});
  EXPECT_FALSE(load_session()->contains("invite"));
  // Removing a required member would store an incomplete session: refused, nothing lost.
  EXPECT_THROW(merge_session_fields(Json::object(), {"access_token"}), CloudGatewayError);
  EXPECT_TRUE(load_session()->contains("access_token"));

  // A stored session without a user id belongs to nobody yet: any snapshot merges.
  save_session(session_for(""));
  const auto into_unnamed =
      merge_session_fields(Json{{"invite", {{"code", "Y"}}}}, {}, std::string("2"));
  ASSERT_TRUE(into_unnamed);
  EXPECT_EQ((*load_session())["invite"]["code"], "Y");
}

TEST_F(AccountSession, RefreshRepliesApplyOnlyToTheTokenTheyAnswer) {
  save_session(session_for("1", "r2"));
  // A reply to an older refresh is dropped; the newer session is returned.
  const auto stale = replace_session_if_refresh_matches("r1", session_for("1", "r-stale"));
  // The first argument is the token the request was sent with. It was r1 while r2 is stored, so
  // the caller receives r2 to go on with.
  EXPECT_EQ((*stale)["refresh_token"], "r2");
  // A reply for another user writes nothing.
  EXPECT_FALSE(replace_session_if_refresh_matches("r2", session_for("9", "r3")));
  EXPECT_EQ((*load_session())["refresh_token"], "r2");
  const auto fresh = replace_session_if_refresh_matches("r2", session_for("1", "r3"));
  EXPECT_EQ((*fresh)["refresh_token"], "r3");

  // An empty token does not act as a wildcard, and r2 no longer matches since r3 replaced it. Both
  // calls must leave the session for the third one to delete.
  EXPECT_FALSE(delete_session_if_refresh_matches(""));
  EXPECT_FALSE(delete_session_if_refresh_matches("r2"));
  EXPECT_TRUE(delete_session_if_refresh_matches("r3"));
  EXPECT_FALSE(load_session());

  // A stored session without a user id takes the reply of whichever user answers.
  save_session(session_for("", "r4"));
  // User 9 was refused above while user 1 was stored; with an empty stored id the same user is
  // accepted and becomes the owner.
  const auto named = replace_session_if_refresh_matches("r4", session_for("9", "r5"));
  ASSERT_TRUE(named);
  EXPECT_EQ(session_user_id(load_session()), "9");
  EXPECT_EQ((*load_session())["refresh_token"], "r5");
}

TEST(SessionTokensChanged, EitherTokenDifferingCountsOnlyWithBothStored) {
  using Token = std::optional<std::string>;
  const Json stored = session_for("1", "r1");  // access "a1", refresh "r1"
  // An empty refresh token makes the stored pair incomplete. In the last case a2 and r2 both
  // differ from what is stored, yet the answer is false.
  Json without_refresh = stored;
  without_refresh["refresh_token"] = "";
  struct Case {
    const char* name;
    // Bound by reference to the locals above, which outlive the table.
    const Json& session;
    Token access;
    Token refresh;
    bool changed;
  } cases[] = {
      {"both as stored", stored, "a1", "r1", false},
      {"access changed", stored, "a2", "r1", true},
      {"refresh changed", stored, "a1", "r2", true},
      {"only access given, changed", stored, "a2", std::nullopt, true},
      {"only refresh given, changed", stored, std::nullopt, "r2", true},
      {"nothing given", stored, std::nullopt, std::nullopt, false},
      {"stored refresh empty", without_refresh, "a2", "r2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_tokens_changed(c.session, c.access, c.refresh), c.changed) << c.name;
  }
}

TEST_F(AccountSession, ConcurrentWritersAcrossProcessesAndThreadsLoseNoMember) {
  // Needed before the writers start: a merge with nothing stored returns nothing and would count
  // as a failure in the children.
  save_session(session_for("1"));
  constexpr int kProcesses = 3;
  constexpr int kWrites = 8;
  std::vector<pid_t> children;
  for (int child = 0; child < kProcesses; ++child) {
    // Forks before any thread of this test exists. A child gets only the calling thread, so a
    // mutex held by another thread at that moment would stay locked in it for good.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child's test failures would not reach the parent, so they are counted and turned into
      // the exit status. Leaving through _exit skips destructors, which keeps the child from
      // tearing down the fixture the parent still uses.
      int failures = 0;
      for (int write = 0; write < kWrites; ++write) {
        // Each write has its own member name, so an update lost between a read and a write shows
        // up as a missing member at the end.
        const std::string key = "p" + std::to_string(child) + "_" + std::to_string(write);
        failures += merge_session_fields(Json{{key, write}}) ? 0 : 1;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 2; ++thread) {
    // Captures the index by value, because the loop changes it while the thread runs.
    threads.emplace_back([thread] {
      for (int write = 0; write < kWrites; ++write) {
        merge_session_fields(
            Json{{"t" + std::to_string(thread) + "_" + std::to_string(write), write}});
      }
    });
  }
  // Joined before the ASSERT below, which returns on failure: destroying a joinable std::thread
  // would end the whole process.
  for (auto& thread : threads) {
    thread.join();
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto session = load_session();
  ASSERT_TRUE(session);
  // Three members from the first save plus eight from each of three processes and two threads: 3 +
  // (3 + 2) * 8 = 43.
  EXPECT_EQ(session->size(), 3u + (kProcesses + 2) * kWrites);
}

TEST_F(AccountSession, NestedOperationsTakeTheFileLockOnce) {
  save_session(session_for("1"));
  bool ran = false;
  with_session_scope([&] {
    // A merge inside the scope would deadlock if it took the file lock again.
    merge_session_fields(Json{{"inner", true}});
    ran = true;
  });
  // Without this flag a scope that never called its action would be reported only as a missing
  // member.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(load_session()->contains("inner"));
}

TEST_F(AccountSession, IdentityDiagnosticHoldsOnlyShortHashes) {
  // Signed out, the summary holds the flag and nothing else.
  EXPECT_EQ(session_identity_diagnostic(), Json({{"authenticated", false}}));
  Json session = session_for(" 42 ");
  save_session(session);
  const Json summary = session_identity_diagnostic();
  EXPECT_EQ(summary["authenticated"], true);
  // The stored id is " 42 ", so it is trimmed before hashing and gives the same hash as "42". A
  // blank id gives an empty string, not the hash of nothing.
  EXPECT_EQ(summary["user_id_sha256"], short_identity_hash("42"));
  EXPECT_EQ(summary["user_id_sha256"].get<std::string>().size(), 16u);
  EXPECT_EQ(short_identity_hash("  "), "");
}

TEST_F(AccountSession, CloudModeAndAccountRequirement) {
  struct Case {
    const char* desktop;
    Json config;
    bool cloud;
    bool required;
  };
  // The mode is compared without surrounding spaces or letter case. account_required can be set
  // without cloud mode, and a desktop value of "1" turns both on even with direct_dev configured.
  // "true" does not count as "1", and a commercial entry that is not an object acts like an empty
  // one.
  const Case cases[] = {
      {nullptr, Json::object(), false, false},
      {nullptr, Json{{"commercial", {{"mode", " OSTRAK_cloud "}}}}, true, true},
      {nullptr, Json{{"commercial", {{"mode", "direct_dev"}, {"account_required", true}}}}, false,
       true},
      {nullptr, Json{{"commercial", "text"}}, false, false},
      {"1", Json{{"commercial", {{"mode", "direct_dev"}}}}, true, true},
      {" 1 ", Json::object(), true, true},
      {"true", Json::object(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump() + " desktop=" + (c.desktop ? c.desktop : "unset"));
    ScopedEnv desktop("VOSKETRA_DESKTOP",
                      c.desktop ? std::optional<std::string>(c.desktop) : std::nullopt);
    // A packaged build answers true for both whatever the row says, so the expectation is widened
    // instead of skipping the test.
    EXPECT_EQ(cloud_mode_enabled(c.config), c.cloud || build_info::kPackaged);
    EXPECT_EQ(account_required(c.config), c.required || build_info::kPackaged);
  }
  EXPECT_EQ(commercial_config(Json{{"commercial", 3}}), Json::object());
}

TEST_F(AccountSession, BaseUrlHonoursOverridesOnlyInALocalDevelopmentRun) {
  const std::string canonical(build_info::kCanonicalCloudBaseUrl);
  const Json config = {{"commercial", {{"cloud_base_url", "http://127.0.0.1:9/"}}}};
  struct Case {
    const char* local_dev;
    const char* desktop;
    const char* variable;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "http://127.0.0.1:8/", canonical},
      {"1", "1", "http://127.0.0.1:8/", canonical},
      {"1", nullptr, " http://127.0.0.1:8// ", "http://127.0.0.1:8"},
      {" 1 ", nullptr, nullptr, "http://127.0.0.1:9"},
      {"1", nullptr, "ftp://x", "云端服务地址无效"},
  };
  const auto optional = [](const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv local_dev("VOSKETRA_LOCAL_DEV", optional(c.local_dev));
    ScopedEnv desktop("VOSKETRA_DESKTOP", optional(c.desktop));
    ScopedEnv variable("VOSKETRA_CLOUD_BASE_URL", optional(c.variable));
    std::string actual;
    // The address or the error text lands in the same string, so one column of the table can hold
    // both kinds of outcome.
    try {
      actual = gateway_base_url(config);
    } catch (const CloudGatewayError& error) {
      actual = error.what();
    }
    EXPECT_EQ(actual, build_info::kPackaged ? canonical : c.expected);
  }
}

TEST_F(AccountSession, OfflineStatusReportsTheConfiguredModeAndTheStoredAccount) {
  ScopedEnv desktop("VOSKETRA_DESKTOP", "1");
  const Json config = {{"commercial", {{"mode", "direct_dev"}}}};
  Json status = local_account_status(config);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["required"], true);
  EXPECT_EQ(status["authenticated"], false);
  EXPECT_TRUE(status["account"].is_null());
  // The mode is reported as configured, even though the desktop switch has turned cloud mode on.
  EXPECT_EQ(status["mode"], "direct_dev");
  EXPECT_EQ(status["setup_completed"], false);

  Json session = session_for("1");
  session["invite"] = {{"code", "C"}};
  session["affiliate"] = "not an object";
  save_session(session);
  status = local_account_status(config);
  EXPECT_EQ(status["authenticated"], true);
  EXPECT_EQ(status["account"]["user"]["id"], "1");
  EXPECT_EQ(status["invite"]["code"], "C");
  // A stored member of the wrong type is reported as null, not passed on as text.
  EXPECT_TRUE(status["affiliate"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) {
    keys.push_back(key);
  }
  // Compares the order as well as the names, so this relies on Json iterating in insertion order;
  // sorted keys would fail.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"enabled", "required", "authenticated", "cloud_base_url",
                                      "account", "invite", "affiliate", "admin_affiliates",
                                      "admin_operations", "mode", "setup_completed"}));
}

}  // namespace
}  // namespace vosketra::account_session
