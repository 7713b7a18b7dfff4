#include "base/sensitive_text.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace vosketra::sensitive_text {

namespace {

constexpr std::string_view kHiddenValue = "[已隐藏]";
constexpr std::size_t kShortestHiddenValue = 8;

}  // namespace

struct CompiledRules::Compiled {
  // A null pattern is a rule ICU refused; applying the set then fails as a whole.
  std::vector<std::pair<std::unique_ptr<icu::RegexPattern>, icu::UnicodeString>> rules;
};

CompiledRules::CompiledRules(std::span<const TextRule> rules)
    : compiled_(std::make_unique<Compiled>()) {
  for (const TextRule& rule : rules) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(rule.pattern.data(), rule.pattern.size())),
        rule.ignore_case ? UREGEX_CASE_INSENSITIVE : 0, status));
    if (U_FAILURE(status)) {
      pattern.reset();
    }
    compiled_->rules.emplace_back(std::move(pattern),
                                  icu::UnicodeString::fromUTF8(icu::StringPiece(
                                      rule.replacement.data(), rule.replacement.size())));
  }
}

CompiledRules::~CompiledRules() = default;

std::optional<std::string> CompiledRules::apply(std::string_view input) const {
  icu::UnicodeString current = icu::UnicodeString::fromUTF8(text::sanitize_utf8(input));
  for (const auto& [pattern, replacement] : compiled_->rules) {
    if (!pattern) {
      return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(current, status));
    if (U_FAILURE(status)) {
      return std::nullopt;
    }
    icu::UnicodeString replaced = matcher->replaceAll(replacement, status);
    if (U_FAILURE(status)) {
      return std::nullopt;
    }
    current = std::move(replaced);
  }
  std::string output;
  current.toUTF8String(output);
  return output;
}

std::string secret_name_pattern() {
  return R"([_-]*(?:[A-Za-z0-9]+[_-]+|(?-i:[A-Za-z0-9]*[a-z0-9](?=[A-Z])))*)" +
         std::string(kSecretWord) + "(?:[-_]?value)?";
}

std::array<std::string, 2> secret_assignment_patterns(std::string_view value_character,
                                                      std::string_view more_names) {
  const std::string assignment(kAssignment);
  const std::string character = "(?:" + std::string(value_character) + ")";
  // One value character that is neither a Han character nor punctuation.
  const std::string telling = "(?![\\p{Han}\\p{P}])" + character;
  std::string names = secret_name_pattern();
  if (!more_names.empty()) {
    names += "|" + std::string(more_names);
  }
  // A value in quotes is hidden up to its closing quote, blanks and all (and on as far as
  // value characters go).
  const std::string quoted = R"((?:\\?["'])?\s*[:=：＝]\s*(?<quote>\\?["']))"
                             R"((?:(?!\k<quote>)[^\r\n])+(?=\k<quote>))" +
                             character + "*";
  return {
      R"(\b()" + names + ")(?:" + quoted + "|" + assignment + character + "+)",
      "(" + std::string(kHanSecretWord) + ")(?:" + assignment + "(?=" + character + "*?" + telling +
          R"()|\s*[是为]\s*(?=)" + telling + "))" + character + "+",
  };
}

namespace {

// One spelling for every way of writing the same name: lower-case words joined by "_".
std::optional<std::string> name_words(std::string_view key) {
  static const CompiledRules normalise(std::array<TextRule, 2>{{
      {R"((?<=[a-z0-9])(?=[A-Z]))", "_", false},
      {R"([-\s.]+)", "_", false},
  }});
  const std::optional<std::string> words = normalise.apply(key);
  if (!words) {
    return std::nullopt;
  }
  return text::to_lower(*words);
}

// Whether `pattern` (case-insensitive) is found in `subject`; nullopt when ICU fails.
std::optional<bool> found_in(const icu::RegexPattern* pattern, const std::string& subject) {
  if (pattern == nullptr) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(subject);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicode, status));
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  const bool found = matcher->find(status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return found;
}

std::unique_ptr<icu::RegexPattern> compile_words(const std::string& alternatives) {
  const std::string pattern = "(?:^|_)(?:" + alternatives + ")(?:_|$)";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status));
  return U_FAILURE(status) ? nullptr : std::move(compiled);
}

// Whether a word of `words` ends in `part` (its "-" read as "_"), in the plural too.
bool ends_a_word(const std::string& words, std::string_view part) {
  std::string wanted(part);
  std::replace(wanted.begin(), wanted.end(), '-', '_');
  const std::string padded = words + "_";
  for (std::size_t at = padded.find(wanted); at != std::string::npos;
       at = padded.find(wanted, at + 1)) {
    const std::string_view rest = std::string_view(padded).substr(at + wanted.size());
    if (rest.starts_with("_") || rest.starts_with("s_")) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_secret_name(std::string_view key, std::span<const std::string_view> parts) {
  static const std::unique_ptr<icu::RegexPattern> bounds =
      compile_words("max|min|maximum|minimum|count|limit|total|num|number|length|size");
  // A model's usage counts tokens, and nothing else: "input_api_key" is a key.
  static const std::unique_ptr<icu::RegexPattern> usage =
      compile_words("(?:prompt|completion|input|output|cached|reasoning)(?:_[a-z0-9]+)*_tokens");
  static const std::unique_ptr<icu::RegexPattern> secret_word =
      compile_words("(?:" + std::string(kSecretWord) + "|" + std::string(kHanSecretWord) + ")s?");
  const std::optional<std::string> words = name_words(key);
  if (!words) {
    return true;  // a key that cannot be judged is treated as secret
  }
  const std::optional<bool> bounded = found_in(bounds.get(), *words);
  const std::optional<bool> counted = found_in(usage.get(), *words);
  const std::optional<bool> secret = found_in(secret_word.get(), *words);
  if (!bounded || !counted || !secret) {
    return true;
  }
  if (*bounded || *counted) {
    return false;
  }
  return *secret || std::any_of(parts.begin(), parts.end(),
                                [&](std::string_view part) { return ends_a_word(*words, part); });
}

std::string hide_values(std::string_view text, std::span<const std::string> values) {
  std::vector<std::string_view> longest_first;
  for (const std::string& value : values) {
    if (text::length(value) >= kShortestHiddenValue) {
      longest_first.push_back(value);
    }
  }
  std::sort(longest_first.begin(), longest_first.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string output(text);
  for (const std::string_view value : longest_first) {
    for (std::size_t at = output.find(value); at != std::string::npos;
         at = output.find(value, at + kHiddenValue.size())) {
      output.replace(at, value.size(), kHiddenValue);
    }
  }
  return output;
}

std::string hide_home_folders(std::string_view text) {
  static const CompiledRules rules(kHomeFolderRules);
  return rules.apply(text).value_or("[已隐藏]");
}

}  // namespace vosketra::sensitive_text
