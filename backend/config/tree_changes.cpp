#include "config/tree_changes.hpp"

#include <mutex>
#include <set>

#include "config/session_layout.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/random.hpp"

namespace vosketra::tree_changes {

namespace fs = std::filesystem;

namespace {

// Longer than any token written here; a hand-edited giant file still reads quickly.
constexpr std::size_t kMaxStampBytes = 128;

void replace_stamp(const fs::path& folder) {
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) {
    return;
  }
  // A random token, not a counter: two writers that both read the same count would write the
  // same next value, and a reader that loaded between them would never see the second.
  platform::write_file_atomic(folder / kStampFileName, platform::random_hex(16));
}

// The sessions whose notice could not be written, by their normal path. Bounded by the
// sessions that exist: each is kept once until a reader takes it.
std::mutex& unwritten_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<fs::path::string_type>& unwritten_notices() {
  static std::set<fs::path::string_type> sessions;
  return sessions;
}

}  // namespace

void announce_change(const fs::path& recordings_root) noexcept {
  try {
    replace_stamp(recordings_root);
  } catch (...) {
    // Readers still drop their kept value when it expires by age.
  }
}

void announce_session_change(const fs::path& session) noexcept {
  try {
    replace_stamp(session);
  } catch (...) {
    // This process's readers reread the session at their next look all the same; the
    // tree's stamp is still worth replacing.
    try {
      const std::lock_guard guard(unwritten_mutex());
      unwritten_notices().insert(session.lexically_normal().native());
    } catch (...) {
      // Out of memory: readers notice the change when their kept value expires by age.
    }
  }
  announce_change(session.parent_path().parent_path().parent_path());
}

void announce_clip_change(const fs::path& clip_file) noexcept {
  fs::path segment = clip_file.parent_path();
  if (segment.filename() == session_layout::kFinalFolderName) {
    segment = segment.parent_path();
  }
  const fs::path clips = segment.parent_path();
  if (session_layout::is_segment_name(segment.filename().string()) &&
      clips.filename() == session_layout::kClipsFolderName) {
    announce_session_change(clips.parent_path());
  }
}

bool take_unwritten_notice(const fs::path& session) {
  const std::lock_guard guard(unwritten_mutex());
  return !unwritten_notices().empty() && unwritten_notices().erase(session.native()) > 0;
}

std::string read_stamp(const fs::path& folder) {
  try {
    return platform::read_whole_file(folder / kStampFileName, kMaxStampBytes).value_or("");
  } catch (const platform::PlatformError&) {
    return "";  // unreadable counts as never written: readers rebuild what they keep
  }
}

}  // namespace vosketra::tree_changes
