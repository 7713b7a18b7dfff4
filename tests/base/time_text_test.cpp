/*
 * Checks that instants are written as local, UTC and log text, and that ISO text is read back to
 * the same instant. The results depend on the process time zone, so each test sets one through the
 * fixture, which drops it again after the test.
 */
#include "base/time_text.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support/temp_dir.hpp"

namespace vosketra::time_text {
namespace {

using std::chrono::system_clock;

// A POSIX zone rule needs no zone database: "CST-8" is eight hours east of UTC.
class TimeZoneTest : public ::testing::Test {
 protected:
  void use_zone(const char* rule) {
    // Ends the previous zone before the next one starts, so two guards never overlap.
    zone_.reset();
    zone_.emplace(rule);
  }
  void TearDown() override { zone_.reset(); }

 private:
  std::optional<testing::ScopedTimeZone> zone_;
};

// 2026-12-14T13:54:33 UTC.
const system_clock::time_point kInstant = system_clock::from_time_t(1797256473);

TEST_F(TimeZoneTest, LocalTextsCarryAColonOffset) {
  struct Case {
    // POSIX rules count hours west of UTC as positive, so NST+3:30 is written as -03:30, and
    // 13:54:33 UTC becomes 10:24:33.
    const char* zone;
    const char* local;
    const char* log;
  } cases[] = {
      {"CST-8", "2026-12-14T21:54:33+08:00", "2026-12-14 21:54:33"},
      {"UTC0", "2026-12-14T13:54:33+00:00", "2026-12-14 13:54:33"},
      {"NST+3:30", "2026-12-14T10:24:33-03:30", "2026-12-14 10:24:33"},
  };
  for (const auto& item : cases) {
    use_zone(item.zone);
    EXPECT_EQ(local_iso(kInstant), item.local) << item.zone;
    // The 999 milliseconds are dropped; rounding would show second 34.
    EXPECT_EQ(log_time(kInstant + std::chrono::milliseconds(999)), item.log)
        << "log lines show whole seconds";
    EXPECT_EQ(utc_iso(kInstant), "2026-12-14T13:54:33+00:00") << item.zone;
  }
}

TEST_F(TimeZoneTest, ParsesOffsetsFractionsAndLocalTimes) {
  use_zone("CST-8");
  struct Case {
    const char* text;
    // Empty for text that is no full date and time, or that has words after it.
    std::optional<system_clock::time_point> expected;
  } cases[] = {
      {"2026-12-14T21:54:33+08:00", kInstant},
      {"2026-12-14T21:54:33+0800", kInstant},
      {"2026-12-14T13:54:33Z", kInstant},
      {"2026-12-14T10:24:33-03:30", kInstant},
      {"2026-12-14 21:54:33+08:00", kInstant},
      {"2026-12-14T21:54:33", kInstant},  // no offset: this machine's local time
      {"2026-12-14T13:54:33.5+00:00", kInstant + std::chrono::milliseconds(500)},
      {"yesterday", std::nullopt},
      {"2026-12-14", std::nullopt},
      {"2026-12-14T13:54:33 UTC", std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(parse_iso(item.text), item.expected) << item.text;
  }
  // Exact only because kInstant has no fraction of a second, which local_iso does not write.
  EXPECT_EQ(parse_iso(local_iso(kInstant)), kInstant) << "the written form reads back";
}

}  // namespace
}  // namespace vosketra::time_text
