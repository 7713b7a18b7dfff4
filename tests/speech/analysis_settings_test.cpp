/*
 * Runs small "analysis" config sections through analysis_settings and checks the parsed result,
 * from defaults and type conversion to values of the wrong type. A table drives the first test:
 * each row stores at most one setting, and the field helper turns the matching parsed member back
 * into JSON so that texts, numbers and switches can share one comparison. The other tests pass
 * parsed settings on to requested_provider, requested_model and required, which apply the later
 * rules for defaults and missing values. The tests share no state, so they can run in any order.
 */
#include "speech/analysis_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "support/settings_table.hpp"

namespace vosketra::analysis_settings {
namespace {

// The field read from `key`, as JSON ("(none)" for an unset required setting).
Json field(const AnalysisSettings& settings, const std::string& key) {
  // A setting needs an entry here before a table row can name it. The members passed through
  // optional_json may be unset; the others are plain values because parsing always leaves a
  // default in them.
  const std::map<std::string, Json> fields = {
      {"provider", testing::optional_json(settings.provider)},
      {"model", testing::optional_json(settings.model)},
      {"thinking", settings.thinking},
      {"retry_attempts", testing::optional_json(settings.retry_attempts)},
      {"max_output_tokens", testing::optional_json(settings.max_output_tokens)},
      {"maximum_clips_per_segment", testing::optional_json(settings.maximum_clips_per_segment)},
      {"minimum_score", testing::optional_json(settings.minimum_score)},
      {"preferred_minimum_clip_seconds", settings.preferred_minimum_clip_seconds},
      {"preferred_maximum_clip_seconds", settings.preferred_maximum_clip_seconds},
      {"cross_segment_context_segments", settings.cross_segment_context_segments},
      {"fallback_to_local_rules", settings.fallback_to_local_rules},
  };
  return testing::field_named(fields, key);
}

using Case = testing::SettingsCase;

TEST(AnalysisSettingsTest, DefaultsTypesAndRequiredSettings) {
  // std::nullopt leaves the key out, while nullptr stores a JSON null, and the two can differ: a
  // missing provider stays unset, but a null one becomes empty text. For the thinking setting both
  // end in the default.
  const std::vector<Case> cases = {
      {"provider", std::nullopt, "(none)"},
      {"provider", "Doubao", "Doubao"},
      {"provider", nullptr, ""},
      {"model", 5, "5"},
      {"thinking", std::nullopt, "enabled"},
      {"thinking", "", "enabled"},
      {"thinking", nullptr, "enabled"},
      {"thinking", "disabled", "disabled"},
      // Counts: numbers or numeric texts, cut toward zero.
      {"retry_attempts", std::nullopt, "(none)"},
      {"retry_attempts", 2, 2},
      {"retry_attempts", 2.9, 2},
      {"retry_attempts", "3", 3},
      {"retry_attempts", "abc", "(none)"},
      {"retry_attempts", true, "(none)"},
      {"max_output_tokens", 2400, 2400},
      {"max_output_tokens", nullptr, "(none)"},
      // Scores and lengths: numbers or numeric texts.
      {"maximum_clips_per_segment", 3, 3.0},
      {"maximum_clips_per_segment", "4", 4.0},
      {"minimum_score", std::nullopt, "(none)"},
      {"minimum_score", 70.5, 70.5},
      {"minimum_score", false, "(none)"},
      {"preferred_minimum_clip_seconds", std::nullopt, 60.0},
      {"preferred_minimum_clip_seconds", 75, 75.0},
      {"preferred_minimum_clip_seconds", "90", 90.0},
      {"preferred_minimum_clip_seconds", "soon", 60.0},
      {"preferred_maximum_clip_seconds", std::nullopt, 180.0},
      {"preferred_maximum_clip_seconds", 120, 120.0},
      // The context: a JSON number only, its whole part.
      {"cross_segment_context_segments", std::nullopt, 20},
      {"cross_segment_context_segments", 8.7, 8},
      {"cross_segment_context_segments", "8", 20},
      // The fallback switch: a JSON boolean only.
      {"fallback_to_local_rules", std::nullopt, true},
      {"fallback_to_local_rules", false, false},
      {"fallback_to_local_rules", 0, true},
  };
  for (const Case& row : cases) {
    // The section exists even for a row that stores nothing, so such a row tests a missing key and
    // not a missing section.
    Json config = {{"analysis", Json::object()}};
    if (row.stored) {
      config["analysis"][row.key] = *row.stored;
    }
    EXPECT_EQ(field(analysis_settings(config), row.key), row.expected) << testing::describe(row);
  }
}

TEST(AnalysisSettingsTest, TheProviderAndModelAskedFor) {
  // Missing, null and empty providers fall back to the default, and a name is trimmed and
  // lowercased. Text made only of spaces is trimmed to nothing without getting the default, so
  // blank is not the same as empty here.
  const std::vector<std::pair<Json, std::string>> providers = {
      {Json::object(), "doubao"},     {{{"provider", nullptr}}, "doubao"},
      {{{"provider", ""}}, "doubao"}, {{{"provider", " DeepSeek "}}, "deepseek"},
      {{{"provider", "  "}}, ""},
  };
  for (const auto& [section, expected] : providers) {
    EXPECT_EQ(requested_provider(analysis_settings(Json{{"analysis", section}})), expected)
        << section.dump();
  }
  // The model has no default, and its text comes back with its spaces, unlike the provider.
  EXPECT_EQ(requested_model(analysis_settings(Json::object())), "");
  EXPECT_EQ(requested_model(analysis_settings(Json{{"analysis", {{"model", " m "}}}})), " m ");
}

TEST(AnalysisSettingsTest, ARequiredSettingThatIsMissingIsNamed) {
  // A section that is text instead of an object must still parse; its required settings are then
  // simply unset, and the error comes only when required is called.
  const AnalysisSettings settings = analysis_settings(Json{{"analysis", "damaged"}});
  try {
    required(settings.minimum_score, "minimum_score");
    // FAIL records a failure and returns from the test, so the catch below sees only what required
    // throws.
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "配置缺少analysis.minimum_score");
  }
  EXPECT_THROW(required(settings.provider, "provider"), ValueError);
  EXPECT_EQ(required(std::optional<std::int64_t>(2), "retry_attempts"), 2);
}

}  // namespace
}  // namespace vosketra::analysis_settings
