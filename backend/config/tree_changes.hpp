// The recordings tree's change stamps: a small file in the recordings root and one in each
// session folder, holding a token that every process replaces after it changes the session's
// files (its record, a clip, a review state, a publishing run), so that a reader in another
// process, the local API's caches, can tell at its next look whether what it holds is older,
// and of which session. Thread- and process-safe: a token is written whole (rename) and is
// never the same twice.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vosketra::tree_changes {

// <recordings>/.vosketra-changes and <session>/.vosketra-changes
inline constexpr std::string_view kStampFileName = ".vosketra-changes";

// Replaces the stamp of the tree rooted at `recordings_root`. Call it after the change is on
// disk. Never throws: a failure (no such folder, a full disk) only means readers notice the
// change when their kept value expires by age.
void announce_change(const std::filesystem::path& recordings_root) noexcept;

// Replaces the stamp of the session folder `session` (<recordings>/<anchor>/<date>/<session>),
// then that of its tree. Never throws.
void announce_session_change(const std::filesystem::path& session) noexcept;

// Whether a change of `session` was announced in this process without its stamp being replaced
// (the write refused, a folder on the way swapped for a link while confined work announced it,
// or failed) since the last call; the answer forgets it. A reader that keeps values per session
// rebuilds that session's when this is true, so a change whose notice was refused is not missed
// until the kept value expires. Thread-safe.
bool take_unwritten_notice(const std::filesystem::path& session);

// announce_session_change for the session holding a clip's file: a clip record
// <session>/clips/segment_NNNN/<file> or a final clip's <session>/clips/segment_NNNN/final/
// <file>; nothing for a path not so placed.
void announce_clip_change(const std::filesystem::path& clip_file) noexcept;

// The current stamp of a recordings root or a session folder: "" when none was ever written
// or it cannot be read. Two reads that give the same text saw no announced change between.
std::string read_stamp(const std::filesystem::path& folder);

}  // namespace vosketra::tree_changes
