/*
 * Checks how stored configuration JSON becomes TranscriptionSettings, including defaults, trimming
 * and floors. In the main table a row stores at most one value, reads the whole settings back and
 * compares a single field through field(). Two further tests cover a cloud section of the wrong
 * type and the fallback for empty texts. The tests share no state, so they can run in any order.
 */
#include "speech/transcription_settings.hpp"
#include "support/settings_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vosketra::transcription_settings {
namespace {

// The field read from `key` ("cloud.<key>" for the cloud's), as JSON.
Json field(const TranscriptionSettings& settings, const std::string& key) {
  const CloudSettings& cloud = settings.cloud;
  // Holding the fields as Json lets one table compare texts, flags and numbers alike. The optional
  // ones go through optional_json, and the rows expect "(none)" where nothing was set, which keeps
  // a missing text apart from an empty one.
  const std::map<std::string, Json> fields = {
      {"engine", settings.engine},
      {"model", testing::optional_json(settings.model)},
      {"device", testing::optional_json(settings.device)},
      {"initial_prompt", settings.initial_prompt},
      {"language", settings.language},
      {"word_timestamps", settings.word_timestamps},
      {"beam_size", settings.beam_size},
      {"subtitle_max_characters", settings.line_limits.max_characters},
      {"subtitle_pause_seconds", settings.line_limits.pause_seconds},
      {"release_model_after_idle_seconds", settings.release_model_after_idle_seconds},
      {"cloud.provider", testing::optional_json(cloud.provider)},
      {"cloud.fallback_to_local", cloud.fallback_to_local},
      {"cloud.timeout_seconds", cloud.timeout_seconds},
      {"cloud.retry_attempts", cloud.retry_attempts},
      {"cloud.maximum_upload_mb", cloud.maximum_upload_mb},
  };
  return testing::field_named(fields, key);
}

using Case = testing::SettingsCase;

TEST(TranscriptionSettingsTest, DefaultsTypesAndFloors) {
  // In the second column std::nullopt leaves the key out, while nullptr stores a JSON null. The
  // two can differ: a missing language reads as "zh" and a null one as "". Floors apply to stored
  // numbers only: an idle time of 5 rises to 30, but the text "900" is no number and gives the
  // default 300.
  const std::vector<Case> cases = {
      // Texts: trimmed; missing and null alike.
      {"engine", std::nullopt, "openai-whisper"},
      {"engine", nullptr, "openai-whisper"},
      {"engine", " cloud-auto ", "cloud-auto"},
      {"engine", "", ""},
      {"model", std::nullopt, "(none)"},
      {"model", nullptr, "(none)"},
      {"model", " small ", "small"},
      {"device", "", ""},
      {"initial_prompt", std::nullopt, ""},
      {"initial_prompt", "  直播   间 ", "直播 间"},
      // The language: missing is Chinese, null or blank asks the engine to detect.
      {"language", std::nullopt, "zh"},
      {"language", nullptr, ""},
      {"language", " en ", "en"},
      // Word timings: on unless false or null.
      {"word_timestamps", std::nullopt, true},
      {"word_timestamps", false, false},
      {"word_timestamps", nullptr, false},
      {"word_timestamps", 0, true},
      // The engine's own options pass as stored.
      {"beam_size", std::nullopt, 5},
      {"beam_size", "wide", "wide"},
      // Numbers: JSON numbers only, with floors where they have one.
      {"subtitle_max_characters", std::nullopt, 18.0},
      {"subtitle_max_characters", 12, 12.0},
      {"subtitle_max_characters", "12", 18.0},
      {"subtitle_pause_seconds", true, 0.55},
      {"release_model_after_idle_seconds", std::nullopt, 300.0},
      {"release_model_after_idle_seconds", 5, 30.0},
      {"release_model_after_idle_seconds", 900, 900.0},
      {"release_model_after_idle_seconds", "900", 300.0},
      {"cloud.provider", std::nullopt, "(none)"},
      {"cloud.provider", " VolcEngine ", "VolcEngine"},
      // The cloud's fallback: on when missing, else by the value's truth.
      {"cloud.fallback_to_local", std::nullopt, true},
      {"cloud.fallback_to_local", false, false},
      {"cloud.fallback_to_local", nullptr, false},
      {"cloud.fallback_to_local", 0, false},
      {"cloud.fallback_to_local", "yes", true},
      {"cloud.timeout_seconds", std::nullopt, 600.0},
      {"cloud.timeout_seconds", 10, 30.0},
      {"cloud.timeout_seconds", "900", 600.0},
      {"cloud.retry_attempts", 0, 1.0},
      {"cloud.maximum_upload_mb", -5, 0.0},
      {"cloud.maximum_upload_mb", 8.5, 8.5},
  };
  for (const Case& row : cases) {
    // The cloud object is there in every row, so a row without a stored value tests a missing key
    // inside a valid section, not a missing section.
    Json config = {{"transcription", {{"cloud", Json::object()}}}};
    if (row.stored) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The prefix has six characters, so "cloud.timeout_seconds" is stored under
      // "timeout_seconds".
      if (row.key.rfind("cloud.", 0) == 0) {
        config["transcription"]["cloud"][row.key.substr(6)] = *row.stored;
      } else {
        config["transcription"][row.key] = *row.stored;
      }
    }
    EXPECT_EQ(field(transcription_settings(config), row.key), row.expected)
        << testing::describe(row);
  }
}

TEST(TranscriptionSettingsTest, ACloudSectionThatIsNoObjectIsInvalidAndReadsAsEmpty) {
  // A null section counts as present but wrong, unlike one that is left out, which the last two
  // checks expect to be valid.
  for (const Json& cloud : {Json("x"), Json::array(), Json(nullptr)}) {
    const TranscriptionSettings settings =
        transcription_settings(Json{{"transcription", {{"cloud", cloud}}}});
    EXPECT_FALSE(settings.cloud.valid) << cloud.dump();
    // An invalid section still yields the same defaults as an empty one, so only the valid flag
    // tells them apart.
    EXPECT_TRUE(settings.cloud.fallback_to_local);
    EXPECT_EQ(settings.cloud.timeout_seconds, 600.0);
  }
  // With no transcription section, or one that is a text, there is no cloud value to reject, so
  // the flag stays true.
  EXPECT_TRUE(transcription_settings(Json::object()).cloud.valid);
  EXPECT_TRUE(transcription_settings(Json{{"transcription", "x"}}).cloud.valid);
}

TEST(TranscriptionSettingsTest, NonemptyOrFallsBackForMissingAndEmptyTexts) {
  EXPECT_EQ(nonempty_or(std::nullopt, "32k"), "32k");
  // An empty text counts as missing here, whereas the table above expects a stored empty engine to
  // stay empty.
  EXPECT_EQ(nonempty_or(std::string(), "32k"), "32k");
  EXPECT_EQ(nonempty_or(std::string("64k"), "32k"), "64k");
}

}  // namespace
}  // namespace vosketra::transcription_settings
