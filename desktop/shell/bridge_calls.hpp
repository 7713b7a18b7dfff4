// The page's calls as the window receives them. A quick command is answered at once; a long one
// is answered at once with a ticket, runs on a worker, and its answer reaches the page later as
// a script that settles the ticket. So the window's reply to a message never waits for a worker,
// and nothing the script engine handed to the message handler is kept past it. Every call is
// answered, whatever its handler throws. receive() belongs to the window's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/bridge_dispatch.hpp"
#include "desktop/shell/command_workers.hpp"

namespace vosketra::shell {

// What the page waits for a long command before it gives up on the shell, beyond the command's
// own time-outs.
inline constexpr std::chrono::seconds kBridgeAnswerMargin{60};
inline constexpr std::chrono::seconds kBridgeDefaultAnswerLimit{300};

// How long the page waits for a long call's answer; nullopt for a call that waits on the seller
// (the folder chooser) or ends the shell (the update install).
std::optional<std::chrono::seconds> bridge_answer_limit(const BridgeCall& call);

// The page's side of a ticket: {"pending": ticket, "within_ms": limit or null}.
std::string bridge_pending_reply(std::uint64_t ticket, std::optional<std::chrono::seconds> limit);

// The script that settles `ticket` with `answer` (a bridge_reply text) in the page.
std::string bridge_answer_script(std::uint64_t ticket, std::string_view answer);

// A message through the table to its reply text. Never throws.
std::string answer_bridge_message(const CommandTable& table, std::string_view text) noexcept;

class BridgeCalls {
 public:
  // Runs a script in the page the call came from; called from any thread.
  using PageScript = std::function<void(std::string script)>;

  // All three must outlive this object.
  BridgeCalls(const CommandTable& table, CommandWorkers& workers, PageScript run_in_page)
      : table_(table), workers_(workers), run_in_page_(std::move(run_in_page)) {}

  // The reply to one message of the page.
  std::string receive(std::string_view text);

 private:
  const CommandTable& table_;
  CommandWorkers& workers_;
  PageScript run_in_page_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace vosketra::shell
