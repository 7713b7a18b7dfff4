// Numbers as the product's records and messages write them: decimal rounding, whole-number
// rounding, number texts, and reading numbers from JSON values. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.hpp"

namespace vosketra::numbers {

// `value` rounded to `decimals` places as the correctly rounded decimal result (the exact
// binary value decides; exact ties go to even), not std::round(value * 10^n) / 10^n:
// 1.0005 to 3 places gives 1.0, 2.675 to 2 places gives 2.67. Non-finite values unchanged.
double round_decimals(double value, int decimals);

// `value` rounded to a whole number, exact halves to the even neighbour (0.5 -> 0,
// 1.5 -> 2, 2.5 -> 2, -2.5 -> -2). Non-finite values unchanged.
double round_half_even(double value);

// The shortest text that reads back as `value`, without a fraction for whole numbers:
// 60 -> "60", 180.0 -> "180", 1.5 -> "1.5", 0.001 -> "0.001", 1e16 -> "1e+16".
// For figures in messages and logs. NaN gives "nan", infinities "inf" and "-inf".
std::string shortest_text(double value);

// The shortest text that reads back as `value`, whole numbers with ".0": 120.0 -> "120.0",
// 125.4 -> "125.4", 1e16 -> "1e+16", 1.5e-05 -> "1.5e-05" (exponent from 1e16 up and
// below 1e-4). This is the float form of every JSON writer. NaN gives "NaN", infinities
// "Infinity" and "-Infinity" (the JSON writers write null for them instead).
std::string repr_text(double value);

// `value` with exactly `decimals` places ("0.500", "5.000"), correctly rounded.
std::string fixed_text(double value, int decimals);

// The number a text holds: optional surrounding Unicode whitespace, an optional sign,
// digits (single "_" allowed between digits), an optional fraction and exponent. Only
// finite results count: "inf", "nan" and overflowing texts give nullopt, as does any other
// text.
std::optional<double> parse_number(std::string_view text);

// A JSON number, or a JSON string holding a number (parse_number), as a double. Booleans,
// null, other kinds and non-finite values give nullopt.
std::optional<double> to_float(const Json& value);

// to_float truncated toward zero, when it fits into 64 bits; else nullopt.
std::optional<std::int64_t> to_int_truncated(const Json& value);

}  // namespace vosketra::numbers
