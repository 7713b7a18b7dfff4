// What the shell's logic needs of the window system, so commands and set-up never include a
// GUI toolkit. Implemented by the GTK host (gtk/gtk_host.cpp); every method is safe to call
// from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/shell/command_table.hpp"

namespace vosketra::shell {

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Runs `task` on the window's thread, after the caller returns; never blocks.
  virtual void post_to_ui(std::function<void()> task) = 0;
  // Shows the window `main` and gives it the focus (a second start hands over to this).
  virtual void present_main_window() = 0;
  // Sends the page the DOM event "vosketra:<name>" with `payload` as its detail.
  virtual void emit_event(std::string_view name, const Json& payload) = 0;
  // Reports a failure that ends the program and ends it.
  [[noreturn]] virtual void show_fatal(const std::string& text) = 0;
  // Ends the event loop; the backend runs on.
  virtual void quit() = 0;
};

}  // namespace vosketra::shell
