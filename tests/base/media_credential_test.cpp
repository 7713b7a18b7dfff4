/*
 * Checks that a signature opens only the token, path and expiry it was made from. One good
 * signature comes from sign, and a table of calls then feeds it to verify with the inputs varied,
 * so a failing row names the binding or limit that gave way. The digest beneath is checked
 * separately against a known answer.
 */
#include "base/media_credential.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace vosketra::media_credential {
namespace {

// The key is the first argument and the message the second.
TEST(Hmac, MatchesThePublishedVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(digest::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A media credential opens exactly the path, expiry and API generation it was made for.
TEST(MediaCredential, OpensOnlyItsPathUntilItExpires) {
  constexpr long long kNow = 1'765'785'600;
  // An hour ahead lies within the lifetime that verify accepts; a day ahead (86400 seconds) does
  // not, even when correctly signed.
  const long long later = kNow + 3600;
  const std::string path = "/媒体/a b&c.mp4";
  const std::string good = sign("token-A", path, later);
  EXPECT_EQ(good.size(), 64u);
  EXPECT_EQ(good.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The expiry second itself still counts: later passes, later + 1 does not. Three rows sign their
  // odd value, so the signature matches and only the rule against it can refuse: no token, a
  // negative expiry, an expiry too far ahead. The negative row also sets the clock to -10, or -5
  // would simply be past.
  struct Case {
    const char* why;
    std::string token, path, expires, signature;
    long long now;
    bool valid;
  } cases[] = {
      {"as made", "token-A", path, std::to_string(later), good, kNow, true},
      {"at its last second", "token-A", path, std::to_string(later), good, later, true},
      {"expired", "token-A", path, std::to_string(later), good, later + 1, false},
      {"another path", "token-A", path + "x", std::to_string(later), good, kNow, false},
      {"another expiry", "token-A", path, std::to_string(later + 1), good, kNow, false},
      {"a new API token", "token-B", path, std::to_string(later), good, kNow, false},
      {"no token", "", path, std::to_string(later), sign("", path, later), kNow, false},
      {"altered", "token-A", path, std::to_string(later), good.substr(0, 63) + "0", kNow, false},
      {"upper case", "token-A", path, std::to_string(later), "A" + good.substr(1), kNow, false},
      {"cut short", "token-A", path, std::to_string(later), good.substr(0, 32), kNow, false},
      {"no expiry", "token-A", path, "", good, kNow, false},
      {"expiry not a number", "token-A", path, "12x", good, kNow, false},
      {"negative expiry", "token-A", path, "-5", sign("token-A", path, -5), -10, false},
      {"further ahead than any address lives", "token-A", path, std::to_string(kNow + 86400),
       sign("token-A", path, kNow + 86400), kNow, false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(verify(item.token, item.path, item.expires, item.signature, item.now), item.valid)
        << item.why;
  }
}

}  // namespace
}  // namespace vosketra::media_credential
