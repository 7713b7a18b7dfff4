// vosketra-backend: the first-start bootstrap, then the role dispatcher.
// Single-threaded until a role starts its own threads.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "roles/desktop_service.hpp"
#include "roles/diagnostic_upload.hpp"
#include "roles/local_api.hpp"
#include "roles/main.hpp"
#include "roles/runtime_bootstrap.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/error.hpp"

namespace {

constexpr std::string_view kProgramName = "vosketra-backend";
constexpr std::string_view kDescription = "Vosketra桌面客户端内置后台";
constexpr std::string_view kUsage = "usage: vosketra-backend [-h] [{supervise,monitor,api,check}]";
constexpr std::string_view kProcessorOwnerEnv = "VOSKETRA_PROCESSOR_OWNER";

using Arguments = std::vector<std::string>;

// Each role's entry point. The owner of a role's module replaces the placeholder with the
// one call into that module, handing on `arguments` unchanged.
int run_supervise() { return vosketra::desktop_service::run_supervisor(); }
int run_monitor(const Arguments& arguments) { return vosketra::main::main(arguments); }
int run_api(const Arguments& arguments) { return vosketra::local_api::main(arguments); }
int run_check(const Arguments& arguments) { return vosketra::main::main(arguments); }

int dispatch(std::string_view role) {
  const Arguments base{std::string(kProgramName)};
  if (role == "supervise") {
    return run_supervise();
  }
  if (role == "monitor") {
    // Only the processing owner runs the queue; an unset flag means owner.
    Arguments arguments = base;
    const auto owner = vosketra::platform::get_env(kProcessorOwnerEnv);
    if (owner && *owner != "1") {
      arguments.emplace_back("--no-process");
    }
    return run_monitor(arguments);
  }
  if (role == "api") {
    Arguments arguments = base;
    arguments.emplace_back("--no-open");
    return run_api(arguments);
  }
  Arguments arguments = base;
  arguments.emplace_back("--check");
  return run_check(arguments);
}

bool known_role(std::string_view role) {
  return role == "supervise" || role == "monitor" || role == "api" || role == "check";
}

// The parser of the role argument: one optional positional value, usage errors exit 2.
int parse_and_dispatch(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && (arguments[0] == "-h" || arguments[0] == "--help")) {
    std::cout << kUsage << "\n\n" << kDescription << '\n';
    return 0;
  }
  if (arguments.size() > 1) {
    std::cerr << kUsage << '\n'
              << kProgramName << ": error: unrecognized arguments: " << arguments[1] << '\n';
    return 2;
  }
  const std::string_view role = arguments.empty() ? "supervise" : arguments[0];
  if (!known_role(role)) {
    std::cerr << kUsage << '\n'
              << kProgramName << ": error: argument role: invalid choice: '" << role
              << "' (choose from 'supervise', 'monitor', 'api', 'check')\n";
    return 2;
  }
  return dispatch(role);
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  try {
    // Before anything else: the utilities fix their paths from what the bootstrap exports.
    vosketra::runtime_bootstrap::bootstrap_desktop_runtime();
    return parse_and_dispatch(argc, argv);
  } catch (const vosketra::Error& error) {
    std::cerr << error.type_name() << ": " << error.what() << '\n';
    return 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return vosketra::diagnostic_upload::finish_uploads_at_exit(run(argc, argv));
}
