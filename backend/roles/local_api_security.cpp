/*
 * Settles the loopback address to listen on and the token to expect, and compares presented tokens
 * with an expected one. The host and token choices both turn on desktop mode, which overrides what
 * was configured. Nothing is cached: each call reads the environment again.
 */
#include "roles/local_api_security.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/random.hpp"

namespace vosketra::local_api_security {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "::1", "127.0.0.1"};
constexpr std::size_t kTokenBytes = 32;

}  // namespace

bool desktop_mode_enabled() {
  const auto value = platform::get_env(kDesktopEnv);
  return value && text::trim(*value) == "1";
}

std::string resolve_local_api_host(std::string_view configured, std::optional<bool> desktop_mode) {
  // A bad configured host cannot throw in desktop mode, since it is never looked at.
  if (desktop_mode.value_or(desktop_mode_enabled())) {
    return std::string(kDefaultHost);
  }
  std::string host = text::to_lower(text::trim(configured));
  if (host.empty()) {
    host = kDefaultHost;
  }
  if (std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) == kLoopbackHosts.end()) {
    throw ValueError("本地桌面接口只允许监听 localhost、127.0.0.1 或 ::1");
  }
  return host;
}

std::string new_local_api_token() {
  if (!desktop_mode_enabled()) {
    if (const auto fixed = platform::get_env(kApiTokenEnv)) {
      std::string token = text::trim(*fixed);
      // A blank variable falls through to a random token.
      if (!token.empty()) {
        return token;
      }
    }
  }
  return platform::random_token_urlsafe(kTokenBytes);
}

bool token_matches(std::string_view presented, std::string_view expected) {
  const bool ascii = std::all_of(presented.begin(), presented.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The sizes must agree first, because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers.
  if (!ascii || presented.size() != expected.size()) {
    return false;
  }
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace vosketra::local_api_security
