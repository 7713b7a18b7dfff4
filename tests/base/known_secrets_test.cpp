/*
 * Checks that text passed through hide() loses the values registered with remember(), and that
 * generation() tells when that set changed. The values outlive a call and are grouped by source
 * name, so each test registers under its own names and ends by clearing them.
 */
#include "base/known_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

namespace vosketra::known_secrets {
namespace {

std::string hex(std::string_view value, const char* digits) {
  std::string out;
  for (const char ch : value) {
    // A plain char may be negative, and shifting it would index outside digits; as unsigned, 'Z'
    // (0x5A) gives 5 and 10, so "5a".
    const auto byte = static_cast<unsigned char>(ch);
    out += {digits[byte >> 4], digits[byte & 0x0F]};
  }
  return out;
}

// A configured key is found however a line carries it: bare, inside a longer word, encoded as a
// program or a header writes it, or shouted.
TEST(KnownSecrets, HideARememberedValueInEveryForm) {
  const std::string key = "Zq7Lm2Vx9Pk4Rt8Wn3Yb";
  remember("test-forms", {key});
  const struct {
    std::string text;
    std::string shown;  // what may not be left of the key
  } cases[] = {
      {"调用失败 " + key, "Zq7Lm2"},
      {"prefix" + key + "suffix", "Zq7Lm2"},
      {"b64 " + base64::encode(key), base64::encode(key).substr(0, 12)},
      {"Authorization basic " + base64::encode("shop:" + key), "WnEzTG0y"},
      {"hex " + hex(key, "0123456789abcdef"), "5a71374c"},
      {"HEX " + hex(key, "0123456789ABCDEF"), "5A71374C"},
      {"upper ZQ7LM2VX9PK4RT8WN3YB", "ZQ7LM2"},
      {"json \"Zq7Lm2Vx9Pk4Rt8Wn3Yb\\\"\"", "Zq7Lm2"},
  };
  for (const auto& item : cases) {
    const std::string hidden = hide(item.text);
    EXPECT_EQ(hidden.find(item.shown), std::string::npos) << item.text << " -> " << hidden;
    // Missing key text alone would also pass if hide() dropped the whole line, so the marker must
    // be there too.
    EXPECT_NE(hidden.find("[已隐藏]"), std::string::npos) << item.text;
  }
  EXPECT_EQ(hide("直播间 7382910456 已开播，价格 ¥199.00"),
            "直播间 7382910456 已开播，价格 ¥199.00");
  // An empty list forgets this source's values, so they cannot affect later tests in the same
  // process.
  remember("test-forms", {});
}

TEST(KnownSecrets, EachSourceReplacesOnlyItsOwnValuesAndShortOnesAreLeft) {
  remember("test-a", {"AlphaValue123"});
  remember("test-b", {"BravoValue456", "short7"});
  const std::uint64_t before = generation();
  EXPECT_EQ(hide("AlphaValue123 BravoValue456 short7"), "[已隐藏] [已隐藏] short7");
  remember("test-a", {"CharlieValue789"});
  EXPECT_NE(generation(), before);
  // Alpha shows again because test-a's new list replaced it, while test-b's Bravo stays hidden.
  EXPECT_EQ(hide("AlphaValue123 BravoValue456 CharlieValue789"), "AlphaValue123 [已隐藏] [已隐藏]");
  const std::uint64_t unchanged = generation();
  remember("test-a", {"CharlieValue789"});
  EXPECT_EQ(generation(), unchanged) << "the same values again change nothing";
  remember("test-a", {});
  remember("test-b", {});
  EXPECT_EQ(hide("BravoValue456"), "BravoValue456");
}

}  // namespace
}  // namespace vosketra::known_secrets
