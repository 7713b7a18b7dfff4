#include "vosketra/platform/open_path.hpp"

#include <string>

#include "vosketra/platform/process.hpp"

namespace vosketra::platform {

void open_path(std::string_view target) {
  SpawnOptions options;
  // "--" is not understood by xdg-open; a target starting with "-" would read as an option.
  std::string argument(target);
  if (!argument.empty() && argument.front() == '-') {
    argument = "./" + argument;
  }
  options.argv = {"xdg-open", argument};
  options.standard_input = StreamSpec::null();
  options.standard_output = StreamSpec::null();
  options.standard_error = StreamSpec::null();
  options.new_session = true;
  // The ChildProcess is dropped at once: it is reaped in the background when the opener ends.
  ChildProcess::spawn(options);
}

}  // namespace vosketra::platform
