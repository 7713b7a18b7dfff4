/*
 * Checks how a user's configuration is merged with the template shipped in a release.
 * Release-owned keys take the template's value, other user values stay, keys the user lacks are
 * filled in, and a few cloud settings are forced whatever either side says. The merge returns a
 * new value and leaves both inputs alone. Later tests cover mistyped sections and show that
 * repeated merging settles.
 */
#include "config/release_config.hpp"

#include <gtest/gtest.h>

namespace vosketra::release_config {
namespace {

// Differs from the user configuration wherever both have a key under test, such as segment_seconds
// with 1800 against 600, so each result shows which side won. new_tuning exists only here.
Json shipped_template() {
  return Json::parse(R"({
    "app": {"name": "Vosketra", "version": "1.1.1"},
    "commercial": {"mode": "direct_dev", "account_required": false, "setup_completed": false,
                   "cloud_base_url": "https://api.example.cn", "request_timeout_seconds": 180},
    "anchors": [{"name": "模板", "room_id": "0"}],
    "recording": {"segment_seconds": 1800, "new_tuning": 7},
    "transcription": {"model": "bigmodel", "cloud": {"provider": "ostrak", "timeout_seconds": 600}},
    "analysis": {"provider": "deepseek", "model": "deepseek-chat"},
    "correction": {"provider": "deepseek", "model": "deepseek-chat"},
    "candidate_review": {"provider": "deepseek", "model": "deepseek-reasoner"},
    "opening_review": {"provider": "ostrak", "model": "vision-1"}
  })");
}

// Leaves out whole sections such as candidate_review and single keys such as
// request_timeout_seconds to exercise the filling in. user_only is unknown to the template and
// must survive.
Json user_config() {
  return Json::parse(R"({
    "app": {"name": "我的", "version": "1.0.0"},
    "commercial": {"mode": "direct_dev", "setup_completed": true,
                   "cloud_base_url": "https://old.example.cn"},
    "anchors": [{"name": "主播甲", "room_id": "123"}, {"name": "主播乙", "room_id": "456"}],
    "recording": {"segment_seconds": 600},
    "transcription": {"model": "old", "cloud": {"fallback_to_local": true}},
    "analysis": {"provider": "old", "model": "old-model"},
    "user_only": {"kept": [1, 2]}
  })");
}

TEST(MergeReleaseOwnedConfig, TakesReleaseValuesAndKeepsUserValues) {
  const Json current = user_config();
  const Json shipped = shipped_template();
  const Json merged = merge_release_owned_config(current, shipped);

  // Each row is a JSON pointer into the merged result and the value expected there, so one merge
  // covers all the rules.
  struct Case {
    const char* pointer;
    Json expected;
  } cases[] = {
      {"/app/version", "1.1.1"},  // release-owned: template wins
      {"/app/name", "我的"},      // user value stays
      {"/commercial/cloud_base_url", "https://api.example.cn"},
      {"/commercial/mode", "ostrak_cloud"},          // forced, whatever both say
      {"/commercial/account_required", true},        // forced over the template
      {"/commercial/setup_completed", true},         // never overwritten
      {"/commercial/request_timeout_seconds", 180},  // filled in
      {"/recording/segment_seconds", 600},
      {"/recording/new_tuning", 7},  // new template key added
      {"/transcription/model", "bigmodel"},
      {"/transcription/cloud/provider", "ostrak"},
      {"/transcription/cloud/fallback_to_local", false},
      {"/transcription/cloud/timeout_seconds", 600},
      {"/analysis/model", "deepseek-chat"},
      {"/candidate_review/model", "deepseek-reasoner"},  // missing section copied whole
      {"/opening_review/provider", "ostrak"},
      {"/user_only", Json::parse(R"({"kept": [1, 2]})")},  // unknown to the template
      {"/anchors", current["anchors"]},                    // lists never merged
  };
  for (const auto& item : cases) {
    // at() throws for an absent path, so a dropped key fails the test and cannot pass as null.
    EXPECT_EQ(merged.at(Json::json_pointer(item.pointer)), item.expected) << item.pointer;
  }
  // Compared with a freshly built copy, since comparing the object with itself would not reveal a
  // change.
  EXPECT_EQ(current, user_config()) << "the current configuration must not change";
  EXPECT_EQ(shipped, shipped_template()) << "the template must not change";
}

