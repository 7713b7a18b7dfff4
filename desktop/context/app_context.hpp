// The application context: the product's identity, its one window, the content security
// policy, the updater's settings and the commands the page may call. Constant data built into
// the program; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vosketra::context {

struct Identity {
  std::string_view product_name = "Vosketra";
  std::string_view version = VOSKETRA_CONTEXT_VERSION;
  std::string_view identifier = "com.ostrak.vosketra";
  std::string_view authors = "Ostrak";
  std::string_view description = "Vosketra desktop client";
  std::string_view program_name = "vosketra-desktop";
};

struct WindowSpec {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Vosketra";
  int width = 1320;
  int height = 860;
  int min_width = 800;
  int min_height = 600;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // none: the signed-update path reports it is not set up
  std::string pubkey;
  std::string_view install_mode = "passive";
};

const Identity& identity();
const WindowSpec& main_window();
const UpdaterSettings& updater_settings();

// The policy attached to every page: default-src, img-src, media-src (loopback on any port
// for clips), connect-src (the command channel only), style-src and script-src, with the
// asset table's script hash appended to script-src.
std::string content_security_policy();

// The permission sets granted to the window `main` for local pages.
const std::vector<std::string_view>& granted_permissions();

// The framework commands the page may call ("plugin:dialog|open", ...), 93 of them.
const std::vector<std::string>& allowed_plugin_commands();

// Whether the page may call `command`: the shell's own commands always, framework commands
// ("plugin:…") only when granted.
bool is_command_permitted(std::string_view command);

}  // namespace vosketra::context
