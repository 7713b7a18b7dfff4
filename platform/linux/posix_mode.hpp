// The permission bits behind each FileAccess on this platform. Stateless.
#pragma once

#include <sys/types.h>

#include "vosketra/platform/fs.hpp"

namespace vosketra::platform {

inline mode_t posix_mode(FileAccess access) {
  return access == FileAccess::owner_only ? 0600 : 0644;
}

}  // namespace vosketra::platform
