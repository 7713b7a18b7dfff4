// Decimal rounding that matches the product's figures. Stateless; thread-safe.
#pragma once

namespace vosketra::numbers {

// `value` rounded to `decimals` places as the correctly rounded decimal result (the exact
// binary value decides; exact ties go to even), not std::round(value * 10^n) / 10^n.
double round_decimals(double value, int decimals);

}  // namespace vosketra::numbers
