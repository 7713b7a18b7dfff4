#include "core/numbers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vosketra::numbers {

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) {
    return value;
  }
  // glibc's printf rounds the exact binary value correctly (ties to even), which is the
  // decimal rounding readers of our records expect.
  char text[512];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return std::strtod(text, nullptr);
}

}  // namespace vosketra::numbers
