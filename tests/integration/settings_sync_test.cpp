// Two computers signed in to one account: two real `vosketra-backend api` processes with
// their own data roots on one fake cloud. Each edits its settings through the local API;
// the uploads, the conflict merge and the account refresh leave both with both edits.
#include <gtest/gtest.h>

#include <optional>

#include "config/account_workspace.hpp"
#include "config/utils.hpp"
#include "roles/account_config_sync.hpp"
#include "speech/vocabulary.hpp"
#include "support/api_process.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/signed_in_cloud.hpp"
#include "support/temp_dir.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawReply;

// One computer: an API process on its own roots.
class Computer {
 public:
  Computer(const testing::SignedInCloud& cloud, const fs::path& root) : root_(root) {
    fs::create_directories(data());
    platform::Environment env = testing::backend_environment(root_, data());
    cloud.add_to(env);
    api_.emplace(testing::spawn_api(root_, data(), env));
    record_ = testing::wait_for_api_json(data() / "runtime", *api_);
  }
  ~Computer() {
    if (api_ && api_->kill()) {
      api_->wait_for(30s);
    }
  }

  bool started() const { return record_.value("pid", -1LL) == api_->pid(); }
  std::string errors() const { return testing::read_file(root_ / "err.log"); }
  int port() const { return record_.at("port").get<int>(); }
  std::string token() const { return record_.at("token").get<std::string>(); }
  RawReply post(std::string_view path, const Json& body = Json::object()) const {
    return testing::http_post(port(), path, json_text::dump_compact(body),
                              {"X-Vosket-Token: " + token(), "Content-Type: application/json"});
  }
  fs::path data() const { return root_ / "data"; }
  Json workspace(const std::string& user_id) const {
    return utils::read_json(data() / "workspaces" / account_workspace::workspace_key(user_id) /
                            "config.json");
  }

 private:
  fs::path root_;
  std::optional<platform::ChildProcess> api_;
  Json record_;
};

Json names_of(const Json& config) {
  Json names = Json::array();
  for (const Json& item : config["anchors"]) {
    names.push_back(item["name"]);
  }
  return names;
}

TEST(SettingsSyncProcesses, TwoComputersConvergeWithBothEdits) {
  testing::TempDir root;
  testing::SignedInCloud cloud;
  testing::FakeCloud& fake = cloud.cloud();
  const std::string user = cloud.account().user_id;
  Computer a(cloud, root / "a");
  Computer b(cloud, root / "b");
  ASSERT_TRUE(a.started()) << a.errors();
  ASSERT_TRUE(b.started()) << b.errors();

  cloud.sign_in(a.port(), a.token());  // no cloud document yet: A's settings go up
  ASSERT_EQ(fake.account_config_version(), 1);
  cloud.sign_in(b.port(), b.token());  // B takes them
  ASSERT_EQ(fake.account_config_version(), 1);

  const RawReply anchors = a.post(
      "/api/settings/anchors", {{"anchors", Json::array({{{"name", "甲"}, {"room_id", "101"}},
                                                         {{"name", "乙"}, {"room_id", "102"}}})}});
  ASSERT_EQ(anchors.status, 200) << anchors.body;
  ASSERT_TRUE(testing::eventually([&] { return fake.account_config_version() == 2; }));

  // B still stands on version 1: its upload meets 409 and merges A's anchors with its rule.
  const RawReply learned =
      b.post("/api/vocabulary/learn", {{"wrong", "粉底液"}, {"correct", "粉底乳"}});
  ASSERT_EQ(learned.status, 200) << learned.body;
  ASSERT_TRUE(testing::eventually([&] { return fake.account_config_version() == 3; }));
  ASSERT_TRUE(testing::eventually([&] { return names_of(b.workspace(user)).size() == 2; }));

  const RawReply refresh = a.post("/api/account/refresh");
  ASSERT_EQ(refresh.status, 200) << refresh.body;

  const Json document = fake.account_config_document();
  EXPECT_EQ(names_of(document), Json::array({"甲", "乙"}));
  EXPECT_EQ(document["learned_vocabulary"]["replacements"][0]["wrong"], "粉底液");
  for (const Computer* computer : {&a, &b}) {
    const Json config = computer->workspace(user);
    EXPECT_EQ(names_of(config), Json::array({"甲", "乙"}));
    EXPECT_EQ(vocabulary::load_vocabulary(config)["replacements"][0]["correct"], "粉底乳");
  }
}

}  // namespace
}  // namespace vosketra
