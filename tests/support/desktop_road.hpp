// A user's road through the whole product in the real window: a private display, an
// installation laid out as a packaged one is, `vosketra-backend supervise` started first on
// fresh roots against loopback fakes (outside desktop mode, with the development overrides the
// test names), and `vosketra-desktop` finding that backend ready and showing the front end,
// driven through the shell's test driver. Each step may leave a picture in
// <build>/test-output/<name>, checked for being a real picture taken while the page showed the
// step's text. One object per test, used on the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

// How many distinct colours a PNG holds, counting up to 64 (0 when it is no readable PNG).
std::size_t distinct_colours(const std::filesystem::path& png);

class DesktopRoad {
 public:
  // Whole processes start, build pages and talk over loopback on a loaded two-core machine:
  // every wait is a bound, never an expectation of speed.
  static constexpr std::chrono::seconds kLimit{240};

  // Script helpers every page body may use: setValue(input, value), setChoice(select, label)
  // and setText(area, value) set a React-controlled field the way a user does;
  // buttonNamed(root, name) finds a button by its text; press(selector, name) presses an
  // enabled button; openPage(label) and openTab(label) open a navigation entry or a tab by
  // its label, whatever count it carries.
  static const char* const kPageHelpers;

  // The installation's backend program: it only marks that it was started, which must never
  // happen once a test has started the backend in use.
  static constexpr const char* kStandInBackend = "#!/bin/sh\ntouch \"$0.started\"\n";

  // Lays out the installation (its backend program `stand_in`) and the data root (with the
  // default configuration) and empties the output folder `output_name`; starts the private
  // display (throws when it cannot).
  explicit DesktopRoad(const std::string& output_name,
                       const std::string& stand_in = kStandInBackend);
  // Ends the monitor a backend outside desktop mode leaves running, the shell and the
  // backend (by their own ids), and keeps every log beside the pictures.
  ~DesktopRoad();
  DesktopRoad(const DesktopRoad&) = delete;
  DesktopRoad& operator=(const DesktopRoad&) = delete;

  // Starts `vosketra-backend supervise` on the roots with `overrides` added to its environment
  // (VOSKETRA_LOCAL_DEV is set) and waits until its API answers; fails with its error log.
  ::testing::AssertionResult start_backend(const std::map<std::string, std::string>& overrides);
  // Starts the window on the same roots and port, with the test driver switched on.
  void start_shell();
  // The window started last.
  platform::ChildProcess& shell() { return window_.shell(); }
  // The backend supervisor started by start_backend.
  platform::ChildProcess& backend() { return *backend_; }

  // The value `body` (an async function body, after kPageHelpers) returns in the page, or
  // null when the page could not answer.
  Json page(const std::string& body);
  // Waits until `body` returns true in the page.
  bool page_shows(const std::string& body);
  // Waits until the page's visible text holds `text`.
  bool text_shown(const std::string& text);
  // Waits until the button named `name` inside the element `scope` (a selector) is there and
  // enabled, then presses it.
  bool press(const std::string& scope, const std::string& name);
  // A snapshot of the window kept as `name`.png in the output folder, checked to be a picture
  // of more than a few colours taken while the page showed `key_text`; says on standard output
  // how long after the start of the test it was taken.
  ::testing::AssertionResult picture(const std::string& name, const std::string& key_text);
  // The same for a state that may last only moments: taken only when the page shows `key_text`
  // at once, and kept only when it still shows it afterwards. False when the state was not
  // caught; a picture that was taken and is blank is a failure of the test.
  bool picture_if_shown(const std::string& name, const std::string& key_text);

  // Signs in through the sign-in gate with a phone and password the cloud knows; with a
  // `picture_name`, the filled-in gate is kept as that picture before it is sent.
  ::testing::AssertionResult sign_in_at_gate(const std::string& phone, const std::string& password,
                                             const std::string& picture_name = "");
  // Opens a page through the main navigation by its entry's label.
  bool open_page(const std::string& label);
  // Resizes the window as a seller drags its corner (xdotool on the private display) and waits
  // until the page has the new size; false where xdotool is missing or the size never shows.
  bool resize_window(int width, int height);

  // The backend's /api/status answer, or null while it cannot give one. It touches nothing of
  // this object but the fixed roots and port, so a watcher thread may ask it too.
  Json api_status() const;
  // The page's text and the beginnings of the shell's and backend's error logs.
  std::string diagnostics();

  const std::filesystem::path& output() const { return output_; }
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path media() const { return dir_ / "media"; }
  std::filesystem::path installation() const { return dir_ / "install"; }
  int port() const { return port_; }

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path output_;
  int port_ = 0;
  DesktopWindow window_;
  // The snapshot `name` kept in the output folder, checked to be a real picture.
  ::testing::AssertionResult keep_snapshot(const std::string& name);
  // Whether the page's visible text holds `text` right now.
  bool text_shown_now(const std::string& text);

  std::optional<platform::ChildProcess> backend_;
  DesktopDriver driver_;
};

}  // namespace vosketra::testing
