// Decoding of HTML character references (named, decimal and hexadecimal) as browsers read
// them in text. The named table is the full HTML5 list. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vosketra::html_entities {

// `text` with every character reference replaced by the character(s) it stands for:
// names with or without the final ";" as the HTML5 table lists them, the longest listed
// prefix of an unknown name, numeric references repaired the way browsers repair them
// (e.g. "&#128;" is "€", out-of-range numbers are U+FFFD). Unknown references stay as written.
std::string unescape(std::string_view text);

namespace detail {

struct NamedReference {
  const char* name;   // without the leading "&", with ";" where the table has one
  const char* value;  // UTF-8
};
struct NumericRepair {
  char32_t code_point;
  const char* value;  // UTF-8
};

extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;
extern const NumericRepair kNumericRepairs[];
extern const std::size_t kNumericRepairCount;
extern const char32_t kDroppedCodePoints[];
extern const std::size_t kDroppedCodePointCount;

}  // namespace detail
}  // namespace vosketra::html_entities
