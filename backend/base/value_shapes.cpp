/*
 * Judges short pieces of text by their shape alone: whether a value reads as a quantity or time in
 * a sentence, as a placeholder, or as a generated secret, key or password. The public checks do
 * not call one another and keep no state besides their constant patterns, so a caller can combine
 * them in any order. Checks on Chinese prose work on code points, those on secrets on bytes.
 */
#include "base/value_shapes.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/sensitive_text.hpp"
#include "base/text.hpp"
#include "base/text_rules.hpp"

namespace vosketra::value_shapes {
namespace {

bool is_digit(char32_t code_point) {
  return (code_point >= U'0' && code_point <= U'9') || (code_point >= U'０' && code_point <= U'９');
}

// What follows a number in a sentence about it: "60 秒后", "6 位数字", "3 次".
constexpr std::u32string_view kUnits = U"秒分时小天日周月年次个位条张元块倍岁号点毫遍项台人字%％";

// The same in letters, when nothing but a blank, a sign or Chinese text follows: "60s后", "5 min".
bool is_latin_unit_at(std::u32string_view rest) {
  static constexpr std::array<std::u32string_view, 14> kLatinUnits = {
      U"s",  U"ms",  U"sec", U"secs", U"min", U"mins", U"h",
      U"hr", U"hrs", U"d",   U"x",    U"px",  U"fps",  U"k"};
  std::size_t letters = 0;
  while (letters < rest.size() && ((rest[letters] >= U'a' && rest[letters] <= U'z') ||
                                   (rest[letters] >= U'A' && rest[letters] <= U'Z'))) {
    ++letters;
  }
  // The whole run of letters must be a unit, so "5 minutes" does not pass as "min"; a digit or
  // underscore right after, as in "s3", marks an identifier instead.
  const bool ends = letters == rest.size() || !(is_digit(rest[letters]) || rest[letters] == U'_');
  std::u32string unit(rest.substr(0, letters));
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; });
  return letters > 0 && ends &&
         std::find(kLatinUnits.begin(), kLatinUnits.end(), unit) != kLatinUnits.end();
}

// A range's second number after the first: "至 16", "~20", "到30".
bool is_range_at(std::u32string_view rest) {
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < rest.size() && (rest[at] == U' ' || rest[at] == U'\t' || rest[at] == U'\u3000')) {
      ++at;
    }
  };
  skip_blanks();
  if (at >= rest.size() ||
      std::u32string_view(U"至到~～-－—–").find(rest[at]) == std::u32string_view::npos) {
    return false;
  }
  ++at;
  skip_blanks();
  return at < rest.size() && is_digit(rest[at]);
}

// Whether a run of letters and digits mixes upper case, lower case and digits.
bool mixes_three_kinds(std::string_view run) {
  const auto has = [&](int (*test)(int)) {
    return std::any_of(run.begin(), run.end(),
                       [&](char ch) { return test(static_cast<unsigned char>(ch)) != 0; });
  };
  return has(std::isupper) && has(std::islower) && has(std::isdigit);
}

}  // namespace

bool is_telling(char32_t code_point) {
  return !text_rules::is_han(code_point) && !text::is_punctuation(code_point) &&
         !text::is_space(code_point);
}

// Splits the value into a leading run of digits and separators and whatever comes after it. A
// colon in the run settles it as a time; otherwise the run must be a full date or be followed by a
// range or a unit. A value with no digit in that run is never prose here.
bool reads_as_prose(std::string_view value, std::string_view after) {
  const std::u32string points = text::to_code_points(value);
  std::size_t run = 0;
  bool time = false;
  std::size_t digits = 0;
  while (run < points.size() &&
         (is_digit(points[run]) ||
          std::u32string_view(U".:：/-").find(points[run]) != std::u32string_view::npos)) {
    digits += is_digit(points[run]) ? 1 : 0;
    time = time || points[run] == U':' || points[run] == U'：';
    ++run;
  }
  if (digits == 0) {
    return false;
  }
  static const RE2 date(R"([0-9]{4}[-/.][0-9]{1,2}[-/.][0-9]{1,2})");
  if (time || (run == points.size() && RE2::FullMatch(value, date))) {
    return true;
  }
  std::u32string rest = points.substr(run);
  // Only a value that is all digits and separators looks at the text behind it: "60" followed by "
  // 秒后" is judged by the first non-blank character, 秒.
  if (rest.empty()) {
    rest = text::to_code_points(text::cut(after, 16));
  }
  if (is_range_at(rest)) {
    return true;
  }
  const auto unit = std::find_if(rest.begin(), rest.end(), [](char32_t c) {
    return c != U' ' && c != U'\t' && c != U'\u3000';
  });
  return unit != rest.end() &&
         (kUnits.find(*unit) != std::u32string_view::npos ||
          is_latin_unit_at(std::u32string_view(rest).substr(unit - rest.begin())));
}

