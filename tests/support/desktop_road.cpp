/*
 * Runs a backend and the desktop window side by side on one temporary folder and one port, and
 * acts on the page by sending it scripts. The constructor prepares folders and installation, then
 * a test calls start_backend before start_shell so that the window finds a backend already
 * running. Page actions pass through page(), which puts the helpers before the script, and
 * page_shows() repeats a script until it returns true. Pictures are copied to an output folder
 * outside the temporary one, and the destructor ends the processes and saves their logs there too.
 */
#include "support/desktop_road.hpp"

#include <cairo.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "support/api_process.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/loopback_port.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::testing {
namespace fs = std::filesystem;
using std::chrono::seconds;

// How many distinct colours a PNG holds (0 when it is no readable PNG).
std::size_t distinct_colours(const fs::path& png) {
  // Cairo hands back a surface in an error state, not a null pointer, when the file cannot be
  // read. The status check then skips the pixels, the set stays empty and the result is 0, and
  // destroying such a surface is still allowed.
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  std::set<std::uint32_t> colours;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Samples every third pixel of every third row and stops at 64 colours, which is plenty for
    // the blank check in keep_snapshot. The stride counts bytes, so the row address is worked out
    // before the cast to 32-bit pixels.
    for (int y = 0; y < height && colours.size() < 64; y += 3) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < width && colours.size() < 64; x += 3) {
        colours.insert(row[x]);
      }
    }
  }
  cairo_surface_destroy(surface);
  return colours.size();
}

// React tracks a field's value through a property on the element itself, so a plain assignment
// would make the following event look like no change. Calling the prototype's setter goes round
// that tracking, and the bubbling event then reaches React's handler. These names are constants in
// the same function as the body that follows, so a body must not declare one of them again at its
// top level.
const char* const DesktopRoad::kPageHelpers = R"JS(
  const setValue = (input, value) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const setChoice = (select, label) => {
    const option = [...select.options].find((o) => o.textContent.trim() === label);
    if (!option) return false;
    const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
    setter.call(select, option.value);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;
  };
  const setText = (area, value) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    setter.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const buttonNamed = (root, name) =>
    [...(root ?? document).querySelectorAll("button")].find((b) => b.textContent.trim() === name) ?? null;
  // Presses the enabled button `name` inside `selector`; false while there is none.
  const press = (selector, name) => {
    const root = document.querySelector(selector);
    const button = root && buttonNamed(root, name);
    if (!button || button.disabled) return false;
    button.click();
    return true;
  };
  // Navigation entries and tabs carry a count badge after their label.
  const openPage = (label) => {
    const entry = [...document.querySelectorAll("nav[aria-label='主导航'] button")].find(
      (b) => b.querySelector("span")?.textContent === label);
    if (!entry) return false;
    entry.click();
    return true;
  };
  const openTab = (label) => {
    const tab = [...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.startsWith(label));
    if (!tab) return false;
    tab.click();
    return true;
  };
)JS";

// The members are built in the order the class declares them: the port is chosen before the
// window, whose environment carries it, and the window's layout creates the driver folder that
// driver_ writes to.
DesktopRoad::DesktopRoad(const std::string& output_name, const std::string& stand_in)
    : data_(dir_ / "data"),
      output_(fs::path(VOSKETRA_BUILD_DIR) / "test-output" / output_name),
      port_(free_loopback_port()),
      window_(dir_.path(), stand_in, port_),
      driver_(dir_ / "driver") {
  // Emptying the folder first keeps pictures and logs of an earlier run from being taken for this
  // one's.
  fs::remove_all(output_);
  fs::create_directories(output_ / "logs");
  fs::create_directories(data_);
  fs::copy_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json", data_ / "config.json");
}

DesktopRoad::~DesktopRoad() {
  if (backend_ && fs::exists(dir_ / "install" / "backend" / "vosketra-backend.started")) {
    ADD_FAILURE() << "the shell started a backend of its own instead of the running one";
  }
  // Outside desktop mode the monitor runs on its own, beyond the backend that started it.
  const auto owner = read_file(data_ / "runtime" / "monitor.lock.owner");
  // Matches only at the start of the text; atol then reads the digits up to the first other
  // character, so "pid=4321" followed by a line break gives 4321.
  if (owner.rfind("pid=", 0) == 0) {
    const long pid = std::atol(owner.c_str() + 4);
    // The number may since have passed to an unrelated process, so the command line must name the
    // backend before a signal is sent. The pid > 0 test matters as well, because kill with 0
    // signals the test's own process group.
    const std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (pid > 0 && command.find("vosketra-backend") != std::string::npos) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
  }
  // Both processes are asked to end before the logs are copied, so the copies also hold what they
  // write while ending.
  window_.end();
  if (backend_) {
    end_child(*backend_);
  }
  // The logs stay beside the pictures, for a run that went wrong.
  std::error_code ignored;
  // An error while stepping turns the iterator into the end iterator, which stops the loop without
  // an exception.
  for (auto entry = fs::recursive_directory_iterator(dir_.path(), ignored);
       entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
    if (entry->is_regular_file(ignored) && entry->path().extension() == ".log") {
      // The path below the temporary folder is kept, so backend-logs/err.log becomes
      // logs/backend-logs/err.log and cannot collide with another err.log.
      const fs::path kept = output_ / "logs" / fs::relative(entry->path(), dir_.path());
      fs::create_directories(kept.parent_path(), ignored);
      fs::copy_file(entry->path(), kept, fs::copy_options::overwrite_existing, ignored);
    }
  }
}

