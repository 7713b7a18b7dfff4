/*
 * Checks how an account's settings travel between a workspace file, the live configuration, a sync
 * state file and the copy in a fake cloud. The first tests cover the pure document functions; the
 * others sign in and let one process play one or two computers in turn, which works only after
 * use() has switched to the computer in question. The last document stored in the state file ties
 * the scenarios together: it serves as the merge base that tells a local change from a cloud
 * change, and so settles whether a sync downloads, merges or saves.
 */
#include "roles/account_config_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/config_write_lock.hpp"
#include "base/digest.hpp"
#include "config/account_config_products.hpp"
#include "config/account_session.hpp"
#include "config/account_workspace.hpp"
#include "config/anchors.hpp"
#include "config/product_classifier.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "speech/cloud_gateway.hpp"
#include "speech/vocabulary.hpp"
#include "support/config_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::account_config_sync {
namespace {

namespace fs = std::filesystem;
using testing::CloudReply;
using testing::FakeCloud;
using testing::ScopedEnv;
using testing::TempDir;

// The workspace folders and the signed-in session must belong to the same user, since an upload
// into another account's workspace is refused.
constexpr char kUser[] = "user-1";

// One computer: its own data root with the account's workspace, and its live configuration.
struct Computer {
  // Sets only the root. The configuration path and the live configuration stay empty until use()
  // is first called, so the readers below must not be called before that.
  explicit Computer(const fs::path& root) : data_root(root) {}

  fs::path data_root;
  fs::path config_path;
  // Shared because a queued upload takes the pointer itself and runs in the background, while the
  // direct calls take a plain reference.
  std::shared_ptr<LiveConfig> live;

