// vosketra-dev: the developer command lines of the backend modules, one subcommand each.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>

#include "dev/dev_command.hpp"
#include "roles/diagnostic_upload.hpp"
#include "speech/transcriber.hpp"

namespace vosketra::dev {

std::vector<RegisteredCommand>& registered_commands() {
  static std::vector<RegisteredCommand> commands;
  return commands;
}

Registration::Registration(std::string name, CommandInstaller installer) {
  registered_commands().push_back({std::move(name), std::move(installer)});
}

}  // namespace vosketra::dev

int main(int argc, char** argv) {
  vosketra::transcriber::use_learned_vocabulary();
  CLI::App app{"Vosketra developer command lines"};
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, std::function<int()>>> runners;
  for (auto& command : vosketra::dev::registered_commands()) {
    auto runner = command.installer(app);
    runners.emplace_back(app.get_subcommand(command.name), std::move(runner));
  }
  // CLI11 answers --help before it looks at the module name, so an unknown module is checked
  // first: it is a usage error whatever follows it.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string name = argv[1];
    const auto& commands = vosketra::dev::registered_commands();
    if (std::none_of(commands.begin(), commands.end(),
                     [&](const auto& command) { return command.name == name; })) {
      std::cerr << "Unknown module: " << name << "\n" << app.help();
      return 2;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // Usage errors are exit status 2, as for every command line of the product.
    app.exit(error);
    return 2;
  }
  for (auto& [subcommand, runner] : runners) {
    if (subcommand != nullptr && subcommand->parsed()) {
      // A command that queued a failure diagnostic (a monitor's `--once` run) ends as the
      // backend does, never destroying what an upload still uses.
      try {
        return vosketra::diagnostic_upload::finish_uploads_at_exit(runner());
      } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return vosketra::diagnostic_upload::finish_uploads_at_exit(1);
      }
    }
  }
  return 2;
}
