/*
 * Lets outside tests steer the live window through files in one folder. start_test_driver sets up
 * a directory monitor and a timer that both lead to poll_folder, which claims request files and
 * sorts them by suffix into scripts, snapshots and window records. A window record is answered on
 * the spot; scripts and snapshots finish later in on_script_done and on_snapshot_done, each given
 * a Pending with the path for the answer. Without VOSKETRA_TEST_DRIVER the entry point is an empty
 * function.
 */
#include "desktop/shell/gtk/test_driver.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/fs.hpp"

namespace vosketra::shell::gtk {

#if VOSKETRA_TEST_DRIVER
namespace {

namespace fs = std::filesystem;

// Recorded from document start, so a violation while the page loads is not missed.
constexpr const char* kViolationRecorder = R"JS(
window.__vosketraPolicyViolations = [];
document.addEventListener("securitypolicyviolation", (event) => {
  window.__vosketraPolicyViolations.push(event.violatedDirective + " " + event.blockedURI);
});
)JS";

// Handed as a raw pointer to both the timer and the monitor's signal. `host` is borrowed and must
// outlive them.
struct Driver {
  GtkShellHost* host;
  fs::path folder;
};

// Called from GLib callbacks, which are C code that a C++ exception must not cross, so a failed
// write ends here.
void write_result(const fs::path& path, const std::string& bytes) {
  try {
    platform::write_file_atomic(path, bytes);
  } catch (const std::exception&) {
    // The test sees no answer and fails on its own limit.
  }
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Allocated by poll_folder and carried through WebKit as user data. The completion callback owns
// it and frees it on each return path.
struct Pending {
  fs::path result;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Json reply = Json::object();
  if (!value) {
    reply["ok"] = false;
    reply["error"] = error ? error->message : "unknown";
    if (error) {
      g_error_free(error);
    }
  } else {
    reply["ok"] = true;
    // Undefined has no JSON form, so it is told apart first: a script that returns nothing is
    // answered with ok true and value null.
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    reply["value"] =
        json ? json_text::parse_document<Json>(json, json_text::kMaxAnswerDepth, nullptr, false)
             : Json();
    g_free(json);
    g_object_unref(value);
  }
  // By default dump throws on invalid UTF-8; replace writes U+FFFD instead, so an odd string still
  // gets its answer.
  write_result(pending->result, reply.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    // A failure goes to a file of its own: for shot.png the message lands in shot.png.error, and
    // no image appears.
    write_result(pending->result.string() + ".error", error ? error->message : "unknown");
    if (error) {
      g_error_free(error);
    }
    return;
  }
  // The image is written under another name and then renamed, so a test waiting for shot.png does
  // not open a half-written file.
  const fs::path temporary = pending->result.string() + ".partial";
  cairo_surface_write_to_png(surface, temporary.c_str());
  cairo_surface_destroy(surface);
  std::error_code ignored;
  fs::rename(temporary, pending->result, ignored);
}

// Answers even with no window or view: the size is then 0 by 0, the title and uri are empty and
// visible is false.
std::string window_record(GtkShellHost& host) {
  Json record = Json::object();
  GtkWindow* window = host.window();
  int width = 0;
  int height = 0;
  if (window) {
    gtk_window_get_size(window, &width, &height);
  }
  // GTK returns null for a title that was never set, and a JSON string cannot be built from a null
  // pointer.
  record["title"] = window && gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
  record["width"] = width;
  record["height"] = height;
  record["visible"] = window && gtk_widget_get_visible(GTK_WIDGET(window));
  record["presented"] = host.presented();
  const char* uri = host.view() ? webkit_web_view_get_uri(host.view()) : nullptr;
  record["uri"] = uri ? uri : "";
  return record.dump();
}

// Takes each request exactly once by renaming it before acting on it.
gboolean poll_folder(gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  std::error_code error;
  // Names are collected before the first rename, because changing a directory during iteration
  // leaves it unspecified which entries are still seen.
  std::vector<fs::path> requests;
  // With the error code an unreadable folder yields no entries instead of throwing, and the next
  // tick looks again.
  for (const auto& entry : fs::directory_iterator(driver->folder, error)) {
    const std::string name = entry.path().filename().string();
    // Claimed files and answers must not match these suffixes, or they would be taken as new
    // requests: a.js.taken and a.json both fail the test for .js.
    if (name.ends_with(".js") || name.ends_with(".png.request") ||
        name.ends_with(".window.request")) {
      requests.push_back(entry.path());
    }
  }
  for (const auto& request : requests) {
    const fs::path taken = request.string() + ".taken";
    fs::rename(request, taken, error);
    if (error) {
      continue;
    }
    const std::string name = request.filename().string();
    WebKitWebView* view = driver->host->view();
    if (name.ends_with(".js")) {
      const std::string body = read_all(taken);
      // Dropping the three characters of .js turns probe.js into probe.json.
      const fs::path result = driver->folder / (name.substr(0, name.size() - 3) + ".json");
      if (!view) {
        write_result(result, R"({"ok":false,"error":"no view"})");
        continue;
      }
      // The request is an async function body: it may await the bridge and return a value.
      webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                     nullptr, nullptr, on_script_done,
                                                     new Pending{result});
    } else if (name.ends_with(".png.request")) {
      // Dropping the eight characters of .request turns shot.png.request into shot.png.
      const fs::path result = driver->folder / name.substr(0, name.size() - 8);
      if (view) {
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot_done,
                                     new Pending{result});
      }
    } else {
      // Only the last suffix goes, so main.window.request is answered in main.window.json.
      const std::string stem = name.substr(0, name.size() - std::string(".request").size());
      write_result(driver->folder / (stem + ".json"), window_record(*driver->host));
    }
  }
  return G_SOURCE_CONTINUE;
}

// Scans the whole folder instead of using the reported file, so one event also picks up others
// waiting. The driver's own renames can raise created events too; those scans find no matching
// suffix.
void on_folder_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
  if (event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN) {
    poll_folder(data);
  }
}

}  // namespace

void start_test_driver(GtkShellHost& host, WebKitUserContentManager* content) {
  const auto folder = platform::get_env_nonblank(kTestDriverDirEnv);
  if (!folder) {
    return;
  }
  WebKitUserScript* recorder =
      webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager keeps its own reference, so ours can go. This must happen before the page loads,
  // since the script runs at document start.
  webkit_user_content_manager_add_script(content, recorder);
  webkit_user_script_unref(recorder);
  auto* driver = new Driver{&host, *folder};  // lives as long as the process
  // Requests arrive by rename, which the folder's monitor reports at once; a slow look now and
  // then covers an event missed. Polling ten times a second would itself be most of what an
  // idle window costs in the figures runs.
  GFile* watched = g_file_new_for_path(driver->folder.c_str());
  // This reference is kept on purpose: releasing the monitor would end its events.
  GFileMonitor* monitor = g_file_monitor_directory(watched, G_FILE_MONITOR_NONE, nullptr, nullptr);
  g_object_unref(watched);
  if (monitor) {
    g_signal_connect(monitor, "changed", G_CALLBACK(on_folder_changed), driver);
  }
  // Without a monitor the timer is the only trigger, so it runs every second instead of every two.
  g_timeout_add_seconds(monitor ? 2 : 1, poll_folder, driver);
  poll_folder(driver);  // requests written before the monitor existed
}

#else

void start_test_driver(GtkShellHost&, WebKitUserContentManager*) {}

#endif

}  // namespace vosketra::shell::gtk
