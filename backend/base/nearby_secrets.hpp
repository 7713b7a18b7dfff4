// Secrets that no label joins to their name: a value with a secret's shape a few characters
// after a secret word (free sentences, separators a person types, containers nobody listed),
// a value on a line after a blank one, a JWT written over lines, a .pgpass line, a mapped
// drive's password, a cloud access key's secret after its id. Every rule costs time linear in
// the text. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text_rules.hpp"

namespace vosketra::nearby_secrets {

// The words that name a secret in a sentence, in any case ("密码", "密 码", "口令", "token",
// "password", "DB_PASSWORD", "requirepass", "パスワード"), as an RE2 alternation without groups.
std::string secret_word_pattern();

// Whether a value found a few characters after a secret word has a secret's shape: a plausible
// secret (value_shapes::plausible_secret) that has a generated secret's shape
// (sensitive_text::looks_like_secret_value) or a typed password's: a sign ("!#$%^&*@?") among
// letters and digits, a run of 8 between "-", "_", "." and the like that mixes upper case, lower
// case and digits, or a run of 20 letters of both cases. Numbers, times, prices, paths, versions,
// models' and algorithms' names and words are none.
bool has_nearby_secret_shape(std::string_view value);

// Rules for text read a line at a time, to run after the rules of names: within 24 characters
// after a secret word on the same line, the first run of letters, digits and signs that has
// has_nearby_secret_shape becomes "[已隐藏]", the word and what stands between them staying
// ("后台密码我改成[已隐藏]了", "把 token 换成 [已隐藏] 再试"); a .pgpass line's password; a
// password on "net use"; "-p" run into a password; a JWT whose parts blanks set apart (a text's
// lines joined); vendors' tokens no name rule knows. Chinese text, numbers, times and prices
// stay.
std::vector<text_rules::TextRule> nearby_rules();

// A cloud access key id and the secret after it, hidden both: to run before the vendors' tokens
// hide the id alone.
text_rules::TextRule access_key_pair_rule();

// Rules for a whole text, whose values may start on a later line: a secret word at the end of a
// line (after ":", "=", "|", ">" or "\" if any) whose value of a secret's shape is alone on a
// line after at most two line breaks and blanks, and a JWT written over lines.
std::vector<text_rules::TextRule> spanning_rules();

}  // namespace vosketra::nearby_secrets
