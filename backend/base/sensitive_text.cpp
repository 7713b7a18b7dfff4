#include "base/sensitive_text.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "base/text.hpp"

namespace vosketra::sensitive_text {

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

std::string hide_home_folders(std::string_view text) {
  static const CompiledRules rules(kHomeFolderRules);
  return rules.apply(text).value_or("[已隐藏]");
}

}  // namespace vosketra::sensitive_text
