// The shell's error family: every failure carries the complete Chinese text the user sees.
// Exception objects are immutable once thrown; safe to read from any thread.
#pragma once

#include "vosketra/platform/error.hpp"

namespace vosketra::shell {

// A command or set-up step failed; what() is the text for the user, never a code.
VOSKETRA_DECLARE_ERROR(ShellError, ::vosketra::Error);

// Set-up cannot go on; the program ends with "Vosketra desktop failed to start" and this text.
VOSKETRA_DECLARE_ERROR(SetupError, ShellError);

}  // namespace vosketra::shell