  // Reads the disk on each call, so a test sees what a sync has stored and not an older copy.
  Json file() const { return utils::read_json(config_path); }
  // The state file's place is derived from the configuration, and a missing file is allowed, as
  // before the first sync.
  Json state() const { return utils::read_optional_json_object(sync_state_path(file())); }
  Json vocabulary() const { return vocabulary::load_vocabulary(file()); }
  // Changes the stored settings as a settings route would, live configuration included.
  void edit(const std::function<void(Json&)>& change) {
    Json config = file();
    change(config);
    // File first, then live, with the same content, so the two agree when the next sync starts. No
    // upload is asked for here; the test decides when the change travels.
    utils::write_json(config_path, config);
    live->replace_for_workspace(config_path, config);
  }
};

// The room is a string but must hold digits: "abc" is what the refusal table uses to get a list
// rejected.
Json anchor(const std::string& name, const std::string& room) {
  return Json{
      {"name", name}, {"room_id", room}, {"enabled", true}, {"desired_products", Json::array()}};
}

class AccountConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = cloud_.sign_in(kUser); }
  void TearDown() override {
    // Queued uploads run in the background and may still use the fake cloud and the folders, so
    // they must end before the members are destroyed.
    wait_for_queued_uploads();
    utils::reset_fixed_paths_for_testing();
  }

  // Makes `computer` the one this process plays: its data root, and the account signed in
  // there (once `signed_in`).
  void use(Computer& computer, bool signed_in = true) {
    // An upload queued for the previous computer has to finish under that computer's data root;
    // switching earlier would let it run under the next one's.
    wait_for_queued_uploads();
    data_env_.reset();
    data_env_.emplace("VOSKETRA_DATA_ROOT", computer.data_root.string());
    // Comes after the variable is set, so that paths worked out from here on follow the new root.
    utils::reset_fixed_paths_for_testing();
    // Happens only at a computer's first use. Later switches keep its file and live configuration,
    // so edits made there survive going back and forth.
    if (computer.config_path.empty()) {
      const auto paths = account_workspace::workspace_paths(kUser, computer.data_root, std::nullopt,
                                                            account_workspace::CreateFolders::yes);
      Json config = account_workspace::apply_workspace_paths(testing::valid_config(), paths);
      // The starting values all carry "本机" where the cloud document carries "云端", so an assertion
      // can tell which side won.
      config["anchors"] = Json::array({anchor("本机主播", "111")});
      // Starts as unfinished so that a test can see whether a download marks the setup as done.
      config["commercial"] = Json{{"setup_completed", false}};
      config["correction"]["glossary"] = Json::array({"本机词"});
      product_classifier::add_custom_catalog_product(config, "本机产品");
      // The file and the live configuration start from the same object, the state that a sync must
      // also leave behind.
      utils::write_json(paths.config_path, config);
      computer.config_path = paths.config_path;
      computer.live = std::make_shared<LiveConfig>(config, paths.config_path);
    }
    // Applied at each switch, not just the first, so calling again with false signs the same
    // computer out and keeps its settings.
    if (signed_in) {
      account_session::save_session(session_);
    } else {
      account_session::delete_secret();
    }
  }

  // `computer` synced, then its glossary changed here while another computer saved its own
  // anchors (cloud version 2): its next sync or upload merges.
  void diverge(Computer& computer, const std::string& glossary_word) {
    use(computer);
    // This first sync stores the merge base. Without it the later upload would end as a conflict
    // instead of a merge.
    synchronize_account_config(computer.config_path, *computer.live);
    computer.edit(
        [&](Json& config) { config["correction"]["glossary"] = Json::array({glossary_word}); });
    // Starts from the stored document so that the anchors are the only member the other computer
    // changed.
    Json other = cloud_.account_config_document();
    other["anchors"] = Json::array({anchor("别处主播", "333")});
    cloud_.set_account_config(other);
  }

  // Fills in each member with its own value or an empty one, so a test passes only the anchors it
  // cares about and can alter the returned copy freely.
  Json cloud_document(const Json& anchors_list) {
    Json document =
        Json{{"schema_version", 1},
             {"anchors", anchors_list},
             {"custom_products", Json::array()},
             {"product_watermarks", Json::object()},
             {"glossary", Json::array({"云端词"})},
             {"learned_vocabulary",
              {{"replacements", Json::array({{{"wrong", "云错"}, {"correct", "云对"}}})}}},
             {"video_preferences",
              {{"mode", "quality"}, {"subtitle_font", "auto"}, {"subtitle_font_size", 60}}}};
    return document;
  }

  // Declared before the environment and the computers, whose initialisers use its path.
  TempDir temp_;
  // No value is given for this variable and the next, so that settings of the machine running the
  // tests do not steer the paths.
  ScopedEnv media_env_{"VOSKETRA_MEDIA_ROOT", std::nullopt};
  ScopedEnv config_env_{"VOSKETRA_CONFIG_PATH", std::nullopt};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (temp_ / "xdg").string()};
  // Optional because use() replaces it whenever the process changes computers.
  std::optional<ScopedEnv> data_env_;
  // Must come before the environment entry below, which is built from it; being destroyed in
  // reverse order, the environment then goes first.
  FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  Json session_;
  Computer a_{temp_ / "a"};
  Computer b_{temp_ / "b"};
};

// Keeps the order of the list, so the comparisons also check that order.
Json names_of(const Json& anchors_list) {
  Json names = Json::array();
  for (const Json& item : anchors_list) {
    names.push_back(item["name"]);
  }
  return names;
}

