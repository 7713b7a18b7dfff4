// A minimal valid configuration and a fixture that fixes the data root on a temporary
// folder, for tests of the modules that read configurations. One test thread each.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"
#include "config/utils.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {

// Every required section, with the values a validation accepts.
inline Json valid_config() {
  return Json::parse(R"({
    "app": {"version": "1.1.1"},
    "anchor": {"name": "主播", "room_id": "123"},
    "paths": {"recordings": "Recordings", "outputs": "成品", "logs": "logs"},
    "monitor": {"check_interval_seconds": 60, "error_retry_seconds": 30,
                "request_timeout_seconds": 15},
    "stream": {"probe_timeout_seconds": 15, "max_probe_candidates": 8, "minimum_short_side": 720,
               "preferred_short_side": 1080, "preferred_fps": 30},
    "recording": {"segment_seconds": 1800, "maximum_retries": 3, "retry_delay_seconds": 10},
    "transcription": {}, "correction": {}, "power": {}, "automation": {}, "analysis": {},
    "output": {"width": 1080, "height": 1920, "fps": 30}
  })");
}

// Fixes the fixed paths on a temporary data root for one test.
class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::reset_fixed_paths_for_testing(); }
  void TearDown() override { utils::reset_fixed_paths_for_testing(); }
  TempDir root_;
  ScopedEnv data_root_{std::string(utils::kDataRootEnv), root_.path().string()};
  ScopedEnv config_path_{std::string(utils::kConfigPathEnv), std::nullopt};
};

}  // namespace vosketra::testing
