/*
 * Checks the folder layout of a recording session and the names used inside it. The path and name
 * functions are tested on plain strings and paths, with no files behind them; only the folder
 * listing needs a real temporary directory.
 */
#include "config/session_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::session_layout {
namespace {

namespace fs = std::filesystem;

TEST(SessionLayout, PathsOfASession) {
  const fs::path session = "/r/anchor/2026-01-02/s1";
  EXPECT_EQ(segments_folder(session), session / "segments");
  EXPECT_EQ(processed_folder(session), session / "processed");
  // An optional segment name adds one more level below the folder.
  EXPECT_EQ(processed_folder(session, "segment_0003"), session / "processed" / "segment_0003");
  EXPECT_EQ(clips_folder(session), session / "clips");
  // The final folder hangs off a clips folder, not off the session, so the two calls are chained.
  EXPECT_EQ(final_folder(clips_folder(session, "segment_0003")),
            session / "clips" / "segment_0003" / "final");
}

TEST(SessionLayout, ClipStems) {
  // Three digits are a minimum width: 7 is padded to 007, while 1234 is not cut.
  EXPECT_EQ(clip_stem(7), "clip_007");
  EXPECT_EQ(clip_stem(1234), "clip_1234");
  EXPECT_EQ(final_stem(7), "clip_007_final");
}

// One name with the answer expected from each recogniser. They are independent: "segment_0001.mp4"
// is a segment name by its prefix but not a segment file, which needs .mkv.
struct NameCase {
  std::string name;
  bool segment;
  bool segment_file;
  // -1 means no number. Everything after the prefix must be digits, so "segment_0002.mkv" and
  // "segment_12a" both give -1.
  std::int64_t number;
  bool final_record;
  bool final_video;
};

class SessionLayoutNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SessionLayoutNames, AreRecognised) {
  const NameCase& c = GetParam();
  EXPECT_EQ(is_segment_name(c.name), c.segment);
  EXPECT_EQ(is_segment_file_name(c.name), c.segment_file);
  EXPECT_EQ(segment_number(c.name), c.number);
  EXPECT_EQ(is_final_record_name(c.name), c.final_record);
  EXPECT_EQ(is_final_video_name(c.name), c.final_video);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionLayoutNames,
    ::testing::Values(NameCase{"segment_0002", true, false, 2, false, false},
                      NameCase{"segment_0002.mkv", true, true, -1, false, false},
                      NameCase{"segment_.mkv", true, true, -1, false, false},
                      NameCase{"segment_12a", true, false, -1, false, false},
                      NameCase{"segment_", true, false, -1, false, false},
                      NameCase{"Segment_0001.mkv", false, false, -1, false, false},
                      NameCase{"segment_0001.mp4", true, false, -1, false, false},
                      NameCase{"clip_001_final.json", false, false, -1, true, false},
                      NameCase{"clip_001_final.mp4", false, false, -1, false, true},
                      // "clip_" and "_final" may not share their underscore.
                      NameCase{"clip_final.mp4", false, false, -1, false, false},
                      NameCase{"clip__final.json", false, false, -1, true, false},
                      NameCase{"clip_001_final.review.json", false, false, -1, false, false},
                      NameCase{"clip_001.json", false, false, -1, false, false}));

TEST(SessionLayout, SubfoldersListFoldersAndSkipLinksWhenAsked) {
  testing::TempDir temp;
  fs::create_directories(temp / "a");
  fs::create_directories(temp / "b");
  std::ofstream(temp / "file.txt") << "x";
  // The link points to a folder, so it is listed by default and left out only with Links::skip.
  fs::create_directory_symlink(temp / "a", temp / "link");

  auto names = [](const std::vector<fs::path>& folders) {
    std::vector<std::string> found;
    for (const auto& folder : folders) {
      found.push_back(folder.filename().string());
    }
    // Directory iteration has no guaranteed order, so the names are sorted before comparing.
    std::sort(found.begin(), found.end());
    return found;
  };
  EXPECT_EQ(names(subfolders(temp.path())), (std::vector<std::string>{"a", "b", "link"}));
  EXPECT_EQ(names(subfolders(temp.path(), Links::skip)), (std::vector<std::string>{"a", "b"}));
  // A missing folder yields an empty list and no exception.
  EXPECT_TRUE(subfolders(temp / "missing").empty());
}

}  // namespace
}  // namespace vosketra::session_layout
