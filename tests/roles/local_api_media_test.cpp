/*
 * Checks the two decisions behind serving a local video: which bytes a Range header selects, and
 * which paths may be opened at all. The range tests are plain calls with a header and a file size.
 * The path tests need a fixture with real folders, files and a symlink, because a path is judged
 * by where it lands on disk. A last test pins the content type derived from the extension.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "roles/media_stream.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::media_stream {
namespace {

namespace fs = std::filesystem;
using Kind = ByteRange::Kind;

// A header whose unit is not exactly "bytes=" is ignored and gives the whole file, while a
// malformed, reversed or multiple range after that prefix is unsatisfiable.
TEST(ParseByteRange, JudgesRangesAgainstATenByteFile) {
  struct Case {
    std::optional<std::string> header;
    Kind kind;
    // A suffix range counts back from the end: "bytes=-3" starts at 10 - 3 = 7, and "bytes=-30"
    // stops at 0 rather than going below it. A start too large for 64 bits is unsatisfiable like
    // any start past the end.
    std::uint64_t start;
    // Inclusive, so ten bytes end at 9; a larger end, even one overflowing 64 bits, is cut to 9.
    std::uint64_t end;
  } cases[] = {
      {std::nullopt, Kind::whole, 0, 9},
      {"bytes=0-0", Kind::partial, 0, 0},
      {"bytes=5-", Kind::partial, 5, 9},
      {"bytes=-3", Kind::partial, 7, 9},
      {"bytes=-30", Kind::partial, 0, 9},
      {"bytes=3-999", Kind::partial, 3, 9},
      {"bytes=-", Kind::partial, 0, 9},
      {"  bytes=2-4  ", Kind::partial, 2, 4},
      {"bytes=99999999999999999999999-", Kind::unsatisfiable, 0, 0},
      {"bytes=0-99999999999999999999999", Kind::partial, 0, 9},
      {"bytes=-0", Kind::unsatisfiable, 0, 0},
      {"bytes=10-", Kind::unsatisfiable, 0, 0},
      {"bytes=8-2", Kind::unsatisfiable, 0, 0},
      {"bytes=0-1,4-5", Kind::unsatisfiable, 0, 0},
      {"bytes= 0-1", Kind::unsatisfiable, 0, 0},
      {"bytes=a-1", Kind::unsatisfiable, 0, 0},
      {"bytes=5", Kind::unsatisfiable, 0, 0},
      {"Bytes=0-1", Kind::whole, 0, 9},
      {"items=0-1", Kind::whole, 0, 9},
  };
  for (const auto& item : cases) {
    const ByteRange range = parse_byte_range(item.header, 10);
    EXPECT_EQ(range.kind, item.kind) << item.header.value_or("<none>");
    // An unsatisfiable range has no bounds to compare; the zeros in its rows are only fillers.
    if (range.kind != Kind::unsatisfiable) {
      EXPECT_EQ(range.start, item.start) << item.header.value_or("<none>");
      EXPECT_EQ(range.end, item.end) << item.header.value_or("<none>");
    }
  }
}

// With no last byte to point at, even "bytes=-", which covers all of a ten-byte file, is
// unsatisfiable here.
TEST(ParseByteRange, EmptyFileServesNothingAndRefusesEveryRange) {
  EXPECT_EQ(parse_byte_range(std::nullopt, 0).kind, Kind::whole);
  for (const char* header : {"bytes=0-", "bytes=-", "bytes=-5", "bytes=0-0"}) {
    EXPECT_EQ(parse_byte_range(std::string(header), 0).kind, Kind::unsatisfiable) << header;
  }
}

class OpenMediaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(recordings_ / "anchor");
    fs::create_directories(outputs_ / "cat");
    fs::create_directories(outside_);
    testing::write_file(recordings_ / "anchor" / "clip.mp4", "0123456789");
    testing::write_file(recordings_ / "anchor" / "segment_0001.mkv", "mkv");
    testing::write_file(outputs_ / "cat" / "FINAL.MP4", "upper");
    testing::write_file(outside_ / "secret.mp4", "secret");
    // The link lies inside a root but its target does not, so a check of the path's text alone
    // would accept it.
    fs::create_symlink(outside_ / "secret.mp4", outputs_ / "cat" / "escape.mp4");
    // A directory with a video extension, which a check of the name alone would let through.
    fs::create_directories(recordings_ / "folder.mp4");
  }
  std::vector<fs::path> roots() const { return {recordings_, outputs_}; }

  // Must stay declared before the paths below, whose initialisers read it.
  testing::TempDir dir_;
  fs::path recordings_ = dir_ / "Recordings";
  fs::path outputs_ = dir_ / "outputs";
  fs::path outside_ = dir_ / "outside";
};

TEST_F(OpenMediaFile, AcceptsVideoFilesInsideTheRootsOnly) {
  EXPECT_EQ(open_media_file((recordings_ / "anchor" / "clip.mp4").string(), roots()).path,
            fs::canonical(recordings_ / "anchor" / "clip.mp4"));
  EXPECT_EQ(open_media_file((outputs_ / "cat" / "FINAL.MP4").string(), roots()).path,
            fs::canonical(outputs_ / "cat" / "FINAL.MP4"));
  // ".." that climbs out and back in is judged by where it lands.
  const fs::path round_trip = outside_ / ".." / "Recordings" / "anchor" / "clip.mp4";
  EXPECT_EQ(open_media_file(round_trip.string(), roots()).path,
            fs::canonical(recordings_ / "anchor" / "clip.mp4"));

  fs::path too_long;
  // 24 levels of 200 characters make over 4800, past Linux's 4096-byte path limit, while each name
  // stays below the 255-byte limit for one component.
  for (int level = 0; level < 24; ++level) {
    too_long /= std::string(200, 'a');
  }
  const std::string refused[] = {
      "",
      (recordings_ / "anchor" / "segment_0001.mkv").string(),
      (outputs_ / "cat" / "escape.mp4").string(),
      (outputs_ / "missing" / ".." / "cat" / "escape.mp4").string(),
      (outside_ / "secret.mp4").string(),
      (recordings_ / "anchor" / ".." / ".." / "outside" / "secret.mp4").string(),
      (recordings_ / "folder.mp4").string(),
      (recordings_ / "anchor" / "missing.mp4").string(),
      // Longer than a path may be: no such file, not the system's English.
      (recordings_ / "anchor" / too_long / "clip.mp4").string(),
  };
  for (const auto& path : refused) {
    try {
      open_media_file(path, roots());
      ADD_FAILURE() << "accepted " << path;
    } catch (const ValueError& refusal) {
      // One message for every reason, so a caller cannot tell a missing file from a forbidden one.
      EXPECT_STREQ(refusal.what(), "视频文件无效") << path;
    }
  }
}

TEST(MediaContentType, ByExtensionIgnoringCase) {
  EXPECT_EQ(media_content_type("a.MP4"), "video/mp4");
  EXPECT_EQ(media_content_type("a.m4v"), "video/x-m4v");
  EXPECT_EQ(media_content_type("a.Mov"), "video/quicktime");
  EXPECT_EQ(media_content_type("a.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace vosketra::media_stream
