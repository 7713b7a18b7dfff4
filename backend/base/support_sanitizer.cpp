#include "base/support_sanitizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/text.hpp"

namespace vosketra::support_sanitizer {
namespace {

struct TextRule {
  const char* pattern;
  const char* replacement;  // ICU replacement text: $1 is the first group
  bool ignore_case;
};

// Applied in this order, each to the result of the one before.
//
// The secret-assignment rule also takes compound names ending in a secret word
// (access_token, refresh_token, client_secret, x_api_key), a password, and a quoted JSON
// key, so that neither a log line nor a stored text can carry a token past it.
const std::vector<TextRule>& text_rules() {
  static const std::vector<TextRule> rules = {
      {R"((https?://[^\s?]+)\?\S+)", "$1?[查询参数已隐藏]", false},
      {R"(bearer\s+[A-Za-z0-9._~+/=\-]+)", "Bearer [已隐藏]", true},
      {R"(\b((?:[A-Za-z0-9]+[_-])*(?:set-cookie|cookie|ttwid|mstoken|a_bogus|x-bogus|)"
       R"(api[-_\s]?key|access[-_\s]?key|secret|token|password))(["']?\s*[:=]\s*["']?)[^\s,;"']+)",
       "$1=[已隐藏]", true},
      {R"(([a-z]:\\(?:Users|Documents and Settings)\\)[^\\\r\n]+)", "$1[用户]", true},
      // The same for POSIX home folders: /home/<name> and the administrator's /root.
      {R"((/home/)[^/\s"']+)", "$1[用户]", false},
      {R"((?<![\w.])/root(?=/|\b))", "/[用户]", false},
      {R"(\b1\d{10}\b)", "[手机号已隐藏]", false},
      {R"([\w.+\-]+@[\w.\-]+\.[A-Za-z]{2,})", "[邮箱已隐藏]", false},
  };
  return rules;
}

// Compiled once; a RegexPattern is immutable and may make matchers on any thread.
const std::vector<std::unique_ptr<icu::RegexPattern>>& compiled_rules() {
  static const auto compiled = [] {
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns;
    for (const auto& rule : text_rules()) {
      UErrorCode status = U_ZERO_ERROR;
      patterns.emplace_back(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.pattern),
                                     rule.ignore_case ? UREGEX_CASE_INSENSITIVE : 0, status));
      if (U_FAILURE(status)) {
        patterns.back().reset();
      }
    }
    return patterns;
  }();
  return compiled;
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string lowered = text::to_lower(text::sanitize_utf8(key));
  for (const auto part : SENSITIVE_KEY_PARTS) {
    if (lowered.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string sanitize_text(std::string_view input) {
  icu::UnicodeString current = icu::UnicodeString::fromUTF8(text::sanitize_utf8(input));
  const auto& rules = text_rules();
  const auto& patterns = compiled_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!patterns[i]) {
      // A rule ICU refused would let its secrets through: hide the whole text instead.
      return std::string(kHidden);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(patterns[i]->matcher(current, status));
    icu::UnicodeString replaced;
    if (U_SUCCESS(status)) {
      replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8(rules[i].replacement), status);
    }
    if (U_FAILURE(status)) {
      return std::string(kHidden);
    }
    current = replaced;
  }
  std::string output;
  current.toUTF8String(output);
  return output;
}

Json sanitize(const Json& value, std::string_view key) {
  if (!key.empty() && is_sensitive_key(key)) {
    return std::string(kHidden);
  }
  if (value.is_object()) {
    Json result = Json::object();
    for (const auto& [member_key, member_value] : value.items()) {
      result[member_key] = sanitize(member_value, member_key);
    }
    return result;
  }
  if (value.is_array()) {
    Json result = Json::array();
    for (const auto& item : value) {
      result.push_back(sanitize(item, key));
    }
    return result;
  }
  if (value.is_string()) {
    return sanitize_text(value.get<std::string>());
  }
  return value;
}

}  // namespace vosketra::support_sanitizer
