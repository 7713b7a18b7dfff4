/*
 * Prompts on standard output and reads one line from standard input, with echo switched off
 * meanwhile if the input is a terminal.
 */
#include "vosketra/platform/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace vosketra::platform {

std::optional<std::string> read_hidden_line(std::string_view prompt) {
  std::cout << prompt << std::flush;
  termios saved{};
  // Both calls must succeed, so the settings are put back only if they were really saved. Piped
  // input skips this.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios hidden = saved;
    // Only ECHO is cleared, so line editing such as backspace keeps working.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cout << '\n' << std::flush;  // the typed line end was not echoed either
  }
  // Tested after the terminal is restored, so end of input brings echo back too. A bare Enter
  // gives an empty string, not nullopt.
  if (!read) {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

}  // namespace vosketra::platform
