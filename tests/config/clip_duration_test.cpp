/*
 * Checks how the allowed clip length is worked out from a configuration. The hard range is 60 to
 * 180 seconds, and settings can only narrow it. The first test reads the bounds for a named
 * section; the second takes the analysis bounds and lowers the maximum by the tail padding.
 */
#include "config/clip_duration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vosketra::clip_duration {
namespace {

TEST(ClipDurationBounds, ConfiguredValuesOnlyNarrowTheHardRange) {
  // Each limit is first brought into 60 to 180, so a minimum of 200 gives {180, 180}. If the two
  // then cross, the minimum wins: 150 and 90 give {150, 150}. Numeric text such as "90" is
  // accepted and fractions are kept.
  struct Case {
    Json config;
    std::string section;
    DurationBounds expected;
  } cases[] = {
      {Json(), "analysis", {60, 180}},
      {Json::array(), "analysis", {60, 180}},
      {Json{{"analysis", "x"}}, "analysis", {60, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", 15}, {"maximum_clip_seconds", 190}}}},
       "analysis",
       {60, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", 200}}}}, "analysis", {180, 180}},
      {Json{{"analysis", {{"maximum_clip_seconds", 30}}}}, "analysis", {60, 60}},
      {Json{{"analysis", {{"minimum_clip_seconds", 150}, {"maximum_clip_seconds", 90}}}},
       "analysis",
       {150, 150}},
      {Json{{"analysis", {{"minimum_clip_seconds", 0}}}}, "analysis", {60, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", -5}}}}, "analysis", {60, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", "abc"}}}}, "analysis", {60, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", true}}}}, "analysis", {60, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", nullptr}}}}, "analysis", {60, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", "90"}}}}, "analysis", {90, 180}},
      {Json{{"analysis", {{"minimum_clip_seconds", 75.5}, {"maximum_clip_seconds", 120}}}},
       "analysis",
       {75.5, 120}},
      // Each section reads only its own keys.
      {Json{{"quality_control", {{"minimum_clip_seconds", 90}, {"maximum_clip_seconds", 100}}}},
       "quality_control",
       {60, 180}},
      {Json{{"quality_control",
             {{"minimum_duration_seconds", 90}, {"maximum_duration_seconds", 100}}}},
       "quality_control",
       {90, 100}},
      {Json{{"analysis", {{"minimum_duration_seconds", 90}, {"maximum_duration_seconds", 100}}}},
       "analysis",
       {60, 180}},
      {Json{{"review", {{"minimum_clip_seconds", 70}}}}, "review", {70, 180}},
  };
  for (const auto& item : cases) {
    // The section also selects the key names: quality_control uses the duration_seconds pair,
    // analysis and review the clip_seconds names.
    const DurationBounds bounds = clip_duration_bounds(item.config, item.section);
    EXPECT_EQ(bounds, item.expected) << item.config.dump() << " " << item.section;
  }
}

TEST(ClipDurationBounds, CoreRangeLeavesRoomForTheTailPadding) {
  // With padding 2 the maximum becomes 180 - 2 = 178. It never drops below the minimum: 180 - 150
  // = 30 is raised to 60, and 100 - 30 = 70 is raised to a configured minimum of 90. Negative
  // padding is ignored, so it cannot lengthen the range.
  struct Case {
    Json config;
    DurationBounds expected;
  } cases[] = {
      {Json(), {60, 180}},
      {Json{{"cutting", {{"tail_padding_seconds", 2.0}}}}, {60, 178}},
      {Json{{"cutting", {{"tail_padding_seconds", 150}}}}, {60, 60}},
      {Json{{"cutting", {{"tail_padding_seconds", -3}}}}, {60, 180}},
      {Json{{"cutting", {{"tail_padding_seconds", "1.5"}}}}, {60, 178.5}},
      {Json{{"analysis", {{"minimum_clip_seconds", 90}, {"maximum_clip_seconds", 100}}},
            {"cutting", {{"tail_padding_seconds", 30}}}},
       {90, 90}},
      // The core range always reads the analysis section.
      {Json{{"quality_control", {{"maximum_duration_seconds", 100}}},
            {"cutting", {{"tail_padding_seconds", 2}}}},
       {60, 178}},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(analysis_core_duration_bounds(item.config), item.expected) << item.config.dump();
  }
}

}  // namespace
}  // namespace vosketra::clip_duration
