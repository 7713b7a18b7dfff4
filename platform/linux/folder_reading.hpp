// What the Linux files of the platform layer share for looking at entries and listing folders:
// the facts of an examined entry and one pass over an open folder's listing. Stateless;
// thread-safe.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "vosketra/platform/file_entry.hpp"

namespace vosketra::platform {

FileFacts facts_of(const struct stat& info);

// The entries of the folder open as `listing`, read from its current position to the end, "."
// and ".." left out and each with the kind the listing tells (an entry it does not describe is
// looked at itself, and one gone since is left out); nullopt when a read fails (errno).
std::optional<std::vector<FolderEntry>> read_listing(int listing);

}  // namespace vosketra::platform
