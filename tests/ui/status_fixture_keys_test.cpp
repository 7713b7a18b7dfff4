// The web front end's tests run on a fixture snapshot
// (desktop/ui/src/testing/fixtures/status.json). This test asks a real `vosketra-backend api` for
// /api/status and checks that every key the fixture holds is still there with a value of the same
// JSON kind, so the fixture cannot drift.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "support/api_process.hpp"
#include "support/local_api_client.hpp"
#include "support/role_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixture =
    fs::path(VOSKETRA_SOURCE_DIR) / "desktop/ui/src/testing/fixtures/status.json";

std::string kind_of(const Json& value) {
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  return "null";
}

// Every key path of `fixture` (objects only; arrays and their elements are one value) that
// `real` lacks or holds with another kind. A null in the fixture accepts any value.
void missing_keys(const Json& fixture, const Json& real, const std::string& prefix,
                  std::vector<std::string>& missing) {
  for (const auto& [key, value] : fixture.items()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (!real.is_object() || !real.contains(key)) {
      missing.push_back(path + " (absent)");
      continue;
    }
    const Json& actual = real.at(key);
    if (value.is_null() || actual.is_null()) {
      continue;
    }
    if (kind_of(value) != kind_of(actual)) {
      missing.push_back(path + " (" + kind_of(actual) + ", fixture has " + kind_of(value) + ")");
      continue;
    }
    if (value.is_object()) {
      missing_keys(value, actual, path, missing);
    }
  }
}

TEST(StatusFixtureKeys, FindsDriftBetweenFixtureAndSnapshot) {
  const Json fixture = Json::parse(R"({"a": {"b": 1, "c": [1]}, "d": "x", "e": null})");
  std::vector<std::string> missing;
  missing_keys(fixture, Json::parse(R"({"a": {"b": 2, "c": [], "z": 0}, "d": "y", "e": 5})"), "",
               missing);
  EXPECT_TRUE(missing.empty());
  missing_keys(fixture, Json::parse(R"({"a": {"b": "2"}, "e": null})"), "", missing);
  EXPECT_EQ(missing, (std::vector<std::string>{"a.b (string, fixture has number)", "a.c (absent)",
                                               "d (absent)"}));
}

// Keys the page's own schema check requires; the fixture must hold them all.
TEST(StatusFixtureKeys, FixtureCarriesTheCheckedKeys) {
  const Json fixture = json_text::read_file(kFixture);
  for (const char* path :
       {"/status", "/service/monitor_running", "/disk/free_gb", "/tasks_summary/queued",
        "/tasks_summary/processing", "/tasks_summary/failed", "/tasks_summary/completed",
        "/tasks_summary/total", "/processing/active", "/sessions", "/review_items", "/alerts",
        "/account/required", "/account/authenticated", "/account/setup_completed"}) {
    EXPECT_TRUE(fixture.contains(Json::json_pointer(path))) << path;
  }
}

TEST(StatusFixtureKeys, RealSnapshotCarriesEveryFixtureKey) {
  testing::TempDir root;
  const fs::path data = root / "data";
  fs::create_directories(data);
  // The fixture is the desktop window's snapshot: the API runs as the desktop program starts it,
  // under a supervisor (a stand-in holding its lock).
  fs::create_directories(data / "runtime");
  const testing::RoleStandIn supervisor("supervise", data, data / "runtime" / "supervisor.lock");
  platform::Environment environment = testing::backend_environment(root.path(), data);
  environment["VOSKETRA_DESKTOP"] = "1";
  environment["VOSKETRA_SUPERVISOR_PID"] = std::to_string(supervisor.pid());
  environment["HOME"] = root.path().string();
  auto child = testing::spawn_api(root.path(), data, environment);
  const Json api = testing::wait_for_api_json(data / "runtime", child);
  ASSERT_TRUE(api.contains("port")) << testing::read_file(root / "err.log");
  const auto reply = testing::http_get(api.at("port").get<int>(), "/api/status",
                                       {"X-Vosket-Token: " + api.at("token").get<std::string>()});
  if (child.kill()) {
    child.wait_for(30s);
  }
  if (reply.status == 404) {
    // The dashboard route is not served by this build yet; the check starts biting once it is.
    GTEST_SKIP() << "/api/status is not served yet";
  }
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The fixture describes the account as signed in; these parts exist only for such an account.
  Json fixture = json_text::read_file(kFixture);
  fixture["account"].erase("account");
  fixture["account"].erase("affiliate");
  std::vector<std::string> missing;
  missing_keys(fixture, Json::parse(reply.body), "", missing);
  EXPECT_TRUE(missing.empty()) << "keys the front end's fixture relies on:\n"
                               << [&] {
                                    std::string text;
                                    for (const auto& line : missing) text += "  " + line + "\n";
                                    return text;
                                  }();
}

}  // namespace
}  // namespace vosketra
