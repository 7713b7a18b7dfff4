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
      {{"abcdefgh-ijkl", "xyzabcdefgh"}, "key xyzabcdefgh-ijkl", "key [已隐藏]"},
      {{"aaaaaaaa"}, "a" + std::string(20, 'a') + "b", "[已隐藏]b"},
      // Values that only touch stay two.
      {{"abcdefgh", "ijklmnop"}, "abcdefghijklmnop abcdefgh", "[已隐藏][已隐藏] [已隐藏]"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(hide_values(item.text, item.values), item.expected) << item.text;
  }
}

TEST(EncodedForms, HideAConfiguredValueInEveryEncodingATextCarries) {
  const std::string secret = "Shop/Secret+2026 key";
  std::vector<std::string> forms = encoded_forms(secret);
  EXPECT_EQ(forms.front(), secret);
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"json " + std::string(R"(Shop\/Secret+2026 key)"), "Secret"},
      {"url Shop%2FSecret%2B2026%20key&x=1", "Secret"},
      {"url Shop%2fSecret%2b2026%20key", "Secret"},
      {"form Shop%2FSecret%2B2026+key", "Secret"},
      {"b64 U2hvcC9TZWNyZXQrMjAyNiBrZXk=", "U2hvcC9TZWNyZXQrMjAyNiBrZXk"},
      // Inside a longer base64 text, at each offset: "ops:", "op:" and "o:" before it.
      {"basic b3BzOlNob3AvU2VjcmV0KzIwMjYga2V5", "U2VjcmV0"},
      {"basic b3A6U2hvcC9TZWNyZXQrMjAyNiBrZXk=", "U2VjcmV0"},
      {"basic bzpTaG9wL1NlY3JldCsyMDI2IGtleQ==", "NlY3JldCsyMDI2"},
  };
  for (const auto& item : cases) {
    const std::string hidden = hide_values(item.text, forms);
    EXPECT_EQ(hidden.find(item.shown), std::string::npos) << item.text << " -> " << hidden;
    EXPECT_NE(hidden.find("[已隐藏]"), std::string::npos) << item.text;
  }
  EXPECT_EQ(hide_values("ordinary U2hvcA== text", forms), "ordinary U2hvcA== text");
}

TEST(HideKeyBlocks, HidesTheBodyOfAWholeBlockAndNothingAfterIt) {
  const std::string log =
      "2026-01-01 10:00:00 | ERROR | 加载 -----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "QyNTUxOQAAACBmb3JnZWQ=\n"
      "-----END OPENSSH PRIVATE KEY-----\n"
      "2026-01-01 10:00:01 | INFO | 下一行\n";
  EXPECT_EQ(hide_key_blocks(log),
            "2026-01-01 10:00:00 | ERROR | 加载 -----BEGIN OPENSSH PRIVATE KEY-----[已隐藏]\n"
            "-----END OPENSSH PRIVATE KEY-----\n"
            "2026-01-01 10:00:01 | INFO | 下一行\n");
  // Without its END line the block ends with the last line that is all base64.
  EXPECT_EQ(hide_key_blocks("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n2026-01-01 | INFO | x"),
            "-----BEGIN PRIVATE KEY-----[已隐藏]\n2026-01-01 | INFO | x");
  EXPECT_EQ(hide_key_blocks("需要 -----BEGIN PRIVATE KEY----- 开头的文件"),
            "需要 -----BEGIN PRIVATE KEY----- 开头的文件");
}

}  // namespace
}  // namespace vosketra::sensitive_text
