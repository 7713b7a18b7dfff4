// What every test of the real window lays out under its temporary folder `dir`: an
// installation as a packaged one is (dir/install: the desktop program, the configuration
// template and, when the test gives one, a stand-in backend program), the test driver's
// folder (dir/driver) and an owner-only runtime folder (dir/run); the window's environment on
// a private display, with the data root dir/data, the media root dir/media and the user
// configuration dir/xdg; and how the window is started and ended.
#pragma once

#include <filesystem>
#include <string>

#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

// Lays out dir/install, dir/driver and dir/run. `backend_script`, when not empty, becomes the
// installation's backend program (dir/install/backend/vosketra-backend).
void lay_out_installation(const std::filesystem::path& dir, const std::string& backend_script);

// This process's environment with what the window needs on the display `display` (":<n>")
// against the API port `port`, its folders under `dir`, and the test driver switched on.
platform::Environment window_environment(const std::filesystem::path& dir,
                                         const std::string& display, int port);

// The installation's desktop program with `environment`, in `dir`, its output appended to
// dir/shell.out.log and dir/shell.err.log, ended with the test process.
platform::SpawnOptions window_spawn_options(const std::filesystem::path& dir,
                                            const platform::Environment& environment);

// Asks `child` to end, waiting up to a minute before killing it.
void end_child(platform::ChildProcess& child);

}  // namespace vosketra::testing
