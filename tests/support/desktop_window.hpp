// The real window under a private X display, started as a packaged installation starts it: the
// one starter of every test that opens vosketra-desktop. Under its temporary folder `dir` it
// lays out the installation (dir/install: the desktop program, the configuration template and,
// when the test gives one, a stand-in backend program), the test driver's folder (dir/driver)
// and an owner-only runtime folder (dir/run); the window runs with the data root dir/data, the
// media root dir/media and the user configuration dir/xdg. One object per test, used on the
// test thread only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/private_display.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

// Opens a test that needs the real window, or skips it where Xvfb is not installed.
#define VOSKETRA_SKIP_WITHOUT_DISPLAY()                                       \
  do {                                                                        \
    if (!::vosketra::testing::DesktopWindow::available()) {                   \
      GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)"; \
    }                                                                         \
  } while (false)

namespace vosketra::testing {

class DesktopWindow {
 public:
  // Whether the private display can be started at all (Xvfb installed).
  static bool available();

  // Lays out the installation under `dir` and starts the private display (throws when it
  // cannot). `backend_script`, when not empty, becomes the installation's backend program
  // (dir/install/backend/vosketra-backend). The window will talk to the local API on `port`.
  DesktopWindow(const std::filesystem::path& dir, const std::string& backend_script, int port);
  // Ends the window, then the display.
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // The window's environment on the private display with the test driver switched on; what a
  // test changes here before start() reaches the window.
  platform::Environment& environment() { return environment_; }
  // The installation's desktop program in that environment, in `dir`, its output appended to
  // dir/shell.out.log and dir/shell.err.log, ended with the test process.
  platform::SpawnOptions spawn_options() const;

  // Starts the window; a window started before must have ended.
  platform::ChildProcess& start();
  // The window started last; only after start().
  platform::ChildProcess& shell() { return *shell_; }
  // Asks the window started last to end, waiting up to a minute before killing it.
  void end();

 private:
  std::filesystem::path dir_;
  PrivateDisplay display_;
  platform::Environment environment_;
  std::optional<platform::ChildProcess> shell_;
};

// Asks `child` to end, waiting up to a minute before killing it.
void end_child(platform::ChildProcess& child);

// The installation under `dir` as DesktopWindow lays it out (dir/install with `desktop_program`,
// the configuration template and, when given, the stand-in backend; dir/driver; an owner-only
// dir/run), for a window started on a display of the caller's own (benchmarks).
void lay_out_window_installation(const std::filesystem::path& dir,
                                 const std::string& backend_script,
                                 const std::filesystem::path& desktop_program);
// The window's environment on `display` with the test driver switched on, its data under
// dir/data, its media under dir/media, and the local API on `port`.
platform::Environment window_environment(const std::filesystem::path& dir,
                                         const std::string& display, int port);
// The installation's desktop program in `environment`, in `dir`, its output appended to
// dir/shell.out.log and dir/shell.err.log, ended with the test process.
platform::SpawnOptions window_spawn_options(const std::filesystem::path& dir,
                                            platform::Environment environment);

}  // namespace vosketra::testing
