/*
 * Replaces HTML character references in a text with the characters they stand for. unescape copies
 * plain text through and hands each "&" to decode_one, which reads a numeric or a named reference
 * and reports how many bytes it used. A result of 0 means no reference, and the "&" is then kept
 * as text. Replacements are not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". The name
 * table and the table of dropped code points are searched by bisection and must stay sorted.
 */
#include "capture/html_entities.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace vosketra::html_entities {
namespace {

using detail::kDroppedCodePointCount;
using detail::kDroppedCodePoints;
using detail::kNamedReferenceCount;
using detail::kNamedReferences;
using detail::kNumericRepairCount;
using detail::kNumericRepairs;

constexpr std::size_t kMaxNameCodePoints = 32;

// Finds exact, case-sensitive matches by bisection, so the table must be in byte order. A trailing
// ";" is part of the name: forms with and without it are separate entries.
std::optional<std::string_view> named_value(std::string_view name) {
  const auto* begin = kNamedReferences;
  const auto* end = kNamedReferences + kNamedReferenceCount;
  const auto* found = std::lower_bound(
      begin, end, name, [](const detail::NamedReference& entry, std::string_view key) {
        return std::string_view(entry.name) < key;
      });
  if (found != end && std::string_view(found->name) == name) {
    return std::string_view(found->value);
  }
  return std::nullopt;
}

// Writes one to four bytes depending on the size of the number: U+00E9 becomes C3 A9. It does not
// check for surrogates or numbers past U+10FFFF; numeric_value sorts those out first.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The text a numeric reference stands for; numbers past Unicode saturate so that a long
// run of digits cannot overflow into a valid character.
std::string numeric_value(std::string_view digits, int base) {
  std::uint64_t number = 0;
  for (char c : digits) {
    const int digit = (c >= '0' && c <= '9') ? c - '0' : (std::tolower(c) - 'a' + 10);
    // 0x110000 is one past the last code point. Once reached it stays, because each further digit
    // multiplies it by 10 or 16 before the cap applies again.
    number = std::min<std::uint64_t>(number * base + digit, 0x110000);
  }
  const auto code_point = static_cast<char32_t>(number);
  // The repair table is consulted before the range and drop tests, so a listed number gets its
  // table text even if those tests would also match.
  for (std::size_t i = 0; i < kNumericRepairCount; ++i) {
    if (kNumericRepairs[i].code_point == code_point) {
      return kNumericRepairs[i].value;
    }
  }
  std::string out;
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    append_utf8(out, 0xFFFD);
    return out;
  }
  // A dropped code point gives empty text, but decode_one still counts the reference as used, so
  // it disappears from the output.
  if (std::binary_search(kDroppedCodePoints, kDroppedCodePoints + kDroppedCodePointCount,
                         code_point)) {
    return out;
  }
  append_utf8(out, code_point);
  return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_name(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
         c == ';';
}

// Decodes the reference starting at text[at] == '&'. Returns the consumed length and
// appends the replacement, or returns 0 when nothing there is a reference.
std::size_t decode_one(std::string_view text, std::size_t at, std::string& out) {
  std::size_t pos = at + 1;
  if (pos < text.size() && text[pos] == '#') {
    ++pos;
    int base = 10;
    if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
      base = 16;
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && (base == 16 ? is_hex(text[pos]) : is_digit(text[pos]))) {
      ++pos;
    }
    // Without digits, as in "&#;" or "&#x", nothing is consumed and the characters stay as they
    // are.
    if (pos == start) {
      return 0;
    }
    out += numeric_value(text.substr(start, pos - start), base);
    // The semicolon is optional: "&#x41;" uses 6 bytes and "&#x41" uses 5, and both give "A".
    if (pos < text.size() && text[pos] == ';') {
      ++pos;
    }
    return pos - at;
  }
  // A name is up to 32 characters (code points) that cannot end it, then an optional ";".
  const std::size_t start = pos;
  std::size_t code_points = 0;
  while (pos < text.size() && !ends_name(text[pos]) && code_points < kMaxNameCodePoints) {
    ++pos;
    // Skips UTF-8 continuation bytes, so that a character of several bytes counts once and is
    // never split at the limit.
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
      ++pos;
    }
    ++code_points;
  }
  // This also guarantees a non-empty name, without which name.size() - 1 below would wrap around.
  if (pos == start) {
    return 0;
  }
  if (pos < text.size() && text[pos] == ';') {
    ++pos;
  }
  const std::string_view name = text.substr(start, pos - start);
  if (auto value = named_value(name)) {
    out += *value;
    return pos - at;
  }
  // Browsers take the longest listed prefix ("&ampx" is "&x"); prefixes are at least two
  // characters, and only prefixes in the table count.
  for (std::size_t length = name.size() - 1; length >= 2; --length) {
    if (auto value = named_value(name.substr(0, length))) {
      out += *value;
      out += name.substr(length);
      return pos - at;
    }
  }
  return 0;
}

}  // namespace

std::string unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, amp - pos);
    const std::size_t consumed = decode_one(text, amp, out);
    // Moving on by one byte keeps the loop advancing and lets the text after a lone "&" be read
    // normally.
    if (consumed == 0) {
      out += '&';
      pos = amp + 1;
    } else {
      pos = amp + consumed;
    }
  }
  return out;
}

}  // namespace vosketra::html_entities
