// The temporary files an atomic writer leaves beside its target when it is killed between
// creating the temporary and renaming it, told apart from every other file by the one name
// all atomic writers give their temporaries. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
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

// remove_stale for the temporaries of every target, in each of `roots` and every folder below
// them, reached without following links: the sweep of a process that starts beside writers
// that may be alive in others. Folders that cannot be read are passed over; a root inside
// another is walked once. Returns how many were removed; never throws.
std::size_t remove_stale_under(const std::vector<std::filesystem::path>& roots,
                               std::chrono::system_clock::time_point now,
                               std::chrono::nanoseconds stale_after = kStaleAfter);

}  // namespace vosketra::leftover_temporaries
