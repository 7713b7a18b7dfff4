// vosketra-desktop: the window around the front end. Entry order: display, one copy per user,
// the application context (on an 8 MiB stack), set-up, the command table, the window.
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/context/app_context.hpp"
#include "desktop/context/asset_table.hpp"
#include "desktop/shell/command_table.hpp"
#include "desktop/shell/gtk/gtk_host.hpp"
#include "desktop/shell/gtk/test_driver.hpp"
#include "desktop/shell/gtk/web_view.hpp"
#include "desktop/shell/local_api_handshake.hpp"
#include "desktop/shell/loopback_http.hpp"
#include "desktop/shell/path_redaction.hpp"
#include "desktop/shell/room_watch.hpp"
#include "desktop/shell/setup.hpp"
#include "desktop/shell/shell_commands.hpp"
#include "desktop/shell/start_at_login.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/single_instance.hpp"

namespace vosketra::shell::gtk {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Checks that the packaged page decompresses and the policy can be built, once, before the
// window needs them; the same as the framework's context build.
void* build_context(void* failure) {
  try {
    const auto page = context::lookup("/index.html");
    if (!page) {
      throw std::runtime_error("the asset table holds no page");
    }
    context::decompress(*page);
    context::content_security_policy();
  } catch (const std::exception& error) {
    *static_cast<std::string*>(failure) = error.what();
  }
  return nullptr;
}

void build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  std::string failure;
  if (pthread_create(&thread, &attributes, build_context, &failure) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::_Exit(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!failure.empty()) {
    std::fprintf(stderr, "error while building the application context: %s\n", failure.c_str());
    std::_Exit(101);
  }
}

// The folder chooser of plugin:dialog|open: {directory, title, defaultPath} (also inside
// "options"); the chosen path, or null when the user cancels. Runs on the window's thread.
Json choose_folder(GtkShellHost& host, const Json& args) {
  const Json& options =
      args.contains("options") && args["options"].is_object() ? args["options"] : args;
  const bool directory = options.value("directory", false);
  const std::string title = options.contains("title") && options["title"].is_string()
                                ? options["title"].get<std::string>()
                                : std::string();
  const std::string start = options.contains("defaultPath") && options["defaultPath"].is_string()
                                ? options["defaultPath"].get<std::string>()
                                : std::string();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), host.window(),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  if (!start.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  }
  Json chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (path) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(chooser);
  return chosen;
}

void register_commands(CommandTable& table, GtkShellHost& host) {
  const auto& identity = context::identity();
  table.add({"plugin:app|version", {}, Execution::on_ui_thread, [&identity](const Json&) {
               return Json(identity.version);
             }});
  table.add({"plugin:app|name", {}, Execution::on_ui_thread, [&identity](const Json&) {
               return Json(identity.product_name);
             }});
  table.add({"plugin:app|identifier", {}, Execution::on_ui_thread, [&identity](const Json&) {
               return Json(identity.identifier);
             }});
  // The chooser must run on the window's thread; its worker waits for the answer there.
  table.add({"plugin:dialog|open",
             {{"options", ArgType::object, true},
              {"directory", ArgType::boolean, true},
              {"title", ArgType::string, true},
              {"defaultPath", ArgType::string, true}},
             Execution::on_worker,
             [&host](const Json& args) {
               auto answer = std::make_shared<std::promise<Json>>();
               auto result = answer->get_future();
               host.post_to_ui([&host, args, answer] {
                 try {
                   answer->set_value(choose_folder(host, args));
                 } catch (...) {
                   answer->set_exception(std::current_exception());
                 }
               });
               return result.get();
             }});
}

// Whether the machine has a graphics device to render with (a DRM render node).
bool has_render_device() {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

void set_window_icon(GtkWindow* window) {
  const auto icon = context::lookup("/icon.png");
  if (!icon || icon->path != "/icon.png") {
    return;
  }
  const std::string bytes = context::decompress(*icon);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  }
  g_object_unref(loader);
}

