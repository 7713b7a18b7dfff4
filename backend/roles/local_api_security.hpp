// Who may talk to the local API: the loopback host rule, the per-start access token and
// its constant-time check. Stateless apart from the environment; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/local_api_handshake.hpp"
#include "config/account_session.hpp"

namespace vosketra::local_api_security {

using account_session::kDesktopEnv;
inline constexpr std::string_view kApiTokenEnv = local_api_handshake::kTokenEnv;
using local_api_handshake::kDefaultHost;

// Desktop mode: VOSKETRA_DESKTOP is "1" once surrounding blanks are removed.
bool desktop_mode_enabled();

// The host to listen on: always "127.0.0.1" in desktop mode (the flag, or the environment
// when no flag is given); otherwise the configured host trimmed and lower-cased ("" means
// "127.0.0.1"), which must be "localhost", "::1" or "127.0.0.1". Throws ValueError
// "本地桌面接口只允许监听 localhost、127.0.0.1 或 ::1" for any other host.
std::string resolve_local_api_host(std::string_view configured,
                                   std::optional<bool> desktop_mode = std::nullopt);

// A new access token: 32 random bytes as unpadded base64url (43 characters). Outside
// desktop mode a non-blank VOSKETRA_API_TOKEN (trimmed) is used instead.
std::string new_local_api_token();

// Whether `presented` equals `expected`, compared in constant time for equal lengths. A
// presented value with any non-ASCII byte never matches.
bool token_matches(std::string_view presented, std::string_view expected);

}  // namespace vosketra::local_api_security
