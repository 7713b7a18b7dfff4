/*
 * Turns a command name and JSON arguments into a CommandOutcome by passing a row of gates:
 * permission, lookup, argument types, then the handler. The first gate that refuses ends the call
 * with a text, and what a handler throws is turned into a text too.
 */
#include "desktop/shell/command_table.hpp"

#include <algorithm>

#include "desktop/shell/shell_error.hpp"

namespace vosketra::shell {
namespace {

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::string:
      return value.is_string();
    case ArgType::boolean:
      return value.is_boolean();
    // 3 passes as an integer and 3.0 does not, since the parser stores it as floating point;
    // ArgType::number takes both.
    case ArgType::integer:
      return value.is_number_integer();
    case ArgType::number:
      return value.is_number();
    case ArgType::object:
      return value.is_object();
    case ArgType::array:
      return value.is_array();
    case ArgType::any:
      return true;
  }
  return false;
}

// Only declared arguments are looked at; undeclared members pass unchecked and still reach the
// handler.
bool arguments_fit(const std::vector<ArgSpec>& specs, const Json& args) {
  if (!args.is_object()) {
    return args.is_null() && std::all_of(specs.begin(), specs.end(),
                                         [](const ArgSpec& spec) { return spec.optional; });
  }
  for (const auto& spec : specs) {
    const auto found = args.find(spec.name);
    // With an optional boolean "directory", null passes like a missing member, while "yes" fails
    // the type check below.
    if (found == args.end() || found->is_null()) {
      if (!spec.optional) {
        return false;
      }
      continue;
    }
    if (!has_type(*found, spec.type)) {
      return false;
    }
  }
  return true;
}

CommandOutcome failure(std::string text) { return CommandOutcome{false, Json(), std::move(text)}; }

}  // namespace

CommandTable::CommandTable(std::function<bool(std::string_view)> permitted)
    : permitted_(std::move(permitted)) {}

void CommandTable::add(CommandSpec spec) {
  // The key is a separate copy, so the stored spec keeps its own name.
  std::string name = spec.name;
  commands_.insert_or_assign(std::move(name), std::move(spec));
}

CommandOutcome CommandTable::dispatch(std::string_view name, const Json& args) const {
  // An empty `permitted_` refuses every command.
  if (!permitted_ || !permitted_(name)) {
    return failure("命令未获允许：" + std::string(name));
  }
  const auto found = commands_.find(name);
  if (found == commands_.end()) {
    return failure("未知命令：" + std::string(name));
  }
  if (!arguments_fit(found->second.args, args)) {
    return failure(std::string(kArgumentErrorText));
  }
  try {
    // A null argument value becomes an empty object, so handlers can look up members without
    // testing for null first.
    return CommandOutcome{true, found->second.handler(args.is_null() ? Json::object() : args), {}};
  } catch (const ShellError& error) {
    return failure(error.what());
  } catch (const std::exception& error) {
    return failure(std::string("命令执行失败：") + error.what());
  } catch (...) {
    // A library may throw what is no std::exception; the page is answered all the same.
    return failure("命令执行失败：未知错误");
  }
}

Execution CommandTable::execution(std::string_view name) const {
  const auto found = commands_.find(name);
  return found == commands_.end() ? Execution::on_ui_thread : found->second.execution;
}

}  // namespace vosketra::shell
