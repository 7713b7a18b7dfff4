// The automation section of the configuration as the stages read it: what runs after a
// recording, the intake gate, the poll intervals, recovery and retries. Stateless; safe from
// any thread.
#pragma once

#include <cstdint>

#include "base/json_value.hpp"

namespace vosketra::automation_settings {

// config.automation, its defaults and floors written once.
struct AutomationSettings {
  bool process_after_recording = true;
  bool process_completed_segments_immediately = true;
  // The intake gate: off only when explicitly false.
  bool require_recording_confirmation = true;
  // The intake sample's length, always within 5..60.
  double recording_preview_seconds = 60;
  // At least 1.
  double segment_poll_seconds = 2;
  // At least 1.
  double manual_import_poll_seconds = 2;
  // At least 2.
  double manual_import_stable_seconds = 8;
  bool recover_incomplete_segments_on_start = true;
  // At least 0 (0 turns recovery off).
  std::int64_t recovery_max_segments = 20;
  // At least 1.
  std::int64_t automatic_retry_max_attempts = 3;
  bool render_subtitles = true;
};

// config.automation (a missing or non-object section reads as empty). A switch counts only
// when it is a JSON boolean; a number counts when it is a JSON number (never a boolean); the
// two counts only when they are JSON integers. Anything else takes the default, then the
// floors and the preview's range apply. Never throws.
AutomationSettings automation_settings(const Json& config);

}  // namespace vosketra::automation_settings
