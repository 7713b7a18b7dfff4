// Resolves many paths that share folders, as std::filesystem::weakly_canonical would, for one
// pass over the recordings tree. A season holds thousands of records in a few thousand
// folders; resolving each path's links from the root costs a dozen system calls, so each
// folder is resolved once and remembered. One object belongs to one thread and one pass: a
// link changed during the pass may be seen as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace vosketra::review {

class ResolvedPaths {
 public:
  struct Resolved {
    std::filesystem::path path;
    // Something is there (a final link followed).
    bool exists = false;
  };

  ResolvedPaths() = default;
  ResolvedPaths(const ResolvedPaths&) = delete;
  ResolvedPaths& operator=(const ResolvedPaths&) = delete;

  // weakly_canonical(absolute(path)): links and ".." resolved for the part that exists, the
  // rest appended. nullopt when the file system refuses to say (a folder that cannot be
  // searched, a link loop).
  std::optional<Resolved> resolve(const std::filesystem::path& path);

 private:
  std::optional<Resolved> walk(const std::filesystem::path& absolute);

  std::unordered_map<std::string, std::optional<Resolved>> known_;
};

// Whether the resolved `path` is the resolved `root` or lies below it, component by component,
// so ".../Recordings2" never passes for ".../Recordings".
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vosketra::review
