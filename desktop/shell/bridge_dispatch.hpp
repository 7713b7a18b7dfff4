// The shell's side of the page's one bridge, window.vosketraBridge.invoke(command, args):
// which page may call, which addresses it may navigate to, and the message and reply texts.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/command_table.hpp"

namespace vosketra::shell {

inline constexpr std::string_view kAppScheme = "vosketra";
inline constexpr std::string_view kAppOrigin = "vosketra://localhost";

// True for the application's own pages ("vosketra://localhost" and paths below it).
bool is_app_address(std::string_view uri);

struct BridgeCall {
  std::string command;
  Json args;
};

// The page's message, the JSON text {"command": string, "args": any}; nullopt when it is
// anything else.
std::optional<BridgeCall> parse_bridge_message(std::string_view text);

// {"ok":true,"value":…} or {"ok":false,"error":"…"}, the text the page's promise settles on.
std::string bridge_reply(const CommandOutcome& outcome);

// Runs one message through the table: a malformed message fails with kArgumentErrorText.
CommandOutcome dispatch_bridge_message(const CommandTable& table, std::string_view text);

}  // namespace vosketra::shell
