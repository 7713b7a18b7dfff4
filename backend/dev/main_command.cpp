// `vosketra-dev main [--check] [--once] [--record-seconds N] [--no-process]
// [--process-session FOLDER] [--force]`: the monitor process run by hand.
#include <memory>
#include <string>
#include <vector>

#include "dev/dev_command.hpp"
#include "roles/main.hpp"

namespace vosketra::main {
namespace {

const dev::Registration registration("main", [](CLI::App& app) {
  auto* command = app.add_subcommand("main", "运行主播监控进程（与后台 monitor 角色相同）");
  // The monitor parses its own options, so its usage errors look the same from either entry.
  command->allow_extras();
  command->prefix_command();
  return std::function<int()>([command] {
    std::vector<std::string> arguments{"vosketra-dev main"};
    for (const auto& argument : command->remaining()) {
      arguments.push_back(argument);
    }
    return main(arguments);
  });
});

}  // namespace
}  // namespace vosketra::main
