// The credential of a media address: the page's video element loads /api/media without the
// API token, so the shell signs one path with an expiry time, under a key derived from the
// token of the running API. It opens that one file, on that one route, until it expires, and
// every API start (a new token) voids it. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vosketra::media_credential {

// The query parameters of a media address besides `path`.
inline constexpr std::string_view kExpiresParameter = "expires";
inline constexpr std::string_view kSignatureParameter = "signature";

// How long an address stays valid: a seller may keep a clip open and seek in it for a long
// time; the page asks for a new address whenever it opens a clip again.
inline constexpr std::chrono::hours kLifetime{6};

// The signature of `path` valid until `expires_unix` (seconds since 1970 UTC): 64 lower-case
// hex digits of an HMAC-SHA-256 under a key derived from `api_token`.
std::string sign(std::string_view api_token, std::string_view path, long long expires_unix);

// Whether `signature` was made by sign() with this token for exactly `path` and the expiry
// written in `expires_text` (decimal digits), and that expiry is neither past at `now_unix`
// nor further ahead than kLifetime (and a little slack for clocks). The comparison takes
// the same time wherever the signature differs.
bool verify(std::string_view api_token, std::string_view path, std::string_view expires_text,
            std::string_view signature, long long now_unix);

}  // namespace vosketra::media_credential
