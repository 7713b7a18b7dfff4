// Opening a folder, file or address with the user's preferred program.
// Thread-safe.
#pragma once

#include <string_view>

namespace vosketra::platform {

// Hands `target` (a path or a URL) to the desktop's opener (xdg-open) as one argument, never
// through a shell, and returns without waiting for it. Throws PlatformError when the opener
// cannot be started; what the opener then does is not reported.
void open_path(std::string_view target);

}  // namespace vosketra::platform
