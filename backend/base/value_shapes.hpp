// Judgements of a value found after a secret's name: whether it reads as prose, whether it has
// a secret's shape though nothing but blanks or an arrow joins it to its name, whether it stands
// for none. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace vosketra::value_shapes {

// Whether a code point tells a secret from a sentence: neither Han, punctuation nor a blank.
bool is_telling(char32_t code_point);

// Whether a value after a Chinese secret word reads as prose: a number with its unit ("60 秒后",
// "60s后", "5 min"), a range ("8 至 16", "6~20位"), a time of day or a date. `after` is the text
// that follows the value, where a lone number's unit or range goes on.
bool reads_as_prose(std::string_view value, std::string_view after);

// Whether a value set apart from a secret's name by no ":" or "=" has a secret's shape rather
// than a word's: the shape of a generated secret (sensitive_text::looks_like_secret_value); six
// characters and more without a blank that mix letters with digits or with a capital after a
// small letter ("hunter2", "abcDEF"), a sign ending a sentence aside; or a code of digits alone,
// `code_digits` of them at least. Words, words in capitals, dates, times, versions and the
// names of algorithms ("SHA256withRSA") are none.
bool plausible_secret(std::string_view value, std::size_t code_digits);

// Whether a value stands for none: "null", "none", "<未设置>", "***", a text of no letter or
// digit of ASCII.
bool is_placeholder(std::string_view value);

// Whether a value that starts with "/" as a path does is a key in standard base64: padded to
// fours, or with a run between slashes that mixes upper case, lower case and digits as no
// folder's name does.
bool is_base64_key(std::string_view value);

// Whether a value is a password with signs in it as a generator writes one ("Xk9#mP2$vL7@qR4!"):
// no blank, a sign that names and versions never hold ("!#$%^&*@?"), upper case, lower case and
// digits, and the kind of character changing at two of every five characters at least (a
// model's name, an address or a date changes seldom).
bool is_punctuated_password(std::string_view value);

}  // namespace vosketra::value_shapes
