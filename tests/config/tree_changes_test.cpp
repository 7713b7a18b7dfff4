/*
 * Checks how a folder tree tells readers that something in it changed: an announcement writes a
 * new stamp file, and a reader compares the stamp with the one it read before. The tests work in a
 * temporary tree holding one session, and judge an announcement only by reading stamps before and
 * after it. They also fix which clip paths count as a change of their session and what reads as no
 * stamp.
 */
#include "config/tree_changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace vosketra::tree_changes {
namespace {

namespace fs = std::filesystem;

class TreeChanges : public ::testing::Test {
 protected:
  // Members are initialised in their declared order before this body runs, so dir_, root_ and
  // session_ must stay in that order. The call also creates root_ and session_ on its way down.
  TreeChanges() { fs::create_directories(session_ / "clips/segment_0003/final"); }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "Recordings";
  fs::path session_ = root_ / "主播/2026-12-14/2026-12-14_20-15-00_000000";
};

TEST_F(TreeChanges, EveryAnnouncementLeavesANewStampInTheSessionAndTheTree) {
  EXPECT_EQ(read_stamp(root_), "");
  EXPECT_EQ(read_stamp(session_), "");
  announce_session_change(session_);
  const std::string root_first = read_stamp(root_);
  const std::string session_first = read_stamp(session_);
  EXPECT_EQ(root_first.size(), 32u);
  EXPECT_EQ(session_first.size(), 32u);
  // The same change announced twice still reads as a change: tokens never repeat.
  announce_session_change(session_);
  EXPECT_NE(read_stamp(root_), root_first);
  EXPECT_NE(read_stamp(session_), session_first);

  const fs::path other = root_ / "主播/2026-12-14/other";
  fs::create_directories(other);
  const std::string untouched = read_stamp(session_);
  // A sibling session of the same day must not disturb this session's stamp.
  announce_session_change(other);
  EXPECT_EQ(read_stamp(session_), untouched);
}

TEST_F(TreeChanges, ClipFilesNameTheirSessionAndOtherPathsNothing) {
  struct Case {
    fs::path file;
    bool announced;
  };
  // A clip file counts directly in a segment folder or in its final folder. A folder named notes
  // in place of segment_0003 does not.
  const std::vector<Case> cases = {
      {session_ / "clips/segment_0003/final/clip_001_final.json", true},
      {session_ / "clips/segment_0003/final/clip_001_final.qc.json", true},
      {session_ / "clips/segment_0003/clip_001.json", true},
      {session_ / "processed/segment_0003/analysis.json", false},
      {session_ / "clips/notes/final/x.json", false},
      {dir_ / "elsewhere/final/clip_001_final.json", false},
  };
  for (const Case& item : cases) {
    // Read afresh for each case, because the announced cases before it have already changed the
    // stamp.
    const std::string before = read_stamp(session_);
    announce_clip_change(item.file);
    EXPECT_EQ(read_stamp(session_) != before, item.announced) << item.file;
  }
}

TEST_F(TreeChanges, AMissingFolderIsNoError) {
  EXPECT_NO_THROW(announce_change(dir_ / "missing"));
  EXPECT_NO_THROW(announce_session_change(dir_ / "missing/a/b/c"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(read_stamp(dir_ / "missing"), "");
}

// No stamp of ours is longer than its limit, and none is a pipe: such a file is unreadable, read
// as none and never waited on.
TEST_F(TreeChanges, AStampBeyondItsLimitOrUnreadableReadsAsNone) {
  testing::write_file(session_ / kStampFileName, std::string(128, 'x'));
  EXPECT_EQ(read_stamp(session_), std::string(128, 'x'));
  testing::write_file(session_ / kStampFileName, std::string(100000, 'x'));
  EXPECT_EQ(read_stamp(session_), "");
  fs::create_directories(root_ / kStampFileName);
  EXPECT_EQ(read_stamp(root_), "");
  // mkfifo fails on an existing path, so the oversized file has to go first.
  fs::remove(session_ / kStampFileName);
  ASSERT_EQ(::mkfifo((session_ / kStampFileName).c_str(), 0600), 0);
  EXPECT_EQ(read_stamp(session_), "");
}

}  // namespace
}  // namespace vosketra::tree_changes
