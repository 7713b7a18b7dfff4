#include "base/sensitive_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vosketra::sensitive_text {
namespace {

TEST(HideValues, HidesKnownValuesOfEightCharactersOrMore) {
  const struct {
    std::vector<std::string> values;
    std::string text;
    std::string expected;
  } cases[] = {
      {{"abcdefgh"}, "token abcdefgh, again abcdefgh", "token [已隐藏], again [已隐藏]"},
      {{"abcdefghijkl"}, "xabcdefghijkly", "x[已隐藏]y"},
      // Shorter values would hide ordinary words; eight bytes of Han are three characters.
      {{"abcdefg"}, "code abcdefg", "code abcdefg"},
      {{"密码密码"}, "改密码密码", "改密码密码"},
      {{"密码密码密码密码"}, "是密码密码密码密码", "是[已隐藏]"},
      // A value inside a longer one leaves nothing of the longer behind.
      {{"abcdefgh", "abcdefgh-ijkl"}, "key abcdefgh-ijkl", "key [已隐藏]"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(hide_values(item.text, item.values), item.expected) << item.text;
  }
}

}  // namespace
}  // namespace vosketra::sensitive_text