TEST(AccountConfigDocument, NormalisesGlossaryAndVocabularyWithinTheirLimits) {
  // Five special entries come first: one to tidy, one too long, one equal to the first after
  // tidying, one empty and one with a tab.
  Json glossary = Json::array({"  口红   色号 ", std::string(81, 'x'), "口红 色号", "", "a\tb"});
  for (int index = 0; index < 600; ++index) {
    glossary.push_back("词" + std::to_string(index));
  }
  const Json normalised = normalize_glossary(glossary);
  // The 500 entries looked at are the five above and 词0 to 词494. Two of the five survive, and 2 +
  // 495 = 497. That also makes 词494 the last one kept.
  ASSERT_EQ(normalised.size(), 497u);  // 500 looked at: the 81 characters and repeats drop
  EXPECT_EQ(normalised[0], "口红 色号");
  EXPECT_EQ(normalised[1], "a b");
  EXPECT_EQ(normalised.back(), "词494");
  // Anything but a list gives an empty glossary, not an error.
  EXPECT_EQ(normalize_glossary(Json("口红")), Json::array());

  struct Case {
    Json item;
    std::optional<Json> kept;  // {wrong, correct, uses, source}
  };
  // Uses are held between 1 and 1000000, so 0 becomes 1 and 5000000 becomes 1000000, and the text
  // "7" is read as 7. A source is trimmed, and a missing one or one of 41 characters becomes
  // "cloud_sync". For a repeated wrong text the first rule wins, even if the later one has more
  // uses.
  const std::vector<Case> cases = {
      {{{"wrong", "甲"}, {"correct", "乙"}, {"uses", 0}},
       Json{{"wrong", "甲"}, {"correct", "乙"}, {"uses", 1}, {"source", "cloud_sync"}}},
      {{{"wrong", "甲"}, {"correct", "丙"}, {"uses", 3}}, std::nullopt},  // `wrong` taken
      {{{"wrong", "丁"}, {"correct", "戊"}, {"uses", 5000000}, {"source", " manual "}},
       Json{{"wrong", "丁"}, {"correct", "戊"}, {"uses", 1000000}, {"source", "manual"}}},
      {{{"wrong", "己"}, {"correct", "己"}}, std::nullopt},
      {{{"wrong", ""}, {"correct", "庚"}}, std::nullopt},
      {Json("不是对象"), std::nullopt},
      {{{"wrong", "辛"}, {"correct", "壬"}, {"uses", "7"}, {"source", std::string(41, 's')}},
       Json{{"wrong", "辛"}, {"correct", "壬"}, {"uses", 7}, {"source", "cloud_sync"}}},
  };
  Json items = Json::array();
  Json expected = Json::array();
  for (const Case& test : cases) {
    items.push_back(test.item);
    // Rows with nothing to keep add no expected entry, so the final comparison also proves the
    // order of the survivors.
    if (test.kept) {
      expected.push_back(*test.kept);
    }
  }
  const Json vocabulary =
      normalize_learned_vocabulary(Json{{"replacements", items}, {"updated_at", "x"}});
  // Timestamps are emptied whatever came in, so they cannot make two otherwise equal vocabularies
  // differ.
  EXPECT_EQ(vocabulary, (Json{{"schema_version", 1},
                              {"updated_at", nullptr},
                              {"updated_at_utc", nullptr},
                              {"replacements", expected}}));
  EXPECT_EQ(normalize_learned_vocabulary(Json::array())["replacements"], Json::array());
}

TEST(AccountConfigDocument, HashIsOfTheSortedCompactJsonWithTextKept) {
  const Json document = Json{{"b", "口红"}, {"a", Json::array({1, 2})}};
  // The expected text is written out by hand: keys sorted, no spaces, and the Chinese characters
  // as they are rather than as escapes. Any other form would give a different hash for the same
  // settings.
  EXPECT_EQ(document_hash(document), digest::sha256_hex(R"({"a":[1,2],"b":"口红"})"));
  EXPECT_EQ(document_hash(document),
            document_hash(Json{{"a", Json::array({1, 2})}, {"b", "口红"}}));
}

TEST(AccountConfigDocument, MergeTakesTheMembersChangedHereSinceTheLastSync) {
  // Plain numbers stand in for whole members, because a member is compared and taken as one value.
  const Json last{{"anchors", 1}, {"glossary", 1}, {"custom_products", 1}};
  const Json local{
      {"anchors", 1}, {"glossary", 2}, {"custom_products", 1}, {"video_preferences", 5}};
  const Json cloud{{"anchors", 3}, {"glossary", 3}, {"custom_products", 3}};
  // Anchors are unchanged here (1 and 1), so the cloud's 3 is taken. The glossary changed on both
  // sides and the local 2 wins. Video preferences are absent from the last document, which counts
  // as a local change, so 5 is kept.
  EXPECT_EQ(
      merge_account_config_documents(cloud, local, last),
      (Json{{"anchors", 3}, {"glossary", 2}, {"custom_products", 3}, {"video_preferences", 5}}));
}

