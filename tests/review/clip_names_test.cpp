#include "review/clip_names.hpp"

#include <gtest/gtest.h>

#include "config/utils.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::clip_names {
namespace {

namespace fs = std::filesystem;

const fs::path kSession = "/r/Recordings/主播/2026-12-14/2026-12-14_20-15-03_123456";

// The labels read Beijing time on any machine, one in Beijing's own zone included, where a
// shift applied twice would show.
class ClipNames : public ::testing::TestWithParam<const char*> {
 private:
  testing::ScopedTimeZone zone_{GetParam()};
};

// POSIX zone rules need no zone database: "CST-8" is Asia/Shanghai's, eight hours east of UTC.
INSTANTIATE_TEST_SUITE_P(Zones, ClipNames, ::testing::Values("UTC0", "CST-8", "EST5"));

TEST_P(ClipNames, NamesAClipByItsLiveSegmentAndNumber) {
  struct Case {
    fs::path record;
    Json session;
    std::string label;
  };
  const std::vector<Case> cases = {
      {kSession / "clips/segment_0003/final/clip_001_final.json",
       Json{{"started_at", "2026-12-14T20:15:09+08:00"}}, "12月14日 20:15 场 · 第3段 · 片段1"},
      // Beijing time whatever offset the record carries.
      {kSession / "clips/segment_0012/final/clip_004_final.json",
       Json{{"started_at", "2026-12-14T23:40:00+00:00"}}, "12月15日 07:40 场 · 第12段 · 片段4"},
      {kSession / "clips/segment_0001/final/clip_002_final.json",
       Json{{"started_at", nullptr}, {"created_at", "2026-12-14T09:05:00+08:00"}},
       "12月14日 09:05 场 · 第1段 · 片段2"},
      {"/r/x/notes/final/custom.json", Json::object(), ""},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(clip_label(clip_place(item.record, item.session)), item.label) << item.record;
  }
}

TEST_P(ClipNames, WithoutARecordTheSessionFolderGivesTheStart) {
  const ClipPlace place =
      clip_place(kSession / "clips/segment_0002/final/clip_003_final.json", Json::object());
  ASSERT_TRUE(place.live_started_at.has_value());
  EXPECT_EQ(time_text::local_iso(*place.live_started_at).substr(0, 19), "2026-12-14T20:15:03");
  EXPECT_EQ(place.segment_number, 2);
  EXPECT_EQ(place.clip_number, 3);
}

TEST(ClipNames, NamesASegmentAndALiveInTheClipLabelsForm) {
  const Json record{{"started_at", "2026-12-16T03:26:04+08:00"}};
  EXPECT_EQ(clip_label(segment_place(kSession / "segments/segment_0001.mkv", record)),
            "12月16日 03:26 场 · 第1段");
  EXPECT_EQ(clip_label(segment_place(kSession / "segments/part.mkv", record)), "12月16日 03:26 场");
  EXPECT_EQ(clip_label({.live_started_at = live_started_at(kSession, record)}),
            "12月16日 03:26 场");
  // Within its live a clip is named by segment and number alone.
  EXPECT_EQ(clip_label({.segment_number = 3, .clip_number = 1}), "第3段 · 片段1");
}

TEST(ClipNames, SessionRecordsAreReadOncePerSession) {
  testing::TempDir root;
  const fs::path session = root.path() / "2026-12-14_20-15-03_123456";
  fs::create_directories(session);
  utils::write_json(session / "session.json", Json{{"started_at", "2026-12-14T21:00:00+08:00"}});
  SessionRecords records;
  EXPECT_EQ(records.of(session)["started_at"], "2026-12-14T21:00:00+08:00");
  fs::remove(session / "session.json");
  EXPECT_EQ(records.of(session)["started_at"], "2026-12-14T21:00:00+08:00");
  EXPECT_EQ(records.of(root.path() / "missing"), Json::object());
}

}  // namespace
}  // namespace vosketra::clip_names
