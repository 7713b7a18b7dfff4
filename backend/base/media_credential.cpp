/*
 * Signs and checks the expiring address of one media path. Both directions share one computation:
 * the token yields a key for media only, and that key signs the expiry and the path. Checking
 * bounds the expiry first, then signs again and compares, so nothing is stored between calls.
 */
#include "base/media_credential.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "base/digest.hpp"

namespace vosketra::media_credential {
namespace {

// Separates the media key from any other use of the token.
constexpr std::string_view kKeyPurpose = "vosketra media address v1";
constexpr long long kClockSlackSeconds = 300;

std::string media_key(std::string_view api_token) {
  return digest::hmac_sha256_hex(api_token, kKeyPurpose);
}

}  // namespace

std::string sign(std::string_view api_token, std::string_view path, long long expires_unix) {
  // The expiry comes first and holds only digits, so no path can pass for another expiry.
  return digest::hmac_sha256_hex(media_key(api_token),
                                 std::to_string(expires_unix) + "\n" + std::string(path));
}

bool verify(std::string_view api_token, std::string_view path, std::string_view expires_text,
            std::string_view signature, long long now_unix) {
  long long expires = 0;
  const auto [end, error] =
      std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires);
  // The parse must end at the last character, so "12x" fails; the sign test also turns away "-0",
  // which parses as zero.
  if (api_token.empty() || expires_text.empty() || error != std::errc() ||
      end != expires_text.data() + expires_text.size() || expires_text.front() == '-') {
    return false;
  }
  const long long lifetime = std::chrono::seconds(kLifetime).count();
  // Both ends are inclusive: at now 1000, expiries 1000 to 22900 pass.
  if (expires < now_unix || expires > now_unix + lifetime + kClockSlackSeconds) {
    return false;
  }
  const std::string expected = sign(api_token, path, expires);
  // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both.
  return signature.size() == expected.size() &&
         CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

}  // namespace vosketra::media_credential