TEST_F(AccountConfigSyncTest, FirstSignInWithoutACloudDocumentUploadsTheLocalOneOnVersionZero) {
  use(a_);
  const SyncResult result = synchronize_account_config(a_.config_path, *a_.live);
  EXPECT_EQ(result.to_json(), (Json{{"action", "uploaded"},
                                    {"version", 1},
                                    {"compatibility_omitted_fields", Json::array()}}));
  const auto saves = cloud_.requests_for("POST", "/v1/account/config");
  ASSERT_EQ(saves.size(), 1u);
  // Zero says that no cloud version has been seen yet.
  EXPECT_EQ(saves[0].json()["base_version"], 0);
  const Json local = build_account_config_document(a_.file());
  EXPECT_EQ(cloud_.account_config_document(), local);
  EXPECT_EQ(names_of(local["anchors"]), Json::array({"本机主播"}));
  EXPECT_EQ(local["custom_products"][0]["display_name"], "本机产品");
  const Json state = a_.state();
  EXPECT_EQ(state["version"], 1);
  // The uploaded document becomes the merge base for the syncs that follow.
  EXPECT_EQ(state["last_document"], local);
  EXPECT_EQ(state["pending"], false);
  EXPECT_EQ(account_config_sync_status(*a_.live->current()),
            (Json{{"version", 1},
                  {"pending", false},
                  {"error", ""},
                  {"local_hash", document_hash(local)}}));
}

TEST_F(AccountConfigSyncTest, FirstSignInWithACloudDocumentReplacesTheLocalSettings) {
  use(a_);
  // Placed in the cloud before the computer's first sync, so there is no merge base and the cloud
  // side wins outright.
  cloud_.set_account_config(cloud_document(Json::array({anchor("云端主播", "222")})));
  const SyncResult result = synchronize_account_config(a_.config_path, *a_.live);
  EXPECT_EQ(action_text(result.action), "downloaded");
  EXPECT_EQ(result.version, 1);
  const Json file = a_.file();
  EXPECT_EQ(names_of(file["anchors"]), Json::array({"云端主播"}));
  // The single anchor entry is kept in step with the list, so it must show the downloaded room
  // too.
  EXPECT_EQ(file["anchor"]["room_id"], "222");
  EXPECT_EQ(file["commercial"]["setup_completed"], true);
  EXPECT_EQ(file["correction"]["glossary"], Json::array({"云端词"}));
  EXPECT_EQ(file["generation"]["mode"], "quality");
  // The empty product list of the cloud does replace the local one, unlike an empty anchor list in
  // the next test.
  EXPECT_EQ(account_config_products::portable_account_products(file), Json::array());
  EXPECT_EQ(a_.vocabulary()["replacements"][0]["wrong"], "云错");
  EXPECT_EQ(*a_.live->current(), file);
  // The base is what the file yields after the download. If the two differed, the next sync would
  // take the difference for a local change.
  EXPECT_EQ(a_.state()["last_document"], build_account_config_document(file));
}

TEST_F(AccountConfigSyncTest, AnEmptyCloudAnchorListLeavesTheLocalAnchorsAlone) {
  use(a_);
  cloud_.set_account_config(cloud_document(Json::array()));
  synchronize_account_config(a_.config_path, *a_.live);
  EXPECT_EQ(names_of(a_.file()["anchors"]), Json::array({"本机主播"}));
  // With no anchors received, the setup is not marked as done.
  EXPECT_EQ(a_.file()["commercial"]["setup_completed"], false);
}

TEST_F(AccountConfigSyncTest, RefreshMergesTheLocalGlossaryWithTheCloudAnchors) {
  diverge(a_, "新词");

  const SyncResult result = synchronize_account_config(a_.config_path, *a_.live);
  EXPECT_EQ(action_text(result.action), "merged");
  // Version 1 was the first upload, 2 the other computer's save, 3 the merge.
  EXPECT_EQ(result.version, 3);
  // The merge is saved on the version it was made from, so the cloud can refuse it if someone
  // saved in between.
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/account/config").back().json()["base_version"], 2);
  const Json stored = cloud_.account_config_document();
  EXPECT_EQ(names_of(stored["anchors"]), Json::array({"别处主播"}));
  EXPECT_EQ(stored["glossary"], Json::array({"新词"}));
  EXPECT_EQ(names_of(a_.file()["anchors"]), Json::array({"别处主播"}));
  EXPECT_EQ(a_.file()["correction"]["glossary"], Json::array({"新词"}));

  // Both computers changed the anchors: the one that merges keeps its own list.
  a_.edit([](Json& config) {
    // Goes through the helper rather than setting the list, so that the single anchor entry
    // changes with it.
    anchors::sync_legacy_anchor(config, Json::array({anchor("这台", "444")}));
  });
  Json other = cloud_.account_config_document();
  other["anchors"] = Json::array({anchor("那台", "555")});
  cloud_.set_account_config(other);
  synchronize_account_config(a_.config_path, *a_.live);
  // Both sides differ from the base here, and the local member wins as a whole: the two lists are
  // not combined.
  EXPECT_EQ(names_of(cloud_.account_config_document()["anchors"]), Json::array({"这台"}));
}

