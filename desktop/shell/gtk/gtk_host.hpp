// The ShellHost over GTK: tasks reach the window's thread through the main loop, at the
// default priority.
// Safe from any thread, as ShellHost promises.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <string>

#include "desktop/shell/host.hpp"

namespace vosketra::shell::gtk {

class GtkShellHost : public ShellHost {
 public:
  // Set once the window exists, on the window's thread.
  void attach(GtkWindow* window, WebKitWebView* view);

  void post_to_ui(std::function<void()> task) override;
  void present_main_window() override;
  void emit_event(std::string_view name, const Json& payload) override;
  // Evaluates `script` in the shown page on the window's thread; from any thread.
  void run_in_page(std::string script);
  [[noreturn]] void show_fatal(const std::string& text) override;
  void quit() override;

  // After the window's loop has ended: tasks posted from now on, and those still queued, are
  // dropped unrun (a waiter on one then sees a broken promise). Call on the window's thread.
  void close();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // How often a later start has asked this copy to present its window.
  int presented() const { return presented_.load(); }

 private:
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<int> presented_{0};
  // Written under closing_, so no task is queued after close() has drained the queue.
  std::mutex closing_;
  std::atomic<bool> closed_{false};
};

}  // namespace vosketra::shell::gtk
