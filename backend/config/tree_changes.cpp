#include "config/tree_changes.hpp"

#include "base/small_file.hpp"
#include "config/session_layout.hpp"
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
    // As above; the tree's stamp is still worth replacing.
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

std::string read_stamp(const fs::path& folder) {
  return small_file::read(folder / kStampFileName, kMaxStampBytes).value_or("");
}

}  // namespace vosketra::tree_changes
