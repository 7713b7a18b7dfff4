/*
 * Pins how the local API limits who can reach it: the address it binds, the token it issues and
 * how a presented token is compared. Desktop mode overrides both the configured host and the fixed
 * token.
 */
#include "roles/local_api_security.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"

namespace vosketra::local_api_security {
namespace {

TEST(ResolveLocalApiHost, DesktopModeAlwaysBindsLoopbackAndOtherwiseOnlyLoopbackNames) {
  struct Case {
    std::string configured;
    bool desktop;
    std::string expected;  // "" = refused
  } cases[] = {
      {"0.0.0.0", true, "127.0.0.1"}, {"192.168.1.5", true, "127.0.0.1"},
      {"", false, "127.0.0.1"},       {"  LOCALHOST ", false, "localhost"},
      {"::1", false, "::1"},          {"127.0.0.1", false, "127.0.0.1"},
      {"0.0.0.0", false, ""},         {"127.0.0.2", false, ""},
      {"example.com", false, ""},
  };
  for (const auto& item : cases) {
    if (item.expected.empty()) {
      try {
        resolve_local_api_host(item.configured, item.desktop);
        ADD_FAILURE() << item.configured;
      } catch (const ValueError& refusal) {
        EXPECT_STREQ(refusal.what(), "本地桌面接口只允许监听 localhost、127.0.0.1 或 ::1");
      }
    } else {
      EXPECT_EQ(resolve_local_api_host(item.configured, item.desktop), item.expected)
          << item.configured;
    }
  }
  testing::ScopedEnv desktop("VOSKETRA_DESKTOP", " 1 ");
  EXPECT_EQ(resolve_local_api_host("10.0.0.1"), "127.0.0.1");
}

TEST(NewLocalApiToken, FixedTokenOnlyOutsideDesktopMode) {
  // 43 characters of 6 bits each are what 32 bytes take in unpadded URL-safe base64.
  const std::regex random_token("[A-Za-z0-9_-]{43}");
  testing::ScopedEnv fixed("VOSKETRA_API_TOKEN", "  fixed-token ");
  {
    testing::ScopedEnv desktop("VOSKETRA_DESKTOP", std::nullopt);
    EXPECT_EQ(new_local_api_token(), "fixed-token");
  }
  // The fixed token is still set here, so a random result shows that desktop mode ignores it.
  testing::ScopedEnv desktop("VOSKETRA_DESKTOP", "1");
  const std::string first = new_local_api_token();
  EXPECT_TRUE(std::regex_match(first, random_token)) << first;
  EXPECT_NE(first, new_local_api_token());
}

// Equal strings still fail to match when they hold a non-ASCII byte, as the last case shows.
TEST(TokenMatches, ExactAsciiOnly) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("", "abc"));
  EXPECT_FALSE(token_matches("ab\xc3\xa9", "ab\xc3\xa9"));
}

}  // namespace
}  // namespace vosketra::local_api_security
