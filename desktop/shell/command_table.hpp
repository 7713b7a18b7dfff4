// The only dispatcher of the page's commands: name → handler(const Json& args) → Json, or a
// ShellError whose text the page shows. Permission and argument types are checked here,
// before any handler runs. The table is filled before the window opens and then only read,
// so dispatch() is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vosketra::shell {

using Json = nlohmann::ordered_json;
using CommandHandler = std::function<Json(const Json& args)>;

inline constexpr std::string_view kArgumentErrorText = "命令参数无效";

// What an argument must be; optional ones may also be missing or null.
enum class ArgType { string, boolean, integer, number, object, array, any };
struct ArgSpec {
  std::string name;
  ArgType type = ArgType::any;
  bool optional = false;
};

// How a command runs: quick ones on the window's thread, the rest on a worker of their own
// (HTTP, process starts, dialogs that wait for the window's thread).
enum class Execution { on_ui_thread, on_worker };

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  Execution execution = Execution::on_worker;
  CommandHandler handler;
};

struct CommandOutcome {
  bool ok = false;
  Json value;         // when ok
  std::string error;  // when not: the text for the user
};

class CommandTable {
 public:
  // `permitted` answers whether the page may call a command at all.
  explicit CommandTable(std::function<bool(std::string_view)> permitted);

  // Registers a command; a second registration of a name replaces the first.
  void add(CommandSpec spec);

  // Checks permission ("命令未获允许：<name>"), existence ("未知命令：<name>") and the
  // argument types (kArgumentErrorText), then runs the handler. A ShellError becomes its
  // text; any other exception "命令执行失败：<what>" ("命令执行失败：未知错误" when it is no
  // std::exception). Never throws.
  CommandOutcome dispatch(std::string_view name, const Json& args) const;

  // How `name` runs; unknown names run on the window's thread (they only fail).
  Execution execution(std::string_view name) const;

 private:
  std::function<bool(std::string_view)> permitted_;
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

}  // namespace vosketra::shell
