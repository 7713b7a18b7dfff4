// Error kinds shared by several modules. Module-specific types live in their modules.
// Immutable once thrown; safe from any thread.
#pragma once

#include "vosketra/platform/error.hpp"

namespace vosketra {

// Bad input from a user or a caller (a "value error"): the local API answers it with
// HTTP 400 and its message, so the Chinese text reaches the user as it stands.
VOSKETRA_DECLARE_ERROR(ValueError, Error);

}  // namespace vosketra