bool plausible_secret(std::string_view given, std::size_t code_digits) {
  std::string_view value = given;
  while (!value.empty() &&
         std::string_view(".,:;!?)").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  // The name of a signature's or a cipher's algorithm ("SHA256withRSA", "HmacSHA256") mixes
  // kinds as a generated secret does.
  static const RE2 algorithm(
      R"((?i)(?:sha|md5|hmac|rsa|ecdsa|ed|with|pss|pkcs|aes|gcm|cbc|[-_0-9])+)");
  // The pattern also matches digits alone, so a purely numeric value is let through here and
  // judged by its length below.
  if (RE2::FullMatch(value, algorithm) &&
      value.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // Gets the value as given, with its closing punctuation, unlike the other tests here.
  if (sensitive_text::looks_like_secret_value(given)) {
    return true;
  }
  const bool plain = std::all_of(value.begin(), value.end(), [](char ch) {
    return static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7F;
  });
  if (!plain || value.size() > 512) {
    return false;
  }
  const auto count = [&](int (*test)(int)) {
    return std::count_if(value.begin(), value.end(),
                         [&](char ch) { return test(static_cast<unsigned char>(ch)) != 0; });
  };
  const auto digits = static_cast<std::size_t>(count(std::isdigit));
  if (digits == value.size()) {
    // With `code_digits` at 6, "482913" passes and "12345" does not.
    return digits >= code_digits;
  }
  bool hump = false;
  // A hump is a lower-case letter directly followed by an upper-case one: "openDoor" has one,
  // "Summer" has none and, lacking a digit too, is turned down.
  for (std::size_t i = 1; i < value.size(); ++i) {
    hump = hump || (std::islower(static_cast<unsigned char>(value[i - 1])) != 0 &&
                    std::isupper(static_cast<unsigned char>(value[i])) != 0);
  }
  return value.size() >= 6 && count(std::isalpha) > 0 && (digits > 0 || hump);
}

// Accepts an empty-like word, wrapped or not, such as "<null>", and also a value without a single
// letter or digit, such as "****". An empty value is not a placeholder.
bool is_placeholder(std::string_view value) {
  static const RE2 none(R"((?i)[<(\[{"'\\]*(?:null|none|nil|undefined|empty|n/a)[>)\]}"'\\]*)");
  return !value.empty() &&
         (RE2::FullMatch(value, none) || std::none_of(value.begin(), value.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) != 0;
          }));
}

bool is_base64_key(std::string_view value) {
  static const RE2 base64(R"([A-Za-z0-9+/]{22,}(={0,2}))");
  std::string padding;
  if (!RE2::FullMatch(value, base64, &padding)) {
    return false;
  }
  // Padding that completes a group of four is proof enough: 22 characters and "==" make 24.
  if (value.size() % 4 == 0 && !padding.empty()) {
    return true;
  }
  const std::string_view body = value.substr(0, value.size() - padding.size());
  // Slashes belong to base64 but also separate the parts of a path, so one stretch between them
  // must be long and mixed by itself; "usr/local/lib/Python3/site" has none of 16 characters.
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t end = std::min(body.find('/', start), body.size());
    if (end - start >= 16 && mixes_three_kinds(body.substr(start, end - start))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The length test comes first because front() needs a non-empty value. A leading slash or tilde
// and "://" are ruled out since paths and URLs can hold the same signs.
bool is_punctuated_password(std::string_view value) {
  if (value.size() < 8 || value.size() > 128 || value.front() == '/' || value.front() == '~' ||
      value.find("://") != std::string_view::npos ||
      value.find_first_of("!#$%^&*@?") == std::string_view::npos ||
      std::any_of(value.begin(), value.end(),
                  [](char ch) {
                    return static_cast<unsigned char>(ch) <= 0x20 ||
                           static_cast<unsigned char>(ch) >= 0x7F;
                  }) ||
      !mixes_three_kinds(value)) {
    return false;
  }
  const auto kind = [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return std::islower(byte) != 0   ? 0
           : std::isupper(byte) != 0 ? 1
           : std::isdigit(byte) != 0 ? 2
                                     : 3;
  };
  std::size_t changes = 0;
  for (std::size_t i = 1; i < value.size(); ++i) {
    changes += kind(value[i]) != kind(value[i - 1]) ? 1 : 0;
  }
  // At least two in five neighbouring pairs must change kind, which sets jumbled characters apart
  // from words with a number added. "Password2024!" has 3 changes in 12 pairs, and 15 is below 24,
  // so it fails; "Ab3!xY9?" has 7 in 7, and 35 reaches 14.
  return changes * 5 >= (value.size() - 1) * 2;
}

}  // namespace vosketra::value_shapes