// Another program (the shell, a settings save in another backend process) writes the file
// while the merge is on its way to the cloud: what it wrote outside the document stays.
TEST_F(AccountConfigSyncTest, AMergeKeepsWhatAnotherProgramWroteMeanwhile) {
  diverge(a_, "新词");
  // Runs in the middle of the sync, after the merge was computed and before its result is written,
  // which is the moment when a stale copy could overwrite the file.
  cloud_.set_handler("POST", "/v1/account/config", [&](const testing::RecordedCloudRequest& sent) {
    {
      // Can be taken only if the sync holds no lock during its request. The inner block releases
      // it before the reply, so the sync can then lock the file for its own write.
      const config_write_lock::ConfigWriteLock other_program(a_.config_path);
      Json config = a_.file();
      config["ui"]["other_program"] = "kept";
      utils::write_json(a_.config_path, config);
    }
    const Json document = sent.json()["document"];
    // This handler stands in for the fake's own saving, so it has to store the document itself;
    // the reply then carries the version that results.
    cloud_.set_account_config(document);
    return CloudReply::json(
        200, Json{{"version", cloud_.account_config_version()},
                  {"content_hash", digest::sha256_hex(json_text::dump_canonical(document))},
                  {"document", document}});
  });

  const SyncResult result = synchronize_account_config(a_.config_path, *a_.live);
  EXPECT_EQ(action_text(result.action), "merged");
  const Json stored = a_.file();
  const Json::json_pointer written("/ui/other_program");
  EXPECT_EQ(stored.value(written, std::string()), "kept");
  EXPECT_EQ(names_of(stored["anchors"]), Json::array({"别处主播"}));
  EXPECT_EQ(stored["correction"]["glossary"], Json::array({"新词"}));
  // The live configuration must take over the foreign value as well, or a later save from it would
  // remove the value from the file.
  EXPECT_EQ(a_.live->current()->value(written, std::string()), "kept");
}

// The sync's own write waits for another program's hold on the file like every writer, and
// gives up with nothing written rather than writing beside it.
TEST_F(AccountConfigSyncTest, ACommitWhileAnotherProgramHoldsTheFileIsRefused) {
  use(a_);
  const std::string file_before = testing::read_file(a_.config_path);
  const Json live_before = *a_.live->current();
  // Held until the test ends, so the write below cannot get the file at any point.
  const config_write_lock::ConfigWriteLock other_program(a_.config_path);
  // Shortens the wait so that the test need not sit through the normal one.
  config_write_lock::set_default_wait_for_testing(std::chrono::milliseconds(20));
  EXPECT_THROW(
      apply_account_config_document(a_.config_path, *a_.live,
                                    cloud_document(Json::array({anchor("云端主播", "222")}))),
      config_write_lock::ConfigWriteLockError);
  // The wait is a global setting and would affect later tests. EXPECT_THROW does not stop the test
  // when it fails, so this line is reached either way.
  config_write_lock::set_default_wait_for_testing(std::nullopt);
  EXPECT_EQ(testing::read_file(a_.config_path), file_before);
  EXPECT_EQ(*a_.live->current(), live_before);
}

TEST_F(AccountConfigSyncTest, AServerThatRefusesVideoPreferencesStillReceivesTheRest) {
  use(a_);
  cloud_.refuse_account_config_member("video_preferences");
  const SyncResult result = synchronize_account_config(a_.config_path, *a_.live);
  // The caller learns which member was left out, so the upload counts as done without hiding the
  // gap.
  EXPECT_EQ(result.compatibility_omitted_fields, std::vector<std::string>{"video_preferences"});
  const Json stored = cloud_.account_config_document();
  EXPECT_FALSE(stored.contains("video_preferences"));
  EXPECT_EQ(names_of(stored["anchors"]), Json::array({"本机主播"}));
  // Nothing is left to retry: a member the server does not accept must not keep the state pending.
  EXPECT_EQ(a_.state()["pending"], false);
}

