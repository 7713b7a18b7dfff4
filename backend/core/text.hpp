// Unicode text helpers over UTF-8 strings: lengths and cuts in code points, Unicode
// whitespace (U+3000, U+00A0 included), replacement of invalid UTF-8. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vosketra::text {

// Invalid byte sequences become U+FFFD; valid text is returned unchanged.
std::string sanitize_utf8(std::string_view input);

// Number of code points (invalid bytes count one each).
std::size_t length(std::string_view input);

// The first `max_code_points` code points.
std::string cut(std::string_view input, std::size_t max_code_points);

// Unicode White_Space test for one code point.
bool is_space(char32_t code_point);

// Removes leading and trailing Unicode whitespace.
std::string trim(std::string_view input);

// Trims and replaces every run of Unicode whitespace inside with one ASCII blank.
std::string collapse_whitespace(std::string_view input);

// ASCII-only case mapping (enough for keys, names of levels, modes and markers).
std::string to_lower_ascii(std::string_view input);
std::string to_upper_ascii(std::string_view input);

// Full Unicode lower-casing (ICU, root locale).
std::string to_lower(std::string_view input);

// True when every character is an ASCII decimal digit and there is at least one.
bool is_ascii_digits(std::string_view input);

}  // namespace vosketra::text
