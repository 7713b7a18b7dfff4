#include "base/sensitive_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vosketra::sensitive_text {
namespace {

TEST(HideValues, HidesKnownValuesOfEightCharactersOrMore) {
  const struct {
    std::string value;
    std::string text;
    std::string expected;
  } cases[] = {
      {"abcdefgh", "token abcdefgh, again abcdefgh", "token [已隐藏], again [已隐藏]"},
      {"abcdefghijkl", "xabcdefghijkly", "x[已隐藏]y"},
      // Shorter values would hide ordinary words.
      {"abcdefg", "code abcdefg", "code abcdefg"},
  };
  for (const auto& item : cases) {
    const std::vector<std::string> values = {item.value};
    EXPECT_EQ(hide_values(item.text, values), item.expected) << item.value;
  }
}

}  // namespace
}  // namespace vosketra::sensitive_text
