#include "base/sensitive_text.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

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
  return R"((?:[A-Za-z0-9]+[_-]|(?-i:[A-Za-z0-9]*[a-z0-9](?=[A-Z])))*)" + std::string(kSecretWord) +
         "(?:[-_]?value)?";
}

bool is_secret_name(std::string_view key) {
  // One spelling for every way of writing the same name: words joined by "_".
  static const CompiledRules normalise(std::array<TextRule, 2>{{
      {R"((?<=[a-z0-9])(?=[A-Z]))", "_", false},
      {R"([-\s.]+)", "_", false},
  }});
  static const std::unique_ptr<icu::RegexPattern> secret_word = [] {
    const std::string pattern = "(?:^|_)" + std::string(kSecretWord) + "(?:_|$)";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status));
    return U_FAILURE(status) ? nullptr : std::move(compiled);
  }();
  const std::optional<std::string> words = normalise.apply(key);
  if (!words || !secret_word) {
    return true;  // a key that cannot be judged is treated as secret
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(*words);
  std::unique_ptr<icu::RegexMatcher> matcher(secret_word->matcher(subject, status));
  if (U_FAILURE(status)) {
    return true;
  }
  const bool found = matcher->find(status);
  return U_FAILURE(status) || found;
}

std::string hide_values(std::string_view text, std::span<const std::string> values) {
  std::string output(text);
  for (const std::string& value : values) {
    if (value.size() < kShortestHiddenValue) {
      continue;
    }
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