TEST(MergeReleaseOwnedConfig, EdgeCasesOfMissingAndMistypedValues) {
  // The forced keys appear in each expected result, even where neither input has a commercial or
  // transcription section. A release-owned key missing from the template does not erase the user's
  // value, as analysis.model shows. A mistyped section is rebuilt only where such keys must be
  // written: commercial and transcription.cloud become objects, but recording stays [1]. The text
  // in commercial also blocks the filling in, so request_timeout_seconds is absent from that
  // result.
  struct Case {
    const char* name;
    Json current;
    Json shipped;
    Json expected;
  } cases[] = {
      {"template without analysis.model keeps the user's",
       Json::parse(R"({"analysis": {"model": "mine"}})"),
       Json::parse(R"({"analysis": {"provider": "p"}})"),
       Json::parse(R"({"analysis": {"model": "mine", "provider": "p"},
                       "commercial": {"mode": "ostrak_cloud", "account_required": true},
                       "transcription": {"cloud": {"fallback_to_local": false}}})")},
      {"missing list copied whole", Json::parse(R"({})"),
       Json::parse(R"({"anchors": [{"room_id": "0"}]})"),
       Json::parse(R"({"anchors": [{"room_id": "0"}],
                       "commercial": {"mode": "ostrak_cloud", "account_required": true},
                       "transcription": {"cloud": {"fallback_to_local": false}}})")},
      {"commercial as text becomes an object of release and forced keys only",
       Json::parse(R"({"commercial": "broken"})"),
       Json::parse(
           R"({"commercial": {"cloud_base_url": "https://c", "request_timeout_seconds": 180}})"),
       Json::parse(R"({"commercial": {"cloud_base_url": "https://c", "mode": "ostrak_cloud",
                                      "account_required": true},
                       "transcription": {"cloud": {"fallback_to_local": false}}})")},
      {"user value of another type than the template's stays",
       Json::parse(R"({"recording": [1], "transcription": {"cloud": "x"}})"),
       Json::parse(R"({"recording": {"segment_seconds": 1800},
                       "transcription": {"cloud": {"provider": "ostrak"}}})"),
       Json::parse(R"({"recording": [1],
                       "transcription": {"cloud": {"provider": "ostrak", "fallback_to_local": false}},
                       "commercial": {"mode": "ostrak_cloud", "account_required": true}})")},
      {"non-object root is rebuilt from the template", Json::parse(R"([1, 2])"),
       Json::parse(R"({"app": {"version": "2.0.0"}})"), Json::parse(R"({"app": {"version": "2.0.0"},
                       "commercial": {"mode": "ostrak_cloud", "account_required": true},
                       "transcription": {"cloud": {"fallback_to_local": false}}})")},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(merge_release_owned_config(item.current, item.shipped), item.expected) << item.name;
  }
}

TEST(MergeReleaseOwnedConfig, MergingItsOwnResultAgainChangesNothing) {
  const Json shipped = shipped_template();
  struct Case {
    const char* name;
    Json current;
    // True when the first merge already gives the final result, false when a second one still adds
    // keys.
    bool stable_at_once;
  } cases[] = {
      {"user configuration", user_config(), true},
      {"empty configuration", Json::object(), true},
      // A mistyped section is replaced by release-owned keys only; the next merge fills it.
      {"commercial as text", Json::parse(R"({"commercial": "broken"})"), false},
      {"transcription as number", Json::parse(R"({"transcription": 5})"), false},
  };
  for (const auto& item : cases) {
    // Three merges are compared: the third must always equal the second, and whether the second
    // equals the first depends on the row. For commercial as text, the first pass yields an object
    // with few keys and the second fills the rest from the template.
    const Json once = merge_release_owned_config(item.current, shipped);
    const Json twice = merge_release_owned_config(once, shipped);
    EXPECT_EQ(merge_release_owned_config(twice, shipped), twice) << item.name;
    EXPECT_EQ(twice == once, item.stable_at_once) << item.name;
  }
  // Follows one key through that row: setup_completed is absent after the first merge and becomes
  // the template's false after the second. A user's true would have been kept, but the broken text
  // held none.
  const Json broken =
      merge_release_owned_config(Json::parse(R"({"commercial": "broken"})"), shipped);
  EXPECT_FALSE(broken["commercial"].contains("setup_completed"));
  EXPECT_EQ(merge_release_owned_config(broken, shipped)["commercial"]["setup_completed"], false);
}

TEST(MergeReleaseOwnedConfig, OrdinaryConfigurationIsIdempotentAtOnce) {
  // The user configuration has no mistyped section, so a single pass must be enough.
  const Json once = merge_release_owned_config(user_config(), shipped_template());
  EXPECT_EQ(merge_release_owned_config(once, shipped_template()), once);
}

}  // namespace
}  // namespace vosketra::release_config
