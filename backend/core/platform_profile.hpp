// The hardware profile: recognises the machine and fills the configuration's "auto" values.
#pragma once

#include "core/json_text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::platform_profile {

// An unsupported machine; the message is the refusal text shown to the user.
VOSKETRA_DECLARE_ERROR(PlatformProfileError, ::vosketra::Error);

// A copy of `config` with the "auto" values filled and `runtime_hardware` attached.
// Throws PlatformProfileError on an unsupported machine.
Json resolve_runtime_config(const Json& config);

}  // namespace vosketra::platform_profile
