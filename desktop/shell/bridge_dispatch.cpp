#include "desktop/shell/bridge_dispatch.hpp"

#include "base/json_text.hpp"

namespace vosketra::shell {

bool is_app_address(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) {
    return false;
  }
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // "vosketra://localhost.evil" or "vosketra://localhost:1" name other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<BridgeCall> parse_bridge_message(std::string_view text) {
  Json message = json_text::parse_document<Json>(text, json_text::kMaxAnswerDepth, nullptr,
                                                 /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    return std::nullopt;
  }
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    return std::nullopt;
  }
  BridgeCall call;
  call.command = command->get<std::string>();
  const auto args = message.find("args");
  call.args = args == message.end() ? Json() : *args;
  return call;
}

std::string bridge_reply(const CommandOutcome& outcome) {
  // Written around the value instead of copying it into a reply object: a status snapshot is
  // a few hundred kilobytes, and the page asks for one every 30 s for as long as it is open.
  const auto text = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  if (outcome.ok) {
    return R"({"ok":true,"value":)" + text(outcome.value) + "}";
  }
  return R"({"ok":false,"error":)" + text(Json(outcome.error)) + "}";
}

CommandOutcome dispatch_bridge_message(const CommandTable& table, std::string_view text) {
  const auto call = parse_bridge_message(text);
  if (!call) {
    return CommandOutcome{false, Json(), std::string(kArgumentErrorText)};
  }
  return table.dispatch(call->command, call->args);
}

}  // namespace vosketra::shell
