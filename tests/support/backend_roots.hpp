// Real backend processes started by a test on temporary roots: a fixture that owns the roots
// and the environment they need, the settings that record the fake live site's room quickly,
// and starting a program with its output kept beside the roots. One test thread each.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

// The data root `root_`/data (created) and the media root `root_`/media, the user
// configuration under `root_`/xdg, and none of the variables of a developer's shell that
// would name a configuration, smoke mode, a processor owner, an anchor or a room. The fixed
// paths are reset before and after each test.
class BackendRootsTest : public ::testing::Test {
 protected:
  BackendRootsTest();
  ~BackendRootsTest() override;

  TempDir root_;
  std::filesystem::path data_ = root_ / "data";
  ScopedEnv data_env_;
  ScopedEnv media_env_;
  ScopedEnv config_env_;
  ScopedEnv xdg_env_;
  ScopedEnv smoke_env_;
  ScopedEnv owner_env_;
  ScopedEnv anchor_env_;
  ScopedEnv room_env_;
};

// Points `config` at the fake live site's room 9001 (anchor "测试主播", enabled) with a
// 100-pixel minimum short side, segments of `segment_seconds`, a poll for finished segments
// every second and storage thresholds of a few megabytes, so a test records on any disk.
void record_fake_room(Json& config, int segment_seconds, int minimum_process_segment_seconds);

// Turns the automatic failure-diagnostic upload off in `config`: a desktop-mode backend always
// speaks to the release's cloud host, never to a test's fake, so its failures stay on disk.
void keep_failure_diagnostics_local(Json& config);

// This process's environment with PATH set to `search_path`.
platform::Environment environment_with_path(const std::string& search_path);

// Starts `argv` in `working_directory` with `environment` (this process's own when nullopt);
// its output and errors are appended to `log_folder`/out.log and `log_folder`/err.log.
platform::ChildProcess spawn_logged(
    std::vector<std::string> argv, const std::filesystem::path& working_directory,
    const std::filesystem::path& log_folder,
    std::optional<platform::Environment> environment = std::nullopt);

}  // namespace vosketra::testing
