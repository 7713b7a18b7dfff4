/*
 * Builds session folders with hand-written records in a temporary root and checks when
 * reconnect_of links a session to the one before it. The start in the passed record is measured
 * against the end stored in the previous session's session.json. A short gap gives that folder,
 * its record and the seconds between; a long gap, an import or a missing end gives no value.
 */
#include "review/live_reconnect.hpp"

#include <gtest/gtest.h>

#include "config/utils.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::live_reconnect {
namespace {

namespace fs = std::filesystem;

class LiveReconnect : public ::testing::Test {
 protected:
  // A session of the anchor named by its local start, with its record.
  fs::path session(const std::string& id, const Json& record) {
    // The first ten characters of the id are its date, so 2026-12-15_23-00-00_000001 lands under
    // 2026-12-15, and sessions on either side of midnight get different parent folders.
    const fs::path folder = root_.path() / "主播" / id.substr(0, 10) / id;
    fs::create_directories(folder);
    utils::write_json(folder / "session.json", record);
    return folder;
  }

  static Json ended(const std::string& started, const std::string& ended) {
    return Json{{"started_at", started}, {"ended_at", ended}};
  }

  testing::TempDir root_;
};

TEST_F(LiveReconnect, TheSameLiveBackWithinMinutesIsAReconnect) {
  const fs::path first = session("2026-12-16_03-10-00_000001",
                                 ended("2026-12-16T03:10:00+08:00", "2026-12-16T03:26:00+08:00"));
  const fs::path second = session("2026-12-16_03-26-08_000002",
                                  ended("2026-12-16T03:26:08+08:00", "2026-12-16T04:00:00+08:00"));
  const auto reconnect = reconnect_of(second, utils::read_json(second / "session.json"));
  ASSERT_TRUE(reconnect.has_value());
  EXPECT_EQ(reconnect->previous_session, first);
  EXPECT_EQ(reconnect->gap_seconds, 8);
  EXPECT_EQ(reconnect->previous_record["started_at"], "2026-12-16T03:10:00+08:00");
  // The earlier session has no session before it; the later one must not count as its predecessor.
  EXPECT_FALSE(reconnect_of(first, utils::read_json(first / "session.json")).has_value());
}

TEST_F(LiveReconnect, AcrossMidnightAndOnlyWithinTheGap) {
  // From 23:59:50 to 00:00:05 the gap is 15 seconds, found across two date folders.
  session("2026-12-15_23-00-00_000001",
          ended("2026-12-15T23:00:00+08:00", "2026-12-15T23:59:50+08:00"));
  const std::string next_start = "2026-12-16T00:00:05+08:00";
  const fs::path after_midnight =
      session("2026-12-16_00-00-05_000001", {{"started_at", next_start}});
  EXPECT_EQ(reconnect_of(after_midnight, {{"started_at", next_start}})->gap_seconds, 15);

  struct Case {
    std::string name;
    Json record;
  };
  // 00:05:51 is 361 seconds after the end at 23:59:50. The import keeps the 15-second gap, so its
  // origin alone rules it out.
  const std::vector<Case> not_reconnects = {
      {"a break longer than the gap", {{"started_at", "2026-12-16T00:05:51+08:00"}}},
      {"an imported file",
       {{"started_at", next_start}, {"recording", {{"origin", "manual_import"}}}}},
  };
  for (const Case& item : not_reconnects) {
    const fs::path folder = root_.path() / "其他" / "2026-12-16" / "2026-12-16_00-00-05_000001";
    EXPECT_FALSE(reconnect_of(after_midnight, item.record).has_value()) << item.name;
    EXPECT_FALSE(reconnect_of(folder, item.record).has_value()) << item.name;  // no predecessor
  }
}

TEST_F(LiveReconnect, APreviousSessionWithoutAnEndIsNoReconnect) {
  session("2026-12-16_03-10-00_000001", {{"started_at", "2026-12-16T03:10:00+08:00"}});
  const fs::path second =
      session("2026-12-16_03-26-08_000002", {{"started_at", "2026-12-16T03:26:08+08:00"}});
  EXPECT_FALSE(reconnect_of(second, utils::read_json(second / "session.json")).has_value());
}

}  // namespace
}  // namespace vosketra::live_reconnect