// How WebKit runs in this window, set before any other thread runs; a value the user gave is
// kept.
void tune_web_engine() {
  // WebKit's memory-pressure watch wakes every few seconds to read the system's memory figures,
  // and the page's process measures its own every 30 s, for as long as the window is open. The
  // window holds one local page, whose memory that watch would never need to win back, so an
  // idle window does not pay for it.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // The JavaScript engine marks its heap with a helper thread per core, which spin while they
  // wait for work and end when idle, to be started again at the next collection. The page's
  // heap is a few megabytes, collected after a poll: marked by one thread, an open window's
  // page process spends about a third less while the seller is away, and this process less too.
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  // Without a graphics device WebKit's DMA-BUF renderer draws every frame of the page with
  // software GL on this process's main thread, where the page's calls are received and answered:
  // on a busy machine each of them then waits about a tenth of a second per frame, and a status
  // read that the API answers at once reaches the page most of a second later. Its X11 path
  // shows the same page at a fraction of the cost.
  if (!has_render_device()) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
}

int run() {
  g_set_prgname("vosketra-desktop");
  tune_web_engine();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "vosketra-desktop: no display to open the window on\n");
    return 1;
  }
  GtkShellHost host;
  std::unique_ptr<platform::SingleInstance> instance;
  try {
    instance = std::make_unique<platform::SingleInstance>(platform::user_runtime_dir(),
                                                          context::identity().identifier,
                                                          [&host] { host.present_main_window(); });
  } catch (const std::exception& error) {
    host.show_fatal(error.what());
  }
  if (instance->role() == platform::SingleInstance::Role::handed_over) {
    return 0;
  }

  build_context_on_large_stack();

  SetupResult setup;
  try {
    SetupInputs inputs;
    inputs.env = platform::environment_snapshot();
    inputs.resource_folder = platform::executable_path().parent_path();
    inputs.cloud_base_url = std::string(build_info::kCanonicalCloudBaseUrl);
    inputs.make_probe = [] {
      return std::make_unique<LoopbackHttpClient>(std::chrono::seconds(2));
    };
    setup = setup_desktop(inputs);
  } catch (const std::exception& error) {
    host.show_fatal(error.what());
  }

  // The page's own commands. Everything they reach lives until the window's loop has ended.
  CurlHttpClient bridge_client;
  UnpackagedStore store;
  DetachedInstallerLauncher installer;
  ShellCommandDependencies command_deps{
      *setup.state,
      bridge_client,
      [&setup] {
        return std::make_unique<DesktopBackendLauncher>(*setup.state, platform::real_clock(),
                                                        platform::real_sleeper());
      },
      store,
      effective_updater_settings(),
      installer,
      {},
      [&host](const Json& progress) { host.emit_event("client-update-progress", progress); },
      // The installer runs on; the window's loop ends and the program exits with status 0.
      [&host] { host.quit(); },
      xdg_uri_opener(),
      platform::real_clock(),
      platform::real_sleeper(),
      [&host] { host.emit_event("backend-revival", Json::object()); }};

  // Declared after what its handlers reach: destroying it waits for the liveness check's
  // restart of the backend, which still uses them.
  CommandTable table(context::is_command_permitted);
  register_commands(table, host);
  // Revives the shell's own backend should it end, whatever the page does; goes before the table.
  const auto backend_watch = register_shell_commands(table, command_deps);

  // Declared after everything the page's commands reach, so it is destroyed (and waits) first.
  CommandWorkers workers;

  // Start at login follows the configuration; nothing waits for it or reports its outcome.
  std::thread([enable = setup.enable_start_at_login] { sync_start_at_login(enable); }).detach();

  const auto& spec = context::main_window();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(spec.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry limits{};
  limits.min_width = spec.min_width;
  limits.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  set_window_icon(GTK_WINDOW(window));
  // Closing the window ends the shell only; the backend runs on and the next start finds it.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebView* view = create_web_view(table, host, workers, !build_info::kPackaged);
  start_test_driver(host, webkit_web_view_get_user_content_manager(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  host.attach(GTK_WINDOW(window), view);
  load_app(view);
  gtk_widget_show_all(window);
  // A room that begins or ends a recording, fails or is named is told to the page at once.
  auto rooms =
      std::make_unique<RoomWatch>(setup.state->data_root / local_api_handshake::kRuntimeFolderName,
                                  [&host] { host.emit_event("rooms-changed", Json::object()); });
  gtk_main();
  rooms.reset();

  // A command may still be waiting on the backend (a review accept can take hours). The window
  // is gone; a new start must get a window of its own at once, and the commands must end
  // before the table and the clients they use are destroyed.
  host.close();
  instance.reset();
  workers.wait();
  return 0;
}

}  // namespace
}  // namespace vosketra::shell::gtk

int main() { return vosketra::shell::gtk::run(); }
