// The temporary files an atomic writer leaves beside its target when it is killed between
// creating the temporary and renaming it, told apart from every other file by the one name
// all atomic writers give their temporaries. Every folder is held open while it is looked at
// and entered from the folder above, never through a link. The functions are safe from any
// thread; a HeldRoots object belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::leftover_temporaries {

// How old a temporary must be before remove_stale takes it for abandoned. Its writers write a
// few hundred bytes and flush them: even on a disk stalled by other work that takes seconds,
// so a quarter of an hour is far beyond any write still under way.
inline constexpr std::chrono::minutes kStaleAfter{15};

// Removes each regular file directly in `folder` whose name is a temporary's name and whose
// target name `abandoned` accepts; the caller's test must know that the temporary's writer is
// gone. Links, folders, other names and entries that cannot be removed stay. Returns how many
// were removed; never throws.
std::size_t remove_abandoned(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view target_name)>& abandoned);

// The same for targets whose writers may be alive in another process (a heartbeat, the API's
// connection file), where no pid tells whose a temporary is: only those of a target `own`
// accepts that were last modified `stale_after` or more before `now`.
std::size_t remove_stale(const std::filesystem::path& folder,
                         const std::function<bool(std::string_view target_name)>& own,
                         std::chrono::system_clock::time_point now,
                         std::chrono::nanoseconds stale_after = kStaleAfter);

// One folder a sweep looks in, and which of the temporaries found in it and below it are its
// writers' own.
struct SweptFolder {
  std::filesystem::path folder;
  // How many levels of folders below `folder` the sweep enters: 0 for `folder` alone, nullopt
  // for every level.
  std::optional<std::size_t> levels;
  // Whether the temporary of `target_name` found `level` folders below `folder` (0 in `folder`
  // itself) is one of the writers' own; empty takes every one.
  std::function<bool(std::size_t level, std::string_view target_name)> own;
  // When set, the writers' own temporaries last modified before this are abandoned too, however
  // young: for writers known to have ended by then (the earlier processes of the one sweeping).
  std::optional<std::chrono::system_clock::time_point> written_before = std::nullopt;
};

// The folders a sweep starts from: of its swept folders, those that lie below no other one.
// Each is opened once, from the file system's root one plain folder at a time, never through a
// link: hold them before anything the sweep must not be led by could swap a folder for a link,
// and the sweep reaches every folder from them. The folders are taken as resolved by their
// maker (the configuration's are, with their links followed once). Moves only; one thread at a
// time.
class HeldRoots {
 public:
  // Holds the top folders of `folders`. A missing one is not held; one that is a link, or lies
  // behind one, is not held either and is named by displaced(). Never throws.
  static HeldRoots hold(const std::vector<SweptFolder>& folders);

  HeldRoots(HeldRoots&&) noexcept = default;
  HeldRoots& operator=(HeldRoots&&) noexcept = default;
  HeldRoots(const HeldRoots&) = delete;
  HeldRoots& operator=(const HeldRoots&) = delete;

  // The held folder that `folder` is or lies below, with the part of `folder` below it; nullopt
  // when none is.
  std::optional<std::pair<const platform::ContainedDir*, std::filesystem::path>> holding(
      const std::filesystem::path& folder) const;
  // The path of each held folder, in the order held.
  std::vector<std::filesystem::path> paths() const;
  // The top folders found a link, or behind one, when they were to be held.
  const std::vector<std::filesystem::path>& displaced() const { return displaced_; }

 private:
  HeldRoots() = default;

  std::vector<std::pair<std::filesystem::path, platform::ContainedDir>> held_;
  std::vector<std::filesystem::path> displaced_;
};

// What one sweep did.
struct SweepResult {
  std::size_t removed = 0;
  // The swept folders not swept because a link stood in their place or on the way to them
  // (a held folder whose place now holds a link or another folder included, with everything
  // below it).
  std::vector<std::filesystem::path> displaced;
};

// remove_stale for each of `folders` and the levels below it that it names: the sweep of a
// process that starts beside writers that may be alive in others. Every folder is reached from
// `roots` (held from `folders` beforehand), each step from the folder above, never through a
// link: a swept folder with a link in its place or on the way is passed over and named in the
// result, and so is everything below a held folder whose own place has become a link or
// another folder since it was held. A folder below no held one is not swept. Folders in
// `left_out` are not entered from a folder above them; a folder that another one's walk covers
// whole is walked once; folders that cannot be read are passed over. Ends early, between two
// entries, once `stop` is asked to. Never throws.
SweepResult remove_stale_in(const std::vector<SweptFolder>& folders,
                            const std::vector<std::filesystem::path>& left_out,
                            const HeldRoots& roots, std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds stale_after = kStaleAfter,
                            std::stop_token stop = {});

// The same with the roots held at the call: for a sweep that is itself its first step.
std::size_t remove_stale_in(const std::vector<SweptFolder>& folders,
                            const std::vector<std::filesystem::path>& left_out,
                            std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds stale_after = kStaleAfter,
                            std::stop_token stop = {});

}  // namespace vosketra::leftover_temporaries