TEST_F(AccountConfigSyncTest, ARefusedMemberNeverCountsAsALocalChangeAtLaterSyncs) {
  // A member missing from the merge base counts as a local change. If the refused one were treated
  // so, each sync would merge again and raise the version without any edit.
  use(a_);
  cloud_.refuse_account_config_member("video_preferences");
  const auto saves = [&] { return cloud_.requests_for("POST", "/v1/account/config").size(); };
  // Compares the count of save requests before and after, because even a refused save would show
  // up there while the version stayed the same.
  const auto sync_saves_nothing = [&](long long version) {
    const std::size_t before = saves();
    const SyncResult result = synchronize_account_config(a_.config_path, *a_.live);
    EXPECT_EQ(action_text(result.action), "downloaded");
    EXPECT_EQ(result.version, version);
    EXPECT_EQ(saves(), before);
    EXPECT_EQ(cloud_.account_config_version(), version);
  };
  ASSERT_EQ(action_text(synchronize_account_config(a_.config_path, *a_.live).action), "uploaded");
  sync_saves_nothing(1);

  // A real change merges once, and the syncs after it save nothing.
  a_.edit([](Json& config) { config["correction"]["glossary"] = Json::array({"新词"}); });
  ASSERT_EQ(action_text(synchronize_account_config(a_.config_path, *a_.live).action), "merged");
  sync_saves_nothing(2);

  // The same after a background upload.
  a_.edit([](Json& config) { config["correction"]["glossary"] = Json::array({"又一词"}); });
  // The direct upload has its own path to the state file, so it must record the refused member in
  // a way that later syncs also accept.
  const SyncResult uploaded = upload_account_config(a_.config_path, *a_.live);
  ASSERT_EQ(action_text(uploaded.action), "uploaded");
  EXPECT_EQ(uploaded.compatibility_omitted_fields, std::vector<std::string>{"video_preferences"});
  sync_saves_nothing(3);
  EXPECT_EQ(cloud_.account_config_document()["glossary"], Json::array({"又一词"}));
}

// Every refusal leaves the workspace file, the live configuration and the state file as
// they were.
TEST_F(AccountConfigSyncTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    // Brings about one fault. It receives the computer because some faults lie in its sign-in or
    // its file and not in the cloud.
    std::function<void(Computer&)> arrange;
    std::string message;
  };
  const auto cloud_with = [this](const std::function<void(Json&)>& change) {
    // Copies the change instead of referring to it: the returned function runs later, when the
    // parameter of the outer one is gone.
    return [this, change](Computer&) {
      Json document = cloud_document(Json::array({anchor("云端主播", "222")}));
      change(document);
      cloud_.set_account_config(document);
    };
  };
  const std::vector<Case> cases = {
      {"signed out", [this](Computer& computer) { use(computer, false); }, "请先登录Vosketra账号"},
      {"document not an object", [this](Computer&) { cloud_.set_account_config(Json::array({1})); },
       "云端账号配置格式无效"},
      {"other schema", cloud_with([](Json& d) { d["schema_version"] = 2; }),
       "云端账号配置版本无效"},
      {"bad anchors",
       cloud_with([](Json& d) { d["anchors"] = Json::array({anchor("甲", "abc")}); }),
       "第1位直播间ID必须是数字"},
      {"repeated product names", cloud_with([](Json& d) {
         d["custom_products"] = Json::array({{{"key", "custom:1"}, {"display_name", "同名"}},
                                             {{"key", "custom:2"}, {"display_name", "同名"}}});
       }),
       "云端产品名称重复"},
      {"bad video preferences", cloud_with([](Json& d) {
         d["video_preferences"] = {{"mode", "slow"}};
       }),
       "成片模式无效"},
      {"correction not an object",
       [this, cloud_with](Computer& computer) {
         // The cloud document is valid here, so the refusal can come only from the local
         // correction section edited next.
         cloud_with([](Json&) {})(computer);
         computer.edit([](Json& config) { config["correction"] = "x"; });
       },
       "字幕配置格式无效"},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.name);
    // Each case has its own data root, so what one leaves behind cannot influence another.
    Computer computer(temp_ / ("case" + std::to_string(index)));
    use(computer);
    // A good sync first, so that there is a state file to compare and the refusal hits a workspace
    // already in use.
    cloud_.set_account_config(cloud_document(Json::array({anchor("起点", "100")})));
    synchronize_account_config(computer.config_path, *computer.live);  // in step, a state file
    test.arrange(computer);
    // Taken after the fault is arranged, since arranging may itself edit the file; only what the
    // refused sync does is measured.
    const std::string file_before = testing::read_file(computer.config_path);
    const Json live_before = *computer.live->current();
    const std::string state_before = testing::read_file(sync_state_path(live_before));
    const Json vocabulary_before = computer.vocabulary();
    try {
      synchronize_account_config(computer.config_path, *computer.live);
      ADD_FAILURE() << "no refusal";
    } catch (const std::exception& refusal) {
      // The exact text tells the faults apart, so a case cannot pass because of some other
      // refusal.
      EXPECT_EQ(std::string(refusal.what()), test.message);
    }
    EXPECT_EQ(testing::read_file(computer.config_path), file_before);
    EXPECT_EQ(*computer.live->current(), live_before);
    EXPECT_EQ(testing::read_file(sync_state_path(live_before)), state_before);
    EXPECT_EQ(computer.vocabulary(), vocabulary_before);
  }
}

