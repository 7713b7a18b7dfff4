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

// The first `max_code_points` code points ("the first N characters"); never splits one.
std::string cut(std::string_view input, std::size_t max_code_points);

// The last `max_code_points` code points.
std::string last(std::string_view input, std::size_t max_code_points);

// The text as code points (invalid bytes become U+FFFD) and back to UTF-8.
std::u32string to_code_points(std::string_view input);
std::string from_code_points(std::u32string_view code_points);

// Unicode White_Space test for one code point.
bool is_space(char32_t code_point);

// The Unicode general category as its two-letter name ("Lo", "Po", "Sm", "Zs", "Cc", ...),
// from ICU.
std::string general_category(char32_t code_point);
// General category P* (punctuation, Chinese "，。！？" included).
bool is_punctuation(char32_t code_point);
// General category S* (math, currency, modifier and other symbols, emoji included).
bool is_symbol(char32_t code_point);
// General category Cc (C0 and C1 control characters, DEL).
bool is_control(char32_t code_point);

// Removes leading and trailing Unicode whitespace.
std::string trim(std::string_view input);
// Whether trim(input) is empty; looks no further than the first other character.
bool is_blank(std::string_view input);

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
