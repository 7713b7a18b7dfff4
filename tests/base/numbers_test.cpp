/*
 * Checks rounding, the writing of doubles as text, and the reading of numbers from text and JSON
 * values. Each table runs its inputs through one or two functions. Results are compared exactly,
 * with no tolerance, because the last digit or bit is what these functions have to get right.
 * Input that holds no usable number must give an empty optional, not zero or an exception.
 */
#include "base/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vosketra::numbers {
namespace {

// The decimal value of the double decides, as a reader of the figures computes it:
// std::round(x * 1000) / 1000 gets 1.0005 and 2.675 wrong.
TEST(RoundDecimals, RoundsTheExactValueWithTiesToEven) {
  // 7.45 is no tie: its stored double lies slightly above 7.45 and goes up to 7.5, just as 2.675
  // lies slightly below and goes down. 1e17 is already whole and must come back unchanged.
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
  // Infinity and NaN pass through. NaN never equals itself, so it cannot stand in the table and
  // needs isnan.
  EXPECT_TRUE(std::isinf(round_decimals(std::numeric_limits<double>::infinity(), 3)));
  EXPECT_TRUE(std::isnan(round_decimals(std::nan(""), 3)));
}

TEST(RoundHalfEven, ExactHalvesGoToTheEvenNeighbour) {
  // The values beside 2.5 and 0.5 catch rounding done by adding 0.5 and taking the floor:
  // 0.49999999999999994 + 0.5 is already 1.0 in double arithmetic. The row for -0.5 accepts -0.0
  // as well, since the two zeros compare equal.
  struct Case {
    double value;
    double expected;
  } cases[] = {
      {0.5, 0.0},
      {1.5, 2.0},
      {2.5, 2.0},
      {3.5, 4.0},
      {-0.5, 0.0},
      {-1.5, -2.0},
      {-2.5, -2.0},
      {2.4999999999999996, 2.0},
      {2.5000000000000004, 3.0},
      {1234.0, 1234.0},
      {0.49999999999999994, 0.0},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(round_half_even(item.value), item.expected) << item.value;
  }
}

TEST(NumberTexts, ShortestRoundTripForms) {
  // The two forms part only where the shortest text has neither a point nor an exponent: repr_text
  // then adds ".0", so 60 gives "60" and "60.0", while 1e16 is "1e+16" in both. Exponents start at
  // 1e16 and below 0.0001.
  struct Case {
    double value;
    std::string shortest;
    std::string repr;
  } cases[] = {
      {60.0, "60", "60.0"},
      {180.0, "180", "180.0"},
      {1.5, "1.5", "1.5"},
      {125.4, "125.4", "125.4"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.001, "0.001", "0.001"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {1.5e-5, "1.5e-05", "1.5e-05"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "1e+16", "1e+16"},
      {1.2345e20, "1.2345e+20", "1.2345e+20"},
      {-2.0, "-2", "-2.0"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {29.97, "29.97", "29.97"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(shortest_text(item.value), item.shortest) << item.repr;
    EXPECT_EQ(repr_text(item.value), item.repr) << item.repr;
  }
  EXPECT_EQ(repr_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(repr_text(std::nan("")), "NaN");
}

TEST(NumberTexts, FixedPlacesAreCorrectlyRounded) {
  EXPECT_EQ(fixed_text(0.5, 3), "0.500");
  EXPECT_EQ(fixed_text(5.0, 3), "5.000");
  EXPECT_EQ(fixed_text(1.0005, 3), "1.000");
  EXPECT_EQ(fixed_text(2.0625, 3), "2.062") << "an exact tie goes to even";
}

TEST(ParseNumber, AcceptsWhatANumericTextHolds) {
  // Surrounding blanks are dropped, the ideographic and no-break spaces included. An underscore
  // may stand only singly between digits. A value too large for a double, such as 1e999, is
  // refused, not turned into infinity.
  struct Case {
    std::string text;
    std::optional<double> expected;
  } cases[] = {
      {"90", 90.0},
      {" 1.5\n", 1.5},
      {"\u3000"
       "12"
       "\u00a0",
       12.0},
      {"-3", -3.0},
      {"+4.25", 4.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"1_000", 1000.0},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(parse_number(item.text), item.expected) << item.text;
  }
}

TEST(ToFloat, NumbersAndNumericTextButNeverBooleans) {
  // The integer is cut toward zero, so -12.9 gives -12, and numeric text is cut the same way.
  // 1e300 fits a double but no 64-bit integer, so only the integer is empty.
  struct Case {
    Json value;
    std::optional<double> number;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {12, 12.0, 12},
      {12.9, 12.9, 12},
      {-12.9, -12.9, -12},
      {"44100", 44100.0, 44100},
      {"128000.7", 128000.7, 128000},
      {true, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {"N/A", std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
      {1e300, 1e300, std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(to_float(item.value), item.number) << item.value.dump();
    EXPECT_EQ(to_int_truncated(item.value), item.integer) << item.value.dump();
  }
}

}  // namespace
}  // namespace vosketra::numbers
