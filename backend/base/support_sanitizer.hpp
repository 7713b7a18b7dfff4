// The support bundle's sanitiser: hides secrets under sensitive keys, and in free text the
// query strings, bearer credentials, secret assignments, user folder names, mobile numbers
// and e-mail addresses. Pure functions; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace vosketra::support_sanitizer {

// A key that contains any of these (lower-cased) hides its whole value.
inline constexpr std::array<std::string_view, 15> SENSITIVE_KEY_PARTS = {
    "password",   "secret",     "token",   "api_key",       "private_key",
    "access_key", "credential", "cookie",  "authorization", "signature",
    "signed_url", "ttwid",      "mstoken", "a_bogus",       "x-bogus"};

inline constexpr std::string_view kHidden = "[已隐藏]";

// True when the lower-cased key contains one of SENSITIVE_KEY_PARTS, or when one of its words
// names a secret (sensitive_text::is_secret_name: "apiKey", "x-api-key", "pwd", "sk").
bool is_sensitive_key(std::string_view key);

// One text with the text rules applied in order. Invalid UTF-8 is replaced first; never throws.
std::string sanitize_text(std::string_view text);

// A sanitised copy: under a sensitive `key` the whole value becomes "[已隐藏]"; objects are
// sanitised member by member under their own keys, list items under the list's key, texts
// by sanitize_text; numbers, booleans and null stay.
Json sanitize(const Json& value, std::string_view key = {});

}  // namespace vosketra::support_sanitizer
