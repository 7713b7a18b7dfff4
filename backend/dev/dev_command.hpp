// Registration of the modules' developer command lines as `vosketra-dev <module> ...`.
// Registration happens during static initialisation; running is single-threaded.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace vosketra::dev {

// Adds the module's subcommand to `app` and returns a runner that yields the exit status
// once the command line has been parsed and that subcommand was chosen.
using CommandInstaller = std::function<std::function<int()>(CLI::App& app)>;

struct Registration {
  Registration(std::string name, CommandInstaller installer);
};

struct RegisteredCommand {
  std::string name;
  CommandInstaller installer;
};

std::vector<RegisteredCommand>& registered_commands();

}  // namespace vosketra::dev
