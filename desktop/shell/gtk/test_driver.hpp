// Development builds only: lets end-to-end tests drive the real window through a folder.
// Runs on the window's thread. See desktop/shell/README.md for the protocol.
#pragma once

#include <filesystem>

#include "desktop/shell/gtk/gtk_host.hpp"

namespace vosketra::shell::gtk {

inline constexpr const char* kTestDriverDirEnv = "VOSKETRA_TEST_DRIVER_DIR";

// Starts polling the folder named by VOSKETRA_TEST_DRIVER_DIR, when set, and records policy
// violations in the page. Does nothing in builds without the driver.
void start_test_driver(GtkShellHost& host, WebKitUserContentManager* content);

}  // namespace vosketra::shell::gtk
