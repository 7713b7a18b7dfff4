/*
 * Answers a page message either directly or, when the table marks its command for a worker, with a
 * ticket that a later script settles. Both routes go through answer_bridge_message, so the reply
 * text is built the same way. The limit sent with a ticket follows the time-out of the posted
 * path, so the page does not give up before the HTTP request does.
 */
#include "desktop/shell/bridge_calls.hpp"

#include "desktop/shell/bridge_commands.hpp"

namespace vosketra::shell {

std::optional<std::chrono::seconds> bridge_answer_limit(const BridgeCall& call) {
  if (call.command == "plugin:dialog|open" || call.command == "install_client_update") {
    return std::nullopt;
  }
  if (call.command == "backend_post" && call.args.is_object()) {
    const auto path = call.args.find("path");
    if (path != call.args.end() && path->is_string()) {
      if (const auto own = write_timeout(path->get<std::string>())) {
        // An ordinary write of 210 s plus the 60 s margin makes 270 s and is raised to 300 s; a 12
        // h review gets 12 h and 60 s.
        return std::max(*own + kBridgeAnswerMargin, kBridgeDefaultAnswerLimit);
      }
    }
  }
  return kBridgeDefaultAnswerLimit;
}

std::string bridge_pending_reply(std::uint64_t ticket, std::optional<std::chrono::seconds> limit) {
  const Json within =
      limit ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count())
            : Json(nullptr);
  return Json{{"pending", ticket}, {"within_ms", within}}.dump();
}

std::string bridge_answer_script(std::uint64_t ticket, std::string_view answer) {
  // The answer travels as a string literal and is parsed by the bridge, as a direct reply is.
  const std::string literal =
      Json(std::string(answer)).dump(-1, ' ', true, Json::error_handler_t::replace);
  // The guard turns the script into a no-op in a page that has not defined the function.
  return "window.__vosketraBridgeAnswer && window.__vosketraBridgeAnswer(" +
         std::to_string(ticket) + ", " + literal + ");";
}

std::string answer_bridge_message(const CommandTable& table, std::string_view text) noexcept {
  try {
    return bridge_reply(dispatch_bridge_message(table, text));
  } catch (...) {
    // Only an exhausted machine gets here; a fixed text needs nothing more of it.
    return R"({"ok":false,"error":"命令执行失败：内存不足"})";
  }
}

std::string BridgeCalls::receive(std::string_view text) {
  const auto call = parse_bridge_message(text);
  if (!call || table_.execution(call->command) != Execution::on_worker) {
    return answer_bridge_message(table_, text);
  }
  const std::uint64_t ticket = next_ticket_++;
  try {
    // The text is copied because the view may be gone by the time the worker parses it again.
    workers_.start([this, ticket, message = std::string(text)] {
      run_in_page_(bridge_answer_script(ticket, answer_bridge_message(table_, message)));
    });
  } catch (...) {
    // An error in place of a ticket: with no worker started, the page would wait for an answer
    // that never comes.
    return bridge_reply({false, Json(), "命令执行失败：无法启动后台任务，请稍后重试"});
  }
  return bridge_pending_reply(ticket, bridge_answer_limit(*call));
}

}  // namespace vosketra::shell
