/*
 * Checks the UTF-8 text helpers on Chinese, emoji and ASCII: repair of broken bytes, lengths and
 * cuts, whitespace, case mapping and character categories. Where a test has a table, each row goes
 * through one or more functions, and the failure message carries the input so that a bad row can
 * be found. The tests share two space constants and no changing state, so they can run in any
 * order.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vosketra::text {
namespace {

// U+3000 (ideographic space) and U+00A0 (no-break space) are whitespace in Chinese text.
const std::string kIdeographicSpace = "\u3000";
const std::string kNoBreakSpace = "\u00a0";

TEST(Text, InvalidUtf8IsReplacedAndValidTextKept) {
  EXPECT_EQ(sanitize_utf8("主播 ok"), "主播 ok");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one. The
  // lone 0xff byte becomes one U+FFFD, and its neighbours stay.
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b"),
            "a\uFFFD"
            "b");
  // Two bytes of a three-byte character give one replacement character, not one for each byte.
  EXPECT_EQ(sanitize_utf8("\xe4\xb8"), "\uFFFD") << "a cut-off character";
}

TEST(Text, LengthsAndCutsCountCodePoints) {
  // The text has 8 bytes (3+3+1+1) but 4 code points.
  EXPECT_EQ(length("主播ab"), 4u);
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(cut("主播ab", 3), "主播a");
  EXPECT_EQ(cut("主播", 1), "主");
  // A count past the end returns the whole text.
  EXPECT_EQ(cut("主播", 5), "主播");
  EXPECT_EQ(cut("😀x", 1), "😀") << "a character outside the BMP is one code point";
}

TEST(Text, WhitespaceIsUnicodeWhitespace) {
  struct Case {
    std::string input;
    std::string trimmed;
    // Collapsing also trims the ends, and it turns an inner run of whitespace of whatever kind
    // into one ASCII space.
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
  EXPECT_TRUE(is_space(U'\u0085'));
  // Of ASCII, the Unicode White_Space characters exactly: the separators 0x1c-0x1f are none.
  for (char32_t code_point = 0; code_point < 0x80; ++code_point) {
    // Tab to carriage return is 0x09 to 0x0d, so with the space six ASCII characters count as
    // white.
    const bool white = code_point == U' ' || (code_point >= U'\t' && code_point <= U'\r');
    EXPECT_EQ(is_space(code_point), white) << static_cast<int>(code_point);
  }
}

TEST(Text, CaseMappingAndDigits) {
  EXPECT_EQ(to_lower("SimHei ÄÖ"), "simhei äö");
  // The ASCII variants leave Ä and ä as they are, while to_lower maps them too.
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

TEST(Text, CodePointCutsOnChineseAndEmoji) {
  struct Case {
    std::string input;
    std::size_t count;
    std::string first;
    std::string last_part;
  } cases[] = {
      {"这款面霜很好用", 3, "这款面", "很好用"},
      {"😀👍好", 2, "😀👍", "👍好"},
      {"ab", 5, "ab", "ab"},
      {"主播", 0, "", ""},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(cut(item.input, item.count), item.first) << item.input;
    EXPECT_EQ(last(item.input, item.count), item.last_part) << item.input;
  }
  EXPECT_EQ(to_code_points("a好😀"), (std::u32string{U'a', U'好', U'😀'}));
  EXPECT_EQ(from_code_points(U"a好😀"), "a好😀");
  // A lone surrogate and a value above 0x10FFFF have no UTF-8 form, so each becomes one U+FFFD.
  EXPECT_EQ(from_code_points(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

TEST(Text, GeneralCategoriesFromIcu) {
  struct Case {
    char32_t code_point;
    std::string category;
    bool punctuation;
    bool symbol;
    // True for category Cc only: U+200B is Cf and does not count.
    bool control;
  } cases[] = {
      {U'好', "Lo", false, false, false},     {U'A', "Lu", false, false, false},
      {U'，', "Po", true, false, false},      {U'。', "Po", true, false, false},
      {U'「', "Ps", true, false, false},      {U'—', "Pd", true, false, false},
      {U'+', "Sm", false, true, false},       {U'¥', "Sc", false, true, false},
      {U'😀', "So", false, true, false},       {U'\u3000', "Zs", false, false, false},
      {U'\n', "Cc", false, false, true},      {U'\u007f', "Cc", false, false, true},
      {U'\u200b', "Cf", false, false, false}, {U'7', "Nd", false, false, false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(general_category(item.code_point), item.category) << int(item.code_point);
    EXPECT_EQ(is_punctuation(item.code_point), item.punctuation) << int(item.code_point);
    EXPECT_EQ(is_symbol(item.code_point), item.symbol) << int(item.code_point);
    EXPECT_EQ(is_control(item.code_point), item.control) << int(item.code_point);
  }
}

}  // namespace
}  // namespace vosketra::text
