#include "core/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vosketra::numbers {
namespace {

// The decimal value of the double decides, as a reader of the figures computes it:
// std::round(x * 1000) / 1000 gets 1.0005 and 2.675 wrong.
TEST(RoundDecimals, RoundsTheExactValueWithTiesToEven) {
  struct Case {
    double value;
    int decimals;
    double expected;
  } cases[] = {
      {1.0005, 3, 1.0},  // stored as 1.000499999...
      {2.675, 2, 2.67},  // stored as 2.67499999...
      {0.125, 2, 0.12},  // exact tie: to even
      {0.375, 2, 0.38},  // exact tie: to even
      {-1.25, 1, -1.2},
      {30000.0 / 1001.0, 3, 29.97},
      {14.901161193847656, 1, 14.9},
      {7.45, 1, 7.5},
      {1e17, 2, 1e17},
      {0.0, 3, 0.0},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(round_decimals(item.value, item.decimals), item.expected)
        << item.value << " to " << item.decimals;
  }
  EXPECT_TRUE(std::isinf(round_decimals(std::numeric_limits<double>::infinity(), 3)));
  EXPECT_TRUE(std::isnan(round_decimals(std::nan(""), 3)));
}

}  // namespace
}  // namespace vosketra::numbers