::testing::AssertionResult DesktopRoad::start_backend(
    const std::map<std::string, std::string>& overrides) {
  platform::Environment environment = backend_environment(dir_.path(), data_);
  environment["VOSKETRA_CONFIG_PATH"] = (data_ / "config.json").string();
  environment["VOSKETRA_API_PORT"] = std::to_string(port_);
  environment["VOSKETRA_LOCAL_DEV"] = "1";
  environment["ASAN_OPTIONS"] = "detect_leaks=0";
  // Applied last, so a test can replace any value set above. The port is the exception to leave
  // alone, since the wait below and the window both use port_.
  for (const auto& [name, value] : overrides) {
    environment[name] = value;
  }
  fs::create_directories(dir_ / "backend-logs");
  backend_.emplace(spawn_logged({VOSKETRA_BACKEND_PATH, "supervise"}, data_, dir_ / "backend-logs",
                                environment));
  // A healthy answer alone is not enough: the status must also be readable as an object, as
  // api_status gives null until then.
  if (!eventually(
          [&] { return http_get(port_, "/health").status == 200 && api_status().is_object(); },
          kLimit)) {
    return ::testing::AssertionFailure() << "the backend never answered\n"
                                         << read_file(dir_ / "backend-logs" / "err.log");
  }
  return ::testing::AssertionSuccess();
}

void DesktopRoad::start_shell() { window_.start(); }

Json DesktopRoad::page(const std::string& body) {
  // A body that throws comes back with ok false and yields null, and the error text is dropped. A
  // caller comparing with true therefore treats a failed script like a condition not yet met.
  const Json reply = driver_.evaluate(std::string(kPageHelpers) + body);
  return reply.value("ok", false) ? reply.value("value", Json()) : Json();
}

bool DesktopRoad::page_shows(const std::string& body) {
  // The body may run many times, so one that acts on the page must return true in the same run
  // that acts, or the action is repeated.
  return eventually([&] { return page(body) == true; }, kLimit);
}

bool DesktopRoad::text_shown(const std::string& text) {
  return eventually([&] { return text_shown_now(text); }, kLimit);
}

bool DesktopRoad::text_shown_now(const std::string& text) {
  // Dumping the text as JSON gives a quoted and escaped JavaScript string, so quotes or line
  // breaks in it cannot break the script.
  return page("return document.body.innerText.includes(" + Json(text).dump() + ");") == true;
}

bool DesktopRoad::press(const std::string& scope, const std::string& name) {
  // Looking, checking and clicking happen in one run of the script, and its true ends the polling,
  // so the button is clicked once.
  return page_shows("const button = buttonNamed(document.querySelector(" + Json(scope).dump() +
                    "), " + Json(name).dump() +
                    ");\n"
                    "if (!button || button.disabled) return false;\n"
                    "button.click();\n"
                    "return true;");
}

::testing::AssertionResult DesktopRoad::picture(const std::string& name,
                                                const std::string& key_text) {
  // The text is checked before and after the snapshot, because the page can change while the
  // window answers.
  if (!text_shown(key_text)) {
    return ::testing::AssertionFailure() << key_text << " never showed\n" << diagnostics();
  }
  if (auto kept = keep_snapshot(name); !kept) {
    return kept;
  }
  if (!text_shown(key_text)) {
    return ::testing::AssertionFailure()
           << key_text << " left the page while " << name << " was taken";
  }
  return ::testing::AssertionSuccess();
}