// A conflict without a merge base must not let the next upload wipe the cloud's settings:
// the change stays pending until a sync has merged the cloud document.
TEST_F(AccountConfigSyncTest, AnUploadWithoutAMergeBaseNeverOverwritesTheCloud) {
  use(a_);
  const Json elsewhere = cloud_document(Json::array({anchor("别处主播", "333")}));
  // The cloud gets its document while this computer has never synced, so there is nothing to tell
  // whose change is newer.
  cloud_.set_account_config(elsewhere);

  const SyncResult first = upload_account_config(a_.config_path, *a_.live);
  // A conflict carries no list of omitted fields, unlike the result of an upload.
  EXPECT_EQ(first.to_json(), (Json{{"action", "conflict"}, {"version", 1}}));
  EXPECT_EQ(a_.state()["pending"], true);
  EXPECT_EQ(a_.state()["error"], std::string(kConflictMessage));
  // The state now knows the cloud's version 1. A save on that version alone would be accepted and
  // would replace the other computer's settings, which is why the second attempt matters.
  EXPECT_EQ(a_.state()["version"], 1);

  const auto saves_before = cloud_.requests_for("POST", "/v1/account/config").size();
  const SyncResult second = upload_account_config(a_.config_path, *a_.live);
  EXPECT_EQ(action_text(second.action), "conflict");
  // The second attempt stops before sending anything: a known version without a merge base is not
  // enough to save.
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/account/config").size(), saves_before);
  EXPECT_EQ(cloud_.account_config_document(), elsewhere);
  EXPECT_EQ(a_.state()["error"], std::string(kConflictMessage));

  // With no base the cloud's document is taken over, and it then serves as the base that lets the
  // next upload through.
  EXPECT_EQ(action_text(synchronize_account_config(a_.config_path, *a_.live).action), "downloaded");
  a_.edit([](Json& config) { config["correction"]["glossary"] = Json::array({"之后"}); });
  const SyncResult after = upload_account_config(a_.config_path, *a_.live);
  EXPECT_EQ(action_text(after.action), "uploaded");
  const Json stored = cloud_.account_config_document();
  EXPECT_EQ(names_of(stored["anchors"]), Json::array({"别处主播"}));
  EXPECT_EQ(stored["glossary"], Json::array({"之后"}));
  EXPECT_EQ(a_.state()["pending"], false);
}

TEST_F(AccountConfigSyncTest, TwoComputersConvergeWithBothEdits) {
  use(a_);
  EXPECT_EQ(action_text(synchronize_account_config(a_.config_path, *a_.live).action), "uploaded");
  use(b_);
  EXPECT_EQ(action_text(synchronize_account_config(b_.config_path, *b_.live).action), "downloaded");

  use(a_);  // an anchor added on A
  a_.edit([](Json& config) {
    anchors::sync_legacy_anchor(config,
                                Json::array({anchor("本机主播", "111"), anchor("新主播", "222")}));
  });
  // Raises the cloud to version 2, while B still has version 1 as its base.
  upload_account_config(a_.config_path, *a_.live);

  use(b_);  // a learned rule on B, uploaded through the vocabulary module's hook
  vocabulary::set_settings_upload_hook(
      [this](const fs::path& path, const Json&) { queue_account_config_upload(path, b_.live); });
  // B has not seen the new anchor yet, so the queued upload has to merge it in and not send B's
  // older list.
  vocabulary::learn_replacement("粉底液", "粉底乳", b_.file());
  // The hook is global and refers to this fixture, so it must be gone before the fixture is.
  vocabulary::set_settings_upload_hook(nullptr);
  // The state is written by the background upload and can be read only once that has finished.
  wait_for_queued_uploads();
  EXPECT_EQ(b_.state()["pending"], false) << b_.state().dump();

  use(a_);
  synchronize_account_config(a_.config_path, *a_.live);
  // Each computer is made current before its files are read, since the process plays one at a
  // time.
  for (Computer* computer : {&a_, &b_}) {
    use(*computer);
    EXPECT_EQ(names_of(computer->file()["anchors"]), Json::array({"本机主播", "新主播"}));
    EXPECT_EQ(computer->vocabulary()["replacements"][0]["wrong"], "粉底液");
    // Equal whole documents on both sides prove that nothing was lost, beyond the two edits
    // checked above.
    EXPECT_EQ(build_account_config_document(computer->file()), cloud_.account_config_document());
  }
}

