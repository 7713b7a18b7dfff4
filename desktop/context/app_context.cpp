/*
 * Keeps the desktop shell's fixed settings and decides which commands the page may call. The
 * settings are local statics, built on first use and returned by reference, so a caller may hold
 * the reference for as long as the program runs. Plugin commands are first expanded into full
 * names, and the permission check then looks an incoming name up in that list. The security policy
 * is composed afresh on every call, because it joins fixed directives with the asset table's
 * script hash.
 */
#include "desktop/context/app_context.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "desktop/context/asset_table.hpp"

namespace vosketra::context {
namespace {

using Group = std::pair<std::string_view, std::vector<std::string_view>>;

// What the grant of the nine core default sets and the dialog's open permission resolves to.
std::vector<std::string> resolve_allowed_commands() {
  // This table alone decides which plugin commands pass. The set names in granted_permissions are
  // never read here, so a change to one list must be carried into the other by hand.
  const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  std::vector<std::string> commands;
  for (const auto& [plugin, names] : groups) {
    for (const auto name : names) {
      // Plugin "window" with name "title" becomes "plugin:window|title", the exact spelling that
      // is_command_permitted compares against.
      commands.push_back("plugin:" + std::string(plugin) + "|" + std::string(name));
    }
  }
  return commands;
}

}  // namespace

const Identity& identity() {
  // The language initialises a local static once, even when several threads make the first call
  // together; afterwards the const object is only read.
  static const Identity value;
  return value;
}

const WindowSpec& main_window() {
  static const WindowSpec value;
  return value;
}

const UpdaterSettings& updater_settings() {
  static const UpdaterSettings value;
  return value;
}

// script-src has to stay the last directive, because the hash is appended to the end of the
// string. Without a hash the joining space is dropped too, and the policy ends in "script-src
// 'self'".
std::string content_security_policy() {
  // The page reaches the shell only through the script-message bridge and never the API or
  // the cloud itself, so connect-src admits nothing but the command channel: a page script
  // then has no way to use the API token elsewhere. Clips stream from loopback on any port.
  return "default-src 'self'; "
         "img-src 'self' asset: data:; "
         "media-src 'self' asset: http://127.0.0.1:*; "
         "connect-src ipc: http://ipc.localhost; "
         "style-src 'self'; "
         "script-src 'self'" +
         (script_hash().empty() ? std::string() : " " + std::string(script_hash()));
}

const std::vector<std::string_view>& granted_permissions() {
  static const std::vector<std::string_view> value = {
      "core:path:default", "core:event:default", "core:window:default",    "core:webview:default",
      "core:app:default",  "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default", "dialog:allow-open"};
  return value;
}

const std::vector<std::string>& allowed_plugin_commands() {
  static const std::vector<std::string> value = resolve_allowed_commands();
  return value;
}

bool is_command_permitted(std::string_view command) {
  // substr accepts a name shorter than seven characters, even an empty one, and returns what there
  // is; that cannot equal the prefix.
  if (command.substr(0, 7) != "plugin:") {
    return true;
  }
  const auto& allowed = allowed_plugin_commands();
  // The whole name must match: "plugin:dialog|save" is refused because the dialog group lists only
  // "open".
  return std::find(allowed.begin(), allowed.end(), command) != allowed.end();
}

}  // namespace vosketra::context
