/*
 * Lays out an installation in a test's folder and runs the desktop program from it on a private
 * display. The constructor builds the layout and the environment once, and each start spawns the
 * shell from those same two. Ending asks the process to stop and kills it only when it does not.
 */
#include "support/desktop_window.hpp"

#include <unistd.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace fs = std::filesystem;

void lay_out_window_installation(const fs::path& dir, const std::string& backend_script,
                                 const fs::path& desktop_program) {
  fs::create_directories(dir / "install");
  // Copying without an overwrite option throws when the target exists, so each installation needs
  // a fresh folder.
  fs::copy_file(desktop_program, dir / "install" / "vosketra-desktop");
  fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json",
                dir / "install" / "config.default.json");
  // An empty script leaves the installation without a backend program.
  if (!backend_script.empty()) {
    fs::create_directories(dir / "install" / "backend");
    write_file(dir / "install" / "backend" / "vosketra-backend", backend_script);
    // A newly written file is not executable, and the shell could not run the script without this.
    fs::permissions(dir / "install" / "backend" / "vosketra-backend", fs::perms::owner_all);
  }
  fs::create_directories(dir / "driver");
  fs::create_directories(dir / "run");
  // The XDG rules require a runtime folder that only its owner can use, so the mode is replaced
  // with 0700.
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
}

platform::Environment window_environment(const fs::path& dir, const std::string& display,
                                         int port) {
  platform::Environment environment = platform::environment_snapshot();
  environment["DISPLAY"] = display;
  environment["GDK_BACKEND"] = "x11";
  environment["NO_AT_BRIDGE"] = "1";
  environment["XDG_RUNTIME_DIR"] = (dir / "run").string();
  // The start-at-login entry goes to the test's own folder, never the user's.
  environment["XDG_CONFIG_HOME"] = (dir / "xdg").string();
  environment["VOSKETRA_DATA_ROOT"] = (dir / "data").string();
  environment["VOSKETRA_MEDIA_ROOT"] = (dir / "media").string();
  environment["VOSKETRA_TEST_DRIVER_DIR"] = (dir / "driver").string();
  environment["VOSKETRA_API_PORT"] = std::to_string(port);
  environment["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  environment["ASAN_OPTIONS"] = "detect_leaks=0";  // the toolkits keep their caches
  if (::geteuid() == 0) {
    // WebKit's sandbox refuses to run as root; only tests ever run the window so.
    environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  }
  return environment;
}

platform::SpawnOptions window_spawn_options(const fs::path& dir,
                                            platform::Environment environment) {
  platform::SpawnOptions options;
  options.argv = {(dir / "install" / "vosketra-desktop").string()};
  options.environment = std::move(environment);
  options.working_directory = dir;
  options.standard_output = platform::StreamSpec::append_to(dir / "shell.out.log");
  options.standard_error = platform::StreamSpec::append_to(dir / "shell.err.log");
  options.end_with_parent = true;
  return options;
}

bool DesktopWindow::available() { return PrivateDisplay::available(); }

DesktopWindow::DesktopWindow(const fs::path& dir, const std::string& backend_script, int port)
    : dir_(dir) {
  lay_out_window_installation(dir_, backend_script, VOSKETRA_DESKTOP_PATH);
  environment_ = window_environment(dir_, display_.name(), port);
}

DesktopWindow::~DesktopWindow() { end(); }

platform::SpawnOptions DesktopWindow::spawn_options() const {
  return window_spawn_options(dir_, environment_);
}

platform::ChildProcess& DesktopWindow::start() {
  // Replaces the stored process, so a reference returned by an earlier start is no longer valid.
  return shell_.emplace(platform::ChildProcess::spawn(spawn_options()));
}

void DesktopWindow::end() {
  // The process stays stored after ending, so a destructor that follows an explicit end() passes
  // the same child to end_child again.
  if (shell_) {
    end_child(*shell_);
  }
}

void end_child(platform::ChildProcess& child) {
  // When terminate() returns false there is no wait and no kill; otherwise the child has 60
  // seconds to leave in good order.
  if (child.terminate() && !child.wait_for(std::chrono::seconds(60))) {
    child.kill();
  }
}

}  // namespace vosketra::testing
