// The shipped template as the build copies it beside the backend program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "vosketra/build_info.hpp"

namespace vosketra {
namespace {

// Reads the file from the build directory, so the template must have been put there before the
// tests run. It is read anew on each call, and the tests share no document.
Json built_template() {
  return json_text::read_file(std::filesystem::path(VOSKETRA_BUILD_DIR) / "config.default.json");
}

TEST(ConfigTemplate, PassesValidation) {
  EXPECT_NO_THROW(config::validate_config(built_template()));
}

TEST(ConfigTemplate, CarriesTheBuildsVersionAndCloudAddress) {
  const Json config = built_template();
  EXPECT_EQ(config["app"]["version"], std::string(build_info::kVersion));
  EXPECT_EQ(config["commercial"]["cloud_base_url"],
            std::string(build_info::kCanonicalCloudBaseUrl));
}

// These keys must be present as non-empty strings. The loop does not fix their content; only the
// few checks after it demand exact values.
TEST(ConfigTemplate, HoldsEveryReleaseOwnedValue) {
  const Json config = built_template();
  const char* const release_owned[] = {
      "/app/version",
      "/commercial/cloud_base_url",
      "/transcription/model",
      "/analysis/provider",
      "/analysis/model",
      "/correction/provider",
      "/correction/model",
      "/candidate_review/provider",
      "/candidate_review/model",
      "/opening_review/provider",
      "/opening_review/model",
      "/transcription/cloud/provider",
  };
  for (const char* pointer : release_owned) {
    const Json::json_pointer key(pointer);
    // ASSERT is needed here because at() throws for a missing key. Stopping first keeps the
    // failure tied to the pointer's name.
    ASSERT_TRUE(config.contains(key)) << pointer;
    EXPECT_TRUE(config.at(key).is_string()) << pointer;
    EXPECT_FALSE(config.at(key).get<std::string>().empty()) << pointer;
  }
  EXPECT_EQ(config["commercial"]["mode"], "ostrak_cloud");
  EXPECT_EQ(config["commercial"]["account_required"], true);
  EXPECT_EQ(config["transcription"]["cloud"]["fallback_to_local"], false);
  // The direct correction path accepts no other provider.
  EXPECT_EQ(config["correction"]["provider"], "deepseek");
}

// Only the presence of each key matters here, not its type or value. EXPECT lets one run list
// every missing key.
TEST(ConfigTemplate, HoldsTheKeysThatHaveNoBuiltInDefault) {
  const Json config = built_template();
  const char* const required[] = {
      "/recording/container",
      "/analysis/retry_attempts",
      "/analysis/max_output_tokens",
      "/analysis/maximum_clips_per_segment",
      "/analysis/minimum_score",
      "/output/width",
      "/output/height",
      "/output/fps",
  };
  for (const char* pointer : required) {
    EXPECT_TRUE(config.contains(Json::json_pointer(pointer))) << pointer;
  }
}

// Relies on Json keeping the keys in file order. With sorted keys, acceptance would come first and
// account_workspace, which stands earlier in the list, would then fail.
TEST(ConfigTemplate, SectionsFollowTheDocumentedOrder) {
  const std::vector<std::string> order = {"app",
                                          "ui",
                                          "service",
                                          "commercial",
                                          "anchor",
                                          "anchors",
                                          "paths",
                                          "account_workspace",
                                          "monitor",
                                          "stream",
                                          "recording",
                                          "transcription",
                                          "correction",
                                          "candidate_review",
                                          "opening_review",
                                          "analysis",
                                          "generation",
                                          "rendering",
                                          "cutting",
                                          "output",
                                          "products",
                                          "publishing",
                                          "quality_control",
                                          "cleanup",
                                          "storage",
                                          "acceptance",
                                          "automation",
                                          "power",
                                          "diagnostics"};
  const Json config = built_template();
  // Index of the first name in the order that may still appear; it only moves forward.
  std::size_t next = 0;
  for (const auto& [section, value] : config.items()) {
    // Searching from next onwards lets the template leave out a listed section but not go back.
    // After paths, at index 6, the search starts at 7, so a later "ui" at index 1 is not found. A
    // repeated or unlisted name fails in the same way.
    const auto found = std::find(order.begin() + next, order.end(), section);
    // Has to end the test on failure: going on would set next beyond the end of the list, and the
    // next search would start outside it.
    ASSERT_NE(found, order.end()) << section << " is unknown or out of order";
    // The anchors section holds a list, so it alone is excused from being an object.
    EXPECT_TRUE(value.is_object() || section == "anchors") << section;
    next = static_cast<std::size_t>(found - order.begin()) + 1;
  }
}

}  // namespace
}  // namespace vosketra