bool DesktopRoad::picture_if_shown(const std::string& name, const std::string& key_text) {
  // Looks once without waiting, since a passing state is either there now or missed.
  if (!text_shown_now(key_text)) {
    return false;
  }
  const auto kept = keep_snapshot(name);
  // Records a blank or missing picture as a test failure but carries on, so the file is still
  // removed below.
  EXPECT_TRUE(kept);
  if (kept && text_shown_now(key_text)) {
    return true;
  }
  // The state had passed by the time the picture was taken: it would show another.
  std::error_code ignored;
  fs::remove(output_ / (name + ".png"), ignored);
  std::printf("[road] %s passed while it was taken\n", name.c_str());
  return false;
}

::testing::AssertionResult DesktopRoad::keep_snapshot(const std::string& name) {
  std::printf("[road] %s after %.0f s\n", name.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  // Flushed at once so the progress line is visible even if a later step hangs.
  std::fflush(stdout);
  const fs::path taken = driver_.snapshot(name);
  if (!fs::exists(taken)) {
    return ::testing::AssertionFailure() << "no picture " << name;
  }
  const fs::path kept = output_ / (name + ".png");
  fs::copy_file(taken, kept, fs::copy_options::overwrite_existing);
  // An unreadable file counts 0 colours and an evenly filled window 1, so both are refused; a
  // picture needs at least 9 among the sampled pixels.
  if (distinct_colours(kept) <= 8) {
    return ::testing::AssertionFailure() << name << " is blank";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopRoad::sign_in_at_gate(const std::string& phone,
                                                        const std::string& password,
                                                        const std::string& picture_name) {
  if (!page_shows("return document.querySelector('main.sign-in-gate h2')?.textContent === "
                  "'登录 Vosketra';")) {
    return ::testing::AssertionFailure() << "no sign-in gate\n" << diagnostics();
  }
  // Both fields are filled in one run. If one is missing, the setter throws, page() returns null
  // and the check below fails.
  const Json filled = page(R"JS(
    const gate = document.querySelector("main.sign-in-gate");
    setValue(gate.querySelector("input[autocomplete=tel]"), )JS" +
                           Json(phone).dump() + R"JS();
    setValue(gate.querySelector("input[type=password]"), )JS" +
                           Json(password).dump() + R"JS();
    return true;
  )JS");
  if (filled != true) {
    return ::testing::AssertionFailure() << "the gate's fields could not be filled";
  }
  if (!picture_name.empty()) {
    if (auto taken = picture(picture_name, "登录 Vosketra"); !taken) {
      return taken;
    }
  }
  // The button may stay disabled until the page has taken in the typed values, so this polls until
  // it can be clicked.
  if (!page_shows(R"JS(
    const submit = document.querySelector("main.sign-in-gate button[type=submit]");
    if (!submit || submit.disabled) return false;
    submit.click();
    return true;
  )JS")) {
    return ::testing::AssertionFailure() << "the gate could not be sent\n" << diagnostics();
  }
  // The gate leaving the page is what counts as signed in.
  if (!page_shows("return document.querySelector('main.sign-in-gate') === null;")) {
    return ::testing::AssertionFailure() << "the gate stayed\n" << diagnostics();
  }
  return ::testing::AssertionSuccess();
}

bool DesktopRoad::open_page(const std::string& label) {
  // The click alone proves nothing, so the second half waits until the navigation marks this entry
  // as the current page.
  return press("nav[aria-label='主导航']", label) &&
         page_shows(
             "return document.querySelector(\"nav[aria-label='主导航'] "
             "button[aria-current=page]\")?.textContent.trim() === " +
             Json(label).dump() + ";");
}

bool DesktopRoad::resize_window(int width, int height) {
  if (!platform::find_program("xdotool")) {
    return false;
  }
  platform::SpawnOptions resize;
  resize.argv = {"xdotool",
                 "search",
                 "--name",
                 "^Vosketra$",
                 "windowsize",
                 std::to_string(width),
                 std::to_string(height)};
  // The window's environment names the private display, so xdotool searches there and not on the
  // user's screen.
  resize.environment = window_.environment();
  const auto done = platform::run_capture(resize, kLimit);
  // A zero exit only says the request was made; the page's own inner size shows that the layout
  // followed.
  return !done.timed_out && done.exit_status == 0 &&
         page_shows("return window.innerWidth === " + std::to_string(width) +
                    " && window.innerHeight === " + std::to_string(height) + ";");
}

Json DesktopRoad::api_status() const { return read_status(port_, data_ / "runtime"); }

std::string DesktopRoad::diagnostics() {
  // Only the first 4000 bytes of each log are quoted, which keeps the earliest errors and a
  // readable failure message.
  return "page: " + page("return document.body.innerText;").dump() +
         "\nshell: " + read_file(dir_ / "shell.err.log").substr(0, 4000) +
         "\nbackend: " + read_file(dir_ / "backend-logs" / "err.log").substr(0, 4000);
}

}  // namespace vosketra::testing
