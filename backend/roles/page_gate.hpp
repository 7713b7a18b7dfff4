// The one gate where data leaves for the page: every text of an answer passes the secret rules
// and then this process's known secrets, whatever field it sits in, except the values the page
// hands back to the API as they came. Thread-safe; the cleaned texts are kept per text, so an
// answer whose sources did not change costs a lookup per text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::page_gate {

// `text` as the page may see it: sensitive_text::hide_secrets, then known_secrets::hide. A text
// longer than kLongestCleanedText characters is cut to that (between words, ended with "…"):
// no screen shows more, and the rules then cost what a short text costs. Kept per text and
// known-secret generation. Never throws.
inline constexpr std::size_t kLongestCleanedText = 20000;
std::string clean_text(std::string_view text);

// A copy of `body` for the page. Every text is cleaned by clean_text, and a text stored under a
// key that names a secret ("api_key", "password"), or as the value of an object that names a
// secret in its "name" or "key" ({"key": "api_secret", "val": …}), becomes "[已隐藏]" whole,
// except:
// - a path inside one of `roots` (the workspace's folders), and nothing after it: the page plays
//   it through the media route or names a record by it in the review and session routes;
// - a record's id or key (`id`, `key`, `event_id`, `session_id`, `room_id`, `product_key`,
//   `operation_id`), the captcha's `captcha_token` and `captcha_image` that sign-in answers
//   with, a vocabulary rule's `wrong` and `correct` the page acts on, and `boot_nonce`;
// - the seller's own settings the page edits and saves back whole (`anchors`, `anchor`,
//   `products_catalog`, `video_preferences`) and a clip's subtitle editor (`subtitle`,
//   `source_ranges`) that a rerender sends back.
// Numbers, booleans and null stay.
Json clean_for_page(Json body, const std::vector<std::filesystem::path>& roots);

}  // namespace vosketra::page_gate
