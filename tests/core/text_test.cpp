/*
 * Checks the UTF-8 helpers: repairing invalid bytes, counting and cutting by code point, trimming
 * and collapsing blanks, and mapping case. The helpers take and return byte strings, so most rows
 * mix Chinese and ASCII to catch code that works on single bytes.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vosketra::text {
namespace {

// U+3000 (ideographic space) and U+00A0 (no-break space) are whitespace in Chinese text.
const std::string kIdeographicSpace = "\u3000";
const std::string kNoBreakSpace = "\u00a0";

TEST(Text, InvalidUtf8IsReplacedAndValidTextKept) {
  EXPECT_EQ(sanitize_utf8("主播 ok"), "主播 ok");
  // The literal is split because a hex escape takes every hex digit that follows, and `b` is one.
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b"),
            "a\uFFFD"
            "b");
  // Two bytes of a three-byte character give one replacement character, not one for each byte.
  EXPECT_EQ(sanitize_utf8("\xe4\xb8"), "\uFFFD") << "a cut-off character";
}

TEST(Text, LengthsAndCutsCountCodePoints) {
  // The text is 8 bytes long but has 4 code points.
  EXPECT_EQ(length("主播ab"), 4u);
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(cut("主播ab", 3), "主播a");
  EXPECT_EQ(cut("主播", 1), "主");
  EXPECT_EQ(cut("主播", 5), "主播");
  EXPECT_EQ(cut("😀x", 1), "😀") << "a character outside the BMP is one code point";
}

// `trim` leaves inner blanks alone, while `collapse_whitespace` also turns each inner run, of
// whatever kind, into one ordinary space.
TEST(Text, WhitespaceIsUnicodeWhitespace) {
  struct Case {
    std::string input;
    std::string trimmed;
    std::string collapsed;
  } cases[] = {
      {"  a  ", "a", "a"},
      {kIdeographicSpace + "主播" + kNoBreakSpace, "主播", "主播"},
      {"a \t\n b", "a \t\n b", "a b"},
      {"a" + kIdeographicSpace + kIdeographicSpace + "b",
       "a" + kIdeographicSpace + kIdeographicSpace + "b", "a b"},
      {kIdeographicSpace, "", ""},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(trim(item.input), item.trimmed) << item.input;
    EXPECT_EQ(collapse_whitespace(item.input), item.collapsed) << item.input;
  }
  EXPECT_TRUE(is_space(U'\u3000'));
  EXPECT_TRUE(is_space(U'\u00a0'));
  EXPECT_FALSE(is_space(U'_'));
}

TEST(Text, CaseMappingAndDigits) {
  // Only `to_lower` maps `Ä`; the ASCII variants leave such letters untouched.
  EXPECT_EQ(to_lower("SimHei ÄÖ"), "simhei äö");
  EXPECT_EQ(to_lower_ascii("SimHei Ä"), "simhei Ä");
  EXPECT_EQ(to_upper_ascii("warning ä"), "WARNING ä");
  struct Case {
    std::string input;
    bool digits;
  } cases[] = {
      {"0123", true}, {"", false},   {"12a", false},
      {" 1", false},  {"-1", false}, {"１２", false},  // full-width digits are not a room id
  };
  for (const auto& item : cases) {
    EXPECT_EQ(is_ascii_digits(item.input), item.digits) << item.input;
  }
}

}  // namespace
}  // namespace vosketra::text
