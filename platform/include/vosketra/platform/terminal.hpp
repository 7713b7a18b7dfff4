// Questions asked on the terminal of a developer command line. One caller at a time: the
// terminal's echo setting is process-wide while a question is open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vosketra::platform {

// Writes `prompt` to standard output and reads one line from standard input without showing
// what is typed when the input is a terminal (piped input is read as it is). The line end is
// not part of the result; nullopt when the input ends before any line. The echo setting is
// restored before returning, also on failure.
std::optional<std::string> read_hidden_line(std::string_view prompt);

}  // namespace vosketra::platform
