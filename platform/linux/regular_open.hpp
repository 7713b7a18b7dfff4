// What the Linux files of the platform layer share for opening a file that may not be what its
// name promises: the open never waits (a pipe without a peer, a device) and the descriptor is
// kept only for a regular file. Stateless; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

// `name` relative to the folder `folder` (AT_FDCWD for the working folder) opened with `flags`
// (close-on-exec added) without waiting, kept only when it is a regular file, and then set
// back to blocking transfers. `info` receives what the opened entry is. Invalid on failure,
// errno saying why: the open's own, or EINVAL when the entry is no regular file (`info` then
// tells what it is).
UniqueFd open_regular_at(int folder, const char* name, int flags, mode_t mode, struct stat& info);

// Why an entry of this mode is no file to read, in words: "是命名管道，不是普通文件".
std::string not_regular_words(mode_t mode);

}  // namespace vosketra::platform
