/*
 * Checks how the "automation" section of a configuration is read into an AutomationSettings value.
 * The table test stores one value under one key, reads the settings and looks at the matching
 * field through a helper that turns it into JSON. The second test gives whole sections that are
 * missing or of the wrong type and compares the fields with a default-constructed value. Bad input
 * is expected to yield defaults or limits, not an error.
 */
#include "config/automation_settings.hpp"
#include "support/settings_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vosketra::automation_settings {
namespace {

// The field read from `key`, as JSON, so one table covers switches, numbers and counts.
Json field(const AutomationSettings& settings, const std::string& key) {
  // The string keys match the names in the configuration, so a row uses one key both to store a
  // value and to read it back. JSON numbers compare by value, so 5 equals 5.0, but a boolean does
  // not equal a number. A new setting needs an entry here before a row can cover it.
  const std::map<std::string, Json> fields = {
      {"process_after_recording", settings.process_after_recording},
      {"process_completed_segments_immediately", settings.process_completed_segments_immediately},
      {"require_recording_confirmation", settings.require_recording_confirmation},
      {"recording_preview_seconds", settings.recording_preview_seconds},
      {"segment_poll_seconds", settings.segment_poll_seconds},
      {"manual_import_poll_seconds", settings.manual_import_poll_seconds},
      {"manual_import_stable_seconds", settings.manual_import_stable_seconds},
      {"recover_incomplete_segments_on_start", settings.recover_incomplete_segments_on_start},
      {"recovery_max_segments", settings.recovery_max_segments},
      {"automatic_retry_max_attempts", settings.automatic_retry_max_attempts},
      {"render_subtitles", settings.render_subtitles},
  };
  return testing::field_named(fields, key);
}

using Case = testing::SettingsCase;

TEST(AutomationSettingsTest, DefaultsTypesAndFloors) {
  // A value of the wrong type gives the default, while a number out of range is moved to the
  // nearest limit. For segment_poll_seconds the text "5" therefore reads as 2.0, but 0.2 reads as
  // 1.0. Counts reject fractions outright: 7.5 for recovery_max_segments gives the default 20, not
  // 7.
  const std::vector<Case> cases = {
      // Switches: only a JSON boolean counts.
      {"process_after_recording", std::nullopt, true},
      {"process_after_recording", false, false},
      {"process_after_recording", 0, true},
      {"process_after_recording", "false", true},
      {"process_completed_segments_immediately", false, false},
      {"process_completed_segments_immediately", nullptr, true},
      {"require_recording_confirmation", std::nullopt, true},
      {"require_recording_confirmation", false, false},
      {"require_recording_confirmation", "no", true},
      {"recover_incomplete_segments_on_start", false, false},
      {"recover_incomplete_segments_on_start", 0, true},
      {"render_subtitles", false, false},
      {"render_subtitles", "off", true},
      // The preview length: a number within 5..60.
      {"recording_preview_seconds", std::nullopt, 60.0},
      {"recording_preview_seconds", 2, 5.0},
      {"recording_preview_seconds", 300, 60.0},
      {"recording_preview_seconds", 12.5, 12.5},
      {"recording_preview_seconds", "30", 60.0},
      {"recording_preview_seconds", true, 60.0},
      // Poll intervals: numbers with a floor.
      {"segment_poll_seconds", std::nullopt, 2.0},
      {"segment_poll_seconds", 0.2, 1.0},
      {"segment_poll_seconds", 5, 5.0},
      {"segment_poll_seconds", "5", 2.0},
      {"manual_import_poll_seconds", std::nullopt, 2.0},
      {"manual_import_poll_seconds", -3, 1.0},
      {"manual_import_poll_seconds", 1.5, 1.5},
      {"manual_import_stable_seconds", std::nullopt, 8.0},
      {"manual_import_stable_seconds", 1, 2.0},
      {"manual_import_stable_seconds", 30, 30.0},
      // Counts: JSON integers only, with a floor.
      {"recovery_max_segments", std::nullopt, 20},
      {"recovery_max_segments", 0, 0},
      {"recovery_max_segments", -4, 0},
      {"recovery_max_segments", 7, 7},
      {"recovery_max_segments", 7.5, 20},
      {"recovery_max_segments", "7", 20},
      {"automatic_retry_max_attempts", std::nullopt, 3},
      {"automatic_retry_max_attempts", 0, 1},
      {"automatic_retry_max_attempts", 5, 5},
      {"automatic_retry_max_attempts", "2", 3},
      {"automatic_retry_max_attempts", nullptr, 3},
      {"automatic_retry_max_attempts", true, 3},
  };
  for (const Case& row : cases) {
    // The section is present but empty, so a row without a stored value tests a missing key alone;
    // a missing section is left to the next test.
    Json config = {{"automation", Json::object()}};
    // No stored value leaves the key out, which is a different case from a row that stores JSON
    // null.
    if (row.stored) {
      config["automation"][row.key] = *row.stored;
    }
    EXPECT_EQ(field(automation_settings(config), row.key), row.expected) << testing::describe(row);
  }
}

TEST(AutomationSettingsTest, AMissingOrDamagedSectionReadsAsAllDefaults) {
  // Serves as the reference, so this test follows any change to the defaults. The table above is
  // what fixes their actual values.
  const AutomationSettings defaults;
  // The damaged forms cover the section as text and as an array, and a root that is null instead
  // of an object.
  for (const Json& config : {Json::object(), Json{{"automation", "x"}},
                             Json{{"automation", Json::array()}}, Json(nullptr)}) {
    const AutomationSettings read = automation_settings(config);
    // These names repeat the keys of the map in field(), so a new setting has to be added in both
    // places to be compared here.
    for (const char* key :
         {"process_after_recording", "process_completed_segments_immediately",
          "require_recording_confirmation", "recording_preview_seconds", "segment_poll_seconds",
          "manual_import_poll_seconds", "manual_import_stable_seconds",
          "recover_incomplete_segments_on_start", "recovery_max_segments",
          "automatic_retry_max_attempts", "render_subtitles"}) {
      EXPECT_EQ(field(read, key), field(defaults, key)) << config.dump() << " " << key;
    }
  }
}

}  // namespace
}  // namespace vosketra::automation_settings
