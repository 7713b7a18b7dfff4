#include "desktop/shell/gtk/gtk_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vosketra::shell::gtk {
namespace {

struct PostedTask {
  std::function<void()> run;
  const std::atomic<bool>* closed;
};

gboolean run_task(gpointer data) {
  std::unique_ptr<PostedTask> task(static_cast<PostedTask*>(data));
  if (!task->closed->load()) {
    task->run();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkShellHost::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
}

void GtkShellHost::post_to_ui(std::function<void()> task) {
  std::unique_lock guard(closing_);
  if (closed_.load()) {
    guard.unlock();
    return;  // `task` is destroyed here, unrun
  }
  // At the default priority, ahead of redraws and of the page's own frames: at idle priority a
  // page that animates (a spinner while clips are made) keeps a source of higher priority ready
  // at every turn of the loop, and the answers to its calls wait behind its frames for seconds,
  // for minutes on a busy machine.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new PostedTask{std::move(task), &closed_}, nullptr);
}

void GtkShellHost::close() {
  {
    std::lock_guard guard(closing_);
    closed_.store(true);
    window_ = nullptr;
    view_ = nullptr;
  }
  // What was queued before goes now, so no worker waits on a task that can never run.
  while (g_main_context_pending(nullptr)) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

void GtkShellHost::present_main_window() {
  post_to_ui([this] {
    ++presented_;
    if (window_) {
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
    }
  });
}

void GtkShellHost::emit_event(std::string_view name, const Json& payload) {
  // Both parts travel as JSON literals, so no text of theirs can become script.
  const std::string script =
      "window.dispatchEvent(new CustomEvent(" + Json("vosketra:" + std::string(name)).dump() +
      ", {detail: " + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "}));";
  run_in_page(script);
}

void GtkShellHost::run_in_page(std::string script) {
  // No callback: the script's result is never read, so nothing of the engine's is kept.
  post_to_ui([this, script = std::move(script)] {
    if (view_) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

void GtkShellHost::show_fatal(const std::string& text) {
  std::fprintf(stderr, "Vosketra desktop failed to start: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void GtkShellHost::quit() {
  post_to_ui([] { gtk_main_quit(); });
}

}  // namespace vosketra::shell::gtk
