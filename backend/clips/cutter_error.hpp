// The cutter's one error type, shared by its subtitle, encoding and clip-record parts.
// Immutable once thrown; safe to read from any thread.
#pragma once

#include "vosketra/platform/error.hpp"

namespace vosketra::cutter {

// Every expected failure of the cutter; the message is the Chinese text shown to the user.
VOSKETRA_DECLARE_ERROR(CutterError, ::vosketra::Error);

}  // namespace vosketra::cutter
