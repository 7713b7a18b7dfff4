// Lookups by name that start from a folder held open instead of from the top of every path.
// The kernel walks a path one folder at a time from its top; a listing that looks at thousands
// of files below one folder pays that walk, folder by folder, for each file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vosketra/platform/unique_fd.hpp"

namespace vosketra::platform {

// While an object lives on this thread, the platform layer's lookups by name of paths that lie
// below `folder` by their text (folder_listing, file_facts, entry_status, and read_whole_file
// outside a ContainedWrites scope) start from `folder` as it was opened at construction: what
// they find is what lies below that folder, even if another one is put under its name
// meanwhile. Paths whose rest below it holds "." or ".." are looked up from the top. A folder that
// cannot be opened leaves lookups as they are. Nested objects: the innermost rules.
class NearbyLookups {
 public:
  explicit NearbyLookups(const std::filesystem::path& folder);
  ~NearbyLookups();
  NearbyLookups(const NearbyLookups&) = delete;
  NearbyLookups& operator=(const NearbyLookups&) = delete;

 private:
  friend struct LookupStart;

  UniqueFd fd_;
  std::string folder_;  // as given
  NearbyLookups* outer_ = nullptr;
};

// Whether the relative text `path` is names only, each after a single separator: no empty
// name, "." or "..", which are resolved against the links of the folders before them.
bool names_only(std::string_view path);

// Where the platform layer starts the lookup of `path` by name: the folder of this thread's
// NearbyLookups and the rest of the path when it lies below it, else the working folder and
// the path itself. Refers to `path`'s own text: keep `path` alive while it is used.
struct LookupStart {
  explicit LookupStart(const std::filesystem::path& path) noexcept;
  int folder;
  const char* name;
};

}  // namespace vosketra::platform