TEST_F(AccountConfigSyncTest, AFailedQueuedUploadIsStoredAsPending) {
  use(a_);
  synchronize_account_config(a_.config_path, *a_.live);
  // One reply for each queued upload below: first an error text of 161 characters, then a short
  // one.
  cloud_.queue_replies(
      "POST", "/v1/account/config",
      {CloudReply::error(500, std::string(161, 'e')), CloudReply::error(500, "服务繁忙")});
  queue_account_config_upload(a_.config_path, a_.live);
  wait_for_queued_uploads();
  EXPECT_EQ(a_.state()["pending"], true);
  // The overlong text is not stored, not even cut short; the pending flag alone records the
  // failure. The short text of the second upload is kept as it is.
  EXPECT_EQ(a_.state()["error"], "");
  EXPECT_EQ(a_.state()["version"], 1);
  queue_account_config_upload(a_.config_path, a_.live);
  wait_for_queued_uploads();
  EXPECT_EQ(a_.state()["error"], "服务繁忙");
  // A failed upload must keep the merge base, or the next one could only end in a conflict.
  EXPECT_FALSE(a_.state()["last_document"].is_null());

  use(a_, false);  // signed out: no thread, no request, the state as it was
  const auto requests = cloud_.requests().size();
  queue_account_config_upload(a_.config_path, a_.live);
  wait_for_queued_uploads();
  EXPECT_EQ(cloud_.requests().size(), requests);
  EXPECT_EQ(a_.state()["error"], "服务繁忙");
}

TEST_F(AccountConfigSyncTest, AnUploadForAnotherAccountsWorkspaceIsRefused) {
  use(a_);
  synchronize_account_config(a_.config_path, *a_.live);
  // Changes the session but not the workspace, as if the account were switched while an upload was
  // still due.
  account_session::save_session(cloud_.sign_in("user-2", "access-2", "refresh-2"));
  const auto saves = cloud_.requests_for("POST", "/v1/account/config").size();
  try {
    upload_account_config(a_.config_path, *a_.live);
    ADD_FAILURE() << "uploaded";
  } catch (const account_session::CloudGatewayError& refusal) {
    EXPECT_EQ(std::string(refusal.what()), std::string(kUploadAccountSwitchedMessage));
  }
  // The refusal comes before any save, so the second account never receives the first one's
  // settings.
  EXPECT_EQ(cloud_.requests_for("POST", "/v1/account/config").size(), saves);
}

TEST_F(AccountConfigSyncTest, AMergeForAnotherLiveWorkspaceWritesOnlyItsOwnFile) {
  diverge(a_, "本地改");
  // A live configuration already moved on to another workspace, while the upload still names the
  // old file.
  LiveConfig switched(Json{{"account", "next"}}, temp_ / "other" / "config.json");
  // An upload that had to merge still reports "uploaded", where a sync reports "merged".
  EXPECT_EQ(action_text(upload_account_config(a_.config_path, switched).action), "uploaded");
  // The merged settings belong to the old workspace and must not replace what is live now, though
  // its file still receives them.
  EXPECT_EQ(*switched.current(), (Json{{"account", "next"}}));
  EXPECT_EQ(names_of(a_.file()["anchors"]), Json::array({"别处主播"}));
}

}  // namespace
}  // namespace vosketra::account_config_sync
