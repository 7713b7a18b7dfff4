// The one containment check for paths that come from outside, and the one resolution it judges
// by: a walk down the path one part at a time, as the file system will open it. The functions
// are thread-safe; a ResolvedPaths object belongs to one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vosketra::path_guard {

// Resolves `candidate` and `root` the way the file system will when they are opened or
// created: links and ".." of the part that exists are resolved, and the part that does not
// exist yet may hold no ".." and must not start with a dangling link (either would be judged
// by text but resolved by the system through whatever is created there). Then compares
// component-wise. True when the resolved candidate is `root` itself or lies below it.
bool is_within(const std::filesystem::path& candidate, const std::filesystem::path& root);

// `candidate` resolved as above, nullopt where that rule refuses it or the file system refuses
// to say (a folder that cannot be searched, a link loop). Compare results with
// platform::lies_below.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& candidate);

// The resolved candidate when it lies within `root`, else nullopt. Callers use this form,
// not the candidate as given, for everything they do afterwards.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& candidate,
                                                    const std::filesystem::path& root);

// Resolves many paths that share folders by the rule of resolve, for one pass over the
// recordings tree. A season holds thousands of records in a few thousand folders; resolving
// each path's links from the root costs a dozen system calls, so each folder of a path made of
// names only is resolved once and remembered. A link changed during the pass may be seen as
// it was.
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

  // resolve(path) with what it found besides; nullopt where resolve refuses the path.
  std::optional<Resolved> resolve(const std::filesystem::path& path);
  // resolve(path) for a path given as text (native form), answered as text.
  std::optional<ResolvedText> resolve_text(std::string_view path);

  // Forgets `folder` and everything resolved or noted below it (given as it was asked, not
  // resolved): a pass over thousands of folders keeps only the ones above them, which they share.
  void forget_below(const std::filesystem::path& folder);

  // Takes a listing's word that `name` in `folder` is there and is no link (a file or a folder), so
  // that resolving it needs no look of its own; the folders above it are still walked.
  void note_plain(const std::filesystem::path& folder, std::string_view name);
  // The same for the entry at `path` (absolute, as text).
  void note_plain(std::string path);

 private:
  // The walk down the absolute `absolute`; `keep`: remember each folder on the way, and start
  // from the deepest one remembered (only for paths made of names, whose text names one place).
  std::optional<ResolvedText> walk(const std::string& absolute, bool keep);

  std::unordered_map<std::string, std::optional<ResolvedText>> known_;
  std::unordered_set<std::string> plain_;
};

}  // namespace vosketra::path_guard
