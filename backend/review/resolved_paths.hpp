// Resolves many paths that share folders, by the containment rule's own resolution
// (path_guard::resolve), for one pass over the recordings tree. A season holds thousands of records
// in a few thousand folders; resolving each path's links from the root costs a dozen system calls,
// so each folder is resolved once and remembered. One object belongs to one thread and one pass: a
// link changed during the pass may be seen as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vosketra::review {

class ResolvedPaths {
 public:
  struct Resolved {
    std::filesystem::path path;
    // Something is there (a final link followed).
    bool exists = false;
  };
  // The same answer as text: a listing compares and joins it without making a path of it.
  struct ResolvedText {
    std::string path;
    bool exists = false;
  };

  ResolvedPaths() = default;
  ResolvedPaths(const ResolvedPaths&) = delete;
  ResolvedPaths& operator=(const ResolvedPaths&) = delete;

  // path_guard::resolve(path): links and ".." resolved for the part that exists, the rest
  // appended. nullopt where that rule refuses the path (".." or a dangling link in the part
  // that does not exist) or the file system refuses to say (a folder that cannot be
  // searched, a link loop). Compare results with path_guard::lies_within.
  std::optional<Resolved> resolve(const std::filesystem::path& path);
  // resolve(path) for a path given as text (native form), answered as text.
  std::optional<ResolvedText> resolve_text(std::string_view path);

  // Forgets `folder` and everything resolved below it (given as it was asked, not resolved):
  // a pass over thousands of folders keeps only the ones above them, which they share.
  void forget_below(const std::filesystem::path& folder);

  // Takes a listing's word that `name` in `folder` is there and is no link (a file or a folder), so
  // that resolving it needs no look of its own; its folders are still resolved as ever.
  void note_plain(const std::filesystem::path& folder, std::string_view name);
  // The same for the entry at `path` (absolute, as text).
  void note_plain(std::string path);

 private:
  // The resolution of a plain absolute path, kept for the rest of the pass.
  const std::optional<ResolvedText>& walk(const std::string& absolute);

  std::unordered_map<std::string, std::optional<ResolvedText>> known_;
  std::unordered_set<std::string> plain_;
};

}  // namespace vosketra::review
