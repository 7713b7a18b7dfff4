#include "capture/html_entities.hpp"

#include <gtest/gtest.h>

namespace vosketra::html_entities {
namespace {

TEST(Unescape, DecodesReferencesAsBrowsersDo) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"a&ampb", "a&b"},           // listed without ";" too
      {"&notit;", "\xC2\xACit;"},  // longest listed prefix
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&NotSquareSupersetEqual;", "\xE2\x8B\xA3"},
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#128;", "\xE2\x82\xAC"},      // repaired like windows-1252
      {"&#0;", "\xEF\xBF\xBD"},        // NUL is never produced
      {"&#x110000;", "\xEF\xBF\xBD"},  // beyond Unicode
      {"&#xD800;", "\xEF\xBF\xBD"},    // a lone surrogate
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#1;", ""},  // a control character is dropped
      {"&unknown; & &# &#x;", "&unknown; & &# &#x;"},
      {"\xE4\xB8\xAD&amp;\xE6\x96\x87", "\xE4\xB8\xAD&\xE6\x96\x87"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(unescape(item.input), item.expected) << item.input;
  }
}

}  // namespace
}  // namespace vosketra::html_entities
