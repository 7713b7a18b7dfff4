// The support bundle's sanitiser: hides secrets under sensitive keys, and in free text the
// query strings, secrets of every kind (sensitive_text::secret_rules), user folder names,
// mobile numbers and e-mail addresses. Pure functions; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::support_sanitizer {

// The parts of a key that name a secret, which support has always found hidden. Each is one of
// the secret words (sensitive_text::kSecretWords), which decide.
inline constexpr std::array<std::string_view, 15> SENSITIVE_KEY_PARTS = {
    "password",   "secret",     "token",   "api_key",       "private_key",
    "access_key", "credential", "cookie",  "authorization", "signature",
    "signed_url", "ttwid",      "mstoken", "a_bogus",       "x-bogus"};

inline constexpr std::string_view kHidden = "[已隐藏]";

// Whether a key names a secret, matched as words (sensitive_text::is_secret_name): "apiKey",
// "x-api-key", "pwd", "sk", "refresh_token", "Cookies" do; "author", "max_output_tokens",
// "prompt_tokens" and "token_count" do not.
bool is_sensitive_key(std::string_view key);

// Every text (trimmed) stored under a sensitive key anywhere in `value`, the texts in objects
// and lists under such a key included, every text with a secret's shape
// (sensitive_text::looks_like_secret_value) and the value of a secret name and value pair: the
// secrets a configuration or a session holds by value. `key` is the key `value` itself is
// stored under, empty for a free value.
std::vector<std::string> secret_values(const Json& value, std::string_view key = {});

// One text with the secrets that run over lines hidden (sensitive_text::hide_spanning_secrets)
// and then the text rules applied in order. Invalid UTF-8 is replaced first; never throws.
std::string sanitize_text(std::string_view text);

// Text from outside made fit to log, store or show: a bounded start of it through
// sanitize_text, then cut to logging::kMaxLoggedTextLength characters and ended with "…" as a
// logged outside text is. Costs what a short text costs; never throws.
std::string sanitize_outside_text(std::string_view text);

// A sanitised copy: under a sensitive `key` the whole value becomes "[已隐藏]", and so do a
// text with a secret's shape and the value of an object that pairs a secret name with its
// value ({"name": "sessionid", "value": …}, a browser's cookie); objects are sanitised member
// by member under their own keys, list items under the list's key, texts by sanitize_text;
// numbers, booleans and null stay. Whatever lies deeper than a parsed document can
// (json_text::kMaxDepth) is hidden, so a document built deeper never exhausts the stack.
Json sanitize(const Json& value, std::string_view key = {});

// sanitize for a record from outside that is shown, not kept (a heartbeat in the status): each
// text is made as sanitize_outside_text makes it, from a bounded start, so a huge text in a file
// the product did not write costs what a short one costs.
Json sanitize_shown(const Json& value);

}  // namespace vosketra::support_sanitizer
