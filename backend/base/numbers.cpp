/*
 * Rounds doubles, writes them as text and reads them back from text or JSON. Writing takes the
 * shortest round-trip digits and lays them out in fixed or exponent notation. Reading first copies
 * the input into a clean form that std::from_chars accepts, and reports failure as nullopt. The
 * JSON conversions build on that parser for strings. The functions keep no state between calls.
 */
#include "base/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace vosketra::numbers {
namespace {

// The shortest round-trip digits of a finite, non-negative value and the position of the
// decimal point relative to them (value = 0.d1d2... x 10^point).
struct ShortestDigits {
  std::string digits;
  int point = 0;
};

// Takes the digits from scientific notation, where the exponent is always present: 1234.5 prints
// as "1.2345e+03", giving digits "12345" and point 4. Zero gives "0" and point 1.
ShortestDigits shortest_digits(double magnitude) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t exponent_at = scientific.find('e');
  ShortestDigits shortest;
  for (char ch : scientific.substr(0, exponent_at)) {
    if (ch != '.') {
      shortest.digits.push_back(ch);
    }
  }
  shortest.point = std::atoi(std::string(scientific.substr(exponent_at + 1)).c_str()) + 1;
  return shortest;
}

// How a whole number is written: "3" for messages and logs, or "3.0" as the JSON writers do.
enum class WholeNumber { bare, with_fraction };

// Python's float repr: fixed notation while the point lies within -3..16, else exponent.
std::string shortest_form(double value, WholeNumber whole) {
  // Needs a finite value, so both callers handle NaN and infinity first. The sign is added
  // separately from signbit, which keeps negative zero as "-0".
  const ShortestDigits shortest = shortest_digits(std::fabs(value));
  const std::string& digits = shortest.digits;
  const int count = static_cast<int>(digits.size());
  const int point = shortest.point;
  std::string out = std::signbit(value) ? "-" : "";
  // 0.0001 has point -3 and stays fixed; 0.00001 has point -4 and becomes "1e-05". At the upper
  // end 1e15 has point 16 and stays fixed, while 1e16 becomes "1e+16".
  if (point <= -4 || point > 16) {
    out += digits.substr(0, 1);
    if (count > 1) {
      out += "." + digits.substr(1);
    }
    const int exponent = point - 1;
    char exponent_text[16];
    std::snprintf(exponent_text, sizeof(exponent_text), "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return out + exponent_text;
  }
  if (point <= 0) {
    return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  // No digit falls after the point, so zeros fill up to it: 1500 has digits "15" and point 4,
  // giving "1500" or "1500.0".
  if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
    return whole == WholeNumber::with_fraction ? out + ".0" : out;
  }
  return out + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Consumes digits with single underscores between them; false when none or misplaced.
bool take_digit_part(std::string_view text, std::size_t& at, std::string& clean) {
  // On failure neither `at` nor `clean` has changed. A doubled or trailing underscore ends the run
  // with `at` still on it, and parse_number then rejects the text for not being used up.
  if (at >= text.size() || !is_digit(text[at])) {
    return false;
  }
  while (at < text.size()) {
    if (is_digit(text[at])) {
      clean.push_back(text[at++]);
    } else if (text[at] == '_' && at + 1 < text.size() && is_digit(text[at + 1])) {
      ++at;
    } else {
      break;
    }
  }
  return true;
}

}  // namespace

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) {
    return value;
  }
  // glibc's printf rounds the exact binary value correctly (ties to even), which is the
  // decimal rounding readers of our records expect.
  char text[512];
  // The largest double has 309 whole digits, so with sign, point and terminator the buffer holds
  // up to 200 decimals. 0.125 at two decimals is an exact tie and gives 0.12.
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return std::strtod(text, nullptr);
}

double round_half_even(double value) {
  if (!std::isfinite(value)) {
    return value;
  }
  const double lower = std::floor(value);
  const double difference = value - lower;
  if (difference > 0.5) {
    return lower + 1.0;
  }
  if (difference < 0.5) {
    return lower;
  }
  // Only an exact half gets here, and the even neighbour wins: 2.5 gives 2, 3.5 gives 4, and -2.5,
  // whose floor is -3, gives -2.
  return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

std::string shortest_text(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  return shortest_form(value, WholeNumber::bare);
}

std::string repr_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  return shortest_form(value, WholeNumber::with_fraction);
}

std::string fixed_text(double value, int decimals) {
  char text[512];
  // Unlike the shortest forms, this keeps trailing zeros, and a small negative value keeps its
  // sign: -0.001 at two decimals is "-0.00".
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::optional<double> parse_number(std::string_view input) {
  const std::string trimmed = text::trim(input);
  const std::string_view source(trimmed);
  std::string clean;
  std::size_t at = 0;
  if (at < source.size() && (source[at] == '+' || source[at] == '-')) {
    // A leading plus is dropped, since std::from_chars does not accept one there; in the exponent
    // it does, so that sign is copied.
    if (source[at] == '-') {
      clean.push_back('-');
    }
    ++at;
  }
  const bool whole = take_digit_part(source, at, clean);
  bool fraction = false;
  if (at < source.size() && source[at] == '.') {
    clean.push_back(source[at++]);
    fraction = take_digit_part(source, at, clean);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not. This also
  // rejects words such as "nan" and "inf".
  if (!whole && !fraction) {
    return std::nullopt;
  }
  if (at < source.size() && (source[at] == 'e' || source[at] == 'E')) {
    clean.push_back('e');
    ++at;
    if (at < source.size() && (source[at] == '+' || source[at] == '-')) {
      clean.push_back(source[at++]);
    }
    if (!take_digit_part(source, at, clean)) {
      return std::nullopt;
    }
  }
  if (at != source.size()) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // The grammar is already checked, but the size is not: "1e999" is well formed and fails here.
  if (result.ec != std::errc() || result.ptr != clean.data() + clean.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> to_float(const Json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
  }
  if (value.is_string()) {
    return parse_number(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> to_int_truncated(const Json& value) {
  // Integers skip the double path, which would round values beyond 2^53, such as 9007199254740993.
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the signed read below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  const auto number = to_float(value);
  if (!number) {
    return std::nullopt;
  }
  // Cuts toward zero, so -2.9 gives -2 and the string "3.7" gives 3.
  const double truncated = std::trunc(*number);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) {
    return std::nullopt;
  }
  // Converting a double outside the target's range is undefined, so the range check must come
  // before this cast.
  return static_cast<std::int64_t>(truncated);
}

}  // namespace vosketra::numbers
