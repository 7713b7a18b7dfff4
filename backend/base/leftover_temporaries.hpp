// The temporary files an atomic writer leaves beside its target when it is killed between
// creating the temporary and renaming it, told apart from every other file by the one name
// all atomic writers give their temporaries. Every folder is held open while it is looked at
// and entered from the folder above, never through a link. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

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
};

// remove_stale for each of `folders` and the levels below it that it names: the sweep of a
// process that starts beside writers that may be alive in others. A folder is opened from the
// one above it, so one swapped for a link while the sweep runs is passed over, never followed.
// So is each `folder` itself: from an earlier one of `folders` that it lies below, with no link
// on the way, else from the folder above it by its path (the links of that path are followed),
// and a link in its own place is passed over. Folders in `left_out` are not entered from
// a folder above them; a folder that another one's walk covers whole is walked once; folders
// that cannot be read are passed over. Ends early, between two entries, once `stop` is asked
// to. Returns how many were removed; never throws.
std::size_t remove_stale_in(const std::vector<SweptFolder>& folders,
                            const std::vector<std::filesystem::path>& left_out,
                            std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds stale_after = kStaleAfter,
                            std::stop_token stop = {});

}  // namespace vosketra::leftover_temporaries
